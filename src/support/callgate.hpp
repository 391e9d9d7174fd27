#pragma once
// CallGate: the bookkeeping of an object that one thread may close while
// others call it. Every call holds a Pass from its first step to its last;
// close() stops admitting calls, wakes what the calls under way wait on,
// waits until every call has left and only then releases what the calls use,
// so that the object may be destroyed once close() has returned. Later calls
// raise ConnectionError "<name> is closed".
//
// A close() from inside a call that holds a Pass of the same gate on the same
// thread (a log sink, a callback that closes) does not wait for itself: it
// wakes the calls, returns false at once, and the last call to leave the gate
// runs the release. One rule for every owner: what the calls use is released
// exactly once, as soon as no call can touch it any more, and never while a
// call still does.
//
// Calls that must not overlap take a Turn of the gate; the wait for it ends at
// the caller's deadline or when close() begins.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace selka::support {

class CallGate {
public:
    using Clock = std::chrono::steady_clock;

    /// One call's hold on the gate. Made and dropped on one thread, innermost
    /// first (a scope guard).
    class Pass {
    public:
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass();
        /// False when the gate was closed or closing (tryEnter only): the call
        /// must end without touching its object beyond raising or reporting
        /// that. It is still counted until the Pass goes, so close() waits for
        /// that too, also when it came while close() ran its release.
        explicit operator bool() const noexcept { return admitted_; }

    private:
        friend class CallGate;
        // `raise`: a refused entry raises "<name> is closed" (made while still counted).
        Pass(const CallGate& gate, bool raise);
        const CallGate& gate_;
        // The Pass this thread took before this one: the thread's Passes form
        // a stack, which close() walks to tell a call of its own thread.
        const Pass* outer_;
        bool admitted_;
    };

    /// `name`: the object as its errors name it. `open`: calls are admitted
    /// from the start (else from open(), for objects that are set up later).
    explicit CallGate(std::string name, bool open = true);
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    /// Admits calls from now on (once; nothing once close() has begun). Calls
    /// refused before it stay counted until they leave.
    void open() noexcept;
    /// Enters a call; ConnectionError "<name> is closed" when closed or closing.
    [[nodiscard]] Pass enter() const { return Pass(*this, true); }
    /// Enters a call without raising; the Pass tells whether it was admitted.
    [[nodiscard]] Pass tryEnter() const noexcept { return Pass(*this, false); }
    /// True once close() has begun (and before open() of a gate made closed).
    bool closing() const noexcept { return (state_.load(std::memory_order_acquire) & kClosing) != 0; }
    /// ConnectionError once close() has begun. A call checks after every wait
    /// that close() may have cut short, so that what the woken wait gave is
    /// never taken for data or a peer's answer.
    void check() const {
        if (closing()) raiseClosed();
    }
    [[noreturn]] void raiseClosed() const;
    const std::string& name() const noexcept { return name_; }

    /// Stops admitting calls. When calls are under way, runs `wake` (which ends
    /// their waits) and waits until they have left; then runs `release`. Both
    /// run outside the gate's lock, so they may destroy values, join threads
    /// or enter the gate (a call entered now is refused). True once that is
    /// done and every thread that entered the gate since, admitted or refused,
    /// has left it: the object may go. From inside a call of this thread it
    /// runs `wake` and returns false at once; the last call to leave then runs
    /// `release`. Harmless when closed; a later caller waits as the first
    /// does (false from inside a call). A gate closed before it was opened
    /// runs neither, but still waits for the calls it refused. `wake` and
    /// `release` must not throw.
    bool close(const std::function<void()>& wake, std::function<void()> release = {}) noexcept;

private:
    friend class Turn;
    bool admit() const noexcept;
    void leave() const noexcept;
    bool heldHere() const noexcept;
    // Calls inside the gate, admitted or refused.
    std::uint32_t count() const noexcept { return state_.load(std::memory_order_acquire) & ~kClosing; }
    // Under the lock: the release has run and no thread is inside any more.
    bool done() const noexcept { return releaseDone_ && count() == 0; }

    // The closing flag and the number of threads inside the gate (admitted or
    // refused), in one word.
    static constexpr std::uint32_t kClosing = 1u << 31;
    mutable std::atomic<std::uint32_t> state_;
    std::string name_;
    // Once the closing flag is set, every entry that leaves takes the lock and
    // counts itself out under it: close() reads the count under the lock, so a
    // leaving call has let go of the gate once close() sees it gone.
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    // close() came from inside a call: the last call to leave runs release_.
    mutable bool deferred_ = false;
    mutable std::function<void()> release_;
    bool closeStarted_ = false;
    mutable bool releaseDone_ = false;
};

/// One kind of turn of a gated object: calls that hold it do not overlap.
class Turn {
public:
    class Held {
    public:
        Held(Held&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        Held& operator=(Held&&) = delete;
        ~Held();

    private:
        friend class Turn;
        explicit Held(Turn* turn) noexcept : turn_(turn) {}
        Turn* turn_;
    };

    explicit Turn(const CallGate& gate) : gate_(gate) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    /// Waits for the turn until `deadline`: none when the deadline passed first,
    /// ConnectionError when close() began. Taken by a call that holds a Pass.
    std::optional<Held> take(CallGate::Clock::time_point deadline);

private:
    const CallGate& gate_;
    bool busy_ = false;  // under the gate's lock
};

}  // namespace selka::support
