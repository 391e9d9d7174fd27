// The demodulation window table and the older command with inline windows.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "adc/adc_regbank.hpp"
#include "adc/adc_settings.hpp"
#include "adc/adc_test_util.hpp"
#include "fixtures/errors.hpp"

using namespace selka;
using namespace selka::adc;
using selka::adctest::image;
using selka::testing::errorOf;

// set_dmo_settings turns each (delay, length) window in ns into an 8-byte record of an 800-byte
// table: the delay divided by the period and rounded up in 4 bytes, the length likewise in 2
// bytes, then 2 zero bytes. At period 4, {10, 100} gives 2.5 rounded up to 3 and 25, so 00000003
// 0019 0000, and {4.5, 8} gives 1.125 up to 2, and 2. Only the first max_windows windows are
// written.
TEST(ADCSettingsTest, WindowRecordsInClockPeriodsRoundedUp) {
    struct Case {
        const char* what;
        DmoSettings windows;
        double period;
        std::int64_t max_windows;
        Bytes want;
    };
    const Case cases[] = {
        {"worked example", {{10, 100}, {0, 4}}, 4, 100, image(800, {{0, "00000003 0019 0000 00000000 0001"}})},
        {"period 4.0, fractions round up", {{4.5, 8}, {10, 100}}, 4.0, 100,
         image(800, {{0, "00000002 0002 0000 00000003 0019"}})},
        {"empty list", {}, 4, 100, Bytes(800, 0)},
        {"max_windows 2 of five", {{4, 4}, {8, 8}, {12, 12}, {16, 16}, {20, 20}}, 4, 2,
         image(800, {{0, "00000001 0001 0000 00000002 0002"}})},
        {"max_windows 0", {{4, 4}}, 4, 0, Bytes(800, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ADCSettings s(adctest::quiet());
        s.set_dmo_settings(c.windows, c.period, c.max_windows);
        EXPECT_EQ(s.getPayload(), c.want);
        // getPayload leaves the table zeroed in every case, the empty list included.
        EXPECT_EQ(s.payload, Bytes(800, 0));
    }
}

TEST(ADCSettingsTest, HundredRecordsFillTheTableAndARefusedFillLeavesNothing) {
    ADCSettings s(adctest::quiet());
    // 100 windows of 8 ns fill all 800 bytes, with each record reading 2 and 2.
    DmoSettings windows(100, {8, 8});
    s.set_dmo_settings(windows);
    const Bytes full = s.getPayload();
    for (std::size_t k = 0; k < 100; ++k)
        ASSERT_EQ(toHex(ByteView(full).subspan(8 * k, 8)), "0000000200020000") << k;

    struct Case {
        const char* what;
        DmoSettings windows;
        std::int64_t max_windows;
        std::string message;
        std::function<std::string(std::function<void()>)> kind;
    };
    const auto value = [](std::function<void()> f) { return errorOf<ValueError>(f); };
    const auto assertion = [](std::function<void()> f) { return errorOf<AssertionError>(f); };
    // windows now holds 101 entries, one past the table's 100 records.
    windows.push_back({8, 8});
    const Case cases[] = {
        {"101st record", windows, 101, "字段超出范围", assertion},
        {"negative delay would go out as a huge one", {{4, 4}, {-8, 4}}, 100, "值超出范围", value},
        {"negative length", {{4, -4}}, 100, "值超出范围(0~65535)", value},
        {"length past 16 bits", {{4, 4 * 65536.0}}, 100, "值超出范围(0~65535)", value},
        {"delay past 32 bits", {{4 * 4294967296.0, 4}}, 100, "值超出范围", value},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.kind([&] { s.set_dmo_settings(c.windows, 4, c.max_windows); }), c.message);
        // Every refusal leaves the table zeroed, including whatever records were written before
        // the bad window.
        EXPECT_EQ(s.payload, Bytes(800, 0));
    }
    EXPECT_EQ(errorOf<ZeroDivisionError>([&] { s.set_dmo_settings({{4, 4}}, 0); }), "float division by zero");
}

TEST(ADCRegbankOldTest, InlineWindowsInUnitsOfFour) {
    ADCRegbank r(adctest::quiet());
    // The old form puts M in 2 bytes at offset 8, then inline 6-byte records (4-byte delay, 2-byte
    // length, both in clocks of 4 ns rounded up). It then writes the byte argument and the last
    // argument in 3 bytes, low byte first, so 258 is 02 01 00. Only three of the four windows
    // appear.
    r.demodulation_mode_old(10, 1000, {{10, 100}, {16, 40}, {0, 4}, {8, 8}}, 1, 258);
    EXPECT_EQ(r.getPayload(), image(69, {{0, "05 000A"}, {8, "03E8 00000003 0019 00000004 000A 00000000 0001 01 020100"}}));
    // {10.5, 13} rounds 2.625 up to 3 and 3.25 up to 4. Nothing of the earlier call remains,
    // because getPayload cleared it.
    r.demodulation_mode_old(1, 2, {{10.5, 13}});
    EXPECT_EQ(r.getPayload(), image(69, {{0, "05 0001"}, {8, "0002 00000003 0004"}}));

    // Each refusal is a field overflow: M past 2 bytes, a negative delay or length, a byte past
    // 255, and 16777216, one past 3 bytes.
    EXPECT_EQ(errorOf<ValueError>([&] { r.demodulation_mode_old(1, 70000, {}); }), "值超出范围(0~65535)");
    EXPECT_EQ(errorOf<ValueError>([&] { r.demodulation_mode_old(1, 2, {{-8, 4}}); }), "值超出范围");
    EXPECT_EQ(errorOf<ValueError>([&] { r.demodulation_mode_old(1, 2, {{8, -4}}); }), "值超出范围(0~65535)");
    EXPECT_EQ(errorOf<AssertionError>([&] { r.demodulation_mode_old(1, 2, {}, 256); }), "值超出范围(0~255)");
    EXPECT_EQ(errorOf<ValueError>([&] { r.demodulation_mode_old(1, 2, {}, 0, 16777216); }), "值超出范围");
    EXPECT_EQ(r.payload, Bytes(69, 0)) << "a refused command leaves nothing";
}
