/*
 * Builds the 80-byte parameter command. setValue and readback store the channel byte, write one
 * field and set that field's valid bit through enable, in the bytes from offset 2. decodeOptName
 * maps field offsets to log names. setValue's field write runs inside dropOnFailure, after the
 * channel byte is stored.
 */
#include "awg/parameter.hpp"

namespace selka::awg {

using namespace parameter;
using infrastructure::dropOnFailure;
using infrastructure::storeByte;

namespace {
constexpr std::int64_t kLen = 80;
constexpr std::int64_t kValidBytes = 2;
constexpr std::int64_t kFirstFlagged = 6;
}  // namespace

const std::map<std::int64_t, std::string> Parameter::opt_name_dict = {
    {6, "readback"}, {8, "amplitude"}, {10, "offset"}, {14, "dds_fd"}, {18, "phase"},
};

Parameter::Parameter(const infrastructure::BoardOptions& kwargs) : Generator(kLen, kwargs) {}

void Parameter::enable(ExactInt key_) {
    const std::int64_t key = key_;
    check(key >= kFirstFlagged && key <= pkt_len - 1 && key % 2 == 0, "字段超出范围");
    const std::int64_t index = (key - kFirstFlagged) / 16;
    // Each valid byte covers eight consecutive even offsets from 6. Key 14 gives index 0, bit 4
    // (0x10 in byte 2); key 22 gives index 1, bit 0 (0x01 in byte 3).
    const std::int64_t bit = ((key - kFirstFlagged) / 2) % 8;
    setField(kValidBytes + index, 1 << bit);
}

Bytes Parameter::readback(ExactInt channel) {
    storeByte(payload, CHANNEL, channel);  // refuses before any byte changes
    // The request byte is set directly, then flagged like any other field.
    payload[READBACK] = 1;
    enable(READBACK);
    return getPayload();
}

void Parameter::setValue(std::int64_t key, const FieldValue& value, ExactInt channel, double width) {
    storeByte(payload, CHANNEL, channel);  // refuses before any byte changes
    dropOnFailure(*this, [&] {
        if (width == 2) {
            value.visit([&](auto v) { setDoubleBytes(key, v); });
            enable(key);
        } else if (width == 4) {
            value.visit([&](auto v) { setWord(key, v); });
            enable(key);
        } else if (width == 8) {
            // An 8-byte field is flagged by the word just before it.
            value.visit([&](auto v) { setLongLong(key, v); });
            // Key 14 with width 8, for example, sets the valid bit of offset 12.
            enable(key - 2);
        } else {
            throw ValueError("字节长度设置错误，需为2,4,8");
        }
    });
}

std::string Parameter::decodeOptName(std::int64_t key) {
    const auto it = opt_name_dict.find(key);
    return it == opt_name_dict.end() ? "unknown" : it->second;
}

}  // namespace selka::awg
