#pragma once
// CallGate: the bookkeeping of an object whose calls wait on a peer, so that
// close() can end them. Every call holds a Pass for as long as it is inside
// the object; close() marks the object closed, wakes what the calls wait on,
// waits until every call has left and only then releases what the calls use.
// A close() from inside a call on the same thread (a log sink, a callback)
// does not wait for that call, and leaves the release to a later close() (the
// owner's destructor closes). Calls that must not overlap take a Turn of the
// gate; the wait for it ends at the caller's deadline or when close() begins.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace selka::wire {

class CallGate {
public:
    using Clock = std::chrono::steady_clock;

    /// A call inside the object; leaving the scope lets close() go on.
    class Pass {
    public:
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass();

    private:
        friend class CallGate;
        explicit Pass(CallGate& gate) noexcept : gate_(gate) {}
        CallGate& gate_;
    };

    /// `name`: the object as its errors name it ("<name> is closed").
    explicit CallGate(std::string name) : name_(std::move(name)) {}
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    /// Enters a call; ConnectionError "<name> is closed" once close() has begun.
    [[nodiscard]] Pass enter();
    /// True once close() has begun.
    bool closing() const noexcept { return closing_.load(std::memory_order_acquire); }
    /// ConnectionError once close() has begun. A call checks after every wait
    /// that close() may have cut short, so that what the woken wait gave is
    /// never taken for the peer's answer.
    void check() const {
        if (closing()) raiseClosed();
    }
    [[noreturn]] void raiseClosed() const;
    const std::string& name() const noexcept { return name_; }

    /// Marks the object closed, runs `wake` once (the first close() only) to cut
    /// the calls' waits short, and waits until `wake` has ended and no call of
    /// another thread is inside. Then, unless a call of this thread is inside,
    /// runs `release` once (the first close() to get there; the others wait for
    /// it). Returns once that is done: every close() that returns true leaves
    /// an object that may be destroyed. False for a close() from inside a call,
    /// which returns without waiting for its own call and releases nothing.
    /// `wake` and `release` must not throw.
    bool close(const std::function<void()>& wake, const std::function<void()>& release = {});

private:
    friend class Turn;
    void leave() noexcept;

    std::string name_;
    std::atomic<bool> closing_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    int inside_ = 0;
    bool waking_ = false;
    bool releasing_ = false;
    bool released_ = false;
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

    explicit Turn(CallGate& gate) : gate_(gate) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    /// Waits for the turn until `deadline`: none when the deadline passed first,
    /// ConnectionError when close() began. Taken by a call that holds a Pass.
    std::optional<Held> take(CallGate::Clock::time_point deadline);

private:
    CallGate& gate_;
    bool busy_ = false;
};

}  // namespace selka::wire
