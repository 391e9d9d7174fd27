// Board status replies: the decoded record, the table for people, the
// registry's readback and its printed table.
#include <sstream>

#include "awg/registry.hpp"
#include "awg/status.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    const ByteView reply(data, size);
    static awg::Registry registry({.logger = fuzz::quietLogger()});
    fuzz::expectErrors([&] { (void)awg::parseStatus(reply); });
    fuzz::expectErrors([&] { (void)awg::statusTable(reply).str(); });
    fuzz::expectErrors([&] {
        std::ostringstream out;
        registry.showReadBack(reply, out);
    });
    return 0;
}
