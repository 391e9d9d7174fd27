/*
 * Checks the Pulsetimer 58-byte command and its decoding of 113-byte readback replies.
 * pulsetimer(channel, options) writes the channel into byte 5 and the little-endian delay and
 * trigger fields from byte 6. From byte 37 it writes five 2-byte clock dividers, each 2500 MHz
 * divided by a freq_Hz entry, truncated and allowed from 1 to 1045. It returns the command and
 * leaves payload zeroed whether it succeeds or throws. phasePulse turns a 113-byte reply into a
 * TextTable; for any other length it returns and logs a warning string instead.
 */
#include <gtest/gtest.h>

#include "awg/awg_test_util.hpp"
#include "awg/pulsetimer.hpp"

using namespace selka;
using namespace selka::awg;
using namespace selka::awg::pulsetimer;
using selka::awgtest::expectError;
using selka::awgtest::image;

namespace {
const Bytes kZero58(58, 0);
// Message expected whenever a divider falls outside 1 to 1045.
const char* kDividerError =
    "各输出通道的始终频率配置：\n当前PLL的VCO频率固定为2500MHz，故输出时钟可配置的频率范围为2500MHz/(1~1045)。";
}  // namespace

class PulsetimerTest : public ::testing::Test {
protected:
    awgtest::CapturedLog cap;
    Pulsetimer t{cap.options()};
};

TEST_F(PulsetimerTest, DefaultCommand) {
    EXPECT_EQ(t.pkt_len, 58);
    // Default fields seen in these bytes: cnt 10000 (10 27 00 00), idelay_width 200 (c8), and each
    // frequency 250 MHz, which gives divider 10 (0a 00).
    const Bytes want = image(58, {{5, "01"}, {6, "10270000"}, {10, "c8"}, {37, "0a000a000a000a000a00"}});
    EXPECT_EQ(t.pulsetimer(1), want);
    EXPECT_EQ(t.payload, kZero58);
    EXPECT_EQ(t.pulsetimer(1), want);
}

TEST_F(PulsetimerTest, EveryFieldAtItsOffset) {
    const Bytes got = t.pulsetimer(2, {.cnt = 0x01020304,
                                       .idelay_width = 0x11,
                                       .idelay_download = 0x2122,
                                       .trigger_period = 0x31323334,
                                       .trigger_width = 0x41424344,
                                       .trigger_number = 0x51525354,
                                       .trigger_start_vid = 0x61,
                                       .sel_trigger_mode = 0x62,
                                       .trigger_limited_vid = 0x63,
                                       .odelay = 0x64,
                                       .delay = 0x71727374,
                                       .sel_trigger_source_small = 0x81,
                                       .sel_trigger_channel_small = 0x82,
                                       .sel_trigger_source_big = 0x83,
                                       .sel_trigger_channel_big = 0x84,
                                       .freq_Hz = {2.5e9, 1e9, 300e6, 700e6, 2392344.4976076554},
                                       .clkout_div_en = 0xff});
    // Dividers from byte 37: 2500e6 divided by 2.5e9, 1e9, 300e6, 700e6 and 2392344.497...
    // truncates to 1, 2, 8, 3 and 1045 (15 04).
    EXPECT_EQ(got, image(58, {{5, "02"},
                              {6, "04030201"},
                              {10, "11"},
                              {11, "2221"},
                              {13, "34333231"},
                              {17, "44434241"},
                              {21, "54535251"},
                              {25, "61626364"},
                              {29, "74737271"},
                              {33, "81828384"},
                              {37, "01000200080003001504"},
                              {47, "ff"}}));
    // Negative values go out in two's complement where the setter admits them.
    EXPECT_EQ(t.pulsetimer(0, {.cnt = -1, .idelay_download = -2}),
              image(58, {{6, "ffffffff"}, {10, "c8"}, {11, "feff"}, {37, "0a000a000a000a000a00"}}));
}

TEST_F(PulsetimerTest, DividerIsTruncatedQuotient) {
    struct Case {
        double freq;
        std::int64_t divider;  // 0: refused
    };
    // At the boundary, 2500e6 / 2390057.37 is just under 1046 and truncates to 1045, while
    // 2390057.36 gives just over 1046 and is refused. 3e9 gives 0 and negative frequencies give
    // negative dividers, and both are refused.
    const Case cases[] = {
        {2.5e9, 1},
        {250e6, 10},
        {300e6, 8},  // truncated, not rounded: 312.5 MHz
        {700e6, 3},
        {1e9, 2},
        {2500e6 / 31, 30},  // the double quotient is just below 31
        {2392344.4976076554, 1045},
        {2390057.37, 1045},
        {2390057.36, 0},
        {3e9, 0},
        {-250e6, 0},
        {1e-10, 0},  // a quotient beyond every integer width is still refused by range
        {-1e-10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.freq);
        PulsetimerOptions kw;
        kw.freq_Hz[2] = c.freq;
        if (c.divider == 0) {
            expectError<ValueError>([&] { t.pulsetimer(0, kw); }, kDividerError);
            EXPECT_EQ(t.payload, kZero58);
        } else {
            const Bytes got = t.pulsetimer(0, kw);
            // The third divider sits at bytes 41 and 42, read back little-endian.
            EXPECT_EQ(got[41] | got[42] << 8, c.divider);
        }
    }
}

