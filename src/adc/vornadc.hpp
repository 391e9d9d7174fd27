#pragma once
// vornadc: the digitizer board object. It configures raw, averaged and
// demodulated capture, uploads mixing and feedback tables, counts, receives
// and decodes the result packets.
//
// On "v5" boards the mode commands and window tables travel behind a 2-byte
// channel word (channel, then 0); feedback tables carry it on every version.
// Mixing tables go out in 24 numbered 1026-byte pieces per frequency. A "v9"
// board's averaged and demodulated results arrive through a second capture
// link (Myrilink), its commands through the UDP board link.
//
// Threads: raw_mode, avg_mode and demodulation_mode send their commands from
// the sender pool (n_channels workers) while the calling thread receives. Each
// builder's fill-and-take runs under the builder's own lock and sends are
// serialised, so the pool workers and other callers may use one board at once.
// Every operation that uses the board, and each send it hands to the pool,
// is a call of the board base's gate: close() returns once all have left.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adc/adc_demodtable.hpp"
#include "adc/adc_fbconfig.hpp"
#include "adc/adc_fetch.hpp"
#include "adc/adc_records.hpp"
#include "adc/adc_regbank.hpp"
#include "adc/adc_settings.hpp"
#include "infrastructure/boarddriver.hpp"
#include "infrastructure/exactint.hpp"
#include "infrastructure/myrilink.hpp"
#include "support/threadpool.hpp"

namespace selka::adc {

/// A mapping keyed by channel number, in insertion order.
template <class T>
using ChannelMap = nlohmann::ordered_map<std::int64_t, T>;

/// The mixing waveform of one frequency: I and Q per sample, each in -127..127.
struct MixWaveform {
    std::vector<std::int64_t> I;
    std::vector<std::int64_t> Q;
};
/// The mixing table of one frequency as uploaded: [I, Q] per sample, in order.
using MixingTable = std::vector<std::array<std::int64_t, 2>>;
/// The mixing tables of one channel, one per frequency slot.
using MixingTables = std::vector<MixingTable>;

/// Constructor arguments of vornadc besides the host key.
struct VornadcArgs {
    /// Default demodulation frequency of mixer_table, GHz.
    double demod_freq = 6.5;
    /// Default demodulation phase of mixer_table, radians.
    double demod_phase = 0.0;
    /// Default window length of mixer_table, nanoseconds.
    infrastructure::ExactInt window_len = 1000;
    /// ADC samples per nanosecond (boards other than "v5", and "v5" boards
    /// without a configured rate).
    double sampling_rate = 2.56;
    /// FPGA clock period in nanoseconds (boards other than "v5").
    double period = 4.0;
    /// 3: the older demodulation command with inline windows; any other value
    /// is the window-table limit.
    infrastructure::ExactInt windowsnumber = 50;
};

/// Arguments of mixer_table; an absent one takes the board's attribute.
struct MixerTableArgs {
    std::optional<double> demod_freq;
    std::optional<double> demod_phase;
    std::optional<double> window_len;
    std::optional<double> sampling_rate;
};

/// Optional arguments of demodulation_mode_reg.
struct DemodulationRegOptions {
    infrastructure::ExactInt feedback = 0;
    infrastructure::ExactInt channel = 0;
    infrastructure::ExactInt feedback_id = 0;
    infrastructure::ExactInt test_feedback = 0;
    infrastructure::ExactInt test_cnt = 0;
    infrastructure::ExactInt readout_delay = 0;
};

/// Optional arguments of demodulation_mode_receive.
struct DemodulationReceiveOptions {
    infrastructure::ExactInt freq_cnt = 16;
    infrastructure::ExactInt channel_cnt = 8;
    std::optional<double> timeout = 3.0;
};

/// Optional arguments of demodulation_mode.
struct DemodulationModeArgs {
    infrastructure::ExactInt freq_cnt = 16;
    /// Channels 0 .. channel_cnt - 1 are configured.
    infrastructure::ExactInt channel_cnt = 6;
    infrastructure::ExactInt feedback = 0;
    infrastructure::ExactInt feedback_id = 0;
    infrastructure::ExactInt test_feedback = 0;
    infrastructure::ExactInt test_cnt = 0;
    infrastructure::ExactInt readout_delay = 0;
    std::optional<double> timeout = 3.0;
};

/// The digitizer board object.
class vornadc : public infrastructure::BoardDriver {
public:
    using ExactInt = infrastructure::ExactInt;

