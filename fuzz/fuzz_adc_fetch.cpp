// The digitizer's status reply: the first-byte reading of the request builder
// and the full decoding the driver's readback gives.
#include "adc/adc_fetch.hpp"
#include "adc/adc_regbank.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    const ByteView reply(data, size);
    fuzz::expectErrors([&] { (void)adc::ADCFetch::parse_readback(reply).dump(); });
    fuzz::expectErrors([&] { (void)adc::ADCRegbank::parseReadBack(reply).dump(); });
    return 0;
}