TEST_F(PulsetimerTest, RefusedArguments) {
    // A zero frequency fails as a float division. In the next case, 1e-310 makes 2.5e9 / 1e-310
    // exceed the largest double and become infinite.
    expectError<ZeroDivisionError>([&] { t.pulsetimer(1, {.freq_Hz = {250e6, 0, 250e6, 250e6, 250e6}}); },
                                   "float division by zero");
    // Only a quotient that is no number at all fails in the conversion.
    EXPECT_THROW(t.pulsetimer(1, {.freq_Hz = {250e6, 1e-310, 250e6, 250e6, 250e6}}), OverflowError);
    // Later entries are not looked at once one is refused.
    expectError<ValueError>([&] { t.pulsetimer(1, {.freq_Hz = {250e6, 3e9, 0, 0, 0}}); }, kDividerError);
    // freq_Hz must hold exactly five entries; four, six or none are refused.
    EXPECT_THROW(t.pulsetimer(1, {.freq_Hz = {250e6, 250e6, 250e6, 250e6}}), ValueError);
    EXPECT_THROW(t.pulsetimer(1, {.freq_Hz = {250e6, 250e6, 250e6, 250e6, 250e6, 250e6}}), ValueError);
    EXPECT_THROW(t.pulsetimer(1, {.freq_Hz = {}}), ValueError);
    expectError<AssertionError>([&] { t.pulsetimer(1, {.clkout_div_en = 256}); }, "值超出范围(0~255)");
    expectError<AssertionError>([&] { t.pulsetimer(256); }, "值超出范围(0~255)");
    expectError<ValueError>([&] { t.pulsetimer(1, {.idelay_download = 65536}); }, "值超出范围(0~65535)");
    expectError<ValueError>([&] { t.pulsetimer(1, {.trigger_period = 4294967296LL}); }, "值超出范围");
    // A failed call leaves nothing for the next one.
    EXPECT_EQ(t.payload, kZero58);
    // With every frequency at 2.5 GHz each divider is 1. idelay_width 0 leaves byte 10 zero, while
    // cnt keeps its default.
    EXPECT_EQ(t.pulsetimer(0, {.idelay_width = 0, .freq_Hz = {2.5e9, 2.5e9, 2.5e9, 2.5e9, 2.5e9}}),
              image(58, {{6, "10270000"}, {37, "01000100010001000100"}}));
}

TEST_F(PulsetimerTest, ReplyTable) {
    Bytes reply(113);
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);
    // Byte i of the reply holds i, so each decoded value shows which bytes it came from; bytes
    // 44-45 and 53-54 are overwritten to probe the fixed rows.
    reply[44] = reply[45] = 0xff;
    reply[53] = 0x01, reply[54] = 0x02;
    const auto result = t.phasePulse(reply);
    ASSERT_TRUE(std::holds_alternative<TextTable>(result));
    const auto& table = std::get<TextTable>(result);
    EXPECT_EQ(table.headers(), (std::vector<std::string>{"字节", "字段", "字段值"}));
    const auto& rows = table.rows();
    ASSERT_EQ(rows.size(), 46u);
    using Row = std::vector<std::string>;
    EXPECT_EQ(rows[0], (Row{"D(0)", "ODELAY1", "0"}));
    EXPECT_EQ(rows[19], (Row{"D(19)", "ODELAY20", "19"}));
    // DELAY1 to DELAY6 read four little-endian bytes each from bytes 20 to 43, and DELAY7 to
    // DELAY20 resume at byte 57 and end at byte 112. Each label's range runs one past the bytes
    // read, as in D(20-24) for bytes 20-23.
    EXPECT_EQ(rows[20], (Row{"D(20-24)", "DELAY1", std::to_string(0x17161514)}));
    EXPECT_EQ(rows[25], (Row{"D(40-44)", "DELAY6", std::to_string(0x2b2a2928)}));
    EXPECT_EQ(rows[26], (Row{"D(57-61)", "DELAY7", std::to_string(0x3c3b3a39)}));
    EXPECT_EQ(rows[39], (Row{"D(109-113)", "DELAY20", std::to_string(0x706f6e6d)}));
    // Each fixed row shows only the first byte of its labelled pair: START_UP is 255 from ff ff,
    // START_END is 46, and FAIL_TIME is 1 from 01 02.
    const std::vector<Row> fixed = {
        {"D(44-45)", "START_UP", "255"}, {"D(46-47)", "START_END", "46"}, {"D(51)", "BUILD", "51"},
        {"D(52)", "SYNC_FAIL", "52"},    {"D(53-54)", "FAIL_TIME", "1"},  {"D(55-56)", "CNT_VALUE_OUT", "55"},
    };
    EXPECT_EQ(std::vector<Row>(rows.begin() + 40, rows.end()), fixed);
    // An unsigned word with the top bit set stays positive.
    reply[109] = reply[110] = reply[111] = reply[112] = 0xff;
    EXPECT_EQ(std::get<TextTable>(t.phasePulse(reply)).rows()[39][2], "4294967295");
    EXPECT_TRUE(cap.text().empty());
}

TEST_F(PulsetimerTest, ReplyOfWrongLengthIsOnlyWarned) {
    // For lengths 112, 114 and 0 a string comes back instead of a table, and the same text appears
    // in the captured log.
    for (std::size_t len : {112u, 114u, 0u}) {
        const auto result = t.phasePulse(Bytes(len, 0));
        const std::string want = "readback返回包数据帧长度异常：" + std::to_string(len) + ",应为113";
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_EQ(std::get<std::string>(result), want);
        EXPECT_NE(cap.text().find(want), std::string::npos);
    }
}
