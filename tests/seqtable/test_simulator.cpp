/*
 * Tests a simulator that loads an SRAM description with its data file and a table file, plays the
 * table, and returns timed samples (eight ticks per address, 0.5 apart) and a list of events. Each
 * test builds its image and table in a fresh temporary directory through the fixture's helpers,
 * then checks the played rows, the event times and the simulator's registers after the run. The
 * suite runs twice, with the max_jt_index setting at 255 and at 2047. Some tests also cover
 * compiled and flat-compiled programs, run limits, raw SRAM loading, entry decoding and the
 * preview plot.
 */
#include "seqtable/simulator.hpp"

#include <algorithm>
#include <array>
#include <sstream>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/config.hpp"
#include "support/plot.hpp"
#include "support/subprocess.hpp"
#include "seqtable/compiler.hpp"
#include "seqtable/flatcompiler.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/plot_recorder.hpp"
#include "fixtures/tempdir.hpp"
#include "wave/samplewaver.hpp"

namespace {

using namespace selka;
using namespace selka::seqtable;
using selka::testing::errorOf;
using selka::testing::TempDir;
namespace ev = selka::seqtable::simulator_events;

// Builds a wave of n equal samples under the given name, so each 16-sample wave fills two
// addresses of eight.
std::shared_ptr<wave::SampleWaver> waver(const char* name, std::size_t n, double value) {
    return std::make_shared<wave::SampleWaver>(std::vector<double>(n, value), wave::SampleWaverOptions{.name = name});
}

// The test parameter is written to the max_jt_index setting before each test and reset afterwards,
// so one instantiation's table size never carries into the other.
class SimulatorTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { infrastructure::setConfig({{"max_jt_index", GetParam()}}); }
    void TearDown() override { infrastructure::resetConfig(); }

    // An image with wave A at 64-65 and wave B at 66-67, written as a description pair.
    std::filesystem::path abImage() {
        sram::Sram image;
        // Kept in the fixture so that codes() can later give the rows the simulator should play
        // for A and B.
        a = waver("A", 16, 0.25);
        b = waver("B", 16, -0.5);
        // Without a blank between them, B starts at the address right after A's last one; this
        // gives the 64-65 and 66-67 layout.
        image.addWave(a, 1, {.appendBlank = false});
        image.addWave(b, 1, {.appendBlank = false});
        const auto path = dir / "ab.json";
        // LoadErrors later overwrites dir/ab.sram beside this description to break the match
        // between the two files.
        image.writeSram(path);
        return path;
    }
    // Entries are appended in the given order and are followed by the counters; every call writes
    // the same t.jt, so a later simulator opened on dir/"t.jt" reads the last table written.
    std::filesystem::path tableFile(const std::vector<Entry>& entries, Counters counters) {
        Seqtable t;
        for (const auto& e : entries) t.append(e);
        t.counters = counters;
        const auto path = dir / "t.jt";
        t.writeSeqtable(path);
        return path;
    }
    // The samples of the played addresses, one row of 8 per address.
    static std::vector<std::vector<std::int64_t>> rows(const std::vector<Tick>& data) {
        std::vector<std::vector<std::int64_t>> out;
        for (std::size_t i = 0; i < data.size(); i += 8) {
            out.emplace_back();
            for (std::size_t k = 0; k < 8; ++k) out.back().push_back(data[i + k].sample);
        }
        return out;
    }
    // Compiles `program` over `image` (written as `description`), plays the
    // table to its End under a limit of 10 000 entries and returns the table
    // and the rows played.
    std::pair<std::shared_ptr<Seqtable>, std::vector<std::vector<std::int64_t>>> playToEnd(
        const sram::Sram& image, Json program, const std::filesystem::path& description) {
        Compiler compiler(image);
        const auto table = compiler.compile(program);
        table->writeSeqtable(dir / "p.jt");
        simulator sim(description, dir / "p.jt");
        // A table that never reaches its End fails with a ValueError at 10 000 entries instead of
        // running on.
        sim.max_entries = 10'000;
        const auto [data, events] = sim.run();
        // Comparing with an empty string when no event came avoids calling back() on an empty
        // vector.
        EXPECT_EQ(events.empty() ? std::string() : events.back().text, "End");
        return {table, rows(data)};
    }
    // Eight codes from index `from` of the wave's array are the row the simulator plays for that
    // address; with from 0 this is the wave's first address.
    std::vector<std::int64_t> codes(const std::shared_ptr<wave::SampleWaver>& w, std::size_t from) {
        const auto arr = w->getArray(1);
        return std::vector<std::int64_t>(arr.begin() + static_cast<std::ptrdiff_t>(from),
                                         arr.begin() + static_cast<std::ptrdiff_t>(from + 8));
    }

