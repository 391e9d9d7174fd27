/*
 * Each request method sets one field of the 56-byte packet and returns the packet through
 * getPayload(); parse_readback reads a reply without touching any builder.
 */
#include "adc/adc_fetch.hpp"

namespace selka::adc {

using namespace adc_fetch;

ADCFetch::ADCFetch(const infrastructure::BoardOptions& kwargs) : Generator(READBACK_SEND, kwargs) {}

Bytes ADCFetch::readback() {
    // READBACK is 0, the same value a zero-filled packet already holds.
    setField(READ, READBACK);
    return getPayload();
}

Bytes ADCFetch::readdata() {
    setField(READ, READDATA);
    return getPayload();
}

Bytes ADCFetch::reset() {
    setField(RESET, 1);
    return getPayload();
}

nlohmann::ordered_json ADCFetch::parse_readback(ByteView payload) {
    // An empty reply gives 0, so byte 0 is never read past the end.
    return {{"build", payload.empty() ? 0 : payload[0]}};
}

}  // namespace selka::adc
