/*
 * Tests a Generator that holds a fixed-length byte payload and writes 1-, 2-, 3-, 4- and 8-byte
 * fields into it at given offsets, with a byte-order text and checks on offset, value range and
 * text length. The helpers let each refusal be checked for its exception type, its message and an
 * unchanged payload. Compile-time concepts confirm that offsets and lengths accept only integer
 * types. Other tests check that getPayload hands out the bytes and then rebuilds the payload
 * through clear, and how a Generator gets its logger when none is handed in.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "infrastructure/generator.hpp"

using namespace selka;
using namespace selka::infrastructure;

namespace {
// Renders `n` bytes starting at offset `key` as hex text, for example the two bytes 0x34 0x12 as
// "3412".
std::string hexAt(const Generator& g, std::size_t key, std::size_t n) {
    return toHex(ByteView(g.payload).subspan(key, n));
}

struct Captured {
    std::ostringstream out;
    LoggerPtr logger;
    // With no sinks given, the logger writes into `out`, so a test can search the text it logged.
    explicit Captured(std::vector<spdlog::sink_ptr> sinks = {}) {
        if (sinks.empty()) sinks.push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
        logger = std::make_shared<Logger>("capture", sinks, DEBUG);
    }
};

// Runs `fn` and checks that it threw E with `msg`, leaving the payload unchanged.
template <class E, class F>
void expectRefused(Generator& g, F fn, const std::string& msg) {
    // The snapshot is compared after the call, so a setter that writes some bytes before it throws
    // fails the check.
    const Bytes before = g.payload;
    try {
        fn();
        ADD_FAILURE() << "no exception, expected: " << msg;
    } catch (const E& e) {
        // An empty `msg` checks the exception type only.
        if (!msg.empty()) {
            EXPECT_EQ(std::string(e.what()), msg);
        }
    }
    // Only E is caught, so an exception of another type escapes and fails the test.
    EXPECT_EQ(g.payload, before);
}
}  // namespace

// Offsets and lengths are integers: a floating-point one does not compile
// (it would otherwise be truncated to another offset).
template <class K>
concept FieldKey = requires(Generator& g, K k) { g.setField(k, 1); };
template <class K>
concept DoubleBytesKey = requires(Generator& g, K k) { g.setDoubleBytes(k, "1234", "big"); };
template <class K>
concept ThreeBytesKey = requires(Generator& g, K k) { g.setThreeBytes(k, 1); };
template <class K>
concept WordKey = requires(Generator& g, K k) { g.setWord(k, Bytes(4), "big"); };
template <class K>
concept LongLongKey = requires(Generator& g, K k) { g.setLongLong(k, 1); };
// AnyKey is true if even one setter accepts K, so !AnyKey<double> means that no setter takes a
// floating-point offset.
template <class K>
concept AnyKey = FieldKey<K> || DoubleBytesKey<K> || ThreeBytesKey<K> || WordKey<K> || LongLongKey<K>;
template <class K>
concept EveryKey = FieldKey<K> && DoubleBytesKey<K> && ThreeBytesKey<K> && WordKey<K> && LongLongKey<K>;
// Signed and unsigned integer types are all accepted, so a negative offset reaches the run-time
// check tested below.
static_assert(EveryKey<int> && EveryKey<std::size_t> && EveryKey<std::int64_t>);
static_assert(!AnyKey<double> && !AnyKey<float>);
// The payload length has the same rule: an int builds a Generator and a double does not.
static_assert(std::is_constructible_v<Generator, int> && !std::is_constructible_v<Generator, double>);

class GeneratorTest : public ::testing::Test {
protected:
    Captured cap;
    // The logger is handed in, so building the fixture does not consult the logger module.
    Generator g{58, BoardOptions{.logger = cap.logger}};
};

TEST_F(GeneratorTest, OffsetLimitsPerWidth) {
    // With 58 bytes the last offset is 57. A field of width w may start at most at 58 - w, so 2
    // bytes fit at 56 and 8 bytes at 50.
    g.setField(57, 1);
    EXPECT_EQ(g.payload[57], 1);
    g.setDoubleBytes(56, 1);
    g.setLongLong(50, 1);
    expectRefused<AssertionError>(g, [&] { g.setField(58, 1); }, "字段超出范围");
    expectRefused<AssertionError>(g, [&] { g.setField(-1, 1); }, "字段超出范围");
    // Each refused offset is one past the last start that fits: 57 for 2 bytes, 56 for 3, 55 for 4
    // and 51 for 8.
    expectRefused<AssertionError>(g, [&] { g.setDoubleBytes(57, 1); }, "字段超出范围");
    expectRefused<AssertionError>(g, [&] { g.setThreeBytes(56, 1); }, "字段超出范围");
    expectRefused<AssertionError>(g, [&] { g.setWord(55, 1); }, "字段超出范围");
    expectRefused<AssertionError>(g, [&] { g.setLongLong(51, 1); }, "字段超出范围");
    // a bad offset wins over a bad value
    expectRefused<AssertionError>(g, [&] { g.setField(58, 1000); }, "字段超出范围");
}

TEST_F(GeneratorTest, EmptyPayloadRefusesEveryOffset) {
    Generator z(0, {.logger = cap.logger});
    EXPECT_THROW(z.setField(0, 1), AssertionError);
    EXPECT_THROW(z.setDoubleBytes(0, 1), AssertionError);
    EXPECT_TRUE(z.getPayload().empty());
    // a negative length is refused, also when it is set after construction
    EXPECT_THROW(Generator(-1, {.logger = cap.logger}), ValueError);
    // pkt_len can be changed directly; both clear and getPayload, which rebuild the payload from
    // it, refuse a negative value.
    z.pkt_len = -1;
    EXPECT_THROW(z.clear(), ValueError);
    EXPECT_THROW(z.getPayload(), ValueError);
}

TEST_F(GeneratorTest, IntegerEncodings) {
    struct Case {
        std::function<void()> set;
        std::size_t key, n;
        std::string want;
    };
    // Integers default to little-endian: 4660 is 0x1234 and is written as "3412", or as "1234"
    // with "big", where the order text ignores case. Negatives are written in two's complement, so
    // -1 gives "ffff" and -32768 gives "0080". Hex text and Bytes go the other way: "1234" is
    // written as given by default and reversed with "big". Spaces in hex text are skipped. For 8
    // bytes, 2^48 = 281474976710656 sets only byte 6 in little-endian order.
    const Case cases[] = {
        {[&] { g.setField(0, 255); }, 0, 1, "ff"},
        {[&] { g.setField(0, "ff"); }, 0, 1, "ff"},
        {[&] { g.setDoubleBytes(0, 4660); }, 0, 2, "3412"},
        {[&] { g.setDoubleBytes(0, 4660, "big"); }, 0, 2, "1234"},
        {[&] { g.setDoubleBytes(0, 4660, "BIG"); }, 0, 2, "1234"},
        {[&] { g.setDoubleBytes(0, -1); }, 0, 2, "ffff"},
        {[&] { g.setDoubleBytes(0, -32768); }, 0, 2, "0080"},
        {[&] { g.setDoubleBytes(0, 32767); }, 0, 2, "ff7f"},
        {[&] { g.setDoubleBytes(0, "1234"); }, 0, 2, "1234"},
        {[&] { g.setDoubleBytes(0, "1234", "big"); }, 0, 2, "3412"},
        {[&] { g.setDoubleBytes(0, "12 34"); }, 0, 2, "1234"},
        {[&] { g.setDoubleBytes(0, Bytes{0x12, 0x34}, "big"); }, 0, 2, "3412"},
        {[&] { g.setThreeBytes(0, 0x123456); }, 0, 3, "563412"},
        {[&] { g.setThreeBytes(0, 0x123456, "big"); }, 0, 3, "123456"},
        {[&] { g.setThreeBytes(0, 16777215); }, 0, 3, "ffffff"},
        {[&] { g.setThreeBytes(0, -1); }, 0, 3, "ffffff"},
        {[&] { g.setThreeBytes(0, -8388608); }, 0, 3, "000080"},
        {[&] { g.setWord(0, 0x12345678); }, 0, 4, "78563412"},
        {[&] { g.setWord(0, 0x12345678, "big"); }, 0, 4, "12345678"},
        {[&] { g.setWord(0, 4294967295LL); }, 0, 4, "ffffffff"},
        {[&] { g.setWord(0, -2147483648LL); }, 0, 4, "00000080"},
        {[&] { g.setLongLong(0, 281474976710656LL); }, 0, 8, "0000000000000100"},
        {[&] { g.setLongLong(0, 281474976710656LL, "big"); }, 0, 8, "0001000000000000"},
    };
    for (const auto& c : cases) {
        // Each case starts from a zeroed payload, so earlier cases leave nothing behind.
        g.clear();
        c.set();
        EXPECT_EQ(hexAt(g, c.key, c.n), c.want);
    }
}

TEST_F(GeneratorTest, RefusedValuesLeavePayloadAlone) {
    // A non-zero starting payload lets expectRefused notice any partial write.
    g.setWord(0, 0x01020304);
    expectRefused<AssertionError>(g, [&] { g.setField(0, 256); }, "值超出范围(0~255)");
    expectRefused<AssertionError>(g, [&] { g.setField(0, -1); }, "值超出范围(0~255)");
    expectRefused<AssertionError>(g, [&] { g.setField(0, Bytes{1, 2}); }, "值长度异常，仅限一个字节");
    expectRefused<AssertionError>(g, [&] { g.setField(0, "0102"); }, "值长度异常，仅限一个字节");
    // Hex text with an odd number of digits is refused with ValueError, and any message is
    // accepted.
    expectRefused<ValueError>(g, [&] { g.setField(0, "f"); }, "");
    // Two bytes accept -32768 through 65535, so 65536 and -32769 both fall outside.
    expectRefused<ValueError>(g, [&] { g.setDoubleBytes(0, 65536); }, "值超出范围(0~65535)");
    expectRefused<ValueError>(g, [&] { g.setDoubleBytes(0, -32769); }, "值超出范围(0~65535)");
    expectRefused<AssertionError>(g, [&] { g.setDoubleBytes(0, "123456"); }, "值长度异常，仅限两个字节");
    expectRefused<ValueError>(g, [&] { g.setThreeBytes(0, 16777216); }, "值超出范围");
    // below -8388608 the low 24 bits would read back as another number
    expectRefused<ValueError>(g, [&] { g.setThreeBytes(0, -8388609); }, "值超出范围");
    // Three bytes accept -8388608 through 16777215.
    expectRefused<ValueError>(g, [&] { g.setThreeBytes(0, -16777215); }, "值超出范围");
    expectRefused<AssertionError>(g, [&] { g.setThreeBytes(0, "1234"); }, "值长度异常，仅限三个字节");
    expectRefused<ValueError>(g, [&] { g.setWord(0, 4294967296LL); }, "值超出范围");
    // Just below the signed 32-bit minimum the test expects a PackingError, while -4294967296 on
    // the next line is expected as a ValueError.
    expectRefused<PackingError>(g, [&] { g.setWord(0, -2147483649LL); }, "");
    expectRefused<ValueError>(g, [&] { g.setWord(0, -4294967296LL); }, "值超出范围");
    expectRefused<AssertionError>(g, [&] { g.setWord(0, Bytes{1, 2, 3}); }, "");
    expectRefused<ValueError>(g, [&] { g.setLongLong(0, 281474976710657LL); }, "值超出范围");
    // Unlike the narrower setters, the 8-byte setter refuses every negative value. Its upper limit
    // is 2^48, since 281474976710657 is refused.
    expectRefused<ValueError>(g, [&] { g.setLongLong(0, -1); }, "值超出范围");
    expectRefused<AssertionError>(g, [&] { g.setLongLong(0, "0102"); }, "值长度异常，仅限8个字节");
}

TEST_F(GeneratorTest, GetPayloadHandsOutAndResets) {
    g.setField(3, 7);
    const Bytes first = g.getPayload();
    ASSERT_EQ(first.size(), 58u);
    EXPECT_EQ(first[3], 7);
    g.setField(3, 9);
    // The bytes handed out are a separate copy, so later writes to the generator do not change
    // them.
    EXPECT_EQ(first[3], 7);
    // This call hands out the 9 and resets the payload, so the next call returns 58 zero bytes.
    g.getPayload();
    EXPECT_EQ(g.getPayload(), Bytes(58, 0));
}

TEST(Generator, DerivedClearRunsOnGetPayload) {
    struct Templated : Generator {
        Templated() : Generator(4, {.logger = Captured().logger}) {}
        void clear() override { payload = {0xAA, 0, 0, 0}; }
    } t;
    // Right after construction the payload is all zeros, so the override is not what fills it.
    EXPECT_EQ(t.payload, Bytes(4, 0));
    t.getPayload();
    // getPayload runs the derived clear, so a subclass can define its own template bytes.
    EXPECT_EQ(t.payload, (Bytes{0xAA, 0, 0, 0}));
}

TEST(Generator, LoggerFromTheLoggerModule) {
    std::vector<std::string> asked;
    std::vector<std::optional<int>> levels;
    Captured withHandlers;
    auto bare = std::make_shared<Logger>("bare", std::vector<spdlog::sink_ptr>{});

    // The hook returns whatever *answer holds at call time, so reassigning it changes the answer
    // the following constructors get.
    auto answer = std::make_shared<LoggerResult>(false, withHandlers.logger);
    struct HookReset {
        // Removes the hook so that later tests get loggers from the real module.
        ~HookReset() { setLoggerHook({}); }  // also when an assertion ends the test early
    } reset;
    setLoggerHook([&](std::string_view name, const LogLevel* level) {
        asked.emplace_back(name);
        // A missing level is recorded as nullopt, so the test can tell "no level" apart from a
        // level.
        levels.push_back(level ? std::optional<int>(level->value()) : std::nullopt);
        return *answer;
    });

    // With no logger and no level, the constructor asks for "Registry_Generator" with a null
    // level.
    Generator a(4);
    ASSERT_EQ(asked, std::vector<std::string>{"Registry_Generator"});
    EXPECT_EQ(levels.back(), std::nullopt);
    EXPECT_EQ(a.logger, withHandlers.logger);
    // A logger that was not newly created is still used, and the constructor logs through it that
    // it already existed.
    EXPECT_NE(withHandlers.out.str().find("Logger for registry already exists"), std::string::npos);

    // The level text is passed to the hook and arrives as DEBUG.
    Generator b(4, {.log_level = "DEBUG"});
    EXPECT_EQ(levels.back(), DEBUG);

    *answer = {false, bare};
    try {
        Generator c(4);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Problem creating logger for registry");
    }

    // a logger handed in is used as it is, without asking the module
    asked.clear();
    Generator d(4, {.logger = withHandlers.logger});
    EXPECT_TRUE(asked.empty());
    // a logger passed as none means the default one, which the module gives
    *answer = {true, withHandlers.logger};
    // A null logger leads to the same request as giving no logger at all.
    Generator e(4, {.logger = nullptr});
    EXPECT_EQ(asked, std::vector<std::string>{"Registry_Generator"});
    EXPECT_EQ(e.logger, withHandlers.logger);
}
