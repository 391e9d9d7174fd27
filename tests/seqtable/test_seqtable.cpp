/*
 * Tests Seqtable, a jump table of 9-byte entries. Each entry holds a 3-byte from-address, a 3-byte
 * to-address and a 3-byte instruction word, all little-endian. Builders such as end, idle, jump,
 * cycle, fiber, check and nop lay out one entry or throw, and decode turns a word into text.
 * Entries live in a list with host-style indexing. The counters and first_end shape the binary
 * image that getSeqtableContent builds, writeSeqtable saves and parseSeqtable reads back. print
 * and getSeqTable render the same state as text tables and as JSON.
 */
#include "seqtable/seqtable.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/errors.hpp"
#include "fixtures/tempdir.hpp"
#include <spdlog/sinks/ostream_sink.h>

#include "infrastructure/config.hpp"

namespace {

using namespace selka;
using selka::infrastructure::LoggerPtr;
using selka::seqtable::Counters;
using selka::seqtable::Entry;
using selka::seqtable::Seqtable;
using selka::seqtable::Slice;

// Builds an Entry from spaced hex and flags any string that is not exactly nine bytes. Extra bytes
// are dropped, and missing bytes stay zero.
Entry E(const char* hex) {
    const Bytes b = fromHex(hex);
    EXPECT_EQ(b.size(), 9u) << hex;
    Entry e{};
    std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 9), e.begin());
    return e;
}

std::string hexOf(ByteView b) { return toHex(b); }
// Normalises spaced hex, so expected strings may be grouped by field.
std::string hexOf(const char* spaced) { return toHex(fromHex(spaced)); }

// Decodes only the last three bytes, which are the instruction word.
std::string opText(const Entry& e) { return Seqtable::decode(ByteView(e).subspan(6)); }

Bytes readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

template <class Err>
void expectError(const std::function<void()>& f, const std::string& message, const std::string& what) {
    const std::string got = selka::testing::errorOf<Err>(f);
    // An empty expected message accepts any text that errorOf does not mark, so only the error
    // kind is checked.
    if (message.empty()) {
        EXPECT_FALSE(selka::testing::isMarker(got)) << what << ": " << got;
    } else {
        EXPECT_EQ(got, message) << what;
    }
}

using selka::testing::TempDir;

// Tables of both sizes; the configuration is read at every construction.
class SeqtableTest : public ::testing::Test {
protected:
    void TearDown() override {
        infrastructure::resetConfig();
        infrastructure::setLoggerHook({});
    }
    // Sets the limit before constructing, because each Seqtable reads max_jt_index from the
    // configuration when it is built.
    static Seqtable table(int maxIndex = 2047) {
        infrastructure::setConfig({{"max_jt_index", maxIndex}});
        return Seqtable();
    }
};

// Arguments that are not exactly integers do not compile.
template <class A>
concept IdleTakes = requires(const Seqtable& t, A a) { t.idle(a); };
template <class A>
concept CheckTakes = requires(const Seqtable& t, A a) { t.check(0, 0, 0, 0, a); };
// Integral arguments compile, while bool and floating-point arguments do not.
static_assert(IdleTakes<int> && IdleTakes<unsigned long> && !IdleTakes<bool> && !IdleTakes<double>);
static_assert(CheckTakes<int> && !CheckTakes<bool> && !CheckTakes<float>);

// ---------------------------------------------------------------- container

