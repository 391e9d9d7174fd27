// Capture handlers of both back ends on a veth pair: opening, the capture loop,
// breaking and closing it from other threads, injection, their own errors.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/myri_capture.hpp"
#include "infrastructure/netif.hpp"
#include "infrastructure/pcap.hpp"
#include "fixtures/close_wake.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/frame_board.hpp"
#include "fixtures/netns.hpp"

using namespace selka;
using namespace selka::infrastructure;
using selka::testing::errorOf;
using selka::testing::FrameBoard;
using selka::testing::NetnsScope;
using selka::testing::raw_frame;
using selka::testing::VethPair;
using selka::testing::waitUntil;
using namespace std::chrono_literals;

namespace {

static_assert(!std::is_base_of_v<PcapHandler::PcapHandlerException, PcapHandlerMyri::DeviceIsNotOpen>);
static_assert(!std::is_base_of_v<PcapHandlerMyri::PcapHandlerException, PcapHandler::DeviceIsNotOpen>);

const MacBytes kBoard = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const CaptureOpenSettings kSmall{.buffer_size = 1 << 20};

template <class H>
class Handler : public ::testing::Test {
protected:
    void SetUp() override {
        SELKA_REQUIRE_ROOT();
        veth = std::make_unique<VethPair>();
        board = std::make_unique<FrameBoard>(*veth);
        host = Mac2Byte(veth->mac_of(veth->ns_a, veth->if_a));
    }
    std::unique_ptr<H> opened(const CaptureOpenSettings& s = kSmall) {
        NetnsScope in(veth->ns_a);
        auto h = std::make_unique<H>(veth->if_a, "00:1a:2b:3c:4d:5e", s);
        h->open();
        return h;
    }
    Bytes frame(std::uint8_t tag, std::size_t payload = 50) const {
        return raw_frame(host, kBoard, static_cast<std::uint16_t>(payload), Bytes(payload, tag));
    }
    // Sends frames from the board until `done` holds (the first may come before the loop runs).
    void feedUntil(const std::function<bool()>& done, const Bytes& f = {}) const {
        const Bytes sent = f.empty() ? frame(1) : f;
        waitUntil([&] {
            if (done()) return true;
            board->send_frame(sent);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return false;
        });
    }

    std::unique_ptr<VethPair> veth;
    std::unique_ptr<FrameBoard> board;
    MacBytes host{};
};
using Handlers = ::testing::Types<PcapHandler, PcapHandlerMyri>;
TYPED_TEST_SUITE(Handler, Handlers);

TYPED_TEST(Handler, UnopenedAndClosedHandlersTouchNoHandle) {
    TypeParam never("no-such-if0");
    EXPECT_NO_THROW(never.stop());
    EXPECT_NO_THROW(never.close());
    EXPECT_THROW(never.run(), typename TypeParam::DeviceIsNotOpen);
    EXPECT_THROW(never.send(this->frame(1)), typename TypeParam::DeviceIsNotOpen);
    EXPECT_FALSE(never.runflag());

    auto h = this->opened();
    EXPECT_THROW(h->open(), AssertionError);  // one handle per handler
    EXPECT_TRUE(h->is_open());
    h->close();
    h->close();
    EXPECT_FALSE(h->is_open());
    EXPECT_THROW(h->open(), AssertionError);
    EXPECT_THROW(h->run(), typename TypeParam::DeviceIsNotOpen);
    EXPECT_THROW(h->send(this->frame(1)), typename TypeParam::DeviceIsNotOpen);
    EXPECT_NO_THROW(h->stop());
}

TYPED_TEST(Handler, FailedOpenRaisesLibpcapsTextAndStaysUnopened) {
    TypeParam h("no-such-if0");
    const auto text = errorOf<typename TypeParam::PcapHandlerException>([&] { h.open(); });
    EXPECT_FALSE(selka::testing::isMarker(text));
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(h.is_open());
    EXPECT_THROW(h.run(), typename TypeParam::DeviceIsNotOpen);
}

TYPED_TEST(Handler, LoopWithLimitLeavesTheRunFlagUntilStop) {
    auto h = this->opened();
    std::atomic<int> frames{0};
    std::jthread loop([&] { h->run([&](TypeParam&, const u_char* param, const pcap_pkthdr*, Bytes) {
                              EXPECT_EQ(param, nullptr);
                              ++frames;
                          },
                                   3); });
    this->feedUntil([&] { return frames >= 3; });
    loop.join();
    EXPECT_EQ(frames, 3);
    EXPECT_TRUE(h->runflag());
    h->run([](TypeParam&, const u_char*, const pcap_pkthdr*, Bytes) { ADD_FAILURE() << "second loop ran"; });
    h->stop();
    EXPECT_FALSE(h->runflag());
    // After the stop a new loop runs with a new callback.
    std::atomic<int> again{0};
    std::jthread second([&] { h->run([&](TypeParam&, const u_char*, const pcap_pkthdr*, Bytes) { ++again; }, 1); });
    this->feedUntil([&] { return again >= 1; });
    second.join();
    EXPECT_EQ(again, 1);
}

TYPED_TEST(Handler, FramesArriveWholeOrCutAtTheSnapshotLength) {
    struct Case {
        int snap;
        std::size_t payload, expect;
    } cases[] = {{65535, 1000, 1014}, {100, 1000, 100}, {65535, 3, 17}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.snap);
        auto h = this->opened({.snap_length = c.snap, .buffer_size = 1 << 20});
        Bytes got;
        std::atomic<std::uint32_t> wire{0};
        std::jthread loop([&] {
            h->run([&](TypeParam&, const u_char*, const pcap_pkthdr* hdr, Bytes f) {
                // The interface's own chatter (IPv6 neighbour discovery) passes here too.
                if (wire != 0 || f.size() < 12 || !std::equal(kBoard.begin(), kBoard.end(), f.begin() + 6)) return;
                got = std::move(f);
                wire = hdr->len;
            });
        });
        const Bytes sent = this->frame(7, c.payload);
        this->feedUntil([&] { return wire != 0; }, sent);
        h->stop();
        loop.join();
        EXPECT_EQ(got.size(), c.expect);
        EXPECT_EQ(wire, sent.size());
        EXPECT_EQ(got, Bytes(sent.begin(), sent.begin() + c.expect));
    }
}

