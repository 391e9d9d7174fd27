/*
 * Tests the table that turns bias DAC operations into three-byte words, each holding a 20-bit
 * value in its low bits and the low four bits of an operation code in its top nibble, stored low
 * byte first. Each operation can be read back three ways: as raw bytes, as rows that name the
 * code, and as a printed text table. Delays in nanoseconds become ticks of the table's clock
 * period, spread over several words when one word's value field cannot hold them. The tests also
 * check which inputs are refused, that a refusal leaves the table as it was, and that reset
 * empties the table but keeps the tick.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include "bdac/action_table.hpp"
#include "bdac/bdac_test_util.hpp"
#include "support/texttable.hpp"

using namespace selka;
using namespace selka::bdac;
using selka::bdactest::expectError;

namespace {
using Ops = std::vector<std::pair<std::int64_t, std::int64_t>>;

// printOptTable writes a TextTable (header plus one line per row) followed by a newline; this
// captures that text so it can be compared with a TextTable built by hand.
std::string printed(const ActionTable& t) {
    std::ostringstream out;
    t.printOptTable(out);
    return out.str();
}
}  // namespace

TEST(ActionTable, NewTableIsEmpty) {
    ActionTable t;
    // clock holds the tick length in whole nanoseconds; the default of 40 is the tick of a 25 MHz
    // clock, which is why the 25e6 cases below give the same counts.
    EXPECT_EQ(t.clock, 40);
    EXPECT_TRUE(t.getOptTableBytes().empty());
    EXPECT_TRUE(t.getOptTableDict().empty());
    EXPECT_EQ(printed(t), TextTable({"Opt entry", "Opt name", "Opt value", "Opt code(bit endian)"}).str() + "\n");
}

TEST(ActionTable, SingleOperationWords) {
    struct Case {
        const char* what;
        std::function<void(ActionTable&)> add;
        const char* bytes;
        std::int64_t value;
        const char* key;
        const char* code;
    };
    // Worked example: delay 25 puts 0x19 in the value field and code 13 (0xD) in the top nibble,
    // giving word 0xD00019, stored as 19 00 d0, while the row's code string shows it high byte
    // first; -0x80000 masked to 20 bits is 0x80000, so channel 1 at -5 V gives word 0x180000.
    const Case cases[] = {
        {"final", [](ActionTable& t) { t.insertFinal(); }, "0000f0", 0, "FINAL", "0x f00000"},
        {"nop", [](ActionTable& t) { t.insertOpt(0, 0); }, "000000", 0, "NOP", "0x 000000"},
        {"delay 25", [](ActionTable& t) { t.insertOpt(13, 25); }, "1900d0", 25, "DELAY", "0x d00019"},
        {"enable all", [](ActionTable& t) { t.insertEnable(0xFF); }, "ff00c0", 0xFF, "OUTPUT", "0x c000ff"},
        {"channel 1 +5 V", [](ActionTable& t) { t.insertBias(1, 0x7FFFF); }, "ffff17", 0x7FFFF, "通道1", "0x 17ffff"},
        {"channel 1 -5 V", [](ActionTable& t) { t.insertBias(1, -0x80000); }, "000018", -0x80000, "通道1",
         "0x 180000"},
        {"channel 8 code -1", [](ActionTable& t) { t.insertBias(8, -1); }, "ffff8f", -1, "通道8", "0x 8fffff"},
        // Only the low four bits of a code reach the word; the row keeps the code passed.
        {"code 16", [](ActionTable& t) { t.insertOpt(16, 5); }, "050000", 5, "通道16", "0x 000005"},
        {"code -1", [](ActionTable& t) { t.insertOpt(-1, 2); }, "0200f0", 2, "通道-1", "0x f00002"},
        {"value bits above 19 dropped", [](ActionTable& t) { t.insertOpt(13, 0x1234567); }, "6745d3", 0x1234567,
         "DELAY", "0x d34567"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ActionTable t;
        c.add(t);
        EXPECT_EQ(t.getOptTableBytes(), fromHex(c.bytes));
        ASSERT_EQ(t.getOptTableDict().size(), 1u);
        // A single operation always becomes row 0, with the decoded name, the value as passed
        // rather than masked, and the word's hex string.
        EXPECT_EQ(t.getOptTableDict()[0], (OptRow{0, c.key, c.value, c.code}));
    }
}

TEST(ActionTable, Decode) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "NOP"}, {12, "OUTPUT"}, {13, "DELAY"}, {15, "FINAL"}, {9, "通道9"}, {1, "通道1"}, {-3, "通道-3"},
    };
    // Only 0, 12, 13 and 15 get fixed names here; any other code, negative ones included, is named
    // 通道 followed by the number, even when its low nibble is 15 as with -1.
    for (const auto& [code, name] : cases) EXPECT_EQ(ActionTable::decode(code), name) << code;
}

TEST(ActionTable, DelayTicksAndSplitting) {
    struct Case {
        double clock_frequency;
        double delay_ns;
        std::vector<std::int64_t> ticks;
    };
    // Ticks are delay_ns divided by the tick, rounded half to even; once the count reaches
    // 0xFFFFF, full 0xFFFFF words are emitted and the remainder follows even when it is zero.
    // Example: 100e6 ns / 40 = 2,500,000 ticks = 2 × 1,048,575 + 402,850.
    const Case cases[] = {
        {25e6, 0, {0}},
        {25e6, -0.0, {0}},
        {25e6, 19, {0}},
        {25e6, 20, {0}},  // 0.5 goes to the even 0
        {25e6, 21, {1}},
        {25e6, 60, {2}},  // 1.5 goes to 2
        {25e6, 100, {2}},  // 2.5 goes to 2
        {25e6, 41943000, {0xFFFFF, 0}},
        {25e6, 41943040, {0xFFFFF, 1}},
        {25e6, 100e6, {0xFFFFF, 0xFFFFF, 402850}},
        {30e6, 100, {3}},  // tick 33 ns
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.delay_ns << " ns at " << c.clock_frequency << " Hz");
        ActionTable t(c.clock_frequency);
        t.insertDelay(c.delay_ns);
        Ops want;
        Bytes bytes;
        // Builds each expected word by hand: low byte, middle byte, then bits 16 to 19 of the
        // count OR-ed under the 0xD0 of code 13.
        for (auto v : c.ticks) {
            want.emplace_back(13, v);
            append(bytes, Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                static_cast<std::uint8_t>(0xD0 | (v >> 16))});
        }
        EXPECT_EQ(t.opt_table, want);
        EXPECT_EQ(t.getOptTableBytes(), bytes);
    }
    // The tick is 1e9 / frequency nanoseconds cut to a whole number, so 33.3 becomes 33 whether
    // the frequency is given as a double or an integer.
    EXPECT_EQ(ActionTable(30e6).clock, 33);
    EXPECT_EQ(ActionTable(30'000'000).clock, 33);  // a whole number of Hz as well
}

TEST(ActionTable, RefusedAppendsLeaveTheTableUnchanged) {
    ActionTable t;
    t.insertOpt(0, 0);
    const Ops ops = t.opt_table;
    const Bytes bytes = t.getOptTableBytes();
    const double inf = std::numeric_limits<double>::infinity();
    // Negative, NaN and infinite delays and the codes 2048 and -2049 all throw before anything is
    // appended, so only the earlier NOP remains in both views.
    expectError<ValueError>([&] { t.insertDelay(-1); });
    expectError<ValueError>([&] { t.insertDelay(-40); });
    expectError<ValueError>([&] { t.insertDelay(-1e12); });  // used to become a delay near 0xFFFFF ticks
    expectError<ValueError>([&] { t.insertDelay(std::nan("")); }, "cannot convert float NaN to integer");
    expectError<OverflowError>([&] { t.insertDelay(inf); });
    expectError<PackingError>([&] { t.insertOpt(2048, 0); });
    expectError<PackingError>([&] { t.insertOpt(-2049, 0); });
    EXPECT_EQ(t.opt_table, ops);
    EXPECT_EQ(t.getOptTableBytes(), bytes);
}

TEST(ActionTable, ClockFailures) {
    // The tick is found by dividing by the frequency, so zero throws while constructing; 2e9 Hz
    // gives a 0.5 ns tick cut to 0, which constructs but makes every later insertDelay divide by
    // zero and append nothing.
    expectError<ZeroDivisionError>([] { ActionTable t(0.0); }, "float division by zero");
    ActionTable fast(2e9);  // tick below 1 ns
    EXPECT_EQ(fast.clock, 0);
    expectError<ZeroDivisionError>([&] { fast.insertDelay(100); }, "float division by zero");
    EXPECT_TRUE(fast.opt_table.empty());
}

TEST(ActionTable, ResetRestartsIndexesAndKeepsTheTick) {
    ActionTable t(30e6);
    t.insertFinal();
    t.insertOpt(0, 0);
    const Bytes before = t.getOptTableBytes();
    // reset empties the operations so the next row is numbered 0 again, while the tick taken from
    // the constructor stays at 33.
    t.reset();
    EXPECT_EQ(before.size(), 6u);  // an earlier copy is not affected by later changes
    EXPECT_TRUE(t.getOptTableBytes().empty());
    EXPECT_EQ(t.clock, 33);
    t.insertEnable(3);
    EXPECT_EQ(t.getOptTableDict(), (std::vector<OptRow>{{0, "OUTPUT", 3, "0x c00003"}}));
}

TEST(ActionTable, PrintedTableHoldsEveryRow) {
    ActionTable t;
    t.insertOpt(0, 0);
    t.insertBias(1, -0x80000);
    // 1000 ns at the default 40 ns tick is 25 ticks, which appears as the DELAY row's value and as
    // word 0xD00019.
    t.insertDelay(1000);
    t.insertFinal();
    TextTable want({"Opt entry", "Opt name", "Opt value", "Opt code(bit endian)"});
    want.addRow({"0", "NOP", "0", "0x 000000"});
    want.addRow({"1", "通道1", "-524288", "0x 180000"});
    want.addRow({"2", "DELAY", "25", "0x d00019"});
    want.addRow({"3", "FINAL", "0", "0x f00000"});
    EXPECT_EQ(printed(t), want.str() + "\n");
}