TEST_F(SeqtableTest, ConstructionTakesTheFactoryLoggerEachTime) {
    std::vector<std::pair<std::string, int>> calls;
    std::vector<LoggerPtr> handedOut;
    // Records every call to the logger factory and hands back a new logger each time, so the test
    // can tell which table received which logger.
    infrastructure::setLoggerHook([&](std::string_view name, const infrastructure::LogLevel* level) {
        calls.emplace_back(std::string(name), level ? level->value() : -1);
        handedOut.push_back(std::make_shared<infrastructure::Logger>(std::string(name), std::vector<spdlog::sink_ptr>{}));
        return infrastructure::LoggerResult{false, handedOut.back()};  // the created flag is not looked at
    });
    infrastructure::setConfig({{"max_jt_index", 255}});
    Seqtable a;
    Seqtable b;
    ASSERT_EQ(calls.size(), 2u);
    // Each construction asks the factory for a logger named Seqtable at INFO level.
    EXPECT_EQ(calls[0], (std::pair<std::string, int>{"Seqtable", infrastructure::INFO}));
    EXPECT_EQ(a.logger, handedOut[0]);
    EXPECT_EQ(b.logger, handedOut[1]);

    auto own = std::make_shared<infrastructure::Logger>("own", std::vector<spdlog::sink_ptr>{});
    // A logger passed in the options is used as given, and the factory is not called again.
    Seqtable c({.logger = own, .timeout = 1.0});  // other keywords are ignored
    EXPECT_EQ(c.logger, own);
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(SeqtableTest, ConstructionChecksTheSizeLimit) {
    EXPECT_EQ(table(255).max_seqtable_index, 255);
    const Seqtable t = table(2047);
    EXPECT_EQ(t.max_seqtable_index, 2047);
    EXPECT_EQ(t.length(), 0);
    EXPECT_EQ(t.counters, (Counters{0, 0, 0, 0}));
    EXPECT_EQ(t.first_end, -1);
    EXPECT_EQ(t._firstwave_index, 0);
    // Only the limits 255 and 2047 are accepted; any other value fails at construction.
    expectError<ValueError>([] { table(1023); }, "不支持的seqtable最大索引数: 1023", "limit 1023");
}

TEST_F(SeqtableTest, EntryOperationsFollowTheListRules) {
    Seqtable t = table();
    // END entries that differ only in their from-address, so their positions can be told apart.
    const Entry a = t.end(1), b = t.end(2), c = t.end(3), d = t.end(4), e = t.end(5);
    EXPECT_EQ(t.append(a), 0);
    EXPECT_EQ(t.append(b), 1);
    t.add(c);
    EXPECT_EQ(t.view(0), c);
    EXPECT_EQ(t[0], c);
    EXPECT_EQ(t.view(-1), b);
    t.insert(1, d);
    EXPECT_EQ(t[Slice{}], (std::vector<Entry>{c, d, a, b}));
    // An index past the end appends, the same clamping SingleLinkList applies.
    t.insert(99, e);
    EXPECT_EQ(t.view(4), e);
    EXPECT_EQ(t.remove(0), c);
    EXPECT_EQ(t[Slice{}], (std::vector<Entry>{d, a, b, e}));
    t.set(-1, c);
    EXPECT_EQ(t.view(3), c);
    // A plain slice replaces the two entries at indexes 1 and 2 with one, shortening the list from
    // four entries to three.
    t.set(Slice{.start = 1, .stop = 3}, {e});  // slices pass through to the entry list
    EXPECT_EQ(t.view(Slice{.start = -2}), (std::vector<Entry>{e, c}));
    t.set(Slice{.start = 1, .stop = 2}, {a, b});
    EXPECT_EQ(t[Slice{}], (std::vector<Entry>{d, a, b, c}));

    const auto before = t[Slice{}];
    // Each failing index operation leaves the entries exactly as they were.
    EXPECT_THROW(t.view(4), IndexError);
    EXPECT_THROW(t[4], IndexError);
    EXPECT_THROW(t.set(4, a), IndexError);
    EXPECT_THROW(t.remove(4), IndexError);
    EXPECT_EQ(t[Slice{}], before);

    Seqtable empty = table();
    EXPECT_THROW(empty.remove(0), IndexError);
    EXPECT_THROW(empty.get_sram_trig_address(), IndexError);
}

TEST_F(SeqtableTest, CheckEntriesAreCompletedInPlaceThroughTheIndex) {
    Seqtable t = table();
    // check(10, 20, 3, 0, 0) is appended with to-address 20, and the returned index names it.
    const auto i = t.append(t.check(10, 20, 3, 0, 0));
    const auto to = infrastructure::uto3bLE(30);
    // t[i] yields a writable entry. Bytes 3 to 5 hold the to-address, here rewritten from 20 to 30
    // (1e 00 00).
    std::copy(to.begin(), to.end(), t[i].begin() + 3);
    EXPECT_EQ(hexOf(t.view(i)), hexOf("0a 00 00 1e 00 00 01 03 00"));
}

TEST_F(SeqtableTest, SetCountersRefusesValuesNotAboveZero) {
    Seqtable t = table();
    // Each counter is stored as given. The image test below shows these four values written as
    // 4-byte little-endian numbers.
    t.setCounters({1, 256, 65536, 16777216});
    EXPECT_EQ(t.counters, (Counters{1, 256, 65536, 16777216}));
    struct Case {
        Counters c;
        const char* message;
    } cases[] = {{{5, 0, 3, 2}, "Counter值应大于0: [0]"}, {{-2, 0, 0, 0}, "Counter值应大于0: [-2]"}};
    for (const auto& c : cases) {
        expectError<ValueError>([&] { t.setCounters(c.c); }, c.message, c.message);
        EXPECT_EQ(t.counters, (Counters{1, 256, 65536, 16777216}));
    }
}

TEST_F(SeqtableTest, ResetEmptiesEntriesAndCountersOnly) {
    Seqtable t = table();
    t.append(t.end());
    t.setCounters({1, 2, 3, 4});
    t.setEndFlag(3);
    t._firstwave_index = 7;
    // A walk taken before reset, used below to see what happens to the old entries.
    auto walk = t._opcodeList.items();
    t.reset();
    EXPECT_EQ(t.length(), 0);
    EXPECT_EQ(t.counters, (Counters{0, 0, 0, 0}));
    // reset clears only the entries and counters. first_end, _firstwave_index and the limit all
    // survive.
    EXPECT_EQ(t.first_end, 3);
    EXPECT_EQ(t._firstwave_index, 7);
    EXPECT_EQ(t.max_seqtable_index, 2047);
    int seen = 0;
    for (const auto& e : walk) seen += opText(e) == "END";  // a walk begun before keeps the old entries
    EXPECT_EQ(seen, 1);
    // Setting -1 clears the end flag.
    t.setEndFlag(-1);
    EXPECT_EQ(t.first_end, -1);
}

// ---------------------------------------------------------------- builders

struct BuildCase {
    const char* what;
    int maxIndex;
    std::function<Entry(const Seqtable&)> build;
    const char* hex;
    const char* text;
};

TEST_F(SeqtableTest, BuildersLayOutTheirEntries) {
    // top is the largest 24-bit address.
    constexpr std::int64_t top = (1 << 24) - 1;
    // Each entry is laid out as from, to, then the word. The low four bits of the word's first
    // byte are the kind. As a worked example, idle(300, 100, 200) stores 300 shifted left four
    // bits (0x12c0) as c0 12 00. jump(300) stores 0d, then 300 as 2c 01.
    const BuildCase cases[] = {
        {"end()", 2047, [](auto& t) { return t.end(); }, "000000 000000 0f0000", "END"},
        {"end(5, 6)", 2047, [](auto& t) { return t.end(5, 6); }, "050000 060000 0f0000", "END"},
        {"end at the top address", 2047, [](auto& t) { return t.end(top, top); }, "ffffff ffffff 0f0000", "END"},
        {"trig(7)", 2047, [](auto& t) { return t.trig(7); }, "070000 000000 020000", "TRIG"},
        {"idle(1)", 2047, [](auto& t) { return t.idle(1); }, "000000 000000 100000", "IDLE:1"},
        {"idle(1048574, 64, 65)", 2047, [](auto& t) { return t.idle(1048574, 64, 65); }, "400000 410000 e0ffff",
         "IDLE:1048574"},
        {"idle(300, 100, 200)", 2047, [](auto& t) { return t.idle(300, 100, 200); }, "640000 c80000 c01200",
         "IDLE:300"},
        {"jump(300, 64, 70)", 2047, [](auto& t) { return t.jump(300, 64, 70); }, "400000 460000 0d2c01",
         "JUMP->300"},
        {"jump(2047)", 2047, [](auto& t) { return t.jump(2047); }, "000000 000000 0dff07", "JUMP->2047"},
        {"jump(200) size 255", 255, [](auto& t) { return t.jump(200); }, "000000 000000 0dc800", "JUMP->200"},
        {"cycle(5, 2)", 2047, [](auto& t) { return t.cycle(5, 2); }, "000000 000000 2b0500", "CYCLE=W@2->5"},
        {"realcycle(5, 2)", 2047, [](auto& t) { return t.realcycle(5, 2); }, "000000 000000 2e0500",
         "CYCLE=J@2->5"},
        {"cycle(255, 3, 1, 2)", 255, [](auto& t) { return t.cycle(255, 3, 1, 2); }, "010000 020000 3bff00",
         "CYCLE=W@3->255"},
        {"fiber(0, 1)", 2047, [](auto& t) { return t.fiber(0, 1); }, "000000 000000 130000", "FIBER0"},
        {"fiber(1, 1048575, 8)", 2047, [](auto& t) { return t.fiber(1, 1048575, 8); }, "080000 000000 f7ffff",
         "FIBER1"},
        {"check(10, 20, 300, 3, 1, 5)", 2047, [](auto& t) { return t.check(10, 20, 300, 3, 1, 5); },
         "0a0000 140000 392c29", "CHECK ID5 jt300 n1"},
        {"check(10, 20, 2047, 15, 0, 7)", 2047, [](auto& t) { return t.check(10, 20, 2047, 15, 0, 7); },
         "0a0000 140000 f1ff3f", "CHECK ID7 jt2047 n0"},
        {"check(10, 20, 200, 3, 1, 5) size 255", 255, [](auto& t) { return t.check(10, 20, 200, 3, 1, 5); },
         "0a0000 140000 39c800", "CHECK ID0 jt200 n1"},
        {"nop(64)", 2047, [](auto& t) { return t.nop(64); }, "400000 400000 050000", "NOP"},
        {"nop(2^16)", 2047, [](auto& t) { return t.nop(1 << 16); }, "000001 000001 050000", "NOP"},
        {"nop(2^24 - 1)", 2047, [](auto& t) { return t.nop(top); }, "ffffff ffffff 050000", "NOP"},
    };
    for (const auto& c : cases) {
        // Each case builds its own table so that its limit applies. With the 255 limit, check
        // keeps its target in one byte and leaves out the feedback id, which then decodes as ID0.
        const Seqtable t = table(c.maxIndex);
        const Entry e = c.build(t);
        EXPECT_EQ(hexOf(e), hexOf(c.hex)) << c.what;
        EXPECT_EQ(opText(e), c.text) << c.what;
    }
}

struct ErrorCase {
    const char* what;
    int maxIndex;
    std::function<void(const Seqtable&)> call;
    // Chooses which exception type the loop below expects.
    enum Kind { Value, Assertion, Overflow, Packing } kind;
    const char* message;  // empty: any message
};

TEST_F(SeqtableTest, BuildersRefuseWhatDoesNotFit) {
    constexpr std::int64_t past = 1 << 24;
    const char* tooLarge = "value too large to convert to unsigned char";
    const char* negative = "can't convert negative value to unsigned char";
    const char* idleRange = "周期数应为20位无符号数，范围为1至2^20-2";
    const char* beyond24 = "address requires 0 <= number <= 16777215";
    // The ranges checked: an idle count runs from 1 to 2^20-2. A cycle target must fit one byte,
    // and a counter index runs 0 to 3. A fiber channel is 0 or 1, and its data fits 20 bits.
    // Addresses must fit 24 bits.
    const ErrorCase cases[] = {
        {"idle(0)", 2047, [](auto& t) { t.idle(0); }, ErrorCase::Value, idleRange},
        {"idle(1048575)", 2047, [](auto& t) { t.idle(1048575); }, ErrorCase::Value, idleRange},
        {"idle(0, -1): the word fails first", 2047, [](auto& t) { t.idle(0, -1); }, ErrorCase::Value, idleRange},
        {"jump(2048)", 2047, [](auto& t) { t.jump(2048); }, ErrorCase::Assertion, "jumpAddress仅支持[0, 2047]"},
        {"jump(256) size 255", 255, [](auto& t) { t.jump(256); }, ErrorCase::Assertion, "jumpAddress仅支持[0, 255]"},
        {"jump(-1)", 2047, [](auto& t) { t.jump(-1); }, ErrorCase::Assertion, "jumpAddress仅支持[0, 2047]"},
        {"cycle(256, 0)", 2047, [](auto& t) { t.cycle(256, 0); }, ErrorCase::Overflow, tooLarge},
        {"realcycle(-1, 0)", 255, [](auto& t) { t.realcycle(-1, 0); }, ErrorCase::Overflow, negative},
        {"cycle(5, 4)", 2047, [](auto& t) { t.cycle(5, 4); }, ErrorCase::Value, "counterIndex仅支持[0,3]"},
        {"cycle(5, 16)", 2047, [](auto& t) { t.cycle(5, 16); }, ErrorCase::Value, "counterIndex仅支持[0,3]"},
        {"realcycle(5, -1)", 2047, [](auto& t) { t.realcycle(5, -1); }, ErrorCase::Value, "counterIndex仅支持[0,3]"},
        {"fiber(2, 0)", 2047, [](auto& t) { t.fiber(2, 0); }, ErrorCase::Value, "channel仅支持0或1"},
        {"fiber(-1, 0)", 2047, [](auto& t) { t.fiber(-1, 0); }, ErrorCase::Value, "channel仅支持0或1"},
        {"fiber(0, 1048576)", 2047, [](auto& t) { t.fiber(0, 1048576); }, ErrorCase::Value, "data仅支持20位int"},
        {"fiber(1, -1)", 2047, [](auto& t) { t.fiber(1, -1); }, ErrorCase::Value, "data仅支持20位int"},
        {"check n 2", 2047, [](auto& t) { t.check(10, 20, 3, 0, 2); }, ErrorCase::Assertion, "n仅支持 0, 1"},
        {"check daisyChain 16", 2047, [](auto& t) { t.check(10, 20, 3, 16, 0); }, ErrorCase::Assertion,
         "daisyChain仅支持[0,15]"},
        {"check feedback_id 8 size 255", 255, [](auto& t) { t.check(10, 20, 3, 0, 0, 8); }, ErrorCase::Assertion,
         "feedback_ID仅支持[0,7]"},
        {"check target 2048", 2047, [](auto& t) { t.check(10, 20, 2048, 0, 0); }, ErrorCase::Assertion,
         "jumpAddress仅支持[0, 2047]"},
        {"check target 256 size 255", 255, [](auto& t) { t.check(10, 20, 256, 0, 0); }, ErrorCase::Assertion,
         "jumpAddress仅支持[0, 255]"},
        // The order of the tests: target, daisyChain, n, feedback_id, and only then the addresses.
        {"check all wrong", 2047, [](auto& t) { t.check(past, -1, 2048, 16, 2, 8); }, ErrorCase::Assertion,
         "jumpAddress仅支持[0, 2047]"},
        {"check daisyChain -1 before n", 2047, [](auto& t) { t.check(past, 0, 3, -1, 2, 8); }, ErrorCase::Assertion,
         "daisyChain仅支持[0,15]"},
        {"check n before feedback_id", 2047, [](auto& t) { t.check(past, 0, 3, 0, 2, -1); }, ErrorCase::Assertion,
         "n仅支持 0, 1"},
        {"check feedback_id -1 before the addresses", 2047, [](auto& t) { t.check(past, 0, 3, 0, 1, -1); },
         ErrorCase::Assertion, "feedback_ID仅支持[0,7]"},
        {"fiber: channel before data", 2047, [](auto& t) { t.fiber(2, 1048576); }, ErrorCase::Value,
         "channel仅支持0或1"},
        {"nop(2^24)", 2047, [](auto& t) { t.nop(past); }, ErrorCase::Overflow, tooLarge},
        {"nop(-1)", 2047, [](auto& t) { t.nop(-1); }, ErrorCase::Overflow, negative},
        // Addresses of 2^24 and above are refused, not wrapped.
        {"end(2^24 + 1)", 2047, [](auto& t) { t.end(past + 1); }, ErrorCase::Packing, beyond24},
        {"jump to address 2^24", 2047, [](auto& t) { t.jump(5, 0, past); }, ErrorCase::Packing, beyond24},
        {"idle from 2^32", 2047, [](auto& t) { t.idle(5, 1LL << 32); }, ErrorCase::Packing, beyond24},
        {"check from 2^24", 2047, [](auto& t) { t.check(past, 0, 3, 0, 0); }, ErrorCase::Packing, beyond24},
        {"check to 2^24", 2047, [](auto& t) { t.check(0, past, 3, 0, 0); }, ErrorCase::Packing, beyond24},
        {"end(-1)", 2047, [](auto& t) { t.end(-1); }, ErrorCase::Packing, ""},
        {"trig(0, -1)", 2047, [](auto& t) { t.trig(0, -1); }, ErrorCase::Packing, ""},
    };
    // Each case gets a table with its own limit, so the jump and check bounds follow that limit.
    for (const auto& c : cases) {
        const Seqtable t = table(c.maxIndex);
        auto f = [&] { c.call(t); };
        switch (c.kind) {
            case ErrorCase::Value: expectError<ValueError>(f, c.message, c.what); break;
            case ErrorCase::Assertion: expectError<AssertionError>(f, c.message, c.what); break;
            case ErrorCase::Overflow: expectError<OverflowError>(f, c.message, c.what); break;
            case ErrorCase::Packing: expectError<PackingError>(f, c.message, c.what); break;
        }
    }
}

TEST_F(SeqtableTest, SetAddressesCopyTheEntry) {
    const Seqtable t = table();
    const Entry j = t.jump(300, 1, 2);
    // setFromAddress and setToAddress return a changed copy. j itself keeps from 1 and to 2.
    const auto from = Seqtable::setFromAddress(j, 64);
    ASSERT_TRUE(from.has_value());
    EXPECT_EQ(hexOf(*from), hexOf("400000 020000 0d2c01"));
    const auto to = Seqtable::setToAddress(j, 65);
    ASSERT_TRUE(to.has_value());
    EXPECT_EQ(hexOf(*to), hexOf("010000 410000 0d2c01"));
    EXPECT_EQ(hexOf(j), hexOf("010000 020000 0d2c01"));

    const Bytes eight(8, 0);
    // An entry that is not nine bytes long gives no result.
    EXPECT_FALSE(Seqtable::setToAddress(eight, 1).has_value());
    EXPECT_FALSE(Seqtable::setFromAddress(eight, -1).has_value());  // the address is not looked at
    // An address of 2^24 does not fit in three bytes and is refused rather than wrapped.
    EXPECT_THROW(Seqtable::setFromAddress(j, 1 << 24), PackingError);
    EXPECT_THROW(Seqtable::setToAddress(j, 1 << 24), PackingError);
    EXPECT_THROW(Seqtable::setToAddress(j, -1), PackingError);
}

TEST(SeqtableDecode, EveryKindCodeHasOneText) {
    // The table is indexed by the kind code, the low four bits of the first byte. Several codes
    // share a text.
    const char* texts[16] = {"IDLE:0", "CHECK ID0 jt0 n0", "TRIG", "FIBER0", "WAVE", "NOP",
                             "TRIG",   "FIBER1",           "IDLE:0", "CHECK ID0 jt0 n1", "TRIG", "CYCLE=W@0->0",
                             "WAVE",   "JUMP->0",          "CYCLE=J@0->0", "END"};
    // With zero operands every field decodes as 0.
    for (std::uint8_t code = 0; code < 16; ++code) {
        const std::array<std::uint8_t, 3> w{code, 0, 0};
        EXPECT_EQ(Seqtable::decode(w), texts[code]) << int(code);
    }
}

TEST(SeqtableDecode, FieldsAndShortWords) {
    struct Case {
        const char* hex;
        const char* text;
    } cases[] = {
        {"090500", "CHECK ID0 jt5 n1"},   {"0d0008", "JUMP->2048"},  // byte 2 is read whole
        {"4b0500", "CYCLE=W@0->5"},       {"bbff07", "CYCLE=W@3->2047"},
        {"f10fff", "CHECK ID31 jt1807 n0"}, {"e0ffff", "IDLE:1048574"},
        {"0f", "END"},                     {"07", "FIBER1"},
    };
    // Bits above the counter's two bits are not read: 4b decodes as counter 0 and bb as counter 3.
    // A one-byte word is enough for kinds with no operand, such as END and FIBER1.
    for (const auto& c : cases) EXPECT_EQ(Seqtable::decode(fromHex(c.hex)), c.text) << c.hex;
    // Kinds that read operands fail on a word that is too short. An empty word fails for every
    // kind.
    for (const char* shortWord : {"0d", "0b00", "00", ""}) EXPECT_THROW(Seqtable::decode(fromHex(shortWord)), IndexError) << shortWord;
}

// ---------------------------------------------------------------- image and file

// Five distinguishable entries with an END at index 2.
std::vector<Entry> fiveEntries(const Seqtable& t) {
    // check targets 101. With a gap after index 2, the last entry sits at image position 101.
    return {t.idle(1, 1), t.check(2, 3, 101, 0, 1), t.end(3), t.trig(4), t.end(5)};
}

TEST_F(SeqtableTest, ImageHeaderAndBlocks) {
    Seqtable t = table();
    // An empty table's image is just the 16-byte header of four zero counters, with no blocks
    // after it.
    EXPECT_EQ(t.getSeqtableContent(), Bytes(16, 0));

    t.setCounters({1, 256, 65536, 16777216});
    t.append(t.end(0x123, 0x45));
    const Bytes one = t.getSeqtableContent();
    ASSERT_EQ(one.size(), 592u);
    // The header holds each counter as four little-endian bytes, in order.
    EXPECT_EQ(hexOf(ByteView(one).first(16)), hexOf("01000000 00010000 00000100 00000001"));
    // From 0x123 and to 0x45 appear as 3-byte little-endian values, followed by END's word.
    EXPECT_EQ(hexOf(ByteView(one).subspan(16, 9)), hexOf("230100 450000 0f0000"));
    // The rest of the 64-entry block is zero fill, giving 16 + 64 * 9 = 592 bytes.
    EXPECT_EQ(Bytes(one.begin() + 25, one.end()), Bytes(63 * 9, 0));

    for (int i = 1; i < 64; ++i) t.append(t.idle(i));
    // Sixty-four entries still fit one block; a sixty-fifth opens a second block.
    EXPECT_EQ(t.getSeqtableContent().size(), 592u);
    t.append(t.trig());
    EXPECT_EQ(t.getSeqtableContent().size(), 16u + 1152u);

    // A counter outside unsigned 32 bits cannot be packed, so building the whole image fails.
    for (const std::int64_t bad : {-1LL, 1LL << 32}) {
        t.counters[2] = bad;
        EXPECT_THROW(t.getSeqtableContent(), PackingError) << bad;
    }
}

TEST_F(SeqtableTest, ImageGapAfterFirstEnd) {
    Seqtable t = table();
    const auto entries = fiveEntries(t);
    for (const auto& e : entries) t.append(e);
    const Bytes plain = t.getSeqtableContent();
    ASSERT_EQ(plain.size(), 592u);

    // With first_end set to 2, the entries after index 2 are placed from position 100. That makes
    // 102 positions, which round up to two blocks of 64.
    t.setEndFlag(2);
    const Bytes gap = t.getSeqtableContent();
    ASSERT_EQ(gap.size(), 16u + 1152u);  // 128 positions
    auto at = [&](std::size_t pos) { return Bytes(gap.begin() + 16 + 9 * pos, gap.begin() + 25 + 9 * pos); };
    for (std::size_t p = 0; p < 3; ++p) EXPECT_EQ(at(p), Bytes(entries[p].begin(), entries[p].end()));
    for (std::size_t p = 3; p < 100; ++p) EXPECT_EQ(at(p), Bytes(9, 0)) << p;
    EXPECT_EQ(at(100), Bytes(entries[3].begin(), entries[3].end()));
    EXPECT_EQ(at(101), Bytes(entries[4].begin(), entries[4].end()));
    for (std::size_t p = 102; p < 128; ++p) EXPECT_EQ(at(p), Bytes(9, 0)) << p;

    // first_end at the last of ten entries: 90 zero entries, then 28 of fill.
    Seqtable ten = table();
    for (int i = 1; i <= 10; ++i) ten.append(ten.idle(i));
    ten.setEndFlag(9);
    // Ten entries plus the gap reach position 100, so two blocks are needed.
    EXPECT_EQ(ten.getSeqtableContent().size(), 16u + 128u * 9u);

    // No gap when first_end names no entry, or is 99 or more.
    for (const std::int64_t noGap : {-1, 5, 99, 1000}) {
        // -1 and 5 name no entry of the five. From 99 up no gap is opened, which the hundred-entry
        // table below confirms with first_end on its last entry.
        t.setEndFlag(noGap);
        EXPECT_EQ(t.getSeqtableContent(), plain) << noGap;
    }
    Seqtable hundred = table();
    for (int i = 1; i <= 100; ++i) hundred.append(hundred.idle(i));
    const Bytes h = hundred.getSeqtableContent();
    hundred.setEndFlag(99);
    EXPECT_EQ(hundred.getSeqtableContent(), h);
}

TEST_F(SeqtableTest, WriteSeqtableWritesTheImageUnderTheGivenName) {
    TempDir dir;
    Seqtable t = table();
    t.writeSeqtable(dir / "empty");
    // An empty table writes just the header.
    EXPECT_EQ(readFile(dir / "empty"), Bytes(16, 0));

    t.setCounters({3, 2, 1, 9});
    for (const auto& e : fiveEntries(t)) t.append(e);
    t.writeSeqtable(dir / "prog");  // no suffix added
    EXPECT_TRUE(std::filesystem::exists(dir / "prog"));
    EXPECT_FALSE(std::filesystem::exists(dir / "prog.jt"));
    EXPECT_EQ(readFile(dir / "prog"), t.getSeqtableContent());

    // A table without an image leaves an existing file as it was.
    t.counters[0] = 1LL << 32;
    EXPECT_THROW(t.writeSeqtable(dir / "prog"), PackingError);
    t.counters[0] = 3;
    // counters[0] is restored to 3, so this compares the file against the image last written.
    EXPECT_EQ(readFile(dir / "prog"), t.getSeqtableContent());

    // A folder that does not exist is reported as FileNotFoundError.
    EXPECT_THROW(t.writeSeqtable(dir / "missing" / "x.jt"), FileNotFoundError);
}

TEST_F(SeqtableTest, JtFileRoundTrips) {
    TempDir dir;
    struct Case {
        const char* what;
        std::int64_t firstEnd;
        std::vector<Entry> (*entries)(const Seqtable&);
        // Trailing zero entries of the last block are dropped, but one entry of that block is
        // kept. So a lone zero entry parses as 1, and "gap at the end" parses as 64 + 1 = 65.
        std::size_t parsedLength;
    } cases[] = {
        {"END last", -1, [](const Seqtable& t) { return std::vector<Entry>{t.idle(7, 1, 2), t.jump(0), t.end()}; }, 3},
        // Entries after the first END come back too (check targets live there).
        {"END in the middle", -1, fiveEntries, 5},
        // With a gap the entries come back at their image positions.
        {"gap after index 2", 2, fiveEntries, 102},
        // Zeros before the last block are the gap's, not fill: they stay.
        {"gap at the end", 4, fiveEntries, 65},
        {"a zero entry alone", -1, [](const Seqtable&) { return std::vector<Entry>{Entry{}}; }, 1},
        {"no END at all", -1, [](const Seqtable& t) { return std::vector<Entry>{t.trig(), t.idle(3)}; }, 2},
        {"a full block", -1,
         [](const Seqtable& t) {
             std::vector<Entry> v;
             for (int i = 1; i <= 64; ++i) v.push_back(t.idle(i, i, i));
             return v;
         },
         64},
    };
    for (const auto& c : cases) {
        Seqtable src = table();
        src.setCounters({4, 3, 2, 1});
        for (const auto& e : c.entries(src)) src.append(e);
        src.setEndFlag(c.firstEnd);
        const auto path = dir / "t.jt";
        src.writeSeqtable(path);

        Seqtable dst = table();
        // dst starts with one entry and first_end 7, so parsing must replace both.
        dst.setEndFlag(7);
        dst.append(dst.trig());
        dst.parseSeqtable(path);
        EXPECT_EQ(dst.counters, src.counters) << c.what;
        EXPECT_EQ(dst.length(), static_cast<std::int64_t>(c.parsedLength)) << c.what;
        EXPECT_EQ(dst.first_end, -1) << c.what;
        // Entries compare one to one only when there is no gap. With a gap, the whole images are
        // compared instead.
        if (c.firstEnd < 0) {
            EXPECT_EQ(dst[Slice{}], src[Slice{}]) << c.what;
        }
        // The image of the parsed table matches the source byte for byte, gap included.
        EXPECT_EQ(dst.getSeqtableContent(), src.getSeqtableContent()) << c.what;
    }
}

TEST_F(SeqtableTest, ParsedGapEntriesKeepTheirImagePositions) {
    TempDir dir;
    Seqtable src = table();
    const auto entries = fiveEntries(src);
    for (const auto& e : entries) src.append(e);
    src.setEndFlag(2);
    src.writeSeqtable(dir / "gap.jt");

    Seqtable dst = table();
    dst.parseSeqtable(dir / "gap.jt");
    // Index 1 is the check whose target 101 names an image position.
    EXPECT_EQ(opText(dst[1]), "CHECK ID0 jt101 n1");
    EXPECT_EQ(dst[2], entries[2]);
    EXPECT_EQ(dst[3], Entry{});
    EXPECT_EQ(dst[100], entries[3]);  // the check target reaches the entry the board plays there
    EXPECT_EQ(dst[101], entries[4]);
}

TEST_F(SeqtableTest, ParseAcceptsZeroCountersAndAnEmptyTable) {
    TempDir dir;
    // Counters of 0 and 2^32-1, which setCounters would refuse, are accepted as read from the
    // file.
    Bytes header = fromHex("00000000 05000000 00000000 ffffffff");
    writeFile(dir / "h.jt", header);
    Seqtable t = table();
    t.parseSeqtable(dir / "h.jt");
    EXPECT_EQ(t.counters, (Counters{0, 5, 0, 4294967295LL}));
    EXPECT_EQ(t.length(), 0);
}

TEST_F(SeqtableTest, ParseFailuresLeaveTheTableAsItWas) {
    TempDir dir;
    Seqtable good = table();
    good.append(good.end());
    good.writeSeqtable(dir / "good.jt");
    const Bytes image = readFile(dir / "good.jt");

    Seqtable t = table();
    t.setCounters({9, 9, 9, 9});
    t.append(t.trig(1));
    t.setEndFlag(0);
    // The state set up above, which every failed parse must leave intact.
    auto unchanged = [&](const char* what) {
        EXPECT_EQ(t.counters, (Counters{9, 9, 9, 9})) << what;
        ASSERT_EQ(t.length(), 1) << what;
        EXPECT_EQ(t[0], t.trig(1)) << what;
        EXPECT_EQ(t.first_end, 0) << what;
    };

    // An empty expected message checks only that FileNotFoundError was raised.
    expectError<FileNotFoundError>([&] { t.parseSeqtable(dir / "none.jt"); }, "", "missing file");
    unchanged("missing file");
    // A folder opens but cannot be read: the reason is the system's, not a generic one.
    expectError<Error>([&] { t.parseSeqtable(dir.path()); },
                       "[Errno 21] Is a directory: '" + dir.path().string() + "'", "folder");
    unchanged("folder");

    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"header cut short", Bytes(image.begin(), image.begin() + 15)},
        {"block cut short", Bytes(image.begin(), image.end() - 1)},
        {"one byte too many", [&] {
             Bytes b = image;
             b.push_back(0);
             return b;
         }()},
        {"entries without a whole block", Bytes(image.begin(), image.begin() + 16 + 9)},
    };
    // A file is accepted only when its length is the 16-byte header plus whole 576-byte blocks.
    // Lengths of 0, 15, 591, 593 and 25 bytes are all refused.
    for (const auto& c : cases) {
        writeFile(dir / "bad.jt", c.bytes);
        expectError<ValueError>([&] { t.parseSeqtable(dir / "bad.jt"); }, "", c.what);
        unchanged(c.what);
    }
}

