// The digitizer's requests and the decoding of its status reply.
#include <gtest/gtest.h>

#include "adc/adc_fetch.hpp"
#include "adc/adc_regbank.hpp"
#include "adc/adc_test_util.hpp"

using namespace selka;
using namespace selka::adc;
using selka::adctest::image;

// Each request sets its byte in the 56-byte payload (reset byte 0, readdata byte 1), returns the
// payload and clears it again, so no request carries over into the next.
TEST(ADCFetchTest, RequestsAreTakenOnceAndLeaveNothingBehind) {
    ADCFetch f(adctest::quiet());
    EXPECT_EQ(f.reset(), image(56, {{0, "01"}}));
    EXPECT_EQ(f.readback(), Bytes(56, 0)) << "nothing of the reset request is left over";
    EXPECT_EQ(f.readdata(), image(56, {{0, "00 01"}}));
    EXPECT_EQ(f.readdata(), image(56, {{0, "00 01"}}));
    EXPECT_EQ(f.payload, Bytes(56, 0));
}

// An empty reply reads as build 0.
TEST(ADCFetchTest, ParseReadbackTakesTheFirstByte) {
    EXPECT_EQ(ADCFetch::parse_readback(fromHex("07 ff")).dump(), R"({"build":7})");
    EXPECT_EQ(ADCFetch::parse_readback({}).dump(), R"({"build":0})");
}

TEST(ADCFetchTest, StatusReplyDecodesFieldByFieldAndIgnoresTheRest) {
    // The worked bytes: UDP_IP 0A 00 A8 C0, TRIGGER_CNT 34 12, FAIL_TIME FF FF, LED_SHIN_CNT 01 00 00 00.
    Bytes reply = image(72, {{34, "0A 00 A8 C0"}, {48, "34 12"}, {51, "05 06 FF FF 02 01"}, {58, "01 00 02 00 03 00 04 00"},
                             {66, "01 00 00 00"}});
    // Multi-byte fields read little-endian (34 12 is 0x1234 = 4660, 02 01 is 258), and UDP_IP
    // lists its four bytes from last to first.
    const auto want = R"({"UDP_IP":[192,168,0,10],"TRIGGER_CNT":4660,"BUILD":5,"SYNC_FAIL":6,"FAIL_TIME":65535,)"
                      R"("CNT_VALUE_OUT":258,"MEM_OUT_CNTA":1,"MEM_OUT_CNTB":2,"MEM_OUT_CNTC":3,"MEM_OUT_CNTD":4,)"
                      R"("LED_SHIN_CNT":1})";
    EXPECT_EQ(ADCRegbank::parseReadBack(reply).dump(), want);
    // The overwritten offsets lie outside every field and the last field ends at byte 70, so
    // neither the changes nor cutting the reply to 70 bytes alters the result.
    for (const std::size_t ignored : {0, 38, 47, 50, 57, 70, 71}) reply[ignored] = 0xEE;
    EXPECT_EQ(ADCRegbank::parseReadBack(ByteView(reply).first(70)).dump(), want);
}
