#include "support/callgate.hpp"

#include <fmt/format.h>

#include "support/errors.hpp"

namespace selka::support {

namespace {
// The innermost Pass the calling thread holds (of any gate).
thread_local const CallGate::Pass* tInnermost = nullptr;
}  // namespace

CallGate::Pass::Pass(const CallGate& gate, bool raise) : gate_(gate), outer_(tInnermost), admitted_(gate.admit()) {
    tInnermost = this;
    if (admitted_ || !raise) return;
    // No destructor runs for a Pass whose construction throws: leave here,
    // once the error (which names the object) has been made.
    struct Leave {
        const Pass& pass;
        ~Leave() {
            tInnermost = pass.outer_;
            pass.gate_.leave();
        }
    } leave{*this};
    gate_.raiseClosed();
}

CallGate::Pass::~Pass() {
    tInnermost = outer_;
    gate_.leave();
}

CallGate::CallGate(std::string name, bool open) : state_(open ? 0 : kClosing), name_(std::move(name)) {}

void CallGate::open() noexcept {
    std::lock_guard lock(mu_);
    if (closeStarted_) return;
    // Calls refused so far stay counted: they count themselves out as they leave.
    state_.fetch_and(~kClosing, std::memory_order_acq_rel);
}

bool CallGate::admit() const noexcept {
    // Counted either way: a refused call that still reports its refusal is waited for too.
    return (state_.fetch_add(1, std::memory_order_acquire) & kClosing) == 0;
}

void CallGate::raiseClosed() const { throw ConnectionError(fmt::format("{} is closed", name_)); }

bool CallGate::heldHere() const noexcept {
    for (const Pass* p = tInnermost; p != nullptr; p = p->outer_)
        if (&p->gate_ == this) return true;
    return false;
}

void CallGate::leave() const noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & kClosing) == 0)
        if (state_.compare_exchange_weak(s, s - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
    // Closing: count out under the lock, so that close(), which reads the count
    // under it, returns only once this call no longer touches the gate.
    std::unique_lock lock(mu_);
    if ((state_.fetch_sub(1, std::memory_order_acq_rel) & ~kClosing) != 1) return;
    if (deferred_) {
        // close() came from inside a call and did not wait: the last call to
        // leave finishes it. Callers of close() wait until this is done.
        deferred_ = false;
        const auto release = std::move(release_);
        release_ = nullptr;
        lock.unlock();
        if (release) release();
        lock.lock();
        releaseDone_ = true;
    }
    cv_.notify_all();
}

bool CallGate::close(const std::function<void()>& wake, std::function<void()> release) noexcept {
    // A call of this thread cannot leave while close() waits: never wait for it.
    const bool inside = heldHere();
    std::unique_lock lock(mu_);
    if (closeStarted_) {
        if (inside) return false;
        cv_.wait(lock, [&] { return done(); });
        return true;
    }
    closeStarted_ = true;
    const std::uint32_t before = state_.fetch_or(kClosing, std::memory_order_acq_rel);
    cv_.notify_all();  // ends the waits for a turn
    if ((before & kClosing) != 0) {
        releaseDone_ = true;  // never opened: nothing was admitted, nothing to wake or release
    } else {
        if ((before & ~kClosing) != 0) {
            // Calls are under way: wake the blocked ones (outside the lock:
            // waking may wait for calls of its own) and wait until all have left.
            lock.unlock();
            if (wake) wake();
            lock.lock();
            if (inside) {
                deferred_ = true;
                release_ = std::move(release);
                return false;
            }
            cv_.wait(lock, [&] { return count() == 0; });
        }
        // Outside the lock: a release destroys values and joins threads, and a
        // call that comes meanwhile is refused and counted.
        lock.unlock();
        if (release) release();
        lock.lock();
        releaseDone_ = true;
        cv_.notify_all();
    }
    if (inside) return false;
    // Calls refused meanwhile (during the release too) have left before close() returns.
    cv_.wait(lock, [&] { return count() == 0; });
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
        if (gate_.cv_.wait_until(lock, deadline) == std::cv_status::timeout && busy_ && !gate_.closing())
            return std::nullopt;
    }
    busy_ = true;
    return Held(this);
}

}  // namespace selka::support
