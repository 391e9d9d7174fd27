#pragma once
// SimpleWaveDriver: the reduced AWG driver. Per channel it keeps a list of
// waveforms laid out in an SRAM image of its own, trigger delays, a run mode
// and a run count; from list and delays it builds the channel's option table
// with the linear compiler. Everything reaches the board through one AWG
// board object, built by connect.
//
// Channels are numbered 1 to 4 here; the board numbers them 0 to 3.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "awg/vornfpga.hpp"
#include "infrastructure/VornLogHandlers.hpp"
#include "infrastructure/exactint.hpp"
#include "infrastructure/options.hpp"
#include "seqtable/seqtable.hpp"
#include "sram/sram.hpp"

namespace selka {

/// The driver's keyword set: what its board object reads, plus the sample
/// rate and clock of its SRAM images. Handed unchanged to the board object,
/// every SRAM image and every linear compiler the driver builds.
struct SimpleWaveOptions {
    /// Board object, link and compiler keywords; connect sets `logger`.
    infrastructure::BoardOptions board;
    /// Samples per second of the SRAM images.
    double samplerate = 2e9;
    /// Seconds per SRAM address of the SRAM images.
    double clock = 4e-9;
};

/// The verdict on a channel argument and the message that says why it is
/// refused (the range message is there also when it is accepted).
using ChannelVerdict = std::pair<bool, std::string>;

/// One channel: valid when 1 <= ch <= total_count. The message is
/// "[{func_name}]: 通道值参数值[{ch}]超出范围[1,{total_count}]，跳过过本次设置".
ChannelVerdict channel_check(std::string_view func_name, std::int64_t total_count, infrastructure::ExactInt ch);
/// A list of channels: valid when every element lies in 1..total_count (an
/// empty list is valid); the list is shown as the host prints it, "[1, 5]".
ChannelVerdict channel_check(std::string_view func_name, std::int64_t total_count,
                             const std::vector<std::int64_t>& ch);

/// The guard every channel-taking operation runs first: runs `op` when
/// channel_check accepts `ch`, else logs the message at info level on
/// `logger` and skips `op`. Nothing is raised for a refused channel.
template <class Channel, class Op>
void channel_check_wrapper(infrastructure::Logger& logger, std::int64_t total_count, std::string_view func_name,
                           const Channel& ch, Op&& op) {
    auto [valid, message] = channel_check(func_name, total_count, ch);
    if (valid) {
        op();
    } else {
        logger.info(message);
    }
}

/// The reduced AWG driver of one four-channel board. One thread at a time.
class SimpleWaveDriver {
public:
    using ExactInt = infrastructure::ExactInt;

    static constexpr std::int64_t TOTAL_CHANNEL = 4;
    /// Defined only; nothing reads it.
    static constexpr std::int64_t MAX_AMP = 690;
    /// Defined only; nothing reads it.
    static constexpr double SRATE = 2e9;
    /// Default scale from the caller's units to fractions of full scale.
    static constexpr double DEFAULT_AMP_TRANS_FACTOR = 2.355072463768116e-05;

    /// Not connected: logs through the shared logger "temp" at the keyword
    /// log_level (default "INFO").
    explicit SimpleWaveDriver(double amp_trans_factor = DEFAULT_AMP_TRANS_FACTOR, SimpleWaveOptions kwargs = {});
    SimpleWaveDriver(const SimpleWaveDriver&) = delete;
    SimpleWaveDriver& operator=(const SimpleWaveDriver&) = delete;

    /// Takes the logger named `host`, builds the board object and, with
    /// `try_readback`, probes it with up to `retry` read-backs (1 s each).
    /// ValueError "Problem creating logger for {host}" when the logger factory
    /// made none. The board object's construction errors pass unchanged and
    /// leave the previous board object in place; a board object that is
    /// replaced is closed. When no probe is answered (or `retry` < 1), the new
    /// board object is closed, kept, and ConnectionError
    /// "无法连接至设备, 驱动程序关闭" is raised.
    void connect(std::string host, bool try_readback = true, ExactInt retry = 3);
    /// Stops every channel, then closes the board object (which stays in handle()).
    void disconnect();
    /// Puts every per-channel setting back to its default and, when connected,
    /// resets each board channel and zeroes its offset, channel by channel. An
    /// error that stops the loop is logged as a warning, never raised.
    void initDAC();

    /// Sends each listed channel's play command, by its run mode.
    void start(const std::vector<std::int64_t>& channels);
    /// Sends play mode 0 to each listed channel.
    void stop(const std::vector<std::int64_t>& channels);

    /// Stores run mode `mode` (0..5; others are logged and stored) for a
    /// channel, or for every channel when `channel` is 0.
    void setRunMode(ExactInt mode = 3, ExactInt channel = 0);
    /// Stores run count `n` (1..65535; others are logged and stored) for a
    /// channel, or for every channel when `channel` is 0.
    void setCount(ExactInt n, ExactInt channel = 0);

    /// Lays the waveforms (samples in the caller's units) out as wave1, wave2,
    /// ... in a new SRAM image and sends it; with trigger delays set, compiles
    /// and sends the option table too. List and image are stored only once the
    /// image is built. An empty list is logged and ignored.
    void write_wave(std::vector<std::vector<double>> waves, ExactInt channel);
    /// Stores the trigger delays in nanoseconds (truncated to whole ones), one
    /// per waveform; with an SRAM image in place, compiles and sends the option
    /// table. An empty list is logged and ignored; ValueError/OverflowError for
    /// a delay that is no finite integer-sized number, the old delays kept.
    void setTriggerDelays(std::span<const double> delays, ExactInt channel);
    /// Sends the channel's DC offset: offset x amp_trans_factor, limited to
    /// -1..1, as a code of x 32767 truncated toward zero.
    void write_offset(double offset, ExactInt channel);

    /// The board object; AttributeError before the first connect that built one.
    awg::vornfpga& handle();
    bool hasHandle() const { return handle_ != nullptr; }

    double amp_trans_factor;
    /// Per channel (index channel - 1): the last waveform list written.
    std::array<std::optional<std::vector<std::vector<double>>>, TOTAL_CHANNEL> waves;
    /// Per channel: the SRAM image of that list.
    std::array<std::shared_ptr<sram::Sram>, TOTAL_CHANNEL> srmaers;
    /// Per channel: the trigger delays in whole nanoseconds.
    std::array<std::optional<std::vector<std::int64_t>>, TOTAL_CHANNEL> delays;
    std::array<std::int64_t, TOTAL_CHANNEL> run_counts{};
    std::array<std::int64_t, TOTAL_CHANNEL> run_modes{};
    SimpleWaveOptions kwargs;
    infrastructure::LogLevel log_level;
    infrastructure::LoggerPtr logger;
    /// The host key, from connect on.
    std::optional<std::string> host;

private:
    void resetLists();
    // One channel's play command by its run mode (ch 0-based).
    void reg(std::int64_t ch);
    // Samples scaled and limited to -1..1, in one pass.
    std::vector<double> trans_waver(std::span<const double> wave) const;
    // The option table of channel ch over its image.
    std::shared_ptr<seqtable::Seqtable> compile(std::int64_t ch);
    void flushSram(std::int64_t ch, ByteView content);
    void flushOptTable(std::int64_t ch, const seqtable::Seqtable& optTable);

    std::unique_ptr<awg::vornfpga> handle_;
};

}  // namespace selka
