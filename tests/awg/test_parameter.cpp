/*
 * Checks the 80-byte Parameter command. Byte 0 holds the channel and bytes 2 to 6 hold flag bits.
 * setValue writes a 2-, 4- or 8-byte little-endian field at the offset its key names and sets the
 * matching flag. Field values stay in payload until getPayload, but each setValue replaces the
 * flag bytes rather than adding to them. getPayload returns the command and zeroes payload, and
 * refused values zero it too.
 */
#include <gtest/gtest.h>

#include "awg/awg_test_util.hpp"
#include "awg/parameter.hpp"

using namespace selka;
using namespace selka::awg;
using namespace selka::awg::parameter;
using selka::awgtest::expectError;
using selka::awgtest::image;

namespace {
const Bytes kZero80(80, 0);
}

class ParameterTest : public ::testing::Test {
protected:
    awgtest::CapturedLog cap;
    Parameter p{cap.options()};
};

TEST_F(ParameterTest, ReadbackRequest) {
    EXPECT_EQ(p.pkt_len, 80);
    EXPECT_EQ(p.payload, kZero80);
    // A readback request sets bit 0 of byte 2 and bit 0 of byte 6, with the channel in byte 0.
    EXPECT_EQ(p.readback(), image(80, {{2, "01"}, {6, "01"}}));
    EXPECT_EQ(p.payload, kZero80);
    EXPECT_EQ(p.readback(3), image(80, {{0, "03"}, {2, "01"}, {6, "01"}}));
    EXPECT_THROW(p.readback(256), ValueError);
    EXPECT_EQ(p.payload, kZero80);
}