    static constexpr int CHANNEL = 8;
    static constexpr int CHANNEL_MIXTABLE = 13;
    static constexpr int PKTNUM_LENGTH = 2;
    static constexpr int NUM_POINTS = 640;
    static constexpr int NUM_CHANNELS = 8;
    static constexpr int FREQ_WIDTH = 2;
    static constexpr int AVG_MODE_PKT_LENGTH = 1024;
    static constexpr int RAW_MODE_PKT_LENGTH = 1280;
    static constexpr int ADC_N_CHANNELS = 8;

    /// Reads the board's settings and opens its link (BoardDriver), builds the
    /// five builders from `kwargs`, and on "v9" boards builds and starts the
    /// capture link of the results (a `kwargs.host_mac` is a TypeError there:
    /// the board's own MAC goes to it). On "v5" boards the configured sample
    /// rate (samples per second; absent or 0: the argument) and clock period
    /// (nanoseconds; absent: ValueError) replace the arguments.
    explicit vornadc(std::string host, const VornadcArgs& args = {}, const infrastructure::BoardOptions& kwargs = {});
    /// Runs the sends already handed to the sender pool, joins it, then stops
    /// the capture link and closes the board link.
    ~vornadc() override;
    /// Closes the board link and, on "v9" boards, the capture link of the
    /// results: its capture thread has ended when this returns, and receives
    /// waiting on either link wake with ConnectionError. Returns once every
    /// call has left the board object (at once from inside a call). Harmless
    /// when closed.
    void close() override;

    // ---- status ----
    /// Sends the status request (or, `readdata` not 0, the fetch request),
    /// behind two zero bytes on "v5" boards, and returns the raw reply of 72
    /// bytes on "udplink" boards, 70 on others; none when none came in time.
    std::optional<Bytes> readback(std::optional<double> timeout = 1.0, std::int64_t readdata = 0);
    /// Sends the reset request (no prefix on any version).
    void reset();

    // ---- raw and averaged capture (times in nanoseconds) ----
    /// Sends the raw-capture command: start delay and width in clock periods
    /// rounded up, `trig_count`, averaging count `n`, channel word on "v5".
    /// Range errors of the builder and OverflowError for a channel outside
    /// 0..255 come before anything is sent.
    void raw_mode_reg(double start_delay, ExactInt trig_count, double width, ExactInt n, ExactInt channel = 0);
    /// As raw_mode_reg with the averaged-capture command.
    void avg_mode_reg(double start_delay, ExactInt trig_count, double width, ExactInt n, ExactInt channel = 0);
    /// Receives ⌈16 × width × sampling_rate / 1280⌉ raw packets and decodes
    /// them at the board's rate into 8 rows [input][time step]. Fewer packets
    /// than counted is a ValueError with the counts; on "v5" so are packet
    /// numbers that are not one unbroken run of that many (a gap or a repeat;
    /// the run may start anywhere, and does not wrap past 65535), with the
    /// numbers expected and received.
    Array raw_mode_receive(ExactInt trig_count, double width, ExactInt n, std::optional<double> timeout = 3.0);
    /// Receives ⌈2 × width × sampling_rate / 1024⌉ averaged packets ("v9": from
    /// the capture link) and decodes them at the board's rate into one trace.
    /// Shortfalls as raw_mode_receive.
    Array avg_mode_receive(ExactInt trig_count, double width, ExactInt n, std::optional<double> timeout = 3.0);
    /// One raw capture of one trigger: the command is built on this thread
    /// (a refused one is raised before anything is received), the raw packets
    /// the link already holds are dropped (none of them can answer it), and the
    /// command goes out from the sender pool while this thread receives; a
    /// failure of the send is raised after the receive, ahead of a shortfall.
    Array raw_mode(double start_delay, double width, ExactInt channel = 0, std::optional<double> timeout = 3.0);
    /// One averaged capture, sent and received as raw_mode (the averaged
    /// packets already held by the link that receives them are dropped first).
    Array avg_mode(double start_delay, ExactInt trig_count, double width, ExactInt n, ExactInt channel = 0,
                   std::optional<double> timeout = 3.0);

