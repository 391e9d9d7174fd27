#pragma once
// The body shared by the capture task tables of both capture back ends: the
// caller's token queue, the capture task (one pending receive request) and
// the table of pending requests that the capture thread feeds frame by frame.
// The back ends differ only in where a frame's capture key and payload lie
// (the Layout parameter); module task and module myri_job name the two tables.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/bytes.hpp"
#include "support/deadline.hpp"
#include "support/errors.hpp"
#include "infrastructure/exactint.hpp"

namespace selka::infrastructure {

/// A request's bounded queue of arrival tokens. The capture thread puts one
/// token per stored reply; the request's caller waits for them. Only the number
/// of tokens matters.
class TokenQueue {
public:
    /// A queue that holds at most `capacity` tokens; unbounded when it is 0 or less.
    explicit TokenQueue(std::int64_t capacity = 0) : capacity_(capacity) {}
    TokenQueue(const TokenQueue&) = delete;
    TokenQueue& operator=(const TokenQueue&) = delete;

    /// Puts one token, waiting for room while the queue is full.
    void put();
    /// Takes one token, waiting at most `timeout` seconds (none: without limit;
    /// 0 or less: only a token already there). False when none came.
    bool get(std::optional<double> timeout);
    /// Takes every token there, up to `most`, waiting at most `timeout` seconds
    /// for the first one (as get). Returns how many were taken; 0 on a time-out
    /// and when the queue was shut.
    std::int64_t take(std::int64_t most, std::optional<double> timeout);
    /// Waits until `most` tokens are there, or until `timeout` seconds (none:
    /// without limit) pass without a new token (counted from the call, then from
    /// the latest token), then takes what is there, up to `most`. Returns how
    /// many were taken. The waiter is woken once, not per token.
    std::int64_t await(std::int64_t most, std::optional<double> timeout);
    /// Wakes every waiter for good: later waits return at once with what is there.
    void shut();
    /// Tokens waiting to be taken.
    std::int64_t size() const;

    using Clock = std::chrono::steady_clock;

private:
    bool waitForToken(std::unique_lock<std::mutex>& lock, std::optional<double> timeout);

    mutable std::mutex mu_;
    std::condition_variable tokens_;
    std::condition_variable room_;
    std::int64_t capacity_;
    std::int64_t count_ = 0;
    std::int64_t want_ = 1;  // a sleeping taker wakes once this many tokens are there
    Clock::time_point last_{};
    bool sleeping_ = false;  // a taker sleeps: only then does a put cost a wake-up
    bool shut_ = false;
};

/// Which frames a link's table takes at all: those addressed to `host` (or to
/// broadcast) from `board`, and replies that `relay`, the board's transit node,
/// relays from `board` to `host` (relay tag, then an inner frame from `board` to
/// `host`): a node relays for several boards, and only this board's count.
struct FrameAcceptance {
    MacBytes host{};
    MacBytes board{};
    std::optional<MacBytes> relay;
};

/// How long, how many and how many bytes of accepted frames that no request
/// claimed are kept for a request that comes later (the oldest go first). 0
/// frames or 0 bytes keeps none; a frame larger than `bytes` is not kept.
struct UnclaimedFrames {
    double seconds = 1.0;
    std::int64_t frames = 4096;
    std::int64_t bytes = std::int64_t{32} << 20;
};

template <class Layout>
class BasicTaskScheduler;

/// One pending receive request: `cnt` payloads wanted from one sender with one
/// length, in arrival order.
template <class Layout>
class BasicCaptureTask {
public:
    /// The task for payloads of `length` bytes from `src_mac`. Raises
    /// OverflowError "int too big to convert" (or "can't convert negative int to
    /// unsigned") when the key's 16-bit length does not hold it. `ctl_q` must
    /// hold at least `cnt` tokens.
    BasicCaptureTask(ByteView src_mac, ExactInt length, ExactInt cnt, std::shared_ptr<TokenQueue> ctl_q);
    BasicCaptureTask(const BasicCaptureTask&) = delete;
    BasicCaptureTask& operator=(const BasicCaptureTask&) = delete;

