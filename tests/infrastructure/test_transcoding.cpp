/*
 * Checks the fixed-width integer packers: each known value is packed, written as lowercase hex and
 * compared with the expected bytes, and each out-of-range value must raise PackingError. The
 * 3-byte forms take 32-bit input and keep three of its four bytes, so their accepted range is
 * wider than three bytes.
 */
#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "infrastructure/transcoding.hpp"

using namespace selka;
using namespace selka::infrastructure;

namespace {
// Lets every packer's std::array result be compared as text, whatever its width.
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) { return toHex(a); }
}  // namespace

TEST(Transcoding, KnownEncodings) {
    struct Case { std::string got, want; };
    // Negative values are two's complement: ito2bLE(-2) is 0xfffe, low byte first, so "feff";
    // ito3bLE(-8388609) is 0xff7fffff, and its low three bytes, low first, give "ffff7f".
    const Case cases[] = {
        {hex(uto2bLE(0x1234)), "3412"},
        {hex(uto2bBE(0x1234)), "1234"},
        {hex(ito2bLE(-2)), "feff"},
        {hex(ito2bBE(-2)), "fffe"},
        {hex(uto2bLE(65535)), "ffff"},
        {hex(uto3bLE(0x123456)), "563412"},
        {hex(uto3bBE(0x123456)), "123456"},
        // 3-byte forms keep three bytes of the 32-bit encoding without error
        {hex(uto3bLE(16777216)), "000000"},
        {hex(uto3bBE(0x12345678)), "345678"},
        {hex(ito3bLE(-1)), "ffffff"},
        {hex(ito3bLE(-8388608)), "000080"},
        {hex(ito3bLE(-8388609)), "ffff7f"},
        {hex(uto4bLE(0x12345678)), "78563412"},
        {hex(uto4bBE(0x12345678)), "12345678"},
        {hex(ito4bLE(-1)), "ffffffff"},
        {hex(uto8bLE(1)), "0100000000000000"},
        {hex(uto8bLE(18446744073709551615ULL)), "ffffffffffffffff"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Transcoding, OutOfRangeIsPackingError) {
    EXPECT_THROW(ito2bLE(32768), PackingError);
    EXPECT_THROW(ito2bLE(-32769), PackingError);
    EXPECT_THROW(uto2bLE(65536), PackingError);
    EXPECT_THROW(uto2bLE(-1), PackingError);
    // 4294967296 is one past the largest 32-bit unsigned value, the first input the 3-byte packer
    // refuses.
    EXPECT_THROW(uto3bLE(4294967296LL), PackingError);
    EXPECT_THROW(uto3bLE(-1), PackingError);
    EXPECT_THROW(ito3bLE(2147483648LL), PackingError);
    EXPECT_THROW(ito4bLE(2147483648LL), PackingError);
    EXPECT_THROW(uto4bLE(-1), PackingError);
    EXPECT_THROW(uto8bLE(-1), PackingError);
}
