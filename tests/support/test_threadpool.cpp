// The worker pool: results and failures through futures, lazy workers up to
// the limit, queued work run before the destructor joins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include "support/errors.hpp"
#include "support/threadpool.hpp"
#include "fixtures/errors.hpp"

using namespace selka;
using namespace selka::support;
using selka::testing::errorOf;

TEST(ThreadPoolTest, FuturesCarryResultsAndFailures) {
    ThreadPool pool(2);
    // submit returns a future; get gives back the task's value, or rethrows the exception the task
    // threw.
    auto answer = pool.submit([] { return 42; });
    auto failed = pool.submit([]() -> int { throw ValueError("boom"); });
    EXPECT_EQ(answer.get(), 42);
    EXPECT_EQ(errorOf<ValueError>([&] { failed.get(); }), "boom");
    // A pool with zero workers is refused.
    EXPECT_EQ(errorOf<ValueError>([] { ThreadPool(0); }), "max_workers must be greater than 0");
}

TEST(ThreadPoolTest, RunsUpToItsLimitAtOnceAndNoMore) {
    ThreadPool pool(3);
    // No threads exist until work is submitted.
    EXPECT_EQ(pool.workers(), 0u) << "workers start as tasks arrive";
    std::atomic<int> running = 0, peak = 0;
    // The latch holds every task until count_down, so three tasks run and three must wait in the
    // queue.
    std::latch release(1);
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < 6; ++i)
        tasks.push_back(pool.submit([&] {
            // A running maximum: a plain load-then-store could lower it.
            const int now = ++running;
            // On failure compare_exchange_weak reloads p, and the loop ends once peak is at least
            // now.
            for (int p = peak.load(); p < now && !peak.compare_exchange_weak(p, now);) {
            }
            release.wait();
            --running;
        }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(running.load(), 3);
    release.count_down();
    waitAll(tasks);
    // A peak of 3 shows no fourth task ran beside them, and the worker count stays 3 after the
    // queue drains.
    EXPECT_EQ(peak.load(), 3);
    EXPECT_EQ(pool.workers(), 3u);
}

TEST(ThreadPoolTest, WaitAllRaisesTheFirstFailureAfterAllEnded) {
    ThreadPool pool(4);
    std::atomic<int> done = 0;
    std::vector<std::future<void>> tasks;
    tasks.push_back(pool.submit([&] { ++done; }));
    tasks.push_back(pool.submit([&] {
        ++done;
        throw ValueError("first");
    }));
    tasks.push_back(pool.submit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++done;
        throw AssertionError("second");
    }));
    // waitAll first waits for every future; the sleeping task still counts in done before "first"
    // is rethrown.
    EXPECT_EQ(errorOf<ValueError>([&] { waitAll(tasks); }), "first");
    EXPECT_EQ(done.load(), 3);
}

TEST(ThreadPoolTest, DestructorRunsQueuedWorkThenJoins) {
    std::atomic<int> done = 0;
    {
        ThreadPool pool(1);
        // Each future is dropped at once, yet all 20 tasks must have run when the scope ends.
        for (int i = 0; i < 20; ++i) pool.submit([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 20);
}
