#pragma once
// The body shared by the capture handlers of both capture back ends: one
// libpcap capture handle on one host interface, its blocking capture loop that
// hands every captured frame to a callback, breaking that loop from another
// thread, and frame injection. Each back end names its own handler (module pcap
// and module myri_capture), whose exception classes are its own.
//
// One locked state machine: created -> open -> closed. A handle is used only
// while open; at most one capture loop runs on it; a stop that comes before
// the loop has started prevents it. The loop and the sends count themselves
// in the handler's call gate: closing breaks the loop, and the handle is
// released once the loop and every send in flight have left the handler. A
// close() from the loop's own callback does not wait for the loop: the loop
// releases the handle as it leaves.
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "support/bytes.hpp"
#include "support/callgate.hpp"
#include "support/errors.hpp"

namespace selka::infrastructure {

/// How a capture handler opens its handle.
struct CaptureOpenSettings {
    /// Bytes captured at most per frame.
    int snap_length = 65535;
    /// Promiscuous mode: 0 off.
    int promiscuous = 0;
    /// libpcap's read time-out in milliseconds: the longest a captured reply waits.
    int timeout = 1;
    /// Kernel capture buffer in bytes.
    std::int64_t buffer_size = std::int64_t{256} << 20;
};

/// A capture handler: owns one libpcap handle from open() until close().
/// `Tag` names the back end; handlers of two back ends share no exception class.
template <class Tag>
class BasicPcapHandler {
public:
    /// Base of the handler's own errors. Raised itself with libpcap's text when
    /// a handle cannot be activated, a frame cannot be injected or the capture
    /// loop fails.
    class PcapHandlerException : public Error {
    public:
        PcapHandlerException() : Error("") {}
        explicit PcapHandlerException(const std::string& text) : Error(text) {}
    };
    /// A frame arrived while the handler holds no callable callback.
    class CallbackIsNotCallable : public PcapHandlerException {};
    /// Exception raised when trying to use the underlying device without opening it first.
    /// Can eb resolved by calling the sought method within a 'with' statement.
    class DeviceIsNotOpen : public PcapHandlerException {};

    /// The per-frame callback: the handler, libpcap's user argument (always
    /// null), the frame's header (valid during the call only) and a copy of the
    /// frame's captured bytes, which the callback may keep.
    using Callback = std::function<void(BasicPcapHandler&, const u_char* param, const pcap_pkthdr* header, Bytes frame)>;

    /// A handler for interface `device_name`; `src_mac` is kept only. Opens nothing.
    explicit BasicPcapHandler(std::string device_name, std::optional<std::string> src_mac = std::nullopt,
                              const CaptureOpenSettings& settings = {})
        : _name(std::move(device_name)), _src_mac(std::move(src_mac)), settings_(settings) {}
    BasicPcapHandler(const BasicPcapHandler&) = delete;
    BasicPcapHandler& operator=(const BasicPcapHandler&) = delete;
    /// Closes the handle (waiting for the loop to leave it); never throws.
    ~BasicPcapHandler() {
        try {
            close();
        } catch (...) {
        }
    }

    /// Opens the live capture. AssertionError when the handler is or was open
    /// already, or has been closed; PcapHandlerException with libpcap's text when the interface
    /// cannot be opened (the handler then stays unopened).
    BasicPcapHandler& open();
    /// Closes the handle: breaks a running loop, waits until it and every send in
    /// flight have left the handler (a send waiting on a full queue gives up within
    /// a tenth of a second), then releases it. A handler closed before it was
    /// opened stays unopened for good. A later close(), also one from another
    /// thread meanwhile, returns once the first is done. From the loop's own
    /// callback it breaks the loop and returns at once; the loop releases the
    /// handle as it ends.
    void close();
    /// Sits in the capture loop until stop(), close(), `limit` frames (0: no
    /// limit) or a libpcap error (PcapHandlerException with its text). Returns at
    /// once when a loop runs or ended by itself and no stop() came since, and when
    /// a stop() came before it (that stop is used up). DeviceIsNotOpen unless open.
    void run(Callback callback = {}, int limit = 0);
    /// Breaks the running loop, or prevents the next one from starting. Does
    /// nothing on a handler that was never opened. DeviceIsNotOpen when the loop
    /// had ended by itself and the handler has been closed meanwhile.
    void stop();
    /// Injects one whole frame, waiting while the interface's queue is full.
    /// DeviceIsNotOpen unless open, also when close() comes while it waits
    /// (the frame is then not sent); PcapHandlerException with libpcap's text
    /// when the frame is refused.
    void send(ByteView packet_buffer);
    /// Per-frame handling: copies the captured bytes (at most `caplen`) and calls
    /// the callback. CallbackIsNotCallable without a callback.
    void packet_handler(const u_char* param, const pcap_pkthdr* header, const u_char* pkt_pointer);

    /// True while the handle is open.
    bool is_open() const {
        std::lock_guard lock(mu_);
        return state_ == State::open;
    }
    /// The run flag: set by a run that started a loop, cleared by stop().
    bool runflag() const {
        std::lock_guard lock(mu_);
        return runflag_;
    }

