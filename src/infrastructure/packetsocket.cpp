/*
 * Opens a raw AF_PACKET socket, sets up the optional filter, outgoing-frame suppression, receive
 * buffer and memory-mapped receive ring, and only then binds it to one interface. The descriptor
 * then goes to a SharedSocket, which closes it and runs the ring's unmapping once no call is under
 * way. Every send and read runs under a SharedSocket::Use, so close() waits for it to leave. Reads
 * never block; waitReadable does the waiting. Batched reads take frames from the ring when there
 * is one, and otherwise up to 64 per recvmmsg call.
 */
#include "infrastructure/packetsocket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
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

// When the filter is attached, FilterInsn is reinterpreted as sock_filter, so the two types must
// be the same size.
static_assert(sizeof(FilterInsn) == sizeof(sock_filter));

PacketSocket::PacketSocket(const std::string& ifname, const PacketSocketOptions& options) : sock_(options.name) {
    // Protocol 0 queues nothing until the bind names the protocol, so no frame
    // of another interface or before the filter can slip in.
    OwnedFd fd = openSocket(AF_PACKET, SOCK_RAW, 0, "socket(AF_PACKET)");
    // if_nametoindex gives 0 for an unknown name. errno is set to ENODEV so that the raised error
    // names a missing device and not some leftover value.
    ifindex_ = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (ifindex_ == 0) {
        errno = ENODEV;
        socketError("bind to interface");
    }
    if (!options.filter.empty()) {
        sock_fprog prog{};
        prog.len = static_cast<unsigned short>(options.filter.size());
        prog.filter = reinterpret_cast<sock_filter*>(const_cast<FilterInsn*>(options.filter.data()));
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
            socketError("setsockopt(SO_ATTACH_FILTER)");
    }
    if (options.ignore_outgoing)
        setIntOption(fd.get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, 1, "setsockopt(PACKET_IGNORE_OUTGOING)");
    if (options.receive_buffer > 0) {
        const int size = options.receive_buffer;
        // SO_RCVBUFFORCE can go past the system limit but needs the network-administration
        // privilege. When it fails, plain SO_RCVBUF is set instead, and the kernel caps that at
        // its limit.
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setIntOption(fd.get(), SOL_SOCKET, SO_RCVBUF, size, "setsockopt(SO_RCVBUF)");
    }
    std::uint8_t* ring = nullptr;
    if (options.ring_frames > 0) {
        // The TPACKET_V2 header has to be chosen before the ring is requested. Each block holds
        // exactly one RING_SLOT frame, so ring_frames 4 maps 4 × 8192 = 32768 bytes, with slot i
        // at offset i × 8192.
        setIntOption(fd.get(), SOL_PACKET, PACKET_VERSION, TPACKET_V2, "setsockopt(PACKET_VERSION)");
        tpacket_req req{};
        req.tp_block_size = RING_SLOT;
        req.tp_block_nr = static_cast<unsigned>(options.ring_frames);
        req.tp_frame_size = RING_SLOT;
        req.tp_frame_nr = static_cast<unsigned>(options.ring_frames);
        if (::setsockopt(fd.get(), SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0)
            socketError("setsockopt(PACKET_RX_RING)");
        void* at = ::mmap(nullptr, RING_SLOT * options.ring_frames, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (at == MAP_FAILED) socketError("mmap(PACKET_RX_RING)");
        ring = static_cast<std::uint8_t*>(at);
    }
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ALL_PROTOCOLS);
    ll.sll_ifindex = ifindex_;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ll), sizeof ll) != 0) {
        // errno is saved across munmap so that the raised error is the bind's own.
        const int err = errno;
        if (ring) ::munmap(ring, RING_SLOT * options.ring_frames);
        errno = err;
        socketError("bind");
    }
    // The ring is recorded only after a successful bind. Without a ring, ringFrames_ stays 0,
    // which sends batched reads to recvmmsg.
    ring_ = ring;
    ringFrames_ = ring ? options.ring_frames : 0;
    try {
        // shutdown() does not wake a packet socket's waits: an event does. The
        // ring goes with the descriptor, once no call is under way.
        sock_.adopt(std::move(fd), true, [this] {
            if (ring_) ::munmap(ring_, RING_SLOT * ringFrames_);
            ring_ = nullptr;
        });
    } catch (...) {
        if (ring) ::munmap(ring, RING_SLOT * options.ring_frames);
        throw;
    }
}

PacketSocket::~PacketSocket() { close(); }

void PacketSocket::close() noexcept { sock_.close(); }

