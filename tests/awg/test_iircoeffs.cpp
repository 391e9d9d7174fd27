/*
 * Checks the 14-byte Iircoeffs command. Byte 0 packs channel and section, and set_coe writes three
 * 4-byte little-endian coefficients at offsets 2, 6 and 10. getPayload and refused calls both
 * leave payload zeroed.
 */
#include <gtest/gtest.h>

#include "awg/awg_test_util.hpp"
#include "awg/iircoeffs.hpp"

using namespace selka;
using namespace selka::awg;
using selka::awgtest::expectError;
using selka::awgtest::image;

namespace {
const Bytes kZero14(14, 0);
}

class IircoeffsTest : public ::testing::Test {
protected:
    awgtest::CapturedLog cap;
    Iircoeffs c{cap.options()};
};

TEST_F(IircoeffsTest, SectionCommand) {
    EXPECT_EQ(c.getPayload(), kZero14);
    c.set_param(2, 7);
    c.set_coe(268435456, -268435456, -1);
    EXPECT_EQ(c.getPayload(), image(14, {{0, "1e"}, {2, "00000010 000000f0 ffffffff"}}));
    EXPECT_EQ(c.payload, kZero14);

    // Signed and unsigned 32-bit values both encode: 2147483648 is 0x80000000, and 4294967295
    // matches -1 as ff ff ff ff.
    c.set_coe(2147483647, 2147483648LL, 4294967295LL);
    EXPECT_EQ(c.getPayload(), image(14, {{2, "ffffff7f 00000080 ffffffff"}}));
}

TEST_F(IircoeffsTest, ChannelAndSectionByte) {
    struct Case {
        int channel, section;
        std::uint8_t want;
    };
    // The byte is channel | section << 2, an OR rather than a sum. 2 and 7 give 28|2 = 0x1e, 5 and
    // 1 give 4|5 = 0x05, and 3 and 63 give 0xff.
    const Case cases[] = {{1, 3, 0x0d}, {3, 10, 0x2b}, {0, 10, 0x28}, {5, 1, 0x05}, {3, 63, 0xff}};
    for (const auto& k : cases) {
        c.set_param(k.channel, k.section);
        EXPECT_EQ(c.getPayload()[0], k.want) << k.channel << "/" << k.section;
    }
    // Large section numbers must not lose their high bits in the shift.
    for (auto [channel, section] : {std::pair<std::int64_t, std::int64_t>{0, 64}, {256, 0}, {-1, 1}, {0, -1},
                                    {1, 1LL << 62}, {1, (1LL << 62) + 16}, {0, INT64_MIN}})
        expectError<AssertionError>([&] { c.set_param(channel, section); }, "值超出范围(0~255)");
    EXPECT_EQ(c.payload, kZero14);
}

TEST_F(IircoeffsTest, RefusedCoefficientDropsTheCommand) {
    c.set_param(1, 1);
    expectError<ValueError>([&] { c.set_coe(1, 2, 4294967296LL); }, "值超出范围");
    EXPECT_EQ(c.payload, kZero14);
    c.set_param(1, 1);
    expectError<AssertionError>([&] { c.set_coe("000000", 0, 0); }, "值长度异常，仅限四个字节");
    EXPECT_EQ(c.payload, kZero14);
}