TYPED_TEST(Handler, ErrorsOnOneFrameAreReportedAndTheLoopGoesOn) {
    auto h = this->opened();
    std::atomic<int> calls{0};
    ::testing::internal::CaptureStderr();
    std::jthread loop([&] {
        h->run([&](TypeParam&, const u_char*, const pcap_pkthdr*, Bytes) {
            if (++calls == 1) throw ValueError("first frame refused");
        });
    });
    this->feedUntil([&] { return calls >= 3; });
    h->stop();
    loop.join();
    // And without a callback every frame is reported (the loop ends by itself
    // after three, so that it surely ran).
    std::atomic<bool> bareEnded{false};
    std::jthread bare([&] {
        h->run({}, 3);
        bareEnded = true;
    });
    this->feedUntil([&] { return bareEnded.load(); });
    bare.join();
    h->stop();
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("first frame refused"), std::string::npos);
    EXPECT_NE(err.find("CallbackIsNotCallable"), std::string::npos);
    EXPECT_GE(calls, 3);
}

TYPED_TEST(Handler, SendInjectsExactlyTheBytesAndReportsRefusal) {
    auto h = this->opened();
    Bytes f(100);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i);
    h->send(f);
    ASSERT_TRUE(this->board->wait_for(1));
    EXPECT_EQ(this->board->received().back(), f);
    // Larger than the interface carries: libpcap refuses it and says why.
    const auto text = errorOf<typename TypeParam::PcapHandlerException>([&] { h->send(Bytes(4000, 0)); });
    EXPECT_FALSE(selka::testing::isMarker(text));
    EXPECT_FALSE(text.empty());
}

// A send blocked on a full interface queue (a shaper that lets almost nothing
// through) does not hold close() up, and ends without touching the handle again.
TYPED_TEST(Handler, CloseEndsASendBlockedOnAFullQueue) {
    auto h = this->opened();
    const auto tc = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"ip", "netns", "exec", this->veth->ns_a, "tc", "qdisc"});
        selka::testing::run_checked(args);
    };
    tc({"add", "dev", this->veth->if_a, "root", "tbf", "rate", "8bit", "burst", "1600", "limit", "100000000"});
    std::atomic<int> sent{0};
    std::string ended;
    std::jthread sender([&] {
        ended = errorOf<typename TypeParam::DeviceIsNotOpen>([&] {
            for (;;) {
                h->send(this->frame(1, 1400));
                ++sent;
            }
        });
    });
    // Blocked: the socket's queue has no room left, so the send under way waits.
    ASSERT_TRUE(waitUntil(selka::testing::packetSendQueueFull));
    ASSERT_GT(sent, 10);
    const auto t0 = std::chrono::steady_clock::now();
    auto closing = std::async(std::launch::async, [&] { h->close(); });
    const bool closed = closing.wait_for(selka::testing::kPromptlyMs) == std::future_status::ready;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!closed)  // let the queue go so that the test can end
        tc({"del", "dev", this->veth->if_a, "root"});
    closing.get();
    sender.join();
    EXPECT_TRUE(closed) << "close() waited for the blocked send";
    EXPECT_LT(seconds, selka::testing::kPromptly);
    EXPECT_EQ(ended, "");  // DeviceIsNotOpen, which carries no text
    EXPECT_FALSE(h->is_open());
}

