#pragma once
// The body shared by both capture links: the capture handler, the capture
// thread that feeds the task table, the life cycle (run, stop, close) and the
// wait of a receive request. pcaplink and Myrilink add what they send and how
// they build their requests.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "infrastructure/baselink.hpp"
#include "infrastructure/capture_handler.hpp"
#include "infrastructure/capture_tasks.hpp"
#include "support/errors.hpp"
#include "infrastructure/netif.hpp"
#include "support/pyfmt.hpp"

namespace selka::infrastructure {

namespace capture_detail {
/// The links this thread is inside (its calls, or the capture loop), innermost
/// last, so that a close() from a log sink or callback running inside a call
/// can see that it must not wait for itself.
inline thread_local std::vector<const void*> insideLinks;
}  // namespace capture_detail

/// Common part of the capture links. Receive requests may be made from any
/// number of threads at once; run, stop and close from any thread.
///
/// Every call holds the link (a Call) from its start to its end; close()
/// refuses new calls, wakes those under way and returns only once all have
/// left, so the link may be destroyed as soon as close() returns.
template <class Handler, class Scheduler>
class CaptureLinkCore : public BaseLink {
public:
    /// Closes (see close()) and waits for closes under way on other threads.
    ~CaptureLinkCore() override { closeForGood(); }

    /// Opens the capture handle and starts the capture thread, without waiting
    /// for it to enter the loop. Raises ConnectionError "<link> is closed" once
    /// close() has begun (nothing is opened or started), and the handler's
    /// errors (AssertionError on a second run, also after stop; libpcap's text
    /// when the interface cannot be opened); no thread is started then.
    void run() {
        Call call(*this);
        std::lock_guard lock(life_);
        checkOpen();  // a close that came first keeps the capture from starting
        capture_->open();
        thread_ = std::jthread([this] { captureThread(); });
        run_flag = true;
    }
    /// Breaks the capture loop, or keeps it from starting when the capture
    /// thread has not entered it yet. The handle stays open for send. Does
    /// nothing once the link is closed.
    void stop() {
        const bool inside = insideThisLink();  // from inside a call: a close may be waiting for us
        Call call(*this, Call::quiet);
        if (!call.entered()) return;
        if (inside) {
            stopCapture();
            return;
        }
        std::lock_guard lock(life_);
        stopCapture();
    }
    /// Ends every call under way on the link (each raises ConnectionError
    /// "<link> is closed"; a send waiting on a full queue gives up within a tenth
    /// of a second), breaks the capture loop, waits until the capture thread has
    /// left it and ended, closes the handle, and returns once every call has
    /// left the link. Later calls on the link raise the same error; later closes
    /// do nothing. From inside a call on the link (a log sink, a callback) it
    /// does the same but does not wait for that call: the handle is then
    /// released by the next close() from outside, at the latest the destructor's.
    void close() override {
        const bool inside = insideThisLink();
        {
            std::lock_guard closing(closeMu_);
            closed_ = true;
            for (auto* q : waiting_) q->shut();
            if (!inside) ++closers_;
        }
        closed_cv_.notify_all();
        // Nothing arrives any more: wake the requests that wait.
        task_scheduler.fail(closedText_);
        if (inside) {
            stopCapture();
            return;
        }
        {
            std::lock_guard lock(life_);
            stopCapture();
            capture_->close();
            if (thread_.joinable()) thread_.join();
        }
        // Not under life_: a call under way may be about to take it (run, stop).
        std::unique_lock closing(closeMu_);
        left_.wait(closing, [&] { return calls_ == 0; });
        if (--closers_ == 0) left_.notify_all();  // under the lock, as Call does
    }

