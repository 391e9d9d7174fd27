// Integer and MAC texts: the host's int() of base 10 and 16, hexadecimal byte
// text, hexadecimal field text of the command builders, and both MAC readers.
#include <cstdlib>

#include "harness.hpp"
#include "support/bytes.hpp"
#include "infrastructure/generator.hpp"
#include "infrastructure/netif.hpp"
#include "support/pyfmt.hpp"
#include "infrastructure/transparent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    using namespace selka::infrastructure;
    const std::string_view text = fuzz::text(data, size);
    // Both bases read the same text; only errors are expected, and the value is not checked.
    for (int base : {10, 16}) fuzz::expectErrors([&] { (void)parseIntText(text, base); });
    fuzz::expectErrors([&] {
        const Bytes bytes = fromHex(text);
        // Bytes that fromHex accepts must come back unchanged through toHex and fromHex.
        if (fromHex(toHex(bytes)) != bytes) std::abort();
    });
    // Static, so it outlives each run; the clear call below keeps one input's fields from reaching
    // the next.
    static Generator builder(16, {.logger = fuzz::quietLogger()});
    fuzz::expectErrors([&] { builder.setField(0, text); });
    fuzz::expectErrors([&] { builder.setDoubleBytes(2, text, "big"); });
    builder.clear();
    fuzz::expectErrors([&] { (void)Mac2Byte(text); });
    fuzz::expectErrors([&] {
        const MacBytes mac = MacToBytes(text);
        // A MAC read from text must read back as the same bytes after being written out.
        if (MacToBytes(MacFromBytes(mac)) != mac) std::abort();
    });
    if (size == 6 && MacToBytes(MacFromBytes(ByteView(data, size))) != MacToBytes(MacFromBytes(ByteView(data, 6)))) {
        std::abort();
    }
    return 0;
}
