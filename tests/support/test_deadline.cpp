/*
 * Checks how time-outs become points on DeadlineClock, whether given as seconds in a double or as
 * chrono durations, and how spans of a chosen unit and the time left until a deadline are rounded
 * and capped. Finite spans are added exactly, spans too large saturate to kNever, negative ones
 * stop at the clock's start, and NaN is refused everywhere. The last test runs a second thread to
 * show that a condition-variable wait until kNever blocks until it is notified.
 */
#include "support/deadline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "fixtures/errors.hpp"
#include "support/errors.hpp"

using namespace selka::support;
using selka::ValueError;
using selka::testing::errorOf;
using namespace std::chrono_literals;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Spans the clock cannot hold give the deadline that never comes, whatever
// type they come in; spans it holds are added exactly; the past stops at the
// clock's start, so that what is left until a deadline is always a count the
// clock holds.
TEST(Deadline, SpansSaturateAtTheClocksEnds) {
    // A base ten hours past the clock's start lets negative spans be traced: -5 s lands at
    // 9h59m55s, while -1e10 s would fall before the start and is clamped to Deadline{}.
    const Deadline t(10h);
    struct Case {
        const char* name;
        Deadline got;
        Deadline expected;
    } cases[] = {
        {"5 s", deadlineAfter(t, 5.0), t + 5s},
        {"0.25 s", deadlineAfter(t, 0.25), t + 250ms},
        {"1 ns as a duration", deadlineAfter(t, 1ns), t + 1ns},
        {"1e10 s", deadlineAfter(t, 1e10), kNever},
        {"infinity", deadlineAfter(t, kInf), kNever},
        {"1e300 s", deadlineAfter(t, 1e300), kNever},
        {"the largest count of milliseconds", deadlineAfter(t, std::chrono::milliseconds::max()), kNever},
        {"the largest count of hours", deadlineAfter(t, std::chrono::hours::max()), kNever},
        {"the largest count of nanoseconds", deadlineAfter(t, std::chrono::nanoseconds::max()), kNever},
        {"the last nanosecond the clock holds", deadlineAfter(t, Deadline::max() - t), kNever},
        {"a grace after the deadline that never comes", deadlineAfter(kNever, 2s), kNever},
        {"-5 s", deadlineAfter(t, -5.0), t - 5s},
        {"-1e10 s", deadlineAfter(t, -1e10), Deadline{}},
        {"minus infinity", deadlineAfter(t, -kInf), Deadline{}},
        {"the most negative count of milliseconds", deadlineAfter(t, std::chrono::milliseconds::min()), Deadline{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got.time_since_epoch().count(), c.expected.time_since_epoch().count());
    }
    // NaN has no side to saturate to, so deadlineAfter raises instead of choosing kNever or the
    // clock's start.
    EXPECT_EQ(errorOf<ValueError>([&] { deadlineAfter(t, std::nan("")); }), "Invalid value NaN (not a number)");
}

TEST(Deadline, ACallersTimeOutIsCheckedThenSaturated) {
    EXPECT_EQ(deadlineIn(kInf), kNever);
    // The optional second argument only names the parameter in the refusal message; without it the
    // message says 'timeout', as the -kInf case below shows.
    EXPECT_EQ(deadlineIn(1e10, "sync_request_timeout"), kNever);
    EXPECT_EQ(deadlineIn(std::chrono::milliseconds::max()), kNever);
    // A zero time-out is the current instant, and bracketing it between two reads of the clock
    // shows that no rounding moves it off now.
    const auto before = DeadlineClock::now();
    const auto d = deadlineIn(0.0);
    EXPECT_GE(d, before);
    EXPECT_LE(d, DeadlineClock::now());
    // Unlike deadlineAfter, deadlineIn refuses every negative span, including minus infinity and a
    // negative duration, rather than clamping it.
    EXPECT_EQ(errorOf<ValueError>([] { deadlineIn(-1.0, "sync_request_timeout"); }),
              "'sync_request_timeout' must be a non-negative number");
    EXPECT_EQ(errorOf<ValueError>([] { deadlineIn(-kInf); }), "'timeout' must be a non-negative number");
    EXPECT_EQ(errorOf<ValueError>([] { deadlineIn(std::chrono::milliseconds(-1)); }),
              "'timeout' must be a non-negative number");
    EXPECT_EQ(errorOf<ValueError>([] { deadlineIn(std::nan("")); }), "Invalid value NaN (not a number)");
}

TEST(Deadline, SpansOfAGivenUnitRoundUpAndSaturate) {
    using std::chrono::milliseconds;
    // Rounding is upward: 0.0301 s is 30.1 ms and becomes 31 ms, while 30 s converts exactly to
    // 30000 ms.
    EXPECT_EQ(spanOf<milliseconds>(0.0301), milliseconds(31));
    EXPECT_EQ(spanOf<milliseconds>(30.0), milliseconds(30000));
    EXPECT_EQ(spanOf<milliseconds>(1e300), milliseconds::max());
    EXPECT_EQ(spanOf<milliseconds>(kInf), milliseconds::max());
    EXPECT_EQ(spanOf<std::chrono::nanoseconds>(1e10), std::chrono::nanoseconds::max());
    EXPECT_EQ(spanOf<std::chrono::nanoseconds>(-kInf), std::chrono::nanoseconds::min());
    EXPECT_EQ(spanOf<milliseconds>(-0.5), milliseconds(-500));
    // Rounding -0.5 s up in whole seconds gives 0, while in milliseconds -500 is exact; spanOf
    // keeps negatives, and only timeoutSpan refuses them.
    EXPECT_EQ(spanOf<std::chrono::seconds>(-0.5), std::chrono::seconds(0));
    EXPECT_EQ(timeoutSpan<milliseconds>(1e300, "rpc_timeout"), milliseconds::max());
    EXPECT_EQ(errorOf<ValueError>([] { timeoutSpan<milliseconds>(-0.001, "rpc_timeout"); }),
              "'rpc_timeout' must be a non-negative number");
    EXPECT_THROW(spanOf<milliseconds>(std::nan("")), ValueError);
}

TEST(Deadline, WhatIsLeftIsRoundedUpAndCapped) {
    // The second argument caps the result, so the deadline that never comes reports the cap
    // instead of an overflowing count.
    EXPECT_EQ(leftUntil(kNever, 1000ms), 1000ms);
    EXPECT_EQ(leftUntil(Deadline{}, 1000ms), 0ms);
    // A deadline at or before now leaves zero, never a negative span.
    EXPECT_EQ(leftUntil(DeadlineClock::now() - 1s, 1000ms), 0ms);
    // With the cap at its maximum the true remaining time shows; the 5 s lower bound leaves room
    // for a slow machine.
    const auto left = leftUntil(DeadlineClock::now() + 10s, std::chrono::milliseconds::max());
    EXPECT_GT(left, 5s);
    EXPECT_LE(left, 10s);
}

// A wait until the deadline that never comes is a wait, not one that has
// timed out already: it ends only when woken.
TEST(Deadline, AWaitUntilTheDeadlineThatNeverComesEndsOnlyWhenWoken) {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    std::atomic<bool> waiting{false}, returned{false};
    bool result = false;
    std::thread waiter([&] {
        std::unique_lock lock(mu);
        waiting = true;
        result = cv.wait_until(lock, deadlineIn(kInf), [&] { return woken; });
        returned = true;
    });
    while (!waiting) std::this_thread::yield();
    // A wait that took the deadline for one already past returns at once.
    std::this_thread::sleep_for(200ms);
    // After 200 ms the waiter must still be blocked; a deadline read as past would have let it
    // return false long before this.
    EXPECT_FALSE(returned);
    {
        std::lock_guard lock(mu);
        // The flag is set under the mutex, so the waiter either sees it on its next check or is
        // already waiting for the notify.
        woken = true;
    }
    cv.notify_all();
    waiter.join();
    // A true result means the predicate ended the wait, not the deadline.
    EXPECT_TRUE(result);
}

}  // namespace
