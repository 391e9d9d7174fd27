// Bias DAC memory content (3-byte operation words, least significant byte
// first, as the board's memory receives them) read back into an action table:
// every word is decoded and appended again, the re-encoded bytes must equal the
// input, and the table is listed and printed. The first eight bytes also go to
// decode as one arbitrary code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "bdac/action_table.hpp"
#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using selka::bdac::ActionTable;
    selka::fuzz::expectErrors([&] {
        if (size >= 8) {
            std::int64_t code = 0;
            std::memcpy(&code, data, sizeof code);
            if (ActionTable::decode(code).empty()) std::abort();
        }
        ActionTable table;
        const std::size_t words = size / 3;
        for (std::size_t i = 0; i < words; ++i) {
            const std::uint32_t word = static_cast<std::uint32_t>(data[3 * i]) |
                                       static_cast<std::uint32_t>(data[3 * i + 1]) << 8 |
                                       static_cast<std::uint32_t>(data[3 * i + 2]) << 16;
            table.insertOpt(static_cast<std::int64_t>(word >> 20), static_cast<std::int64_t>(word & 0xFFFFF));
        }
        const selka::Bytes bytes = table.getOptTableBytes();
        if (bytes.size() != 3 * words || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
        const auto rows = table.getOptTableDict();
        if (rows.size() != words) std::abort();
        for (std::size_t i = 0; i < words; ++i) {
            const std::string code = fmt::format("0x {:02x}{:02x}{:02x}", data[3 * i + 2], data[3 * i + 1], data[3 * i]);
            if (rows[i].opt_code != code || rows[i].opt_key != ActionTable::decode(data[3 * i + 2] >> 4)) std::abort();
        }
        std::ostringstream out;
        table.printOptTable(out);
    });
    return 0;
}