    /// Stores one payload in the next slot, then puts a token. True when all `cnt`
    /// are stored, or when the task was collected already (it then stores nothing).
    /// IndexError "list assignment index out of range" when no slot is free.
    bool cache(Bytes payload);
    /// Ends the request: marks it terminated and returns the payloads stored so far.
    std::vector<Bytes> get_cache();
    /// Ends the request like get_cache, handing the payloads over (a later
    /// get_cache returns none of them).
    std::vector<Bytes> collect();
    /// True once get_cache was called.
    bool is_terminated() const;
    /// Number of payloads stored.
    std::int64_t get_size() const;

    /// The capture key: the sender's MAC bytes and the wanted length field, big-endian.
    const Bytes key;

private:
    friend class BasicTaskScheduler<Layout>;
    // The key as the table hashes it; none when it is not 8 bytes (it then matches no frame).
    std::optional<std::uint64_t> packedKey() const;
    enum class Offer { stored, full, collected };
    // The table's entry for one matching frame: its payload is stored unless the
    // task was collected (the frame is then left as it was).
    Offer offer(Bytes& frame);

    const std::int64_t cnt_;
    const std::shared_ptr<TokenQueue> ctl_q_;
    mutable std::mutex mu_;
    std::vector<Bytes> cache_;
    std::vector<std::uint16_t> skip_;  // header bytes in front of each payload, dropped on collection
    std::int64_t handed_ = -1;  // payloads handed over by collect()
    bool terminated_ = false;
};

/// The table of a link's pending receive requests, keyed by capture key.
template <class Layout>
class BasicTaskScheduler {
public:
    using Task = BasicCaptureTask<Layout>;

    /// An empty table that looks at every frame and keeps none that no request claims.
    BasicTaskScheduler() = default;
    BasicTaskScheduler(const BasicTaskScheduler&) = delete;
    BasicTaskScheduler& operator=(const BasicTaskScheduler&) = delete;

    /// From now on only frames that `accept` lets through reach a request, and
    /// those no request claims are kept as `unclaimed` says.
    void configure(const FrameAcceptance& accept, const UnclaimedFrames& unclaimed);
    /// Sets (or clears) the transit node whose frames are accepted too: the
    /// one relay mode currently sends through.
    void set_relay(const std::optional<MacBytes>& relay);

    /// Keeps a transit node's frames accepted while one request waits on it,
    /// whatever set_relay says meanwhile; released when dropped.
    class RelayHold {
    public:
        RelayHold() = default;
        RelayHold(RelayHold&& o) noexcept : table_(std::exchange(o.table_, nullptr)), node_(o.node_) {}
        RelayHold& operator=(RelayHold&& o) noexcept {
            if (this != &o) {
                release();
                table_ = std::exchange(o.table_, nullptr);
                node_ = o.node_;
            }
            return *this;
        }
        ~RelayHold() { release(); }
        /// Lets the node go now (when no other hold keeps it).
        void release() {
            if (auto* t = std::exchange(table_, nullptr)) t->releaseRelay(node_);
        }

    private:
        friend class BasicTaskScheduler;
        RelayHold(BasicTaskScheduler* table, const MacBytes& node) : table_(table), node_(node) {}
        BasicTaskScheduler* table_ = nullptr;
        MacBytes node_{};
    };
    /// Accepts `node`'s frames (addressed as any accepted frame) until the
    /// returned hold is dropped. Holds of one node count up.
    [[nodiscard]] RelayHold hold_relay(const MacBytes& node);

