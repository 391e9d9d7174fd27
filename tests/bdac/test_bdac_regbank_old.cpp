/*
 * Tests the older 86-byte registry builder, where a channel index picks the slot. setMode writes
 * byte index, and setBias writes three bytes low byte first at 11 + 3 × index. Any index whose
 * bytes fit inside the 86 bytes is taken, and others are refused with the payload unchanged.
 * Readback and reset return whole command images.
 */
#include <gtest/gtest.h>

#include <functional>

#include "bdac/bdac_regbank_old.hpp"
#include "bdac/bdac_test_util.hpp"
#include "fixtures/log_capture.hpp"

using namespace selka;
using namespace selka::bdac;
using selka::bdactest::expectError;
using selka::bdactest::image;
using selka::bdactest::quiet;

TEST(BDACRegbank_OLD, FieldLayout) {
    struct Case {
        const char* what;
        std::function<void(BDACRegbank_OLD&)> fill;
        Bytes want;
    };
    // Bias -104858 at index 0 is 0xFE6666 in 24-bit two's complement. Index 24 gives offset 11 +
    // 72 = 83 and fills bytes 83–85, so index 25 would reach past the end.
    const Case cases[] = {
        {"nothing set", [](BDACRegbank_OLD&) {}, Bytes(86, 0)},
        {"mode of channel index 7", [](BDACRegbank_OLD& r) { r.setMode(7, 2); }, image(86, {{7, "02"}})},
        {"bias of channel index 7", [](BDACRegbank_OLD& r) { r.setBias(7, 0x7FFFF); }, image(86, {{32, "ffff07"}})},
        {"negative bias of channel index 0", [](BDACRegbank_OLD& r) { r.setBias(0, -104858); },
         image(86, {{11, "6666fe"}})},
        // Indexes past the eight channels are not refused while the offset lies in the payload.
        {"mode index 8 lands on the readback byte", [](BDACRegbank_OLD& r) { r.setMode(8, 5); }, image(86, {{8, "05"}})},
        {"last bias slot inside the payload", [](BDACRegbank_OLD& r) { r.setBias(24, 1); }, image(86, {{83, "010000"}})},
        {"mode index 85", [](BDACRegbank_OLD& r) { r.setMode(85, 1); }, image(86, {{85, "01"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BDACRegbank_OLD r{quiet()};
        c.fill(r);
        EXPECT_EQ(r.getPayload(), c.want);
    }
}

TEST(BDACRegbank_OLD, OffsetsOutsideThePayloadAreRefused) {
    BDACRegbank_OLD r{quiet()};
    r.setMode(1, 1);
    const Bytes before = r.payload;
    // These reach offsets -1 and 86 for mode, 11 − 12 = -1 and 11 + 75 = 86 for bias, plus the two
    // extreme indexes, and every one must fail.
    const std::function<void()> calls[] = {
        [&] { r.setMode(-1, 1); },  [&] { r.setMode(86, 1); },   [&] { r.setBias(-4, 1); },
        [&] { r.setBias(25, 1); },  [&] { r.setBias(INT64_MAX, 1); }, [&] { r.setMode(INT64_MIN, 1); },
    };
    for (const auto& call : calls) expectError<AssertionError>(call, "字段超出范围");
    EXPECT_EQ(r.payload, before);
}

TEST(BDACRegbank_OLD, ReadbackAndResetTakeTheWholeCommand) {
    BDACRegbank_OLD r{quiet()};
    r.setMode(0, 2);
    r.setBias(0, 0x7FFFF);
    EXPECT_EQ(r.Readback(), image(86, {{0, "02"}, {8, "01"}, {11, "ffff07"}}));
    // The reset image holds only byte 37, and afterwards the payload is all zeros.
    EXPECT_EQ(r.reset(), image(86, {{37, "01"}}));
    EXPECT_EQ(r.getPayload(), Bytes(86, 0));
}

TEST(BDACRegbank_OLD, LoggerKeyword) {
    selka::testing::LogCapture cap;
    EXPECT_EQ(BDACRegbank_OLD({.logger = cap.logger}).logger, cap.logger);
}
