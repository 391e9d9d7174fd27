/*
 * Checks FunctionWaver, which samples a sine from its frequency, sample rate, amplitude, phase
 * percentage and bias into 16-bit codes. getTicks gives samplerate/freq samples per cycle, and
 * getContent holds the same codes, two bytes each. The tests also cover that numbers are kept in
 * the JSON form given, the rebuild through the class registry, and the refusal of values it cannot
 * play.
 */
#include "wave/functionwaver.hpp"

#include <gtest/gtest.h>

#include "wave/wave_testutil.hpp"

namespace selka::wave {
namespace {

using Codes = std::vector<std::int16_t>;

TEST(FunctionWaverTest, OneCycleIsOnePeriodOfTheSine) {
    // Rate 4 over frequency 1 gives 4 samples per cycle, at 0, 90, 180 and 270 degrees: times
    // 1000, that is 0, 1000, 0 and -1000, each within 1 for rounding. 2.5 cycles give 10 ticks and
    // 20 bytes.
    FunctionWaver quarter("q", 1, 4, 1000, 0, 0);
    EXPECT_EQ(quarter.getTicks(1), 4);
    EXPECT_EQ(quarter.getTicks(2.5), 10);
    const Codes codes = quarter.getArray();
    ASSERT_EQ(codes.size(), 4u);
    const int expected[] = {0, 1000, 0, -1000};
    for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_NEAR(codes[i], expected[i], 1) << i;
    EXPECT_EQ(testutil::words(quarter.getContent()), codes);
    EXPECT_EQ(quarter.getContent(2.5).size(), 20u);

    // 25 percent of a period ahead, lifted by the bias, clipped at full scale.
    FunctionWaver shifted("s", 1, 4, 40000, 25, 100);
    // Sample 0 is 40000+100, clipped to 32767; sample 1 sits near the bias 100; sample 2 is
    // -39900, clipped to -32768.
    const Codes s = shifted.getArray();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0], 32767);
    EXPECT_NEAR(s[1], 100, 1);
    EXPECT_EQ(s[2], -32768);
}

TEST(FunctionWaverTest, KeepsItsNumbersAsGiven) {
    FunctionWaver f("f", 1e6, 2000000000, 0.5, 12.5, -3);
    EXPECT_EQ(f.cls(), "FunctionWaver");
    // dump shows the number kinds are kept: 1e6 stays a float and 2000000000 stays an integer.
    EXPECT_EQ(f.freq().dump(), "1000000.0");
    EXPECT_EQ(f.samplerate().dump(), "2000000000");
    EXPECT_EQ(f.amplitude(), Json(0.5));
    EXPECT_EQ(f.phasePercentage(), Json(12.5));
    EXPECT_EQ(f.bias(), Json(-3));
}

TEST(FunctionWaverTest, RebuiltFromARecordThroughItsClass) {
    const WaverClass* cls = Waver::staticClass().getWaverClassbyName("FunctionWaver");
    ASSERT_EQ(cls, &FunctionWaver::staticClass());
    // 800 over 100 gives 8 ticks per cycle.
    auto w = cls->makeFunctionWaver("g", 100, 800, 2000, 50, 1);
    const auto& f = dynamic_cast<const FunctionWaver&>(*w);
    EXPECT_EQ(f.name(), "g");
    EXPECT_EQ(f.getTicks(1), 8);
    EXPECT_EQ(f.phasePercentage(), Json(50));
}

TEST(FunctionWaverTest, RefusesValuesItCannotPlay) {
    // A zero frequency or a negative rate throws ValueError, a string or null where a number
    // belongs throws TypeError, and so does a negative cycle count with ValueError.
    EXPECT_THROW(FunctionWaver("f", 0, 4, 1, 0, 0), ValueError);
    EXPECT_THROW(FunctionWaver("f", 1, -4, 1, 0, 0), ValueError);
    EXPECT_THROW(FunctionWaver("f", "1", 4, 1, 0, 0), TypeError);
    EXPECT_THROW(FunctionWaver("f", 1, 4, nullptr, 0, 0), TypeError);
    FunctionWaver f("f", 1, 4, 1000, 0, 0);
    EXPECT_THROW(f.getArray(-1), ValueError);
}

}  // namespace
}  // namespace selka::wave
