/*
 * Checks how Dds packs a command into 962 bytes: a 2-byte little-endian channel, then up to 120
 * eight-byte entries, each a 3-byte phase word, a 4-byte frequency word and a 1-byte entry index.
 * set_channel and set_params fill the shared payload. getPayload returns the finished command and
 * leaves payload zeroed. Every refused argument zeroes payload as well, so no half-built command
 * reaches a later call. The fixture uses a sample rate of 6.08e9 and a logger that writes into a
 * string.
 */
#include <gtest/gtest.h>

#include "awg/awg_test_util.hpp"
#include "awg/dds.hpp"

using namespace selka;
using namespace selka::awg;
using selka::awgtest::expectError;
using selka::awgtest::image;
using nlohmann::ordered_json;

namespace {
// Payload of a fresh or emptied Dds: 2 channel bytes plus 120 entries of 8 bytes make 962.
const Bytes kZero962(962, 0);
}

class DdsTest : public ::testing::Test {
protected:
    awgtest::CapturedLog cap;
    Dds d{6.08e9, cap.options()};
};

TEST_F(DdsTest, WorkedExample) {
    EXPECT_EQ(d.pkt_len, 962);
    EXPECT_EQ(d.srate, 6.08e9);
    EXPECT_EQ(d.payload, kZero962);
    // Worked bytes: channel 01 00, then phase 90 as 90/360 of 2^24 = 0x400000 (00 00 40), then
    // frequency word 275941 (e5 35 04 00), then index 05. With rfsoc the word is 100e6 / 6.08e9 *
    // 2^24 = 275941.05, truncated to 275941.
    const Bytes want = image(962, {{0, "01000000 40e53504 0005"}});
    d.set_channel(1);
    d.set_params({5}, {100e6}, {90}, true);
    EXPECT_EQ(d.getPayload(), want);
    EXPECT_EQ(d.payload, kZero962);
    // Without rfsoc the frequency word is the value given.
    d.set_channel(1);
    d.set_params({5}, {275941}, {90}, false);
    EXPECT_EQ(d.getPayload(), want);
    // The same from dynamic values.
    d.set_channel(1);
    // ordered_json inputs go through the same encoding; the integral 5 and 90 pass the integer
    // checks on entry and phase.
    d.set_params(ordered_json{5}, ordered_json{1e8}, ordered_json{90}, true);
    EXPECT_EQ(d.getPayload(), want);
}

TEST_F(DdsTest, ChannelField) {
    d.set_channel(3);
    EXPECT_EQ(d.getPayload(), image(962, {{0, "0300"}}));
    d.set_channel(65535);
    EXPECT_EQ(d.getPayload(), image(962, {{0, "ffff"}}));
    expectError<ValueError>([&] { d.set_channel(65536); }, "值超出范围(0~65535)");
}

TEST_F(DdsTest, EntryWords) {
    struct Case {
        double freq;
        std::int64_t phase;
        bool rfsoc;
        const char* entryHex;  // phase word, frequency word, entry index
    };
    // Each case is entry 0 at offset 2 with index 7. Phase words truncate like frequency words: 1
    // degree is 2^24/360 = 46603.38, stored as 46603. Negative words, and -1.9 truncated to -1, go
    // out in two's complement.
    const Case cases[] = {
        {-5e6, 0, true, "000000 1bcaffff 07"},  // truncated toward zero: -13797, not -13798
        {100e6, 45, true, "000020 e5350400 07"},
        {0, 1, false, "0bb600 00000000 07"},  // 46603
        {-1.9, 0, false, "000000 ffffffff 07"},
        {4294967295.0, 180, false, "000080 ffffffff 07"},
        {0, 360, false, "000000 00000000 07"},  // a full turn is the phase of 0 degrees
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.freq);
        d.set_params({7}, {c.freq}, {c.phase}, c.rfsoc);
        EXPECT_EQ(d.getPayload(), image(962, {{2, c.entryHex}}));
    }
}

TEST_F(DdsTest, EntriesAreEightBytesApart) {
    // The entry count follows the frequency list, so three frequencies give entries at offsets 2,
    // 10 and 18.
    d.set_params({1, 2, 3, 99}, {10, 20, 30}, {0, 90, 45}, false);  // extra entry index ignored
    EXPECT_EQ(d.getPayload(), image(962, {{2, "000000 0a000000 01"}, {10, "000040 14000000 02"},
                                          {18, "000020 1e000000 03"}}));

    d.set_params({}, {}, {}, true);
    EXPECT_EQ(d.getPayload(), kZero962);

    const std::vector<std::int64_t> entries(120, 0xab);
    const std::vector<double> freqs(120, 1);
    const std::vector<std::int64_t> phases(120, 0);
    d.set_params(entries, freqs, phases, false);
    const Bytes full = d.getPayload();
    // 120 entries exactly fill the payload: the last starts at 2 + 8*119 = 954, its frequency word
    // at 957 and its index at 961.
    EXPECT_EQ(full[5 + 8 * 119], 1);
    EXPECT_EQ(full[961], 0xab);
}