// ---------------------------------------------------------------- views

struct Capture {
    std::ostringstream out;
    LoggerPtr logger;
    // Log lines and printed tables go to the same stream, so their order can be checked. The
    // pattern keeps only the level and the text.
    Capture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        sink->set_pattern("[%l] %v");
        logger = std::make_shared<infrastructure::Logger>("jt-view", std::vector<spdlog::sink_ptr>{sink});
    }
};

TEST_F(SeqtableTest, PrintWritesEachTableAfterItsLogLine) {
    infrastructure::setConfig({{"max_jt_index", 2047}});
    Capture cap;
    Seqtable t({.logger = cap.logger});
    t.setCounters({1, 256, 65536, 16777216});
    t.append(E("23 01 00 45 00 00 0f 00 00"));
    // print logs a title line for each table and writes that table after its title.
    t.print(cap.out);
    // fromAddress and toAddress are shown in decimal (0x123 is 291, 0x45 is 69). The original
    // column shows each 3-byte field with its bytes reversed.
    EXPECT_EQ(cap.out.str(),
              "[info] Jump table计数器列表\n"
              "+------------+----------------+\n"
              "| 计数器编号 | 计数器的最大值 |\n"
              "+------------+----------------+\n"
              "|     0      | 1              |\n"
              "|     1      | 256            |\n"
              "|     2      | 65536          |\n"
              "|     3      | 16777216       |\n"
              "+------------+----------------+\n"
              "[info] Jump table指令列表\n"
              "+------------+--------+-------------+-----------+-------------------------+\n"
              "| jump entry | opCode | fromAddress | toAddress | original(little endian) |\n"
              "+------------+--------+-------------+-----------+-------------------------+\n"
              "|     0      |  END   |     291     |    69     |  000123 000045 00000f   |\n"
              "+------------+--------+-------------+-----------+-------------------------+\n");
}

