#pragma once
// The demodulation window table: one 8-byte record per readout window, each
// window's delay and length in FPGA clock periods.
#include <cstdint>
#include <utility>
#include <vector>

#include "infrastructure/exactint.hpp"
#include "infrastructure/generator.hpp"
#include "infrastructure/options.hpp"

namespace selka::adc {

namespace adc_settings {
/// Bytes per window record.
inline constexpr int DMO_WINDOW_SETTING_LEN = 8;
/// Offset of the 4-byte delay inside a record.
inline constexpr int DMO_RDELAY_BASE = 0;
/// Offset of the 2-byte length inside a record.
inline constexpr int DMO_RLENGTH_BASE = 4;
}  // namespace adc_settings

/// One readout window: (delay after the trigger, length), in the caller's time unit.
using DmoWindow = std::pair<double, double>;
/// The readout windows of one channel, in order.
using DmoSettings = std::vector<DmoWindow>;

/// ⌈value / divisor⌉ as an integer, as the host rounds a true quotient up:
/// ZeroDivisionError for a zero divisor, ValueError for NaN, OverflowError
/// for an infinite quotient. Values beyond the int64 range saturate.
std::int64_t ceilDiv(double value, double divisor);

/// Builder of the window table.
///
/// One builder holds one table: callers on several threads must make each
/// fill and the getPayload() after it one unit.
class ADCSettings : public infrastructure::Generator {
public:
    /// A zero-filled table of `pkt_len` bytes (800: one hundred records).
    explicit ADCSettings(std::int64_t pkt_len = 800, const infrastructure::BoardOptions& kwargs = {});
    explicit ADCSettings(const infrastructure::BoardOptions& kwargs) : ADCSettings(800, kwargs) {}

    /// Writes record k of the first `max_windows` windows: ⌈delay / period⌉
    /// (4 bytes) and ⌈length / period⌉ (2 bytes), most significant byte first.
    /// Does not clear first. A negative delay is refused with "值超出范围", a
    /// negative or too long length with "值超出范围(0~65535)", a record past the
    /// table with "字段超出范围"; a refused fill clears the builder.
    void set_dmo_settings(const DmoSettings& dmo_settings, double period = 4,
                          infrastructure::ExactInt max_windows = 100);
};

}  // namespace selka::adc
