// The board's overflow report.
#include "awg/registry.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    // Static, so one registry serves every run; the whole input is the reply, and its errors are
    // expected.
    static awg::Registry registry({.logger = fuzz::quietLogger()});
    fuzz::expectErrors([&] { (void)registry.parseOverFlow(ByteView(data, size)); });
    return 0;
}
