/*
 * Fills the 7-byte reset and readback command through the Generator's field writers; setReset only
 * sets the flag, while the other two setters write whatever value the caller passes.
 */
#include "bdac/bdac_reset.hpp"

namespace selka::bdac {

using namespace bdac_reset;

BDACReset::BDACReset(const infrastructure::BoardOptions& kwargs) : Generator(7, kwargs) {}

void BDACReset::setReset() { setField(RESET, 1); }

void BDACReset::setReadback(const FieldValue& readback_mode) {
    readback_mode.visit([&](auto v) { setField(READBACK, v); });
}

void BDACReset::setNumofcycles(const FieldValue& numofcycles) {
    numofcycles.visit([&](auto v) { setDoubleBytes(NUMOFCYCLES, v); });
}

}  // namespace selka::bdac
