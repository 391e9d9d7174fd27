#pragma once
// pcaplink: the board link that injects each command as an Ethernet command
// frame through libpcap and captures the replies on a capture thread.
//
// A reply is recognised by its sender's MAC address and its 16-bit length
// field (the reply's payload length); it is returned from frame byte 14 to the
// end as captured, Ethernet fill bytes included. In relay mode commands are
// wrapped for the board's transit node, replies are taken from that node with
// the length plus 34 and returned from byte 48. Only frames addressed to the
// host interface (or broadcast) from the board count, and from its transit
// node only the replies it relays from this board to this host (relay tag,
// inner sender and addressee read, as the raw link does): a node relays for
// several boards, whose replies may have the same length. A request built in
// relay mode keeps taking the node's replies until it is collected, even when
// relay mode ends and direct traffic goes on meanwhile. Replies that come
// before their request are kept for it (CaptureSettings).
#include <cstddef>
#include <optional>
#include <string>

#include "infrastructure/capture_link.hpp"
#include "infrastructure/pcap.hpp"
#include "infrastructure/task.hpp"

namespace selka::infrastructure {

/// Capture link to one board (see the file comment).
class pcaplink : public CaptureLinkCore<PcapHandler, TaskScheduler> {
public:
    /// Link to board `dst` through host interface `netif`; opens nothing. Uses
    /// kwargs.host_mac, .timeout, .logger, .log_level and .capture. Raises
    /// ValueError "网络设备状态异常" when the interface has no MAC address, and
    /// SystemError "('未适配的操作系统:', name)" on a system (`system`, default
    /// the host's) other than Linux or macOS.
    pcaplink(const MacBytes& dst, std::optional<std::string> netif, const BoardOptions& kwargs = {},
             const std::string& system = platform_system());

    /// Closes the link (see close()): calls under way end first.
    ~pcaplink() override;

    /// Sends `payload` in one Ethernet command frame (relay mode: wrapped for the
    /// transit node with args.timeout in the relay header). An empty payload sends
    /// nothing. Raises the handler's DeviceIsNotOpen before run, ConnectionError
    /// "pcaplink is closed" after close (also when close comes while the frame
    /// waits for room), PcapHandlerException with libpcap's text when the frame
    /// is refused, PackingError above 65535 bytes, TypeError in relay mode for a
    /// board without transit node.
    void send(ByteView payload, const SendArgs& args = {}) override;
    /// Up to `batch_size` replies of `pkt_type` payload bytes and their count,
    /// waiting at most `timeout` seconds (none: without limit) for each. A short
    /// batch logs "{} pkts should be captured, but only {} captured". An error in
    /// building or collecting the request is printed on standard output and
    /// gives none. ConnectionError once the capture loop has failed, and
    /// "pcaplink is closed" once the link is closed, also when close ends the
    /// wait before every reply came.
    std::optional<BatchResult> recv_batch_by_type(std::size_t pkt_type, int batch_size = 1,
                                                  std::optional<double> timeout = 3.0) override;
    /// The first reply of `type` payload bytes within `timeout` (none: without
    /// limit), or none after the warning "recvByType timeout: {}s". TypeError when
    /// the batch request gives none.
    std::optional<Bytes> recv_by_type(std::size_t type, std::optional<double> timeout = std::nullopt) override;
    /// Drops the replies of `type` payload bytes kept for a later request: the
    /// board's own and, when the board has a transit node, the node's relayed
    /// ones; returns how many. Other kinds stay kept. A frame that the capture
    /// thread has not yet taken from the capture library is not reached.
    std::size_t discard_by_type(std::size_t type) override;
    /// The first reply of `pkt_len` payload bytes from the board itself (relay
    /// mode is not followed). TimeoutError when none comes within `timeout`; the
    /// request is collected either way. ConnectionError as recv_batch_by_type.
    Bytes recv_any(ExactInt pkt_len, std::optional<double> timeout = 3.0);
    /// 65521 bytes: the capture keeps at most 65535 bytes of a frame
    /// (CaptureOpenSettings::snap_length) and a reply starts at byte 14. A
    /// relayed reply starts at byte 48, so it is read whole up to 65487 bytes.
    std::optional<std::size_t> longest_reply() const override;
};

}  // namespace selka::infrastructure
