// The pulse timing reply and its table.
#include "awg/pulsetimer.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    static awg::Pulsetimer timer({.logger = fuzz::quietLogger()});
    fuzz::expectErrors([&] {
        auto table = timer.phasePulse(ByteView(data, size));
        // The reply may decode to a table or to something else; only a TextTable is printed, so
        // its formatting also runs.
        if (auto* t = std::get_if<TextTable>(&table)) (void)t->str();
    });
    return 0;
}
