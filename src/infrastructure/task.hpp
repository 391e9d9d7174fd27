#pragma once
// The capture task table of the capture link: pending receive requests keyed
// by the sender's MAC address and the Ethernet command frame's length field.
//
// Capture key: sender MAC (6 bytes), wanted length field (16-bit big-endian).
// A frame's key is its bytes 6-13; its payload, bytes 14 to the end as captured
// (fill bytes of a short frame included).
#include <optional>

#include "infrastructure/capture_tasks.hpp"

namespace selka::infrastructure {

/// Where the capture link's frames carry their key and payload.
struct EthernetFrameLayout {
    /// Added to the wanted payload length to give the key's length field.
    static constexpr std::int64_t KEY_LENGTH_ADD = 0;
    /// Bytes 6-13; none for a frame shorter than 14 bytes.
    static std::optional<std::uint64_t> key(ByteView frame) {
        if (frame.size() < 14) return std::nullopt;
        return capture_detail::pack8(frame.data() + 6);
    }
    /// Every frame counts; the sender and addressee tests are the table's.
    static bool accepted(ByteView) { return true; }
    /// The payload starts here and runs to the end of the frame.
    static constexpr std::size_t PAYLOAD_OFFSET = 14;
};

extern template class BasicCaptureTask<EthernetFrameLayout>;
extern template class BasicTaskScheduler<EthernetFrameLayout>;

/// A receive request of the capture link: `cnt` replies of payload length
/// `length` from `src_mac`, signalled one token each through `ctl_q`.
using CaptureTask = BasicCaptureTask<EthernetFrameLayout>;
/// The capture link's table of pending receive requests.
using TaskScheduler = BasicTaskScheduler<EthernetFrameLayout>;

}  // namespace selka::infrastructure
