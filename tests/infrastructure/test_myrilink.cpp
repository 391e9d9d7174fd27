// The second capture link against real UDP datagrams from a fake "v9"
// digitizer board on a veth pair: selection, refusals, sending, closing.
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "infrastructure/myrilink.hpp"
#include "infrastructure/netif.hpp"
#include "fixtures/close_wake.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/frame_board.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/netns.hpp"

using namespace selka;
using namespace selka::infrastructure;
using selka::testing::closeDuringCall;
using selka::testing::errorOf;
using selka::testing::FrameBoard;
using selka::testing::LogCapture;
using selka::testing::NetnsScope;
using selka::testing::raw_frame;
using selka::testing::VethPair;
using selka::testing::waitUntil;
using namespace std::chrono_literals;

namespace {

// Both addresses are on one /24, so the host and the board reach each other directly over the veth
// pair.
constexpr const char* kHostIp = "10.77.0.1";
constexpr const char* kBoardIp = "10.77.0.2";

class SecondCaptureLink : public ::testing::Test {
protected:
    void SetUp() override {
        SELKA_REQUIRE_ROOT();
        veth = std::make_unique<VethPair>();
        veth->add_address(veth->ns_a, veth->if_a, std::string(kHostIp) + "/24");
        veth->add_address(veth->ns_b, veth->if_b, std::string(kBoardIp) + "/24");
        // The host MAC is used as the destination of hand-made frames and to check the source
        // field of frames that are sent.
        host = Mac2Byte(veth->mac_of(veth->ns_a, veth->if_a));
        fake = std::make_unique<FrameBoard>(*veth);
        // No address resolution on the way: the first datagram goes out at once.
        selka::testing::run_checked({"ip", "-n", veth->ns_b, "neigh", "replace", kHostIp, "lladdr",
                                     veth->mac_of(veth->ns_a, veth->if_a), "dev", veth->if_b, "nud", "permanent"});
        link = fresh();
    }
    // A running link to the fake board.
    std::unique_ptr<Myrilink> fresh() {
        // The link is built while in ns_a, where if_a lives.
        NetnsScope in(veth->ns_a);
        auto l = std::make_unique<Myrilink>(fake->mac(), veth->if_a,
                                            BoardOptions{.logger = log.logger, .capture = {.buffer_size = 1 << 20}});
        // The link is started before it is returned, so datagrams sent by a test are captured from
        // then on.
        l->run();
        return l;
    }
    void datagram(std::size_t size, std::uint8_t fill) const {
        // Sends from board port 5001 to host port 6000; `size` is the UDP payload length.
        fake->send_udp(kBoardIp, 5001, kHostIp, 6000, Bytes(size, fill));
    }

