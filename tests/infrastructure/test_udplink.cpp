// UDPLink against a fake board on loopback UDP.
#include <chrono>
#include <set>
#include <limits>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "infrastructure/udplink.hpp"
#include "fixtures/close_wake.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/fake_board.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/netns.hpp"
#include "fixtures/sink_hook.hpp"

using namespace selka;
using namespace selka::infrastructure;
using namespace std::chrono_literals;
using selka::testing::closeDuringCall;
using selka::testing::sleepsIn;
using selka::testing::closeFromInsideSink;
using selka::testing::closeWhileInSink;
using selka::testing::HookSink;
using selka::testing::kPromptly;
using selka::testing::errorOf;
using selka::testing::FakeBoard;
using selka::testing::LogCapture;
using selka::testing::Reply;
using selka::testing::UdpPeer;
using selka::testing::NetnsScope;
using selka::testing::VethPair;

namespace {

using Clock = std::chrono::steady_clock;

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

class UdpLinkTest : public ::testing::Test {
protected:
    // A link on an ephemeral local port, aimed at the fake board.
    std::unique_ptr<UDPLink> linkTo(const FakeBoard& board) {
        auto link = std::make_unique<UDPLink>(board.address(), 0, "127.0.0.1", BoardOptions{.logger = log.logger});
        link->port = board.port();
        return link;
    }
    LogCapture log;
};

TEST_F(UdpLinkTest, SendsEachPayloadAsOneDatagramFromTheBoundPort) {
    FakeBoard board;
    auto link = linkTo(board);
    const Bytes a = {1, 2, 3}, b = filled(1026, 0xAB);
    link->send(a);
    link->send(b, SendArgs{.timeout = 2.0, .total = 5});  // extras change nothing
    link->send(ByteView{});
    ASSERT_TRUE(board.wait_for(3));
    const auto got = board.received();
    EXPECT_EQ(got[0].data, a);
    EXPECT_EQ(got[1].data, b);
    EXPECT_TRUE(got[2].data.empty());
    for (const auto& d : got) EXPECT_EQ(d.from_port, link->local_port());
    EXPECT_TRUE(log.lines().empty()) << "send logs nothing";
    for (int port : {-1, 65536}) {
        link->port = port;
        EXPECT_THROW(link->send(a), OverflowError) << port << " must not wrap to another port";
    }
}

TEST_F(UdpLinkTest, RecvByTypeSkipsOtherLengths) {
    FakeBoard board([](ByteView) { return std::vector<Reply>{{filled(10, 1)}, {filled(70, 2)}}; });
    auto link = linkTo(board);
    link->send(Bytes{0});
    EXPECT_EQ(link->recv_by_type(70, 2.0), filled(70, 2));
    EXPECT_EQ(log.at("debug"), (std::vector<std::string>{"The received packet has a wrong packet type, continue",
                                                         "The given type packet is captured"}));
}

TEST_F(UdpLinkTest, TimeoutWarningAndDefaults) {
    FakeBoard board;
    auto link = std::make_unique<UDPLink>("127.0.0.1", 0, "127.0.0.1",
                                          BoardOptions{.logger = log.logger, .timeout = 10.0});
    EXPECT_EQ(link->timeout, 3.0) << "the timeout keyword is not honoured";
    EXPECT_EQ(link->port, 10000);
    EXPECT_EQ(link->recv_by_type(70, -1), std::nullopt);
    const auto t0 = Clock::now();
    EXPECT_EQ(link->recv_by_type(70, 0.2), std::nullopt);
    EXPECT_GE(secondsSince(t0), 0.19);
    EXPECT_EQ(log.at("warning"), (std::vector<std::string>{"recvByType timeout: -1s", "recvByType timeout: 0.2s"}));
}

// Time-outs far out of the clock's range end at once (negative) or wait as
// long as asked; a link with no time-out of its own needs one from the caller.
TEST_F(UdpLinkTest, ExtremeAndMissingTimeouts) {
    FakeBoard board([](ByteView) { return std::vector<Reply>{{filled(70, 1)}}; });
    auto link = linkTo(board);
    const double inf = std::numeric_limits<double>::infinity();
    for (double t : {-inf, -1e300, -1e12}) {
        const auto t0 = Clock::now();
        EXPECT_EQ(link->recv_by_type(70, t), std::nullopt) << t;
        auto [packets, count] = *link->recv_batch_by_type(70, 1, t);
        EXPECT_EQ(count, 0) << t;
        EXPECT_LT(secondsSince(t0), kPromptly) << t << ": a time-out long past waits for nothing";
    }
    link->send(Bytes{0});
    EXPECT_EQ(link->recv_by_type(70, inf), filled(70, 1));
    link->send(Bytes{0});
    EXPECT_EQ(link->recv_batch_by_type(70, 1, 1e300)->second, 1);

    link->timeout.reset();
    EXPECT_THROW(link->recv_by_type(70), TypeError);
    EXPECT_THROW(link->recv_batch_by_type(70, 1), TypeError);
    EXPECT_EQ(link->recv_by_type(70, 0.05), std::nullopt) << "a given time-out still works";
}

// Datagrams of other lengths arrive until just before the time-out: the call
// still ends at its time-out instead of starting one more whole wait.
TEST_F(UdpLinkTest, NoWaitOutlastsItsTimeout) {
    FakeBoard board([](ByteView) {
        std::vector<Reply> noise;
        for (int i = 0; i < 48; ++i) noise.push_back({filled(8, 0), 40ms});  // the last at about 1.92 s
        return noise;
    });
    auto link = linkTo(board);
    link->send(Bytes{0});
    auto t0 = Clock::now();
    EXPECT_EQ(link->recv_by_type(70, 2.0), std::nullopt);
    EXPECT_LT(secondsSince(t0), 3.0);  // one more whole wait would end near 3.9 s
    link->send(Bytes{0});
    t0 = Clock::now();
    auto [packets, count] = *link->recv_batch_by_type(70, 2, 2.0);
    EXPECT_EQ(count, 0);
    EXPECT_LT(secondsSince(t0), 3.0);
}

TEST_F(UdpLinkTest, AcceptsRepliesOnlyFromTheBoardsAddress) {
    FakeBoard board;
    auto link = linkTo(board);
    UdpPeer stranger("127.0.0.2");
    stranger.send_to("127.0.0.1", link->local_port(), filled(70, 9));
    EXPECT_EQ(link->recv_by_type(70, 0.2), std::nullopt) << "a datagram from another host is no reply";

    UdpPeer boardHostOtherPort("127.0.0.1");
    boardHostOtherPort.send_to("127.0.0.1", link->local_port(), filled(70, 5));
    EXPECT_EQ(link->recv_by_type(70, 1.0), filled(70, 5)) << "the board's address, whatever its port";
}

TEST(UdpLinkBroadcast, ABroadcastBoardAddressAcceptsAnySource) {
    UDPLink link("255.255.255.255", 0, "127.0.0.1");
    UdpPeer peer("127.0.0.3");
    peer.send_to("127.0.0.1", link.local_port(), filled(12, 1));
    EXPECT_EQ(link.recv_by_type(12, 1.0), filled(12, 1));
}

// A subnet's broadcast address names no single sender either: replies to it
// come from the boards' own addresses. A unicast address that is not the
// sender's still filters.
TEST(UdpLinkBroadcast, AnInterfacesBroadcastAddressAcceptsAnySource) {
    SELKA_REQUIRE_ROOT();
    VethPair pair;
    selka::testing::run_checked({"ip", "-n", pair.ns_a, "addr", "add", "10.9.0.1/24", "brd", "+", "dev", pair.if_a});
    selka::testing::run_checked({"ip", "-n", pair.ns_b, "addr", "add", "10.9.0.2/24", "brd", "+", "dev", pair.if_b});
    std::unique_ptr<UDPLink> broadcast, unicast;
    {
        NetnsScope in(pair.ns_a);
        broadcast = std::make_unique<UDPLink>("10.9.0.255", 0, "10.9.0.1");
        unicast = std::make_unique<UDPLink>("10.9.0.7", 0, "10.9.0.1");
    }
    NetnsScope in(pair.ns_b);
    UdpPeer board("10.9.0.2");
    board.send_to("10.9.0.1", broadcast->local_port(), filled(12, 1));
    board.send_to("10.9.0.1", unicast->local_port(), filled(12, 2));
    EXPECT_EQ(broadcast->recv_by_type(12, 2.0), filled(12, 1));
    EXPECT_EQ(unicast->recv_by_type(12, 0.3), std::nullopt);
}

// `n` bytes that differ from their neighbours, so a datagram cut short or
// pieced together from another shows.
Bytes patterned(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + n);
    return b;
}

