#pragma once
// Socket helpers shared by the links: a descriptor owned while it is set up,
// a socket that one thread may close while others use it, time-outs against
// one monotonic deadline, readiness waits, IPv4 address resolution and the
// "any source" test of broadcast peers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <utility>

#include "support/callgate.hpp"
#include "support/deadline.hpp"
#include "support/errors.hpp"

namespace selka::infrastructure {

using LinkClock = std::chrono::steady_clock;

/// Throws std::system_error for the current errno, naming the call.
[[noreturn]] void socketError(const char* what);

/// A descriptor owned while a link sets it up: closed when the scope is left
/// (a failed step throws) unless handed over with release().
class OwnedFd {
public:
    explicit OwnedFd(int fd) noexcept : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd& operator=(OwnedFd&&) = delete;
    ~OwnedFd();
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

/// A link's socket, which one thread may close while others send or receive
/// through it. Every call holds one Use from its first step to its last, so
/// that a call never touches its link after close() has returned. close()
/// shuts the socket down, which wakes blocked calls, waits until no call holds
/// it, and only then closes the descriptor: no call ever reaches a number that
/// the system has handed out again, and the link may be destroyed once close()
/// has returned. A call on a closed socket, or one that close() woke, raises
/// ConnectionError "<name> is closed". A close() from inside a call of the
/// same thread does not wait for itself (CallGate); the last call to leave
/// then closes the descriptor.
class SharedSocket {
public:
    /// Holds the socket open for one call; leaving the scope lets close() go on.
    /// Made and dropped on one thread, innermost first (a scope guard).
    class Use {
    public:
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        /// The descriptor, valid while the Use lives.
        int fd() const noexcept { return socket_.fd_; }

    private:
        friend class SharedSocket;
        // Raises ConnectionError when the socket is closed or closing.
        explicit Use(const SharedSocket& socket);
        const SharedSocket& socket_;
        support::CallGate::Pass pass_;
    };

    /// `name`: the link as its errors name it. Closed until adopt().
    explicit SharedSocket(std::string name) : gate_(std::move(name), false) {}
    SharedSocket(const SharedSocket&) = delete;
    SharedSocket& operator=(const SharedSocket&) = delete;
    ~SharedSocket() { close(); }

    /// Takes over a socket that is set up. `wakeEvent`: also keep an event
    /// that close() signals and waitReadable() watches, for sockets that
    /// shutdown() does not wake (packet sockets). `onClose`: runs once, right
    /// after the descriptor is closed (releases what the calls read beside it).
    void adopt(OwnedFd fd, bool wakeEvent = false, std::function<void()> onClose = {});
    /// Enters a call; ConnectionError when the socket is closed or closing.
    [[nodiscard]] Use use() const { return Use(*this); }
    /// True once close() has begun.
    bool closing() const noexcept { return gate_.closing(); }
    /// ConnectionError once close() has begun: a call checks after every
    /// system call that close() may have ended, so that what the shut-down
    /// socket gave (an empty read, EPIPE) is never taken for data or a peer's error.
    void check() const { gate_.check(); }
    /// Waits until the socket is readable or `deadline` has passed; true when
    /// readable. ConnectionError when close() has begun.
    bool waitReadable(const Use& use, LinkClock::time_point deadline) const;
    /// Waits without limit until the socket takes more; ConnectionError when close() has begun.
    void waitWritable(const Use& use) const;
    /// Shuts the socket down when calls are under way, waits until they have
    /// left, and closes it. Harmless when closed; a second caller returns once
    /// the socket is closed. From inside a call of this thread it returns at
    /// once (see the class comment).
    void close() noexcept;
    /// The error of a call on the closed socket.
    [[noreturn]] void raiseClosed() const { gate_.raiseClosed(); }
    /// The gate of the socket's calls, for the turns of calls that must not
    /// overlap (support::Turn): close() ends the waits for them too.
    const support::CallGate& gate() const noexcept { return gate_; }

private:
    support::CallGate gate_;
    int fd_ = -1;
    int event_ = -1;
    std::function<void()> onClose_;
};

/// A new close-on-exec socket; failure raises std::system_error naming `what`.
OwnedFd openSocket(int domain, int type, int protocol = 0, const char* what = "socket");

/// Sets an int-valued socket option; failure raises std::system_error naming `what`.
void setIntOption(int fd, int level, int name, int value, const char* what);

/// Binds `fd` to an IPv4 address and port; failure raises std::system_error ("bind").
void bindIPv4(int fd, in_addr address, int port);

/// A time-out as the warnings show it: whole numbers without a fraction,
/// others in their shortest decimal form.
std::string timeoutText(double seconds);

/// The time-out of one wait: the caller's, else the link's own. A link whose
/// own time-out was cleared has none to fall back on (TypeError).
double waitSeconds(const std::optional<double>& given, const std::optional<double>& own);

/// `from` plus `seconds`, saturated: NaN raises ValueError, a wait longer
/// than the clock holds never ends by itself, a negative one is over at once.
using support::deadlineAfter;

/// Waits until `fd` is readable or `deadline` has passed; true when readable.
/// A signal does not end the wait early. A closed descriptor or a poll error
/// raises std::system_error.
bool waitReadable(int fd, LinkClock::time_point deadline);

/// IPv4 address of a host text: dotted quad, host name, "" (any) or
/// "<broadcast>". An unknown name raises std::system_error.
in_addr resolveIPv4(const std::string& host);

/// True when replies to `peer` may come from any source: the any address, the
/// limited broadcast address, or the broadcast address of one of the host's
/// interfaces (the boards answer a broadcast from their own addresses).
bool acceptsAnySource(in_addr peer);

}  // namespace selka::infrastructure
