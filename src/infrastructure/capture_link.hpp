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
#include "support/callgate.hpp"
#include "support/deadline.hpp"
#include "support/errors.hpp"
#include "infrastructure/netif.hpp"
#include "support/pyfmt.hpp"

namespace selka::infrastructure {

/// Common part of the capture links. Receive requests may be made from any
/// number of threads at once; run, stop and close from any thread.
///
/// Every call, and the capture thread, holds a Pass of the link's call gate
/// from its start to its end; close() refuses new calls, wakes those under way
/// and returns only once every thread that entered the link, admitted or
/// refused, has left it, so the link may be destroyed as soon as close()
/// returns.
template <class Handler, class Scheduler>
class CaptureLinkCore : public BaseLink {
public:
    /// Closes (see close()), also waiting for closes under way on other threads.
    ~CaptureLinkCore() override { close(); }

    /// Opens the capture handle and starts the capture thread, without waiting
    /// for it to enter the loop. Raises ConnectionError "<link> is closed" once
    /// close() has begun (nothing is opened or started), and the handler's
    /// errors (AssertionError on a second run, also after stop; libpcap's text
    /// when the interface cannot be opened); no thread is started then.
    void run() {
        const auto call = enter();
        std::lock_guard lock(life_);
        gate_.check();  // a close that came first keeps the capture from starting
        try {
            capture_->open();
        } catch (const AssertionError&) {
            gate_.check();  // closed meanwhile: the handler was closed before it opened
            throw;
        }
        thread_ = std::jthread([this] { captureThread(); });
        run_flag = true;
    }
    /// Breaks the capture loop, or keeps it from starting when the capture
    /// thread has not entered it yet. The handle stays open for send. Does
    /// nothing once the link is closed.
    void stop() {
        const auto call = gate_.tryEnter();
        if (!call) return;
        std::lock_guard lock(life_);
        stopCapture();
    }
    /// Ends every call under way on the link (each raises ConnectionError
    /// "<link> is closed"; a send waiting on a full queue gives up within a tenth
    /// of a second), breaks the capture loop, closes the handle, and returns once
    /// every call and the capture thread have left the link and the capture
    /// thread has ended. Later calls on the link raise the same error; a later
    /// close() returns once the first is done. No lock of the link is held
    /// meanwhile, so a log sink on any thread may call the link (it is refused).
    /// From inside a call on the link, or from the capture thread (a log sink,
    /// a callback), it wakes the others and returns at once; the last thread to
    /// leave the link then closes the handle and ends the capture thread.
    void close() override {
        gate_.close([this] { wakeCalls(); }, [this] { release(); });
    }

    /// Calls that wait for replies right now: installed requests waiting for
    /// their replies, and refused ones waiting out their time-out.
    std::size_t waiting() const {
        std::lock_guard lock(waitMu_);
        return waiting_.size() + refusedWaits_;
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
        : BaseLink(dst_, std::move(netif_), kwargs, class_name), gate_(std::string(class_name)) {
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

    /// Enters one call, held until the Pass goes: ConnectionError "<link> is
    /// closed" once close() has begun (raised while still counted), and keeps
    /// close() from returning until it is gone. Taken first in a call, so that
    /// everything the call builds on the link is gone before it.
    [[nodiscard]] support::CallGate::Pass enter() const { return gate_.enter(); }

    /// Injects one whole frame. ConnectionError once the link is closed.
    void inject(ByteView frame) {
        gate_.check();
        try {
            capture_->send(frame);
        } catch (const typename Handler::DeviceIsNotOpen&) {
            gate_.check();  // closed meanwhile
            throw;          // not closed: the capture never ran
        }
    }

    /// ConnectionError "<link> is closed" once close() has begun.
    void checkOpen() const { gate_.check(); }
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
                std::lock_guard lock(waitMu_);
                if (gate_.closing()) q.shut();
                waiting_.push_back(&q);
            }
            q.await(wanted, timeout);
            std::lock_guard lock(waitMu_);
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &q));
        } else if (timeout && *timeout > 0) {
            std::unique_lock lock(waitMu_);
            ++refusedWaits_;
            refusedWait_.wait_until(lock, support::deadlineAfter(std::chrono::steady_clock::now(), *timeout),
                                    [&] { return gate_.closing(); });
            --refusedWaits_;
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
    void stopCapture() {
        try {
            capture_->stop();
        } catch (const typename Handler::DeviceIsNotOpen&) {
            // closed already: there is no loop left to break
        }
        run_flag = false;
    }

    // close() with calls under way: ends their waits, the capture loop and
    // the sends waiting for room.
    void wakeCalls() {
        {
            std::lock_guard lock(waitMu_);  // the closing flag is set: no wait begins unseen after this
            for (auto* q : waiting_) q->shut();
        }
        refusedWait_.notify_all();
        // Nothing arrives any more: wake the requests that wait.
        task_scheduler.fail(fmt::format("{} is closed", gate_.name()));
        run_flag = false;
        capture_->close();  // breaks the loop; waits for the loop and the sends to leave the handler
    }

    // Once no call is left: closes the handle and ends the capture thread.
    void release() {
        capture_->close();
        if (thread_.joinable()) {
            // The capture thread itself runs this when it leaves the link last
            // (a close from its log sink): it ends on its own, touching nothing more.
            if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
            else thread_.join();
        }
        run_flag = false;
    }

    void captureThread() {
        ::pthread_setname_np(::pthread_self(), "selka-capture");
        // Inside the link until the thread ends: close() waits for it, and a
        // close from its log sink does not wait for itself.
        const auto inside = gate_.tryEnter();
        if (!inside) return;  // closed before it began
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
    }

    support::CallGate gate_;
    std::mutex life_;  // run and stop, one at a time; never held by close()
    mutable std::mutex waitMu_;
    std::condition_variable refusedWait_;
    std::vector<TokenQueue*> waiting_;  // queues that requests wait on (waitMu_)
    std::size_t refusedWaits_ = 0;      // refused requests waiting out their time-out (waitMu_)
    std::unique_ptr<Handler> capture_;
    std::jthread thread_;
};

}  // namespace selka::infrastructure
