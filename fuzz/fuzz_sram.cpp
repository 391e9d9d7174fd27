// The SRAM description reader with its data file. Input: the description
// text, a NUL byte, the data file's bytes. The text "%MD5%" in the
// description becomes the data file's MD5 digest, so that inputs get past the
// digest check to the wave records. The byte image is not built: its size
// follows the cycle counts a description asks for, however large.
#include <string>

#include "harness.hpp"
#include "sram/md5sum.hpp"
#include "sram/sram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    std::string_view rest = fuzz::text(data, size);
    std::string description(fuzz::takeUntil(rest, '\0'));
    const std::string_view content = rest;
    const auto dataPath = fuzz::writeScratch("prog.sram", content);
    const std::string digest = sram::md5sum(dataPath);
    for (std::size_t at = description.find("%MD5%"); at != std::string::npos; at = description.find("%MD5%", at)) {
        description.replace(at, 5, digest);
        at += digest.size();
    }
    const auto path = fuzz::writeScratch("prog.json", description);
    static sram::Sram image({.logger = fuzz::quietLogger()});
    fuzz::expectErrors([&] {
        image.parseSram(path);
        (void)image.getSramTable();
    });
    return 0;
}
