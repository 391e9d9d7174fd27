#pragma once
// The AWG registry command (58 bytes): reset and readback requests, the play
// command, delay calibration and address sub-commands, and the decoding of the
// board's status reply and overflow report.
#include <array>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "awg/status.hpp"
#include "infrastructure/builderargs.hpp"
#include "infrastructure/generator.hpp"

namespace selka::awg {

namespace registry {
// Command fields.
inline constexpr int CHANNEL = 0;
inline constexpr int START = 2;
inline constexpr int READBACK = 3;
inline constexpr int RESET = 4;
inline constexpr int SYNC_IDELAY = 5;
inline constexpr int CNT = 6;
inline constexpr int IDELAY_WIDTH = 10;
inline constexpr int IDELAY_DOWNLOAD = 11;
inline constexpr int MARKER = 13;
inline constexpr int NUM_CYCLES = 15;
inline constexpr int NUM_DELAY = 17;
inline constexpr int SRAM_ADR_TRIG0 = 21;
inline constexpr int SRAM_ADR_TRIG1 = 22;
inline constexpr int SRAM_ADR_TRIG2 = 23;
inline constexpr int TEST_WORD_1 = 15;
inline constexpr int TEST_WORD_2 = 19;
inline constexpr int TEST_WORD_3 = 23;
inline constexpr int TEST_WORD_4 = 27;
inline constexpr int IDELAY_TEST_CNT = 41;
inline constexpr int START_DELAY = 45;
inline constexpr int STARTDELAY_LOW = 45;
inline constexpr int STARTDELAY_HIGH = 46;
inline constexpr int SYNC = 47;
inline constexpr int ADELAY_CH1 = 50;
inline constexpr int ADELAY_CH2 = 51;
inline constexpr int ADELAY_CH3 = 52;
inline constexpr int ADELAY_CH4 = 53;
inline constexpr std::array<int, 4> UDP_IP_VALUE = {54, 55, 56, 57};

// Bytes 15..30 one by one.
inline constexpr int DREG0 = 15;
inline constexpr int DREG1 = 16;
inline constexpr int DREG2 = 17;
inline constexpr int DREG3 = 18;
inline constexpr int DREG4 = 19;
inline constexpr int DREG5 = 20;
inline constexpr int DREG6 = 21;
inline constexpr int DREG7 = 22;
inline constexpr int DREG8 = 23;
inline constexpr int DREG9 = 24;
inline constexpr int DREG10 = 25;
inline constexpr int DREG11 = 26;
inline constexpr int DREG12 = 27;
inline constexpr int DREG13 = 28;
inline constexpr int DREG14 = 29;
inline constexpr int DREG15 = 30;

// Sub-command codes written to SYNC_IDELAY.
inline constexpr int ENABLE_IDELAY_AND_UDPIP = 5;
inline constexpr int ENABLE_IDELAY_DOWNLOAD = 6;
inline constexpr int ENABLE_UDP_IP_DOWNLOAD = 8;

// Status reply offsets; the status block fields are relative to READBACK_OFFSET.
inline constexpr int UDP_IP_READBACK = 34;
inline constexpr int TRIGGER_CNT = 48;
inline constexpr int READBACK_OFFSET = 51;
inline constexpr int BUILD = 0;
inline constexpr int SYNC_FAIL = 1;
inline constexpr int FAIL_TIME = 2;
inline constexpr int CNT_VALUE_OUT = 4;
inline constexpr int MEM_OUT_CNTA = 7;
inline constexpr int MEM_OUT_CNTB = 9;
inline constexpr int MEM_OUT_CNTC = 11;
inline constexpr int MEM_OUT_CNTD = 13;
inline constexpr int LED_SHIN_CNT = 15;
}  // namespace registry

/// Builder of the 58-byte registry command, and decoder of the board's replies to it.
class Registry : public infrastructure::Generator {
public:
    using ExactInt = infrastructure::ExactInt;
    using FieldValue = infrastructure::FieldValue;

    /// A zero-filled 58-byte command; logger as Generator takes it.
    explicit Registry(const infrastructure::BoardOptions& kwargs = {});

    /// Resets the payload to 58 zero bytes.
    void clear() override;

    /// The reset request for `channel` (0..255); the payload is cleared afterwards.
    Bytes reset(ExactInt channel = 0);
    /// The registry readback request for `channel` (0..255); the payload is cleared afterwards.
    Bytes readback(ExactInt channel = 0);

    /// Decodes a status reply (see parseStatus).
    StatusReply parseReadBack(ByteView payload) const;
    /// One message per set flag bit of the overflow report, IIR bits (byte 10)
    /// first, each byte from bit 0 up; a missing flag byte counts as 0.
    std::vector<std::string> parseOverFlow(ByteView payload) const;
    /// 1 when bit `index` of `data_byte` is set, else 0.
    static int _get_bit_by_index(std::int64_t data_byte, std::int64_t index);
    /// Prints the status block of a 70-byte reply as a table; any other length
    /// is only logged as a warning.
    void showReadBack(ByteView payload, std::ostream& out = std::cout) const;

    /// Writes the calibration fields under code 5 and keeps them for the next command taken.
    void set_udp_ip(const FieldValue& cnt, const FieldValue& idelay_width, const FieldValue& idelay_download,
                    const FieldValue& test_cnt);
    /// The input-delay calibration command in mode `sync_idelay` (0, 1, 2 or 4).
    Bytes idelay(const FieldValue& sync_idelay, const FieldValue& cnt, const FieldValue& idelay_width,
                 const FieldValue& idelay_download, const FieldValue& test_cnt);
    /// The command loading the board's IPv4 address; element 0 is the first dotted component.
    Bytes udp_ip_payload(const std::vector<FieldValue>& ip);
    /// The command loading the four analog channel delays.
    Bytes adelay_load(const std::vector<FieldValue>& adelay);
    /// The request of the four analog delays.
    Bytes adelay();

private:
    void writeCalibration(const FieldValue& sync_idelay, const FieldValue& cnt, const FieldValue& idelay_width,
                          const FieldValue& idelay_download, const FieldValue& test_cnt);
    Bytes requestWithFlag(ExactInt channel, int flag);
};

}  // namespace selka::awg