    /// Interface name.
    const std::string _name;
    /// The MAC text handed in; nothing reads it.
    const std::optional<std::string> _src_mac;

private:
    enum class State { created, open, closed };
    static void trampoline(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
    static void report(const char* what);

    const CaptureOpenSettings settings_;
    // The loop, the sends and the stops count themselves here from their first
    // step to their last; admits calls from open() until close().
    support::CallGate gate_{Tag::name, false};
    mutable std::mutex mu_;
    State state_ = State::created;
    pcap_t* handle_ = nullptr;
    bool runflag_ = false;
    bool looping_ = false;
    bool stopPending_ = false;
    Callback callback_;  // touched only by the thread in run()
};

// ---------------------------------------------------------------------------

template <class Tag>
BasicPcapHandler<Tag>& BasicPcapHandler<Tag>::open() {
    std::lock_guard lock(mu_);
    if (state_ != State::created) throw AssertionError("");
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_create(_name.c_str(), err);
    if (p == nullptr) throw PcapHandlerException(err);
    pcap_set_snaplen(p, settings_.snap_length);
    pcap_set_promisc(p, settings_.promiscuous);
    pcap_set_timeout(p, settings_.timeout);
    if (settings_.buffer_size > 0)
        pcap_set_buffer_size(p, static_cast<int>(std::min<std::int64_t>(settings_.buffer_size, 0x7FFFFFFF)));
    const int rc = pcap_activate(p);
    if (rc < 0) {
        std::string text = pcap_geterr(p);
        if (text.empty()) text = pcap_statustostr(rc);
        pcap_close(p);
        throw PcapHandlerException(text);
    }
    // A send waits at most this long on a full queue before it looks whether
    // close() has come; it then tries again. (Not a socket on every system:
    // there sends do not wait on a queue, and the call fails harmlessly.)
    if (const int fd = pcap_get_selectable_fd(p); fd >= 0) {
        const timeval slice{0, 100 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    }
    handle_ = p;
    state_ = State::open;
    gate_.open();  // under mu_: a close() that comes first finds the handler closed, not half open
    return *this;
}

template <class Tag>
void BasicPcapHandler<Tag>::close() {
    {
        std::lock_guard lock(mu_);
        if (state_ == State::open && looping_) pcap_breakloop(handle_);
        state_ = State::closed;  // from here on nothing new reaches the handle; sends waiting for room give up
    }
    gate_.close({}, [this] {
        pcap_t* h = nullptr;
        {
            std::lock_guard lock(mu_);
            h = std::exchange(handle_, nullptr);
        }
        if (h != nullptr) pcap_close(h);
    });
}

template <class Tag>
void BasicPcapHandler<Tag>::run(Callback callback, int limit) {
    // First: the handle is released only once this loop has left it, after its last step.
    const auto pass = gate_.tryEnter();
    pcap_t* h = nullptr;
    {
        std::lock_guard lock(mu_);
        if (!pass || state_ != State::open) throw DeviceIsNotOpen();
        if (runflag_ || looping_) return;
        if (stopPending_) {
            stopPending_ = false;
            return;
        }
        runflag_ = true;
        looping_ = true;
        h = handle_;
    }
    callback_ = std::move(callback);
    const int rc = pcap_loop(h, limit, &BasicPcapHandler::trampoline, reinterpret_cast<u_char*>(this));
    std::string err;
    if (rc == PCAP_ERROR) err = pcap_geterr(h);
    {
        std::lock_guard lock(mu_);
        looping_ = false;
    }
    if (rc == PCAP_ERROR) throw PcapHandlerException(err.empty() ? pcap_statustostr(rc) : err);
}

template <class Tag>
void BasicPcapHandler<Tag>::stop() {
    const auto pass = gate_.tryEnter();  // refused once closed: still counted while it looks at the state
    std::lock_guard lock(mu_);
    if (state_ == State::closed) {
        if (std::exchange(runflag_, false)) throw DeviceIsNotOpen();
        return;
    }
    if (state_ != State::open) return;
    const bool wasRunning = std::exchange(runflag_, false);
    if (looping_) pcap_breakloop(handle_);
    else if (!wasRunning) stopPending_ = true;  // the loop has not started yet: it must not
}

template <class Tag>
void BasicPcapHandler<Tag>::send(ByteView packet_buffer) {
    const auto pass = gate_.tryEnter();
    pcap_t* h = nullptr;
    {
        std::lock_guard lock(mu_);
        if (!pass || state_ != State::open) throw DeviceIsNotOpen();
        h = handle_;
    }
    for (;;) {
        if (pcap_sendpacket(h, packet_buffer.data(), static_cast<int>(packet_buffer.size())) == 0) return;
        const int e = errno;
        if (e != EAGAIN && e != EWOULDBLOCK) throw PcapHandlerException(pcap_geterr(h));
        // The queue stayed full for a whole slice and nothing was sent: go on
        // waiting unless close() has come, which waits for this send to leave.
        std::lock_guard lock(mu_);
        if (state_ != State::open) throw DeviceIsNotOpen();
    }
}

template <class Tag>
void BasicPcapHandler<Tag>::packet_handler(const u_char* param, const pcap_pkthdr* header, const u_char* pkt_pointer) {
    if (!callback_) throw CallbackIsNotCallable();
    const std::size_t n = std::min(header->len, header->caplen);
    callback_(*this, param, header, Bytes(pkt_pointer, pkt_pointer + n));
}

template <class Tag>
void BasicPcapHandler<Tag>::trampoline(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
    // Nothing may unwind into libpcap: an error drops this frame, the loop goes on.
    try {
        reinterpret_cast<BasicPcapHandler*>(user)->packet_handler(nullptr, header, bytes);
    } catch (const CallbackIsNotCallable&) {
        report("CallbackIsNotCallable");
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("unknown error");
    }
}

template <class Tag>
void BasicPcapHandler<Tag>::report(const char* what) {
    std::fprintf(stderr, "%s: error while handling a captured frame: %s\n", Tag::name, what);
}

}  // namespace selka::infrastructure
