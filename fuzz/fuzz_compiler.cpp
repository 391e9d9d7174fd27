// The segment program file of the jump-table compiler, compiled over a fixed
// SRAM layout.
#include "harness.hpp"
#include "seqtable/compiler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    const auto path = fuzz::writeScratch("program.json", fuzz::text(data, size));
    static seqtable::Compiler compiler(sram::AddressList{{"A", {64, 79}}, {"blank_A", {80, 83}}, {"B", {84, 99}}});
    fuzz::expectErrors([&] {
        const auto table = compiler.compile(path.string());
        (void)table->getSeqtableContent();
    });
    return 0;
}
