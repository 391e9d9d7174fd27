#include "infrastructure/udplink.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "infrastructure/errors.hpp"
#include "infrastructure/pyfmt.hpp"

namespace selka::infrastructure {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void socketError(const char* what) { throw std::system_error(errno, std::system_category(), what); }

// The local port from its decimal text, read as the host's integer reader does.
int parsePort(std::string_view text) {
    const std::int64_t v = parseIntText(text, 10);
    if (v < 0 || v > 65535) throw OverflowError("bind(): port must be 0-65535.");
    return static_cast<int>(v);
}

in_addr resolve(const std::string& host) {
    in_addr a{};
    if (host.empty()) {
        a.s_addr = htonl(INADDR_ANY);
        return a;
    }
    if (host == "<broadcast>") {
        a.s_addr = htonl(INADDR_BROADCAST);
        return a;
    }
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1) return a;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                fmt::format("cannot resolve IPv4 address '{}': {}", host, ::gai_strerror(rc)));
    a = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
    return a;
}

// True for the limited broadcast address and for the broadcast address of any
// of the host's interfaces: replies to a broadcast come from the boards' own addresses.
bool isBroadcast(in_addr a) {
    if (a.s_addr == htonl(INADDR_BROADCAST)) return true;
    ifaddrs* list = nullptr;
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

// The time-out as the warning shows it: whole numbers without a fraction.
std::string timeoutText(double seconds) {
    if (std::isfinite(seconds) && seconds == std::trunc(seconds) && std::fabs(seconds) < 1e15)
        return fmt::format("{}", static_cast<long long>(seconds));
    return floatRepr(seconds);
}

// The time-out of one wait: the caller's, else the link's own. A link whose
// own time-out was cleared has none to fall back on.
double waitSeconds(const std::optional<double>& given, const std::optional<double>& own) {
    if (given) return *given;
    if (own) return *own;
    throw TypeError("'>' not supported between instances of 'float' and 'NoneType'");
}

Clock::time_point deadlineAfter(Clock::time_point from, double seconds) {
    if (std::isnan(seconds)) throw ValueError("Invalid value NaN (not a number)");
    // Past about 30 years the wait is as good as endless (or long over); keep the
    // clock arithmetic in range, whatever the sign.
    constexpr double kForever = 1e9;
    const double s = std::clamp(seconds, -kForever, kForever);
    return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

UDPLink::UDPLink(std::string ip_, std::string_view send_port, const std::string& local_ip, const BoardOptions& kwargs)
    : UDPLink(std::move(ip_), parsePort(send_port), local_ip, kwargs) {}

UDPLink::UDPLink(std::string ip_, int send_port, const std::string& local_ip, const BoardOptions& kwargs)
    : ip(std::move(ip_)) {
    logger = kwargs.logger;
    if (!logger) logger = getLogger("UDPLink", kwargs.log_level.value_or(LogLevel("INFO"))).second;
    timeout = 3.0;
    board_ = resolve(ip);
    anySource_ = board_.s_addr == htonl(INADDR_ANY) || isBroadcast(board_);
    if (send_port < 0 || send_port > 65535) throw OverflowError("bind(): port must be 0-65535.");

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) socketError("socket");
    auto fail = [fd](const char* what) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        socketError(what);
    };
    const int one = 1;
    const int rcvbuf = 1073741824;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) fail("setsockopt(SO_BROADCAST)");
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("setsockopt(SO_REUSEADDR)");
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) fail("setsockopt(SO_RCVBUF)");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(send_port));
    try {
        local.sin_addr = resolve(local_ip);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) fail("bind");
    sock_.store(fd);
}

UDPLink::~UDPLink() { close(); }

void UDPLink::close() {
    const int fd = sock_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

int UDPLink::local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(sock_.load(), reinterpret_cast<sockaddr*>(&a), &len) != 0) socketError("getsockname");
    return ntohs(a.sin_port);
}

