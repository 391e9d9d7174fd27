#pragma once
// The capture task table of the second capture back end: pending receive
// requests for the UDP datagrams of "v9" digitizer boards, keyed by the
// sender's MAC address and the datagram's UDP length.
//
// Capture key: sender MAC (6 bytes), UDP length = payload length + 8
// (16-bit big-endian). A frame's key is its bytes 6-11 and 38-39; its payload,
// bytes 42 to the end as captured. A link's table takes only IPv4 frames with
// a 20-byte header that carry a whole UDP datagram (no fragments).
#include <optional>

#include "infrastructure/capture_tasks.hpp"

namespace selka::infrastructure {

/// Where the second back end's frames carry their key and payload.
struct UdpFrameLayout {
    /// The UDP header's 8 bytes are counted in its length field.
    static constexpr std::int64_t KEY_LENGTH_ADD = 8;
    /// Bytes 6-11 and 38-39; none for a frame shorter than 40 bytes.
    static std::optional<std::uint64_t> key(ByteView frame) {
        if (frame.size() < 40) return std::nullopt;
        std::uint8_t k[8];
        for (int i = 0; i < 6; ++i) k[i] = frame[6 + i];
        k[6] = frame[38];
        k[7] = frame[39];
        return capture_detail::pack8(k);
    }
    /// EtherType IPv4, a 20-byte IPv4 header, protocol UDP, a whole datagram:
    /// no fragment (neither "more fragments" nor an offset). A fragment after the
    /// first has no UDP header where this one reads it, and the first alone is
    /// not the whole reply; the link does not reassemble.
    static bool accepted(ByteView frame) {
        return frame.size() >= 42 && frame[12] == 0x08 && frame[13] == 0x00 && frame[14] == 0x45 && frame[23] == 17 &&
               (frame[20] & 0x3F) == 0 && frame[21] == 0;
    }
    /// The payload starts here and runs to the end of the frame.
    static constexpr std::size_t PAYLOAD_OFFSET = 42;
};

extern template class BasicCaptureTask<UdpFrameLayout>;
extern template class BasicTaskScheduler<UdpFrameLayout>;

/// A receive request of the second capture link: `cnt` datagrams with
/// `length` payload bytes from `src_mac`.
using CaptureTaskMyri = BasicCaptureTask<UdpFrameLayout>;
/// The second capture link's table of pending receive requests.
using TaskSchedulerMyri = BasicTaskScheduler<UdpFrameLayout>;

}  // namespace selka::infrastructure
