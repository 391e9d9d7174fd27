#pragma once
// ThreadPool: a small pool of worker threads for work handed off and awaited
// through futures (the digitizer's sender and reception pools).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace selka::support {

/// A pool of at most `max_workers` threads. Workers start as tasks arrive
/// (one more whenever no worker is idle, up to the limit) and run tasks in
/// submission order. A task's result or exception reaches whoever waits on
/// its future. The destructor runs every task already submitted, then joins
/// the workers; nothing is detached.
class ThreadPool {
public:
    /// ValueError "max_workers must be greater than 0" for 0.
    explicit ThreadPool(std::size_t max_workers);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool();

    /// Queues `fn()`; its future yields the result or rethrows its exception.
    template <class F>
    auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        std::future<R> result = task->get_future();
        enqueue([task] { (*task)(); });
        return result;
    }

    /// The most workers this pool runs.
    std::size_t max_workers() const { return max_workers_; }
    /// Workers started so far.
    std::size_t workers() const;
    /// Whether the calling thread is one of this pool's workers (a task asking
    /// whether it runs for this pool's owner).
    bool onWorker() const noexcept;

private:
    void enqueue(std::function<void()> job);
    void work();

    const std::size_t max_workers_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

/// Waits for every future in `futures` and rethrows the first failure (in
/// the order of the list), after all of them have ended.
void waitAll(std::vector<std::future<void>>& futures);

}  // namespace selka::support