    // ---- mixing tables and feedback ----
    /// The mixing waveform exp(-jθ), θ[k] = 2π × demod_freq × k / sampling_rate
    /// + demod_phase, for ⌊window_len × sampling_rate⌋ samples, normalised and
    /// scaled by 127, truncated toward zero. No sample is a ValueError.
    MixWaveform mixer_table(const MixerTableArgs& args = {}) const;
    /// Each waveform as its table of [I[k], Q[k]] pairs (I's length decides).
    static std::vector<MixingTable> _generate_mixtable(const std::vector<MixWaveform>& _mt_list);
    /// Uploads the tables of one channel: per table n and piece j (0..23) one
    /// packet numbered (channel << 13 on "v5") + 32n + j carrying table bytes
    /// 1024j..1024j+1023 (I, Q per sample, one signed byte each; the first
    /// 24576 bytes of a table). Refused before anything is sent: more than 20
    /// tables, a value outside -128..127, on "v5" a channel outside 0..7.
    void write_mixtable(const MixingTables& mix_table, ExactInt channel = 0);
    /// Uploads the feedback table (at most 20 entries per list, ValueError
    /// "<name> 数量需要<=20") behind the channel word; a channel outside 0..7
    /// is an AssertionError. Logs "Send feedback option to {host}".
    void write_feedback(const std::vector<std::int64_t>& center_i, const std::vector<std::int64_t>& center_q,
                        const std::vector<std::int64_t>& cos, const std::vector<std::int64_t>& sin,
                        const std::vector<std::int64_t>& dis_value, ExactInt channel = 0);

    // ---- demodulated capture ----
    /// Configures one channel: the window table (channel word on "v5", where a
    /// channel outside 0..7 is an AssertionError) and then the demodulation
    /// command; with `windowsnumber` 3 the older command with inline windows only.
    void demodulation_mode_reg(double start_delay, ExactInt M, const DmoSettings& dmo_settings,
                               const DemodulationRegOptions& kw = {});
    /// Receives `M` result packets (one per trigger) and decodes them into
    /// [window][frequency][channel][I/Q][trigger] (with `windowsnumber` 3:
    /// [window][pair][I/Q][trigger]). Fewer than `M` is a ValueError with the
    /// counts; so is, before anything is received, a packet longer than the
    /// link can read (see checkDemodulationReply).
    Array demodulation_mode_receive(ExactInt M, ExactInt wid_count, const DemodulationReceiveOptions& kw = {});
    /// Refuses a demodulated capture whose result packets, of `wid_count`
    /// windows (and `freq_cnt` frequencies on "v5"), are longer than the link
    /// they arrive on can ever read (Link::longest_reply): ValueError "[host]
    /// {what}: a result packet of {n} bytes is longer than the {limit} bytes
    /// that {link} can read". A caller that sends the capture's commands itself
    /// calls it before sending anything. ValueError as
    /// demodulation_mode_receive for a count no packet has.
    void checkDemodulationReply(ExactInt wid_count, ExactInt freq_cnt, const char* what);
    /// A whole capture: channels 0 .. channel_cnt - 1 get their mixing tables
    /// and configuration from the sender pool (a channel missing from a
    /// mapping takes its first value; an empty mapping is an IndexError before
    /// anything is sent), this thread receives. Every channel's packets are
    /// built first, so a refused value is raised before anything is sent or
    /// received; a send failure is raised after the receive, ahead of a shortfall.
    Array demodulation_mode(const ChannelMap<MixingTables>& mix_table, const ChannelMap<double>& start_delays,
                            ExactInt M, const ChannelMap<DmoSettings>& dmo_settings, ExactInt wid_count,
                            const DemodulationModeArgs& kw = {});
    /// What demodulation_mode sends to one channel.
    struct ChannelPackets {
        /// write_mixtable's packets of the channel's tables.
        std::vector<Bytes> mixing;
        /// demodulation_mode_reg's packets: window table and command.
        std::vector<Bytes> configuration;
    };
    /// The packets demodulation_mode sends to channels 0 .. channel_cnt - 1,
    /// built without sending (the receive's `freq_cnt` and `timeout` are not
    /// read): every refusal of its
    /// sends comes from here, so a caller that must change nothing on a
    /// refusal builds them first.
    std::vector<ChannelPackets> demodulationModePackets(const ChannelMap<MixingTables>& mix_table,
                                                        const ChannelMap<double>& start_delays, ExactInt M,
                                                        const ChannelMap<DmoSettings>& dmo_settings,
                                                        const DemodulationModeArgs& kw = {});
    /// Sends built packets on this thread, channel by channel: its mixing
    /// tables, then its window table and command.
    void sendDemodulationPackets(const std::vector<ChannelPackets>& channels);
    /// Drops the demodulated result packets of `wid_count` windows (and
    /// `freq_cnt` frequencies on "v5") that the receiving link already holds;
    /// a caller that sends a capture's commands itself calls it first, so that
    /// no packet of an earlier capture stands in for one of this capture.
    /// Returns how many were dropped and logs nothing (see warnDiscarded).
    /// ValueError as demodulation_mode_receive for a count no packet has and
    /// for a packet longer than the link can read.
    std::size_t discardDemodulationReplies(ExactInt wid_count, ExactInt freq_cnt = 16);
    /// Logs the warning "[host] dropped {n} result packets that came before
    /// the capture" when `n` is not 0.
    void warnDiscarded(std::size_t n) const;
    /// demodulation_mode of built packets: the result packets already held are
    /// dropped, then the packets go out from the sender pool while this thread
    /// receives. A result packet longer than the link can read is refused
    /// before anything is dropped or sent.
    Array demodulationCapture(const std::vector<ChannelPackets>& channels, ExactInt M, ExactInt wid_count,
                              const DemodulationReceiveOptions& kw = {});
    /// Windows whose length is not 0.
    static std::int64_t _wid_count(const DmoSettings& dmo_settings);
    /// `M` times the used windows.
    static std::int64_t _total_pkts_count_to_receive(ExactInt M, const DmoSettings& dmo_settings);

