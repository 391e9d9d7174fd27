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

#include <fmt/format.h>

#include "infrastructure/baselink.hpp"
#include "infrastructure/capture_handler.hpp"
#include "infrastructure/capture_tasks.hpp"
#include "support/errors.hpp"
#include "infrastructure/netif.hpp"
#include "support/pyfmt.hpp"

namespace selka::infrastructure {

/// Common part of the capture links. Receive requests may be made from any
/// number of threads at once; run, stop and close from any thread.
template <class Handler, class Scheduler>
class CaptureLinkCore : public BaseLink {
public:
    /// Breaks the capture loop, waits for the capture thread, closes the handle.
    ~CaptureLinkCore() override { close(); }

    /// Opens the capture handle and starts the capture thread, without waiting
    /// for it to enter the loop. Raises the handler's errors (AssertionError on
    /// a second run, also after stop or close; libpcap's text when the
    /// interface cannot be opened); no thread is started then.
    void run() {
        std::lock_guard lock(life_);
        capture_->open();
        thread_ = std::jthread([this] { captureThread(); });
        run_flag = true;
    }
    /// Breaks the capture loop, or keeps it from starting when the capture
    /// thread has not entered it yet. The handle stays open for send.
    void stop() {
        std::lock_guard lock(life_);
        stopCapture();
    }
    /// Ends every call under way on the link (each raises ConnectionError
    /// "<link> is closed"; a send waiting on a full queue gives up within a tenth
    /// of a second), breaks the capture loop, waits until the capture thread has
    /// left it and ended, then closes the handle. Later calls on the link raise
    /// the same error; later closes do nothing.
    void close() override {
        std::lock_guard lock(life_);
        {
            std::lock_guard closing(closeMu_);
            closed_ = true;
        }
        closed_cv_.notify_all();
        // Nothing arrives any more: wake the requests that wait.
        task_scheduler.fail(closedText());
        stopCapture();
        capture_->close();
        if (thread_.joinable()) thread_.join();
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
        : BaseLink(dst_, std::move(netif_), kwargs, class_name) {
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
                                                 .frames = kwargs.capture.unclaimed_frames});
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
        if (closed_) throw ConnectionError(closedText());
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
    /// without limit) of the one before. A refused request gets no token: it
    /// waits for its time-out, or until close(); without a time-out not at all.
    void awaitTokens(TokenQueue& q, std::int64_t wanted, std::optional<double> timeout, bool installed) {
        if (installed) {
            q.await(wanted, timeout);
        } else if (timeout && *timeout > 0) {
            std::unique_lock lock(closeMu_);
            closed_cv_.wait_for(lock, std::chrono::duration<double>(std::min(*timeout, 1e9)),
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
    std::string closedText() const { return fmt::format("{} is closed", link_name()); }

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

    std::mutex life_;
    std::mutex closeMu_;
    std::condition_variable closed_cv_;
    std::atomic<bool> closed_{false};
    std::unique_ptr<Handler> capture_;
    std::jthread thread_;
};

}  // namespace selka::infrastructure
