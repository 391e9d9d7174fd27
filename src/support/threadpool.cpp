#include "support/threadpool.hpp"

#include "support/errors.hpp"

namespace selka::support {

namespace {
// The pool whose worker the calling thread is, if any.
thread_local const ThreadPool* tPool = nullptr;
}  // namespace

ThreadPool::ThreadPool(std::size_t max_workers) : max_workers_(max_workers) {
    if (max_workers == 0) throw ValueError("max_workers must be greater than 0");
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

std::size_t ThreadPool::workers() const {
    std::lock_guard lock(mu_);
    return threads_.size();
}

void ThreadPool::enqueue(std::function<void()> job) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    // A queued task that no idle worker will take starts a new worker.
    if (idle_ < queue_.size() && threads_.size() < max_workers_) threads_.emplace_back([this] { work(); });
    cv_.notify_one();
}

bool ThreadPool::onWorker() const noexcept { return tPool == this; }

void ThreadPool::work() {
    tPool = this;
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping, and nothing left to run
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();  // a packaged task: its exception lands in its future
        lock.lock();
    }
}

void waitAll(std::vector<std::future<void>>& futures) {
    std::exception_ptr first;
    for (auto& f : futures) {
        if (!f.valid()) continue;
        try {
            f.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace selka::support