std::size_t PacketSocket::readRing(std::uint8_t* bufs, std::size_t cap, std::size_t count, FrameInfo* info) {
    // Frames are taken in slot order starting at ringNext_. The loop stops at the first slot the
    // kernel has not filled yet.
    std::lock_guard lock(ringMu_);
    std::size_t n = 0;
    for (; n < count; ++n) {
        auto* slot = ring_ + ringNext_ * RING_SLOT;
        auto* hdr = reinterpret_cast<tpacket2_hdr*>(slot);
        // The acquire load pairs with the kernel's fill, so the frame bytes are read only after
        // TP_STATUS_USER has been seen.
        if ((__atomic_load_n(&hdr->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) break;
        const auto* from = reinterpret_cast<const sockaddr_ll*>(slot + TPACKET_ALIGN(sizeof(tpacket2_hdr)));
        // The copy is bounded by the captured length, by `cap` and by the room left in the slot
        // after the frame start. For example, tp_mac 66, snaplen 1514 and cap 16384 copy 1514
        // bytes.
        const std::size_t kept = std::min<std::size_t>(
            {hdr->tp_snaplen, cap, RING_SLOT - std::min<std::size_t>(hdr->tp_mac, RING_SLOT)});
        std::memcpy(bufs + n * cap, slot + hdr->tp_mac, kept);
        // A frame cut by the slot or by `cap` reports its whole length, so it is seen as such.
        info[n] = {hdr->tp_len, from->sll_ifindex};
        // The release store hands the slot back to the kernel for refilling. The index then wraps,
        // so after slot 3 of 4 comes slot 0.
        __atomic_store_n(&hdr->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        ringNext_ = (ringNext_ + 1) % ringFrames_;
    }
    return n;
}

void PacketSocket::send(ByteView head, ByteView body) { send(sock_.use(), head, body); }

void PacketSocket::send(const SharedSocket::Use& use, ByteView head, ByteView body) {
    iovec iov[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                    {const_cast<std::uint8_t*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    // A full send buffer is waited out where close() can end the wait.
    while (::sendmsg(use.fd(), &msg, MSG_DONTWAIT) < 0) {
        // EAGAIN waits for room and retries, EINTR retries at once, and any other error is raised.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            sock_.waitWritable(use);
        else if (errno != EINTR)
            socketError("send");
    }
}

std::optional<std::size_t> PacketSocket::read(std::uint8_t* buf, std::size_t cap, sockaddr_ll* from) {
    return read(sock_.use(), buf, cap, from);
}

std::optional<std::size_t> PacketSocket::read(const SharedSocket::Use& use, std::uint8_t* buf, std::size_t cap,
                                              sockaddr_ll* from) {
    socklen_t len = sizeof(sockaddr_ll);
    // MSG_TRUNC: the kernel reports the frame's real length, so a cut frame is seen as such.
    const ssize_t n = ::recvfrom(use.fd(), buf, cap, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(from),
                                 from ? &len : nullptr);
    sock_.check();  // nothing read once close() has begun counts
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
        socketError("recvfrom");
    }
    return static_cast<std::size_t>(n);
}

std::size_t PacketSocket::read(std::uint8_t* bufs, std::size_t cap, std::size_t count, FrameInfo* info) {
    return read(sock_.use(), bufs, cap, count, info);
}

std::size_t PacketSocket::read(const SharedSocket::Use& use, std::uint8_t* bufs, std::size_t cap, std::size_t count,
                               FrameInfo* info) {
    // With a ring, frames come from shared memory without a system call, and the same
    // closed-socket check as on the socket path follows.
    if (ringFrames_ > 0) {
        const std::size_t n = readRing(bufs, cap, count, info);
        sock_.check();
        return n;
    }
    constexpr std::size_t kMost = 64;
    // At most 64 frames are read per call because the headers live in fixed stack arrays. For
    // example, count 100 reads up to 64, and the caller calls again.
    count = std::min(count, kMost);
    if (count == 0) return 0;
    mmsghdr msgs[kMost];
    iovec iov[kMost];
    sockaddr_ll from[kMost];
    for (std::size_t i = 0; i < count; ++i) {
        iov[i] = {bufs + i * cap, cap};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_ll);
    }
    // With MSG_TRUNC, each msg_len is the frame's whole length, which can be larger than cap.
    const int n = ::recvmmsg(use.fd(), msgs, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    sock_.check();
    if (n < 0) {
        // An empty queue or an interrupted call counts as zero frames.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        socketError("recvmmsg");
    }
    for (int i = 0; i < n; ++i) info[i] = {msgs[i].msg_len, from[i].sll_ifindex};
    return static_cast<std::size_t>(n);
}

bool PacketSocket::waitReadable(LinkClock::time_point deadline) const {
    return waitReadable(sock_.use(), deadline);
}

bool PacketSocket::waitReadable(const SharedSocket::Use& use, LinkClock::time_point deadline) const {
    return sock_.waitReadable(use, deadline);
}

#else

PacketSocket::PacketSocket(const std::string&, const PacketSocketOptions& options) : sock_(options.name) {
    // Packet sockets exist only on Linux. Here the constructor always throws, so the do-nothing
    // members below are never reached on an object.
    throw std::system_error(std::make_error_code(std::errc::address_family_not_supported), "packet sockets");
}
PacketSocket::~PacketSocket() = default;
void PacketSocket::close() noexcept {}
void PacketSocket::send(ByteView, ByteView) {}
void PacketSocket::send(const SharedSocket::Use&, ByteView, ByteView) {}
std::optional<std::size_t> PacketSocket::read(std::uint8_t*, std::size_t, sockaddr_ll*) { return std::nullopt; }
std::optional<std::size_t> PacketSocket::read(const SharedSocket::Use&, std::uint8_t*, std::size_t, sockaddr_ll*) {
    return std::nullopt;
}
std::size_t PacketSocket::read(std::uint8_t*, std::size_t, std::size_t, FrameInfo*) { return 0; }
std::size_t PacketSocket::read(const SharedSocket::Use&, std::uint8_t*, std::size_t, std::size_t, FrameInfo*) {
    return 0;
}
bool PacketSocket::waitReadable(LinkClock::time_point) const { return false; }
bool PacketSocket::waitReadable(const SharedSocket::Use&, LinkClock::time_point) const { return false; }

#endif

}  // namespace selka::infrastructure
