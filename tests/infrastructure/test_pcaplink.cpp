// The capture link against a fake board on a veth pair: frames sent, replies
// selected by sender and length, relay mode, kept early replies, refusals,
// failure of the capture loop, closing races, and a board configured for it.
// The rules for closing are checked on both capture links.
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/boarddriver.hpp"
#include "infrastructure/config.hpp"
#include "support/errors.hpp"
#include "infrastructure/myrilink.hpp"
#include "infrastructure/netif.hpp"
#include "infrastructure/pcaplink.hpp"
#include "infrastructure/transparent.hpp"
#include "fixtures/close_wake.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/frame_board.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/netns.hpp"
#include "fixtures/sink_hook.hpp"
#include "fixtures/tempdir.hpp"

using namespace selka;
using namespace selka::infrastructure;
using selka::testing::closeDuringCall;
using selka::testing::errorOf;
using selka::testing::FrameBoard;
using selka::testing::FrameReply;
using selka::testing::HookSink;
using selka::testing::LogCapture;
using selka::testing::NetnsScope;
using selka::testing::raw_frame;
using selka::testing::relayed_frame;
using selka::testing::VethPair;
using selka::testing::waitUntil;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const MacBytes kBoard = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const MacBytes kNode = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const MacBytes kStranger = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
const MacBytes kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Threads of this process that sit in a capture loop (or are about to).
int captureThreads() {
    int n = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "selka-capture";
    }
    return n;
}

// Holds one thread at its next allocation until the test lets it go: stops a
// call at the step where it builds its error, without any change to the code
// under test. Needs the allocation hooks of the sanitizer runtimes.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));
class AllocationPause {
public:
    static bool available() {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                      __sanitizer_install_malloc_and_free_hooks(&onAllocation, &onFree) != 0;
        return installed;
    }
    /// The calling thread's next allocation waits until release().
    static void armHere() { armed_ = true; }
    static bool holding() { return state_ == kHolding; }
    static void release() { state_ = kReleased; }
    static void reset() { state_ = kIdle; }

private:
    enum { kIdle, kHolding, kReleased };
    static void onFree(const volatile void*) {}
    static void onAllocation(const volatile void*, std::size_t) {
        if (!armed_) return;
        armed_ = false;
        state_ = kHolding;
        while (state_ == kHolding) ::sched_yield();
    }
    static inline thread_local bool armed_ = false;
    static inline std::atomic<int> state_{kIdle};
};

class CaptureLink : public ::testing::Test {
protected:
    void SetUp() override {
        SELKA_REQUIRE_ROOT();
        veth = std::make_unique<VethPair>();
        host = Mac2Byte(veth->mac_of(veth->ns_a, veth->if_a));
    }
    void TearDown() override { resetConfig(); }
    // The fake board, answering every frame it receives by `rule`.
    void board(FrameBoard::Rule rule = {}) { fake = std::make_unique<FrameBoard>(*veth, std::move(rule)); }
    std::unique_ptr<pcaplink> link(bool running = true, CaptureSettings s = {.buffer_size = 1 << 20}) {
        NetnsScope in(veth->ns_a);
        auto l = std::make_unique<pcaplink>(kBoard, veth->if_a,
                                            BoardOptions{.logger = log.logger, .host_mac = "00:1a:2b:3c:4d:5e", .capture = s});
        if (running) l->run();
        return l;
    }
    Bytes reply(std::uint16_t length, std::uint8_t fill, const MacBytes& src = kBoard) const {
        return raw_frame(host, src, length, Bytes(length, fill));
    }
    // Sends frames straight from the board once the link has had time to start.
    void emit(const std::vector<Bytes>& frames) const {
        for (const auto& f : frames) fake->send_frame(f);
    }
    std::vector<std::string> warnings() const { return log.at("warning"); }
    // Waits until `n` requests of the link are installed.
    static void waitPending(const pcaplink& l, std::size_t n) {
        waitUntil([&] { return l.task_scheduler.pending() == n; });
        ASSERT_EQ(l.task_scheduler.pending(), n);
    }

    LogCapture log;
    std::unique_ptr<VethPair> veth;
    std::unique_ptr<FrameBoard> fake;
    MacBytes host{};
};

