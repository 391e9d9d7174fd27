/*
 * Builds the 58-byte registry command in the payload inherited from Generator and decodes the
 * board's replies to it. Reset and readback requests set one flag byte beside the channel, copy
 * the payload and clear it. The calibration, address and delay commands write their fields through
 * writeCalibration or setField inside dropOnFailure, then take the payload with getPayload.
 * set_udp_ip writes fields without taking the payload, so they travel with whichever command is
 * taken next. Status replies are decoded by parseStatus and statusTable, and the overflow report
 * by scanning two flag bytes bit by bit.
 */
#include "awg/registry.hpp"

#include <array>

#include <fmt/format.h>

namespace selka::awg {

using namespace registry;
using infrastructure::dropOnFailure;
using infrastructure::storeByte;

namespace {
// Command length in bytes, handed to Generator and restored by clear.
constexpr std::int64_t kLen = 58;

// Byte offsets of the IIR and FIR flag bytes in the overflow report; bit i of each selects message
// i of the matching table.
constexpr std::size_t kIirFlags = 10;
constexpr std::size_t kFirFlags = 11;

// Indexed by bit number: bits 2c and 2c+1 belong to channel c, for c from 0 to 3.
const std::array<const char*, 8> kIirMessages = {
    "channel-0 IIR滤波后正幅度溢出，即FPGA IIR滤波计算后的DAC数据大于7FFF",
    "channel-0 IIR滤波后负幅度溢出，即FPGA IIR滤波计算后的DAC数据小于8000",
    "channel-1 IIR滤波后正幅度溢出，即FPGA IIR滤波计算后的DAC数据大于7FFF",
    "channel-1 IIR滤波后负幅度溢出，即FPGA IIR滤波计算后的DAC数据小于8000",
    "channel-2 IIR滤波后正幅度溢出，即FPGA IIR滤波计算后的DAC数据大于7FFF",
    "channel-2 IIR滤波后负幅度溢出，即FPGA IIR滤波计算后的DAC数据小于8000",
    "channel-3 IIR滤波后正幅度溢出，即FPGA IIR滤波计算后的DAC数据大于7FFF",
    "channel-3 IIR滤波后负幅度溢出，即FPGA IIR滤波计算后的DAC数据小于8000",
};

const std::array<const char*, 8> kFirMessages = {
    "channel-0 FIR滤波计算后的DAC数据大于7FFF",
    "channel-0 FIR滤波后负幅度溢出，即FPGA FIR滤波计算后的DAC数据小于8000",
    "channel-1 FIR滤波后正幅度溢出，即FPGA FIR滤波计算后的DAC数据大于7FFF",
    "channel-1 FIR滤波后负幅度溢出，即FPGA FIR滤波计算后的DAC数据小于8000",
    "channel-2 FIR滤波后正幅度溢出，即FPGA FIR滤波计算后的DAC数据大于7FFF",
    "channel-2 FIR滤波后负幅度溢出，即FPGA FIR滤波计算后的DAC数据小于8000",
    "channel-3 FIR滤波后正幅度溢出，即FPGA FIR滤波计算后的DAC数据大于7FFF",
    "channel-3 FIR滤波后负幅度溢出，即FPGA FIR滤波计算后的DAC数据小于8000",
};

// Element i of a list command, read when its field is written: a short list
// fails at its first missing element, after the elements before it were checked.
const infrastructure::FieldValue& element(const std::vector<infrastructure::FieldValue>& values, std::size_t i) {
    if (i >= values.size()) throw IndexError("list index out of range");
    return values[i];
}
}  // namespace

Registry::Registry(const infrastructure::BoardOptions& kwargs) : Generator(kLen, kwargs) {}

void Registry::clear() { payload.assign(static_cast<std::size_t>(kLen), 0); }

Bytes Registry::requestWithFlag(ExactInt channel, int flag) {
    storeByte(payload, CHANNEL, channel);  // refuses before any byte changes
    payload[static_cast<std::size_t>(flag)] = 1;
    // The copy is returned and the payload cleared, so the next command starts from 58 zeros.
    Bytes out = payload;
    clear();
    return out;
}

Bytes Registry::reset(ExactInt channel) { return requestWithFlag(channel, RESET); }

Bytes Registry::readback(ExactInt channel) { return requestWithFlag(channel, READBACK); }

StatusReply Registry::parseReadBack(ByteView reply) const { return parseStatus(reply); }

int Registry::_get_bit_by_index(std::int64_t data_byte, std::int64_t index) {
    // A negative index is refused, as a negative shift would be. Example: data_byte 5 (binary 101)
    // gives 1 at index 2 and 0 at index 1.
    if (index < 0) throw ValueError("negative shift count");
    // Beyond the width only the sign remains.
    if (index >= 63) return data_byte < 0 ? 1 : 0;
    return ((data_byte >> index) & 1) != 0 ? 1 : 0;
}

std::vector<std::string> Registry::parseOverFlow(ByteView report) const {
    std::vector<std::string> messages;
    auto scan = [&](std::size_t off, const std::array<const char*, 8>& texts) {
        // A report too short to hold the flag byte reads as 0 and adds no messages. Example: byte
        // 10 equal to 0x05 adds IIR messages 0 and 2, in that order.
        const std::int64_t flags = off < report.size() ? report[off] : 0;
        for (int bit = 0; bit < 8; ++bit)
            if (_get_bit_by_index(flags, bit) == 1) messages.emplace_back(texts[static_cast<std::size_t>(bit)]);
    };
    scan(kIirFlags, kIirMessages);
    scan(kFirFlags, kFirMessages);
    return messages;
}

void Registry::showReadBack(ByteView reply, std::ostream& out) const {
    // Only a 70-byte reply is printed; any other length is logged with its size, and nothing is
    // written to out.
    if (reply.size() != 70) {
        logger->warning(fmt::format("readback返回包数据帧长度异常：{},应为70", reply.size()));
        return;
    }
    out << statusTable(reply).str() << '\n';
}

void Registry::writeCalibration(const FieldValue& sync_idelay, const FieldValue& cnt, const FieldValue& idelay_width,
                                const FieldValue& idelay_download, const FieldValue& test_cnt) {
    // Each value goes through visit, so the setter gets the alternative the FieldValue holds.
    // Fields are written in offset order 5, 6, 10, 11, 41, and a refusal stops at that field with
    // the earlier ones already written.
    sync_idelay.visit([&](auto v) { setField(SYNC_IDELAY, v); });
    cnt.visit([&](auto v) { setWord(CNT, v); });
    idelay_width.visit([&](auto v) { setField(IDELAY_WIDTH, v); });
    idelay_download.visit([&](auto v) { setDoubleBytes(IDELAY_DOWNLOAD, v); });
    test_cnt.visit([&](auto v) { setWord(IDELAY_TEST_CNT, v); });
}

void Registry::set_udp_ip(const FieldValue& cnt, const FieldValue& idelay_width, const FieldValue& idelay_download,
                          const FieldValue& test_cnt) {
    // Runs writeCalibration with code 5 inside dropOnFailure but takes no payload, so on success
    // the fields stay in the payload for the next command taken, such as adelay.
    dropOnFailure(*this, [&] {
        writeCalibration(ENABLE_IDELAY_AND_UDPIP, cnt, idelay_width, idelay_download, test_cnt);
    });
}

Bytes Registry::idelay(const FieldValue& sync_idelay, const FieldValue& cnt, const FieldValue& idelay_width,
                       const FieldValue& idelay_download, const FieldValue& test_cnt) {
    return dropOnFailure(*this, [&] {
        writeCalibration(sync_idelay, cnt, idelay_width, idelay_download, test_cnt);
        return getPayload();
    });
}

Bytes Registry::udp_ip_payload(const std::vector<FieldValue>& ip) {
    return dropOnFailure(*this, [&] {
        // Code 8 goes into SYNC_IDELAY first; element i of ip then goes to byte 54 + i.
        setField(SYNC_IDELAY, ENABLE_UDP_IP_DOWNLOAD);
        for (std::size_t i = 0; i < UDP_IP_VALUE.size(); ++i)
            element(ip, i).visit([&](auto v) { setField(UDP_IP_VALUE[i], v); });
        return getPayload();
    });
}

Bytes Registry::adelay_load(const std::vector<FieldValue>& adelay) {
    return dropOnFailure(*this, [&] {
        // Code 6 goes in first, then adelay elements 0..3 go to bytes 50..53. A list shorter than
        // four fails at its first missing element.
        setField(SYNC_IDELAY, ENABLE_IDELAY_DOWNLOAD);
        const std::array<int, 4> keys = {ADELAY_CH1, ADELAY_CH2, ADELAY_CH3, ADELAY_CH4};
        for (std::size_t i = 0; i < keys.size(); ++i) element(adelay, i).visit([&](auto v) { setField(keys[i], v); });
        return getPayload();
    });
}

Bytes Registry::adelay() {
    // Writes code 5 alone, with no dropOnFailure around it; any calibration fields left by
    // set_udp_ip go out with it.
    setField(SYNC_IDELAY, ENABLE_IDELAY_AND_UDPIP);
    return getPayload();
}

}  // namespace selka::awg
