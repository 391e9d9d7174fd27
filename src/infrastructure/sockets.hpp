#pragma once
// Socket helpers shared by the links: a descriptor owned while it is set up,
// time-outs against one monotonic deadline, readiness waits, IPv4 address
// resolution and the "any source" test of broadcast peers.
#include <chrono>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <utility>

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

/// `from` plus `seconds`; NaN raises ValueError, waits beyond about 30 years
/// count as endless.
LinkClock::time_point deadlineAfter(LinkClock::time_point from, double seconds);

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