void UDPLink::send(ByteView payload, const SendArgs&) {
    if (port < 0 || port > 65535) throw OverflowError("getsockaddrarg: port must be 0-65535.");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr = board_;
    if (::sendto(sock_.load(std::memory_order_relaxed), payload.data(), payload.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        socketError("sendto");
}

long UDPLink::readOne(std::uint8_t* buf, bool block) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // MSG_TRUNC makes the kernel report the datagram's real length, so a longer one is seen and dropped.
    const int flags = MSG_TRUNC | (block ? 0 : MSG_DONTWAIT);
    const ssize_t n = ::recvfrom(sock_.load(), buf, MAX_DATAGRAM, flags, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
        socketError("recvfrom");
    }
    if (!anySource_ && (from.sin_family != AF_INET || from.sin_addr.s_addr != board_.s_addr)) {
        if (logger->isEnabledFor(DEBUG)) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            logger->debug(fmt::format("Dropped a datagram from {}:{}, not from the board {}", text,
                                      ntohs(from.sin_port), ip));
        }
        return -1;
    }
    if (static_cast<std::size_t>(n) > MAX_DATAGRAM) {
        if (logger->isEnabledFor(DEBUG))
            logger->debug(fmt::format("Dropped a datagram of {} bytes, longer than {}", n, MAX_DATAGRAM));
        return -1;
    }
    return static_cast<long>(n);
}

std::pair<Bytes, int> UDPLink::recv() {
    std::uint8_t buf[MAX_DATAGRAM];
    for (;;) {
        const long n = readOne(buf, true);
        if (n >= 0) return {Bytes(buf, buf + n), static_cast<int>(n)};
    }
}

bool UDPLink::waitReadable(double seconds) {
    pollfd p{sock_.load(), POLLIN, 0};
    if (p.fd < 0) {
        errno = EBADF;
        socketError("poll");
    }
    timespec ts{};
    const double s = std::max(0.0, seconds);
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    const int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc < 0) {
        if (errno == EINTR) return false;
        socketError("poll");
    }
    if (rc > 0 && (p.revents & POLLNVAL)) {
        errno = EBADF;
        socketError("poll");
    }
    return rc > 0;
}

void UDPLink::logTimeout(double seconds) { logger->warning(fmt::format("recvByType timeout: {}s", timeoutText(seconds))); }

std::optional<Bytes> UDPLink::recv_by_type(std::size_t type_len, std::optional<double> timeout_) {
    const double t = waitSeconds(timeout_, timeout);
    const auto deadline = deadlineAfter(Clock::now(), t);
    std::uint8_t buf[MAX_DATAGRAM];
    for (;;) {
        const auto now = Clock::now();
        if (now > deadline) break;
        if (!waitReadable(std::chrono::duration<double>(deadline - now).count())) {
            if (Clock::now() < deadline) continue;  // woken early (signal): keep waiting for the rest
            break;
        }
        const long n = readOne(buf, false);
        if (n < 0) continue;
        if (static_cast<std::size_t>(n) != type_len) {
            logger->debug("The received packet has a wrong packet type, continue");
            continue;
        }
        logger->debug("The given type packet is captured");
        return Bytes(buf, buf + n);
    }
    logTimeout(t);
    return std::nullopt;
}

std::optional<BatchResult> UDPLink::recv_batch_by_type(std::size_t type_len, int batch_size,
                                                       std::optional<double> timeout_) {
    const double t = waitSeconds(timeout_, timeout);
    auto deadline = deadlineAfter(Clock::now(), t);
    BatchResult result;
    auto& [packets, count] = result;
    count = 0;
    std::uint8_t buf[MAX_DATAGRAM];
    for (;;) {
        const auto now = Clock::now();
        if (now > deadline) {
            logTimeout(t);
            break;
        }
        if (!waitReadable(std::chrono::duration<double>(deadline - now).count())) {
            if (Clock::now() < deadline) continue;
            logTimeout(t);
            break;
        }
        const long n = readOne(buf, false);
        if (n < 0 || static_cast<std::size_t>(n) != type_len) continue;
        packets.emplace_back(buf, buf + n);
        ++count;
        if (count >= batch_size) break;
        deadline = deadlineAfter(Clock::now(), t);
    }
    if (count != batch_size)
        logger->warning(fmt::format("{} pkts should be captured, but only {} captured", batch_size, count));
    return result;
}

}  // namespace selka::infrastructure
