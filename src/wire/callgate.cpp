/*
 * Implements the gate with a mutex-guarded count of calls inside, a thread-local list of the gates
 * the current thread is in, and one condition variable on which both close() and Turn waiters
 * sleep. close() runs in phases: mark closed and wake, wait until only this thread's own calls
 * remain, then run release once across all closers.
 */
#include "wire/callgate.hpp"

#include <algorithm>
#include <vector>

#include "support/errors.hpp"

namespace selka::wire {

namespace {

// The gates whose calls this thread is inside, innermost last: close() does
// not wait for the calls of its own thread.
thread_local std::vector<const CallGate*> tInside;

// A count, because nested calls on one thread can enter the same gate more than once; close()
// waits until inside_ falls to this number.
int insideHere(const CallGate* gate) {
    return static_cast<int>(std::count(tInside.begin(), tInside.end(), gate));
}

}  // namespace

CallGate::Pass::~Pass() { gate_.leave(); }

CallGate::Pass CallGate::enter() {
    // Testing closing() and counting under mu_, where close() sets the flag, means a call is
    // either counted before close() waits or refused.
    std::lock_guard lock(mu_);
    if (closing()) raiseClosed();
    ++inside_;
    tInside.push_back(this);
    return Pass(*this);
}

void CallGate::leave() noexcept {
    const auto it = std::find(tInside.rbegin(), tInside.rend(), this);
    if (it != tInside.rend()) tInside.erase(std::next(it).base());
    std::lock_guard lock(mu_);
    --inside_;
    cv_.notify_all();
}

void CallGate::raiseClosed() const { throw ConnectionError(name_ + " is closed"); }

bool CallGate::close(const std::function<void()>& wake, const std::function<void()>& release) {
    std::unique_lock lock(mu_);
    if (!closing_.exchange(true, std::memory_order_acq_rel)) {
        waking_ = true;
        cv_.notify_all();  // turn waits end
        // Outside the lock: waking may wait for a lower object's own calls.
        lock.unlock();
        if (wake) wake();
        lock.lock();
        waking_ = false;
        cv_.notify_all();
    }
    // Example: a log sink inside one call of this thread calls close(), own is 1, so it waits
    // until inside_ is 1 and returns false.
    const int own = insideHere(this);
    cv_.wait(lock, [&] { return !waking_ && inside_ <= own; });
    if (own > 0) return false;
    cv_.wait(lock, [&] { return !releasing_; });
    if (!released_) {
        releasing_ = true;
        lock.unlock();
        if (release) release();
        lock.lock();
        releasing_ = false;
        released_ = true;
        cv_.notify_all();
    }
    return true;
}

Turn::Held::~Held() {
    if (!turn_) return;
    std::lock_guard lock(turn_->gate_.mu_);
    turn_->busy_ = false;
    turn_->gate_.cv_.notify_all();
}

std::optional<Turn::Held> Turn::take(CallGate::Clock::time_point deadline) {
    std::unique_lock lock(gate_.mu_);
    for (;;) {
        if (gate_.closing()) gate_.raiseClosed();
        if (!busy_) break;
        // A wake that finds the turn free loops and takes it; one caused by close() raises at the
        // top of the loop.
        if (gate_.cv_.wait_until(lock, deadline) == std::cv_status::timeout && busy_ && !gate_.closing())
            return std::nullopt;
    }
    busy_ = true;
    return Held(this);
}

}  // namespace selka::wire
