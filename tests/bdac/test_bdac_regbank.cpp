/*
 * Tests the 17-byte registry command builder. Each setter writes one fixed slot: channel at byte
 * 0, mode at byte 1, bias at bytes 2–4 and trigger count at bytes 5–7, the last two as three bytes
 * low byte first. getPayload returns the image and then clears it. A refused value raises and
 * leaves the fields already set, and the logger option is checked last.
 */
#include <gtest/gtest.h>

#include <functional>

#include "bdac/bdac_regbank.hpp"
#include "bdac/bdac_test_util.hpp"
#include "fixtures/log_capture.hpp"

using namespace selka;
using namespace selka::bdac;
using selka::bdactest::expectError;
using selka::bdactest::image;
using selka::bdactest::quiet;

// Only integers, byte strings and hex text are field values: a voltage or a flag does not compile.
template <class V>
concept BiasValue = requires(BDACRegbank r, V v) { r.setBias(v); };
template <class V>
concept ModeValue = requires(BDACRegbank r, V v) { r.setMode(v); };
// Checked at compile time: setBias accepts an int, a byte string or hex text, while setBias with a
// double and setMode with a bool cannot be called.
static_assert(BiasValue<int> && BiasValue<Bytes> && BiasValue<const char*>);
static_assert(!BiasValue<double> && !ModeValue<bool>);

TEST(BDACRegbank, FieldLayout) {
    struct Case {
        const char* what;
        std::function<void(BDACRegbank&)> fill;
        Bytes want;
    };
    // Negative bias is kept as 24-bit two's complement, so -524288 is 0xF80000, stored low byte
    // first as 00 00 f8, and -1 becomes ff ff ff.
    const Case cases[] = {
        {"nothing set", [](BDACRegbank&) {}, Bytes(17, 0)},
        {"channel 3, continuous, +5 V code",
         [](BDACRegbank& r) {
             r.setChannel(3);
             r.setMode(2);
             r.setBias(0x7FFFF);
         },
         image(17, {{0, "0302ffff07"}})},
        {"-5 V code", [](BDACRegbank& r) { r.setBias(-524288); }, image(17, {{2, "0000f8"}})},
        {"bias -1", [](BDACRegbank& r) { r.setBias(-1); }, image(17, {{2, "ffffff"}})},
        {"trigger count 1000", [](BDACRegbank& r) { r.setTriggerTimes(1000); }, image(17, {{5, "e80300"}})},
        {"second channel replaces the first",
         [](BDACRegbank& r) {
             r.setChannel(1);
             r.setChannel(8);
         },
         image(17, {{0, "08"}})},
        {"byte string and hex text stored unchanged",
         [](BDACRegbank& r) {
             r.setBias(Bytes{0x01, 0x02, 0x03});
             r.setChannel("0a");
             // Raw values skip encoding, so the three bias bytes and the three trigger-count bytes
             // sit back to back from offset 2.
             r.setTriggerTimes("aabbcc");
         },
         image(17, {{0, "0a"}, {2, "010203aabbcc"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BDACRegbank r{quiet()};
        c.fill(r);
        EXPECT_EQ(r.getPayload(), c.want);
        EXPECT_EQ(r.getPayload(), Bytes(17, 0));  // each field goes out once
    }
}

TEST(BDACRegbank, RefusedValueKeepsEarlierFields) {
    BDACRegbank r{quiet()};
    r.setChannel(3);
    r.setMode(2);
    r.setBias(0x7FFFF);
    // Integers out of range for the three-byte fields raise ValueError, while the one-byte fields
    // and a byte string of the wrong length raise AssertionError.
    expectError<ValueError>([&] { r.setBias(16777216); }, "值超出范围");
    expectError<AssertionError>([&] { r.setChannel(256); }, "值超出范围(0~255)");
    expectError<AssertionError>([&] { r.setMode(-1); }, "值超出范围(0~255)");
    expectError<ValueError>([&] { r.setTriggerTimes(16777216); }, "值超出范围");
    expectError<AssertionError>([&] { r.setBias(Bytes{1, 2}); }, "值长度异常，仅限三个字节");
    EXPECT_EQ(r.getPayload(), image(17, {{0, "0302ffff07"}}));
}

TEST(BDACRegbank, LoggerKeyword) {
    selka::testing::LogCapture cap;
    BDACRegbank r({.logger = cap.logger});
    EXPECT_EQ(r.logger, cap.logger);
    EXPECT_EQ(BDACRegbank().logger->name(), "Registry_Generator");
}
