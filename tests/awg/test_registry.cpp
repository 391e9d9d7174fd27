/*
 * Checks the Registry builder, which assembles 58-byte control commands in its payload and decodes
 * the board's status and overflow replies. Field setters add to payload until getPayload returns
 * the command and zeroes it. Request builders such as reset, readback, idelay and udp_ip_payload
 * return a finished command directly and also leave payload zeroed. Refused field values zero
 * payload, but a bad channel in reset or readback is refused before payload changes. parseReadBack
 * and statusTable read fields from a reply of at least 53 bytes, parseOverFlow turns bits of bytes
 * 10 and 11 into messages, and showReadBack prints only for a 70-byte reply.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "awg/awg_test_util.hpp"
#include "awg/registry.hpp"

using namespace selka;
using namespace selka::awg;
using namespace selka::awg::registry;
using selka::awgtest::expectError;
using selka::awgtest::image;

namespace {
const Bytes kZero58(58, 0);

// A 70-byte status reply whose byte i holds i, so every field shows where it was read.
Bytes rampReply(std::size_t len = 70) {
    Bytes b(len);
    for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}
}  // namespace

class RegistryTest : public ::testing::Test {
protected:
    awgtest::CapturedLog cap;
    Registry r{cap.options()};
};

TEST_F(RegistryTest, FreshBuilderWithoutLoggerUsesTheRegistryLogger) {
    Registry plain;
    EXPECT_EQ(plain.pkt_len, 58);
    EXPECT_EQ(plain.payload, kZero58);
    EXPECT_EQ(plain.logger->name(), "Registry_Generator");
}

TEST_F(RegistryTest, ResetAndReadbackRequests) {
    struct Case {
        const char* what;
        std::function<Bytes(Registry&)> build;
        Bytes want;
    };
    const Case cases[] = {
        {"reset()", [](Registry& g) { return g.reset(); }, image(58, {{4, "01"}})},
        {"reset(255)", [](Registry& g) { return g.reset(255); }, image(58, {{0, "ff"}, {4, "01"}})},
        {"readback(7)", [](Registry& g) { return g.readback(7); }, image(58, {{0, "07"}, {3, "01"}})},
        {"readback()", [](Registry& g) { return g.readback(); }, image(58, {{3, "01"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.build(r), c.want);
        EXPECT_EQ(r.payload, kZero58);
        EXPECT_EQ(c.build(r), c.want);  // nothing carried over
    }
}

TEST_F(RegistryTest, RequestRefusesChannelBeforeTouchingThePayload) {
    r.setField(START, 3);
    const Bytes before = r.payload;
    // Channels of 256, -1 and 1000 throw before reset or readback touch payload, so the START byte
    // set beforehand survives.
    EXPECT_THROW(r.reset(256), ValueError);
    EXPECT_THROW(r.reset(-1), ValueError);
    EXPECT_THROW(r.readback(1000), ValueError);
    EXPECT_EQ(r.payload, before);
}

TEST_F(RegistryTest, PlayCommandLayout) {
    // Play mode 3, one run, trigger address 63.
    r.setField(CHANNEL, 0);
    // START packs three values into byte 2: the mode in the low bits, one value shifted by 5 and
    // one shifted by 7. Here 3 | 0 | 0 gives 03, and further on 2 | 32 | 128 gives 0xa2.
    r.setField(START, 3 | (0 << 5) | (0 << 7));
    // NUM_CYCLES is a 2-byte field at 15, NUM_DELAY at 17, SRAM_ADR_TRIG0 at 21 and START_DELAY at
    // 45, so only 01 at 15 and 3f at 21 end up nonzero.
    r.setDoubleBytes(NUM_CYCLES, 1);
    r.setDoubleBytes(NUM_DELAY, 0);
    r.setField(SRAM_ADR_TRIG0, 63);
    r.setField(SRAM_ADR_TRIG1, 0);
    r.setField(SRAM_ADR_TRIG2, 0);
    r.setDoubleBytes(START_DELAY, 0);
    r.setField(MARKER, 0);
    EXPECT_EQ(r.getPayload(), image(58, {{2, "03"}, {15, "01"}, {21, "3f"}}));

    // Test mode: channel 2, hold mode 1, pong bank, four test words.
    r.setField(CHANNEL, 2);
    r.setField(START, 2 | (1 << 5) | (1 << 7));
    // The test words are 4-byte little-endian fields at 15, 19, 23 and 27, sharing bytes with
    // NUM_CYCLES and the trigger addresses; -1 is written as ff ff ff ff.
    r.setWord(TEST_WORD_1, 0x04030201);
    r.setWord(TEST_WORD_2, 0x08070605);
    r.setWord(TEST_WORD_3, -1);
    r.setWord(TEST_WORD_4, 0x7f);
    EXPECT_EQ(r.getPayload(), image(58, {{0, "02"}, {2, "a2"}, {15, "0102030405060708ffffffff7f000000"}}));
    EXPECT_EQ(r.payload, kZero58);

    // Start delay and delay are little-endian words.
    r.setDoubleBytes(START_DELAY, 0x1234);
    r.setDoubleBytes(NUM_DELAY, 65535);
    EXPECT_EQ(r.getPayload(), image(58, {{17, "ffff"}, {45, "3412"}}));

    expectError<ValueError>([&] { r.setDoubleBytes(NUM_CYCLES, 65536); }, "值超出范围(0~65535)");
}

TEST_F(RegistryTest, ClearLeavesFiftyEightZeroBytes) {
    r.setWord(CNT, 0xffffffffu);
    // Byte 57 is the last of the 58, so clear has to reach the very end of payload.
    r.setField(57, 9);
    r.clear();
    EXPECT_EQ(r.payload, kZero58);
}

// ---- status reply ----

TEST_F(RegistryTest, StatusReplyDecodesEveryFieldInOrder) {
    // Worked values: UDP_IP lists bytes 37 down to 34, so 01 02 03 04 reads [4,3,2,1]. TRIGGER_CNT
    // is bytes 48-49 little-endian, 0x1234 = 4660. FAIL_TIME, bytes 53-54, is 0x0201 = 513.
    // MEM_OUT_CNTD, bytes 64-65, is 0x010d = 269.
    Bytes reply(70, 0);
    const Bytes fields = fromHex("01020304");
    std::copy(fields.begin(), fields.end(), reply.begin() + 34);
    reply[48] = 0x34, reply[49] = 0x12;
    reply[51] = 0xff;
    reply[52] = 0x07;
    reply[53] = 0x01, reply[54] = 0x02;
    reply[55] = 0xff, reply[56] = 0xff;
    reply[58] = 0x0a, reply[60] = 0x0b, reply[62] = 0x0c, reply[64] = 0x0d, reply[65] = 0x01;
    // LED_SHIN_CNT reads bytes 66 to 69 as unsigned, so 01 00 00 80 is 0x80000001 = 2147483649,
    // not a negative number.
    reply[66] = 0x01, reply[69] = 0x80;
    const std::string want =
        R"({"UDP_IP":[4,3,2,1],"TRIGGER_CNT":4660,"BUILD":255,"SYNC_FAIL":7,"FAIL_TIME":513,)"
        R"("CNT_VALUE_OUT":65535,"MEM_OUT_CNTA":10,"MEM_OUT_CNTB":11,"MEM_OUT_CNTC":12,)"
        R"("MEM_OUT_CNTD":269,"LED_SHIN_CNT":2147483649})";
    EXPECT_EQ(r.parseReadBack(reply).dump(), want);

    // The 72-byte reply of the UDP link decodes the same way; its tail is ignored.
    Bytes longer = reply;
    longer.push_back(0xaa);
    longer.push_back(0xbb);
    EXPECT_EQ(r.parseReadBack(longer), r.parseReadBack(reply));
    // Ignored bytes do not matter.
    Bytes noisy = reply;
    // Bytes 0, 33, 38, 47, 50 and 57 lie outside every decoded field.
    noisy[0] = noisy[33] = noisy[38] = noisy[47] = noisy[50] = noisy[57] = 0xee;
    EXPECT_EQ(r.parseReadBack(noisy), r.parseReadBack(reply));
}

TEST_F(RegistryTest, ShortStatusReplyNeverReadsPastTheEnd) {
    // Replies of 52 bytes or fewer lack SYNC_FAIL at byte 52 and throw IndexError instead of
    // decoding.
    for (std::size_t len : {0u, 30u, 36u, 51u, 52u})
        EXPECT_THROW(r.parseReadBack(rampReply(len)), IndexError) << "length " << len;

    // From 53 bytes on, fields cut short decode from the bytes present.
    struct Case {
        std::size_t len;
        const char* want;
    };
    // rampReply(53) ends at byte 52, so FAIL_TIME and every later field read 0. At 54 bytes
    // FAIL_TIME gets byte 53 alone, giving 53. At 68 bytes LED_SHIN_CNT takes only bytes 66 and
    // 67, 0x4342 = 17218.
    const Case cases[] = {
        {53,
         R"({"UDP_IP":[37,36,35,34],"TRIGGER_CNT":12592,"BUILD":51,"SYNC_FAIL":52,"FAIL_TIME":0,)"
         R"("CNT_VALUE_OUT":0,"MEM_OUT_CNTA":0,"MEM_OUT_CNTB":0,"MEM_OUT_CNTC":0,"MEM_OUT_CNTD":0,"LED_SHIN_CNT":0})"},
        {54,
         R"({"UDP_IP":[37,36,35,34],"TRIGGER_CNT":12592,"BUILD":51,"SYNC_FAIL":52,"FAIL_TIME":53,)"
         R"("CNT_VALUE_OUT":0,"MEM_OUT_CNTA":0,"MEM_OUT_CNTB":0,"MEM_OUT_CNTC":0,"MEM_OUT_CNTD":0,"LED_SHIN_CNT":0})"},
        {68,
         R"({"UDP_IP":[37,36,35,34],"TRIGGER_CNT":12592,"BUILD":51,"SYNC_FAIL":52,"FAIL_TIME":13877,)"
         R"("CNT_VALUE_OUT":14391,"MEM_OUT_CNTA":15162,"MEM_OUT_CNTB":15676,"MEM_OUT_CNTC":16190,)"
         R"("MEM_OUT_CNTD":16704,"LED_SHIN_CNT":17218})"},
    };
    for (const auto& c : cases) EXPECT_EQ(r.parseReadBack(rampReply(c.len)).dump(), c.want) << "length " << c.len;
}

TEST_F(RegistryTest, ShowReadBackPrintsTheStatusBlock) {
    std::ostringstream out;
    r.showReadBack(rampReply(), out);
    // Row labels count bytes from 1, one more than the index read: BUILD at index 51 shows as
    // D(52), and LED_SHIN_CNT from 66-69 is 0x45444342 = 1162101570.
    const TextTable t = statusTable(rampReply());
    EXPECT_EQ(out.str(), t.str() + "\n");
    EXPECT_EQ(t.headers(), (std::vector<std::string>{"字节", "字段", "字段值"}));
    const std::vector<std::vector<std::string>> rows = {
        {"D(52)", "BUILD", "51"},
        {"D(53)", "SYNC_FAIL", "52"},
        {"D(54-55)", "FAIL_TIME", "13877"},
        {"D(56-57)", "CNT_VALUE_OUT", "14391"},
        {"D(59-60)", "MEM_OUT_CNTA", "15162"},
        {"D(61-62)", "MEM_OUT_CNTB", "15676"},
        {"D(63-64)", "MEM_OUT_CNTC", "16190"},
        {"D(65-66)", "MEM_OUT_CNTD", "16704"},
        {"D(67-70)", "LED_SHIN_CNT", "1162101570"},
    };
    EXPECT_EQ(t.rows(), rows);
    EXPECT_TRUE(cap.text().empty());
}

TEST_F(RegistryTest, ShowReadBackOnlyWarnsAboutOtherLengths) {
    // Even the 72-byte reply that parseReadBack decodes only gets a warning here, and nothing is
    // written to the stream.
    for (std::size_t len : {72u, 69u, 0u}) {
        std::ostringstream out;
        r.showReadBack(rampReply(len), out);
        EXPECT_TRUE(out.str().empty());
        EXPECT_NE(cap.text().find("readback返回包数据帧长度异常：" + std::to_string(len) + ",应为70"), std::string::npos)
            << cap.text();
    }
}

// ---- overflow report ----

TEST_F(RegistryTest, OverflowReportsEverySetBitInOrder) {
    const std::string iir0p = "channel-0 IIR滤波后正幅度溢出，即FPGA IIR滤波计算后的DAC数据大于7FFF";
    const std::string iir0n = "channel-0 IIR滤波后负幅度溢出，即FPGA IIR滤波计算后的DAC数据小于8000";
    const std::string iir1n = "channel-1 IIR滤波后负幅度溢出，即FPGA IIR滤波计算后的DAC数据小于8000";
    const std::string iir3n = "channel-3 IIR滤波后负幅度溢出，即FPGA IIR滤波计算后的DAC数据小于8000";
    const std::string fir0p = "channel-0 FIR滤波计算后的DAC数据大于7FFF";
    const std::string fir3p = "channel-3 FIR滤波后正幅度溢出，即FPGA FIR滤波计算后的DAC数据大于7FFF";
    const std::string fir3n = "channel-3 FIR滤波后负幅度溢出，即FPGA FIR滤波计算后的DAC数据小于8000";
    struct Case {
        std::size_t len;
        std::uint8_t iir, fir;
        std::vector<std::string> want;
    };
    // Byte 10 carries IIR flags and byte 11 FIR flags. Bit 2k means channel k went above 7FFF and
    // bit 2k+1 means it went below 8000. Every set bit yields a message in bit order, IIR before
    // FIR, so 0x0a (bits 1 and 3) gives channel 0 and channel 1 negative.
    const std::vector<Case> cases = {
        {50, 0x0a, 0x00, {iir0n, iir1n}},  // every set bit, not only the lowest
        {50, 0x00, 0x01, {fir0p}},
        {50, 0x80, 0xc0, {iir3n, fir3p, fir3n}},
        {50, 0x01, 0x80, {iir0p, fir3n}},
        {50, 0x00, 0x00, {}},
        {11, 0x01, 0x00, {iir0p}},  // byte 11 missing counts as 0
        {10, 0x00, 0x00, {}},
        {0, 0x00, 0x00, {}},
    };
    for (const auto& c : cases) {
        Bytes report(c.len, 0xff);  // every other byte is noise
        if (c.len > 10) report[10] = c.iir;
        if (c.len > 11) report[11] = c.fir;
        EXPECT_EQ(r.parseOverFlow(report), c.want) << "len " << c.len << " iir " << int(c.iir) << " fir " << int(c.fir);
    }

    Bytes all(50, 0);
    all[10] = all[11] = 0xff;
    const auto msgs = r.parseOverFlow(all);
    ASSERT_EQ(msgs.size(), 16u);
    EXPECT_EQ(msgs[0], iir0p);
    EXPECT_EQ(msgs[7], iir3n);
    EXPECT_EQ(msgs[8], fir0p);
    EXPECT_EQ(msgs[15], fir3n);
}

TEST(RegistryBits, GetBitByIndex) {
    struct Case {
        std::int64_t value, index;
        int want;
    };
    // 160 is 1010 0000 in binary, so bits 5 and 7 are 1 and bit 4 is 0. -1 counts as having every
    // bit set, so index 100 still gives 1, while a negative index throws.
    const Case cases[] = {{160, 5, 1}, {160, 4, 0}, {160, 7, 1}, {255, 8, 0}, {1, 0, 1}, {0, 0, 0}, {-1, 100, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(Registry::_get_bit_by_index(c.value, c.index), c.want) << c.value << " bit " << c.index;
    EXPECT_THROW(Registry::_get_bit_by_index(1, -1), ValueError);
}

// ---- delay calibration and address commands ----

TEST_F(RegistryTest, CalibrationAndAddressCommands) {
    struct Case {
        const char* what;
        std::function<Bytes(Registry&)> build;
        Bytes want;
    };
    // udp_ip_payload puts 8 in byte 5 and the four address bytes, in the order given, at 54-57.
    // Ints, two-digit hex strings and one-byte Bytes all give c0 a8 01 0a, and a fifth element is
    // not written.
    const Bytes ip = image(58, {{5, "08"}, {54, "c0a8010a"}});
    // The other commands put their own code in byte 5: 6 for adelay_load with bytes at 50-53, 5
    // for adelay, and the mode for idelay. idelay writes cnt at 6 (4 bytes), width at 10, download
    // at 11 (2 bytes) and test_cnt at 41, and -1 encodes the same as the unsigned maximum.
    const Case cases[] = {
        {"udp_ip_payload ints", [](Registry& g) { return g.udp_ip_payload({192, 168, 1, 10}); }, ip},
        {"udp_ip_payload hex", [](Registry& g) { return g.udp_ip_payload({"c0", "a8", "01", "0a"}); }, ip},
        {"udp_ip_payload bytes",
         [](Registry& g) { return g.udp_ip_payload({Bytes{0xc0}, Bytes{0xa8}, Bytes{0x01}, Bytes{0x0a}}); }, ip},
        {"udp_ip_payload five", [](Registry& g) { return g.udp_ip_payload({1, 2, 3, 4, 5}); },
         image(58, {{5, "08"}, {54, "01020304"}})},
        {"adelay_load", [](Registry& g) { return g.adelay_load({1, 2, 3, 4}); },
         image(58, {{5, "06"}, {50, "01020304"}})},
        {"adelay", [](Registry& g) { return g.adelay(); }, image(58, {{5, "05"}})},
        {"idelay mode 2", [](Registry& g) { return g.idelay(2, 10000, 200, 0, 0); },
         image(58, {{5, "02"}, {6, "10270000"}, {10, "c8"}})},
        {"idelay test_cnt", [](Registry& g) { return g.idelay(1, 0, 0, 0, 0x01020304); },
         image(58, {{5, "01"}, {41, "04030201"}})},
        {"idelay download -1", [](Registry& g) { return g.idelay(4, 0, 0, -1, 0); },
         image(58, {{5, "04"}, {11, "ffff"}})},
        {"idelay download 65535", [](Registry& g) { return g.idelay(4, 0, 0, 65535, 0); },
         image(58, {{5, "04"}, {11, "ffff"}})},
        {"idelay cnt -1", [](Registry& g) { return g.idelay(1, -1, 0, 0, 0); },
         image(58, {{5, "01"}, {6, "ffffffff"}})},
        {"idelay cnt max", [](Registry& g) { return g.idelay(1, 4294967295u, 0, 0, 0); },
         image(58, {{5, "01"}, {6, "ffffffff"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.build(r), c.want);
        EXPECT_EQ(r.payload, kZero58);
        EXPECT_EQ(c.build(r), c.want);
    }
}

TEST_F(RegistryTest, SetUdpIpKeepsItsFieldsForTheNextCommand) {
    // set_udp_ip leaves code 5 and its fields in payload until getPayload collects them, rather
    // than returning a finished command.
    r.set_udp_ip(10000, 200, 0, 0);
    EXPECT_EQ(r.getPayload(), image(58, {{5, "05"}, {6, "10270000"}, {10, "c8"}}));
    EXPECT_EQ(r.payload, kZero58);
}

TEST_F(RegistryTest, FailedCommandIsDroppedWhole) {
    struct Case {
        const char* what;
        std::function<void(Registry&)> run;
    };
    const Case assertions[] = {
        {"ip 256", [](Registry& g) { g.udp_ip_payload({192, 168, 1, 256}); }},
        {"adelay 300", [](Registry& g) { g.adelay_load({1, 2, 300, 4}); }},
        {"idelay width 256", [](Registry& g) { g.idelay(1, 0, 256, 0, 0); }},
    };
    for (const auto& c : assertions) {
        SCOPED_TRACE(c.what);
        expectError<AssertionError>([&] { c.run(r); }, "值超出范围(0~255)");
        // Nothing of the failed command reaches the next one.
        EXPECT_EQ(r.payload, kZero58);
        // A reset right after a failure carries only its own 01 at byte 4.
        EXPECT_EQ(r.reset(), image(58, {{4, "01"}}));
    }
    expectError<ValueError>([&] { r.idelay(4, 0, 0, 65536, 0); }, "值超出范围(0~65535)");
    EXPECT_EQ(r.payload, kZero58);
    expectError<ValueError>([&] { r.idelay(1, 4294967296LL, 0, 0, 0); }, "值超出范围");
    expectError<ValueError>([&] { r.set_udp_ip(0, 0, 0, 4294967296LL); }, "值超出范围");
    EXPECT_EQ(r.payload, kZero58);
    // A hex string must be exactly one byte; too few addresses or an empty delay list fail by
    // indexing.
    expectError<AssertionError>([&] { r.udp_ip_payload({"c0", "a8", "01", "0a0b"}); }, "值长度异常，仅限一个字节");
    EXPECT_THROW(r.udp_ip_payload({192, 168, 1}), IndexError);
    EXPECT_THROW(r.adelay_load({}), IndexError);
    EXPECT_EQ(r.payload, kZero58);
    // Elements are checked in order as their fields are written: a bad value
    // before the end of a short list is what gets reported.
    expectError<AssertionError>([&] { r.udp_ip_payload({192, 300}); }, "值超出范围(0~255)");
    expectError<AssertionError>([&] { r.adelay_load({1, 2, 256}); }, "值超出范围(0~255)");
    // When every listed value is in range, the short list fails only once the fourth field is
    // reached.
    EXPECT_THROW(r.adelay_load({1, 2, 3}), IndexError);
    EXPECT_EQ(r.payload, kZero58);
}