// Every datagram is read whole, up to the largest UDP payload over IPv4, by
// each of the link's reads; the length still tells the kinds apart.
TEST_F(UdpLinkTest, DatagramsAreReadWholeUpToTheLargestOverIPv4) {
    // The request names the length of its reply, and how many replies of it.
    FakeBoard board([](ByteView d) {
        const std::size_t n = static_cast<std::size_t>(d[0]) << 16 | static_cast<std::size_t>(d[1]) << 8 | d[2];
        return std::vector<Reply>(d.size() > 3 ? d[3] : 1, Reply{patterned(n)});
    });
    auto link = linkTo(board);
    const auto ask = [&](std::size_t n, std::uint8_t copies = 1) {
        link->send(Bytes{static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                         static_cast<std::uint8_t>(n), copies});
    };
    EXPECT_EQ(link->longest_reply(), std::optional<std::size_t>(65507));
    for (const std::size_t n : {std::size_t{4097}, std::size_t{25666}, std::size_t{65507}}) {
        SCOPED_TRACE(n);
        ask(n);
        EXPECT_EQ(link->recv_by_type(n, 2.0), patterned(n));
        ask(n, 2);
        const auto batch = link->recv_batch_by_type(n, 2, 2.0);
        ASSERT_TRUE(batch);
        EXPECT_EQ(batch->second, 2);
        EXPECT_EQ(batch->first, (std::vector<Bytes>{patterned(n), patterned(n)}));
        ask(n);
        ask(1);  // recv waits without limit: a datagram it would take after a lost one
        const auto [datagram, length] = link->recv();
        EXPECT_EQ(length, static_cast<int>(n));
        EXPECT_EQ(datagram, patterned(n));
        EXPECT_EQ(link->recv_by_type(1, 2.0), patterned(1));
        ask(n);
        std::size_t dropped = 0;  // the discard does not wait: ask again until the reply is there
        for (const auto until = Clock::now() + 5s; dropped == 0 && Clock::now() < until;
             std::this_thread::sleep_for(5ms))
            dropped += link->discard_by_type(n);
        EXPECT_EQ(dropped, 1u) << "a discard counts the long ones too";
    }
    // A longer datagram of another kind is passed over, not taken cut short.
    ask(5000);
    ask(4096);
    EXPECT_EQ(link->recv_by_type(4096, 2.0), patterned(4096));
}

