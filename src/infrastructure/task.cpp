/*
 * A counting token queue plus the frame tests of the Ethernet capture table. put adds one token
 * and blocks while a non-zero capacity is reached; get, take and await remove tokens under the
 * same mutex. sleeping_ and want_ limit notifications: a producer wakes takers only when one is
 * asleep and the count has reached what it wants. shut releases every waiter on both condition
 * variables. The explicit instantiations compile the capture-task templates for
 * EthernetFrameLayout once, here.
 */
#include "infrastructure/task.hpp"

#include <time.h>

#include <algorithm>

#include "infrastructure/transparent.hpp"
#include "support/deadline.hpp"

namespace selka::infrastructure {

namespace {
// The capture thread stamps every token; the coarse clock costs it next to
// nothing. Its reading lags the steady clock by less than one tick.
TokenQueue::Clock::time_point coarseNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return TokenQueue::Clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}
TokenQueue::Clock::duration coarseTick() {
    // The clock resolution is read once and kept in a function-local static.
    static const auto tick = [] {
        timespec ts{};
        ::clock_getres(CLOCK_MONOTONIC_COARSE, &ts);
        return std::chrono::duration_cast<TokenQueue::Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                      std::chrono::nanoseconds(ts.tv_nsec));
    }();
    return tick;
}
}  // namespace

void TokenQueue::put() {
    std::unique_lock lock(mu_);
    // A capacity of 0 means unbounded; after shut() put no longer blocks and still adds its token.
    if (capacity_ > 0) room_.wait(lock, [&] { return count_ < capacity_ || shut_; });
    ++count_;
    last_ = coarseNow();
    // want_ is 1 for get and take, and the requested count for await, so a batching await is woken
    // only once its batch is complete.
    if (sleeping_ && count_ >= want_) {
        // One wake-up per sleep: frames that arrive while the taker is waking cost nothing more.
        sleeping_ = false;
        // Unlocking before the notify keeps the woken taker from blocking at once on mu_.
        lock.unlock();
        tokens_.notify_all();
    }
}

// The caller holds mu_. It returns true when at least one token is present, even after shut. A
// missing timeout waits without end.
bool TokenQueue::waitForToken(std::unique_lock<std::mutex>& lock, std::optional<double> timeout) {
    if (count_ > 0) return true;
    if (shut_) return false;
    if (!timeout) {
        while (count_ == 0 && !shut_) {
            sleeping_ = true;
            tokens_.wait(lock);
        }
        sleeping_ = false;
        return count_ > 0;
    }
    // A timeout of zero, a negative one or NaN never waits.
    if (!(*timeout > 0)) return false;
    const auto deadline = support::deadlineAfter(Clock::now(), *timeout);
    while (count_ == 0 && !shut_) {
        sleeping_ = true;
        if (tokens_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    sleeping_ = false;
    return count_ > 0;
}

bool TokenQueue::get(std::optional<double> timeout) { return take(1, timeout) == 1; }

std::int64_t TokenQueue::await(std::int64_t most, std::optional<double> timeout) {
    if (most <= 0) return 0;
    std::unique_lock lock(mu_);
    if (timeout && !(*timeout > 0)) {
        // no waiting: only what is there
    } else if (!timeout) {
        want_ = most;
        while (count_ < most && !shut_) {
            sleeping_ = true;
            tokens_.wait(lock);
        }
    } else {
        want_ = most;
        auto seen = count_;
        auto deadline = support::deadlineAfter(Clock::now(), *timeout);
        while (count_ < most && !shut_) {
            sleeping_ = true;
            // A notify or a spurious wake only rechecks the loop condition; progress is judged at
            // expiries.
            if (tokens_.wait_until(lock, deadline) != std::cv_status::timeout) continue;
            if (count_ == seen) break;  // a whole time-out without a token
            seen = count_;
            // One tick is added because last_ comes from the coarse clock and may trail the real
            // arrival time.
            deadline = support::deadlineAfter(last_ + coarseTick(), *timeout);  // each token restarts the wait
            if (deadline <= Clock::now()) break;
        }
    }
    sleeping_ = false;
    // Reset so that later puts again wake single-token takers.
    want_ = 1;
    const std::int64_t n = std::min(most, count_);
    count_ -= n;
    lock.unlock();
    // Removing tokens frees capacity, so producers blocked in put are woken.
    room_.notify_all();
    return n;
}

std::int64_t TokenQueue::take(std::int64_t most, std::optional<double> timeout) {
    if (most <= 0) return 0;
    std::unique_lock lock(mu_);
    if (!waitForToken(lock, timeout)) return 0;
    const std::int64_t n = std::min(most, count_);
    count_ -= n;
    lock.unlock();
    room_.notify_all();
    return n;
}

// Waiters return what is left: takers still get any remaining tokens, and blocked producers go on.
void TokenQueue::shut() {
    {
        std::lock_guard lock(mu_);
        shut_ = true;
        sleeping_ = false;
    }
    tokens_.notify_all();
    room_.notify_all();
}

std::int64_t TokenQueue::size() const {
    std::lock_guard lock(mu_);
    return count_;
}

namespace capture_detail {

// Accepts 0 to 65535; anything else raises OverflowError.
std::uint16_t keyLength(std::int64_t length) {
    if (length < 0) throw OverflowError("can't convert negative int to unsigned");
    if (length > 0xFFFF) throw OverflowError("int too big to convert");
    return static_cast<std::uint16_t>(length);
}

namespace {
constexpr MacBytes kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr std::size_t kTagLen = Transparent::TAG_LEN;
constexpr std::size_t kInner = Transparent::PREFIX_LEN;  // 34

// The size check keeps the comparison within the frame.
bool macAt(ByteView frame, std::size_t at, const MacBytes& mac) {
    return frame.size() >= at + mac.size() && std::equal(mac.begin(), mac.end(), frame.begin() + at);
}
bool toHost(ByteView frame, const MacBytes& host) { return macAt(frame, 0, host) || macAt(frame, 0, kBroadcast); }
}  // namespace

bool direct(ByteView frame, const MacBytes& host, const MacBytes& board) {
    return frame.size() >= FRAME_HEADER_LEN && toHost(frame, host) && macAt(frame, 6, board);
}

// The outer frame must come from node and carry kTagLen bytes of RLAY_FLAG right after its header.
// At kInner it needs an inner header addressed to host, without the broadcast case, and sent by
// board.
bool relayed(ByteView frame, const MacBytes& host, const MacBytes& node, const MacBytes& board) {
    return frame.size() >= kInner + FRAME_HEADER_LEN && toHost(frame, host) && macAt(frame, 6, node) &&
           std::equal(Transparent::RLAY_FLAG.begin(), Transparent::RLAY_FLAG.begin() + kTagLen,
                      frame.begin() + FRAME_HEADER_LEN) &&
           macAt(frame, kInner, host) && macAt(frame, kInner + 6, board);
}

}  // namespace capture_detail

template class BasicCaptureTask<EthernetFrameLayout>;
template class BasicTaskScheduler<EthernetFrameLayout>;

}  // namespace selka::infrastructure