TEST_F(SeqtableTest, PrintNumbersRowsAfterFirstEndFromHundred) {
    infrastructure::setConfig({{"max_jt_index", 2047}});
    Capture cap;
    Seqtable t({.logger = cap.logger});
    // Four END entries whose from-addresses equal their indexes.
    for (int i = 0; i < 4; ++i) t.append(t.end(i));
    auto numbers = [&] {
        std::ostringstream sink;
        const auto [counterTable, entryTable] = t.print(sink);
        EXPECT_EQ(counterTable.rows().size(), 4u);
        std::vector<std::string> n;
        for (const auto& r : entryTable.rows()) n.push_back(r[0]);
        return n;
    };
    EXPECT_EQ(numbers(), (std::vector<std::string>{"0", "1", "2", "3"}));
    t.setEndFlag(1);
    // Once first_end is 1, the printed row numbers jump to 100 to match image positions.
    // getSeqTable below still numbers rows by list index.
    EXPECT_EQ(numbers(), (std::vector<std::string>{"0", "1", "100", "101"}));
    std::vector<std::int64_t> entries;
    const auto view = t.getSeqTable();
    for (const auto& r : view["optionstable"]) entries.push_back(r["entry"].get<std::int64_t>());
    EXPECT_EQ(entries, (std::vector<std::int64_t>{0, 1, 2, 3}));

    // An empty table still prints all four counter rows.
    Seqtable empty({.logger = cap.logger});
    std::ostringstream sink;
    const auto [counterTable, entryTable] = empty.print(sink);
    EXPECT_EQ(counterTable.rows().size(), 4u);
    EXPECT_TRUE(entryTable.rows().empty());
}

TEST_F(SeqtableTest, GetSeqTableShowsStoredByteOrder) {
    Seqtable t = table();
    // An empty table gives zero counters and an empty entry list.
    EXPECT_EQ(t.getSeqTable().dump(), R"({"counters":[0,0,0,0],"optionstable":[]})");
    t.setCounters({4, 3, 2, 1});
    t.append(E("23 01 00 45 00 00 0f 00 00"));
    t.append(t.check(1, 2, 300, 3, 1, 5));
    // Unlike print, getSeqTable shows addresses in stored byte order, so from 0x123 appears as
    // 0x230100.
    EXPECT_EQ(t.getSeqTable().dump(),
              R"({"counters":[4,3,2,1],"optionstable":[)"
              R"({"entry":0,"opCode":"END","fromAddress":"0x230100","toAddress":"0x450000","original":"0x 230100 450000 0f0000 "},)"
              R"({"entry":1,"opCode":"CHECK ID5 jt300 n1","fromAddress":"0x010000","toAddress":"0x020000","original":"0x 010000 020000 392c29 "}]})");
}

}  // namespace
