/*
 * Decodes the board's status reply twice over: into an ordered JSON object and into a three-column
 * table of the status block. Both read the block through the same kBlock list and readBlockField,
 * so they agree on offsets, widths and bounds. One-byte fields must lie inside the reply, while
 * multi-byte fields decode from whatever part of them is present.
 */
#include "awg/status.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "awg/registry.hpp"
#include "support/errors.hpp"

namespace selka::awg {

namespace {
using namespace registry;

// Unsigned little-endian value of the bytes of [off, off + width) that the
// reply holds; a field cut short by the end decodes from what is there.
std::int64_t readLE(ByteView reply, std::size_t off, std::size_t width) {
    // Bytes are taken from the last one down, so byte off ends up least significant: bytes 34 12
    // give 0x1234. If off lies past the end, end is below off, the loop does not run and the
    // result is 0.
    std::uint64_t v = 0;
    const std::size_t end = std::min(reply.size(), off + width);
    for (std::size_t i = end; i > off; --i) v = (v << 8) | reply[i - 1];
    return static_cast<std::int64_t>(v);
}

std::int64_t readByte(ByteView reply, std::size_t off) {
    // One-byte fields have no fallback: a reply that ends before them raises IndexError.
    if (off >= reply.size()) throw IndexError("index out of range");
    return reply[off];
}

// rel is the offset from READBACK_OFFSET, and width is the field size in bytes.
struct BlockField {
    const char* name;
    int rel;
    int width;
};

// The status block in the order it is decoded and shown.
constexpr BlockField kBlock[] = {
    {"BUILD", BUILD, 1},
    {"SYNC_FAIL", SYNC_FAIL, 1},
    {"FAIL_TIME", FAIL_TIME, 2},
    {"CNT_VALUE_OUT", CNT_VALUE_OUT, 2},
    {"MEM_OUT_CNTA", MEM_OUT_CNTA, 2},
    {"MEM_OUT_CNTB", MEM_OUT_CNTB, 2},
    {"MEM_OUT_CNTC", MEM_OUT_CNTC, 2},
    {"MEM_OUT_CNTD", MEM_OUT_CNTD, 2},
    {"LED_SHIN_CNT", LED_SHIN_CNT, 4},
};

std::int64_t readBlockField(ByteView reply, const BlockField& f) {
    const auto off = static_cast<std::size_t>(READBACK_OFFSET + f.rel);
    return f.width == 1 ? readByte(reply, off) : readLE(reply, off, static_cast<std::size_t>(f.width));
}
}  // namespace

StatusReply parseStatus(ByteView reply) {
    StatusReply m = StatusReply::object();
    auto ip = StatusReply::array();
    const auto ipStart = static_cast<std::size_t>(UDP_IP_READBACK);
    // Walks bytes 37 down to 34, so the array starts with byte 37; a reply that ends earlier gives
    // fewer than four elements.
    for (std::size_t i = std::min(reply.size(), ipStart + 4); i > ipStart; --i)
        ip.push_back(static_cast<std::int64_t>(reply[i - 1]));
    m["UDP_IP"] = std::move(ip);
    // Bytes 48 and 49, with byte 48 as the low one.
    m["TRIGGER_CNT"] = readLE(reply, TRIGGER_CNT, 2);
    for (const auto& f : kBlock) m[f.name] = readBlockField(reply, f);
    return m;
}

TextTable statusTable(ByteView reply) {
    TextTable table({"字节", "字段", "字段值"});
    for (const auto& f : kBlock) {
        // Bytes are numbered from 1 here. Example: FAIL_TIME at rel 2 with width 2 is bytes 53..54
        // counted from 0, so it is labelled D(54-55).
        const int first = READBACK_OFFSET + f.rel + 1;
        const std::string label =
            f.width == 1 ? fmt::format("D({})", first) : fmt::format("D({}-{})", first, READBACK_OFFSET + f.rel + f.width);
        table.addRow({label, f.name, std::to_string(readBlockField(reply, f))});
    }
    return table;
}

}  // namespace selka::awg
