#pragma once
// WaveformDriver: the AWG driver that experiment scripts call. It holds one
// AWG board object and turns per-channel waveforms and settings into one SRAM
// image and one compiled jump table, which it sends with amplitude, offset,
// DDS table and play command to the selected channels.
//
// Channel numbering: `run`, `set_seqtable`, `set_waver`,
// `set_waver_compressed` and the per-channel setters take the 0-based index;
// `trig`, `play`, `flash_wave`, `write` and `read` the 1-based number.
// A channel below the first is refused with the board's channel check before
// any list or board is touched.
#include <array>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "awg/status.hpp"
#include "awg/vornfpga.hpp"
#include "infrastructure/exactint.hpp"
#include "infrastructure/options.hpp"
#include "infrastructure/transparent.hpp"
#include "seqtable/compiler.hpp"
#include "wave/samplewaver.hpp"
#include "wavevalue.hpp"

namespace selka {

/// A set of 0-based channels: none means every channel of the board.
class Channels {
public:
    Channels() = default;
    template <infrastructure::Integer T>
    Channels(T c) : list_(std::vector<std::int64_t>{static_cast<std::int64_t>(c)}) {}  // NOLINT: one channel
    Channels(bool) = delete;
    Channels(std::initializer_list<std::int64_t> cs) : list_(std::vector<std::int64_t>(cs)) {}  // NOLINT
    Channels(std::vector<std::int64_t> cs) : list_(std::move(cs)) {}  // NOLINT
    const std::optional<std::vector<std::int64_t>>& list() const { return list_; }

private:
    std::optional<std::vector<std::int64_t>> list_;
};

/// The keywords of WaveformDriver::run, with their defaults.
struct RunOptions {
    using ExactInt = infrastructure::ExactInt;
    /// False: per channel only hold mode, amplitude and offset are set.
    bool execute = true;
    /// Segment program (an object); none: one segment "wave1" played wave_cycles times.
    std::optional<nlohmann::ordered_json> jt_settings;
    /// Channels handled, in this order (duplicates included).
    Channels channel;
    /// Fraction of full scale; none: 1.
    std::optional<double> amplitude;
    /// Fraction of full scale; none: 0.
    std::optional<double> offset;
    /// Sample form of the waveforms built here; none: 1 on "v5", else 0.
    std::optional<double> rfsoc_flag;
    /// Passes of the jump table: 0 endless.
    ExactInt jt_cycles = 0;
    /// Play mode 0..3 (3: slave).
    ExactInt run_mode = 3;
    /// "count" of the default program's segment.
    ExactInt wave_cycles = 1;
    /// Bank of both image transfers; none: 0.
    std::optional<ExactInt> ping_pong;
    /// Hold mode 0..2, stored per channel and sent with the play command.
    ExactInt keep_mode = 0;
    /// Relay mode for the duration of the call.
    bool transparent = false;
    /// Start delay of the play command.
    ExactInt startdelay = 0;
    /// Only read the board's status back and return it.
    bool readback = false;
};

/// The keywords of WaveformDriver::trig and play, with their defaults.
struct PlayOptions {
    using ExactInt = infrastructure::ExactInt;
    using FieldValue = infrastructure::FieldValue;
    /// Trigger address (integer, 3 bytes or hex text); none: the board's default.
    std::optional<FieldValue> trig_adr;
    ExactInt start_delay = 0;
    /// Passes of the jump table: 0 endless.
    ExactInt cycles = 1;
    ExactInt cycle_delay = 0;
    ExactInt keep_mode = 0;
};

/// The keywords of WaveformDriver::set_waver_compressed, with their defaults.
struct CompressedOptions {
    using ExactInt = infrastructure::ExactInt;
    ExactInt channel = 0;
    ExactInt run_mode = 3;
    ExactInt startdelay = 0;
    ExactInt jt_cycles = 0;
};

/// One first-order IIR section ((b0, b1), (a0, a1)); a0 is not read.
using IirSection = std::array<std::array<double, 2>, 2>;

/// A value written or read by name: nothing, a number, a switch state,
/// samples, or IIR sections.
using SettingValue = std::variant<std::monostate, double, bool, Samples, std::vector<IirSection>>;

/// The keyword of write and read: the channel counted from 1.
struct SettingChannel {
    std::int64_t ch = 1;
};

/// One segment of a split array: kind 1 data, 0 zero run; [start, end) in samples.
using Segment = std::pair<int, std::pair<std::int64_t, std::int64_t>>;

/// The AWG driver of one board. One thread at a time; it locks nothing.
class WaveformDriver : public infrastructure::HasBoardHandle {
public:
    using ExactInt = infrastructure::ExactInt;
    using Json = nlohmann::ordered_json;

