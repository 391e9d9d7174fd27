/*
 * Checks SampleWaver, which turns samples into 16-bit codes. Each sample is multiplied by the
 * amplitude (32767 by default), the offset is added, and the result is clipped to the int16 range
 * and truncated toward zero. With a non-zero rfsoc_flag it is then divided by four, rounding down.
 * getArray returns these codes for a cycle count, getContent returns them as little-endian bytes
 * with marker bits in bit 0, and getTicks gives their number. The tests also cover failures, the
 * JSON number forms of the settings, the count, and SampleWaverFormular built with + and scaled by
 * integers.
 */
#include "wave/samplewaver.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wave/wave_testutil.hpp"

namespace selka::wave {
namespace {

using testutil::words;
using Codes = std::vector<std::int16_t>;

// With the default amplitude these give 0.5*32767 = 16383.5, truncated to 16383, and so 16383,
// -16383, 32767, -32767.
const std::vector<double> kFour{0.5, -0.5, 1.0, -1.0};
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SampleWaverTest, CodesForCycleCounts) {
    struct Case {
        const char* what;
        std::vector<double> wave;
        SampleWaverOptions options;
        Cycle cycle;
        Codes codes;
    };
    // The tick count is cycles times length, cut to an integer. 2.5 cycles of 4 give 10. 0.29*100
    // is just under 29 as a double, so it gives 28. The 14-bit shift rounds down: -16383/4 gives
    // -4096 and 32767/4 gives 8191. In the fractional case, 0.25*4+0.5 = 1.5 becomes 1 and -0.5
    // becomes 0.
    const Case cases[] = {
        {"defaults", kFour, {}, 1, {16383, -16383, 32767, -32767}},
        {"14-bit shift", kFour, {.rfsoc_flag = 1}, 1, {4095, -4096, 8191, -8192}},
        {"clipped above", {1.0}, {.offset = 100}, 1, {32767}},
        {"clipped below", {-1.0}, {.offset = -100}, 1, {-32768}},
        {"infinities clip", {kInf, -kInf}, {}, 1, {32767, -32768}},
        {"truncation toward zero", {-16383.5, 16383.5, -0.9, 0.9}, {.amplitude = 1}, 1,
         {-16383, 16383, 0, 0}},
        {"clip then truncate", {-32768.9, 32767.9}, {.amplitude = 1}, 1, {-32768, 32767}},
        {"shift after clip", {2.0, -2.0}, {.rfsoc_flag = 0.5}, 1, {8191, -8192}},
        {"fractional amplitude and offset", {0.25, -0.25}, {.amplitude = 4.0, .offset = 0.5}, 1,
         {1, 0}},
        {"2.5 cycles", kFour, {}, 2.5,
         {16383, -16383, 32767, -32767, 16383, -16383, 32767, -32767, 16383, -16383}},
        {"whole cycles", {0.5, -0.5}, {}, 3, {16383, -16383, 16383, -16383, 16383, -16383}},
        {"no cycle", kFour, {}, 0, {}},
        {"no samples", {}, {}, 5, {}},
        {"0.29 cycles of 100 samples", std::vector<double>(100, 1.0), {}, 0.29,
         Codes(28, 32767)},
    };
    for (const auto& c : cases) {
        SampleWaver w(c.wave, c.options);
        const Codes codes = w.getArray(c.cycle);
        EXPECT_EQ(codes, c.codes) << c.what;
        // For each case the tick count equals the number of codes.
        EXPECT_EQ(w.getTicks(c.cycle), static_cast<std::int64_t>(c.codes.size())) << c.what;
        // Without a marker the content is the same codes, little-endian.
        EXPECT_EQ(words(w.getContent(c.cycle)), c.codes) << c.what;
    }
}

TEST(SampleWaverTest, ContentBytesAreLittleEndian) {
    SampleWaver w(kFour);
    // 16383 is 0x3fff and is written ff 3f; -16383 is 0xc001 and is written 01 c0.
    EXPECT_EQ(toHex(w.getContent()), "ff3f01c0ff7f0180");
    EXPECT_TRUE(w.getContent(0).empty());
}

// A marker element sets bit 0 when it is non-zero and never touches the
// other bits; played samples past the marker's end get bit 0 cleared.
TEST(SampleWaverTest, MarkersSetBitZeroOnly) {
    struct Case {
        const char* what;
        std::vector<double> wave;
        double amplitude;
        double rfsoc;
        std::vector<double> marker;
        Cycle cycle;
        Codes codes;
    };
    // The short marker, traced: 16383 and -16383 are odd, so marker 1 keeps them. Past the
    // marker's end bit 0 is cleared, so 32767 becomes 32766 and -32767 becomes -32768. The last
    // case shows the marker indexes played samples: 2 cycles of 2 samples use marker elements 0 to
    // 3.
    const Case cases[] = {
        {"short marker padded with zeros", kFour, 32767, 0, {1, 1}, 1, {16383, -16383, 32766, -32768}},
        {"empty marker clears bit 0", kFour, 32767, 0, {}, 1, {16382, -16384, 32766, -32768}},
        {"long marker is cut", kFour, 32767, 0, {0, 1, 0, 1, 1, 1}, 1, {16382, -16383, 32766, -32767}},
        {"element 2 sets bit 0, not bit 1", {16380, 16380}, 1, 0, {2, 0}, 1, {16381, 16380}},
        {"element -1 sets bit 0 only", {16380, -4}, 1, 0, {-1, -1}, 1, {16381, -3}},
        {"fractional element is non-zero", {16380}, 1, 0, {0.5}, 1, {16381}},
        {"marker after the 14-bit shift", {1.0, 1.0}, 32767, 1, {0, 1}, 1, {8190, 8191}},
        {"marker counts played samples", {0.5, 0.5}, 32767, 0, {1, 1}, 2, {16383, 16383, 16382, 16382}},
    };
    for (const auto& c : cases) {
        SampleWaver w(c.wave, {.amplitude = c.amplitude, .marker = c.marker, .rfsoc_flag = c.rfsoc});
        EXPECT_EQ(words(w.getContent(c.cycle)), c.codes) << c.what;
    }
    // The codes themselves carry no marker.
    SampleWaver w(kFour, {.marker = std::vector<double>{1, 1, 1, 1}});
    // getArray leaves marker bits out even when every marker element is set.
    EXPECT_EQ(w.getArray(), (Codes{16383, -16383, 32767, -32767}));
}

// Straightforward per-sample conversion to check the run-wise one against.
Codes reference(const std::vector<double>& wave, double amp, double off, bool shift,
                const std::vector<double>* marker, std::size_t n) {
    Codes out;
    for (std::size_t i = 0; i < n; ++i) {
        // The wave repeats by sample index modulo its length, so one index walks both the
        // repetitions and the marker.
        double v = wave[i % wave.size()] * amp + off;
        v = std::fmin(std::fmax(v, -32768.0), 32767.0);
        int code = static_cast<int>(std::trunc(v));
        // floor(code/4.0) rounds negatives down (-16383 gives -4096), where C++ integer division
        // would give -4095.
        if (shift) code = static_cast<int>(std::floor(code / 4.0));
        if (marker != nullptr) {
            const bool bit = i < marker->size() && (*marker)[i] != 0.0;
            // On a negative code, clearing bit 0 moves it down: -32767 becomes -32768.
            code = bit ? (code | 1) : (code & ~1);
        }
        out.push_back(static_cast<std::int16_t>(code));
    }
    return out;
}

TEST(SampleWaverTest, LongWavesWithMarkersAcrossRepetitions) {
    // 5003 samples and 7001 marker elements, neither a multiple of the other, so wave repeats and
    // the marker's end fall at different places. The marker flips every three samples, and 1.3
    // times an amplitude of 30000.5 goes past int16, so clipping occurs.
    std::vector<double> wave(5003);
    for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = 1.3 * std::sin(0.01 * static_cast<double>(i));
    std::vector<double> marker(7001);
    for (std::size_t i = 0; i < marker.size(); ++i) marker[i] = (i / 3) % 2;
    struct Case {
        Cycle cycle;
        double offset;
        double rfsoc;
    };
    // These cases mix fractional and whole cycles, a fractional offset and the shift; 0.4 cycles
    // stop inside the first pass through the wave.
    for (const Case& c : {Case{1, 0, 0}, Case{2.7, 17.5, 0}, Case{3, -3, 1}, Case{0.4, 0, 1}}) {
        SampleWaver w(wave, {.amplitude = 30000.5, .offset = c.offset, .marker = marker, .rfsoc_flag = c.rfsoc});
        const auto n = static_cast<std::size_t>(w.getTicks(c.cycle));
        EXPECT_EQ(words(w.getContent(c.cycle)),
                  reference(wave, 30000.5, c.offset, c.rfsoc != 0, &marker, n))
            << "cycle " << c.cycle.value();
        // getArray must equal the same conversion with no marker applied.
        EXPECT_EQ(w.getArray(c.cycle), reference(wave, 30000.5, c.offset, c.rfsoc != 0, nullptr, n))
            << "cycle " << c.cycle.value();
    }
}

// The waveform keeps its own samples: the tick count and the content always
// describe the same samples.
TEST(SampleWaverTest, TicksAndContentFollowTheSamplesItHolds) {
    std::vector<double> samples{0.1, 0.2, 0.3};
    SampleWaver w(samples);
    samples.push_back(0.4);  // the caller's array is not the waveform's
    EXPECT_EQ(w.len(), 3u);
    for (Cycle c : {Cycle(1), Cycle(2.5), Cycle(0.7)}) {
        // For whole and fractional cycles alike, the content is exactly two bytes per tick.
        EXPECT_EQ(static_cast<std::int64_t>(w.getContent(c).size()), 2 * w.getTicks(c));
    }
    // Replacing the samples updates len, ticks, content and getWave together.
    w.setWave(std::vector<double>(10, 0.5));
    EXPECT_EQ(w.len(), 10u);
    EXPECT_EQ(w.getTicks(1), 10);
    EXPECT_EQ(w.getContent().size(), 20u);
    EXPECT_EQ(w.getWave(), std::vector<double>(10, 0.5));
}

TEST(SampleWaverTest, FailuresAreReportedNotClipped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Short and long waves take different paths through the conversion.
    for (std::size_t at : {1u, 9u, 21u}) {
        std::vector<double> wave(24, 0.5);
        wave[at] = nan;
        SampleWaver w(wave, {.marker = std::vector<double>(24, 1.0)});
        EXPECT_THROW(w.getArray(), ValueError) << at;
        EXPECT_THROW(w.getContent(), ValueError) << at;
    }
    SampleWaver nanAmplitude(kFour, {.amplitude = nan});
    EXPECT_THROW(nanAmplitude.getContent(), ValueError);
    std::vector<double> infinite(16, 0.5);
    infinite[10] = kInf;
    // 0 times infinity is NaN, so this fails as well.
    SampleWaver zeroTimesInf(infinite, {.amplitude = 0});
    EXPECT_THROW(zeroTimesInf.getContent(), ValueError);

    // A count whose content cannot be held fails; a buffer it was to be
    // appended to keeps what it had.
    SampleWaver one({0.5});
    Bytes held(16, 0xAB);
    // Int64-max ticks of one sample need twice that many bytes, which cannot be counted.
    EXPECT_THROW(one.appendContent(held, std::numeric_limits<std::int64_t>::max()), OverflowError);
    EXPECT_EQ(held, Bytes(16, 0xAB));

    SampleWaver w(kFour);
    // Negative or NaN cycle counts are refused.
    EXPECT_THROW(w.getArray(-1), ValueError);
    EXPECT_THROW(w.getContent(-0.5), ValueError);
    EXPECT_THROW(w.getContent(nan), ValueError);

    // Non-numeric JSON settings (a string, null, an array) throw TypeError at construction.
    EXPECT_THROW(SampleWaver(kFour, {.amplitude = "big"}), TypeError);
    EXPECT_THROW(SampleWaver(kFour, {.offset = nullptr}), TypeError);
    EXPECT_THROW(SampleWaver(kFour, {.phase = Json::array()}), TypeError);
}

TEST(SampleWaverTest, SettersStoreDoublesAndTheConstructorKeepsIntegers) {
    SampleWaver w({1.0}, {.offset = 3, .phase = 7});
    EXPECT_TRUE(w.amplitude().is_number_integer());
    EXPECT_EQ(w.amplitude(), Json(32767));
    EXPECT_TRUE(w.offset().is_number_integer());
    EXPECT_TRUE(w.phase().is_number_integer());

    w.setAmplitude(16384);
    w.setOffset(0);
    w.setPhase(90);
    EXPECT_TRUE(w.amplitude().is_number_float());
    EXPECT_EQ(w.amplitude().dump(), "16384.0");
    EXPECT_TRUE(w.offset().is_number_float());
    EXPECT_TRUE(w.phase().is_number_float());
    // After the setters, 1.0*16384 + 0 gives 16384.
    EXPECT_EQ(w.getArray(), (Codes{16384}));

    w.setOffset(-20000);
    // 16384 - 20000 gives -3616.
    EXPECT_EQ(w.getArray(), (Codes{-3616}));
}

TEST(SampleWaverTest, CountAndTextForm) {
    SampleWaver w(kFour, {.name = "some name"});
    EXPECT_EQ(w.cnt(), 1);
    w.setCount(3);
    w.setCount(4);
    // Each setCount multiplies the count: 1*3*4 = 12.
    EXPECT_EQ(w.cnt(), 12);
    EXPECT_EQ(w.getArray(), (Codes{16383, -16383, 32767, -32767}));  // the count plays no part

    // The text form is the class name followed by digits, and it differs between two waves with
    // the same name.
    EXPECT_THAT(w.repr(), ::testing::MatchesRegex("SampleWaver[0-9]+"));
    SampleWaver other(kFour, {.name = "some name"});
    EXPECT_NE(w.repr(), other.repr());
}

TEST(SampleWaverFormularTest, AdditionBuildsNewFormulas) {
    auto a = std::make_shared<SampleWaver>(kFour, SampleWaverOptions{.name = "a"});
    auto b = std::make_shared<SampleWaver>(kFour, SampleWaverOptions{.name = "b"});
    auto c = std::make_shared<SampleWaver>(kFour, SampleWaverOptions{.name = "c"});
    using T = SampleWaverFormular::Term;
    const T plus = std::string("+");

    const SampleWaverFormular ab = a + b;
    // Adding two waves gives the terms a, "+", b.
    EXPECT_EQ(ab.terms(), (std::vector<T>{a, plus, b}));

    const SampleWaverFormular abc = ab + c;
    // Adding a wave to a formula appends "+" and the wave, and returns a new formula.
    EXPECT_EQ(abc.terms(), (std::vector<T>{a, plus, b, plus, c}));
    EXPECT_EQ(ab.terms(), (std::vector<T>{a, plus, b}));  // unchanged

    // A wave added on the left still ends up after the formula's terms; two formulas join with "+"
    // between them.
    EXPECT_EQ((c + ab).terms(), (std::vector<T>{a, plus, b, plus, c}));
    EXPECT_EQ((ab + ab).terms(), (std::vector<T>{a, plus, b, plus, a, plus, b}));

    // repr joins each wave's repr with " + ".
    EXPECT_EQ(ab.repr(), a->repr() + " + " + b->repr());
}

// Only integers scale a formula (a flag counts as one); a fractional factor
// must not be truncated into the count.
template <class T>
concept Scales = requires(SampleWaverFormular& f, T n) {
    f * n;
    n * f;
    f *= n;
};
// bool and uint8_t count as integers and scale.
static_assert(Scales<int> && Scales<std::int64_t> && Scales<std::uint8_t> && Scales<bool>);
// Floating types must not compile as factors.
static_assert(!Scales<double> && !Scales<float> && !Scales<long double>);

TEST(SampleWaverFormularTest, MultiplicationScalesTheCountInPlace) {
    auto a = std::make_shared<SampleWaver>(kFour);
    SampleWaverFormular f = a + a;
    // Multiplying returns the same formula and changes its count in place: 1*3 = 3, then 3*3 = 9,
    // and true leaves it at 9.
    EXPECT_EQ(&(f * 3), &f);
    EXPECT_EQ(f.cnt(), 3);
    EXPECT_EQ(&(3 * f), &f);
    EXPECT_EQ(f.cnt(), 9);
    EXPECT_EQ((f * true).cnt(), 9);
    // A factor too large for the count throws OverflowError and leaves the count at 9.
    EXPECT_THROW(f * std::numeric_limits<std::uint64_t>::max(), OverflowError);
    EXPECT_EQ(f.cnt(), 9);
    const SampleWaverFormular g = f + a;
    // A formula made by + starts with count 1, whatever the count of its parts.
    EXPECT_EQ(g.cnt(), 1);
}

TEST(SampleWaverTest, SamplesFromJson) {
    // Integers become doubles and an empty array gives no samples; nested arrays, strings,
    // booleans, objects and a bare number throw TypeError.
    EXPECT_EQ(waveFromJson(Json::parse("[0.5, -1, 2]")), (std::vector<double>{0.5, -1.0, 2.0}));
    EXPECT_TRUE(waveFromJson(Json::array()).empty());
    for (const char* bad : {"[[0.5]]", "[\"x\"]", "[true]", "{}", "0.5"}) {
        EXPECT_THROW(waveFromJson(Json::parse(bad)), TypeError) << bad;
    }
}

}  // namespace
}  // namespace selka::wave
