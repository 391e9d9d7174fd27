#pragma once
// vornfpga: the AWG board object. It turns SRAM and jump-table images, play
// commands, parameters, DDS tables, filter coefficients, delay settings and
// address changes into the board's packets, sends them without waiting for an
// acknowledgement, and reads and decodes the board's replies.
//
// Image packets: a 2-byte little-endian address word (channel, page, bank and,
// on "v5" boards, IQ select bits OR-ed with the packet index or entry address),
// then 1024 bytes of the SRAM image (behind a 1024-byte zero prefix) or 64
// jump-table entries (the first block also carries the 16-byte counter header).
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "awg/dds.hpp"
#include "awg/fircoeffs.hpp"
#include "awg/iircoeffs.hpp"
#include "awg/parameter.hpp"
#include "awg/pulsetimer.hpp"
#include "awg/registry.hpp"
#include "infrastructure/boarddriver.hpp"
#include "infrastructure/builderargs.hpp"
#include "support/texttable.hpp"

namespace selka::awg {

/// Where and how an SRAM image goes (the keywords of flushSramContent).
struct SramTransfer {
    /// 0-based channel.
    infrastructure::ExactInt channel = 0;
    /// 1 writes the pong bank (sets the bank bit); none or any other value the ping bank.
    std::optional<std::int64_t> ping_pong;
    /// 1 sets the IQ select bit ("v5" boards only).
    std::int64_t iq_choose = 0;
    /// Data bytes per packet.
    infrastructure::ExactInt pkt_size = 1024;
};

/// Where a jump-table image goes (the keywords of flushSeqTableContent).
struct SeqTableTransfer {
    /// 0-based channel.
    infrastructure::ExactInt channel = 0;
    /// 1 writes the pong bank; none or any other value the ping bank.
    std::optional<std::int64_t> ping_pong;
    /// Entry address of the first block.
    std::int64_t adstart = 0;
};

/// The keywords of vornfpga::reg, with their defaults.
struct RegOptions {
    using ExactInt = infrastructure::ExactInt;
    using FieldValue = infrastructure::FieldValue;
    /// Passes of the jump table: 0 endless, n > 0 n times (at most 65535).
    ExactInt numcycles = 1;
    /// Clock periods waited before each pass (at most 65535).
    ExactInt numdelay = 0;
    /// Clock periods from the trigger to the first sample (at most 65535).
    ExactInt startdelay = 0;
    /// 0-based channel.
    ExactInt channel = 0;
    /// Output after the jump table ends: 0 last point, 1 first point, 2 zero (3 passes unchanged).
    std::int64_t keep_mode = 0;
    /// 1 outputs bit 0 of every sample as the marker.
    std::int64_t marker_enable = 0;
    /// 0 plays the ping bank, 1 the pong bank.
    std::int64_t ping_pong = 0;
    /// Trigger address: an integer, 3 bytes or 6 hex digits (most significant
    /// byte first); none gives the first wave's address.
    std::optional<FieldValue> sramAdrTrig;
    /// Test words of play mode 2.
    FieldValue testWord1 = 0;
    FieldValue testWord2 = 0;
    FieldValue testWord3 = 0;
    FieldValue testWord4 = 0;
};

/// The keywords of vornfpga::idelay, with their defaults.
struct IdelayOptions {
    using FieldValue = infrastructure::FieldValue;
    FieldValue cnt = 10000;
    FieldValue idelay_width = 200;
    FieldValue idelay_download = 0;
    FieldValue test_cnt = 0;
    /// Wait for the status reply on links other than "udplink"; none: the link's own.
    std::optional<double> timeout;
};

/// The keywords of vornfpga::pulsetimer, with their defaults.
struct PulsetimerArgs {
    using FieldValue = infrastructure::FieldValue;
    FieldValue cnt = 10000;
    FieldValue idelay_width = 200;
    FieldValue idelay_download = 0;
    /// Wait for the pulse-timing reply; none: the link's own.
    std::optional<double> timeout;
    FieldValue trigger_period = 0;
    FieldValue trigger_width = 0;
    FieldValue trigger_number = 0;
    FieldValue trigger_start_vid = 0;
    FieldValue sel_trigger_mode = 0;
    FieldValue trigger_limited_vid = 0;
    FieldValue odelay = 0;
    FieldValue delay = 0;
    FieldValue sel_trigger_source_small = 0;
    FieldValue sel_trigger_channel_small = 0;
    FieldValue sel_trigger_source_big = 0;
    FieldValue sel_trigger_channel_big = 0;
    /// Clock-out frequencies in hertz; each gives the divider 2500e6 / f (1..1045).
    double clkout1_4_freq_Hz = 250e6;
    double clkout5_8_freq_Hz = 250e6;
    double clkout9_12_freq_Hz = 250e6;
    double clkout13_16_freq_Hz = 250e6;
    double clkout17_20_freq_Hz = 250e6;
    FieldValue clkout_div_en = 0;
};

/// The suffix of a file name: its last component from the last dot on, dots
/// leading that component not counted ("a.tar.json" ".json", "..jt" none).
std::string fileSuffix(const std::filesystem::path& filename);

/// Reads a stored SRAM image: a ".json" description (its "datafile", a bare
/// name beside it, checked against its "md5") or a ".sram" data file. Returns
/// none after a warning on the module logger for another suffix or a size that
/// is no multiple of 1024. Raises ValueError for text that is not JSON, for a
/// description without "datafile" or "md5" ("sram配置文件损坏") and for a
/// datafile that is no bare name; FileNotFoundError when the digest differs;
/// the file system's error for a missing or unreadable file.
std::optional<Bytes> SRAMreader(const std::filesystem::path& filename);

/// Reads a stored jump-table image (".jt", 16 + 576 x n bytes). Returns none
/// after a warning on the module logger for another suffix or size; the file
/// system's error for a missing file, before the suffix is looked at.
std::optional<Bytes> JTreader(const std::filesystem::path& filename);

/// The AWG board object. One thread at a time; it locks nothing. close() may
/// come from another thread: it returns once the call under way has left.
class vornfpga : public infrastructure::BoardDriver {
public:
    using BoardOptions = infrastructure::BoardOptions;
    using ExactInt = infrastructure::ExactInt;
    using FieldValue = infrastructure::FieldValue;

