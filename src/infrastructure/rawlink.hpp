#pragma once
// rawlink: a board link that exchanges Ethernet command frames with one board
// directly on one host interface through Linux packet sockets, and wraps them
// for the board's transit node while the relay switch is on.
//
// Received frames: direct mode takes destination (0..5), source (6..11),
// length field (12..13) and payload (14..); relay mode first checks the relay
// tag at 14..21 and then reads the inner frame at 34, 40, 46 and 48. Only
// frames addressed to this interface's MAC and coming from the board (inner
// frame in relay mode) are accepted.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "infrastructure/baselink.hpp"
#include "infrastructure/packetsocket.hpp"

namespace selka::infrastructure {

/// What the link makes of one received frame.
enum class FrameVerdict {
    accepted,          ///< a frame of this connection
    bad_relay,         ///< relay mode, and the relay tag is missing
    other_interface,   ///< arrived on another interface than the link's
    other_connection,  ///< other addresses than this host and the board
    too_long,          ///< longer than the receive buffer: dropped, never cut
};

/// One received frame as the link reads it: its verdict, and for an accepted
/// frame views of its payload and of its raw length field (up to 2 bytes)
/// into the frame given.
struct DecodedFrame {
    FrameVerdict verdict = FrameVerdict::other_connection;
    ByteView payload;
    ByteView length;
};

/// Decodes `frame` (its whole length is `length`, which may exceed what `frame`
/// holds when it did not fit the buffer) for a link whose host MAC is `host`
/// and whose board MAC is `board`. `relay`: relay mode; `on_netif`: the frame
/// arrived on the link's interface. Checks run in this order: length, relay
/// tag, interface, addresses.
DecodedFrame decode_received_frame(ByteView frame, std::size_t length, bool relay, bool on_netif,
                                   const MacBytes& host, const MacBytes& board);

/// One accepted frame: payload and the raw length field.
struct RawFrame {
    Bytes payload;
    Bytes length;
};

/// Raw Ethernet link to one board. Operations run on the caller's thread; the
/// link starts no thread. `send` uses only the send socket and the receive
/// operations only the receive socket, so one thread may send while another
/// receives; concurrent receivers take frames from each other. Each call
/// follows the relay switch as it stands when the call begins: a receive made
/// in relay mode takes relayed replies until it ends, whatever the switch does
/// meanwhile. close() may come from any thread: it wakes the calls under way
/// and returns once they have left, so the link may be destroyed next; they
/// raise ConnectionError "rawlink is closed", as every later call does. A
/// close() from inside a call (a log sink) returns without waiting for it.
class rawlink : public BaseLink {
public:
    /// Size of the receive buffer: a longer frame is dropped, never cut.
    static constexpr std::size_t RECV_BUFFER = 4096;

    /// Link to the board `dst` through host interface `netif`. Raises ValueError
    /// "网络设备状态异常" when `netif` has no MAC (before any socket is opened);
    /// std::system_error when a packet socket cannot be opened or bound (no
    /// privilege, unknown interface). The receive socket is bound to `netif`
    /// and passes only frames from `dst` or with the relay tag, never this
    /// host's outgoing frames. kwargs: timeout (default 3), logger, log_level.
    rawlink(const MacBytes& dst, const std::string& netif, const BoardOptions& kwargs = {});
    ~rawlink() override;

    /// Sends `payload` to the board in one Ethernet command frame; an empty
    /// payload sends nothing. In relay mode the frame goes wrapped for the
    /// transit node with `args.timeout` (default 0) in the relay header.
    /// Raises PackingError for a payload above 65535 bytes, the relay mode's
    /// errors, and std::system_error for socket errors.
    void send(ByteView payload, const SendArgs& args = {}) override;
    /// Waits without limit for one frame and decodes it: the accepted frame, or
    /// none for a refused one (its reason logged at debug level).
    std::optional<RawFrame> recv();
    /// The payload of the first frame whose length field is `pkt_type`, or none
    /// after the warning "recvByType timeout: {}s". `timeout` none: the link's.
    /// The whole call lasts at most the time-out. `pkt_type` above 65535 raises
    /// PackingError before anything is read.
    std::optional<Bytes> recv_by_type(std::size_t pkt_type, std::optional<double> timeout = std::nullopt) override;
    /// Up to `batch_size` payloads with length field `type_len`, in arrival
    /// order, and their count. The time-out bounds the wait for the first one
    /// and each gap between two of them; a short batch logs "recvByType
    /// timeout: {}s" and "{} pkts should be captured, but only {} captured".
    /// `batch_size` below 1 returns an empty batch at once.
    std::optional<BatchResult> recv_batch_by_type(std::size_t type_len, int batch_size,
                                                  std::optional<double> timeout = std::nullopt) override;
    /// Reads the frames queued on the receive socket without waiting and drops
    /// them; returns how many were accepted replies with length field
    /// `type_len`. Frames can only be taken in order, and every receive drops
    /// the other kinds it reads, so replies of other kinds queued among them go
    /// too, as the capture's own receive would drop them. At most
    /// DISCARD_LIMIT frames are read per call.
    std::size_t discard_by_type(std::size_t type_len) override;
    /// 4082 bytes: a frame is read whole up to RECV_BUFFER bytes and a reply
    /// starts at byte 14 (a relayed one at byte 48: 4048 bytes).
    std::optional<std::size_t> longest_reply() const override;
    /// Closes the send socket, then the receive socket, each once the calls
    /// under way on it have been woken and have left; harmless when closed.
    /// The destructor closes first.
    void close() override;


private:
    // Reads one queued frame into `buf` (RECV_BUFFER bytes) without waiting and
    // decodes it, logging why a refused frame is refused unless `quiet`; none
    // when nothing is queued.
    std::optional<DecodedFrame> readOne(const SharedSocket::Use& use, std::uint8_t* buf, bool relay, bool quiet = false);
    // Decodes one frame that was read (in relay mode when `relay`) and logs why
    // a refused one is refused unless `quiet`.
    DecodedFrame decodeRead(const std::uint8_t* buf, std::size_t length, int ifindex, bool relay, bool quiet = false);
    void logTimeout(double seconds);

    PacketSocket sock_;
    PacketSocket recvsock_;
};

}  // namespace selka::infrastructure
