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

void CallGate::open() noexcept { state_.store(0, std::memory_order_release); }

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
    if (state_.fetch_sub(1, std::memory_order_acq_rel) != (kClosing | 1)) return;
    // The last call to leave a closing gate lets close() go on, or finishes
    // the close itself when close() came from inside a call and did not wait.
    std::lock_guard lock(mu_);
    if (deferred_) {
        deferred_ = false;
        if (release_) release_();
        closed_ = true;
    } else {
        drained_ = true;
    }
    cv_.notify_all();
}

bool CallGate::close(const std::function<void()>& wake, std::function<void()> release) noexcept {
    // A call of this thread cannot leave while close() waits: never wait for it.
    const bool inside = heldHere();
    std::unique_lock lock(mu_);
    if (closeStarted_) {
        if (inside) return false;
        cv_.wait(lock, [&] { return closed_; });
        return true;
    }
    closeStarted_ = true;
    const std::uint32_t before = state_.fetch_or(kClosing, std::memory_order_acq_rel);
    cv_.notify_all();  // waits for a turn end
    if ((before & kClosing) == 0) {
        release_ = std::move(release);
        if (before != 0) {
            // Calls are under way: wake the blocked ones (outside the lock: waking
            // may wait for calls of its own) and wait until all have left.
            lock.unlock();
            if (wake) wake();
            lock.lock();
            if (inside) {
                deferred_ = true;
                return false;
            }
            cv_.wait(lock, [&] { return drained_; });
        }
        if (release_) release_();
    }
    closed_ = true;
    cv_.notify_all();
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