    /// Installs `task` under its key unless a live task holds it; true when
    /// installed. An installed task first takes the kept frames with its key,
    /// oldest first. Raises ConnectionError once the table has failed.
    bool registry(const std::shared_ptr<Task>& task);
    /// The capture thread's entry for one captured frame.
    void process(Bytes pkt_data);
    /// Marks the table failed with `reason`: waiting requests wake with what
    /// arrived, and every later registry raises ConnectionError(reason).
    void fail(const std::string& reason);
    /// Why the table failed, or none.
    std::optional<std::string> failure() const;
    /// Drops the kept frames that a request for payloads of `length` bytes
    /// from `src_mac` would take first; returns how many. Frames of other keys
    /// and the frames of installed requests stay.
    std::size_t discard(ByteView src_mac, std::int64_t length);
    /// Frames kept for later requests (after dropping those too old).
    std::size_t unclaimed() const;
    /// Their bytes.
    std::size_t unclaimed_bytes() const;
    /// Requests installed and not yet collected.
    std::size_t pending() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Kept {
        Clock::time_point at;
        std::uint64_t key;
        Bytes frame;
    };
    void keep(std::uint64_t key, Bytes&& frame);
    void dropOld(Clock::time_point now) const;
    void dropFront() const;
    void releaseRelay(const MacBytes& node);
    bool acceptedLocked(ByteView frame) const;

    mutable std::mutex mu_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Task>> task_dict_;
    std::optional<FrameAcceptance> accept_;
    // Transit nodes that waiting requests expect replies from, each with its count.
    std::vector<std::pair<MacBytes, int>> held_;
    UnclaimedFrames unclaimed_{0, 0};
    mutable std::deque<Kept> kept_;
    mutable std::size_t keptBytes_ = 0;
    std::optional<std::string> failure_;
};

namespace capture_detail {
/// Big-endian 16-bit length of a capture key; OverflowError outside 0..65535.
std::uint16_t keyLength(std::int64_t length);
/// True when `frame` comes from `board` and is addressed to `host` or to broadcast.
bool direct(ByteView frame, const MacBytes& host, const MacBytes& board);
/// True when `frame` is a reply that transit node `node` relays from `board`:
/// addressed to `host` (or broadcast) from `node`, with the relay tag and an
/// inner frame from `board` to `host`, as the raw link reads one.
bool relayed(ByteView frame, const MacBytes& host, const MacBytes& node, const MacBytes& board);
/// 8 bytes as one number, in order.
inline std::uint64_t pack8(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}
}  // namespace capture_detail

// ---------------------------------------------------------------------------

template <class Layout>
BasicCaptureTask<Layout>::BasicCaptureTask(ByteView src_mac, ExactInt length, ExactInt cnt,
                                           std::shared_ptr<TokenQueue> ctl_q)
    : key([&] {
          // A length past the key's range stays past it: adding to it could overflow.
          const std::int64_t v = length.value();
          const std::uint16_t len = capture_detail::keyLength(v > 0xFFFF ? v : v + Layout::KEY_LENGTH_ADD);
          Bytes k(src_mac.begin(), src_mac.end());
          k.push_back(static_cast<std::uint8_t>(len >> 8));
          k.push_back(static_cast<std::uint8_t>(len & 0xFF));
          return k;
      }()),
      cnt_(cnt.value()),
      ctl_q_(std::move(ctl_q)) {
    if (cnt_ > 0) {
        cache_.reserve(static_cast<std::size_t>(std::min<std::int64_t>(cnt_, 1 << 20)));
        skip_.reserve(cache_.capacity());
    }
}

template <class Layout>
bool BasicCaptureTask<Layout>::cache(Bytes payload) {
    {
        std::lock_guard lock(mu_);
        if (terminated_) return true;  // collected: nothing more goes in
        if (static_cast<std::int64_t>(cache_.size()) >= cnt_) throw IndexError("list assignment index out of range");
        cache_.push_back(std::move(payload));
        skip_.push_back(0);
    }
    // The payload is stored and counted before its token is visible.
    if (ctl_q_) ctl_q_->put();
    std::lock_guard lock(mu_);
    return static_cast<std::int64_t>(cache_.size()) >= cnt_;
}

template <class Layout>
std::vector<Bytes> BasicCaptureTask<Layout>::get_cache() {
    std::lock_guard lock(mu_);
    terminated_ = true;
    std::vector<Bytes> out;
    out.reserve(cache_.size());
    for (std::size_t i = 0; i < cache_.size(); ++i) out.emplace_back(cache_[i].begin() + skip_[i], cache_[i].end());
    return out;
}

template <class Layout>
std::vector<Bytes> BasicCaptureTask<Layout>::collect() {
    std::lock_guard lock(mu_);
    terminated_ = true;
    handed_ = static_cast<std::int64_t>(cache_.size());
    // The headers go here, on the collecting thread, not on the capture thread.
    for (std::size_t i = 0; i < cache_.size(); ++i)
        if (skip_[i] != 0) cache_[i].erase(cache_[i].begin(), cache_[i].begin() + skip_[i]);
    skip_.clear();
    std::vector<Bytes> out;
    out.swap(cache_);
    return out;
}

template <class Layout>
typename BasicCaptureTask<Layout>::Offer BasicCaptureTask<Layout>::offer(Bytes& frame) {
    bool full = false;
    {
        std::lock_guard lock(mu_);
        if (terminated_) return Offer::collected;
        if (static_cast<std::int64_t>(cache_.size()) >= cnt_) throw IndexError("list assignment index out of range");
        skip_.push_back(static_cast<std::uint16_t>(std::min<std::size_t>(Layout::PAYLOAD_OFFSET, frame.size())));
        cache_.push_back(std::move(frame));
        full = static_cast<std::int64_t>(cache_.size()) >= cnt_;
    }
    if (ctl_q_) ctl_q_->put();
    return full ? Offer::full : Offer::stored;
}

template <class Layout>
bool BasicCaptureTask<Layout>::is_terminated() const {
    std::lock_guard lock(mu_);
    return terminated_;
}

template <class Layout>
std::int64_t BasicCaptureTask<Layout>::get_size() const {
    std::lock_guard lock(mu_);
    return handed_ >= 0 ? handed_ : static_cast<std::int64_t>(cache_.size());
}

template <class Layout>
std::optional<std::uint64_t> BasicCaptureTask<Layout>::packedKey() const {
    if (key.size() != 8) return std::nullopt;
    return capture_detail::pack8(key.data());
}

template <class Layout>
void BasicTaskScheduler<Layout>::configure(const FrameAcceptance& accept, const UnclaimedFrames& unclaimed) {
    std::lock_guard lock(mu_);
    accept_ = accept;
    support::spanOf<Clock::duration>(unclaimed.seconds);  // NaN refused here, not on the capture thread
    unclaimed_ = unclaimed;
}

template <class Layout>
void BasicTaskScheduler<Layout>::set_relay(const std::optional<MacBytes>& relay) {
    std::lock_guard lock(mu_);
    if (accept_) accept_->relay = relay;
}

template <class Layout>
typename BasicTaskScheduler<Layout>::RelayHold BasicTaskScheduler<Layout>::hold_relay(const MacBytes& node) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == node; });
    if (it == held_.end()) held_.emplace_back(node, 1);
    else ++it->second;
    return RelayHold(this, node);
}

