// The registry readback reply, as the board object hands it to the registry.
#include "awg/registry.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    static awg::Registry registry({.logger = fuzz::quietLogger()});
    fuzz::expectErrors([&] {
        const awg::StatusReply r = registry.parseReadBack(ByteView(data, size));
        (void)r.dump();
    });
    return 0;
}
