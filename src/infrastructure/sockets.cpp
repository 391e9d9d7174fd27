/*
 * Implements the socket helpers: a failed system call becomes std::system_error naming that call,
 * OwnedFd closes its descriptor when dropped, and one ppoll loop waits for readiness against a
 * monotonic deadline, optionally also watching a wake event. SharedSocket sends every call through
 * its CallGate, so close() first shuts the socket down and signals the event to wake waiting
 * calls, and only afterwards closes the descriptors and runs the onClose callback. IPv4 resolution
 * and the broadcast-source test use the system's address and interface lists.
 */
#include "infrastructure/sockets.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "support/errors.hpp"
#include "support/pyfmt.hpp"

namespace selka::infrastructure {

// errno is read when the exception is built, so this must be called straight after the failing
// call, before anything else can change errno.
void socketError(const char* what) { throw std::system_error(errno, std::system_category(), what); }

OwnedFd::~OwnedFd() {
    if (fd_ < 0) return;
    // close() may change errno; restoring it keeps the value that a failed setup step left for any
    // code that reads it after the descriptor is dropped.
    const int saved = errno;
    ::close(fd_);
    errno = saved;
}

OwnedFd openSocket(int domain, int type, int protocol, const char* what) {
    // SOCK_CLOEXEC keeps the socket from being inherited by a program started through exec.
    const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) socketError(what);
    return OwnedFd(fd);
}

void setIntOption(int fd, int level, int name, int value, const char* what) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) socketError(what);
}

void bindIPv4(int fd, in_addr address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr = address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) socketError("bind");
}

std::string timeoutText(double seconds) {
    // Whole numbers print without a fraction (30.0 gives "30"); others use floatRepr (2.5 gives
    // "2.5"). The 1e15 bound keeps the cast within long long, so 1e20 also goes to floatRepr.
    if (std::isfinite(seconds) && seconds == std::trunc(seconds) && std::fabs(seconds) < 1e15)
        return fmt::format("{}", static_cast<long long>(seconds));
    return floatRepr(seconds);
}

double waitSeconds(const std::optional<double>& given, const std::optional<double>& own) {
    // The caller's value wins even when the link has its own: given 2 and own 5, the wait is 2 s.
    if (given) return *given;
    if (own) return *own;
    throw TypeError("'>' not supported between instances of 'float' and 'NoneType'");
}

namespace {

// Waits until `fd` has one of `events` or `wake` (when not -1) is readable, or
// `deadline` (none: no limit) has passed; true unless the deadline passed.
bool waitFor(int fd, short events, int wake, std::optional<LinkClock::time_point> deadline) {
    // poll ignores a negative descriptor and would only wait out the deadline, so this is reported
    // as EBADF instead.
    if (fd < 0) {
        errno = EBADF;
        socketError("poll");
    }
    for (;;) {
        timespec ts{};
        if (deadline) {
            // The remaining time is worked out again on every pass, so a retry after EINTR waits
            // only the rest. A passed deadline clamps to zero, and the poll then does not block.
            const auto left = std::max(LinkClock::duration::zero(), *deadline - LinkClock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            // For example, 1.5 s left gives tv_sec 1 and tv_nsec 500000000.
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        // With wake at -1 only the first entry is passed, so the event slot is never polled.
        const int rc = ::ppoll(p, wake >= 0 ? 2 : 1, deadline ? &ts : nullptr, nullptr);
        if (rc < 0) {
            if (errno == EINTR) continue;  // woken early: wait for the rest
            socketError("poll");
        }
        // POLLNVAL means the descriptor is not open; it is raised as EBADF rather than taken as
        // readiness.
        if (rc > 0 && ((p[0].revents | p[1].revents) & POLLNVAL)) {
            errno = EBADF;
            socketError("poll");
        }
        // Any event counts, including hang-up, errors or the wake event; the caller's check()
        // decides whether close() caused it.
        if (rc > 0) return true;
        if (deadline && LinkClock::now() >= *deadline) return false;
    }
}

}  // namespace

bool waitReadable(int fd, LinkClock::time_point deadline) { return waitFor(fd, POLLIN, -1, deadline); }

// Entering the gate raises ConnectionError when the socket is closed or closing.
SharedSocket::Use::Use(const SharedSocket& socket) : socket_(socket), pass_(socket.gate_.enter()) {}

void SharedSocket::adopt(OwnedFd fd, bool wakeEvent, std::function<void()> onClose) {
    if (wakeEvent) {
        event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (event_ < 0) socketError("eventfd");
    }
    onClose_ = std::move(onClose);
    // The descriptor leaves OwnedFd only after eventfd succeeded, so a failed eventfd still closes
    // the socket. Opening the gate last means no call can enter before fd_ and event_ are set.
    fd_ = fd.release();
    gate_.open();
}

bool SharedSocket::waitReadable(const Use& use, LinkClock::time_point deadline) const {
    // A shut-down socket or a signalled event reports as ready, and check() turns that into
    // ConnectionError.
    const bool ready = waitFor(use.fd(), POLLIN, event_, deadline);
    check();
    return ready;
}

void SharedSocket::waitWritable(const Use& use) const {
    waitFor(use.fd(), POLLOUT, event_, std::nullopt);
    check();
}

void SharedSocket::close() noexcept {
    gate_.close(
        [this] {
            const int saved = errno;
            ::shutdown(fd_, SHUT_RDWR);
            // Writing to the event makes it readable, which wakes waits on packet sockets that
            // shutdown() does not end.
            if (event_ >= 0) ::eventfd_write(event_, 1);
            errno = saved;
        },
        [this] {
            const int saved = errno;
            ::close(fd_);
            if (event_ >= 0) ::close(event_);
            // onClose runs only after both descriptors are closed.
            if (onClose_) onClose_();
            errno = saved;
        });
}

in_addr resolveIPv4(const std::string& host) {
    in_addr a{};
    if (host.empty()) {
        a.s_addr = htonl(INADDR_ANY);
        return a;
    }
    if (host == "<broadcast>") {
        a.s_addr = htonl(INADDR_BROADCAST);
        return a;
    }
    // A dotted quad is parsed directly; only other text goes through a name lookup.
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1) return a;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // The lookup is limited to IPv4, and the first result is used.
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                fmt::format("cannot resolve IPv4 address '{}': {}", host, ::gai_strerror(rc)));
    a = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
    return a;
}

bool acceptsAnySource(in_addr a) {
    if (a.s_addr == htonl(INADDR_ANY) || a.s_addr == htonl(INADDR_BROADCAST)) return true;
    ifaddrs* list = nullptr;
    // If the interfaces cannot be listed, the peer is treated as one specific address.
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
        const sockaddr* b = it->ifa_broadaddr;
        found = (it->ifa_flags & IFF_BROADCAST) && it->ifa_addr && it->ifa_addr->sa_family == AF_INET && b &&
                b->sa_family == AF_INET && reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr == a.s_addr;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace selka::infrastructure
