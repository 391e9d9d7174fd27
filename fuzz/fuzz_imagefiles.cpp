// The AWG board object's readers of stored images: an SRAM description with
// its data file, a data file alone, and a jump-table file. Input as for
// fuzz_sram: the description text, a NUL byte, the data file's bytes, with
// "%MD5%" in the description replaced by the data file's digest. The whole
// input is also read as a jump-table file.
#include <string>

#include "awg/vornfpga.hpp"
#include "harness.hpp"
#include "sram/md5sum.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    std::string_view rest = fuzz::text(data, size);
    std::string description(fuzz::takeUntil(rest, '\0'));
    const auto dataPath = fuzz::writeScratch("image.sram", rest);
    const std::string digest = sram::md5sum(dataPath);
    for (std::size_t at = description.find("%MD5%"); at != std::string::npos; at = description.find("%MD5%", at)) {
        description.replace(at, 5, digest);
        at += digest.size();
    }
    const auto descPath = fuzz::writeScratch("image.json", description);
    fuzz::expectErrors([&] {
        const auto image = awg::SRAMreader(descPath);
        if (image && (image->size() != rest.size() || image->size() % 1024 != 0)) std::abort();
    });
    fuzz::expectErrors([&] { (void)awg::SRAMreader(dataPath); });
    const auto jtPath = fuzz::writeScratch("image.jt", fuzz::text(data, size));
    fuzz::expectErrors([&] {
        const auto table = awg::JTreader(jtPath);
        if (table && !std::equal(table->begin(), table->end(), data, data + size)) std::abort();
    });
    return 0;
}