    TempDir dir;
    std::shared_ptr<wave::SampleWaver> a, b;
    // An empty table used only for its entry builders (nop, cycle, jump, end and the rest).
    Seqtable builder;
};
INSTANTIATE_TEST_SUITE_P(BothSizes, SimulatorTest, ::testing::Values(255, 2047));

// A NOP at 63, a wave entry ending at 66, a cycle with arguments 2 and 0 over the range 67..66,
// and an End at 67; played with counter 0 at 3, it repeats B three times.
std::vector<Entry> abLoopTable(const Seqtable& t) {
    return {t.nop(63), Seqtable::instruction({4, 0, 0}, 65, 66), t.cycle(2, 0, 67, 66), t.end(67, 67)};
}

// A compiled program, written and played: the wave's codes, as often as its count says.
TEST_P(SimulatorTest, CompiledProgramPlaysTheWaveCountTimes) {
    sram::Sram image;
    // Twenty-four samples fill three addresses, and they are set so that each of the three rows
    // differs.
    const auto w = waver("W", 24, 0.0);
    w->setWave({0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, -0.1, -0.2, -0.3, -0.4, -0.5, -0.6, -0.7, -0.8,
                1.0, -1.0, 0.0, 0.5, -0.5, 0.25, -0.25, 0.125});
    image.addWave(w, 1);
    image.writeSram(dir / "w.json");
    Compiler c(image);
    Json program = {{"w", {{"type", "wave"}, {"waveType", "W"}, {"count", 3}}}};
    c.compile(program)->writeSeqtable(dir / "w.jt");

    simulator sim(dir / "w.json", dir / "w.jt");
    const auto [data, events] = sim.run();
    const auto played = rows(data);
    const auto arr = w->getArray(1);
    // The reserved address before the wave, the wave three times, one blank address.
    ASSERT_EQ(played.size(), 1 + 3 * 3 + 1u);
    EXPECT_EQ(played[0], std::vector<std::int64_t>(8, 0));
    for (int pass = 0; pass < 3; ++pass)
        for (int row = 0; row < 3; ++row)
            EXPECT_EQ(played[static_cast<std::size_t>(1 + 3 * pass + row)],
                      std::vector<std::int64_t>(arr.begin() + row * 8, arr.begin() + row * 8 + 8));
    // A plain wave with a count gives no event apart from the End.
    EXPECT_EQ(events, (std::vector<Event>{{44.0, "End", ev::END}}));
    EXPECT_EQ(data.back().time, 43.5);
}

