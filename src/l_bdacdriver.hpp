#pragma once
// LBDACDriver: a bias DAC board behind the per-channel parameters of the AWG
// driver ("Waveform", "Amplitude", "Offset", "Output", channels 1 to 8). Only
// offsets (static biases) and output switches reach the board, always through
// a current-protocol board object.
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bdac/vornbdac.hpp"
#include "infrastructure/VornLogHandlers.hpp"
#include "infrastructure/exactint.hpp"
#include "infrastructure/options.hpp"

namespace selka {

class LBDACDriver {
public:
    using ExactInt = infrastructure::ExactInt;
    /// A parameter value: none, a switch, a number or a waveform.
    using Value = std::variant<std::monostate, bool, double, std::vector<double>>;

    static constexpr int TOTAL_CHANNEL = 8;
    static constexpr int MAX_AMP = 690;
    static constexpr double SRATE = 2e9;

    /// Logger as BDACDriver gets it; the board object is a vornbdac.
    explicit LBDACDriver(std::string host, infrastructure::BoardOptions kwargs = {});

    /// Probes once (when asked), then switches channels 1..8 off, plays and
    /// resets. An unanswered probe closes and raises ConnectionError
    /// "无法连接至设备, 驱动程序关闭".
    void open(bool try_readback = true);
    /// Two reset commands, then the link is closed.
    void close();
    /// 设置属性: calls the setter of `name`; other names do nothing.
    void write(std::string_view name, const Value& value, ExactInt ch = 1);
    /// 查询属性: the stored entry of `name` for channel `ch`; none for other names.
    Value read(std::string_view name, ExactInt ch = 1) const;
    void set_waver(const Value& wave, ExactInt ch);
    void set_amplitude(const Value& value, ExactInt ch);
    /// Clamps, stores, sets the static bias and plays once more.
    void set_offset(double value, ExactInt ch);
    /// Stores the value as passed, switches the output by its truth and plays once more.
    void set_output(const Value& value, ExactInt ch);
    void play();
    /// The value clamped to [-max_v, max_v].
    double offset_check(double value) const;

    std::string host;
    infrastructure::LoggerPtr logger;
    std::unique_ptr<bdac::vornbdac> handle;
    double srate = 2e9;
    double max_v = 5;
    std::vector<Value> waves;
    std::vector<Value> amplitudes;
    std::vector<Value> offsets;
    std::vector<Value> outputs;

private:
    /// List index of channel `ch`; IndexError for channels outside 1..8.
    static std::size_t slot(std::int64_t ch, bool storing);
};

}  // namespace selka