template <class Layout>
void BasicTaskScheduler<Layout>::releaseRelay(const MacBytes& node) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(held_.begin(), held_.end(), [&](const auto& h) { return h.first == node; });
    if (it != held_.end() && --it->second == 0) held_.erase(it);
}

template <class Layout>
bool BasicTaskScheduler<Layout>::acceptedLocked(ByteView frame) const {
    if (!accept_) return true;
    if (!Layout::accepted(frame)) return false;
    if (capture_detail::direct(frame, accept_->host, accept_->board)) return true;
    if (accept_->relay && capture_detail::relayed(frame, accept_->host, *accept_->relay, accept_->board)) return true;
    for (const auto& [node, count] : held_)
        if (capture_detail::relayed(frame, accept_->host, node, accept_->board)) return true;
    return false;
}

template <class Layout>
bool BasicTaskScheduler<Layout>::registry(const std::shared_ptr<Task>& task) {
    std::lock_guard lock(mu_);
    if (failure_) throw ConnectionError(*failure_);
    const auto k = task->packedKey();
    if (!k) return true;  // installed in spirit: no frame can ever carry such a key
    auto& entry = task_dict_[*k];
    if (entry && !entry->is_terminated()) return false;
    entry = task;
    // Kept frames first, oldest first, as a socket's queue would hand them out.
    if (!kept_.empty() && task->cnt_ > 0) {
        dropOld(Clock::now());
        for (auto it = kept_.begin(); it != kept_.end();) {
            if (it->key != *k) {
                ++it;
                continue;
            }
            keptBytes_ -= it->frame.size();
            const auto taken = task->offer(it->frame);
            it = kept_.erase(it);
            if (taken == Task::Offer::full) {
                entry.reset();
                break;
            }
        }
    }
    return true;
}

