#pragma once
// The digitizer's 69-byte capture-mode command: raw, averaged or demodulated
// capture with the timing of that capture.
#include "adc/adc_settings.hpp"
#include "awg/status.hpp"
#include "support/bytes.hpp"
#include "infrastructure/exactint.hpp"
#include "infrastructure/generator.hpp"
#include "infrastructure/options.hpp"

namespace selka::adc {

namespace adc_regbank {
// Mode command: byte offsets and mode bytes.
inline constexpr int START = 0;
inline constexpr int RAW_MODE = 7;
inline constexpr int AVERAGE_MODE = 3;
inline constexpr int DEMODULATOR_MODE = 5;
inline constexpr int TEST_MODE = 1;
inline constexpr int AVG_START_DELAY = 1;  // start delay of every mode, despite the name
inline constexpr int AVG_N = 3;
inline constexpr int AVG_TOTAL_TRIG = 4;
inline constexpr int AVG_WIDTH = 6;
inline constexpr int DMO_M = 8;
inline constexpr int WIN_COUNTS = 12;
inline constexpr int READOUT_DELAY = 13;
inline constexpr int FEEDBACK = 28;
inline constexpr int FEEDBACK_ID = 29;
inline constexpr int TEST_FEEDDATA = 30;
inline constexpr int TEST_CNT = 32;
// Older demodulation command with the windows inline.
inline constexpr int DMO_WINDOW_SETTING_LEN = 6;
inline constexpr int DMO_RDELAY_BASE = 10;
inline constexpr int DMO_RLENGTH_BASE = 14;
// Status reply.
inline constexpr int READBACK_OFFSET = 51;
inline constexpr int UDP_IP_READBACK = 34;
inline constexpr int TRIGGER_CNT = 48;
inline constexpr int BUILD = 0;
inline constexpr int SYNC_FAIL = 1;
inline constexpr int FAIL_TIME = 2;
inline constexpr int CNT_VALUE_OUT = 4;
inline constexpr int MEM_OUT_CNTA = 7;
inline constexpr int MEM_OUT_CNTB = 9;
inline constexpr int MEM_OUT_CNTC = 11;
inline constexpr int MEM_OUT_CNTD = 13;
inline constexpr int LED_SHIN_CNT = 15;
}  // namespace adc_regbank

/// Optional arguments of ADCRegbank::demodulation_mode; each defaults to 0.
struct DemodulationModeOptions {
    infrastructure::ExactInt feedback = 0;
    infrastructure::ExactInt feedback_id = 0;
    infrastructure::ExactInt test_feedback = 0;
    /// Non-zero selects the test variant (mode byte 1) and writes `test_feedback` and `test_cnt`.
    infrastructure::ExactInt test_cnt = 0;
    infrastructure::ExactInt readout_delay = 0;
};

/// Builder of the capture-mode command. A fill writes the fields of one mode
/// (multi-byte fields most significant byte first) without clearing first;
/// getPayload() takes the 69 bytes and zero-fills the builder. A fill refused
/// by a setter clears the builder, so no field of it reaches the next command.
///
/// One builder holds one command: callers on several threads must make each
/// fill and the getPayload() after it one unit.
class ADCRegbank : public infrastructure::Generator {
public:
    using ExactInt = infrastructure::ExactInt;

    /// A zero-filled 69-byte command; the logger as Generator takes it.
    explicit ADCRegbank(const infrastructure::BoardOptions& kwargs = {});

    /// Raw capture: mode 7, start delay and window width in FPGA clock periods
    /// (2 bytes each, -32768..65535), trigger count (2 bytes) and averaging count `n` (0..255).
    void raw_mode(ExactInt start_delay_time, ExactInt trig_count, ExactInt width_time, ExactInt n);
    /// Averaged capture: as raw_mode with mode byte 3.
    void average_mode(ExactInt start_delay_time, ExactInt trig_count, ExactInt width_time, ExactInt n);
    /// Demodulated capture: mode 5, start delay (2 bytes), trigger count `M`
    /// (4 bytes), window count, readout delay, feedback and feedback id (1 byte each);
    /// mode 1 with test value and count when `test_cnt` is not 0.
    void demodulation_mode(ExactInt start_delay_time, ExactInt M, ExactInt wid_count,
                           const DemodulationModeOptions& kw = {});

    /// Older demodulation command with the windows inline: mode 5, start
    /// delay and `M` (2 bytes each), the first three windows' delay (4 bytes)
    /// and length (2 bytes) in units of 4 rounded up, `feedback` (1 byte) and
    /// `feedback_id` (3 bytes, least significant first). Negative window
    /// times are refused with the setters' range errors.
    void demodulation_mode_old(ExactInt start_delay_time, ExactInt M, const DmoSettings& dmo_settings,
                               ExactInt feedback = 0, ExactInt feedback_id = 0);

    /// Decodes a status reply; the layout is the AWG board's (awg::parseStatus).
    static awg::StatusReply parseReadBack(ByteView payload) { return awg::parseStatus(payload); }

private:
    void averageOrRaw(int mode, ExactInt start_delay_time, ExactInt trig_count, ExactInt width_time, ExactInt n);
};

}  // namespace selka::adc