// Receivers on several threads read into buffers of their own: each long
// datagram reaches exactly one of them, whole and unmixed with another.
TEST_F(UdpLinkTest, ConcurrentReceiversEachGetWholeDatagrams) {
    // Few enough to sit queued in the smallest receive buffer a host grants
    // (a default rmem_max), however late the receivers run on a busy machine.
    constexpr int kThreads = 4, kEach = 10;
    constexpr std::size_t kLength = 4500;
    const auto datagram = [](int i) {
        Bytes b = patterned(kLength + static_cast<std::size_t>(i));
        b.resize(kLength);
        b[0] = static_cast<std::uint8_t>(i);
        return b;
    };
    FakeBoard board;
    auto link = linkTo(board);
    std::vector<std::vector<Bytes>> got(kThreads);
    {
        std::vector<std::jthread> receivers;
        for (int t = 0; t < kThreads; ++t)
            receivers.emplace_back([&, t] { got[t] = link->recv_batch_by_type(kLength, kEach, 5.0)->first; });
        for (int i = 0; i < kThreads * kEach; ++i)
            board.send_to("127.0.0.1", static_cast<std::uint16_t>(link->local_port()), datagram(i));
    }
    std::set<int> seen;
    for (const auto& batch : got)
        for (const Bytes& d : batch) {
            EXPECT_TRUE(seen.insert(d[0]).second) << "datagram " << int(d[0]) << " twice";
            EXPECT_EQ(d, datagram(d[0])) << "datagram " << int(d[0]) << " mixed with another";
        }
    EXPECT_EQ(seen.size(), std::size_t{kThreads * kEach});
}

