// The bias DAC status reply, decoded for both board objects.
#include "bdac/vornbdac.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    const ByteView reply(data, size);
    fuzz::expectErrors([&] {
        const bdac::BdacReadback a = bdac::decodeStatus(reply, size % 2 == 0);
        const bdac::BdacReadback b = bdac::decodeStatusOld(reply);
        // Both read the same count bytes.
        const auto& raw = std::get<Bytes>(b.count);
        const std::int64_t n = std::get<std::int64_t>(a.count);
        for (std::size_t i = 0; i < 4; ++i)
            if (raw[i] != static_cast<std::uint8_t>(n >> (8 * i))) std::abort();
    });
    return 0;
}
