/*
 * Implements the UDP link's socket setup, its send and its receive loops. The constructor resolves
 * the board address once, decides whether datagrams from any source count as replies, and binds
 * one datagram socket that sock_ then owns. Every operation first takes a use of that socket, so
 * that close() can wake it and wait for it to leave. Each receive then borrows a Buffer from a
 * small pool guarded by buffersMu_, and every read goes through readOne, which filters by source
 * and length. recv blocks, while the typed receives wait for readability against a deadline and
 * read without blocking.
 */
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

#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "infrastructure/sockets.hpp"

namespace selka::infrastructure {

using Clock = LinkClock;

namespace {

// The local port from its decimal text, read as the host's integer reader does.
int parsePort(std::string_view text) {
    // Only 0..65535 passes, so "70000" raises OverflowError before any socket exists.
    const std::int64_t v = parseIntText(text, 10);
    if (v < 0 || v > 65535) throw OverflowError("bind(): port must be 0-65535.");
    return static_cast<int>(v);
}

}  // namespace

UDPLink::UDPLink(std::string ip_, std::string_view send_port, const std::string& local_ip, const BoardOptions& kwargs)
    : UDPLink(std::move(ip_), parsePort(send_port), local_ip, kwargs) {}

UDPLink::UDPLink(std::string ip_, int send_port, const std::string& local_ip, const BoardOptions& kwargs)
    : ip(std::move(ip_)) {
    logger = kwargs.logger;
    // The pair's second element is the logger; a given kwargs.logger is used instead.
    if (!logger) logger = getLogger("UDPLink", kwargs.log_level.value_or(LogLevel("INFO"))).second;
    // Fixed default used by the typed receives whenever they are called with no time-out.
    timeout = 3.0;
    buffers_.reserve(KEPT_BUFFERS);  // a buffer given back never needs room
    // The address is resolved once here; send and every source check use this stored value.
    board_ = resolveIPv4(ip);
    anySource_ = acceptsAnySource(board_);
    // Checked after the address is resolved, so an unresolvable ip raises first.
    if (send_port < 0 || send_port > 65535) throw OverflowError("bind(): port must be 0-65535.");

    // The descriptor is handed to sock_ only after every option and the bind have succeeded.
    OwnedFd fd = openSocket(AF_INET, SOCK_DGRAM);
    setIntOption(fd.get(), SOL_SOCKET, SO_BROADCAST, 1, "setsockopt(SO_BROADCAST)");
    setIntOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt(SO_REUSEADDR)");
    // Requests a 1 GiB (2^30 bytes) receive buffer so that bursts of replies queue instead of
    // being dropped; the kernel may grant less.
    setIntOption(fd.get(), SOL_SOCKET, SO_RCVBUF, 1073741824, "setsockopt(SO_RCVBUF)");
    bindIPv4(fd.get(), resolveIPv4(local_ip), send_port);
    sock_.adopt(std::move(fd));
}

UDPLink::~UDPLink() { close(); }

// Takes the most recently returned pooled buffer under the lock, and allocates only when the pool
// is empty.
UDPLink::Buffer::Buffer(UDPLink& link) : link_(link) {
    {
        std::lock_guard lock(link_.buffersMu_);
        if (!link_.buffers_.empty()) {
            data_ = std::move(link_.buffers_.back());
            link_.buffers_.pop_back();
        }
    }
    // Left uninitialised: only the bytes a datagram fills are ever read.
    if (!data_) data_ = std::make_unique_for_overwrite<std::uint8_t[]>(MAX_DATAGRAM);
}

UDPLink::Buffer::~Buffer() {
    std::lock_guard lock(link_.buffersMu_);
    // At most KEPT_BUFFERS buffers are kept; any further one is freed with its unique_ptr.
    if (link_.buffers_.size() < KEPT_BUFFERS) link_.buffers_.push_back(std::move(data_));
}

void UDPLink::close() { sock_.close(); }

int UDPLink::local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const auto use = sock_.use();
    if (::getsockname(use.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) socketError("getsockname");
    return ntohs(a.sin_port);
}

void UDPLink::send(ByteView payload, const SendArgs&) {
    const auto use = sock_.use();  // first: close() returns only once this call has left
    // port is public and may change between calls, so it is checked on every send; port = 70000
    // raises here before anything is sent.
    if (port < 0 || port > 65535) throw OverflowError("getsockaddrarg: port must be 0-65535.");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr = board_;
    if (::sendto(use.fd(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        // check() comes before socketError so that a link closed meanwhile is reported as closed
        // rather than by its errno.
        sock_.check();
        socketError("sendto");
    }
}

long UDPLink::readOne(const SharedSocket::Use& use, std::uint8_t* buf, bool block, bool quiet) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // MSG_TRUNC makes the kernel report the datagram's real length, so a
    // longer one would be seen and dropped rather than taken cut short.
    const int flags = MSG_TRUNC | (block ? 0 : MSG_DONTWAIT);
    const ssize_t n = ::recvfrom(use.fd(), buf, MAX_DATAGRAM, flags, reinterpret_cast<sockaddr*>(&from), &len);
    sock_.check();  // a shut-down socket reads as an empty datagram
    if (n < 0) {
        // -1 means nothing was taken, and every caller simply reads or waits again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
        socketError("recvfrom");
    }
    // Filters by source; when anySource_ is set, every sender is accepted.
    if (!anySource_ && (from.sin_family != AF_INET || from.sin_addr.s_addr != board_.s_addr)) {
        if (!quiet && logger->isEnabledFor(DEBUG)) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            logger->debug(fmt::format("Dropped a datagram from {}:{}, not from the board {}", text,
                                      ntohs(from.sin_port), ip));
        }
        return -1;
    }
    if (static_cast<std::size_t>(n) > MAX_DATAGRAM) {
        if (!quiet && logger->isEnabledFor(DEBUG))
            logger->debug(fmt::format("Dropped a datagram of {} bytes, longer than {}", n, MAX_DATAGRAM));
        return -1;
    }
    return static_cast<long>(n);
}

// Loops until readOne accepts a datagram from the board, so foreign datagrams never end the wait.
std::pair<Bytes, int> UDPLink::recv() {
    const auto use = sock_.use();
    const Buffer buffer(*this);
    std::uint8_t* const buf = buffer.data();
    for (;;) {
        const long n = readOne(use, buf, true);
        if (n >= 0) return {Bytes(buf, buf + n), static_cast<int>(n)};
    }
}

std::size_t UDPLink::discard_by_type(std::size_t type_len) {
    const auto use = sock_.use();
    const Buffer buffer(*this);
    std::uint8_t* const buf = buffer.data();
    std::size_t dropped = 0, read = 0;  // logs nothing: its caller may hold a lock of its own
    // A deadline that has passed: the wait only tells whether a datagram is queued.
    while (read < DISCARD_LIMIT && sock_.waitReadable(use, Clock::now())) {
        // Dropped datagrams count toward the limit as well, which bounds the call even when
        // datagrams keep arriving.
        ++read;
        const long n = readOne(use, buf, false, true);
        if (n >= 0 && static_cast<std::size_t>(n) == type_len) ++dropped;
    }
    return dropped;
}

void UDPLink::logTimeout(double seconds) { logger->warning(fmt::format("recvByType timeout: {}s", timeoutText(seconds))); }

std::optional<Bytes> UDPLink::recv_by_type(std::size_t type_len, std::optional<double> timeout_) {
    // Held from the first step to the last, log lines included: close()
    // returns only once this call has left the link.
    const auto use = sock_.use();
    // t is the given time-out or, when none is given, the link's own timeout.
    const double t = waitSeconds(timeout_, timeout);
    const auto deadline = deadlineAfter(Clock::now(), t);
    const Buffer buffer(*this);
    std::uint8_t* const buf = buffer.data();
    for (;;) {
        // Checked before each wait, so a stream of foreign or wrong-length datagrams keeping the
        // socket readable cannot extend the call past the deadline.
        if (Clock::now() > deadline) break;
        if (!sock_.waitReadable(use, deadline)) break;
        const long n = readOne(use, buf, false);
        // Nothing was taken, or the datagram came from another source; the loop waits again until
        // the deadline.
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
    const auto use = sock_.use();  // for the whole call, as in recv_by_type
    const double t = waitSeconds(timeout_, timeout);
    auto deadline = deadlineAfter(Clock::now(), t);
    BatchResult result;
    auto& [packets, count] = result;
    count = 0;
    const Buffer buffer(*this);
    std::uint8_t* const buf = buffer.data();
    for (;;) {
        // A time-out ends the batch but still returns what was gathered; the result is never none.
        if (Clock::now() > deadline || !sock_.waitReadable(use, deadline)) {
            logTimeout(t);
            break;
        }
        const long n = readOne(use, buf, false);
        // Wrong-length datagrams are dropped without a debug line, unlike in recv_by_type.
        if (n < 0 || static_cast<std::size_t>(n) != type_len) continue;
        packets.emplace_back(buf, buf + n);
        ++count;
        // With batch_size 0 or below, the first accepted reply already ends the loop.
        if (count >= batch_size) break;
        // The window restarts after each accepted reply: with t = 3 and a batch of 5, each reply
        // may come up to 3 s after the previous one.
        deadline = deadlineAfter(Clock::now(), t);
    }
    if (count != batch_size)
        logger->warning(fmt::format("{} pkts should be captured, but only {} captured", batch_size, count));
    return result;
}

}  // namespace selka::infrastructure
