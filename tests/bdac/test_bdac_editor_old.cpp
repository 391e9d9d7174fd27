/*
 * Tests the older bias DAC editor, whose requests only record per-channel state; reg assembles the
 * 86-byte registry command from those records. Bytes 0 to 7 hold each channel's mode and bytes 11
 * onward each channel's 24-bit code, low byte first, while reg's own arguments go to fixed bytes
 * 8, 10, 35 to 36 and 37. Timed programs compile into the same action-table words as in the newer
 * editor, but compiling keeps the records and packets start with byte 0. Compile-time checks pin
 * the module constants and show that this editor's setDynamicBias takes no trigger count.
 */
#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

#include "bdac/bdac_editor_old.hpp"
#include "bdac/bdac_test_util.hpp"
#include "fixtures/log_capture.hpp"

using namespace selka;
using namespace selka::bdac;
using selka::bdactest::expectError;
using selka::bdactest::image;

// The registry's delay byte takes the operation code's name in this module.
static_assert(bdac_editor_old::DELAY == 10 && action_table::DELAY == 13);
// CYCLES and RESET match the bytes RegFields sees written for the cycle count and the reset value.
static_assert(bdac_editor_old::ADRMEM == 9 && bdac_editor_old::CYCLES == 35 && bdac_editor_old::RESET == 37);
static_assert(std::is_same_v<bdac_editor_old::BDACRegbank, BDACRegbank_OLD>);
// No trigger count in this protocol.
template <class E>
concept TakesTriggerCount = requires(E e) { e.setDynamicBias(1, {1.0}, {100.0}, 5); };
// The concept holds only when setDynamicBias accepts a fourth argument, so the second half shows
// the older call has no trigger count.
static_assert(TakesTriggerCount<BDACEditor> && !TakesTriggerCount<BDACEditor_OLD>);

namespace {
using Ops = std::vector<std::pair<std::int64_t, std::int64_t>>;
const std::vector<std::int64_t> kZeros(8, 0);
constexpr std::int64_t A = 104857;

struct OldEditorTest : ::testing::Test {
    selka::testing::LogCapture cap;
    BDACEditor_OLD ed{{.logger = cap.logger}};

    struct State {
        std::vector<std::int64_t> modes;
        std::vector<bool> outputs;
        std::vector<std::int64_t> biases;
        DynamicBiases dynamic_biases;
        DynamicTimeLens dynamic_time_lens;
        Bytes registry;
        bool operator==(const State&) const = default;
    };
    State state() const {
        return {ed.modes, ed.outputs, ed.biases, ed.dynamic_biases, ed.dynamic_time_lens, ed.bdac_regbank.payload};
    }
    // reg rebuilds the command from the current records before it is read.
    Bytes regged() {
        ed.reg();
        return ed.getRegistryContent();
    }
};
}  // namespace

TEST_F(OldEditorTest, NewEditorRegistersZeros) {
    EXPECT_EQ(regged(), Bytes(86, 0));
    EXPECT_EQ(ed.getRegistryContent(), Bytes(86, 0));
    EXPECT_EQ(ed.modes, kZeros);
    EXPECT_EQ(ed.outputs, std::vector<bool>(8, true));
    EXPECT_EQ(ed.channels_count, 8);
    EXPECT_EQ(ed.logger, cap.logger);
    EXPECT_EQ(ed.bdac_regbank.logger, cap.logger);
}

