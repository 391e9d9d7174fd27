#pragma once
// A fake board on Ethernet: a packet socket on the far end of a veth pair (in
// its namespace) that records every frame arriving there and answers by a rule
// the test gives with raw frames of any shape (source, destination, length
// field, fill bytes, relay prefix), or with real UDP datagrams sent through the
// far namespace's IPv4 stack. Runs on its own thread; stops in its destructor.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/bytes.hpp"
#include "support/netns.hpp"

namespace selka::testing {

/// One raw frame the fake board sends, after waiting `delay`.
struct FrameReply {
    Bytes frame;
    std::chrono::milliseconds delay{0};
};

/// An Ethernet frame as a board might send it: `dst`, `src`, the 16-bit
/// `length_field` (big-endian), `payload`, then zero fill up to `pad_to` bytes.
Bytes raw_frame(const MacBytes& dst, const MacBytes& src, std::uint16_t length_field, ByteView payload,
                std::size_t pad_to = 0);
/// A reply relayed by transit node `node` to `host`: outer header with the
/// payload length + 34, a 20-byte relay header, the board's inner header, payload.
Bytes relayed_frame(const MacBytes& host, const MacBytes& node, const MacBytes& board, ByteView payload);

class FrameBoard {
public:
    /// Decides the frames sent back for one frame that arrived.
    using Rule = std::function<std::vector<FrameReply>(ByteView frame)>;

    /// Listens on `veth.if_b` in `veth.ns_b`.
    explicit FrameBoard(const VethPair& veth, Rule rule = {});
    FrameBoard(const FrameBoard&) = delete;
    FrameBoard& operator=(const FrameBoard&) = delete;
    ~FrameBoard();

    /// Every frame that arrived so far (not those the board sent, nor IPv6 and
    /// ARP frames), in order.
    std::vector<Bytes> received() const;
    /// Waits until at least `n` frames have arrived; false on time-out.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    /// Sends one raw frame now.
    void send_frame(ByteView frame) const;
    /// Sends `payload` as one UDP datagram from `from_ip`:`from_port` (an address
    /// of the far end) to `to_ip`:`to_port`, through the far namespace's stack.
    void send_udp(const std::string& from_ip, std::uint16_t from_port, const std::string& to_ip,
                  std::uint16_t to_port, ByteView payload) const;
    /// MAC address of the far end.
    const MacBytes& mac() const { return mac_; }

private:
    void serve(std::stop_token stop);

    const VethPair& veth_;
    Rule rule_;
    int fd_ = -1;
    int wake_ = -1;
    MacBytes mac_{};
    mutable std::mutex mu_;
    mutable std::condition_variable_any cv_;
    std::vector<Bytes> received_;
    std::jthread thread_;
};

}  // namespace selka::testing