TEST_F(ParameterTest, OneFieldPerCommand) {
    struct Case {
        std::int64_t key;
        Parameter::FieldValue value;
        int channel;
        double width;
        Bytes want;
    };
    // The flag bit for key k is (k - 6) / 2, counted from bit 0 of byte 2. So AMPLITUDE at 8 is
    // bit 1 (02), key 22 is bit 8 (byte 3, 01) and key 70 is bit 32 (byte 6, 01). An 8-byte field
    // uses the bit one lower, so key 60 is bit 26, which is 04 in byte 5.
    const Case cases[] = {
        {AMPLITUDE, 32768, 1, 2, image(80, {{0, "01"}, {2, "02"}, {8, "0080"}})},
        {OFFSET, -16384, 0, 2, image(80, {{2, "04"}, {10, "00c0"}})},
        {OFFSET, -1, 0, 2, image(80, {{2, "04"}, {10, "ffff"}})},
        {RESET_TRIGGER, 1, 0, 2, image(80, {{2, "08"}, {12, "0100"}})},
        {DDS_FREQ, 0x12345678, 2, 4, image(80, {{0, "02"}, {2, "10"}, {14, "78563412"}})},
        {DDS_FREQ, "78563412", 2, 4.0, image(80, {{0, "02"}, {2, "10"}, {14, "78563412"}})},
        {DDS_PHASE, 1 << 22, 0, 4, image(80, {{2, "40"}, {18, "00004000"}})},
        // An 8-byte field flags the word before it: byte 2 bit 7, not byte 3 bit 0.
        {OUTPUT_FREQ, 1LL << 48, 0, 8, image(80, {{2, "80"}, {22, "0000000000000100"}})},
        {22, 5, 0, 2, image(80, {{3, "01"}, {22, "0500"}})},
        {24, 5, 0, 2, image(80, {{3, "02"}, {24, "0500"}})},
        {54, 5, 0, 2, image(80, {{5, "01"}, {54, "0500"}})},
        {70, 1, 0, 2, image(80, {{6, "01"}, {70, "0100"}})},  // flags beyond 68 land in byte 6
        {78, 1, 0, 2, image(80, {{6, "10"}, {78, "0100"}})},
        {60, 7, 255, 8, image(80, {{0, "ff"}, {5, "04"}, {60, "0700000000000000"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        p.setValue(c.key, c.value, c.channel, c.width);
        EXPECT_EQ(p.getPayload(), c.want);
        EXPECT_EQ(p.payload, kZero80);
    }
}

TEST_F(ParameterTest, ValidByteIsReplacedNotCombined) {
    p.setValue(AMPLITUDE, 100, 0);
    p.setValue(OFFSET, 200, 0);
    // Only OFFSET's flag 04 remains, yet AMPLITUDE's 100 at offset 8 still goes out beside
    // OFFSET's 200 at 10.
    EXPECT_EQ(p.getPayload(), image(80, {{2, "04"}, {8, "6400"}, {10, "c800"}}));
}

TEST_F(ParameterTest, RefusedValuesLeaveNoCommandBehind) {
    struct Case {
        const char* what;
        std::function<void()> run;
        std::string msg;
    };
    // An 8-byte value of 2^48 is accepted, but 2^48 + 1 is refused.
    const Case valueErrors[] = {
        {"width 3", [&] { p.setValue(AMPLITUDE, 100, 5, 3); }, "字节长度设置错误，需为2,4,8"},
        {"width 2.5", [&] { p.setValue(AMPLITUDE, 100, 5, 2.5); }, "字节长度设置错误，需为2,4,8"},
        {"2^48 + 1", [&] { p.setValue(OUTPUT_FREQ, (1LL << 48) + 1, 0, 8); }, "值超出范围"},
        {"2 bytes 65536", [&] { p.setValue(AMPLITUDE, 65536, 0); }, "值超出范围(0~65535)"},
        {"4 bytes 2^32", [&] { p.setValue(DDS_FREQ, 1LL << 32, 0, 4); }, "值超出范围"},
    };
    for (const auto& c : valueErrors) {
        SCOPED_TRACE(c.what);
        expectError<ValueError>(c.run, c.msg);
        EXPECT_EQ(p.payload, kZero80);
    }
    // Keys must be even and at least 6, and the field must end within the 80 bytes; an 8-byte
    // field at 6 would need the flag bit below bit 0.
    const Case assertions[] = {
        {"odd key", [&] { p.setValue(7, 5, 0); }, "字段超出范围"},
        {"key below the flags", [&] { p.setValue(4, 5, 0); }, "字段超出范围"},
        {"8 bytes at 6", [&] { p.setValue(6, 5, 0, 8); }, "字段超出范围"},
        {"field past the end", [&] { p.setValue(79, 5, 0); }, "字段超出范围"},
        {"enable(4)", [&] { p.enable(4); }, "字段超出范围"},
        {"enable(7)", [&] { p.enable(7); }, "字段超出范围"},
        {"enable(80)", [&] { p.enable(80); }, "字段超出范围"},
    };
    for (const auto& c : assertions) {
        SCOPED_TRACE(c.what);
        expectError<AssertionError>(c.run, c.msg);
        EXPECT_EQ(p.payload, kZero80);
    }

    // A bad channel is refused before anything changes.
    p.setValue(AMPLITUDE, 1, 0);
    const Bytes before = p.payload;
    EXPECT_THROW(p.setValue(OFFSET, 1, 256), ValueError);
    EXPECT_THROW(p.setValue(OFFSET, 1, -1), ValueError);
    EXPECT_EQ(p.payload, before);
}

TEST(ParameterNames, DecodeOptName) {
    // Only the five keys with names map to them; RESET_TRIGGER, OUTPUT_FREQ and any other key give
    // unknown.
    const std::pair<int, const char*> cases[] = {
        {READBACK, "readback"}, {AMPLITUDE, "amplitude"}, {OFFSET, "offset"}, {DDS_FREQ, "dds_fd"},
        {DDS_PHASE, "phase"},   {RESET_TRIGGER, "unknown"}, {OUTPUT_FREQ, "unknown"}, {-1, "unknown"},
    };
    for (const auto& [key, name] : cases) EXPECT_EQ(Parameter::decodeOptName(key), name) << key;
}
