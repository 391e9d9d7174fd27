// Mixing-table packets and the feedback table.
#include <gtest/gtest.h>

#include "adc/adc_demodtable.hpp"
#include "adc/adc_fbconfig.hpp"
#include "adc/adc_test_util.hpp"
#include "fixtures/errors.hpp"

using namespace selka;
using namespace selka::adc;
using selka::adctest::image;
using selka::testing::errorOf;

// The payload is always 1026 bytes: the packet number as two big-endian bytes, then the piece,
// then zeros. The second round checks that a shorter piece leaves none of the earlier piece's
// bytes behind.
TEST(MixTableTest, NumberThenPieceThenZeros) {
    MixTable m(adctest::quiet());
    m.setDoubleBytes(adc_demodtable::PKT_NUM, 0x2025, "big");
    m.set_payload(fromHex("01 02 03 04 05 06 07 08 09 0a"));
    EXPECT_EQ(m.getPayload(), image(1026, {{0, "2025 0102030405060708090a"}}));
    m.setDoubleBytes(adc_demodtable::PKT_NUM, 7, "big");
    m.set_payload({});
    EXPECT_EQ(m.getPayload(), image(1026, {{0, "0007"}}));

    // 1024 bytes is the largest piece, since 2 + 1024 fills the 1026 bytes exactly.
    m.set_payload(Bytes(1024, 0xab));
    EXPECT_EQ(m.getPayload().size(), 1026u);
    EXPECT_EQ(errorOf<ValueError>([&] { m.set_payload(Bytes(1025, 1)); }),
              "a mixing-table piece holds at most 1024 bytes, not 1025");
    // The refused piece leaves the whole payload zero, the packet number 7 included.
    EXPECT_EQ(m.payload, Bytes(1026, 0));
}

// Each slot is 16 bytes (4 + 4 + 2 + 2 + 4, big-endian, two's complement for negatives, so -2
// becomes FFFFFFFE), and twenty slots make the 320 bytes.
TEST(FeedBackTest, SlotsBigEndianSignedOrUnsigned) {
    FeedBack f(adctest::quiet());
    f.set_feedback({1}, {-2}, {3}, {4}, {5});
    EXPECT_EQ(f.getPayload(), image(320, {{0, "00000001 FFFFFFFE 0003 0004 00000005"}}));
    f.set_feedback({}, {}, {}, {}, {});
    EXPECT_EQ(f.getPayload(), Bytes(320, 0));
    // The first list sets the slot count, so the 99 past its three entries is never written; -1
    // and 4294967295 both give FFFFFFFF.
    f.set_feedback({-1, 0, 4294967295}, {0, 0, 0, 99}, {32767, -32768, 65535}, {0, 0, 0}, {4294967295, 0, 0});
    EXPECT_EQ(f.getPayload(), image(320, {{0, "FFFFFFFF 00000000 7FFF 0000 FFFFFFFF"},
                                          {16, "00000000 00000000 8000 0000 00000000"},
                                          {32, "FFFFFFFF 00000000 FFFF 0000 00000000"}}));

    // Twenty slots fill the table, byte 319 being the low byte of the last slot's final field; a
    // twenty-first slot is refused.
    const std::vector<std::int64_t> twenty(20, 1), twentyOne(21, 1);
    f.set_feedback(twenty, twenty, twenty, twenty, twenty);
    EXPECT_EQ(f.getPayload()[319], 1);
    EXPECT_EQ(errorOf<AssertionError>([&] { f.set_feedback(twentyOne, twentyOne, twentyOne, twentyOne, twentyOne); }),
              "字段超出范围");
    EXPECT_EQ(errorOf<ValueError>([&] { f.set_feedback({0}, {0}, {65536}, {0}, {0}); }), "值超出范围(0~65535)");
    EXPECT_EQ(errorOf<IndexError>([&] { f.set_feedback({0, 0}, {0, 0}, {0, 0}, {0}, {0, 0}); }),
              "list index out of range");
    EXPECT_EQ(f.payload, Bytes(320, 0)) << "a refused table leaves nothing";
}