// Loops inside loops, compiled and played to their end: the inner loop puts
// its counter back to 0 when it ends, so the outer loop needs another one even
// when it counts the same.
TEST_P(SimulatorTest, NestedLoopsPlayTheWaveInnerTimesOuterTimes) {
    sram::Sram image;
    const auto w = waver("W", 16, 0.5), v = waver("V", 16, -0.25);
    w->setWave({0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, -0.1, -0.2, -0.3, -0.4, -0.5, -0.6, -0.7, -0.8});  // rows differ
    image.addWave(w, 1);
    image.addWave(v, 1);
    image.writeSram(dir / "n.json");
    struct Case {
        const char* what;
        Json program;
        // W's rows all differ, so counting its first row counts its plays.
        std::int64_t plays;        // times W is played
        Counters counters;         // of the compiled table
    };
    const Case cases[] = {
        {"a wave counted 3 in a cycle counted 3",
         {{"w", Json::object({{"type", "wave"}, {"waveType", "W"}, {"count", 3}})},
          {"c", Json::object({{"type", "cycle"}, {"toSeg", "w"}, {"count", 3}})}},
         9, {3, 3, 1, 1}},
        {"a wave counted 3 in a cycle counted 2",
         {{"w", Json::object({{"type", "wave"}, {"waveType", "W"}, {"count", 3}})},
          {"c", Json::object({{"type", "cycle"}, {"toSeg", "w"}, {"count", 2}})}},
         6, {3, 2, 1, 1}},
        {"a cycle counted 2 in a cycle counted 2",
         {{"w", Json::object({{"type", "wave"}, {"waveType", "W"}})},
          {"c1", Json::object({{"type", "cycle"}, {"toSeg", "w"}, {"count", 2}})},
          {"c2", Json::object({{"type", "cycle"}, {"toSeg", "w"}, {"count", 2}})}},
         4, {1, 2, 2, 1}},
        {"a cycle counted 3 in a cycle counted 2",
         {{"w", Json::object({{"type", "wave"}, {"waveType", "W"}})},
          {"c1", Json::object({{"type", "cycle"}, {"toSeg", "w"}, {"count", 3}})},
          {"c2", Json::object({{"type", "cycle"}, {"toSeg", "w"}, {"count", 2}})}},
         6, {1, 3, 2, 1}},
        {"three levels counted 2",
         {{"w", Json::object({{"type", "wave"}, {"waveType", "W"}, {"count", 2}})},
          {"c1", Json::object({{"type", "cycle"}, {"toSeg", "w"}, {"count", 2}})},
          {"c2", Json::object({{"type", "cycle"}, {"toSeg", "w"}, {"count", 2}})}},
         8, {2, 2, 2, 1}},
        {"a counter of the same count outside the body is taken again",
         {{"w", Json::object({{"type", "wave"}, {"waveType", "W"}, {"count", 3}})},
          {"v", Json::object({{"type", "wave"}, {"waveType", "V"}, {"count", 2}})},
          {"c", Json::object({{"type", "cycle"}, {"toSeg", "v"}, {"count", 3}})}},
         3, {3, 2, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [table, played] = playToEnd(image, c.program, dir / "n.json");
        EXPECT_EQ(table->counters, c.counters);
        // Each play of W shows its first row exactly once, so this count equals the number of
        // plays.
        EXPECT_EQ(std::count(played.begin(), played.end(), codes(w, 0)), c.plays);
    }
}

// A loop of count 1 never jumps back, so it shares the counter holding 1 with
// the loops of its body, and a program with three other counts still fits in
// the four counters.
TEST_P(SimulatorTest, LoopOfCountOneSharesTheCounterHoldingOne) {
    sram::Sram image;
    const auto d = waver("D", 16, 0.5), w = waver("W", 16, -0.25);
    d->setWave({0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, -0.1, -0.2, -0.3, -0.4, -0.5, -0.6, -0.7, -0.8});
    image.addWave(w, 1);
    image.addWave(d, 1);
    image.writeSram(dir / "o.json");
    // A cycle of count 1 over D alone, so D should play once however the counter is shared.
    const Json once = {{"type", "cycle"}, {"toSeg", "d"}, {"count", 1}};
    const Json plainD = {{"type", "wave"}, {"waveType", "D"}};
    auto counted = [](int n) { return Json{{"type", "wave"}, {"waveType", "W"}, {"count", n}}; };
    struct Case {
        const char* what;
        Json program;
        Counters counters;
        std::int64_t onceCounter;
    };
    const Case cases[] = {
        {"once around a plain wave", {{"d", plainD}, {"once", once}}, {1, 1, 1, 1}, 0},
        {"once around a plain wave after three other counts",
         {{"w2", counted(2)}, {"w3", counted(3)}, {"w4", counted(4)}, {"d", plainD}, {"once", once}},
         {2, 3, 4, 1}, 3},
    };
    constexpr std::uint8_t kRealCycle = 0x0e;  // low nibble of byte 6; the counter is the high nibble
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [table, played] = playToEnd(image, c.program, dir / "o.json");
        EXPECT_EQ(table->counters, c.counters);
        std::vector<std::int64_t> onceCounters;
        for (std::int64_t i = 0; i < table->length(); ++i)
            if (((*table)[i][6] & 0x0f) == kRealCycle) onceCounters.push_back((*table)[i][6] >> 4);
        EXPECT_EQ(onceCounters, std::vector<std::int64_t>{c.onceCounter});
        EXPECT_EQ(std::count(played.begin(), played.end(), codes(d, 0)), 1);
    }
}

// A flat-compiled table with an idle, a trigger, a fiber output and a jump back.
TEST_P(SimulatorTest, FlatCompiledTableEvents) {
    sram::Sram image;
    image.addWave(waver("wave1", 16, 0.5), 1);
    image.writeSram(dir / "f.json");
    FlatCompiler fc(image);
    // Each option goes in order, and its arguments follow: an idle of 2, then the wave, a trigger,
    // fiber 1 with value 9, a jump to address 64 and the End.
    fc.addOpt(common::OP_IDLE, {2});
    fc.addWave("wave1");
    fc.addOpt(common::OP_TRIG);
    fc.addOpt(common::OP_FIBER, {1, 9});
    fc.addOpt(common::OP_JUMP, {64});
    fc.addOpt(common::OP_END);
    fc.compile()->writeSeqtable(dir / "f.jt");
    simulator sim(dir / "f.json", dir / "f.jt");
    const auto [data, events] = sim.run();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], (Event{260.0, "IDLE 2 cycles", ev::IDLE}));  // 65 addresses (0-64) first
    EXPECT_EQ(events[1].text, "TRIG");
    EXPECT_EQ(events[2].text, "Fiber1: 9");
    // The jump back to 64 runs into the endless-jump guard, whose message names entry 3.
    EXPECT_EQ(events[3].text, "JUMP：检测到[Jump Entry:3]处有死循环JUMP指令，循环50次跳出");
    EXPECT_EQ(events[4].text, "End");
}

