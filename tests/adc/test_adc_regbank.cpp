/*
 * Checks the 69-byte register image that ADCRegbank builds for raw, averaged and demodulation
 * commands against expected byte layouts. A fill method writes its fields into payload, and
 * getPayload hands the image out and leaves payload zeroed, so one fixture builder can serve case
 * after case. A fill writes only its own fields and leaves every other byte as it was. A fill
 * refused partway zeroes the whole payload, bytes of earlier fills included, so the next command
 * carries nothing of it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "adc/adc_regbank.hpp"
#include "adc/adc_test_util.hpp"
#include "fixtures/errors.hpp"

using namespace selka;
using namespace selka::adc;
using namespace selka::adc::adc_regbank;
using selka::adctest::image;
using selka::testing::errorOf;

namespace {
// A cleared builder's image: what a fresh builder holds, and what getPayload and a refused fill
// leave behind.
const Bytes kZero69(69, 0);
}

class ADCRegbankTest : public ::testing::Test {
protected:
    ADCRegbank r{adctest::quiet()};
};

TEST_F(ADCRegbankTest, FreshBuilderIs69ZeroBytesWithTheRegistryLoggerByDefault) {
    ADCRegbank plain;
    EXPECT_EQ(plain.pkt_len, 69);
    EXPECT_EQ(plain.payload, kZero69);
    EXPECT_EQ(plain.logger->name(), "Registry_Generator");
}

// Raw and averaged commands lay out the mode byte, start delay in 2 bytes, n in 1 byte, trigger
// count in 2 bytes and width in 2 bytes, so raw_mode(25, 1, 250, 1) gives 07, 0019, 01, 0001,
// 00FA. Two-byte fields accept -32768 to 65535 and write negatives in two's complement.
// Demodulation puts the start delay at bytes 1 to 2, M in 4 bytes at 8, wid_count at 12, readout
// delay at 13, feedback at 28, and the test value and count at 30. A test count turns the mode
// byte into 01.
TEST_F(ADCRegbankTest, ModeCommandLayouts) {
    struct Case {
        const char* what;
        std::function<void(ADCRegbank&)> fill;
        Bytes want;
    };
    const Case cases[] = {
        {"raw_mode(25, 1, 250, 1)", [](ADCRegbank& g) { g.raw_mode(25, 1, 250, 1); },
         image(69, {{0, "07 0019 01 0001 00FA"}})},
        {"average_mode(300, 1000, 2048, 10)", [](ADCRegbank& g) { g.average_mode(300, 1000, 2048, 10); },
         image(69, {{0, "03 012C 0A 03E8 0800"}})},
        {"demodulation_mode feedback 1, id 3",
         [](ADCRegbank& g) { g.demodulation_mode(5, 100000, 2, {.feedback = 1, .feedback_id = 3}); },
         image(69, {{0, "05 00 05 00 00 00 00 00 00 01 86 A0 02 00"}, {28, "01 03"}})},
        {"demodulation_mode test variant",
         [](ADCRegbank& g) { g.demodulation_mode(5, 100000, 2, {.test_feedback = 4660, .test_cnt = 3}); },
         image(69, {{0, "01 00 05 00 00 00 00 00 00 01 86 A0 02 00"}, {30, "1234 0003"}})},
        {"test_feedback without test_cnt keeps mode 5 and writes no test field",
         [](ADCRegbank& g) { g.demodulation_mode(5, 100000, 2, {.test_feedback = 4660}); },
         image(69, {{0, "05 00 05 00 00 00 00 00 00 01 86 A0 02 00"}})},
        {"readout delay, negative start delay and M in two's complement",
         [](ADCRegbank& g) { g.demodulation_mode(-1, -2, 255, {.readout_delay = 7}); },
         image(69, {{0, "05 FFFF"}, {8, "FFFFFFFE FF 07"}})},
        {"raw start delay -1 and width -32768", [](ADCRegbank& g) { g.raw_mode(-1, 65535, -32768, 255); },
         image(69, {{0, "07 FFFF FF FFFF 8000"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.fill(r);
        EXPECT_EQ(r.getPayload(), c.want);
        // The second read is all zero because getPayload cleared the builder, so the next case
        // starts clean.
        EXPECT_EQ(r.getPayload(), kZero69);
    }
}

TEST_F(ADCRegbankTest, AFillDoesNotClearWhatAnEarlierFillLeft) {
    r.demodulation_mode(5, 100000, 2, {.feedback = 1, .feedback_id = 3});
    // raw_mode writes only bytes 0 to 7, so the demodulation fill's M, wid_count, readout delay
    // and feedback bytes remain.
    r.raw_mode(25, 1, 250, 1);
    EXPECT_EQ(r.getPayload(), image(69, {{0, "07 0019 01 0001 00FA 000186A0 02 00"}, {28, "01 03"}}));
}

TEST_F(ADCRegbankTest, ARefusedFillClearsTheBuilder) {
    struct Case {
        const char* what;
        std::function<void(ADCRegbank&)> fill;
        std::function<std::string(const std::function<void()>&)> error;
        std::string message;
    };
    // The exception type depends on the field: AssertionError for 1-byte fields, ValueError for
    // 2-byte fields and for M above its range, and PackingError for M below -2147483648.
    const auto assertion = [](const std::function<void()>& f) { return errorOf<AssertionError>(f); };
    const auto value = [](const std::function<void()>& f) { return errorOf<ValueError>(f); };
    const auto packing = [](const std::function<void()>& f) { return errorOf<PackingError>(f); };
    const Case cases[] = {
        {"n 256 after the 2-byte fields", [](ADCRegbank& g) { g.average_mode(300, 1000, 2048, 256); }, assertion,
         "值超出范围(0~255)"},
        {"n -1", [](ADCRegbank& g) { g.raw_mode(1, 1, 1, -1); }, assertion, "值超出范围(0~255)"},
        {"start delay 65536 after the mode byte", [](ADCRegbank& g) { g.raw_mode(65536, 1, 250, 1); }, value,
         "值超出范围(0~65535)"},
        {"trig_count -32769", [](ADCRegbank& g) { g.average_mode(1, -32769, 1, 1); }, value, "值超出范围(0~65535)"},
        {"M 4294967296", [](ADCRegbank& g) { g.demodulation_mode(5, 4294967296LL, 2); }, value, "值超出范围"},
        {"M below -2147483648", [](ADCRegbank& g) { g.demodulation_mode(5, -2147483649LL, 2); }, packing,
         "'i' format requires -2147483648 <= number <= 2147483647"},
        {"wid_count 256", [](ADCRegbank& g) { g.demodulation_mode(5, 1, 256); }, assertion, "值超出范围(0~255)"},
        {"readout_delay 256", [](ADCRegbank& g) { g.demodulation_mode(5, 1, 2, {.readout_delay = 256}); },
         assertion, "值超出范围(0~255)"},
        {"feedback_id -1 after feedback",
         [](ADCRegbank& g) { g.demodulation_mode(5, 1, 2, {.feedback = 1, .feedback_id = -1}); }, assertion,
         "值超出范围(0~255)"},
        {"test_cnt 65536 after the test mode byte and value",
         [](ADCRegbank& g) { g.demodulation_mode(5, 1, 2, {.test_feedback = 1, .test_cnt = 65536}); }, value,
         "值超出范围(0~65535)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        r.setField(68, 0xAA);  // left by an earlier, untaken command: goes with the failed one
        // Several cases fail after earlier fields of the same command were already written, so the
        // all-zero image shows that a refusal wipes those writes along with byte 68.
        EXPECT_EQ(c.error([&] { c.fill(r); }), c.message);
        EXPECT_EQ(r.payload, kZero69);
        r.raw_mode(25, 1, 250, 1);  // the next command carries nothing of the failed one
        EXPECT_EQ(r.getPayload(), image(69, {{0, "07 0019 01 0001 00FA"}}));
    }
}
