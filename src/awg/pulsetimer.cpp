/*
 * Builds the 58-byte pulse timer command and reads its 113-byte status reply. pulsetimer writes
 * every scalar option at its fixed offset, turns the clock-output frequencies into exactly five
 * VCO dividers, and returns the payload, all inside dropOnFailure. phasePulse checks the reply
 * length first. It then lays the reply out as a table of byte ranges, field names and values. On a
 * wrong length it logs a warning and returns that text instead.
 */
#include "awg/pulsetimer.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "support/pyfmt.hpp"

namespace selka::awg {

using namespace pulsetimer;
using infrastructure::dropOnFailure;

namespace {
constexpr std::int64_t kLen = 58;
constexpr std::size_t kReplyLen = 113;
constexpr double kVcoHz = 2500e6;
constexpr std::int64_t kMaxDivider = 1045;
constexpr std::size_t kGroups = 5;

// Divider of one clock output group: the VCO frequency over `freq`, truncated.
std::int64_t check_clkout_divider(double freq) {
    // A zero frequency is refused before the division, which would otherwise give infinity.
    if (freq == 0) throw ZeroDivisionError("float division by zero");
    const double q = kVcoHz / freq;
    // A finite quotient outside 1..1045 is refused by range, however large it is;
    // only NaN and infinity fail in the conversion itself.
    const bool inRange = q >= 1.0 && q < static_cast<double>(kMaxDivider + 1);
    // Example: 100e6 Hz gives 25; 2.4e6 Hz gives 1041.67, truncated to 1041; 2.3e6 Hz gives about
    // 1087 and is refused.
    if (std::isfinite(q) && !inRange)
        throw ValueError(
            "各输出通道的始终频率配置：\n"
            "当前PLL的VCO频率固定为2500MHz，故输出时钟可配置的频率范围为2500MHz/(1~1045)。");
    return truncToInt(q);
}

std::uint32_t le32(ByteView b, std::size_t off) {
    // Little-endian: byte off is the least significant, so bytes 01 00 00 00 read as 1.
    return static_cast<std::uint32_t>(b[off]) | static_cast<std::uint32_t>(b[off + 1]) << 8 |
           static_cast<std::uint32_t>(b[off + 2]) << 16 | static_cast<std::uint32_t>(b[off + 3]) << 24;
}
}  // namespace

Pulsetimer::Pulsetimer(const infrastructure::BoardOptions& kwargs) : Generator(kLen, kwargs) {}

Bytes Pulsetimer::pulsetimer(const FieldValue& sync_idelay, const PulsetimerOptions& kw) {
    return dropOnFailure(*this, [&] {
        auto byte = [&](int key, const FieldValue& v) { v.visit([&](auto x) { setField(key, x); }); };
        auto word = [&](int key, const FieldValue& v) { v.visit([&](auto x) { setWord(key, x); }); };

        byte(SYNC_IDELAY, sync_idelay);
        word(CNT, kw.cnt);
        byte(IDELAY_WIDTH, kw.idelay_width);
        kw.idelay_download.visit([&](auto x) { setDoubleBytes(IDELAY_DWN, x); });
        word(TRIGGER_PERIOD, kw.trigger_period);
        word(TRIGGER_WIDTH, kw.trigger_width);
        word(TRIGGER_NUMBER, kw.trigger_number);
        byte(TRIGGER_START_VID, kw.trigger_start_vid);
        byte(SEL_TRIGGER_MODE, kw.sel_trigger_mode);
        byte(TRIGGER_LIMITED_VID, kw.trigger_limited_vid);
        byte(ODELAY, kw.odelay);
        word(DELAY, kw.delay);
        byte(SEL_TRIGGER_SOURCE_SMALL, kw.sel_trigger_source_small);
        byte(SEL_TRIGGER_CHANNEL_SMALL, kw.sel_trigger_channel_small);
        byte(SEL_TRIGGER_SOURCE_BIG, kw.sel_trigger_source_big);
        byte(SEL_TRIGGER_CHANNEL_BIG, kw.sel_trigger_channel_big);

        // Dividers are taken one by one, as five values are unpacked from the
        // sequence: the first refused frequency ends the call, and a sixth entry
        // is still converted before the count is refused.
        std::vector<std::int64_t> dividers;
        for (const double f : kw.freq_Hz) {
            dividers.push_back(check_clkout_divider(f));
            // Stops once a sixth divider is converted, so entries past the sixth are never
            // converted.
            if (dividers.size() > kGroups) break;
        }
        if (dividers.size() < kGroups)
            throw ValueError(fmt::format("not enough values to unpack (expected 5, got {})", dividers.size()));
        if (dividers.size() > kGroups) throw ValueError("too many values to unpack (expected 5)");
        const int keys[kGroups] = {CLKOUT1_4_DIV, CLKOUT5_8_DIV, CLKOUT9_12_DIV, CLKOUT13_16_DIV, CLKOUT17_20_DIV};
        // Group i of the five takes dividers[i] as a 2-byte field.
        for (std::size_t i = 0; i < kGroups; ++i) setDoubleBytes(keys[i], dividers[i]);

        byte(CLKOUT_DIV_EN, kw.clkout_div_en);
        return getPayload();
    });
}

std::variant<TextTable, std::string> Pulsetimer::phasePulse(ByteView reply) const {
    // Any other length is reported rather than thrown, so the caller receives the warning text as
    // the variant's string.
    if (reply.size() != kReplyLen) {
        std::string text = fmt::format("readback返回包数据帧长度异常：{},应为113", reply.size());
        logger->warning(text);
        return text;
    }
    TextTable table({"字节", "字段", "字段值"});
    auto one = [&](std::size_t off, const std::string& name) {
        table.addRow({fmt::format("D({})", off), name, std::to_string(reply[off])});
    };
    auto span = [&](std::size_t off, std::size_t width, const std::string& name, std::uint64_t value) {
        // Labels give start and start plus width; D(20-24), for example, covers bytes 20 to 23.
        table.addRow({fmt::format("D({}-{})", off, off + width), name, std::to_string(value)});
    };
    // Reply layout: bytes 0 to 19 are the twenty ODELAY values, 20 to 43 hold DELAY1-6, and 57 to
    // 112 hold DELAY7-20, each delay a 32-bit little-endian word.
    for (std::size_t i = 0; i < 20; ++i) one(i, fmt::format("ODELAY{}", i + 1));
    for (std::size_t j = 0; j < 6; ++j) {
        const std::size_t a = 20 + 4 * j;
        span(a, 4, fmt::format("DELAY{}", j + 1), le32(reply, a));
    }
    for (std::size_t k = 0; k < 14; ++k) {
        const std::size_t a = 57 + 4 * k;
        span(a, 4, fmt::format("DELAY{}", k + 7), le32(reply, a));
    }
    // These rows show the single byte at their offset, as the reply carries it.
    span(44, 1, "START_UP", reply[44]);
    span(46, 1, "START_END", reply[46]);
    one(51, "BUILD");
    one(52, "SYNC_FAIL");
    span(53, 1, "FAIL_TIME", reply[53]);
    span(55, 1, "CNT_VALUE_OUT", reply[55]);
    return table;
}

}  // namespace selka::awg