    /// The channel word: channel × 256 as 2 bytes, most significant first
    /// (OverflowError outside 0..255).
    static Bytes channelWord(std::int64_t channel);

    ADCRegbank adc_regbank;
    MixTable mix_table_generator;
    ADCFetch readback_generator;
    ADCSettings adc_settings;
    FeedBack adc_fbconfig;
    std::int64_t windowsnumber;
    std::int64_t channelnumber = 6;
    /// "v9" boards: the started capture link of the results.
    std::unique_ptr<infrastructure::Myrilink> myrilink;
    double sampling_rate;
    double period;
    /// Result caches; no operation fills them.
    std::vector<std::optional<Array>> _avg_mode_data, _demo_mode_data, _raw_mode_data;
    double demod_freq;
    double demod_phase;
    std::int64_t window_len;

private:
    // Closes the board link and the capture link of the results.
    void closeLinks();
    // Sends one command; sends from several threads do not interleave.
    void sendCommand(ByteView payload);
    // The raw or averaged mode command, channel word included; refusals come from here.
    Bytes modeCommand(bool raw, double start_delay, ExactInt trig_count, double width, ExactInt n, ExactInt channel);
    void sendModeCommand(bool raw, ByteView command);
    void averageOrRawReg(bool raw, double start_delay, ExactInt trig_count, double width, ExactInt n,
                         ExactInt channel);
    // The packets write_mixtable and demodulation_mode_reg send, in order;
    // every refusal of theirs comes from building them.
    std::vector<Bytes> mixtablePackets(const MixingTables& mix_table, ExactInt channel);
    std::vector<Bytes> demodulationPackets(double start_delay, ExactInt M, const DmoSettings& dmo_settings,
                                           const DemodulationRegOptions& kw);
    std::size_t rawPacketLength() const;
    std::size_t avgPacketLength() const;
    // The link the averaged results arrive on.
    infrastructure::Link& avgLink();
    // `link`, about to be called by this board object itself; ConnectionError
    // "<link> is closed" once close() has begun, as the base's own calls raise.
    infrastructure::Link& openLink(infrastructure::Link& link) const;
    // Where a demodulated result packet arrives, its length and where its
    // data start; refuses a count no packet has, and a packet longer than
    // that link can read, naming `what` in the error.
    struct DemodulationReply {
        infrastructure::Link* link;
        std::size_t len;
        std::int64_t offset;
    };
    DemodulationReply demodulationReply(std::int64_t wids, std::int64_t freq_cnt,
                                        const char* what = "demodulation_mode_receive");
    // Receives `count` packets of `len` bytes (from `link`), checking the
    // count, that none is shorter than `len` and, when `numbered`, that their
    // numbers are one unbroken run.
    std::vector<Bytes> receiveCounted(infrastructure::Link& link, std::size_t len, std::int64_t count,
                                      std::optional<double> timeout, bool numbered, const char* what);

    std::mutex regbank_mu_, settings_mu_, mixtable_mu_, fetch_mu_, fbconfig_mu_, send_mu_;

public:
    /// The sender pool (declared last: it is joined first).
    support::ThreadPool executor;
};

}  // namespace selka::adc