TEST_F(CaptureLink, SendsCommandFramesAndReportsWhatCannotBeSent) {
    board();
    auto l = link(false);
    EXPECT_THROW(l->send(Bytes{1}), PcapHandler::DeviceIsNotOpen);
    {
        NetnsScope in(veth->ns_a);  // the handle opens on the interface in that namespace
        l->run();
    }
    l->send(Bytes{});  // nothing at all
    l->send(Bytes{0x01, 0x02, 0x03});
    l->send(Bytes(1000, 0x5A));
    ASSERT_TRUE(fake->wait_for(2));
    const auto got = fake->received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(toHex(got[0]), "001a2b3c4d5e" + toHex(host) + "0003010203");
    ASSERT_EQ(got[1].size(), 1014u);
    EXPECT_EQ(got[1][12], 0x03);
    EXPECT_EQ(got[1][13], 0xE8);
    EXPECT_THROW(l->send(Bytes(65536, 0)), PackingError);
    // Larger than the interface carries: refused with libpcap's text, not lost quietly.
    EXPECT_FALSE(errorOf<PcapHandler::PcapHandlerException>([&] { l->send(Bytes(4000, 0)); }).empty());
    l->close();
    l->close();
    EXPECT_EQ(errorOf<ConnectionError>([&] { l->send(Bytes{1}); }), "pcaplink is closed");
    EXPECT_EQ(errorOf<ConnectionError>([&] { l->run(); }), "pcaplink is closed");
    EXPECT_FALSE(l->run_flag);
}

TEST_F(CaptureLink, RelayModeWrapsFramesForTheTransitNode) {
    setConfig({{"transparent", {{"00:1a:2b:3c:4d:5e", "aa:bb:cc:dd:ee:ff"}}}});
    board();
    auto l = link();
    l->transparency = true;
    const Bytes payload = {9, 8, 7};
    l->send(payload, {.timeout = 5});
    ASSERT_TRUE(fake->wait_for(1));
    EXPECT_EQ(fake->received()[0], Transparent::pack(kBoard, host, ethernet_frame(kBoard, host, payload), 5));
    setConfig(json::object());
    EXPECT_THROW(l->send(payload), TypeError);
    l->transparency = false;
    l->send(payload, {.timeout = 5});  // the time-out means nothing without relay
    ASSERT_TRUE(fake->wait_for(2));
    EXPECT_EQ(fake->received()[1], ethernet_frame(kBoard, host, payload));
}

TEST_F(CaptureLink, CollectsRepliesBySenderAndLengthForThisHost) {
    board([&](ByteView f) {
        if (f.size() > 14 && f[14] == 0x02) return std::vector<FrameReply>{{reply(72, 5)}};
        Bytes padded = reply(70, 3);
        padded.resize(100, 0);  // fill bytes travel with the payload
        return std::vector<FrameReply>{
            {reply(70, 1)},
            {reply(71, 9)},                                        // other length
            {reply(70, 9, kStranger)},                             // other sender
            {raw_frame(kStranger, kBoard, 70, Bytes(70, 9))},      // to another host
            {raw_frame(kBroadcast, kBoard, 70, Bytes(70, 2))},     // broadcast counts
            {padded},
        };
    });
    auto l = link(true, {.buffer_size = 1 << 20, .unclaimed_seconds = 1e6});
    l->send(Bytes{0x01});
    const auto r = l->recv_batch_by_type(70, 3, 2.0);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->second, 3);
    EXPECT_EQ(r->first[0], Bytes(70, 1));
    EXPECT_EQ(r->first[1], Bytes(70, 2));
    Bytes third(70, 3);
    third.resize(86, 0);
    EXPECT_EQ(r->first[2], third);
    EXPECT_TRUE(warnings().empty());

    // A short batch waits one time-out past its last reply and says so (the
    // reply is kept before the request, beside the one of another length, so
    // that the short time-out is not what it has to come within).
    l->send(Bytes{0x02});
    ASSERT_TRUE(waitUntil([&] { return l->task_scheduler.unclaimed() == 2; }));
    const auto t0 = std::chrono::steady_clock::now();
    const auto s = l->recv_batch_by_type(72, 3, 0.3);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, std::vector<Bytes>{Bytes(72, 5)});
    EXPECT_EQ(warnings(), std::vector<std::string>{"3 pkts should be captured, but only 1 captured"});
}