    static constexpr int MAX_AMP = 690;
    static constexpr double SRATE = 2e9;

    /// Gets the logger named `host` (ValueError "Problem creating logger for
    /// {host}" when the logger module hands back one without handlers; a
    /// warning "Logger for {host} already exists" when it hands back one with
    /// handlers) and builds the board object with `kwargs`, its logger
    /// replaced by the driver's. The board object's errors reach the caller.
    explicit WaveformDriver(std::string host, infrastructure::BoardOptions kwargs = {});
    WaveformDriver(const WaveformDriver&) = delete;
    WaveformDriver& operator=(const WaveformDriver&) = delete;
    /// Closes the link only; no reset is sent (close() does that).
    ~WaveformDriver() override;

    infrastructure::BoardDriver& board_handle() override { return *handle; }

    /// 开启AWG设备: probes the board with up to `retry` readbacks; when none
    /// answers, closes the driver and raises ConnectionError
    /// "无法连接至设备, 驱动程序关闭". Without `try_readback` sends nothing.
    void open(bool try_readback = true, std::int64_t retry = 3);
    /// Resets every channel in ascending order, then closes the link.
    void close();
    /// 与设备握手: the decoded status reply. TypeError when the board did not answer.
    awg::StatusReply readback();
    /// The parameters of the play command, as a fixed text.
    static std::string help();

    /// 振幅百分比转换为字节流: trunc(value x 32768) clamped to 0..32768.
    /// ValueError for NaN, OverflowError for infinities.
    static std::int64_t amplitudePercent2DoubleBytes(double value);
    /// 偏置百分比转换为字节流: trunc(value x 32768) clamped to -32768..32767.
    static std::int64_t offsetPercent2DoubleBytes(double value);
    /// deprecated in 1.8.7 / amp转换函数: volts peak to peak to 0..32768 over 2 x max_v.
    std::int64_t amplitudeVppToInt(double value) const;
    /// deprecated in 1.8.7 / offset转换函数: volts to -32768..32767 over max_v.
    std::int64_t offsetVToInt(double value) const;
    /// 设置振幅百分比: sends the amplitude code, then stores `value` unchanged.
    void set_amplitude(double value, ExactInt c_index);
    /// 设置偏移百分比: sends the offset code, then stores `value` unchanged.
    void set_offset(double value, ExactInt c_index);
    /// 设置波形保持模式: stores the hold mode for later play commands; sends nothing.
    void set_keep_mode(std::int64_t keep_mode, ExactInt c_index);
    /// 设置fir滤波器参数: loads the FIR taps of a channel.
    void set_fir(std::span<const double> value, ExactInt c_index);
    /// 设置iir滤波器参数: loads the sections as filters 1, 2, ... with coe_a1 = -a1.
    void set_iir(std::span<const IirSection> value, ExactInt c_index);

