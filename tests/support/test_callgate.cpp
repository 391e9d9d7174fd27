#include "support/callgate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

}  // namespace
