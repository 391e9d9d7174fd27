/*
 * Turns readout windows into clock-period counts with ceilDiv and writes one 8-byte record per
 * window. The whole fill is guarded, so a refused record clears the builder.
 */
#include "adc/adc_settings.hpp"

#include <cmath>
#include <limits>

#include "infrastructure/builderargs.hpp"
#include "support/errors.hpp"

namespace selka::adc {

using namespace adc_settings;
using infrastructure::dropOnFailure;

std::int64_t ceilDiv(double value, double divisor) {
    if (divisor == 0) throw ZeroDivisionError("float division by zero");
    const double q = std::ceil(value / divisor);
    if (std::isnan(q)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(q)) throw OverflowError("cannot convert float infinity to integer");
    // Saturates past int64: a quotient of 2^63 or more, which the cast could not hold, gives the
    // int64 maximum.
    if (q >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (q < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(q);
}

ADCSettings::ADCSettings(std::int64_t pkt_len, const infrastructure::BoardOptions& kwargs)
    : Generator(pkt_len, kwargs) {}

void ADCSettings::set_dmo_settings(const DmoSettings& dmo_settings, double period, infrastructure::ExactInt max_windows) {
    dropOnFailure(*this, [&] {
        std::int64_t k = 0;
        for (const auto& [rdelay, rlength] : dmo_settings) {
            // A max_windows of 0 writes nothing; with the defaults, records land at offsets 0, 8,
            // … 792 of the 800 bytes.
            if (k >= max_windows.value()) break;
            const std::int64_t rdelay_time = ceilDiv(rdelay, period);
            const std::int64_t rlength_time = ceilDiv(rlength, period);
            // The fields are unsigned: a negative time would read back as a huge one.
            if (rdelay_time < 0) throw ValueError("值超出范围");
            if (rlength_time < 0) throw ValueError("值超出范围(0~65535)");
            // Both values are computed and checked before either field is written; record 2, for
            // example, puts its delay at 16 and its length at 20.
            setWord(DMO_RDELAY_BASE + k * DMO_WINDOW_SETTING_LEN, rdelay_time, "big");
            setDoubleBytes(DMO_RLENGTH_BASE + k * DMO_WINDOW_SETTING_LEN, rlength_time, "big");
            ++k;
        }
    });
}

}  // namespace selka::adc