    /// Length of the board's status reply.
    static constexpr std::size_t REG_READBACK = 70;
    /// Length of the status reply on the UDP link (versions other than "v3").
    static constexpr std::size_t REG_READBACK_UDP = 72;
    /// Length of the pulse-timing reply.
    static constexpr std::size_t PULSE_WIDTH = 113;
    /// Most packets of one SRAM image transfer.
    static constexpr std::int64_t SRAM_ADR_MAX = 2048;
    /// Length of the overflow report.
    static constexpr std::size_t OVER_FLOW_FLAG = 50;
    /// Samples per SRAM address on boards other than "v5".
    static constexpr int LEGECY_BASE = infrastructure::LEGECY_BASE;
    /// Samples per SRAM address on "v5" boards.
    static constexpr int RFSOC_BASE = infrastructure::RFSOC_BASE;
    /// Zero bytes in front of every SRAM image: the reserved first 512 samples.
    static constexpr std::int64_t PREFIX_LENGTH = 1024;
    /// The version text of the "v5" layouts.
    static constexpr std::string_view RFSOC_VERSION = "v5";

    /// Opens the board's link (BoardDriver) and makes the six builders, each
    /// with the caller's `kwargs` (the logger the board base makes for itself
    /// does not reach them). Sends nothing.
    explicit vornfpga(std::string host, const BoardOptions& kwargs = {});

    /// ValueError "通道设置错误，值需为0-{n_channels-1}的整型" unless `channel`
    /// is a channel of this board.
    void checkChannel(std::int64_t channel) const;
    /// Stores the first-wave index of the last compiled jump table; reg's
    /// default trigger address follows it.
    void set_firstwave(ExactInt addr);

    /// Sends a stored SRAM image (see SRAMreader) to a channel. FileExistsError
    /// "无法找到指定的Sram文件" when the file does not exist; the channel check's
    /// error; the reader's errors. A reader's "nothing" is a logged failure of the transfer.
    void writeSram(const std::filesystem::path& filename, ExactInt channel = 0,
                   std::optional<std::int64_t> ping_pong = std::nullopt);
    /// Sends an SRAM image to a channel in packets of `pkt_size` data bytes,
    /// behind the 1024-byte zero prefix, padded with zeros to whole packets.
    /// Raised before any packet: the channel check's ValueError; ValueError for
    /// a channel of 16 or more and for an image of more than 2048 packets (1024
    /// with IQ select). Every other failure is logged at error level ("Write
    /// sram file to {host}-ch-{channel} failed, because of {error}") and not raised.
    void flushSramContent(ByteView content, const SramTransfer& to = {});
    /// Sends a stored jump-table image (see JTreader) to a channel, as writeSram does.
    void writeSeqTable(const std::filesystem::path& filename, ExactInt channel = 0,
                       std::optional<std::int64_t> ping_pong = std::nullopt, std::int64_t adstart = 0);
    /// Sends a jump-table image to a channel in blocks of 64 entries.
    /// Raised before any packet: the channel check's ValueError; ValueError for
    /// a channel of 16 or more, for content whose length is not 16 + 576 x n,
    /// and when adstart + 64 x n passes 2048. Every other failure is logged
    /// ("Write jump table to {host}=ch-{channel} failed, because of {error}").
    void flushSeqTableContent(ByteView content, const SeqTableTransfer& to = {});

    /// Sends the status request for `channel` (0..255, unchecked against the
    /// board) and returns the status reply of the length statusLength() gives,
    /// or none when none came within `timeout` seconds.
    std::optional<Bytes> readback(ExactInt channel = 0, std::optional<double> timeout = 1.0);
    /// Sends the registry reset command of `channel` (0..255, unchecked).
    void reset(ExactInt channel = 0);
    /// Sends the play command: play `mode` 0 pass the daisy chain on, 1 master,
    /// 2 test, 3 slave. Range and channel errors are raised before anything is
    /// built; a refused field drops the whole command.
    void reg(ExactInt mode, const RegOptions& kw = {});