TEST_F(OldEditorTest, RegistryFromRecords) {
    struct Case {
        const char* what;
        std::function<void(BDACEditor_OLD&)> requests;
        Bytes want;
    };
    // Channel n's code starts at byte 11 + 3 × (n - 1), so channel 3's is at 17; -5 V is -524288,
    // which is 0xF80000 in 24 bits and written 00 00 f8.
    const Case cases[] = {
        {"static +1 V on channel 3", [](BDACEditor_OLD& e) { e.setBias(3, 1.0); },
         image(86, {{2, "02"}, {17, "999901"}})},
        {"static -1 V on channel 3", [](BDACEditor_OLD& e) { e.setBias(3, -1.0); },
         image(86, {{2, "02"}, {17, "6666fe"}})},
        {"output off sends mode 0 and keeps the code",
         [](BDACEditor_OLD& e) {
             e.setBias(3, 1.0);
             // Here switching off writes mode 0 into the command but keeps the recorded mode, so
             // switching on again brings mode 2 back.
             e.setOutput(3, false);
         },
         image(86, {{17, "999901"}})},
        {"output on again brings the mode back",
         [](BDACEditor_OLD& e) {
             e.setBias(3, 1.0);
             e.setOutput(3, false);
             e.setOutput(3, true);
         },
         image(86, {{2, "02"}, {17, "999901"}})},
        {"time program: trigger mode, no static code",
         [](BDACEditor_OLD& e) { e.setDynamicBias(5, {0.5, 0}, {1000, 2000}); }, image(86, {{4, "01"}})},
        {"every channel", [](BDACEditor_OLD& e) {
             for (int ch = 1; ch <= 8; ++ch) e.setBias(ch, -5.0);
         },
         image(86, {{0, "0202020202020202"}, {11, "0000f80000f80000f80000f80000f80000f80000f80000f8"}})},
        {"skipped channels", [](BDACEditor_OLD& e) {
             e.setMode(9, 1);
             e.setMode(0, 1);
         },
         Bytes(86, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BDACEditor_OLD e({.logger = cap.logger});
        c.requests(e);
        e.reg();
        EXPECT_EQ(e.getRegistryContent(), c.want);
        // Each reg rebuilds from the records rather than adding to the previous command.
        e.reg();
        e.reg();  // a repeated reg leaves the same command
        EXPECT_EQ(e.getRegistryContent(), c.want);
    }
}

TEST_F(OldEditorTest, RegFields) {
    // reg(delay, readback mode, cycles, reset): delay 7 goes to byte 10, mode 1 to byte 8, and 300
    // = 0x012C to bytes 35 and 36 as 2c 01.
    ed.reg(7, 1, 300, 0);
    EXPECT_EQ(ed.getRegistryContent(), image(86, {{8, "01"}, {10, "07"}, {35, "2c01"}}));
    // The second call rewrites the same bytes: delay 0 clears byte 10 and reset 1 lands at byte
    // 37.
    ed.reg(0, 3, -1, 1);
    EXPECT_EQ(ed.getRegistryContent(), image(86, {{8, "03"}, {35, "ffff01"}}));
}

TEST_F(OldEditorTest, RegWithoutCompile) {
    // reg_without_compile takes the readback mode, cycles and reset, and here writes only reset 1
    // at byte 37.
    ed.reg_without_compile(0, 0, 1);
    EXPECT_EQ(ed.getRegistryContent(), image(86, {{37, "01"}}));
    ed.setBias(1, 1.0);
    // reg places channel 1's mode 2 at byte 0, its code at 11 and delay 9 at byte 10; the next
    // call leaves these alone.
    ed.reg(9, 0, 0, 0);
    ed.reg_without_compile(1, 300, 0);  // keeps the reg bytes, rewrites 8, 35, 36 and 37
    EXPECT_EQ(ed.getRegistryContent(), image(86, {{0, "02"}, {8, "01"}, {10, "09"}, {11, "999901"}, {35, "2c01"}}));
}

TEST_F(OldEditorTest, RefusedRegLeavesTheBuilder) {
    ed.setBias(2, 1.0);
    ed.reg(5, 1, 2, 0);
    const Bytes held = ed.bdac_regbank.payload;
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* kind;
        const char* msg;
    };
    // Each out-of-range field throws before the payload is touched, whether it comes from an
    // argument or from a recorded mode.
    const Case cases[] = {
        {"delay 256", [&] { ed.reg(256); }, "assert", "值超出范围(0~255)"},
        {"readback mode -1", [&] { ed.reg(0, -1); }, "assert", "值超出范围(0~255)"},
        {"cycles 65536", [&] { ed.reg(0, 0, 65536); }, "value", "值超出范围(0~65535)"},
        {"reset 256", [&] { ed.reg(0, 0, 0, 256); }, "assert", "值超出范围(0~255)"},
        {"without compile: cycles", [&] { ed.reg_without_compile(1, 70000, 0); }, "value", "值超出范围(0~65535)"},
        {"without compile: reset", [&] { ed.reg_without_compile(1, 0, 300); }, "assert", "值超出范围(0~255)"},
        {"recorded mode too big", [&] {
             ed.modes[0] = 300;  // written past the request check
             ed.reg();
         },
         "assert", "值超出范围(0~255)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.kind) == "assert")
            expectError<AssertionError>(c.call, c.msg);
        else
            expectError<ValueError>(c.call, c.msg);
        EXPECT_EQ(ed.bdac_regbank.payload, held);
    }
}

TEST_F(OldEditorTest, RequestsOnlyRecord) {
    ed.setMode(2, 2);
    ed.setBias(1, 1.0);
    ed.setDynamicBias(4, {1.0}, {100});
    ed.setOutput(1, false);
    // Requests only change records; the payload stays all zeros until reg runs.
    EXPECT_EQ(ed.bdac_regbank.payload, Bytes(86, 0));
    EXPECT_EQ(ed.modes, (std::vector<std::int64_t>{2, 2, 0, 1, 0, 0, 0, 0}));  // output off keeps the mode
    EXPECT_EQ(ed.biases, (std::vector<std::int64_t>{A, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(ed.outputs[0]);
}

TEST_F(OldEditorTest, ChannelCheckAndRefusedRequests) {
    ed.setDynamicBias(2, {1.0}, {100});
    const State before = state();
    // Draining the capture first leaves only the lines of the two skipped calls, one line for
    // each.
    cap.take();
    ed.setMode(9, 1);
    ed.setMode(0, 1);
    EXPECT_EQ(cap.take(),
              "info|[setMode]: 通道值参数值[9]超出范围[1,8]，跳过过本次设置\n"
              "info|[setMode]: 通道值参数值[0]超出范围[1,8]，跳过过本次设置\n");
    expectError<AssertionError>([&] { ed.setMode(1, 256); }, "值超出范围(0~255)");
    expectError<ValueError>([&] { ed.setBias(1, 5.5); });
    expectError<ValueError>([&] { ed.setDynamicBias(1, {1.0}, {100, 200}); });
    expectError<ValueError>([&] { ed.setDynamicBias(1, {1.0, 9.0}, {100, 200}); });
    expectError<ValueError>([&] { ed.setDynamicBias(1, {1.0}, {-100}); });
    EXPECT_EQ(state(), before);
}

TEST_F(OldEditorTest, ResetKeepsBuilderAndTable) {
    ed.setBias(1, 1.0);
    ed.setDynamicBias(2, {1.0}, {100});
    ASSERT_TRUE(ed.compile());
    ed.reg();
    const Bytes held = ed.bdac_regbank.payload;
    const Bytes program = ed.getMemroyContent();
    // reset clears the records but keeps both the payload and the compiled memory; with no timed
    // records left, compile returns false.
    ed.reset();
    EXPECT_EQ(ed.modes, kZeros);
    EXPECT_EQ(ed.biases, kZeros);
    EXPECT_EQ(ed.dynamic_time_lens, DynamicTimeLens(8));
    EXPECT_EQ(ed.bdac_regbank.payload, held);
    EXPECT_EQ(ed.getMemroyContent(), program);
    EXPECT_FALSE(ed.compile());
}

TEST_F(OldEditorTest, CompilationKeepsTheRecords) {
    ed.setDynamicBias(5, {1.0}, {400});
    ed.setDynamicBias(3, {0.5}, {400});
    ASSERT_TRUE(ed.compile());
    const Bytes first = ed.getMemroyContent();
    // Channels in an entry are ascending, so 3 comes before 5; mask 0x14 sets bits 2 and 4, and
    // 400 ns is 10 ticks.
    EXPECT_EQ(ed.opt_table.opt_table, (Ops{{0, 0}, {3, 52429}, {5, A}, {12, 0x14}, {13, 10}, {15, 0}}));
    // Compiling keeps the records here, so a second compile succeeds with identical memory and
    // channel 5 still has mode 1.
    ASSERT_TRUE(ed.compile());
    EXPECT_EQ(ed.getMemroyContent(), first);
    EXPECT_EQ(ed.modes[4], 1);
    int n = 0;
    for (const Bytes& p : ed.memroyContentIter()) {
        ++n;
        EXPECT_EQ(p.size(), 769u);
        EXPECT_EQ(p[0], 0);  // this protocol always starts at address 0
        EXPECT_TRUE(std::equal(first.begin(), first.end(), p.begin() + 1));
    }
    // Six words fit in one 769-byte packet.
    EXPECT_EQ(n, 1);
}