    LogCapture log;
    std::unique_ptr<VethPair> veth;
    std::unique_ptr<FrameBoard> fake;
    std::unique_ptr<Myrilink> link;
    MacBytes host{};
};

TEST_F(SecondCaptureLink, CollectsDatagramsByUdpLength) {
    datagram(1024, 1);
    datagram(1000, 9);  // other length
    datagram(1024, 2);
    // The right bytes 38-39 in a frame that is not IPv4/UDP count for nothing.
    Bytes fake_frame = raw_frame(host, fake->mac(), 0x0801, Bytes(1052, 9));
    fake_frame[38] = 0x04;
    fake_frame[39] = 0x08;
    fake->send_frame(fake_frame);
    datagram(1024, 3);
    // The type is the UDP payload length. The result holds the collected payloads and their count.
    const auto r = link->recv_batch_by_type(1024, 3, 2.0);
    ASSERT_EQ(r->second, 3);
    // The payloads come back in send order, and the 1000-byte datagram and the fake frame are
    // skipped.
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(r->first[i], Bytes(1024, i + 1));
    EXPECT_TRUE(log.at("warning").empty());

    datagram(80 * 2 + 8, 4);
    // Only one of the three requested datagrams arrives within 0.2 s, so the result keeps that one
    // and logs a warning with both counts.
    const auto s = link->recv_batch_by_type(80 * 2 + 8, 3, 0.2);
    EXPECT_EQ(s->first, std::vector<Bytes>{Bytes(168, 4)});
    EXPECT_EQ(log.at("warning"), std::vector<std::string>{"3 pkts should be captured, but only 1 captured"});
}

TEST_F(SecondCaptureLink, EdgeCasesReachTheCaller) {
    struct Case {
        const char* what;
        std::size_t type;
        int batch;
        std::optional<double> timeout;
        int count;
        std::size_t warnings;
    } cases[] = {
        {"batch of none", 1024, 0, 60.0, 0, 0},
        {"negative time-out", 1024, 2, -1.0, 0, 1},
        {"largest length", 65527, 1, 0.0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.take();
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = link->recv_batch_by_type(c.type, c.batch, c.timeout);
        // Each case must return within kPromptlyMs, which shows that no time-out was waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, selka::testing::kPromptlyMs);  // no time-out waited
        EXPECT_EQ(r->second, c.count);
        EXPECT_EQ(log.at("warning").size(), c.warnings);
    }
    // 65528 + 8 = 65536 no longer fits the 16-bit length field.
    EXPECT_EQ(errorOf<OverflowError>([&] { link->recv_batch_by_type(65528, 1, 1.0); }), "int too big to convert");
    log.take();
    EXPECT_EQ(link->recv_by_type(1024, 0.1), std::nullopt);
    // The single-datagram call logs the batch-of-one shortfall and then its own time-out.
    EXPECT_EQ(log.at("warning"), (std::vector<std::string>{"1 pkts should be captured, but only 0 captured",
                                                         "recvByType timeout: 0.1s"}));
}

TEST_F(SecondCaptureLink, EarlyDatagramsWaitAndTwinRequestsAreRefused) {
    datagram(1024, 7);  // before any request
    // A datagram that arrives before any request is kept and handed to the next matching request.
    EXPECT_EQ(link->recv_by_type(1024, 2.0), Bytes(1024, 7));

    std::optional<BatchResult> first;
    std::jthread waiter([&] { first = link->recv_batch_by_type(1024, 2, 60.0); });
    // Waits until the first request is registered, so the next call is certainly its twin.
    ASSERT_TRUE(waitUntil([&] { return link->task_scheduler.pending() == 1; }));
    // The twin returns 0 datagrams at once instead of taking datagrams from the waiting request.
    EXPECT_EQ(link->recv_batch_by_type(1024, 1, 0.1)->second, 0);
    datagram(1024, 1);
    datagram(1024, 2);
    // The waiter is joined before `first` is read.
    waiter.join();
    EXPECT_EQ(first->second, 2);
}

TEST_F(SecondCaptureLink, SendsPlainCommandFramesAndCloses) {
    link->send(Bytes{});
    link->send(Bytes(1000, 0x11), {.timeout = 5});
    ASSERT_TRUE(fake->wait_for(1));
    // The board's first frame is the 1000-byte one, so the empty send put no frame on the wire.
    const auto f = fake->received()[0];
    ASSERT_EQ(f.size(), 1014u);
    EXPECT_TRUE(std::equal(fake->mac().begin(), fake->mac().end(), f.begin()));
    EXPECT_TRUE(std::equal(host.begin(), host.end(), f.begin() + 6));
    EXPECT_EQ(f[12], 0x03);
    // Bytes 12-13 carry 0x03E8 = 1000, the payload length, where an Ethernet header holds its type
    // or length.
    EXPECT_EQ(f[13], 0xE8);
    link->transparency = true;  // never read here
    link->send(Bytes{1, 2});
    ASSERT_TRUE(fake->wait_for(2));
    // A 2-byte payload makes a 14 + 2 = 16-byte frame, with no padding added.
    EXPECT_EQ(fake->received()[1].size(), 16u);
    link->close();
    // A second close raises no error.
    link->close();
    EXPECT_EQ(errorOf<ConnectionError>([&] { link->send(Bytes{1}); }), "Myrilink is closed");
    EXPECT_EQ(errorOf<ConnectionError>([&] { link->run(); }), "Myrilink is closed");
}

// close() from another thread ends each wait under way at once with the
// link's error, closed only once the wait is proven; later calls raise it at once.
TEST_F(SecondCaptureLink, CloseEndsWaitsUnderWayAndRefusesLaterCalls) {
    struct Case {
        const char* what;
        std::function<void(Myrilink&)> call;
        std::size_t waiting;  // calls waiting on the link once it is blocked
    };
    const Case waits[] = {
        {"recv_by_type without time-out", [](Myrilink& l) { l.recv_by_type(1024); }, 1},
        {"recv_batch_by_type", [](Myrilink& l) { l.recv_batch_by_type(1024, 2, 60.0); }, 1},
        {"refused twin request",
         [](Myrilink& l) {
             std::jthread first([&] { errorOf<ConnectionError>([&] { l.recv_batch_by_type(1024, 1, 60.0); }); });
             waitUntil([&] { return l.task_scheduler.pending() == 1; });
             l.recv_batch_by_type(1024, 1, 60.0);
         },
         2},  // the first request and its refused twin
    };
    for (const auto& c : waits) {
        SCOPED_TRACE(c.what);
        auto l = fresh();
        const auto woken = closeDuringCall([&] { c.call(*l); }, [&] { l->close(); },
                                           [&] { l->task_scheduler.fail("still waiting after close"); },
                                           [&](pid_t) { return l->waiting() == c.waiting; });
        EXPECT_EQ(woken.error, "Myrilink is closed");
        EXPECT_LT(woken.seconds, selka::testing::kPromptly);
    }
    // The fixture's link is closed before these calls start, so each one must fail without
    // waiting.
    link->close();
    const std::pair<const char*, std::function<void()>> later[] = {
        {"send", [&] { link->send(Bytes{1}); }},
        {"recv_batch_by_type", [&] { link->recv_batch_by_type(1024, 1, 60.0); }},
        {"recv_by_type", [&] { link->recv_by_type(1024); }},
    };
    for (const auto& [what, call] : later) {
        SCOPED_TRACE(what);
        // The call runs in another thread, so a call that blocks can be timed with wait_for
        // instead of hanging the test.
        auto ended = std::async(std::launch::async, [&] { return errorOf<ConnectionError>(call); });
        const bool prompt = ended.wait_for(selka::testing::kPromptlyMs) == std::future_status::ready;
        // Failing the scheduler releases a call that is still blocked, so get() returns and
        // EXPECT_TRUE(prompt) reports the delay.
        if (!prompt) link->task_scheduler.fail("still waiting");
        EXPECT_EQ(ended.get(), "Myrilink is closed");
        EXPECT_TRUE(prompt);
    }
}

TEST_F(SecondCaptureLink, RefusesOtherSystemsAfterTheInterfaceCheck) {
    NetnsScope in(veth->ns_a);
    // The system name "Windows" shows up lower-cased in the message, so the name is lower-cased
    // before the check.
    EXPECT_EQ(errorOf<SystemError>([&] { Myrilink(fake->mac(), veth->if_a, {.logger = log.logger}, "Windows"); }),
              "('未适配的操作系统:', 'windows')");
    // A missing interface with the same system name raises the interface error instead, so the
    // interface is checked before the system.
    EXPECT_EQ(errorOf<ValueError>([&] { Myrilink(fake->mac(), "no-such-if0", {.logger = log.logger}, "windows"); }),
              "网络设备状态异常");
}

}  // namespace