// The play loop's worked example: wave B three times through a counter.
TEST_P(SimulatorTest, CounterLoop) {
    // reg() with no arguments gives mode 1 and one pass (see Registers), so the table plays
    // exactly once.
    simulator sim(abImage(), tableFile(abLoopTable(builder), {3, 1, 1, 1}));
    sim.reg();
    auto [data, events] = sim.run();
    ASSERT_EQ(data.size(), 72u);
    // With no start delay, tick i falls at 0.5·i, so nine addresses end at time 36.
    for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i].time, 0.5 * static_cast<double>(i));
    const auto played = rows(data);
    EXPECT_EQ(played[0], std::vector<std::int64_t>(8, 0));
    EXPECT_EQ(played[1], codes(a, 0));
    // B's first row shows at rows 3, 5 and 7, once for each of the three passes that counter 0
    // allows.
    for (const std::size_t r : {3u, 5u, 7u}) EXPECT_EQ(played[r], codes(b, 0)) << r;
    EXPECT_EQ(events, (std::vector<Event>{{36.0, "End", ev::END}}));
    // The End event's time and the timer agree: 9 addresses × 4 = 36.
    EXPECT_EQ(sim.timer, 36.0);
    EXPECT_EQ(sim.jumpEntry, 4);
    EXPECT_EQ(sim.sramPointer, 69);
    // Every counter is back at 0 once the table ends.
    EXPECT_EQ(sim.counters, (Counters{0, 0, 0, 0}));

    // Two passes with a start delay; the timer carries on from the first run.
    simulator twice(dir / "ab.json", dir / "t.jt");
    // Mode 1, two passes, and a start delay of 10; each pass starts with a Delay event and its
    // first tick lies 10 later.
    twice.reg(1, 2, 0, 0, -1, 10);
    std::tie(data, events) = twice.run();
    // The second pass begins where the first ended (46 = 10 + 36), and its End falls at 46 + 46 =
    // 92.
    EXPECT_EQ(events, (std::vector<Event>{{0.0, "Delay 10 cycles", ev::DELAY},
                                          {46.0, "End", ev::END},
                                          {46.0, "Delay 10 cycles", ev::DELAY},
                                          {92.0, "End", ev::END}}));
    ASSERT_EQ(data.size(), 144u);
    EXPECT_EQ(data[0].time, 10.0);
    EXPECT_EQ(data[71].time, 45.5);
    EXPECT_EQ(data[72].time, 56.0);
    EXPECT_EQ(data[143].time, 91.5);
    std::tie(data, events) = twice.run();
    // A new run starts from the old timer, 92, and its first tick comes after the delay: 92 + 10 =
    // 102.
    EXPECT_EQ(data[0].time, 102.0);

    // Mode 3 plays as mode 1.
    simulator three(dir / "ab.json", dir / "t.jt");
    three.reg(3);
    // The same 72 ticks as in mode 1.
    EXPECT_EQ(three.run().first.size(), 72u);
}

// A backward jump is taken 49 times and falls through on its 50th arrival.
TEST_P(SimulatorTest, EndlessJumpGuard) {
    // Entry 2 jumps back to entry 1, the wave, and nothing in the table stops the loop apart from
    // the guard.
    const std::vector<Entry> entries = {builder.nop(63), Seqtable::instruction({4, 0, 0}, 65, 66), builder.jump(1, 67, 64),
                                        builder.end(67, 67)};
    simulator sim(abImage(), tableFile(entries, {1, 1, 1, 1}));
    auto [data, events] = sim.run();
    // 804 is 201 addresses × 4 and 820 is 205 addresses × 4, which matches the 1640 ticks (205 ×
    // 8).
    EXPECT_EQ(events, (std::vector<Event>{
                          {804.0, "JUMP：检测到[Jump Entry:2]处有死循环JUMP指令，循环50次跳出", ev::JUMP},
                          {820.0, "End", ev::END}}));
    EXPECT_EQ(data.size(), 1640u);
    const auto played = rows(data);
    EXPECT_EQ(std::count(played.begin(), played.end(), codes(a, 0)), 2 * 51);
    EXPECT_EQ(std::count(played.begin(), played.end(), codes(b, 0)), 2 * 51);
    // The guard starts again in the next run.
    std::tie(data, events) = sim.run();
    EXPECT_EQ(events.size(), 2u);
    // The guard's count is reset, so the second run takes the same 804 units again on top of the
    // carried timer of 820.
    EXPECT_EQ(events[0].time, 820.0 + 804.0);
}

