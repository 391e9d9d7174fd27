#pragma once
// The AWG FIR coefficient command (294 bytes): a channel and 73 tap slots of
// 24-bit Q20 coefficients.
#include <span>

#include "infrastructure/builderargs.hpp"
#include "infrastructure/generator.hpp"

namespace selka::awg {

namespace fircoeffs {
inline constexpr int SET_PARAM = 0;
inline constexpr int COE_ARRAY = 2;
}  // namespace fircoeffs

/// Builder of the FIR coefficient command of one channel.
class Fircoeffs : public infrastructure::Generator {
public:
    using FieldValue = infrastructure::FieldValue;

    /// A zero-filled 294-byte command; logger as Generator takes it.
    explicit Fircoeffs(const infrastructure::BoardOptions& kwargs = {});

    /// Writes the channel byte.
    void set_param(const FieldValue& channel);
    /// Writes tap i, rounded half to even to Q20 (1.0 is 2^20), into slot i.
    /// A tap outside -8.0 .. just under 8.0 does not fit the 24-bit slot and is
    /// refused with ValueError; a failure drops the whole command.
    void set_coe(std::span<const double> coe_array);
};

}  // namespace selka::awg
