/*
 * Implements UDPLink2: one bound datagram socket owned by sock_, a cache of the peer's resolved
 * address, a send and a blocking recv. Both send and recv take a use of the socket first and then
 * ask peer() for the address. peer() resolves ip again only when its text differs from the cached
 * text, so a change to ip takes effect on the next call. recv filters senders the way UDPLink
 * does.
 */
#include "infrastructure/udplink2.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "infrastructure/sockets.hpp"

namespace selka::infrastructure {

namespace {

// Largest UDP datagram over IPv4: a bigger receive buffer never fills.
constexpr std::size_t kMaxDatagram = 65535;

// Clamping to -1..65536 keeps any out-of-range value inside the constructor's check: "99999999999"
// becomes 65536 and raises OverflowError instead of wrapping in the int cast.
int parsePort(std::string_view text) { return static_cast<int>(std::clamp<std::int64_t>(parseIntText(text, 10), -1, 65536)); }

}  // namespace

UDPLink2::UDPLink2(std::string ip_, std::string_view send_port, const std::string& local_ip)
    : UDPLink2(std::move(ip_), parsePort(send_port), local_ip) {}

UDPLink2::UDPLink2(std::string ip_, int send_port, const std::string& local_ip) : ip(std::move(ip_)) {
    if (send_port < 0 || send_port > 65535) throw OverflowError("bind(): port must be 0-65535.");
    const in_addr local = resolveIPv4(local_ip);
    OwnedFd fd = openSocket(AF_INET, SOCK_DGRAM);
    setIntOption(fd.get(), SOL_SOCKET, SO_BROADCAST, 1, "setsockopt(SO_BROADCAST)");
    setIntOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt(SO_REUSEADDR)");
    bindIPv4(fd.get(), local, send_port);
    sock_.adopt(std::move(fd));
}

UDPLink2::~UDPLink2() { close(); }

void UDPLink2::close() { sock_.close(); }

int UDPLink2::local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const auto use = sock_.use();
    if (::getsockname(use.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) socketError("getsockname");
    return ntohs(a.sin_port);
}

in_addr UDPLink2::peer(bool& anySource) {
    // Senders and receivers on several threads share the cache: it is read and
    // filled under its lock, and a name is resolved outside it.
    const std::string wanted = ip;
    {
        std::lock_guard lock(peerMu_);
        if (resolved_ && resolved_->text == wanted) {
            anySource = resolved_->anySource;
            return resolved_->address;
        }
    }
    // Resolved outside the lock so a slow lookup does not block other threads; two racing callers
    // may both resolve, and the last to store wins.
    Resolved fresh{wanted, resolveIPv4(wanted), false};
    fresh.anySource = acceptsAnySource(fresh.address);
    anySource = fresh.anySource;
    std::lock_guard lock(peerMu_);
    resolved_ = fresh;
    return fresh.address;
}

void UDPLink2::send(ByteView payload) {
    const auto use = sock_.use();  // first: close() returns only once this call has left
    if (port < 0 || port > 65535) throw OverflowError("getsockaddrarg: port must be 0-65535.");
    bool any = false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr = peer(any);
    if (::sendto(use.fd(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        sock_.check();
        socketError("sendto");
    }
}

std::pair<Bytes, int> UDPLink2::recv(ExactInt size) {
    // Checked before the socket is used, so a negative size raises even on a closed link.
    if (size.value() < 0) throw ValueError("negative buffersize in recvfrom");
    const auto use = sock_.use();
    // A size of 100000 reads at most 65535 bytes.
    const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(size.value()), kMaxDatagram);
    bool any = false;
    // Resolved once per call, so a change to ip during a long wait is not seen until the next
    // recv.
    const in_addr from_ip = peer(any);
    // At least one byte, so data() is valid when want is 0; such a call consumes a datagram and
    // returns it empty with count 0.
    Bytes buf(std::max<std::size_t>(want, 1));
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(use.fd(), buf.data(), want, 0, reinterpret_cast<sockaddr*>(&from), &len);
        sock_.check();  // a shut-down socket reads as an empty datagram
        if (n < 0) {
            if (errno == EINTR) continue;
            socketError("recvfrom");
        }
        if (!any && (from.sin_family != AF_INET || from.sin_addr.s_addr != from_ip.s_addr)) continue;
        // Without MSG_TRUNC, n is the number of bytes copied, at most want; the rest of a longer
        // datagram is discarded by the kernel.
        buf.resize(static_cast<std::size_t>(n));
        return {std::move(buf), static_cast<int>(n)};
    }
}

}  // namespace selka::infrastructure
