#include "awg/fircoeffs.hpp"

#include <cmath>
#include <cstdint>

#include "support/pyfmt.hpp"

namespace selka::awg {

using namespace fircoeffs;
using infrastructure::dropOnFailure;

namespace {
constexpr std::int64_t kLen = 294;
constexpr double kQ20 = 1048576.0;
constexpr std::int64_t kSlotStride = 4;
constexpr double kTapMin = -8388608.0;  // -2^23, the 24-bit two's-complement range
constexpr double kTapMax = 8388607.0;

// Q20 value of one tap: nearest integer, halves to even.
std::int64_t quantise(double tap) {
    const double scaled = tap * kQ20;
    if (!std::isfinite(scaled)) return roundHalfEven(scaled);  // raises the conversion error
    const double q = std::nearbyint(scaled);
    if (q < -2147483648.0 || q > 2147483647.0) throw ValueError("coe_b0设置错误，值需为-2048.000 ~ 2047.000的浮点型");
    // The slot holds 24 bits; a larger tap would reach the board as another number.
    if (q < kTapMin || q > kTapMax) throw ValueError("coe设置错误，值需为-8.000 ~ 7.999999的浮点型");
    return static_cast<std::int64_t>(q);
}
}  // namespace

Fircoeffs::Fircoeffs(const infrastructure::BoardOptions& kwargs) : Generator(kLen, kwargs) {}

void Fircoeffs::set_param(const FieldValue& channel) {
    channel.visit([&](auto v) { setField(SET_PARAM, v); });
}

void Fircoeffs::set_coe(std::span<const double> coe_array) {
    dropOnFailure(*this, [&] {
        for (std::size_t i = 0; i < coe_array.size(); ++i)
            setThreeBytes(COE_ARRAY + kSlotStride * static_cast<std::int64_t>(i), quantise(coe_array[i]));
    });
}

}  // namespace selka::awg
