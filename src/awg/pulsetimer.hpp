#pragma once
// The AWG pulse timing command (58 bytes) and the table of its 113-byte reply.
#include <string>
#include <variant>
#include <vector>

#include "infrastructure/builderargs.hpp"
#include "infrastructure/generator.hpp"
#include "support/texttable.hpp"

namespace selka::awg {

namespace pulsetimer {
inline constexpr int SYNC_IDELAY = 5;
inline constexpr int CNT = 6;
inline constexpr int IDELAY_WIDTH = 10;
inline constexpr int IDELAY_DWN = 11;
inline constexpr int TRIGGER_PERIOD = 13;
inline constexpr int TRIGGER_WIDTH = 17;
inline constexpr int TRIGGER_NUMBER = 21;
inline constexpr int TRIGGER_START_VID = 25;
inline constexpr int SEL_TRIGGER_MODE = 26;
inline constexpr int TRIGGER_LIMITED_VID = 27;
inline constexpr int ODELAY = 28;
inline constexpr int DELAY = 29;
inline constexpr int SEL_TRIGGER_SOURCE_SMALL = 33;
inline constexpr int SEL_TRIGGER_CHANNEL_SMALL = 34;
inline constexpr int SEL_TRIGGER_SOURCE_BIG = 35;
inline constexpr int SEL_TRIGGER_CHANNEL_BIG = 36;
inline constexpr int CLKOUT1_4_DIV = 37;
inline constexpr int CLKOUT5_8_DIV = 39;
inline constexpr int CLKOUT9_12_DIV = 41;
inline constexpr int CLKOUT13_16_DIV = 43;
inline constexpr int CLKOUT17_20_DIV = 45;
inline constexpr int CLKOUT_DIV_EN = 47;
}  // namespace pulsetimer

/// Keyword arguments of Pulsetimer::pulsetimer, with their defaults.
struct PulsetimerOptions {
    using FieldValue = infrastructure::FieldValue;
    FieldValue cnt = 10000;
    FieldValue idelay_width = 200;
    FieldValue idelay_download = 0;
    FieldValue trigger_period = 0;
    FieldValue trigger_width = 0;
    FieldValue trigger_number = 0;
    FieldValue trigger_start_vid = 0;
    FieldValue sel_trigger_mode = 0;
    FieldValue trigger_limited_vid = 0;
    FieldValue odelay = 0;
    FieldValue delay = 0;
    FieldValue sel_trigger_source_small = 0;
    FieldValue sel_trigger_channel_small = 0;
    FieldValue sel_trigger_source_big = 0;
    FieldValue sel_trigger_channel_big = 0;
    /// Frequencies in hertz of the clock output groups 1-4, 5-8, 9-12, 13-16, 17-20; exactly five.
    std::vector<double> freq_Hz = {250e6, 250e6, 250e6, 250e6, 250e6};
    FieldValue clkout_div_en = 0;
};

/// Builder of the pulse timing command, and reader of the board's pulse timing reply.
class Pulsetimer : public infrastructure::Generator {
public:
    using FieldValue = infrastructure::FieldValue;

    /// A zero-filled 58-byte command; logger as Generator takes it.
    explicit Pulsetimer(const infrastructure::BoardOptions& kwargs = {});

    /// The pulse timing command for test-mode code `sync_idelay`; the payload is
    /// cleared afterwards. Each clock group runs at 2500 MHz / divider, the divider
    /// being 2500 MHz / frequency truncated, 1..1045.
    Bytes pulsetimer(const FieldValue& sync_idelay, const PulsetimerOptions& kw = {});

    /// The 46-row table of a 113-byte pulse timing reply; for any other length
    /// the warning text, which is also logged.
    std::variant<TextTable, std::string> phasePulse(ByteView payload) const;
};

}  // namespace selka::awg