TEST_F(DdsTest, RefusedEntryDropsTheCommand) {
    // A nonzero channel is set first, so the check shows that a refused call clears what payload
    // already held.
    auto expectDropped = [&](const char* what, auto run, auto check) {
        SCOPED_TRACE(what);
        d.set_channel(2);
        check(run);
        EXPECT_EQ(d.payload, kZero962);
    };
    const std::vector<std::int64_t> entries(121, 1);
    const std::vector<double> freqs(121, 1);
    const std::vector<std::int64_t> phases(121, 0);
    expectDropped("121 entries", [&] { d.set_params(entries, freqs, phases, false); },
                  [](auto run) { expectError<AssertionError>(run, "字段超出范围"); });
    for (std::int64_t phase : {-1, 361})
        expectDropped("phase", [&] { d.set_params({0, 1}, {1, 2}, {0, phase}, false); },
                      [](auto run) { expectError<ValueError>(run, "相位设置错误，值需为0-360的整型"); });
    expectDropped("entry 256", [&] { d.set_params({256}, {1}, {0}, false); },
                  [](auto run) { expectError<AssertionError>(run, "值超出范围(0~255)"); });
    expectDropped("word 2^32", [&] { d.set_params({1}, {4294967296.0}, {0}, false); },
                  [](auto run) { expectError<ValueError>(run, "值超出范围"); });
    // Words beyond every integer width are refused by the field's range, not by the conversion.
    for (double freq : {1e20, -1e20})
        expectDropped("huge word", [&] { d.set_params({1}, {freq}, {0}, false); },
                      [](auto run) { expectError<ValueError>(run, "值超出范围"); });
    expectDropped("huge scaled word", [&] { d.set_params({1}, {1e30}, {0}, true); },
                  [](auto run) { expectError<ValueError>(run, "值超出范围"); });
    // Entry or phase lists shorter than the frequency list fail on indexing and are not padded.
    expectDropped("short entry list", [&] { d.set_params({1}, {1, 2}, {0, 0}, false); },
                  [](auto run) { EXPECT_THROW(run(), IndexError); });
    expectDropped("short phase list", [&] { d.set_params({1, 2}, {1, 2}, {0}, false); },
                  [](auto run) { EXPECT_THROW(run(), IndexError); });
    expectDropped("NaN frequency", [&] { d.set_params({1}, {std::nan("")}, {0}, false); },
                  [](auto run) { EXPECT_THROW(run(), ValueError); });
}

TEST(DdsRate, ZeroSampleRateFailsOnlyWhenScaling) {
    // With rfsoc the frequency is divided by the sample rate, so 0.0 fails only then; the raw word
    // 7 lands at offset 5 and index 1 at offset 9.
    Dds z{0.0};
    expectError<ZeroDivisionError>([&] { z.set_params({1}, {1e6}, {0}, true); }, "float division by zero");
    EXPECT_EQ(z.payload, Bytes(962, 0));
    z.set_params({1}, {7}, {0}, false);
    EXPECT_EQ(z.getPayload(), image(962, {{5, "0700000001"}}));
}

TEST_F(DdsTest, DynamicValuesMustBeIntegersWhereTheBoardWantsThem) {
    struct Case {
        ordered_json entries, freqs, phases;
        const char* msg;
    };
    const Case cases[] = {
        {{5}, {1}, {90.0}, "phase仅限使用整型"},
        {{5}, {1}, {true}, "phase仅限使用整型"},
        {{5.0}, {1}, {90}, "entry序号仅限使用整型"},
        {{false}, {1}, {90}, "entry序号仅限使用整型"},
        {{"5"}, {1}, {90}, "entry序号仅限使用整型"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        expectError<AssertionError>([&] { d.set_params(c.entries, c.freqs, c.phases, false); }, c.msg);
        EXPECT_EQ(d.payload, kZero962);
    }
    // A string frequency is refused by its type and is not parsed as a number.
    EXPECT_THROW(d.set_params(ordered_json{1}, ordered_json{"1e6"}, ordered_json{0}, true), TypeError);
    // Integer words are taken exactly; one beyond every range is refused, not wrapped.
    d.set_params(ordered_json{1}, ordered_json{4294967295u}, ordered_json{0}, false);
    EXPECT_EQ(d.getPayload(), image(962, {{5, "ffffffff01"}}));
    expectError<ValueError>(
        [&] { d.set_params(ordered_json{1}, ordered_json{18446744073709551615u}, ordered_json{0}, false); },
        "值超出范围");
}
