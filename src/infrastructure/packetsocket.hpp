#pragma once
// A Linux packet socket for every link-layer protocol, bound to one host
// interface: the raw Ethernet endpoints (Transit, rawlink) send and receive
// through it. Needs the raw-network privilege.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "infrastructure/sockets.hpp"

struct sockaddr_ll;

namespace selka::infrastructure {

/// One instruction of a classic socket filter (the layout of the kernel's sock_filter).
struct FilterInsn {
    std::uint16_t code;
    std::uint8_t jt;
    std::uint8_t jf;
    std::uint32_t k;
};

/// How a packet socket is set up before it is bound.
struct PacketSocketOptions {
    /// Filter run on every frame before it is queued; empty: every frame passes.
    std::vector<FilterInsn> filter;
    /// Frames that this host sends are not delivered to the socket.
    bool ignore_outgoing = false;
    /// Receive buffer in bytes (0: the system's default); above the system's
    /// limit only with the network-administration privilege.
    int receive_buffer = 0;
    /// Frames kept in a receive ring shared with the kernel (0: no ring).
    /// Reading from the ring takes no system call per frame; each slot holds
    /// RING_SLOT bytes, so a longer frame comes through cut, with its whole length.
    std::size_t ring_frames = 0;
    /// The socket's owner as the error of a call on the closed socket names it.
    std::string name = "PacketSocket";
};

class PacketSocket {
public:
    /// Every link-layer protocol (the kernel's ETH_P_ALL).
    static constexpr int ALL_PROTOCOLS = 3;
    /// Size of one receive-ring slot, headers included.
    static constexpr std::size_t RING_SLOT = 8192;

    /// Opens the socket and binds it to interface `ifname`. The filter and the
    /// options are in place before the bind, so no other frame is ever queued.
    /// Raises std::system_error without privilege or for an unknown interface.
    explicit PacketSocket(const std::string& ifname, const PacketSocketOptions& options = {});
    PacketSocket(const PacketSocket&) = delete;
    PacketSocket& operator=(const PacketSocket&) = delete;
    ~PacketSocket();

    /// Wakes the calls under way, waits until they have left and closes the
    /// socket; harmless when already closed. Every call on the closed socket,
    /// and every wait that close() woke, raises ConnectionError "<name> is closed".
    void close() noexcept;
    /// Index of the bound interface (in the socket's network namespace).
    int ifindex() const { return ifindex_; }
    /// Enters a call that lasts past one operation: a link holds it from its
    /// first step to its last and passes it to the operations below, so that
    /// close() returns only once the call has left. ConnectionError when closed.
    [[nodiscard]] SharedSocket::Use use() const { return sock_.use(); }

    /// Sends one frame made of `head` followed by `body`, in one call, without
    /// copying them together; waits while the socket's send buffer is full.
    /// Raises std::system_error for the system's errors.
    void send(ByteView head, ByteView body = {});
    void send(const SharedSocket::Use& use, ByteView head, ByteView body = {});
    /// Reads one queued frame without waiting: at most `cap` bytes go to `buf`,
    /// and the frame's whole length is returned (longer than `cap` when the
    /// frame did not fit). None when nothing is queued. `from` receives the
    /// link-level sender address when given.
    std::optional<std::size_t> read(std::uint8_t* buf, std::size_t cap, sockaddr_ll* from = nullptr);
    std::optional<std::size_t> read(const SharedSocket::Use& use, std::uint8_t* buf, std::size_t cap,
                                    sockaddr_ll* from = nullptr);
    /// One frame of read(): its whole length and the interface it arrived on.
    struct FrameInfo {
        std::size_t length = 0;
        int ifindex = 0;
    };
    /// Reads up to `count` queued frames in one call, without waiting: frame i
    /// goes to `bufs + i * cap` (at most `cap` bytes). Returns how many were read
    /// (0 when nothing is queued); `info` receives one entry per frame.
    std::size_t read(std::uint8_t* bufs, std::size_t cap, std::size_t count, FrameInfo* info);
    std::size_t read(const SharedSocket::Use& use, std::uint8_t* bufs, std::size_t cap, std::size_t count,
                     FrameInfo* info);
    /// Waits until a frame is queued or `deadline` has passed; true when one is.
    /// close() ends the wait with ConnectionError.
    bool waitReadable(LinkClock::time_point deadline) const;
    bool waitReadable(const SharedSocket::Use& use, LinkClock::time_point deadline) const;

private:
    std::size_t readRing(std::uint8_t* bufs, std::size_t cap, std::size_t count, FrameInfo* info);

    SharedSocket sock_;
    int ifindex_ = 0;
    // The receive ring: its mapping, its slot count and the next slot to read.
    // Readers take the lock so that each slot goes to one of them; the mapping
    // goes with the descriptor, once no call is under way.
    std::mutex ringMu_;
    std::uint8_t* ring_ = nullptr;
    std::size_t ringFrames_ = 0;
    std::size_t ringNext_ = 0;
};

}  // namespace selka::infrastructure