TEST_F(CaptureLink, RelayRepliesComeFromTheTransitNodeAndAreUnwrapped) {
    setConfig({{"transparent", {{"00:1a:2b:3c:4d:5e", "aa:bb:cc:dd:ee:ff"}}}});
    board([&](ByteView) {
        Bytes untagged = relayed_frame(host, kNode, kBoard, Bytes(70, 5));
        untagged[14] = 'X';
        return std::vector<FrameReply>{{reply(70, 9)},
                                       {relayed_frame(host, kNode, kStranger, Bytes(70, 8))},  // another board behind the node
                                       {relayed_frame(kStranger, kNode, kBoard, Bytes(70, 7))},  // relayed to another host
                                       {untagged},
                                       {relayed_frame(host, kNode, kBoard, Bytes(70, 4))}};
    });
    auto l = link();
    l->transparency = true;
    l->send(Bytes{0x01});
    const auto r = l->recv_batch_by_type(70, 1, 60.0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, std::vector<Bytes>{Bytes(70, 4)});
    // It came last: the frames before it were taken first, and none of them counted.
    EXPECT_EQ(l->recv_batch_by_type(70, 1, 0.0)->second, 0);

    // A request built for the transit node strips the prefix even when relay
    // mode ends before its reply comes.
    std::optional<BatchResult> late;
    std::jthread waiter([&] { late = l->recv_batch_by_type(70, 1, 60.0); });
    waitPending(*l, 1);
    l->transparency = false;
    emit({relayed_frame(host, kNode, kBoard, Bytes(70, 5))});
    waiter.join();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->first, std::vector<Bytes>{Bytes(70, 5)});
}

// A request is served as it was built: switching relay mode off and sending a
// direct command does not cut off the transit node that waiting requests expect,
// and once none waits, the node's frames count for nothing again.
TEST_F(CaptureLink, RelayedRequestsKeepTheirTransitNodeAcrossDirectTraffic) {
    setConfig({{"transparent", {{"00:1a:2b:3c:4d:5e", "aa:bb:cc:dd:ee:ff"}}}});
    board();
    auto l = link();
    l->transparency = true;
    std::optional<BatchResult> a, b;
    std::jthread waitA([&] { a = l->recv_batch_by_type(70, 1, 60.0); });
    std::jthread waitB([&] { b = l->recv_batch_by_type(72, 1, 60.0); });
    waitPending(*l, 2);
    l->transparency = false;
    l->send(Bytes{0x01});                                  // a direct command meanwhile
    EXPECT_EQ(l->recv_batch_by_type(60, 1, 0.0)->second, 0);  // and a direct request
    emit({raw_frame(host, kStranger, 72 + 34, Bytes(72 + 34, 6)),  // no other sender counts
          relayed_frame(host, kNode, kBoard, Bytes(72, 2))});
    waitB.join();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->first, std::vector<Bytes>{Bytes(72, 2)});
    emit({relayed_frame(host, kNode, kBoard, Bytes(70, 1))});  // the other request still waits for the node
    waitA.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first, std::vector<Bytes>{Bytes(70, 1)});
    EXPECT_EQ(a->second, 1);

    // Nobody waits for the node and relay mode is off: its frames are not kept;
    // a frame of the board after it shows that it has been looked at.
    emit({relayed_frame(host, kNode, kBoard, Bytes(70, 3)), reply(70, 4)});
    waitUntil([&] { return l->task_scheduler.unclaimed() != 0; });
    EXPECT_EQ(l->task_scheduler.unclaimed(), 1u);
    EXPECT_EQ(l->recv_batch_by_type(70, 2, 0.0)->first, std::vector<Bytes>{Bytes(70, 4)});
}

