#include "bdac/bdac_regbank_old.hpp"

namespace selka::bdac {

using namespace bdac_regbank_old;

namespace {
// Offset base + scale * ch; an index far outside the payload maps to -1 so
// the offset check refuses it instead of the multiplication overflowing.
std::int64_t offsetOf(std::int64_t base, std::int64_t scale, std::int64_t ch) {
    if (ch < -1000 || ch > 1000) return -1;
    return base + scale * ch;
}
}  // namespace

BDACRegbank_OLD::BDACRegbank_OLD(const infrastructure::BoardOptions& kwargs) : Generator(86, kwargs) {}

void BDACRegbank_OLD::setMode(ExactInt ch, const FieldValue& mode) {
    mode.visit([&](auto v) { setField(offsetOf(MODEBASE, 1, ch), v); });
}

void BDACRegbank_OLD::setBias(ExactInt ch, const FieldValue& bias) {
    bias.visit([&](auto v) { setThreeBytes(offsetOf(BIASBASE, 3, ch), v); });
}

Bytes BDACRegbank_OLD::Readback() {
    setField(READBACK, 1);
    return getPayload();
}

Bytes BDACRegbank_OLD::reset() {
    setField(RESET, 1);
    return getPayload();
}

}  // namespace selka::bdac