TEST_P(SimulatorTest, ModesPassesAndEmptyTables) {
    simulator sim(abImage(), tableFile(abLoopTable(builder), {3, 1, 1, 1}));
    for (const std::int64_t m : {2, 5}) {
        sim.reg(m);
        // Modes 2 and 5 are stored by reg() but refused when run() starts.
        EXPECT_EQ(errorOf<ValueError>([&] { sim.run(); }), "暂不支持的模式");
    }
    // Setting the field directly is checked the same way.
    sim.mode = 0;
    EXPECT_EQ(errorOf<ValueError>([&] { sim.run(); }), "暂不支持的模式");
    // Zero or negative passes play nothing, give no events, and leave the timer where it was.
    for (const std::int64_t n : {0, -2}) {
        sim.reg(1, n, 0, 0, -1, 10);
        const auto [data, events] = sim.run();
        EXPECT_TRUE(data.empty());
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(sim.timer, 0.0);
    }
    simulator empty(dir / "ab.json", tableFile({}, {1, 1, 1, 1}));
    // With one pass, an empty table fails on its first entry.
    EXPECT_EQ(errorOf<IndexError>([&] { empty.run(); }), "list index out of range");
    empty.reg(1, 0);
    // With zero passes the table is never read, so even an empty one returns no ticks.
    EXPECT_TRUE(empty.run().first.empty());
}

// Limits on one run: nested loops on one counter never end on their own.
TEST_P(SimulatorTest, RunLimits) {
    // The cycle and the realcycle both name counter 0, whose maximum is 2.
    const std::vector<Entry> nested = {builder.nop(63), builder.cycle(1, 0, 65, 64), builder.realcycle(1, 0, 67, 66),
                                       builder.end(67, 67)};
    simulator sim(abImage(), tableFile(nested, {2, 1, 1, 1}));
    sim.max_entries = 1000;
    EXPECT_EQ(errorOf<ValueError>([&] { sim.run(); }), "simulator.run: 执行的指令数超出上限max_entries=1000");
    EXPECT_EQ(sim.timer, 0.0);  // refused before anything is played

    // An idle of many addresses against the address limit.
    const std::vector<Entry> idle = {builder.nop(63), builder.idle(1000, 64, 64), builder.end(65, 65)};
    simulator quiet(dir / "ab.json", tableFile(idle, {1, 1, 1, 1}));
    // The idle plays 1003 addresses, so 1001 is too few; at 1003 the run is accepted, which shows
    // the limit allows a count equal to it.
    quiet.max_addresses = 1001;
    EXPECT_EQ(errorOf<ValueError>([&] { quiet.run(); }), "simulator.run: 播放的地址数超出上限max_addresses=1001");
    quiet.max_addresses = 1003;
    EXPECT_EQ(quiet.run().first.size(), 1003u * 8);  // 63, 64, the idle 1000 times, 65

    // Defaults.
    simulator defaults(dir / "ab.json", dir / "t.jt");
    EXPECT_EQ(defaults.max_entries, 10'000'000);
    // The default limits are 10 000 000 entries and 16 777 216 addresses.
    EXPECT_EQ(defaults.max_addresses, std::int64_t{1} << 24);
}

TEST_P(SimulatorTest, IdleOfZeroAndAddressesBeyondTheTable) {
    // An instruction with all-zero operation bytes plays as an idle of 0, and the next entry's end
    // address lies far beyond the loaded image.
    const std::vector<Entry> entries = {builder.nop(63), Seqtable::instruction({0, 0, 0}, 64, 64),
                                        Seqtable::instruction({4, 0, 0}, 100000, 100000), builder.end(100000, 100000)};
    simulator sim(abImage(), tableFile(entries, {1, 1, 1, 1}));
    const auto [data, events] = sim.run();
    ASSERT_EQ(events.size(), 2u);
    // The event comes after two addresses, 63 and 64: 2 × 4 = 8.
    EXPECT_EQ(events[0], (Event{8.0, "IDLE 0 cycles", ev::IDLE}));
    // 63, 64, then 65 up to 100000 (zeros past the table)
    EXPECT_EQ(data.size(), (2 + (100000 - 65 + 1) + 1) * 8u);  // the end plays its own address once more
    // Addresses past the image play as zeros.
    EXPECT_EQ(data.back().sample, 0);
}

