/*
 * Builds raw Ethernet frames for tests and runs FrameBoard. The constructor enters the far
 * namespace to open and bind a packet socket on the far interface, then starts a thread that polls
 * that socket together with an eventfd. For each frame that arrives, the thread first asks the
 * rule for replies, then records the frame under the mutex and wakes waiters on the condition
 * variable, then sends the replies in order with their delays. The destructor requests a stop and
 * writes the eventfd so a blocked poll returns, joins the thread, and only then closes both
 * descriptors.
 */
#include "support/frame_board.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "infrastructure/netif.hpp"

namespace selka::testing {

// The header is dst, src, then length_field with its high byte first, so 0x0102 becomes bytes 01
// 02. pad_to only ever grows the frame: a 20-byte payload with pad_to 60 gives a 34-byte frame
// plus 26 zero bytes, while a longer frame is left as it is.
Bytes raw_frame(const MacBytes& dst, const MacBytes& src, std::uint16_t length_field, ByteView payload,
                std::size_t pad_to) {
    Bytes f(dst.begin(), dst.end());
    f.insert(f.end(), src.begin(), src.end());
    f.push_back(static_cast<std::uint8_t>(length_field >> 8));
    f.push_back(static_cast<std::uint8_t>(length_field & 0xFF));
    f.insert(f.end(), payload.begin(), payload.end());
    if (f.size() < pad_to) f.resize(pad_to, 0);
    return f;
}

// The inner frame (board to host) carries the payload length. The outer frame (node to host)
// carries payload size + 34, which is the 20-byte relay header plus the 14-byte inner header. For
// a 10-byte payload: inner frame 24 bytes, body 44 bytes, outer length field 44, whole frame 58
// bytes.
Bytes relayed_frame(const MacBytes& host, const MacBytes& node, const MacBytes& board, ByteView payload) {
    Bytes inner = raw_frame(host, board, static_cast<std::uint16_t>(payload.size()), payload);
    Bytes relay(20, 0);
    relay[0] = 'R', relay[1] = 'L', relay[2] = 'A', relay[3] = 'Y';
    Bytes body = relay;
    body.insert(body.end(), inner.begin(), inner.end());
    return raw_frame(host, node, static_cast<std::uint16_t>(payload.size() + 34), body);
}

FrameBoard::FrameBoard(const VethPair& veth, Rule rule) : veth_(veth), rule_(std::move(rule)) {
    mac_ = infrastructure::Mac2Byte(veth.mac_of(veth.ns_b, veth.if_b));
    {
        // The packet socket must be created inside ns_b so that it belongs there. The scope
        // restores the thread's namespace at the closing brace, also when a throw leaves the
        // block.
        NetnsScope in(veth.ns_b);
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd_ < 0) throw std::system_error(errno, std::system_category(), "socket(AF_PACKET)");
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ETH_P_ALL);
        // Looked up while still inside ns_b, the only namespace where if_b exists.
        a.sll_ifindex = static_cast<int>(::if_nametoindex(veth.if_b.c_str()));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            const int e = errno;
            ::close(fd_);
            throw std::system_error(e, std::system_category(), "bind " + veth.if_b);
        }
        // Asks for a 16 MiB receive buffer (16 << 20 = 16777216 bytes). The setsockopt result is
        // ignored, so the board keeps the default size if the kernel refuses.
        const int big = 16 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, once fd_ and wake_ are both set, because serve reads both.
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

FrameBoard::~FrameBoard() {
    // The stop request alone cannot wake a poll blocked with no timeout; the eventfd write that
    // follows does.
    thread_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    // The descriptors are closed only after the join, so serve never polls or reads a closed
    // descriptor.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wake_);
}

std::vector<Bytes> FrameBoard::received() const {
    std::lock_guard lock(mu_);
    return received_;
}

bool FrameBoard::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The predicate is checked again on every wakeup, and it returns true at once if n frames have
    // already arrived.
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

void FrameBoard::send_frame(ByteView frame) const {
    if (::send(fd_, frame.data(), frame.size(), 0) < 0)
        throw std::system_error(errno, std::system_category(), "send frame");
}

void FrameBoard::send_udp(const std::string& from_ip, std::uint16_t from_port, const std::string& to_ip,
                          std::uint16_t to_port, ByteView payload) const {
    // The UDP socket is made inside ns_b, so the datagram goes through the far namespace's IPv4
    // stack and routing.
    NetnsScope in(veth_.ns_b);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(from_port);
    ::inet_pton(AF_INET, from_ip.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port);
    ::inet_pton(AF_INET, to_ip.c_str(), &to.sin_addr);
    // Bind and send are chained. errno is saved straight after them so that close() cannot
    // overwrite it before the throw.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
    const int e = errno;
    ::close(fd);
    if (!ok) throw std::system_error(e, std::system_category(), "send datagram");
}

void FrameBoard::serve(std::stop_token stop) {
    std::vector<std::uint8_t> buf(65536 + 64);
    while (!stop.stop_requested()) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, just loops and checks the stop token
        // again.
        if (::poll(p, 2, -1) < 0) continue;
        // The eventfd is never read, so once written it stays readable; breaking here ends the
        // loop for good.
        if (p[1].revents) break;
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        // MSG_DONTWAIT stops a wakeup with nothing to read from blocking the thread.
        const auto n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        // PACKET_OUTGOING marks frames sent out of this interface, which includes the board's own
        // replies, so those are neither recorded nor answered.
        if (n < 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
        // The namespaces' own chatter (IPv6 neighbour discovery, ARP) is not for the board.
        if (n >= 14 && ((buf[12] == 0x86 && buf[13] == 0xDD) || (buf[12] == 0x08 && buf[13] == 0x06))) continue;
        Bytes frame(buf.begin(), buf.begin() + n);
        std::vector<FrameReply> replies;
        // The rule runs on the board thread before the frame is recorded. A rule that blocks
        // therefore delays both wait_for and every later frame.
        if (rule_) replies = rule_(frame);
        {
            std::lock_guard lock(mu_);
            received_.push_back(frame);
        }
        cv_.notify_all();
        for (const auto& r : replies) {
            // Delays add up: replies with 10 ms and 20 ms leave 10 ms and 30 ms after the frame,
            // and the next frame waits until both have gone.
            if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
            send_frame(r.frame);
        }
    }
}

}  // namespace selka::testing
