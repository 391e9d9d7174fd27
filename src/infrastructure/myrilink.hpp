#pragma once
// Myrilink: the capture link through which a "v9" digitizer board's averaged
// and demodulated results arrive, as UDP datagrams that a capture thread
// takes off the host interface.
//
// A reply is recognised by its sender's MAC address and the UDP length of an
// IPv4 datagram with a 20-byte header (payload length + 8); it is returned
// from frame byte 42 to the end as captured. Only IPv4 frames that carry a
// whole UDP datagram (no fragment), addressed to the host interface (or
// broadcast) from the board, count. Replies that come
// before their request are kept for it (CaptureSettings). There is no relay mode.
#include <cstddef>
#include <optional>
#include <string>

#include "infrastructure/capture_link.hpp"
#include "infrastructure/myri_capture.hpp"
#include "infrastructure/myri_job.hpp"

namespace selka::infrastructure {

/// Second capture link to one board (see the file comment).
class Myrilink : public CaptureLinkCore<PcapHandlerMyri, TaskSchedulerMyri> {
public:
    /// Link to board `dst` through host interface `netif`; opens nothing. Uses
    /// kwargs.host_mac, .timeout, .logger, .log_level and .capture. Raises
    /// ValueError "网络设备状态异常" when the interface has no MAC address, then
    /// SystemError "('未适配的操作系统:', name)" on a system (`system`, default
    /// the host's) other than Linux or macOS.
    Myrilink(const MacBytes& dst, std::optional<std::string> netif, const BoardOptions& kwargs = {},
             const std::string& system = platform_system());

    /// Closes the link (see close()): calls under way end first.
    ~Myrilink() override;

    /// Sends `payload` in one Ethernet command frame, never relayed; `args` are
    /// ignored. An empty payload sends nothing. Errors as pcaplink::send.
    void send(ByteView payload, const SendArgs& args = {}) override;
    /// Up to `batch_size` datagrams of `pkt_type` payload bytes and their count,
    /// waiting at most `timeout` seconds (none: without limit) for each. A short
    /// batch logs "{} pkts should be captured, but only {} captured". Errors of
    /// building the request reach the caller (OverflowError when pkt_type + 8
    /// exceeds 65535; ConnectionError once the capture loop has failed, and
    /// "Myrilink is closed" once the link is closed, also when close ends the
    /// wait before every datagram came).
    std::optional<BatchResult> recv_batch_by_type(std::size_t pkt_type, int batch_size = 1,
                                                  std::optional<double> timeout = 3.0) override;
    /// The first datagram of `type` payload bytes within `timeout` (none: without
    /// limit), or none after the warning "recvByType timeout: {}s".
    std::optional<Bytes> recv_by_type(std::size_t type, std::optional<double> timeout = std::nullopt) override;
    /// Drops the datagrams of `type` payload bytes kept for a later request and
    /// returns how many. Other kinds stay kept. A frame that the capture thread
    /// has not yet taken from the capture library is not reached.
    std::size_t discard_by_type(std::size_t type) override;
    /// 65493 bytes: the capture keeps at most 65535 bytes of a frame
    /// (CaptureOpenSettings::snap_length) and a datagram's payload starts at
    /// byte 42.
    std::optional<std::size_t> longest_reply() const override;
};

}  // namespace selka::infrastructure