TEST_P(SimulatorTest, SampleTableAndTicks) {
    simulator sim(abImage(), tableFile(abLoopTable(builder), {3, 1, 1, 1}));
    struct Case {
        const char* name;
        std::string bytes;
        std::int64_t rows;
        std::vector<std::int64_t> last;
    };
    // Rows are 64 plus one per started 16 bytes: 0 bytes give 64, 2 give 65, and 17, 20 or 32 give
    // 66. The samples are signed 16-bit little-endian, so 01 01 reads 257 and 00 80 reads -32768;
    // a short last row is filled with zeros.
    const std::vector<Case> cases = {
        {"empty", "", 64, std::vector<std::int64_t>(8, 0)},
        {"two rows", std::string(32, '\x01'), 66, std::vector<std::int64_t>(8, 257)},
        {"20 bytes", std::string(16, '\0') + std::string("\x00\x80\xff\x7f", 4), 66, {-32768, 32767, 0, 0, 0, 0, 0, 0}},
        {"17 bytes", std::string(16, '\0') + "\xff", 66, {-1, 0, 0, 0, 0, 0, 0, 0}},
        {"minus one", std::string("\xff\xff", 2), 65, {-1, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto path = dir.write("raw.sram", k.bytes);
        // The raw table replaces the one loaded at construction, so each case sees only its own
        // bytes.
        sim._loadSramTable(path);
        EXPECT_EQ(sim.sramRows(), k.rows);
        std::vector<std::int64_t> last;
        for (int i = 0; i < 8; ++i) last.push_back(sim.sample(k.rows - 1, i));
        EXPECT_EQ(last, k.last);
    }
    EXPECT_FALSE(selka::testing::isMarker(errorOf<FileNotFoundError>([&] { sim._loadSramTable(dir / "none.sram"); })));

    simulator fresh(dir / "ab.json", dir / "t.jt");
    // One address gives eight ticks from the current timer, and the timer then moves on by 4.
    auto t = fresh._getTicks(64, 64);
    ASSERT_EQ(t.size(), 8u);
    EXPECT_EQ(t[7].time, 3.5);
    EXPECT_EQ(t[0].sample, codes(a, 0)[0]);
    EXPECT_EQ(fresh.timer, 4.0);
    // Two addresses give 16 ticks, from 4.0 to 11.5, and the timer moves on to 12.
    t = fresh._getTicks(70, 71);
    EXPECT_EQ(t.front().time, 4.0);
    EXPECT_EQ(t.back().time, 11.5);
    EXPECT_EQ(fresh.timer, 12.0);
    // A start past the end gives no ticks and leaves the timer unchanged.
    EXPECT_TRUE(fresh._getTicks(5, 4).empty());
    EXPECT_EQ(fresh.timer, 12.0);
    // An address far past the table still plays eight ticks, all of them zero.
    t = fresh._getTicks(1 << 20, 1 << 20);
    EXPECT_EQ(t.back().sample, 0);
    EXPECT_EQ(fresh.timer, 16.0);
}

TEST_P(SimulatorTest, Registers) {
    simulator sim(abImage(), tableFile(abLoopTable(builder), {3, 1, 1, 1}));
    // The counter maxima are those that tableFile wrote into the table.
    EXPECT_EQ(sim.counters_max, (Counters{3, 1, 1, 1}));
    // The arguments are taken in the order mode, passes, delay cycles, jIndex, sramAdrTrig, start
    // delay.
    sim.reg(3, 5, 7, 9, 11, 13);
    EXPECT_EQ(std::vector<std::int64_t>({sim.mode, sim.numCycle, sim.numDelay, sim.jIndex, sim.sramAdrTrig, sim.startDelay}),
              (std::vector<std::int64_t>{3, 5, 7, 9, 11, 13}));
    // A negative mode is stored as 1, and the other registers fall back to 1, 0, 0, -1 and 0.
    sim.reg(-3);
    EXPECT_EQ(std::vector<std::int64_t>({sim.mode, sim.numCycle, sim.numDelay, sim.jIndex, sim.sramAdrTrig, sim.startDelay}),
              (std::vector<std::int64_t>{1, 1, 0, 0, -1, 0}));
    // Mode 2 is stored here and refused only by run() or preview().
    sim.reg(2);
    EXPECT_EQ(sim.mode, 2);
}

TEST_P(SimulatorTest, Decode) {
    const Seqtable& t = builder;
    struct Case {
        const char* name;
        Entry entry;
        Decoded want;
    };
    Entry addrs{};
    const Bytes raw = fromHex("400000510000050000");
    std::copy(raw.begin(), raw.end(), addrs.begin());
    Entry cycleJ = t.cycle(5, 2, 1, 2);
    // Byte 6 is set to low nibble 0x0e with counter 2 in the high nibble; this real cycle decodes
    // as CYCLE with the same arguments as the plain one.
    cycleJ[6] = 0x2E;
    std::vector<Case> cases = {
        {"addresses", addrs, {"NOP", 64, 81, {}}},
        {"jump", t.jump(3, 1, 2), {"JUMP", 1, 2, {3}}},
        {"cycle", t.cycle(5, 2, 1, 2), {"CYCLE", 1, 2, {5, 2}}},
        {"realcycle", cycleJ, {"CYCLE", 1, 2, {5, 2}}},
        {"idle", t.idle(1000, 3, 4), {"IDLE", 3, 4, {1000}}},
        {"fiber1", t.fiber(1, 0xABCDE, 5, 5), {"FIBER1", 5, 5, {0xABCDE}}},
        {"fiber0", t.fiber(0, 7, 5, 5), {"FIBER0", 5, 5, {7}}},
        {"end", t.end(9, 9), {"END", 9, 9, {}}},
        {"trig", t.trig(9, 9), {"TRIG", 9, 9, {}}},
        {"wave", Seqtable::instruction({4, 0, 0}, 1, 1), {"WAVE", 1, 1, {}}},
        {"check", t.check(1, 2, 3, 0, 1), {Seqtable::decode(ByteView(t.check(1, 2, 3, 0, 1)).subspan(6)), 1, 2, {}}},
    };
    // A target of 300 is only tested when the 2047-entry table is in use.
    if (GetParam() == 2047) cases.push_back({"jump past 255", t.jump(300, 1, 2), {"JUMP", 1, 2, {300}}});
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(simulator::decode(k.entry), k.want);
    }
    // Eight bytes are too short to decode.
    EXPECT_EQ(errorOf<IndexError>([] { simulator::decode(Bytes(8, 0)); }), "index out of range");
}

// A 2047-entry table whose last jump aims past entry 255 plays whole.
TEST_P(SimulatorTest, LongTableJumpTargets) {
    if (GetParam() != 2047) GTEST_SKIP() << "targets past 255 need the 2047-entry table";
    std::vector<Entry> entries = {builder.nop(63)};
    // Entries 1 to 298 are triggers that stay on address 63, so the jump sits at entry 299.
    for (int i = 0; i < 298; ++i) entries.push_back(builder.trig(63, 63));
    entries.push_back(builder.jump(300, 63, 63));  // entry 299, forward to 300
    entries.push_back(builder.end(64, 64));         // entry 300
    simulator sim(abImage(), tableFile(entries, {1, 1, 1, 1}));
    const auto [data, events] = sim.run();
    // The jump goes forward to entry 300: no loop guard on the way.
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const Event& e) { return e.kind == ev::JUMP; }));
    EXPECT_EQ(events.back().text, "End");
    // After the End at entry 300, the entry pointer stands one past it.
    EXPECT_EQ(sim.jumpEntry, 301);
}