// A close() from the loop's own callback breaks the loop and returns at once,
// without waiting for the loop it runs in; the loop releases the handle as it
// leaves, and a close() from another thread returns once that is done.
TYPED_TEST(Handler, ACloseFromTheLoopsCallbackDoesNotWaitForTheLoop) {
    auto h = this->opened();
    struct Shared {
        std::atomic<bool> fired{false}, closeReturned{false};
        std::promise<void> loopEnded;
    };
    auto shared = std::make_shared<Shared>();
    // Detached: a loop that waits for itself is left behind with its handler.
    std::thread([shared, raw = h.get()] {
        try {
            raw->run([shared](TypeParam& self, const u_char*, const pcap_pkthdr*, Bytes) {
                if (shared->fired.exchange(true)) return;
                self.close();
                shared->closeReturned = true;
            });
        } catch (...) {
        }
        shared->loopEnded.set_value();
    }).detach();
    this->feedUntil([&] { return shared->fired.load(); });
    ASSERT_TRUE(shared->fired);
    if (shared->loopEnded.get_future().wait_for(selka::testing::kPromptlyMs) != std::future_status::ready) {
        ADD_FAILURE() << "close() from the callback waits for the loop it runs in";
        (void)h.release();
        return;
    }
    EXPECT_TRUE(shared->closeReturned);
    EXPECT_FALSE(h->is_open());
    h->close();
    EXPECT_THROW(h->run(), typename TypeParam::DeviceIsNotOpen);
}

// Every close() returns only once the loop has left the handler, also one that
// comes while the first still waits for it: the handler may be destroyed as
// soon as any close() returns.
TYPED_TEST(Handler, ALaterCloseAlsoWaitsForTheLoop) {
    auto h = this->opened();
    std::atomic<bool> inCallback{false}, letGo{false};
    std::jthread loop([&] {
        h->run([&](TypeParam&, const u_char*, const pcap_pkthdr*, Bytes) {
            if (inCallback.exchange(true)) return;
            while (!letGo) std::this_thread::sleep_for(1ms);
        });
    });
    this->feedUntil([&] { return inCallback.load(); });
    ASSERT_TRUE(inCallback);
    auto first = std::async(std::launch::async, [&] { h->close(); });
    ASSERT_TRUE(waitUntil([&] { return !h->is_open(); })) << "the first close() has begun";
    auto second = std::async(std::launch::async, [&] { h->close(); });
    const bool returnedEarly = second.wait_for(1s) == std::future_status::ready;
    letGo = true;
    first.get();
    second.get();
    loop.join();
    EXPECT_FALSE(returnedEarly) << "a second close() returned while the loop was still inside the handler";
}

TYPED_TEST(Handler, StopBeforeTheLoopPreventsIt) {
    auto h = this->opened();
    h->stop();
    h->run([](TypeParam&, const u_char*, const pcap_pkthdr*, Bytes) {});  // returns at once
    EXPECT_FALSE(h->runflag());
    h->stop();
    h->stop();  // two stops are one
    h->run();
    std::atomic<int> calls{0};
    std::jthread loop([&] { h->run([&](TypeParam&, const u_char*, const pcap_pkthdr*, Bytes) { ++calls; }); });
    this->feedUntil([&] { return calls >= 1; });
    h->stop();
    loop.join();
}

TYPED_TEST(Handler, StopAndCloseRaceTheLoop) {
    // Whatever the order, run returns, the handle is released once, and nothing hangs.
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        auto h = this->opened();
        std::atomic<bool> started{false};
        std::jthread loop([&] {
            started = true;
            try {
                h->run([](TypeParam&, const u_char*, const pcap_pkthdr*, Bytes) {});
            } catch (const typename TypeParam::DeviceIsNotOpen&) {
                // closed before the loop began
            }
        });
        if (i % 3 == 1)
            while (!started) std::this_thread::yield();
        if (i % 2 == 0) h->stop();
        std::jthread closer([&] { h->close(); });
        closer.join();
        loop.join();
        EXPECT_FALSE(h->is_open());
    }
}

}  // namespace
