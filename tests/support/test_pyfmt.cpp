// The host's number texts and arithmetic: float repr, floor division and
// modulo, half-to-even rounding, and integer text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/errors.hpp"
#include "support/pyfmt.hpp"

using namespace selka;

TEST(FloatRepr, MatchesHostText) {
    struct Case { double v; const char* want; };
    // The cases cover signed zero, whole numbers keeping ".0", exponent form from 1e16 up and
    // below 1e-4, and exponents written with a sign and at least two digits.
    const Case cases[] = {
        {0.0, "0.0"},        {-0.0, "-0.0"},      {1.0, "1.0"},          {0.1, "0.1"},
        {2e9, "2000000000.0"}, {6.08e9, "6080000000.0"}, {1e16, "1e+16"}, {1.5e20, "1.5e+20"},
        {9999999999999998.0, "9999999999999998.0"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
        {1.2345e-7, "1.2345e-07"}, {4e-9, "4e-09"}, {-2.5, "-2.5"}, {123456.789, "123456.789"},
        {1.0 / 3.0, "0.3333333333333333"}, {32767.0, "32767.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(floatRepr(c.v), c.want) << c.want;
    // NaN is checked on its own and prints as "nan".
    EXPECT_EQ(floatRepr(std::nan("")), "nan");
}

TEST(PyArith, FloorAndRound) {
    // Division rounds toward negative infinity: -7 divided by 2 is -4 and -7 mod 2 is 1; the
    // remainder takes the divisor's sign, so 7 mod -2 is -1. The same holds for doubles.
    EXPECT_EQ(floor_div(std::int64_t{-7}, std::int64_t{2}), -4);
    EXPECT_EQ(floor_mod(std::int64_t{-7}, std::int64_t{2}), 1);
    EXPECT_EQ(floor_mod(std::int64_t{7}, std::int64_t{-2}), -1);
    EXPECT_EQ(floor_div(-7.5, 2.0), -4.0);
    EXPECT_EQ(floor_mod(-7.5, 2.0), 0.5);
    EXPECT_THROW(floor_div(std::int64_t{1}, std::int64_t{0}), ZeroDivisionError);
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // INT64_MIN mod -1 gives 0 without trapping. INT64_MIN floor-divided by -1 would be 2^63, one
    // past the maximum, so it throws OverflowError, while kMin+1 still fits.
    EXPECT_EQ(floor_mod(kMin, std::int64_t{-1}), 0);
    EXPECT_EQ(floor_div(kMin + 1, std::int64_t{-1}), std::numeric_limits<std::int64_t>::max());
    EXPECT_THROW(floor_div(kMin, std::int64_t{-1}), OverflowError);
    // Ties go to the even integer: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. NaN throws
    // ValueError, and 1e300, which is past int64, throws OverflowError.
    EXPECT_EQ(roundHalfEven(2.5), 2);
    EXPECT_EQ(roundHalfEven(3.5), 4);
    EXPECT_EQ(roundHalfEven(-2.5), -2);
    EXPECT_EQ(truncToInt(-2.7), -2);
    EXPECT_THROW(roundHalfEven(std::nan("")), ValueError);
    EXPECT_THROW(roundHalfEven(1e300), OverflowError);
}

TEST(PyArith, IntegerTextLikeTheHostReader) {
    struct Case { const char* text; int base; std::int64_t want; };
    // Accepted: whitespace around the number, a sign, single underscores between digits, a 0x
    // prefix in base 16 even with an underscore after it, and hex digits of either case.
    const Case ok[] = {
        {" 42\n", 10, 42}, {"-7", 10, -7}, {"+1_000", 10, 1000}, {"0x1F", 16, 31}, {"0x_ff", 16, 255},
        {"aB", 16, 171}, {"-0", 16, 0}, {"99999999999999999999999", 10, std::int64_t{1} << 62},
    };
    for (const auto& c : ok) EXPECT_EQ(parseIntText(c.text, c.base), c.want) << c.text;
    // Refused in base 10: empty or blank text, doubled, leading or trailing underscores, a prefix
    // with no digits, trailing letters, a decimal point and two signs.
    for (const char* bad : {"", " ", "1__0", "_1", "1_", "0x", "12a", "1.0", "--1"}) {
        EXPECT_THROW(parseIntText(bad, 10), ValueError) << bad;
    }
    EXPECT_THROW(parseIntText("g", 16), ValueError);
    try {
        parseIntText("x1", 10);
    } catch (const ValueError& e) {
        // The message quotes the base and the original text.
        EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'x1'");
    }
}