template <class Layout>
void BasicTaskScheduler<Layout>::process(Bytes pkt_data) {
    std::lock_guard lock(mu_);
    if (!acceptedLocked(pkt_data)) return;
    const auto k = Layout::key(pkt_data);
    if (!k) return;
    const auto it = task_dict_.find(*k);
    if (it == task_dict_.end() || !it->second) {
        keep(*k, std::move(pkt_data));
        return;
    }
    switch (it->second->offer(pkt_data)) {
        case Task::Offer::stored:
            break;
        case Task::Offer::full:
            it->second.reset();
            break;
        case Task::Offer::collected:
            it->second.reset();
            keep(*k, std::move(pkt_data));
            break;
    }
}

template <class Layout>
void BasicTaskScheduler<Layout>::fail(const std::string& reason) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = reason;
    for (auto& [k, task] : task_dict_)
        if (task && task->ctl_q_) task->ctl_q_->shut();
}

template <class Layout>
std::optional<std::string> BasicTaskScheduler<Layout>::failure() const {
    std::lock_guard lock(mu_);
    return failure_;
}

template <class Layout>
std::size_t BasicTaskScheduler<Layout>::discard(ByteView src_mac, std::int64_t length) {
    if (src_mac.size() != 6 || length > 0xFFFF) return 0;  // no frame carries such a key
    const std::int64_t field = length + Layout::KEY_LENGTH_ADD;
    if (field < 0 || field > 0xFFFF) return 0;
    std::uint8_t k[8] = {};
    std::copy(src_mac.begin(), src_mac.end(), k);
    k[6] = static_cast<std::uint8_t>(field >> 8);
    k[7] = static_cast<std::uint8_t>(field & 0xFF);
    const std::uint64_t key = capture_detail::pack8(k);
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const Kept& e : kept_)
        if (e.key == key) {
            ++n;
            keptBytes_ -= e.frame.size();  // their room is free again
        }
    kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [&](const Kept& e) { return e.key == key; }), kept_.end());
    return n;
}

template <class Layout>
std::size_t BasicTaskScheduler<Layout>::unclaimed() const {
    std::lock_guard lock(mu_);
    dropOld(Clock::now());
    return kept_.size();
}

template <class Layout>
std::size_t BasicTaskScheduler<Layout>::pending() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [k, task] : task_dict_)
        if (task && !task->is_terminated()) ++n;
    return n;
}

template <class Layout>
std::size_t BasicTaskScheduler<Layout>::unclaimed_bytes() const {
    std::lock_guard lock(mu_);
    dropOld(Clock::now());
    return keptBytes_;
}

template <class Layout>
void BasicTaskScheduler<Layout>::keep(std::uint64_t key, Bytes&& frame) {
    if (!accept_ || unclaimed_.frames <= 0 || unclaimed_.bytes <= 0) return;
    const auto bound = static_cast<std::uint64_t>(unclaimed_.bytes);
    if (frame.size() > bound) return;
    const auto now = Clock::now();
    dropOld(now);
    while (!kept_.empty() && (static_cast<std::int64_t>(kept_.size()) >= unclaimed_.frames ||
                              keptBytes_ + frame.size() > bound))
        dropFront();
    keptBytes_ += frame.size();
    kept_.push_back(Kept{now, key, std::move(frame)});
}

template <class Layout>
void BasicTaskScheduler<Layout>::dropFront() const {
    keptBytes_ -= kept_.front().frame.size();
    kept_.pop_front();
}

template <class Layout>
void BasicTaskScheduler<Layout>::dropOld(Clock::time_point now) const {
    const auto age = support::spanOf<Clock::duration>(unclaimed_.seconds);
    while (!kept_.empty() && now - kept_.front().at > age) dropFront();
}

}  // namespace selka::infrastructure
