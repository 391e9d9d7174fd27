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
    // Shift as unsigned so that any section number is defined; out-of-range results are refused by setField.
    const auto shifted = static_cast<std::int64_t>(static_cast<std::uint64_t>(filter_num.value()) << 2);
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
