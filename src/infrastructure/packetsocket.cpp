#include "infrastructure/packetsocket.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

#if defined(__linux__)
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/if.h>
#endif

namespace selka::infrastructure {

#if defined(__linux__)

static_assert(sizeof(FilterInsn) == sizeof(sock_filter));

PacketSocket::PacketSocket(const std::string& ifname, const PacketSocketOptions& options) {
    // Protocol 0 queues nothing until the bind names the protocol, so no frame
    // of another interface or before the filter can slip in.
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) socketError("socket(AF_PACKET)");
    auto fail = [fd](int err, const char* what) {
        ::close(fd);
        errno = err;
        socketError(what);
    };
    ifindex_ = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (ifindex_ == 0) fail(ENODEV, "bind to interface");
    if (!options.filter.empty()) {
        sock_fprog prog{};
        prog.len = static_cast<unsigned short>(options.filter.size());
        prog.filter = reinterpret_cast<sock_filter*>(const_cast<FilterInsn*>(options.filter.data()));
        if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
            fail(errno, "setsockopt(SO_ATTACH_FILTER)");
    }
    if (options.ignore_outgoing) {
        const int one = 1;
        if (::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0)
            fail(errno, "setsockopt(PACKET_IGNORE_OUTGOING)");
    }
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ALL_PROTOCOLS);
    ll.sll_ifindex = ifindex_;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ll), sizeof ll) != 0) fail(errno, "bind");
    fd_.store(fd);
}

PacketSocket::~PacketSocket() { close(); }

void PacketSocket::close() noexcept {
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void PacketSocket::send(ByteView head, ByteView body) {
    iovec iov[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                    {const_cast<std::uint8_t*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    if (::sendmsg(fd(), &msg, 0) < 0) socketError("send");
}

std::optional<std::size_t> PacketSocket::read(std::uint8_t* buf, std::size_t cap, sockaddr_ll* from) {
    socklen_t len = sizeof(sockaddr_ll);
    // MSG_TRUNC: the kernel reports the frame's real length, so a cut frame is seen as such.
    const ssize_t n = ::recvfrom(fd(), buf, cap, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(from),
                                 from ? &len : nullptr);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
        socketError("recvfrom");
    }
    return static_cast<std::size_t>(n);
}

bool PacketSocket::waitReadable(LinkClock::time_point deadline) const {
    return infrastructure::waitReadable(fd(), deadline);
}

#else

PacketSocket::PacketSocket(const std::string&, const PacketSocketOptions&) {
    throw std::system_error(std::make_error_code(std::errc::address_family_not_supported), "packet sockets");
}
PacketSocket::~PacketSocket() = default;
void PacketSocket::close() noexcept {}
void PacketSocket::send(ByteView, ByteView) {}
std::optional<std::size_t> PacketSocket::read(std::uint8_t*, std::size_t, sockaddr_ll*) { return std::nullopt; }
bool PacketSocket::waitReadable(LinkClock::time_point) const { return false; }

#endif

}  // namespace selka::infrastructure