TEST_F(UdpLinkTest, BatchStopsWhenFullAndLeavesTheRestQueued) {
    FakeBoard board([](ByteView) {
        return std::vector<Reply>{{filled(70, 1)}, {filled(12, 0)}, {filled(70, 2)}, {filled(70, 3)}};
    });
    auto link = linkTo(board);
    link->send(Bytes{0});
    auto [packets, count] = *link->recv_batch_by_type(70, 2, 2.0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(packets, (std::vector<Bytes>{filled(70, 1), filled(70, 2)}));
    EXPECT_TRUE(log.at("warning").empty());
    EXPECT_EQ(link->recv_by_type(70, 2.0), filled(70, 3)) << "a later reply waits for the next receive";
}

TEST_F(UdpLinkTest, DiscardEmptiesTheQueueWithoutWaiting) {
    // Datagrams can only leave the queue in order: the discard drops every
    // queued one and counts those of the kind asked for.
    FakeBoard board([](ByteView) {
        return std::vector<Reply>{{filled(70, 1)}, {filled(12, 0)}, {filled(70, 2)}, {filled(5000, 3)}};
    });
    auto link = linkTo(board);
    UdpPeer stranger;
    stranger.send_to("127.0.0.1", static_cast<std::uint16_t>(link->local_port()), filled(70, 9));
    link->send(Bytes{0});
    ASSERT_TRUE(board.wait_for(1));
    std::this_thread::sleep_for(100ms);  // let the replies arrive
    const auto began = Clock::now();
    log.take();
    EXPECT_EQ(link->discard_by_type(70), 2u) << "the stranger's datagram is not the board's";
    EXPECT_EQ(link->discard_by_type(70), 0u);
    EXPECT_LT(secondsSince(began), 1.0) << "an empty queue is not waited on";
    EXPECT_EQ(log.take(), "") << "a discard logs nothing: its caller may hold a lock";
    EXPECT_FALSE(link->recv_by_type(70, 0.2)) << "nothing queued before is left";
    link->close();
    EXPECT_EQ(errorOf<ConnectionError>([&] { link->discard_by_type(70); }), "UDPLink is closed");
}

TEST_F(UdpLinkTest, ShortBatchReportsWhatArrived) {
    FakeBoard board([](ByteView) { return std::vector<Reply>{{filled(70, 1)}, {filled(70, 2)}, {filled(70, 3)}}; });
    auto link = linkTo(board);
    link->send(Bytes{0});
    auto [packets, count] = *link->recv_batch_by_type(70, 4, 0.3);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(packets.size(), 3u);
    EXPECT_EQ(log.at("warning"), (std::vector<std::string>{"recvByType timeout: 0.3s",
                                                           "4 pkts should be captured, but only 3 captured"}));
}

// The batch time-out counts from the last accepted reply; other lengths do not renew it.
TEST_F(UdpLinkTest, BatchTimeoutRenewsOnEveryAcceptedReply) {
    struct Case {
        std::vector<Reply> replies;
        int want;
    };
    const Case cases[] = {
        {{{filled(70, 1)}, {filled(70, 2), 200ms}, {filled(70, 3), 200ms}, {filled(70, 4), 200ms}}, 4},
        {{{filled(70, 1)}, {filled(70, 2), 200ms}, {filled(70, 3), 900ms}}, 2},
        {{{filled(70, 1)}, {filled(9, 0), 250ms}, {filled(9, 0), 250ms}, {filled(70, 2), 250ms}}, 1},
    };
    for (const auto& c : cases) {
        FakeBoard board([&](ByteView) { return c.replies; });
        auto link = linkTo(board);
        link->send(Bytes{0});
        auto [packets, count] = *link->recv_batch_by_type(70, 4, 0.5);
        EXPECT_EQ(count, c.want);
    }
}

TEST_F(UdpLinkTest, SendsFromManyThreadsStayWhole) {
    FakeBoard board;
    auto link = linkTo(board);
    {
        std::vector<std::jthread> senders;
        for (std::uint8_t t = 0; t < 4; ++t)
            senders.emplace_back([&, t] {
                for (std::uint8_t i = 0; i < 50; ++i) link->send(Bytes(300, static_cast<std::uint8_t>(t * 50 + i)));
            });
    }
    ASSERT_TRUE(board.wait_for(200));
    std::set<std::uint8_t> seen;
    for (const auto& d : board.received()) {
        ASSERT_EQ(d.data, Bytes(300, d.data.at(0)));
        seen.insert(d.data[0]);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST_F(UdpLinkTest, CloseIsIdempotentAndLaterUseFails) {
    FakeBoard board;
    auto link = linkTo(board);
    link->close();
    EXPECT_NO_THROW(link->close());
    EXPECT_EQ(errorOf<ConnectionError>([&] { link->send(Bytes{1}); }), "UDPLink is closed");
    EXPECT_EQ(errorOf<ConnectionError>([&] { link->recv_by_type(70, 0.1); }), "UDPLink is closed");
    EXPECT_EQ(errorOf<ConnectionError>([&] { link->recv_batch_by_type(70, 1, 0.1); }), "UDPLink is closed");
    EXPECT_EQ(errorOf<ConnectionError>([&] { link->recv(); }), "UDPLink is closed");
    EXPECT_EQ(errorOf<ConnectionError>([&] { link->local_port(); }), "UDPLink is closed");
    EXPECT_THROW(link->recv_send(Bytes{1}, 70, 1, 3.0, 1), AttributeError);
}

// A receiver blocked on the link is woken by close(): it raises at once
// instead of waiting out its time-out, and takes no datagram that comes later.
TEST_F(UdpLinkTest, CloseWakesBlockedReceivers) {
    FakeBoard board;
    UdpPeer boardSide(board.address());
    const std::pair<const char*, std::function<void(UDPLink&)>> calls[] = {
        {"recv", [](UDPLink& l) { l.recv(); }},
        {"recv_by_type", [](UDPLink& l) { l.recv_by_type(70, 3.0); }},
        {"recv_batch_by_type", [](UDPLink& l) { l.recv_batch_by_type(70, 2, 3.0); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        auto link = linkTo(board);
        const int port = link->local_port();
        // recv waits in the socket, the others in a readiness wait.
        const auto woken = closeDuringCall([&] { call(*link); }, [&] { link->close(); },
                                           [&] { boardSide.send_to(board.address(), static_cast<std::uint16_t>(port), filled(70, 1)); },
                                           sleepsIn({SYS_recvfrom, SYS_ppoll}));
        EXPECT_EQ(woken.error, "UDPLink is closed");
        EXPECT_LT(woken.seconds, kPromptly);
    }
}

// close() returns only once every call has left the link, a call that sits in a
// slow log sink included, so the link may go right after it. A close() from
// inside a call (its log sink) does not wait for itself.
TEST_F(UdpLinkTest, CloseWaitsForCallsInsideTheLinkButNeverForItself) {
    FakeBoard board;
    UdpPeer boardSide(board.address());
    UdpPeer stranger("127.0.0.2");
    struct Case {
        const char* name;
        bool fromBoard;       // the datagram the call reads and logs before it would wait on
        const char* trigger;  // the log line it then writes
        std::function<void(UDPLink&)> call;
    };
    const Case cases[] = {
        {"recv_by_type", true, "The received packet has a wrong packet type", [](UDPLink& l) { l.recv_by_type(70, 3.0); }},
        {"recv_batch_by_type", false, "Dropped a datagram from", [](UDPLink& l) { l.recv_batch_by_type(70, 2, 3.0); }},
        {"recv", false, "Dropped a datagram from", [](UDPLink& l) { l.recv(); }},
    };
    for (const auto& c : cases) {
        for (const bool fromInside : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fromInside ? ", closed from inside" : ", closed from another thread"));
            auto sink = std::make_shared<HookSink>();
            auto link = std::make_unique<UDPLink>(board.address(), 0, "127.0.0.1",
                                                  BoardOptions{.logger = selka::testing::hookedLogger(sink)});
            (c.fromBoard ? boardSide : stranger)
                .send_to("127.0.0.1", static_cast<std::uint16_t>(link->local_port()), filled(5, 1));
            const auto call = [&] { c.call(*link); };
            const auto close = [&] { link->close(); };
            const auto outcome = fromInside
                                     ? closeFromInsideSink(*sink, c.trigger, call, close, [&] { (void)link.release(); })
                                     : closeWhileInSink(*sink, c.trigger, call, close);
            EXPECT_TRUE(outcome.ended) << "the call ended within " << kPromptly << " s";
            EXPECT_FALSE(outcome.closeReturnedWhileInside);
            EXPECT_EQ(outcome.error, "UDPLink is closed");
            link.reset();
        }
    }
}

// Calls that race with close() end promptly with the link's error, whether
// they began before it or after.
TEST_F(UdpLinkTest, CallsRacingWithCloseEndPromptly) {
    FakeBoard board;
    for (int i = 0; i < 100 && !HasFailure(); ++i) {
        auto link = linkTo(board);
        std::string received, sent;
        Clock::time_point closedAt;
        {
            std::jthread receiver([&] {
                received = errorOf<ConnectionError>([&] { link->recv_by_type(70, 1.0); });
            });
            std::jthread sender([&] {
                sent = errorOf<ConnectionError>([&] {
                    for (;;) link->send(Bytes{1});
                });
            });
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 10)));
            closedAt = Clock::now();
            link->close();
        }
        EXPECT_LT(secondsSince(closedAt), kPromptly) << "round " << i << ": both calls have ended";
        EXPECT_EQ(received, "UDPLink is closed") << "round " << i;
        EXPECT_EQ(sent, "UDPLink is closed") << "round " << i;
    }
}

