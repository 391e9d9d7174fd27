#include "support/callgate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "fixtures/errors.hpp"
#include "support/errors.hpp"

using selka::ConnectionError;
using selka::support::CallGate;
using selka::support::Turn;
using selka::testing::errorOf;
using Clock = CallGate::Clock;
using namespace std::chrono_literals;

namespace {

// A close() from inside a call does not wait for it and releases nothing; the
// last call to leave (here one of another thread, after the inner one) runs
// the release, once. A close() from outside then finds it done.
TEST(CallGate, ACloseFromInsideLeavesTheReleaseToTheLastCallOut) {
    CallGate gate("thing");
    std::atomic<int> wakes{0}, releases{0};
    std::promise<void> entered, mayLeave;
    std::jthread other([&] {
        const auto pass = gate.enter();
        entered.set_value();
        mayLeave.get_future().wait();
    });
    entered.get_future().wait();
    {
        const auto pass = gate.enter();
        EXPECT_FALSE(gate.close([&] { ++wakes; }, [&] { ++releases; }));
        EXPECT_FALSE(gate.close({}, {})) << "a second close from inside does not wait either";
        EXPECT_TRUE(gate.closing());
        EXPECT_EQ(errorOf<ConnectionError>([&] { (void)gate.enter(); }), "thing is closed");
        EXPECT_FALSE(gate.tryEnter());
    }
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(releases, 0) << "a call of the other thread is still inside";
    mayLeave.set_value();
    other.join();
    EXPECT_EQ(releases, 1);
    EXPECT_TRUE(gate.close({}, [&] { ++releases; }));
    EXPECT_EQ(releases, 1);
}

// A gate made closed admits nothing and releases nothing until it is opened.
TEST(CallGate, AGateMadeClosedAdmitsCallsOnlyOnceOpened) {
    CallGate unused("never set up", false);
    EXPECT_FALSE(unused.tryEnter());
    int released = 0;
    EXPECT_TRUE(unused.close({}, [&] { ++released; }));
    EXPECT_EQ(released, 0);

    CallGate gate("set up", false);
    gate.open();
    EXPECT_TRUE(gate.tryEnter());
    EXPECT_TRUE(gate.close({}, [&] { ++released; }));
    EXPECT_EQ(released, 1);
}

// A turn held by one call keeps the next waiting until its deadline; close()
// ends that wait at once with the gate's error.
TEST(CallGate, ATurnWaitEndsAtTheDeadlineOrWhenCloseBegins) {
    CallGate gate("thing");
    Turn turn(gate);
    const auto pass = gate.enter();
    auto held = turn.take(Clock::now() + 10s);
    ASSERT_TRUE(held);
    EXPECT_FALSE(std::async(std::launch::async, [&] {
                     const auto p = gate.enter();
                     return turn.take(Clock::now() + 100ms).has_value();
                 }).get());

    std::promise<void> waiting;
    auto waiter = std::async(std::launch::async, [&] {
        const auto p = gate.enter();
        waiting.set_value();
        return errorOf<ConnectionError>([&] { (void)turn.take(Clock::time_point::max()); });
    });
    waiting.get_future().wait();
    std::this_thread::sleep_for(50ms);  // most likely waiting for the turn by now
    EXPECT_FALSE(gate.close({}, {})) << "this thread's call is inside";
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), "thing is closed");
}

// close() returns only once every thread that entered the gate has left it,
// also one refused while close() waited for the calls or ran its release: the
// owner may destroy the gate at once, and a refused call's leaving must not
// reach freed memory (ASan).
TEST(CallGate, CloseWaitsForCallsRefusedWhileItRuns) {
    {  // refused during the release, held past it
        auto gate = std::make_unique<CallGate>("thing");
        std::atomic<bool> left{false};
        std::promise<void> entered;
        std::jthread late;
        EXPECT_TRUE(gate->close({}, [&] {
            late = std::jthread([&] {
                const auto pass = gate->tryEnter();
                EXPECT_FALSE(pass);
                entered.set_value();
                std::this_thread::sleep_for(200ms);
                left = true;
            });
            entered.get_future().wait();
        }));
        EXPECT_TRUE(left) << "close() returned with a refused call inside";
        gate.reset();
    }
    {  // a release that enters the gate itself is refused, not deadlocked
        CallGate gate("thing");
        bool refused = false;
        EXPECT_TRUE(gate.close({}, [&] { refused = !gate.tryEnter(); }));
        EXPECT_TRUE(refused);
    }
    // Refused while close() waits for the last admitted call: the admitted and
    // the refused call may both count down to nothing; close() must still wait
    // for the one that counted down last. Entries stop before the release, so
    // every one of them precedes close()'s return.
    const auto until = Clock::now() + 1s;
    for (int round = 0; Clock::now() < until || round < 50; ++round) {
        auto gate = std::make_unique<CallGate>("thing");
        std::mutex entries;
        bool stop = false;
        std::promise<void> admitted;
        std::jthread caller([&] {
            const auto pass = gate->enter();
            admitted.set_value();
            while (!gate->closing()) std::this_thread::yield();
        });
        std::jthread knocker([&] {
            for (;;) {
                std::unique_lock lock(entries);
                if (stop) return;
                const auto pass = gate->tryEnter();
                lock.unlock();
            }
        });
        admitted.get_future().wait();
        EXPECT_TRUE(gate->close({}, [&] {
            const std::lock_guard lock(entries);
            stop = true;
        }));
        gate.reset();  // a call still leaving would now touch freed memory
        caller.join();
        knocker.join();
    }
}

// A gate made closed counts the calls it refuses before open(): close() waits
// for them, and open() with one still inside does not lose count of it.
TEST(CallGate, CallsRefusedBeforeOpenAreCounted) {
    {
        CallGate gate("set up", false);
        std::atomic<bool> left{false};
        std::promise<void> entered;
        std::jthread early([&] {
            const auto pass = gate.tryEnter();
            EXPECT_FALSE(pass);
            entered.set_value();
            std::this_thread::sleep_for(200ms);
            left = true;
        });
        entered.get_future().wait();
        EXPECT_TRUE(gate.close({}, {}));
        EXPECT_TRUE(left) << "close() returned with a refused call inside";
    }
    CallGate gate("set up", false);
    {
        const auto refused = gate.tryEnter();
        EXPECT_FALSE(refused);
        gate.open();
    }
    EXPECT_TRUE(gate.tryEnter()) << "the count went below zero";
    EXPECT_FALSE(gate.closing());
    int released = 0;
    EXPECT_TRUE(gate.close({}, [&] { ++released; }));
    EXPECT_EQ(released, 1);
}

}  // namespace
