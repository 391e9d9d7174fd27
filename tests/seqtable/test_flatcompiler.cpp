/*
 * Tests a compiler that turns opcodes and named waves into a jump table. Every case runs twice,
 * once with a 255 index limit and once with 2047. Each case builds a FlatCompiler over an image
 * holding two waves and feeds it addOpt and addWave calls. It then checks the cursor _optAddress,
 * the compiled entries as hex, and the errors raised. In these cases a wave emits no entry and
 * only moves the cursor, while handled opcodes emit entries whose addresses come from the cursor.
 * compile hands back the current table, and init starts a fresh one.
 */
#include "seqtable/flatcompiler.hpp"

#include <gtest/gtest.h>

#include "infrastructure/config.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/log_capture.hpp"
#include "wave/samplewaver.hpp"

namespace {

using namespace selka;
using namespace selka::seqtable;
using namespace selka::seqtable::common;
using selka::testing::errorOf;

// Parameterized on the table's largest index. SetUp writes that index into the configuration
// before any compiler exists.
class FlatCompilerTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // Set before any compiler is built, because the limit is read from the configuration.
        // TearDown restores the configuration so the next parameter and other suites start clean.
        infrastructure::setConfig({{"max_jt_index", GetParam()}});
        // A first wave at 64-95 and a second at 104-135, a blank between them.
        image.addWave(std::make_shared<wave::SampleWaver>(std::vector<double>(256, 0.1), wave::SampleWaverOptions{.name = "wave1"}),
                      1);
        image.addWave(std::make_shared<wave::SampleWaver>(std::vector<double>(256, 0.2), wave::SampleWaverOptions{.name = "wave2"}),
                      1);
    }
    void TearDown() override { infrastructure::resetConfig(); }
    // Holds both waves. A compiler reads its wave addresses from this image when it is built, as
    // the late-wave case at the end shows.
    sram::Sram image;
};
INSTANTIATE_TEST_SUITE_P(BothSizes, FlatCompilerTest, ::testing::Values(255, 2047));

// Hex of each entry in list order, so a whole compiled table compares as one vector of strings.
std::vector<std::string> hexEntries(const Seqtable& t) {
    std::vector<std::string> out;
    for (std::int64_t i = 0; i < t.length(); ++i) out.push_back(toHex(t[i]));
    return out;
}

TEST_P(FlatCompilerTest, WorkedExample) {
    ASSERT_EQ(image.getSramAddressList().at("wave2"), (std::array<std::int64_t, 2>{104, 135}));
    FlatCompiler fc(image);
    // The cursor starts at 64, the first wave's start address.
    EXPECT_EQ(fc._optAddress, 64);
    fc.addOpt(OP_IDLE, {100});
    EXPECT_EQ(fc._optAddress, 65);
    // A wave emits no entry. It moves the cursor to the wave's last address, 95.
    fc.addWave("wave1");
    EXPECT_EQ(fc._optAddress, 95);
    fc.addWave("wave2");
    fc.addOpt(OP_JUMP, {64});
    // wave2 leaves the cursor at 135. The jump takes its from-address there and advances the
    // cursor by one, to 136.
    EXPECT_EQ(fc._optAddress, 136);
    fc.addOpt(OP_END);
    const auto t = fc.compile();
    // Three entries, because the waves emit none. IDLE sits at 64, with count 100 shifted left
    // four bits (0x640) and stored little-endian. JUMP runs from 135 to 64, and its target is its
    // own index, 1. END sits at 136.
    EXPECT_EQ(hexEntries(*t), (std::vector<std::string>{"400000400000400600", "870000400000" "0d0100", "880000880000" "0f0000"}));
    EXPECT_EQ(t->counters, (Counters{0, 0, 0, 0}));
    EXPECT_EQ(fc._optAddress, 136);
    // compile returns the same shared pointer again rather than building a new table.
    EXPECT_EQ(fc.compile(), t);  // the same table, shared
}

