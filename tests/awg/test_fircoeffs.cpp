/*
 * Checks how Fircoeffs builds a 294-byte command. set_param writes the channel into byte 0.
 * set_coe quantises up to 73 taps to 24-bit two's complement with 20 fractional bits, one tap per
 * 4-byte slot from offset 2. getPayload returns the command and zeroes payload, and every refused
 * tap list zeroes it too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "awg/awg_test_util.hpp"
#include "awg/fircoeffs.hpp"

using namespace selka;
using namespace selka::awg;
using selka::awgtest::expectError;
using selka::awgtest::image;

namespace {
const Bytes kZero294(294, 0);
// One step of a quantised tap: taps are scaled by 2^20, so 1.0 becomes 0x100000 and the 24-bit
// range runs from -8.0 to 8 - 2^-20.
constexpr double kLsb = 1.0 / 1048576;
}  // namespace

class FircoeffsTest : public ::testing::Test {
protected:
    awgtest::CapturedLog cap;
    Fircoeffs f{cap.options()};

    void setCoe(const std::vector<double>& taps) { f.set_coe(taps); }
};

TEST_F(FircoeffsTest, ChannelAndOneTap) {
    EXPECT_EQ(f.getPayload(), kZero294);
    f.set_param(3);
    setCoe({1.0});
    EXPECT_EQ(f.getPayload(), image(294, {{0, "03"}, {2, "000010"}}));
    EXPECT_EQ(f.getPayload(), kZero294);
    expectError<AssertionError>([&] { f.set_param(256); }, "值超出范围(0~255)");
}

TEST_F(FircoeffsTest, TapQuantisation) {
    struct Case {
        double tap;
        const char* hex;
    };
    // Scaled taps round half to even. 2.5 LSB goes to 2 and 3.5 LSB to 4, both -1.5 and -2.5 LSB
    // go to -2 (fe ff ff), and -8388608.4 LSB rounds to the 0x800000 minimum.
    const Case cases[] = {
        {0.25, "000004"},
        {-0.25, "0000fc"},
        {-1.0, "0000f0"},
        {8388607 * kLsb, "ffff7f"},  // largest tap
        {-8.0, "000080"},            // smallest tap
        {2.5 * kLsb, "020000"},      // halves go to even
        {3.5 * kLsb, "040000"},
        {-2.5 * kLsb, "feffff"},
        {-1.5 * kLsb, "feffff"},
        {-1 * kLsb, "ffffff"},
        {-8388608.4 * kLsb, "000080"},
        {0.0, "000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tap);
        setCoe({c.tap});
        EXPECT_EQ(f.getPayload(), image(294, {{2, c.hex}}));
    }
}

TEST_F(FircoeffsTest, TapsLandInOrderFourBytesApart) {
    setCoe({});
    EXPECT_EQ(f.getPayload(), kZero294);

    setCoe({0.25, -0.25, 1.0});
    EXPECT_EQ(f.getPayload(), image(294, {{2, "000004 00 0000fc 00 000010"}}));

    std::vector<double> taps(73, -1 * kLsb);
    setCoe(taps);
    const Bytes full = f.getPayload();
    // Slot i holds tap i in bytes 2+4i to 4+4i, and byte 5+4i stays zero; 2 + 4*73 = 294, so the
    // 73rd slot ends the payload.
    for (std::size_t i = 0; i < 73; ++i) {
        EXPECT_EQ(full[2 + 4 * i], 0xff);
        EXPECT_EQ(full[5 + 4 * i], 0) << "reserved byte after slot " << i;
    }
    EXPECT_EQ(full[293], 0);
}

TEST_F(FircoeffsTest, RefusedTapDropsTheCommand) {
    struct Case {
        const char* what;
        std::vector<double> taps;
        const char* msg;  // nullptr: any error of the given kind
    };
    // In these cases taps above 24 bits get k24 up to 2047.9. From 2048 (2048 * 2^20 = 2^31), or
    // below -2048, the message becomes k32.
    const char* k24 = "coe设置错误，值需为-8.000 ~ 7.999999的浮点型";
    const char* k32 = "coe_b0设置错误，值需为-2048.000 ~ 2047.000的浮点型";
    const Case valueErrors[] = {
        // 24 bits only: these used to be sent as their low 24 bits, 8.0 aliasing -8.0
        {"8.0", {0.5, 8.0}, k24},
        {"just under 8 rounding up", {7.9999999}, k24},
        {"below -8", {-8.000001}, k24},
        {"16.0", {16.0}, k24},
        {"2047.9", {2047.9}, k24},
        {"2048", {0.5, 0.5, 2048.0}, k32},
        {"-2048.000001", {-2048.000001}, k32},
        {"1e300", {1e300}, k32},
        {"NaN", {0.5, std::nan("")}, nullptr},
    };
    for (const auto& c : valueErrors) {
        SCOPED_TRACE(c.what);
        f.set_param(1);
        if (c.msg)
            expectError<ValueError>([&] { setCoe(c.taps); }, c.msg);
        else
            EXPECT_THROW(setCoe(c.taps), ValueError);
        EXPECT_EQ(f.payload, kZero294);
    }
    f.set_param(1);
    // Infinity fails with OverflowError rather than ValueError, after NaN was refused with some
    // ValueError.
    EXPECT_THROW(setCoe({std::numeric_limits<double>::infinity()}), OverflowError);
    EXPECT_EQ(f.payload, kZero294);

    f.set_param(1);
    expectError<AssertionError>([&] { setCoe(std::vector<double>(74, 0.5)); }, "字段超出范围");
    EXPECT_EQ(f.payload, kZero294);
}
