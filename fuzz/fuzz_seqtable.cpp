// The jump-table file reader. A file it takes must come back as its image
// byte for byte; the entry texts and the printed tables must not fail.
#include <cstdlib>
#include <sstream>

#include "harness.hpp"
#include "seqtable/seqtable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    static seqtable::Seqtable table({.logger = fuzz::quietLogger()});
    const auto path = fuzz::writeScratch("table.jt", fuzz::text(data, size));
    bool read = false;
    fuzz::expectErrors([&] {
        table.parseSeqtable(path);
        read = true;
    });
    if (read) {
        const Bytes image = table.getSeqtableContent();
        if (image != Bytes(data, data + size)) std::abort();  // the image must equal the file
        fuzz::expectErrors([&] {
            std::ostringstream out;
            (void)table.print(out);
            (void)table.getSeqTable().dump();
        });
    }
    // an operation word on its own
    fuzz::expectErrors([&] { (void)seqtable::Seqtable::decode(ByteView(data, size)); });
    return 0;
}