    /// Sends the input-delay calibration command; in modes 1 and 2 waits for
    /// the status reply and returns it decoded, else returns none at once.
    std::optional<StatusReply> idelay(ExactInt sync_idelay, const IdelayOptions& kw = {});
    /// idelay in mode 0 with every default.
    void idelay_reset();
    /// Sends the IPv4 address `ip` ("a.b.c.d") for the board to take. ValueError
    /// for a piece that is no integer; AssertionError (no message) unless there
    /// are four numbers of 0..255.
    void set_udp_ip(std::string_view ip);
    /// Loads the four analog delays (items 0..3; later items are ignored).
    void adelay_load(const std::vector<FieldValue>& adelay);
    /// Requests the four analog delays; the 70-byte reply's bytes 41, 40, 39
    /// and 38, or none when no reply came within `timeout` seconds. ValueError
    /// for a reply shorter than 70 bytes.
    std::optional<std::array<int, 4>> adelay(std::optional<double> timeout = 3.0);
    /// Sends the pulse timing command; in modes 1 and 2 returns the table of
    /// the 113-byte reply (none when none came), else returns none at once. A
    /// reply of another length is a ValueError with the warning phasePulse logs.
    std::optional<TextTable> pulsetimer(ExactInt sync_idelay, const PulsetimerArgs& kw = {});

    /// Sends one field of the parameter command; `width` 2, 4 or 8 bytes.
    void updateParameter(std::int64_t key, const FieldValue& value, ExactInt channel, int width = 2);
    /// Resets the trigger (parameter RESET_TRIGGER = 1, channel 0).
    void reset_trigger();
    /// Sets the DDS sine frequency of a channel, in Hz, unscaled.
    void dds_freq_setting(ExactInt value, ExactInt channel);
    /// Sets the DDS initial phase of a channel in whole degrees (0..360).
    void dds_phase_setting(ExactInt value, ExactInt channel);

    /// Loads the 65 FIR taps of a channel: fewer taps are padded with zeros at
    /// the end (announced on `out`), the board takes them in reverse order.
    void fir_filter_coe_load(ExactInt channel, std::span<const double> coe_array, std::ostream& out = std::cout);
    /// Checks and quantises (x 2^28, halves to even) one IIR section and loads
    /// it. ValueError for a channel outside 0..3 (the section command has no
    /// room for more); AssertionError unless 1 <= filter_num <= 10; ValueError
    /// for a coefficient outside [-8, 8).
    void iir_filter_coe_load(ExactInt channel, ExactInt filter_num, double coe_b0, double coe_b1, double coe_a1);
    /// Loads one IIR section of already quantised coefficients. ValueError for
    /// a channel outside 0..3; nothing else is checked beyond the builder's fields.
    void _load_iir_filter(ExactInt channel, ExactInt filter_num, const FieldValue& coe_b0_real,
                          const FieldValue& coe_b1_real, const FieldValue& coe_a1_real);
    /// Prints overflow reports to `out` as they come. A wait that ends without
    /// a report is quiet time; returns when `stop` is set (looked at after every
    /// wait); an error of the link ends it by propagating.
    void recv_overflow(std::stop_token stop = {}, std::ostream& out = std::cout);

    /// Loads the DDS table of a channel: entry k plays entry_list[k] with
    /// frequency dds_list[k] and phase dds_phases[k]; at most 120 entries.
    void dds_load(ExactInt channel, const std::vector<std::int64_t>& entry_list, const std::vector<double>& dds_list,
                  const std::vector<std::int64_t>& dds_phases);
    /// The same from dynamic values (three JSON arrays, as a compiled program holds them).
    void dds_load(ExactInt channel, const nlohmann::ordered_json& entry_list, const nlohmann::ordered_json& dds_list,
                  const nlohmann::ordered_json& dds_phases);
    /// Sets the output (NCO) frequency word, channel 0.
    void nco_load(ExactInt output_freq);

    /// Length of the status reply: 72 on a board configured for "udplink"
    /// whose version is not "v3", else 70.
    std::size_t statusLength() const;

    Registry registry;
    Parameter parameter;
    Iircoeffs iircoeffs;
    Dds dds;
    Fircoeffs fircoeffs;
    Pulsetimer pulse_width;
    /// Samples per SRAM address: 32 on "v5" boards, else 8.
    int baselength;
    /// First-wave index of the last compiled jump table (0 until set_firstwave).
    std::int64_t _firstwave_index = 0;

private:
    void sendSram(const ByteView* content, const SramTransfer& to);
    void sendSeqTable(const ByteView* content, const SeqTableTransfer& to);
    std::int64_t selectBits(std::int64_t channel, const std::optional<std::int64_t>& ping_pong) const;
    void sendDdsTable(ExactInt channel, const std::function<void()>& fill);

    // The packets of the transfer under way, back to back, each its address
    // word and its data. Kept between transfers, so that a board's later
    // images need no fresh memory.
    Bytes wire_;
};

}  // namespace selka::awg
