#pragma once
// The AWG IIR section command (14 bytes): channel and section number, then the
// section's Q28 coefficients b0, b1 and a1.
#include "infrastructure/builderargs.hpp"
#include "infrastructure/generator.hpp"

namespace selka::awg {

namespace iircoeffs {
inline constexpr int SET_PARAM = 0;
inline constexpr int B0_QUAN = 2;
inline constexpr int B1_QUAN = 6;
inline constexpr int A1_QUAN = 10;
}  // namespace iircoeffs

/// Builder of the command that loads one IIR section of one channel.
class Iircoeffs : public infrastructure::Generator {
public:
    using ExactInt = infrastructure::ExactInt;
    using FieldValue = infrastructure::FieldValue;

    /// A zero-filled 14-byte command; logger as Generator takes it.
    explicit Iircoeffs(const infrastructure::BoardOptions& kwargs = {});

    /// Writes channel | (filter_num << 2) into byte 0, unmasked.
    void set_param(ExactInt channel, ExactInt filter_num);
    /// Writes the three quantised coefficients as 32-bit little-endian words;
    /// a failure drops the whole command.
    void set_coe(const FieldValue& coe_b0_real, const FieldValue& coe_b1_real, const FieldValue& coe_a1_real);
};

}  // namespace selka::awg