    /// Lays the waveforms out in one SRAM image, compiles the program over it
    /// and sends per channel amplitude, offset, SRAM image, jump table, DDS
    /// table and play command. With `readback` only returns the decoded
    /// status (none without a reply). With `transparent` the relay mode is on
    /// for the call and off on every way out.
    std::optional<awg::StatusReply> run(const Wave& wave = {}, const RunOptions& kw = {});
    /// Play command as trigger master (mode 1) for channel `ch` (from 1).
    void trig(std::int64_t ch = 1, const PlayOptions& kw = {});
    /// Play command as daisy-chain slave (mode 3) for channel `ch` (from 1).
    void play(std::int64_t ch, const PlayOptions& kw = {});
    /// Compiles `jt_settings` again, once per channel, over the last run's SRAM
    /// layout and sends only the jump tables. TypeError unless it is an object;
    /// AttributeError before any run.
    void set_seqtable(Json& jt_settings, const Channels& channel = {},
                      std::optional<ExactInt> ping_pong = std::nullopt);

    /// 设置波形: stores the samples as the channel's waveform (a new one, or
    /// new samples for the stored one) and flashes it for endless playback.
    void set_waver(Samples wave, ExactInt c_index);
    /// 烧写波形: writes channel `channel`'s (from 1) stored waveform and starts
    /// it: mode 1 once, 2 endlessly, other modes no play command (a warning).
    void flash_wave(std::int64_t channel, std::int64_t mode = 2);
    /// flash_wave of every channel in ascending order.
    void flash_all(std::int64_t mode = 2);

    /// Runs waveform program text in the process-wide program namespace and
    /// plays the value it leaves under `key` (none when absent) through run.
    /// The text runs with this process's rights: only the calling program
    /// hands it in. Python's errors arrive as the matching error kind.
    void waveform(const std::string& program, const std::string& key = "wave", const RunOptions& kw = {});
    /// A sine carrier of `freq` Hz and `phase` radians under `envelope` (one
    /// value or one per sample), int(srate x duration) samples, played through run.
    void set_envelope(const std::variant<double, Samples>& envelope, double duration, double phase = 0,
                      double freq = 1e9, const RunOptions& kw = {});
    /// The samples of `set_envelope` without playing them.
    Samples envelopeSamples(const std::variant<double, Samples>& envelope, double duration, double phase = 0,
                            double freq = 1e9) const;

    /// Cuts `wave` into data segments and zero runs of at least
    /// continuous_zeros_pts samples, found at scan positions.
    std::vector<Segment> split(std::span<const double> wave) const;
    /// Plays `wave` on one channel with its zero runs held by idle entries.
    void set_waver_compressed(std::span<const double> wave, const CompressedOptions& kw = {});

    /// 设置通道开关: on plays the channel endlessly (slave), off passes the
    /// daisy chain on; nothing is sent when the state does not change.
    void set_output(bool value, ExactInt c_index);
    /// 设置属性: "Waveform", "Amplitude", "Offset", "Output" or "IIR"; other names do nothing.
    void write(const std::string& name, const SettingValue& value, const SettingChannel& kw = {});
    /// 查询属性: "Waveform", "Amplitude", "Offset" or "Output"; nothing for other names.
    SettingValue read(const std::string& name, const SettingChannel& kw = {}) const;

    std::string host;
    infrastructure::LogLevel log_level = infrastructure::ERROR;
    infrastructure::LoggerPtr logger;
    std::unique_ptr<awg::vornfpga> handle;
    std::string version;
    double srate = 0;
    double clock = 0;
    int n_channels = 0;
    double max_v = 0.408;
    std::vector<WaverPtr> waves;
    std::vector<double> amplitudes;
    std::vector<double> offsets;
    std::vector<bool> outputs;
    std::vector<std::int64_t> keep_mode;
    std::shared_ptr<seqtable::Compiler> compiler;
    int TOTAL_CHANNEL = 0;
    double continuous_zeros_thrd = 1e-6;
    std::int64_t continuous_zeros_pts = 0;
    int bitwidths = 32;
    int bitsteps = 16000;

private:
    std::optional<awg::StatusReply> runBody(const Wave& wave, const RunOptions& kw);
    std::vector<std::int64_t> channelList(const Channels& channel) const;
    void refuseNegative(std::int64_t c_index) const;
    double defaultRfsoc() const { return version == "v5" ? 1 : 0; }
};

}  // namespace selka