TEST_F(CaptureLink, EdgeCasesOfARequest) {
    board();
    auto l = link();
    setConfig({{"transparent", {{"00:1a:2b:3c:4d:5e", "aa:bb:cc:dd:ee:ff"}}}});
    struct Case {
        const char* what;
        std::size_t type;
        int batch;
        std::optional<double> timeout;
        bool relay;
        std::optional<int> count;  // none: the request fails and gives none
        const char* printed;
        std::size_t warnings;
    } cases[] = {
        {"batch of none", 70, 0, 60.0, false, 0, "", 0},
        {"negative time-out", 70, 2, -1.0, false, 0, "", 1},
        {"zero time-out", 70, 1, 0.0, false, 0, "", 1},
        {"length beyond the field", 65536, 1, 60.0, false, std::nullopt, "int too big to convert\n", 0},
        {"relayed length beyond the field", 65502, 1, 60.0, true, std::nullopt, "int too big to convert\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        l->transparency = c.relay;
        log.take();
        ::testing::internal::CaptureStdout();
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = l->recv_batch_by_type(c.type, c.batch, c.timeout);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, selka::testing::kPromptlyMs);  // no time-out waited
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(r.has_value(), c.count.has_value());
        if (r) {
            EXPECT_EQ(r->second, *c.count);
        }
        EXPECT_EQ(warnings().size(), c.warnings);
    }
    l->transparency = false;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(errorOf<TypeError>([&] { l->recv_by_type(65536, 1.0); }), "cannot unpack non-iterable NoneType object");
    ::testing::internal::GetCapturedStdout();
    setConfig(json::object());
    l->transparency = true;  // no transit node for the board
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(l->recv_batch_by_type(70, 1, 1.0));
    EXPECT_NE(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(CaptureLink, SecondRequestForOneKeyIsRefused) {
    board();
    auto l = link();
    std::optional<BatchResult> first;
    std::jthread waiter([&] { first = l->recv_batch_by_type(70, 2, 60.0); });
    waitPending(*l, 1);
    auto t0 = std::chrono::steady_clock::now();
    const auto refused = l->recv_batch_by_type(70, 1, 0.2);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    EXPECT_EQ(refused->second, 0);
    t0 = std::chrono::steady_clock::now();
    const auto unbounded = l->recv_batch_by_type(70, 1, std::nullopt);  // refused without time-out: at once
    EXPECT_LT(std::chrono::steady_clock::now() - t0, selka::testing::kPromptlyMs);  // not the first one's wait
    EXPECT_EQ(unbounded->second, 0);
    emit({reply(70, 1), reply(70, 2)});
    waiter.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second, 2);
}

TEST_F(CaptureLink, SingleRepliesAndTheirTimeOuts) {
    board([&](ByteView f) {
        if (f.size() > 14 && f[14] == 0x01) return std::vector<FrameReply>{{reply(70, 7), 20ms}};
        return std::vector<FrameReply>{};
    });
    auto l = link();
    EXPECT_EQ(l->recv_by_type(70, 0.2), std::nullopt);
    EXPECT_EQ(warnings(), (std::vector<std::string>{"1 pkts should be captured, but only 0 captured",
                                                    "recvByType timeout: 0.2s"}));
    l->send(Bytes{0x01});
    EXPECT_EQ(l->recv_by_type(70, 2.0), Bytes(70, 7));
    l->send(Bytes{0x01});
    EXPECT_EQ(l->recv_any(70, 2.0), Bytes(70, 7));

    // A request that timed out is collected: the next reply reaches the next request.
    EXPECT_THROW(l->recv_any(70, 0.05), TimeoutError);
    emit({reply(70, 8)});
    const auto r = l->recv_batch_by_type(70, 1, 2.0);
    EXPECT_EQ(r->first, std::vector<Bytes>{Bytes(70, 8)});
}

TEST_F(CaptureLink, RepliesBeforeTheirRequestAreKeptForAWhile) {
    board([&](ByteView) { return std::vector<FrameReply>{{reply(70, 1)}, {reply(70, 2)}}; });
    constexpr double kKept = 1.5;  // long enough that a loaded machine still asks in time
    auto l = link(true, {.buffer_size = 1 << 20, .unclaimed_seconds = kKept});
    l->send(Bytes{0x01});
    ASSERT_TRUE(waitUntil([&] { return l->task_scheduler.unclaimed() == 2; }));
    const auto r = l->recv_batch_by_type(70, 2, 60.0);
    EXPECT_EQ(r->first, (std::vector<Bytes>{Bytes(70, 1), Bytes(70, 2)}));
    l->send(Bytes{0x01});
    ASSERT_TRUE(waitUntil([&] { return l->task_scheduler.unclaimed() == 2; }));
    std::this_thread::sleep_for(std::chrono::duration<double>(kKept + 0.2));
    EXPECT_EQ(l->recv_batch_by_type(70, 2, 0.0)->second, 0);  // too old
}

TEST_F(CaptureLink, FailedCaptureWakesWaitersAndRefusesLaterRequests) {
    board();
    auto l = link(true, {.buffer_size = 1 << 20, .unclaimed_seconds = 1e6});
    std::optional<BatchResult> waiting;
    std::jthread waiter([&] { waiting = l->recv_batch_by_type(70, 2, 60.0); });
    ASSERT_TRUE(waitUntil([&] { return l->waiting() == 1; }));
    // The reply of another kind after it is kept once the capture has taken both, in order.
    emit({reply(70, 1), reply(71, 2)});
    ASSERT_TRUE(waitUntil([&] { return l->task_scheduler.unclaimed() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    selka::testing::run_checked({"ip", "-n", veth->ns_a, "link", "del", veth->if_a});
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->first, std::vector<Bytes>{Bytes(70, 1)});
    const auto errors = log.at("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("capture on " + veth->if_a + " ended: "), std::string::npos) << errors[0];
    EXPECT_EQ(errorOf<ConnectionError>([&] { l->recv_batch_by_type(70, 1, 0.1); }), errors[0]);
    EXPECT_THROW(l->recv_any(70, 0.1), ConnectionError);
}

TEST_F(CaptureLink, StopAndCloseRaceTheCaptureThread) {
    board();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto l = link();
        std::jthread other([&] {
            if (i % 2 == 0) l->stop();
            l->close();
        });
        if (i % 3 == 0) l->close();
        other.join();
        EXPECT_FALSE(l->run_flag);
    }
    // A stopped link still sends; a request on it ends by its time-out.
    auto l = link();
    l->stop();
    l->send(Bytes{1});
    EXPECT_EQ(l->recv_batch_by_type(70, 1, 0.05)->second, 0);
}

// close() from another thread ends each call under way at once with the link's
// error: receivers waiting with or without a time-out, a request the table
// refused, and a send waiting on a full interface queue. Each is closed only
// once it is proven to wait. Later calls raise the same error at once; a
// stopped link is not a closed one.
TEST_F(CaptureLink, CloseEndsCallsUnderWayAndRefusesLaterOnes) {
    board();
    const auto tc = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"ip", "netns", "exec", veth->ns_a, "tc", "qdisc"});
        selka::testing::run_checked(args);
    };
    const auto waits = [](std::size_t n) { return [n](const pcaplink& l) { return l.waiting() == n; }; };
    struct Case {
        const char* what;
        std::function<void(pcaplink&)> call;
        std::function<bool(const pcaplink&)> blocked;
        bool fullQueue = false;
    };
    const Bytes frame(1400, 1);
    const Case cases[] = {
        {"recv_by_type without time-out", [](pcaplink& l) { l.recv_by_type(70); }, waits(1)},
        {"recv_batch_by_type", [](pcaplink& l) { l.recv_batch_by_type(70, 2, 60.0); }, waits(1)},
        {"recv_any", [](pcaplink& l) { l.recv_any(70, 60.0); }, waits(1)},
        {"refused twin request",
         [](pcaplink& l) {
             std::jthread first([&] { errorOf<ConnectionError>([&] { l.recv_batch_by_type(70, 1, 60.0); }); });
             waitUntil([&] { return l.task_scheduler.pending() == 1; });
             l.recv_batch_by_type(70, 1, 60.0);
         },
         waits(2)},  // the first request and its refused twin
        {"send on a full queue",
         [&](pcaplink& l) {
             for (;;) l.send(frame);
         },
         [](const pcaplink&) { return selka::testing::packetSendQueueFull(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = link();
        if (c.fullQueue) tc({"add", "dev", veth->if_a, "root", "tbf", "rate", "8bit", "burst", "1600", "limit", "100000000"});
        bool shaped = c.fullQueue;
        const auto woken = closeDuringCall([&] { c.call(*l); }, [&] { l->close(); },
                                           [&] {
                                               l->task_scheduler.fail("still waiting after close");
                                               if (std::exchange(shaped, false)) tc({"del", "dev", veth->if_a, "root"});
                                           },
                                           [&](pid_t) { return c.blocked(*l); });
        if (shaped) tc({"del", "dev", veth->if_a, "root"});
        EXPECT_EQ(woken.error, "pcaplink is closed");
        EXPECT_LT(woken.seconds, selka::testing::kPromptly);
    }

    auto l = link();
    l->stop();
    EXPECT_EQ(l->recv_batch_by_type(70, 1, 0.0)->second, 0);
    l->close();
    const std::pair<const char*, std::function<void()>> later[] = {
        {"send", [&] { l->send(Bytes{1}); }},
        {"recv_batch_by_type", [&] { l->recv_batch_by_type(70, 1, 60.0); }},
        {"recv_by_type", [&] { l->recv_by_type(70); }},
        {"recv_any", [&] { l->recv_any(70, 60.0); }},
    };
    for (const auto& [what, call] : later) {
        SCOPED_TRACE(what);
        auto ended = std::async(std::launch::async, [&] { return errorOf<ConnectionError>(call); });
        const bool prompt = ended.wait_for(selka::testing::kPromptlyMs) == std::future_status::ready;
        if (!prompt) l->task_scheduler.fail("still waiting");
        EXPECT_EQ(ended.get(), "pcaplink is closed");
        EXPECT_TRUE(prompt);
    }
}

// Both capture links, built on the fixture's interface and not yet running.
struct LinkKind {
    const char* name;
    std::function<std::unique_ptr<Link>(const std::string& netif, LoggerPtr logger)> make;
    std::function<void(Link&)> run;
};
const LinkKind kKinds[] = {
    {"pcaplink",
     [](const std::string& netif, LoggerPtr logger) -> std::unique_ptr<Link> {
         return std::make_unique<pcaplink>(kBoard, netif, BoardOptions{.logger = std::move(logger), .capture = {.buffer_size = 1 << 20}});
     },
     [](Link& l) { dynamic_cast<pcaplink&>(l).run(); }},
    {"Myrilink",
     [](const std::string& netif, LoggerPtr logger) -> std::unique_ptr<Link> {
         return std::make_unique<Myrilink>(kBoard, netif, BoardOptions{.logger = std::move(logger), .capture = {.buffer_size = 1 << 20}});
     },
     [](Link& l) { dynamic_cast<Myrilink&>(l).run(); }},
};

// close() returns only once every call has left the link, so that the link may
// be destroyed at once: a receiver whose wait has ended but which a slow log
// sink holds up (as preemption might) keeps close() waiting. A close() from
// inside such a call, by the sink itself, does not wait for that call; the
// link refuses later calls all the same and is destroyed safely afterwards.
TEST_F(CaptureLink, CloseWaitsForCallsStillInsideTheLink) {
    for (const auto& kind : kKinds)
        for (const bool fromSink : {false, true}) {
            SCOPED_TRACE(std::string(kind.name) + (fromSink ? ", closed by the sink" : ", closed by another thread"));
            std::atomic<bool> entered{false}, closeReturned{false}, closedWhileInside{false};
            std::string afterClose;
            Link* raw = nullptr;
            auto sink = std::make_shared<HookSink>();
            sink->hook = [&](const std::string& msg) {
                if (msg.find("pkts should be captured") == std::string::npos) return;
                if (fromSink) {
                    raw->close();
                    afterClose = errorOf<ConnectionError>([&] { raw->send(Bytes{1}); });
                }
                entered = true;
                std::this_thread::sleep_for(300ms);
                closedWhileInside = closeReturned.load();
            };
            auto l = [&] {
                NetnsScope in(veth->ns_a);
                auto made = kind.make(veth->if_a, std::make_shared<Logger>("hook", std::vector<spdlog::sink_ptr>{sink}));
                kind.run(*made);
                return made;
            }();
            raw = l.get();
            std::string outcome;
            std::jthread receiver([&] { outcome = errorOf<ConnectionError>([&] { l->recv_by_type(70, 0.05); }); });
            ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
            if (!fromSink) {
                l->close();
                closeReturned = true;
            }
            l.reset();  // the destructor closes too: the receiver must be gone by now
            closeReturned = true;
            receiver.join();
            EXPECT_FALSE(closedWhileInside);
            EXPECT_EQ(outcome, "<no error>");  // its wait had ended before the close
            if (fromSink) {
                EXPECT_EQ(afterClose, std::string(kind.name) + " is closed");
            }
        }
}

// A call that close() refuses is counted until it has raised: close() returns
// only once it has left, so that the link may be destroyed at once. Here the
// refused call is held while it builds its error, after close() has begun and
// while close() still waits for a receiver held up in its log sink; once the
// receiver has gone, close() must go on waiting for the refused call.
TEST_F(CaptureLink, CloseWaitsForACallItRefused) {
    if (!AllocationPause::available()) GTEST_SKIP() << "needs the allocation hooks of a sanitizer runtime";
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const std::string closedText = std::string(kind.name) + " is closed";
        std::promise<void> inSink;
        std::atomic<bool> letSinkGo{false};
        auto sink = std::make_shared<HookSink>();
        sink->hook = [&](const std::string& msg) {
            if (msg.find("pkts should be captured") == std::string::npos) return;
            inSink.set_value();
            while (!letSinkGo) std::this_thread::sleep_for(1ms);
        };
        std::unique_ptr<Link> l;
        {
            NetnsScope in(veth->ns_a);
            l = kind.make(veth->if_a, std::make_shared<Logger>("hook", std::vector<spdlog::sink_ptr>{sink}));
        }
        std::jthread receiver([&] { l->recv_by_type(70, 0.0); });  // no reply: it logs at once
        ASSERT_EQ(inSink.get_future().wait_for(selka::testing::kBlockWithin), std::future_status::ready);

        std::promise<void> warmed, go;
        std::string refusedError;
        std::jthread refused([&, goNow = go.get_future()] {
            l->send(Bytes{});  // this thread's first call, admitted: what a first call sets up is done
            warmed.set_value();
            goNow.wait();
            refusedError = errorOf<ConnectionError>([&] {
                AllocationPause::armHere();
                l->send(Bytes{});
            });
        });
        warmed.get_future().wait();
        auto closer = std::async(std::launch::async, [&] { l->close(); });
        // close() has begun (the receiver holds it up: the link lives while this probes it).
        EXPECT_TRUE(waitUntil([&] { return errorOf<ConnectionError>([&] { l->send(Bytes{}); }) == closedText; }));
        go.set_value();
        EXPECT_TRUE(waitUntil([] { return AllocationPause::holding(); }));
        letSinkGo = true;
        receiver.join();
        const bool returned = closer.wait_for(1s) == std::future_status::ready;
        AllocationPause::release();
        refused.join();
        closer.get();
        AllocationPause::reset();
        EXPECT_FALSE(returned) << "close() returned while a call it refused was still raising";
        EXPECT_EQ(refusedError, closedText);
        l.reset();
    }
}

// The capture thread logs the end of its capture, inside the link. A log sink
// there may close the link itself: the close neither waits for nor joins the
// capture thread it runs on. Or another thread closes the link meanwhile, and
// the sink calls the link (run, stop, send, receive, close): no lock of the
// close is held against it, each call is refused or returns, and the close
// returns once the sink is done.
TEST_F(CaptureLink, ALogSinkOfTheCaptureThreadMayCallTheLinkWhileItCloses) {
    for (const bool otherCloses : {false, true}) {
        SCOPED_TRACE(otherCloses ? "another thread closes" : "the sink closes");
        if (otherCloses) veth = std::make_unique<VethPair>();  // the first round deleted the interface
        std::promise<void> entered, closing, done;
        std::string outcomes;
        pcaplink* raw = nullptr;
        auto sink = std::make_shared<HookSink>();
        sink->hook = [&, closingNow = closing.get_future().share()](const std::string& msg) {
            if (msg.find("capture on ") != 0) return;
            entered.set_value();
            if (otherCloses) closingNow.wait();
            const std::pair<const char*, std::function<void()>> calls[] = {
                {"close", [&] { raw->close(); }},
                {"run", [&] { raw->run(); }},
                {"stop", [&] { raw->stop(); }},
                {"send", [&] { raw->send(Bytes{1}); }},
                {"recv", [&] { raw->recv_batch_by_type(70, 1, 60.0); }},
            };
            for (const auto& [what, call] : calls) outcomes += std::string(what) + ": " + errorOf<ConnectionError>(call) + "; ";
            done.set_value();
        };
        auto l = [&] {
            NetnsScope in(veth->ns_a);
            auto made = std::make_unique<pcaplink>(
                kBoard, veth->if_a,
                BoardOptions{.logger = std::make_shared<Logger>("hook", std::vector<spdlog::sink_ptr>{sink}),
                             .capture = {.buffer_size = 1 << 20}});
            raw = made.get();
            made->run();
            return made;
        }();
        selka::testing::run_checked({"ip", "-n", veth->ns_a, "link", "del", veth->if_a});
        auto inSink = entered.get_future();
        ASSERT_EQ(inSink.wait_for(selka::testing::kBlockWithin), std::future_status::ready);
        if (otherCloses) {
            auto closed = std::make_shared<std::promise<void>>();
            std::thread([raw, closed] {
                raw->close();
                closed->set_value();
            }).detach();
            // The capture thread is inside the link, so that the link lives while this probes it.
            EXPECT_TRUE(waitUntil([&] { return errorOf<ConnectionError>([&] { l->send(Bytes{}); }) == "pcaplink is closed"; }));
            closing.set_value();
            if (closed->get_future().wait_for(selka::testing::kPromptlyMs) != std::future_status::ready) {
                ADD_FAILURE() << "close() and the sink wait for each other";
                (void)l.release();  // leaked with the threads stuck in it
                return;
            }
        }
        ASSERT_EQ(done.get_future().wait_for(selka::testing::kBlockWithin), std::future_status::ready);
        EXPECT_EQ(outcomes, "close: <no error>; run: pcaplink is closed; stop: <no error>; "
                            "send: pcaplink is closed; recv: pcaplink is closed; ");
        EXPECT_EQ(errorOf<ConnectionError>([&] { l->recv_batch_by_type(70, 1, 60.0); }), "pcaplink is closed");
        l.reset();  // waits for the capture thread, which may still be in the sink
    }
}

// A link closed before it ever ran refuses to run: no capture is opened and
// no capture thread started.
TEST_F(CaptureLink, ALinkClosedBeforeItRanDoesNotRun) {
    NetnsScope in(veth->ns_a);
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        auto l = kind.make(veth->if_a, log.logger);
        const int before = captureThreads();
        l->close();
        EXPECT_EQ(errorOf<ConnectionError>([&] { kind.run(*l); }), std::string(kind.name) + " is closed");
        EXPECT_EQ(captureThreads(), before);
        EXPECT_EQ(errorOf<ConnectionError>([&] { l->send(Bytes{1}); }), std::string(kind.name) + " is closed");
    }
}

// A discard is a call like the others: close() returns only once it has left
// the link. It drops the board's kept replies first, then looks the transit
// node up (a long relay table keeps it there) and drops the node's; once
// close() has returned, both are gone.
TEST_F(CaptureLink, CloseWaitsForADiscardUnderWay) {
    json relays = json::object();
    for (int i = 0; i < 60000; ++i) relays[fmt::format("00:00:00:{:02x}:{:02x}:{:02x}", i >> 16, (i >> 8) & 0xFF, i & 0xFF)] = "02:00:00:00:00:01";
    relays["00:1a:2b:3c:4d:5e"] = "aa:bb:cc:dd:ee:ff";  // sorts last: found at the end of the walk
    setConfig({{"transparent", relays}});
    auto l = link(false, {.buffer_size = 1 << 20, .unclaimed_seconds = 1e6});
    l->task_scheduler.set_relay(kNode);
    l->task_scheduler.process(reply(70, 1));
    l->task_scheduler.process(relayed_frame(host, kNode, kBoard, Bytes(70, 2)));
    l->task_scheduler.set_relay(std::nullopt);
    ASSERT_EQ(l->task_scheduler.unclaimed(), 2u);
    std::jthread discarder([&] { errorOf<ConnectionError>([&] { l->discard_by_type(70); }); });
    for (int i = 0; i < 5000 && l->task_scheduler.unclaimed() == 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_LT(l->task_scheduler.unclaimed(), 2u) << "the discard has begun";
    l->close();
    EXPECT_EQ(l->task_scheduler.unclaimed(), 0u);
}

TEST_F(CaptureLink, RefusesUnknownSystemsAndInterfacesWithoutAddress) {
    NetnsScope in(veth->ns_a);
    for (const char* os : {"windows", "FreeBSD", ""})
        EXPECT_EQ(errorOf<SystemError>([&] { pcaplink(kBoard, veth->if_a, {.logger = log.logger}, os); }),
                  std::string("('未适配的操作系统:', '") + std::string(os == std::string("FreeBSD") ? "freebsd" : os) +
                      "')");
    EXPECT_EQ(errorOf<ValueError>([&] { pcaplink(kBoard, "no-such-if0", {.logger = log.logger}, "windows"); }),
              "网络设备状态异常");
}

TEST_F(CaptureLink, BoardConfiguredAsTheReadmeShowsIsReadBack) {
    // A status reply of 70 bytes answers the 56-byte readback request.
    board([&](ByteView f) {
        if (f.size() != 14 + 56) return std::vector<FrameReply>{};
        Bytes status(70, 0);
        status[0] = 0x07;
        return std::vector<FrameReply>{{raw_frame(host, kBoard, 70, status, 0)}};
    });
    selka::testing::TempDir dir;
    const auto path = dir.write("selka.json",
                                json{{"version", "v7"},
                                     {"netif", veth->if_a},
                                     {"hosts",
                                      {{"00:1a:2b:3c:4d:5e",
                                        {{"mac", "00:1a:2b:3c:4d:5e"}, {"socket_type", "pcaplink"}, {"netif", veth->if_a}}}}}}
                                    .dump(2))
                          .string();
    loadConfigFile(path);
    NetnsScope in(veth->ns_a);
    BoardDriver b("00:1a:2b:3c:4d:5e", {.logger = log.logger});
    b.send(Bytes(56, 0));
    const auto status = b.recv(70, 2.0);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->size(), 70u);
    EXPECT_EQ((*status)[0], 0x07);
    b.send(Bytes(56, 0));
    b.send(Bytes(56, 0));
    EXPECT_EQ(b.recv_batch(70, 2, 2.0).second, 2);
    b.send(Bytes(4000, 0));  // too large for the interface: logged, not raised
    const auto errors = log.at("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Send packet to board-00:1a:2b:3c:4d:5e failed, because of ", 0), 0u) << errors[0];
    EXPECT_THROW(b.blindsend(Bytes(4000, 0)), PcapHandler::PcapHandlerException);
    b.close();
    EXPECT_EQ(errorOf<ConnectionError>([&] { b.blindsend(Bytes(56, 0)); }), "pcaplink is closed");
}

}  // namespace
