/*
 * Tests the 7-byte reset command builder. Byte 0 is the reset flag, bytes 1–2 are the cycle count
 * low byte first, and byte 3 is the readback mode. getPayload clears the fields after returning
 * them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "bdac/bdac_reset.hpp"
#include "bdac/bdac_test_util.hpp"

using namespace selka;
using namespace selka::bdac;
using selka::bdactest::expectError;
using selka::bdactest::image;
using selka::bdactest::quiet;

TEST(BDACReset, FieldLayout) {
    struct Case {
        const char* what;
        std::function<void(BDACReset&)> fill;
        Bytes want;
    };
    // 300 is 0x012C, so bytes 1–2 are 2c 01, and both -1 and 65535 encode as ff ff.
    const Case cases[] = {
        {"nothing set", [](BDACReset&) {}, Bytes(7, 0)},
        {"reset", [](BDACReset& r) { r.setReset(); }, fromHex("01000000000000")},
        {"readback after 300 triggers",
         [](BDACReset& r) {
             r.setReadback(3);
             r.setNumofcycles(300);
         },
         fromHex("002c0103000000")},
        {"cycle count -1", [](BDACReset& r) { r.setNumofcycles(-1); }, image(7, {{1, "ffff"}})},
        {"cycle count 65535", [](BDACReset& r) { r.setNumofcycles(65535); }, image(7, {{1, "ffff"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BDACReset r{quiet()};
        c.fill(r);
        EXPECT_EQ(r.getPayload(), c.want);
        EXPECT_EQ(r.getPayload(), Bytes(7, 0));
    }
}

TEST(BDACReset, RefusedValueLeavesPayload) {
    BDACReset r{quiet()};
    r.setReadback(1);
    // 65536 and -32769 do not fit the two-byte field, so they raise and leave the readback mode
    // that was already set.
    expectError<ValueError>([&] { r.setNumofcycles(65536); }, "值超出范围(0~65535)");
    expectError<ValueError>([&] { r.setNumofcycles(-32769); }, "值超出范围(0~65535)");
    expectError<AssertionError>([&] { r.setReadback(256); }, "值超出范围(0~255)");
    EXPECT_EQ(r.getPayload(), image(7, {{3, "01"}}));
}