TEST_P(FlatCompilerTest, EmittersAndCursor) {
    FlatCompiler fc(image);
    fc.addOpt(OP_NOP);
    // NOP takes its addresses from one below the cursor (63) and leaves the cursor where it was.
    EXPECT_EQ(toHex(fc._optTable->view(-1)), "3f00003f0000050000");
    EXPECT_EQ(fc._optAddress, 64);
    // Extra arguments to END are ignored: the two END entries are identical, and neither moves the
    // cursor.
    fc.addOpt(OP_END, {1, 2});
    fc.addOpt(OP_END);
    EXPECT_EQ(toHex(fc._optTable->view(-1)), toHex(fc._optTable->view(-2)));
    EXPECT_EQ(fc._optAddress, 64);
    fc.addWave("wave1");
    fc.addOpt(OP_IDLE, {1});
    fc.addOpt(OP_TRIG);
    fc.addOpt(OP_FIBER, {1, 5});
    // After wave1 the cursor is at 95. IDLE and TRIG each advance it by one, so FIBER lands at 97
    // and leaves the cursor at 98.
    EXPECT_EQ(toHex(fc._optTable->view(-1)), "610000610000570000");
    EXPECT_EQ(fc._optAddress, 98);
    fc.addOpt(OP_JUMP, {64});
    // The jump's target is its own list index. Seven entries have been emitted, counted from zero,
    // so it is 6.
    EXPECT_EQ(toHex(fc._optTable->view(-1)).substr(12), "0d0600");  // its own index
    // init: the table handed out keeps its entries.
    const auto old = fc.compile();
    // init replaces the compiler's table and resets the cursor. The table that compile handed out
    // before keeps its seven entries.
    fc.init();
    EXPECT_EQ(old->length(), 7);
    EXPECT_EQ(fc.compile()->length(), 0);
    EXPECT_EQ(fc._optAddress, 64);
}

TEST_P(FlatCompilerTest, UnhandledKindsAndErrors) {
    selka::testing::LogCapture logs(infrastructure::INFO, "flat");
    FlatCompiler fc(image, {.logger = logs.logger});
    ::testing::internal::CaptureStdout();
    // CYCLE, CHECK and code 4 have no handler. Each one writes the logger's text to stdout and
    // logs a warning, and none adds an entry.
    for (const std::int64_t op : {OP_CYCLE, OP_CHECK, std::int64_t{4}}) fc.addOpt(op);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "<Logger flat (INFO)>\n<Logger flat (INFO)>\n<Logger flat (INFO)>\n");
    EXPECT_EQ(logs.at("warning"), (std::vector<std::string>{"Unknown optcode: 3", "Unknown optcode: 5", "Unknown optcode: 4"}));
    EXPECT_EQ(fc.compile()->length(), 0);

    struct Case {
        const char* name;
        std::function<void()> call;
        std::string (*kind)(const std::function<void()>&);
        std::string message;
    };
    // Each call must raise the given error kind with exactly this message. It must also leave the
    // table empty and the cursor at 64.
    const std::vector<Case> cases = {
        {"idle without count", [&] { fc.addOpt(OP_IDLE); }, errorOf<ValueError>, "周期数应为20位无符号数，范围为1至2^20-2"},
        {"idle two counts", [&] { fc.addOpt(OP_IDLE, {1, 2}); }, errorOf<TypeError>, "__idle() takes from 1 to 2 positional arguments but 3 were given"},
        {"fiber channel 2", [&] { fc.addOpt(OP_FIBER, {2, 1}); }, errorOf<ValueError>, "channel仅支持0或1"},
        {"fiber data", [&] { fc.addOpt(OP_FIBER, {0, 1 << 20}); }, errorOf<ValueError>, "data仅支持20位int"},
        {"jump without address", [&] { fc.addOpt(OP_JUMP); }, errorOf<TypeError>, "__jump() missing 1 required positional argument: 'to_address'"},
        {"trig with argument", [&] { fc.addOpt(OP_TRIG, {1}); }, errorOf<TypeError>, "__trig() takes 1 positional argument but 2 were given"},
        {"unknown wave", [&] { fc.addWave("wave3"); }, errorOf<KeyError>, "'wave3'"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.kind(k.call), k.message);
        EXPECT_EQ(fc.compile()->length(), 0);
        EXPECT_EQ(fc._optAddress, 64);
    }
    // A wave placed after construction is not seen.
    image.addWave(std::make_shared<wave::SampleWaver>(std::vector<double>(8, 0.0), wave::SampleWaverOptions{.name = "late"}), 1);
    fc.init();
    // Wave addresses are taken when the compiler is built, and init does not read the image again.
    EXPECT_EQ(errorOf<KeyError>([&] { fc.addWave("late"); }), "'late'");
}

// The jump's own index is its target: past the table's largest index it is refused.
TEST_P(FlatCompilerTest, JumpIndexLimit) {
    FlatCompiler fc(image);
    // Fills indexes 0 to GetParam()-1, so the jump lands exactly on the largest allowed index.
    for (int i = 0; i < GetParam(); ++i) fc.addOpt(OP_TRIG);
    fc.addOpt(OP_JUMP, {64});
    EXPECT_EQ(fc.compile()->length(), GetParam() + 1);
    // The next jump would sit at index GetParam()+1. It is refused, and nothing is appended.
    EXPECT_EQ(errorOf<AssertionError>([&] { fc.addOpt(OP_JUMP, {64}); }),
              "jumpAddress仅支持[0, " + std::to_string(GetParam()) + "]");
    EXPECT_EQ(fc.compile()->length(), GetParam() + 1);
}

}  // namespace
