/*
 * Fills the fields of the 17-byte current-protocol registry command: each setter unpacks its
 * FieldValue and hands it to the Generator's one-byte or three-byte field writer at that field's
 * fixed offset.
 */
#include "bdac/bdac_regbank.hpp"

namespace selka::bdac {

using namespace bdac_regbank;

BDACRegbank::BDACRegbank(const infrastructure::BoardOptions& kwargs) : Generator(17, kwargs) {}

void BDACRegbank::setChannel(const FieldValue& ch) {
    ch.visit([&](auto v) { setField(CHANNELBASE, v); });
}

void BDACRegbank::setMode(const FieldValue& mode) {
    mode.visit([&](auto v) { setField(MODEBASE, v); });
}

void BDACRegbank::setBias(const FieldValue& bias) {
    bias.visit([&](auto v) { setThreeBytes(BIAS, v); });
}

void BDACRegbank::setTriggerTimes(const FieldValue& triggerTimes) {
    triggerTimes.visit([&](auto v) { setThreeBytes(TRIGGER_TIMES, v); });
}

}  // namespace selka::bdac