// Address reuse lets a second link bind a port that one holds (the system then
// hands each reply to one of them only, so boards do not share a port).
TEST(UdpLinkSetup, TwoLinksMayBindOneLocalPortAndShareTheDefaultLogger) {
    UDPLink first("127.0.0.1", 0, "127.0.0.1");
    UDPLink second("127.0.0.1", std::to_string(first.local_port()), "127.0.0.1");
    EXPECT_EQ(second.local_port(), first.local_port());
    EXPECT_EQ(first.logger, second.logger);
    EXPECT_EQ(first.logger->name(), "UDPLink");
    EXPECT_THROW(UDPLink("127.0.0.1", "10o01", "127.0.0.1"), ValueError);
    EXPECT_THROW(UDPLink("127.0.0.1", 0, "192.0.2.123"), std::system_error) << "not an address of this host";
}

// The local port as text converts like an integer literal; what names no port is refused.
TEST(UdpLinkSetup, LocalPortText) {
    for (const char* ok : {"0", "\n0", " +0\r\n", "0_0", "-0", "000000000000000000000"})
        EXPECT_EQ(UDPLink("127.0.0.1", ok, "127.0.0.1").port, 10000) << '[' << ok << ']';
    for (const char* bad : {"10o01", "", " ", "-", "1__0", "_1", "1_", "0x10"})
        EXPECT_THROW(UDPLink("127.0.0.1", bad, "127.0.0.1"), ValueError) << '[' << bad << ']';
    for (const char* big : {"65536", "-1", "99999999999999999999999"})
        EXPECT_THROW(UDPLink("127.0.0.1", big, "127.0.0.1"), OverflowError) << big;
}

// Leaving a scope by an exception closes the link and lets the exception through.
TEST(UdpLinkSetup, DestructorClosesAndExceptionsPropagate) {
    int port = 0;
    EXPECT_THROW(
        {
            UDPLink link("127.0.0.1", 0, "127.0.0.1");
            port = link.local_port();
            throw ValueError("inside");
        },
        ValueError);
    // The port is free again: a socket without address reuse can bind it.
    FakeBoard probe({}, "127.0.0.1", static_cast<std::uint16_t>(port));
    EXPECT_EQ(probe.port(), port);
}

}  // namespace
