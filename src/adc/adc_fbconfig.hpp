#pragma once
// The 320-byte feedback table: 20 slots of state-discrimination parameters
// (rotation centre, rotation angle, threshold) of demodulated IQ points.
#include <cstdint>
#include <vector>

#include "infrastructure/generator.hpp"
#include "infrastructure/options.hpp"

namespace selka::adc {

namespace adc_fbconfig {
/// Length of the table.
inline constexpr int FEEDBACK = 320;
/// Field offsets within a 16-byte slot.
inline constexpr int CENTER_I = 0;
inline constexpr int CENTER_Q = 4;
inline constexpr int COS = 8;
inline constexpr int SIN = 10;
inline constexpr int DIS_VALUE = 12;
}  // namespace adc_fbconfig

/// Builder of the feedback table.
class FeedBack : public infrastructure::Generator {
public:
    /// A zero-filled 320-byte table; the logger as Generator takes it.
    explicit FeedBack(const infrastructure::BoardOptions& kwargs = {});

    /// Writes slot i for every entry i of `center_i`: centre I and Q (4 bytes),
    /// cos and sin (2 bytes), threshold (4 bytes), all most significant byte
    /// first; the other lists are read at the same indexes (IndexError "list
    /// index out of range" when one is shorter). A 21st slot is refused with
    /// "字段超出范围"; values out of a field's range with the setters' errors.
    /// A refused fill clears the builder.
    void set_feedback(const std::vector<std::int64_t>& center_i, const std::vector<std::int64_t>& center_q,
                      const std::vector<std::int64_t>& cos, const std::vector<std::int64_t>& sin,
                      const std::vector<std::int64_t>& dis_value);
};

}  // namespace selka::adc
