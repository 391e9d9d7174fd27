/*
 * Tests the bias DAC editor, which records per-channel requests (mode, output switch, static bias
 * code and timed bias program) and writes a 17-byte registry command for each accepted request.
 * Timed programs are compiled through makeTimeTable, which merges every channel's segments into a
 * list of start times, each mapped to the channels that change there. The action table then gets a
 * NOP, then for each entry its bias words and an OUTPUT mask of the channels set there, a delay up
 * to the next entry, and finally FINAL. The compiled memory is read as 769-byte packets: a start
 * byte taken from the last timed channel, then 256 three-byte words. The fixture's State snapshot
 * covers every field a request can change, so refused or skipped requests can be shown to change
 * nothing, and a randomized test checks the editor against a direct rebuild of the time table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <algorithm>
#include <limits>
#include <random>

#include "bdac/bdac_editor.hpp"
#include "bdac/bdac_test_util.hpp"
#include "fixtures/log_capture.hpp"

using namespace selka;
using namespace selka::bdac;
using selka::bdactest::expectError;
using selka::bdactest::image;

namespace {
using Ops = std::vector<std::pair<std::int64_t, std::int64_t>>;
const std::vector<std::int64_t> kZeros(8, 0);
const std::vector<bool> kOn(8, true);

// Codes of 1 V, -1 V and 0.5 V.
constexpr std::int64_t A = 104857, B = -104858, C = 52429;

struct EditorTest : ::testing::Test {
    selka::testing::LogCapture cap;
    BDACEditor ed{{.logger = cap.logger}};

    // Everything a request may change.
    struct State {
        std::vector<std::int64_t> modes;
        std::vector<bool> outputs;
        std::vector<std::int64_t> biases;
        DynamicBiases dynamic_biases;
        DynamicTimeLens dynamic_time_lens;
        std::int64_t single_channel;
        Bytes registry;
        bool operator==(const State&) const = default;
    };
    State state() const {
        return {ed.modes,           ed.outputs,        ed.biases,
                ed.dynamic_biases, ed.dynamic_time_lens, ed.single_channel,
                ed.bdac_regbank.payload};
    }
    std::vector<Bytes> packets() {
        std::vector<Bytes> out;
        for (const Bytes& p : ed.memroyContentIter()) out.push_back(p);
        return out;
    }
};
}  // namespace

TEST(BiasEncode, Codes) {
    const std::pair<double, std::int64_t> cases[] = {
        {0, 0},         {1, 104857},        {-1, -104858}, {0.5, 52429},  {2.5, 262144},
        {5, 524287},    {-5, -524288},      {-5.0000001, -524288},      {1e-9, 0},
    };
    for (const auto& [volts, code] : cases) EXPECT_EQ(biasEncode(volts), code) << volts;
    EXPECT_EQ(biasEncode(1), biasEncode(1.0));
}

TEST(BiasEncode, RefusesCodesBeyondTheTwentyBitRange) {
    const double inf = std::numeric_limits<double>::infinity();
    // 5.0000001 V used to reach the board as -5 V; 10 V as 0xFFFFF.
    for (double volts : {5.0000001, 10.0, -5.00001, 1e300, -1e300, inf, -inf, std::nan("")}) {
        SCOPED_TRACE(volts);
        expectError<ValueError>([&] { biasEncode(volts); });
    }
}

TEST_F(EditorTest, NewEditor) {
    EXPECT_EQ(ed.getRegistryContent(), Bytes(17, 0));
    EXPECT_EQ(ed.getResetContent(), Bytes(7, 0));
    EXPECT_TRUE(ed.getMemroyContent().empty());
    EXPECT_EQ(ed.modes, kZeros);
    EXPECT_EQ(ed.outputs, kOn);
    EXPECT_EQ(ed.biases, kZeros);
    EXPECT_EQ(ed.dynamic_biases, DynamicBiases(8));
    EXPECT_EQ(ed.single_channel, 1);
    EXPECT_EQ(ed.channels_count, 8);
    EXPECT_EQ(ed.opt_table.clock, 40);
}

TEST_F(EditorTest, StaticBias) {
    ed.setBias(3, 1.0);
    // The 17-byte command: byte 0 channel, byte 1 mode (2 for a static bias), bytes 2 to 4 the
    // 24-bit code low byte first (0x019999 = 104857 = A), then the trigger count from byte 5.
    // Reading the command clears it, which is why the second read gives zeros.
    EXPECT_EQ(ed.getRegistryContent(), image(17, {{0, "0302999901"}}));
    EXPECT_EQ(ed.biases, (std::vector<std::int64_t>{0, 0, A, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ed.modes, (std::vector<std::int64_t>{0, 0, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ed.getRegistryContent(), Bytes(17, 0));
    ed.setBias(1, -1.0);
    // -104858 in 24-bit two's complement is 0xFE6666, written 66 66 fe.
    EXPECT_EQ(ed.getRegistryContent(), image(17, {{0, "01026666fe"}}));
}

TEST_F(EditorTest, Output) {
    // Switching on an output that is already on writes no command.
    ed.setOutput(2, true);
    EXPECT_EQ(ed.outputs, kOn);
    EXPECT_EQ(ed.getRegistryContent(), Bytes(17, 0));
    ed.setMode(2, 2);
    // Switching off also clears the channel's mode and sends channel 2 with mode 0 and no code.
    ed.setOutput(2, false);
    EXPECT_FALSE(ed.outputs[1]);
    EXPECT_EQ(ed.modes, kZeros);
    EXPECT_EQ(ed.getRegistryContent(), image(17, {{0, "0200"}}));
    ed.setOutput(2, true);  // switching on again does not bring the mode back
    EXPECT_EQ(ed.modes, kZeros);
    EXPECT_EQ(ed.getRegistryContent(), Bytes(17, 0));
}

TEST_F(EditorTest, DynamicBias) {
    const std::vector<double> lens{1000, 2000};
    // A timed program sets mode 1, makes channel 4 the single_channel later used as the packet
    // start byte, records codes and lengths, and sends the channel with trigger count 5 in byte 5
    // but no bias code.
    ed.setDynamicBias(4, {1.0, -1.0}, lens, 5);
    EXPECT_EQ(ed.single_channel, 4);
    EXPECT_EQ(ed.dynamic_biases[3], (std::vector<std::int64_t>{A, B}));
    EXPECT_EQ(ed.dynamic_time_lens[3], lens);
    EXPECT_EQ(ed.modes[3], 1);
    EXPECT_EQ(ed.biases, kZeros);
    EXPECT_EQ(ed.getRegistryContent(), image(17, {{0, "0401000000050000"}}));
}

TEST_F(EditorTest, RequestsBetweenReadsMixInOneCommand) {
    ed.setBias(2, 0.5);
    ed.setDynamicBias(5, {1.0}, {100}, 7);
    ed.setMode(6, 2);
    // Channel and mode of the last request, bias of setBias, trigger count of setDynamicBias.
    EXPECT_EQ(ed.getRegistryContent(), image(17, {{0, "0602cdcc00070000"}}));
}

TEST_F(EditorTest, ChannelCheckSkipsOutOfRangeChannels) {
    struct Case {
        const char* line;
        std::function<void(BDACEditor&)> call;
    };
    const Case cases[] = {
        {"[setMode]: 通道值参数值[0]超出范围[1,8]，跳过过本次设置", [](BDACEditor& e) { e.setMode(0, 2); }},
        {"[setBias]: 通道值参数值[9]超出范围[1,8]，跳过过本次设置", [](BDACEditor& e) { e.setBias(9, 1.0); }},
        {"[setDynamicBias]: 通道值参数值[-1]超出范围[1,8]，跳过过本次设置",
         [](BDACEditor& e) { e.setDynamicBias(-1, {1.0}, {100}); }},
        {"[setOutput]: 通道值参数值[0]超出范围[1,8]，跳过过本次设置", [](BDACEditor& e) { e.setOutput(0, false); }},
        // A bad value on a skipped channel is never looked at.
        {"[setBias]: 通道值参数值[9]超出范围[1,8]，跳过过本次设置", [](BDACEditor& e) { e.setBias(9, 99.0); }},
    };
    const State before = state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Draining the capture first means each case sees only the line it produced.
        cap.take();
        c.call(ed);
        EXPECT_EQ(cap.take(), std::string("info|") + c.line + "\n");
        EXPECT_EQ(state(), before);
    }
    // The bound is the editor's channel count at the time of the call.
    ed.channels_count = 3;
    cap.take();
    ed.setMode(4, 1);
    EXPECT_EQ(cap.take(), "info|[setMode]: 通道值参数值[4]超出范围[1,3]，跳过过本次设置\n");
}

TEST_F(EditorTest, RefusedRequestChangesNothing) {
    ed.setBias(2, 1.0);
    ed.setDynamicBias(3, {0.5}, {400}, 2);
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::function<void(BDACEditor&)> call;
    };
    const Case cases[] = {
        {"fewer voltages than lengths", [](BDACEditor& e) { e.setDynamicBias(1, {1.0}, {100, 200}); }},
        {"negative length", [](BDACEditor& e) { e.setDynamicBias(1, {1.0, 1.0}, {100, -1}); }},
        {"NaN length", [&](BDACEditor& e) { e.setDynamicBias(1, {1.0}, {nan}); }},
        {"infinite length", [&](BDACEditor& e) { e.setDynamicBias(1, {1.0}, {inf}); }},
        {"voltage beyond 5 V in the list", [](BDACEditor& e) { e.setDynamicBias(1, {1.0, 6.0}, {100, 100}); }},
        {"surplus voltage beyond 5 V", [](BDACEditor& e) { e.setDynamicBias(1, {1.0, 6.0}, {100}); }},
        {"static voltage beyond 5 V", [](BDACEditor& e) { e.setBias(1, 5.1); }},
        {"NaN static voltage", [&](BDACEditor& e) { e.setBias(1, nan); }},
    };
    // Each request is fully checked before anything is written, so a voltage past 5 V throws even
    // when it has no matching length.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const State before = state();
        expectError<ValueError>([&] { c.call(ed); });
        EXPECT_EQ(state(), before);
    }
    // Field values the registry command cannot hold.
    const State before = state();
    // Mode and trigger count are checked against the command's field sizes: one byte for the mode,
    // three bytes for the trigger count (16777216 is 2^24).
    expectError<AssertionError>([&] { ed.setMode(1, 256); }, "值超出范围(0~255)");
    expectError<ValueError>([&] { ed.setDynamicBias(1, {1.0}, {100}, 16777216); }, "值超出范围");
    EXPECT_EQ(state(), before);
    // The editor still plays what was accepted.
    ASSERT_TRUE(ed.compile());
    // Channel 3's 0.5 V for 400 ns gives bias word (3, C), OUTPUT mask 4 (bit 2 for channel 3) and
    // 400 / 40 = 10 delay ticks; channel 2's static bias has no part in the program.
    EXPECT_EQ(ed.opt_table.opt_table, (Ops{{0, 0}, {3, C}, {12, 4}, {13, 10}, {15, 0}}));
}

TEST_F(EditorTest, StaticBiasKeepsARecordedTimeProgram) {
    ed.setDynamicBias(2, {1.0}, {400});
    // A static bias on a channel that already has a timed program leaves its recorded codes, so
    // compile still plays +1 V for channel 2 with mask 2.
    ed.setBias(2, -1.0);
    EXPECT_EQ(ed.dynamic_biases[1], (std::vector<std::int64_t>{A}));
    ASSERT_TRUE(ed.compile());
    EXPECT_EQ(ed.opt_table.opt_table, (Ops{{0, 0}, {2, A}, {12, 2}, {13, 10}, {15, 0}}));
}

TEST_F(EditorTest, ResetKeepsChannelAndRegistry) {
    ed.setDynamicBias(4, {1.0}, {100}, 5);
    const Bytes registry = ed.bdac_regbank.payload;
    // reset clears modes and timed records but keeps single_channel and the command not yet read.
    ed.reset();
    EXPECT_EQ(ed.single_channel, 4);
    EXPECT_EQ(ed.modes, kZeros);
    EXPECT_EQ(ed.dynamic_time_lens, DynamicTimeLens(8));
    EXPECT_EQ(ed.getRegistryContent(), registry);
}

TEST(BDACEditorLogger, LevelAndDefaultLogger) {
    selka::testing::LogCapture cap(infrastructure::DEBUG);
    BDACEditor given({.logger = cap.logger});
    EXPECT_EQ(given.logger, cap.logger);
    EXPECT_EQ(cap.logger->level(), infrastructure::INFO);  // the caller's logger is set to INFO
    BDACEditor leveled({.logger = cap.logger, .log_level = "WARNING"});
    EXPECT_EQ(cap.logger->level(), infrastructure::WARNING);
    // Without a given logger, the editor and its registry builder each create their own named
    // logger.
    BDACEditor own;
    EXPECT_EQ(own.logger->name(), "BDAC_Editor");
    EXPECT_EQ(own.bdac_regbank.logger->name(), "Registry_Generator");
}

TEST_F(EditorTest, WorkedExampleCompile) {
    ed.setDynamicBias(1, {1.0, -1.0}, {1000, 2000});
    ed.setDynamicBias(2, {0.5}, {1500});
    // Channel 1 has segments starting at 0 (A) and 1000 (B) and ends at 3000; channel 2 starts at
    // 0 with C and ends at 1500. Only segment starts become keys, plus an empty entry at the
    // latest end, so 1500 gets no key.
    const TimeTable want{{0, {{1, A}, {2, C}}}, {1000, {{1, B}}}, {3000, {}}};
    BDACEditor copy = ed;
    EXPECT_EQ(copy.makeTimeTable(), want);
    EXPECT_EQ(copy.dynamic_time_lens, DynamicTimeLens(8));  // the time table consumes the requests

    ASSERT_TRUE(ed.compile());
    // Entry 0 sets channels 1 and 2 (mask 3) and waits 1000 / 40 = 25 ticks; entry 1000 sets
    // channel 1 (mask 1) and waits 2000 / 40 = 50 ticks; the empty end entry adds no word of its
    // own.
    EXPECT_EQ(ed.opt_table.opt_table,
              (Ops{{0, 0}, {1, A}, {2, C}, {12, 3}, {13, 25}, {1, B}, {12, 1}, {13, 50}, {15, 0}}));
    // For example 999911 is word 0x119999 (code 1 over A), and 66661e is B masked to 20 bits
    // (0xE6666) under code 1.
    const Bytes memory = fromHex("000000 999911 cdcc20 0300c0 1900d0 66661e 0100c0 3200d0 0000f0");
    EXPECT_EQ(ed.getMemroyContent(), memory);
    Bytes packet(769, 0);
    packet[0] = 2;  // channel 2's request came last
    std::copy(memory.begin(), memory.end(), packet.begin() + 1);
    EXPECT_EQ(packets(), std::vector<Bytes>{packet});
    EXPECT_EQ(packets(), std::vector<Bytes>{packet});  // reading does not consume

    // The first compile used up the timed requests, so a second one has nothing to build, returns
    // false and leaves no memory and no packets.
    EXPECT_FALSE(ed.compile());
    EXPECT_TRUE(ed.getMemroyContent().empty());
    EXPECT_TRUE(packets().empty());
}

TEST_F(EditorTest, TimeTables) {
    struct Program {
        std::int64_t ch;
        std::vector<double> volts, lens;
    };
    struct Case {
        const char* what;
        std::vector<Program> programs;
        TimeTable table;
        Ops ops;  // empty: compile returns false
    };
    // Channel n is mask bit n - 1, so channel 5 gives 16 and channels 1 and 8 give 0x81; delays
    // round half to even, so 100 ns gives 2 ticks and 120 ns gives 3. A later segment starting at
    // the same time on the same channel replaces the earlier code. A table whose only entry is the
    // empty end entry at 0 still compiles, to NOP and FINAL.
    const Case cases[] = {
        {"nothing time-programmed", {}, {}, {}},
        {"empty length list", {{3, {}, {}}}, {}, {}},
        {"one segment", {{5, {1.0}, {400}}}, {{0, {{5, A}}}, {400, {}}}, {{0, 0}, {5, A}, {12, 16}, {13, 10}, {15, 0}}},
        {"same start shares one entry, ascending channels",
         {{8, {0.5}, {80}}, {1, {1.0}, {40}}},
         {{0, {{1, A}, {8, C}}}, {80, {}}},
         {{0, 0}, {1, A}, {8, C}, {12, 0x81}, {13, 2}, {15, 0}}},
        {"zero-length segment is replaced at the same time",
         {{2, {1.0, -1.0}, {0, 100}}},
         {{0, {{2, B}}}, {100, {}}},
         {{0, 0}, {2, B}, {12, 2}, {13, 2}, {15, 0}}},
        {"zero-length last segment is replaced by the end entry",
         {{2, {1.0, -1.0}, {120, 0}}},
         {{0, {{2, A}}}, {120, {}}},
         {{0, 0}, {2, A}, {12, 2}, {13, 3}, {15, 0}}},
        {"all lengths zero", {{4, {1.0}, {0}}}, {{0, {}}}, {{0, 0}, {15, 0}}},
        // Keys stand in insertion order; the program follows time order.
        {"keys in insertion order, program in time order",
         {{2, {0.5, -1.0}, {200, 800}}, {1, {1.0, -1.0}, {400, 400}}},
         {{0, {{1, A}, {2, C}}}, {400, {{1, B}}}, {200, {{2, B}}}, {1000, {}}},
         {{0, 0}, {1, A}, {2, C}, {12, 3}, {13, 5}, {2, B}, {12, 2}, {13, 5}, {1, B}, {12, 1}, {13, 15}, {15, 0}}},
        {"end of a shorter channel adds no key",
         {{1, {1.0}, {400}}, {2, {0.5}, {200}}},
         {{0, {{1, A}, {2, C}}}, {400, {}}},
         {{0, 0}, {1, A}, {2, C}, {12, 3}, {13, 10}, {15, 0}}},
        {"long gap is split", {{1, {1.0}, {100e6}}}, {{0, {{1, A}}}, {100e6, {}}},
         {{0, 0}, {1, A}, {12, 1}, {13, 0xFFFFF}, {13, 0xFFFFF}, {13, 402850}, {15, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BDACEditor e({.logger = cap.logger});
        for (const auto& p : c.programs) e.setDynamicBias(p.ch, p.volts, p.lens);
        // makeTimeTable consumes the records, so it runs on a copy while the original is compiled.
        BDACEditor copy = e;
        EXPECT_EQ(copy.makeTimeTable(), c.table);
        e.setBias(6, 1.0);  // static biases never enter the program
        EXPECT_EQ(e.compile(), !c.ops.empty());
        EXPECT_EQ(e.opt_table.opt_table, c.ops);
        EXPECT_EQ(e.modes, kZeros);  // every compilation restores the requests
    }
}

TEST_F(EditorTest, StartByteIsTheLatestDynamicChannel) {
    ed.setDynamicBias(5, {1.0}, {100});
    ed.setDynamicBias(3, {1.0}, {100});
    ASSERT_TRUE(ed.compile());
    // Every packet starts with 3 because channel 3 was programmed last, although 5 is the higher
    // channel.
    for (const Bytes& p : packets()) EXPECT_EQ(p[0], 3);
    EXPECT_FALSE(ed.compile());
    EXPECT_EQ(ed.single_channel, 3);  // survives the compilation
}

TEST(MemoryPackets, CutInto769Bytes) {
    // Word counts around the 256-word packet: none, one, one packet exactly full, two packets, and
    // one word past each boundary.
    for (std::int64_t ops : {0, 1, 255, 256, 257, 512, 513}) {
        SCOPED_TRACE(ops);
        ActionTable t;
        for (std::int64_t i = 0; i < ops; ++i) t.insertOpt(i % 16, i);
        const Bytes all = t.getOptTableBytes();
        const std::int64_t start = 7;
        MemoryPackets seq(t, &start);
        std::vector<Bytes> got;
        for (const Bytes& p : seq) got.push_back(p);
        // Packets = ceil(words / 256): 257 words need 2 and 0 words need none.
        ASSERT_EQ(got.size(), static_cast<std::size_t>((ops + 255) / 256));
        Bytes joined;
        for (const Bytes& p : got) {
            ASSERT_EQ(p.size(), 769u);
            EXPECT_EQ(p[0], 7);
            joined.insert(joined.end(), p.begin() + 1, p.end());
        }
        // The table's bytes in order, then zeros up to the packet's end.
        Bytes want = all;
        want.resize(got.size() * 768, 0);
        EXPECT_EQ(joined, want);
    }
}

TEST_F(EditorTest, PacketsAreTakenLazilyAtTheFirstPacket) {
    const auto program = [&](std::int64_t ch, double volts) {
        // 85 segments give 257 operations, so two packets.
        ed.setDynamicBias(ch, std::vector<double>(85, volts), std::vector<double>(85, 40));
        // 85 segments of 40 ns give one NOP, then 85 × (bias, OUTPUT, one-tick delay), then FINAL,
        // which is 257 words.
        ASSERT_TRUE(ed.compile());
    };
    program(1, 1.0);
    MemoryPackets lazy = ed.memroyContentIter();  // nothing read yet
    program(2, -1.0);
    const Bytes second = ed.getMemroyContent();
    ASSERT_EQ(second.size(), 257u * 3);
    // The first next() takes the editor's memory and start byte at that moment, so it sees channel
    // 2's compile, made after the sequence was created.
    auto first = lazy.next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0], 2);
    EXPECT_TRUE(std::equal(first->begin() + 1, first->end(), second.begin()));
    program(3, 0.5);  // a new compilation does not reach the started sequence
    auto rest = lazy.next();
    ASSERT_TRUE(rest);
    EXPECT_EQ((*rest)[0], 2);
    // The second packet holds the last three-byte word of the captured memory, then 765 zero
    // bytes, and after it the sequence is exhausted.
    EXPECT_EQ(Bytes(rest->begin() + 1, rest->begin() + 4), Bytes(second.end() - 3, second.end()));
    EXPECT_EQ(Bytes(rest->begin() + 4, rest->end()), Bytes(765, 0));
    EXPECT_FALSE(lazy.next());
}

TEST_F(EditorTest, FailuresPassOutOfCompile) {
    // Records written past the request checks.
    ed.dynamic_time_lens[0] = std::vector<double>{100, 200};
    ed.dynamic_biases[0] = std::vector<std::int64_t>{A};
    ed.modes[0] = 1;
    expectError<IndexError>([&] { ed.compile(); }, "list index out of range");
    EXPECT_TRUE(ed.opt_table.opt_table.empty());
    EXPECT_EQ(ed.modes[0], 1);  // the failure comes before the requests are restored

    ed.reset();
    ed.setDynamicBias(1, {1.0}, {100});
    ASSERT_TRUE(ed.compile());
    // The start byte must fit in one byte; 256 and -1 throw OverflowError when the first packet is
    // built.
    ed.single_channel = 256;
    expectError<OverflowError>([&] { ed.memroyContentIter().next(); });
    ed.single_channel = -1;
    expectError<OverflowError>([&] { ed.memroyContentIter().next(); });
}

TEST_F(EditorTest, ModuleNames) {
    static_assert(bdac_editor::DELAY == 13 && bdac_editor::NOP == 0 && bdac_editor::OUTPUT == 12 &&
                  bdac_editor::FINAL == 15);
    static_assert(bdac_editor::MODEBASE == 1 && bdac_editor::READBACK == 3 && bdac_editor::RESET == 0);
}

namespace {
// The time table built literally: keys searched one by one, codes set per channel.
TimeTable literalTimeTable(const DynamicBiases& codes, const DynamicTimeLens& lens) {
    TimeTable t;
    // Keys are found by linear search, and new ones are appended at the end, so they stay in
    // first-use order, as in the editor's table.
    const auto at = [&](double time) -> TimeEntry& {
        for (auto& [key, entry] : t)
            if (key == time) return entry;
        t.emplace_back(time, TimeEntry{});
        return t.back().second;
    };
    double end = 0;
    // Channels are visited from 1 to 8 whatever order the setDynamicBias calls came in; each
    // segment starts at the sum of the earlier lengths.
    for (std::size_t i = 0; i < 8; ++i) {
        if (!lens[i]) continue;
        double tick = 0;
        for (std::size_t j = 0; j < lens[i]->size(); ++j) {
            TimeEntry& e = at(tick);
            const std::int64_t ch = static_cast<std::int64_t>(i) + 1;
            // Codes in an entry are kept sorted by channel, and a second segment starting at the
            // same time on the same channel overwrites the first.
            auto it = std::find_if(e.begin(), e.end(), [&](const auto& p) { return p.first >= ch; });
            if (it != e.end() && it->first == ch)
                it->second = (*codes[i])[j];
            else
                e.insert(it, {ch, (*codes[i])[j]});
            tick += (*lens[i])[j];
        }
        end = std::max(end, tick);
    }
    // The latest end becomes an empty entry and wipes any codes placed at that time; with no
    // segments at all the table stays empty and gets no end entry.
    if (!t.empty()) at(end).clear();
    return t;
}

Ops literalProgram(TimeTable t) {
    ActionTable a;
    a.insertOpt(0, 0);
    // Keys are unique, so ordering by time alone gives one order.
    std::sort(t.begin(), t.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    double last = 0;
    for (const auto& [time, entry] : t) {
        // A delay is added for any positive gap, so a gap far below half a tick, such as 1e-3 ns,
        // still adds a delay word of 0 ticks.
        if (time - last > 0) {
            a.insertDelay(time - last);
            last = time;
        }
        // The mask holds only the channels changed in this entry, not every channel that is
        // active.
        std::int64_t mask = 0;
        for (const auto& [ch, code] : entry) {
            a.insertOpt(ch, code);
            mask |= std::int64_t{1} << (ch - 1);
        }
        if (!entry.empty()) a.insertEnable(mask);
    }
    a.insertFinal();
    return a.opt_table;
}
}  // namespace

TEST_F(EditorTest, GeneratedProgramsMatchTheLiteralTimeTable) {
    // A fixed seed makes each trial repeatable, and SCOPED_TRACE gives its number.
    std::mt19937 rng(20261214);
    const double lengths[] = {0, 0, 20, 40, 60, 80, 120, 1e-3};
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        BDACEditor e({.logger = cap.logger});
        std::vector<std::int64_t> chans{1, 2, 3, 4, 5, 6, 7, 8};
        std::shuffle(chans.begin(), chans.end(), rng);
        // Up to four distinct channels in random order, each with up to six segments at whole-volt
        // levels from -5 to 5; zero and sub-tick lengths are common so that overwrites and
        // zero-tick delays occur.
        chans.resize(rng() % 5);
        for (const std::int64_t ch : chans) {
            std::vector<double> volts, lens;
            for (std::size_t n = rng() % 7; n > 0; --n) {
                volts.push_back(static_cast<double>(static_cast<int>(rng() % 11) - 5));
                lens.push_back(lengths[rng() % std::size(lengths)]);
            }
            e.setDynamicBias(ch, volts, lens);
        }
        const TimeTable want = literalTimeTable(e.dynamic_biases, e.dynamic_time_lens);
        BDACEditor copy = e;
        ASSERT_EQ(copy.makeTimeTable(), want);
        // compile must succeed exactly when the literal table has at least one entry.
        ASSERT_EQ(e.compile(), !want.empty());
        if (!want.empty()) {
            ASSERT_EQ(e.opt_table.opt_table, literalProgram(want));
        }
    }
}