    /// The board's MAC text, as the board object handed it in.
    std::optional<std::string> host_mac;
    /// True from run until stop or close.
    std::atomic<bool> run_flag{false};
    /// The pending receive requests of this link.
    Scheduler task_scheduler;

protected:
    CaptureLinkCore(const MacBytes& dst_, std::optional<std::string> netif_, const BoardOptions& kwargs,
                    std::string_view class_name, const std::string& system)
        : BaseLink(dst_, std::move(netif_), kwargs, class_name),
          closedText_(fmt::format("{} is closed", class_name)) {
        std::string os = system;
        for (auto& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The Windows capture path (device names from "getmac", the capture
        // library's buffer calls) is not part of this build.
        if (os != "linux" && os != "darwin")
            throw SystemError(fmt::format("('未适配的操作系统:', '{}')", os));
        host_mac = kwargs.host_mac;
        if (!QueryMAC(netif)) throw ValueError("网络设备状态异常");
        capture_ = std::make_unique<Handler>(*netif, host_mac,
                                             CaptureOpenSettings{.timeout = kwargs.capture.read_timeout_ms,
                                                                 .buffer_size = kwargs.capture.buffer_size});
        task_scheduler.configure(FrameAcceptance{.host = src, .board = dst},
                                 UnclaimedFrames{.seconds = kwargs.capture.unclaimed_seconds,
                                                 .frames = kwargs.capture.unclaimed_frames,
                                                 .bytes = kwargs.capture.unclaimed_bytes});
    }

    /// Holds the link for one call, from construction to destruction: raises
    /// ConnectionError "<link> is closed" once close() has begun, and keeps
    /// close() from returning until it is gone. Declared first in a call, so
    /// that everything the call builds on the link is gone before it.
    class Call {
    public:
        enum Quiet { quiet };
        explicit Call(CaptureLinkCore& link) : Call(link, quiet) {
            if (!entered_) throw ConnectionError(link_.closedText_);
        }
        /// Enters unless the link is closed; entered() tells which.
        Call(CaptureLinkCore& link, Quiet) : link_(link) {
            capture_detail::insideLinks.push_back(&link);  // first: it may allocate, and throw
            {
                std::lock_guard lock(link_.closeMu_);
                if (!link_.closed_) {
                    ++link_.calls_;
                    entered_ = true;
                }
            }
            if (!entered_) capture_detail::insideLinks.pop_back();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        ~Call() {
            if (!entered_) return;
            capture_detail::insideLinks.pop_back();
            // Notified under the lock: once close() sees no call left, this
            // thread touches the link no more.
            std::lock_guard lock(link_.closeMu_);
            if (--link_.calls_ == 0) link_.left_.notify_all();
        }
        bool entered() const { return entered_; }

    private:
        CaptureLinkCore& link_;
        bool entered_ = false;
    };

    /// close(), then waits until closes under way on other threads have
    /// returned: the link may go. The most derived link's destructor calls it.
    void closeForGood() {
        close();
        std::unique_lock closing(closeMu_);
        left_.wait(closing, [&] { return closers_ == 0; });
    }

    /// Injects one whole frame. ConnectionError once the link is closed.
    void inject(ByteView frame) {
        checkOpen();
        try {
            capture_->send(frame);
        } catch (const typename Handler::DeviceIsNotOpen&) {
            checkOpen();  // closed meanwhile
            throw;        // not closed: the capture never ran
        }
    }

    /// ConnectionError "<link> is closed" once close() has begun.
    void checkOpen() const {
        if (closed_) throw ConnectionError(closedText_);
    }
    /// Installs a request; ConnectionError once the link is closed or its
    /// capture has failed.
    template <class Task>
    bool registerTask(const std::shared_ptr<Task>& task) {
        checkOpen();
        try {
            return task_scheduler.registry(task);
        } catch (const ConnectionError&) {
            checkOpen();  // closed meanwhile: say so rather than why the table ended
            throw;
        }
    }
    /// Waits for up to `wanted` tokens, each within `timeout` seconds (none:
    /// without limit) of the one before; close() ends the wait. A refused
    /// request gets no token: it waits for its time-out, or until close();
    /// without a time-out not at all.
    void awaitTokens(TokenQueue& q, std::int64_t wanted, std::optional<double> timeout, bool installed) {
        if (installed) {
            {
                std::lock_guard lock(closeMu_);
                if (closed_) q.shut();
                waiting_.push_back(&q);
            }
            q.await(wanted, timeout);
            std::lock_guard lock(closeMu_);
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &q));
        } else if (timeout && *timeout > 0) {
            std::unique_lock lock(closeMu_);
            closed_cv_.wait_until(lock, support::deadlineAfter(std::chrono::steady_clock::now(), *timeout),
                                  [&] { return closed_.load(); });
        }
    }
    /// ConnectionError when close() ended a wait before `wanted` replies came.
    void checkCutShort(std::int64_t got, std::int64_t wanted) const {
        if (got < wanted) checkOpen();
    }
    /// Logs the short-batch warning when `size` differs from `batch_size`.
    void warnShort(std::int64_t batch_size, std::int64_t size) const {
        if (size != batch_size)
            logger->warning(fmt::format("{} pkts should be captured, but only {} captured", batch_size, size));
    }
    /// The recvByType time-out warning (whole numbers without a fraction).
    void warnTimeout(std::optional<double> timeout) const {
        std::string text = "None";
        if (timeout) {
            const double t = *timeout;
            text = std::isfinite(t) && t == std::trunc(t) && std::fabs(t) < 1e15 ? fmt::format("{}", static_cast<long long>(t))
                                                                                 : floatRepr(t);
        }
        logger->warning(fmt::format("recvByType timeout: {}s", text));
    }

private:
    /// True when this thread is inside a call on this link, or is its capture thread.
    bool insideThisLink() const {
        const auto& in = capture_detail::insideLinks;
        return std::find(in.begin(), in.end(), static_cast<const void*>(this)) != in.end();
    }

    void stopCapture() {
        try {
            capture_->stop();
        } catch (const typename Handler::DeviceIsNotOpen&) {
            // closed already: there is no loop left to break
        }
        run_flag = false;
    }

    void captureThread() {
        ::pthread_setname_np(::pthread_self(), "selka-capture");
        // Inside the link until close() joins it: a close from a log sink here must not join itself.
        capture_detail::insideLinks.push_back(this);
        try {
            capture_->run([this](Handler&, const u_char*, const pcap_pkthdr*, Bytes frame) {
                task_scheduler.process(std::move(frame));
            });
        } catch (const typename Handler::DeviceIsNotOpen&) {
            // closed before the loop started
        } catch (const std::exception& e) {
            const auto reason = fmt::format("capture on {} ended: {}", netif.value_or(""), e.what());
            logger->error(reason);
            task_scheduler.fail(reason);
        }
        capture_detail::insideLinks.pop_back();
    }

    const std::string closedText_;
    std::mutex life_;  // run, stop and close, one at a time
    std::mutex closeMu_;
    std::condition_variable closed_cv_;
    std::condition_variable left_;
    std::atomic<bool> closed_{false};
    int calls_ = 0;                     // calls inside the link (closeMu_)
    int closers_ = 0;                   // closes from outside under way (closeMu_)
    std::vector<TokenQueue*> waiting_;  // queues that requests wait on (closeMu_)
    std::unique_ptr<Handler> capture_;
    std::jthread thread_;
};

}  // namespace selka::infrastructure