// What preview draws, through the recording back end.
TEST_P(SimulatorTest, PreviewDraws) {
    selka::testing::RecordingPlots plots;
    simulator sim(abImage(), tableFile(abLoopTable(builder), {3, 1, 1, 1}));
    // Two passes with a start delay of 10, so the single drawn line holds 144 ticks, from 10 to
    // 91.5.
    sim.reg(1, 2, 0, 0, -1, 10);
    sim.preview();
    ASSERT_EQ(plots.recorder->shown.size(), 1u);
    const auto& f = plots.recorder->shown[0];
    EXPECT_EQ(f.width, 12);
    EXPECT_EQ(f.height, 6);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0].x.size(), 144u);
    EXPECT_EQ(f.title, "Preview");
    EXPECT_EQ(std::get<double>(*f.titleFont.size), 18);
    EXPECT_EQ(f.xlabel, "time ticks (ns)");
    EXPECT_EQ(std::get<double>(*f.xlabelFont.size), 14);
    EXPECT_EQ(f.xlabelFont.family, "sans-serif");
    EXPECT_EQ(f.xlabelFont.style, "italic");
    EXPECT_EQ(f.ylabel, "value");
    EXPECT_EQ(std::get<std::string>(*f.ylabelFont.size), "x-large");
    EXPECT_EQ(std::get<double>(*f.xtickSize), 10);
    ASSERT_TRUE(f.yticks);
    ASSERT_EQ(f.yticks->size(), 36u);
    // Thirty-six ticks in steps of 2000: (34000 + 36000) / 2000 + 1 = 36.
    EXPECT_EQ(f.yticks->front(), -36000);
    EXPECT_EQ(f.yticks->back(), 34000);
    EXPECT_EQ(f.ytickLabels.front(), "-36000");  // the hyphen-minus
    ASSERT_TRUE(f.xticks);
    // numpy's arange from the first to the last time with a tenth of the span as step.
    const auto oracle = support::run_capture(
        {"/usr/bin/python3", "-c",
         "import numpy\nx = [10.0, 91.5]\nprint(' '.join(repr(float(v)) for v in numpy.arange(x[0], x[-1], (x[-1] - x[0]) / 10)))"});
    ASSERT_EQ(oracle.returncode, 0);
    std::vector<double> want;
    std::istringstream values(oracle.output);
    for (std::string v; values >> v;) want.push_back(std::stod(v));
    EXPECT_EQ(*f.xticks, want);
    EXPECT_EQ(f.xticks->size(), 10u);
    EXPECT_TRUE(f.annotations.empty());
    EXPECT_TRUE(f.tight);

    // The timer carries on from the first preview, which ended at 92, so this run's annotations
    // start at 92.
    sim.preview(true);
    const auto& g = plots.recorder->shown.at(1);
    ASSERT_EQ(g.annotations.size(), 4u);
    const std::vector<std::string> texts = {"Delay 10 cycles", "End", "Delay 10 cycles", "End"};
    // Each pass takes 46: a delay at 92, an End at 138, the next delay at 138 and an End at 184.
    const std::vector<double> times = {92.0, 138.0, 138.0, 184.0};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto& an = g.annotations[i];
        EXPECT_EQ(an.text, texts[i]);
        EXPECT_EQ(an.x, times[i]);
        EXPECT_EQ(an.y, 31500);
        EXPECT_EQ(an.dx, -40);
        EXPECT_EQ(an.dy, 100);
        EXPECT_EQ(an.textcoords, "offset points");
        EXPECT_EQ(std::get<double>(*an.fontsize), 10);
        EXPECT_EQ(an.arrowstyle, "->");
        EXPECT_EQ(an.connectionstyle, "arc3");
    }

    // A refused mode fails before any figure; an empty run after the figure
    // is made and labelled, before it is shown.
    sim.reg(2);
    // The mode is checked before any figure is made, so none exists afterwards.
    EXPECT_EQ(errorOf<ValueError>([&] { sim.preview(); }), "暂不支持的模式");
    EXPECT_FALSE(support::plot::hasFigure());
    sim.reg(1, 0);
    // Zero passes give no ticks, and the figure, already titled, fails before it is shown, so the
    // count of shown figures stays at 2.
    EXPECT_EQ(errorOf<IndexError>([&] { sim.preview(); }), "list index out of range");
    ASSERT_TRUE(support::plot::hasFigure());
    EXPECT_EQ(support::plot::gcf().title, "Preview");
    EXPECT_EQ(plots.recorder->shown.size(), 2u);
}

TEST_P(SimulatorTest, LoadErrors) {
    const auto image = abImage();
    // Writes t.jt for the constructors below; the returned path is not needed.
    tableFile(abLoopTable(builder), {1, 1, 1, 1});
    // A description path that is not JSON is refused, and the message names the path.
    EXPECT_EQ(errorOf<ValueError>([&] { simulator(dir / "ab.sram", dir / "t.jt"); }),
              "sram配置文件" + (dir / "ab.sram").string() + "不是json格式文件");
    EXPECT_FALSE(selka::testing::isMarker(errorOf<FileNotFoundError>([&] { simulator(image, dir / "none.jt"); })));
    // A data file that no longer matches its description.
    dir.write("ab.sram", "changed");
    // After the data file's contents change, the check against the description fails at
    // construction.
    EXPECT_EQ(errorOf<FileNotFoundError>([&] { simulator(image, dir / "t.jt"); }),
              "sram数据文件MD5校验失败，sram数据文件与sram配置文件不匹配");
}

}  // namespace
