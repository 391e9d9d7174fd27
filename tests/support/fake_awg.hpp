#pragma once
// What an AWG board answers, as a rule for the fake UDP board: the status
// request, the input-delay calibration, the analog-delay request and the pulse
// timer. Overflow reports are not answers: tests send them with send_to.
#include <cstdint>

#include "infrastructure/bytes.hpp"
#include "support/fake_board.hpp"

namespace selka::testing {

/// The replies an AWG board gives; an empty reply is not sent.
struct AwgReplies {
    /// Status replies (70 and/or 72 bytes), all sent for the 80-byte status
    /// request (byte 6 = 1) and for the calibration command in modes 1 and 2.
    std::vector<Bytes> status;
    /// The 70-byte analog-delay reply, for the registry command with sub-command 5.
    Bytes adelay;
    /// The 113-byte pulse-timing reply, for the pulse timer in modes 1 and 2.
    Bytes pulse;
};

/// The rule of an AWG board. The calibration command and the pulse timer are
/// both 58 bytes with the mode in byte 5; the pulse timer is told apart by its
/// first clock-out divider (bytes 37-38), which is never 0.
FakeBoard::Rule awgRule(AwgReplies replies);

/// A 50-byte overflow report with the given IIR (byte 10) and FIR (byte 11) flags.
Bytes overflowReport(std::uint8_t iirFlags, std::uint8_t firFlags);

}  // namespace selka::testing
