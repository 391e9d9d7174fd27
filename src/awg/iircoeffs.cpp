#include "awg/iircoeffs.hpp"

#include <cstdint>

namespace selka::awg {

using namespace iircoeffs;
using infrastructure::dropOnFailure;

namespace {
constexpr std::int64_t kLen = 14;
}

Iircoeffs::Iircoeffs(const infrastructure::BoardOptions& kwargs) : Generator(kLen, kwargs) {}

void Iircoeffs::set_param(ExactInt channel, ExactInt filter_num) {
    // OR never clears a bit, so the byte fits only when both parts do; a section
    // number of 64 or more (or a negative one) is refused without shifting it,
    // which could push its high bits out of the word.
    const std::int64_t section = filter_num.value();
    const std::int64_t shifted = section >= 0 && section <= 63 ? section << 2 : -1;
    setField(SET_PARAM, channel.value() | shifted);
}

void Iircoeffs::set_coe(const FieldValue& coe_b0_real, const FieldValue& coe_b1_real, const FieldValue& coe_a1_real) {
    dropOnFailure(*this, [&] {
        coe_b0_real.visit([&](auto v) { setWord(B0_QUAN, v); });
        coe_b1_real.visit([&](auto v) { setWord(B1_QUAN, v); });
        coe_a1_real.visit([&](auto v) { setWord(A1_QUAN, v); });
    });
}

}  // namespace selka::awg
