/*
 * Presents a bias DAC board through four per-channel parameter lists (waveform, amplitude, offset,
 * output), each holding one Value per channel 1 to 8 and reached through slot. Writing Offset or
 * Output stores the value, sends it to the board object (setBias or setOutput) and plays again;
 * Waveform and Amplitude are only stored. Reads always come from the stored lists, never from the
 * board. The constructor sets up the logger, the board object and the default list entries.
 */
#include "l_bdacdriver.hpp"

#include <fmt/format.h>

#include "support/errors.hpp"

namespace selka {

using infrastructure::BoardOptions;

namespace {
// Truth of a Value as the output switch sees it: none is false, a bool is itself, a number is true
// unless 0.0, and a waveform is true unless empty. For example, 0.5 gives true and an empty vector
// gives false.
bool truth(const LBDACDriver::Value& v) {
    return std::visit(
        [](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) return false;
            else if constexpr (std::is_same_v<T, bool>) return x;
            else if constexpr (std::is_same_v<T, double>) return x != 0.0;
            else return !x.empty();
        },
        v);
}
}  // namespace

LBDACDriver::LBDACDriver(std::string host_, BoardOptions kwargs) : host(std::move(host_)) {
    // INFO is used when no level is passed, and the chosen level is written back into kwargs so
    // the board object logs at the same level.
    const infrastructure::LogLevel level = kwargs.log_level.value_or(infrastructure::LogLevel("INFO"));
    auto [created, lg] = infrastructure::getLogger(host, level);
    logger = lg;
    // getLogger reports whether it made a new logger; reusing one that already has handlers only
    // warns, while any other failure raises ValueError.
    if (!created) {
        if (logger && !logger->handlers().empty())
            logger->warning(fmt::format("Logger for {} already exists", host));
        else
            throw ValueError(fmt::format("Problem creating logger for {}", host));
    }
    kwargs.logger = logger;
    kwargs.log_level = level;
    handle = std::make_unique<bdac::vornbdac>(host, kwargs);
    // These defaults are only stored, with no waveform, amplitude 5.0, offset 0.0 and output on;
    // nothing reaches the board until set_offset or set_output runs.
    waves.assign(TOTAL_CHANNEL, Value{});
    amplitudes.assign(TOTAL_CHANNEL, Value{5.0});
    offsets.assign(TOTAL_CHANNEL, Value{0.0});
    outputs.assign(TOTAL_CHANNEL, Value{true});
}

// Maps channels 1..8 to indexes 0..7, so channel 3 gives 2 and channel 9 raises IndexError;
// `storing` only picks the message text.
std::size_t LBDACDriver::slot(std::int64_t ch, bool storing) {
    // Channel 0 and below would otherwise name an entry from the end.
    if (ch < 1 || ch > TOTAL_CHANNEL)
        throw IndexError(storing ? "list assignment index out of range" : "list index out of range");
    return static_cast<std::size_t>(ch - 1);
}

void LBDACDriver::open(bool try_readback) {
    handle->open();
    if (try_readback) {
        // A failed probe closes the handle before raising, so a failed open leaves nothing open.
        if (!handle->readback()) {
            close();
            throw ConnectionError("无法连接至设备, 驱动程序关闭");
        }
        logger->info("设备初始化成功，可以连接至设备");
    }
    for (int ch = 1; ch <= TOTAL_CHANNEL; ++ch) handle->setOutput(ch, false);
    handle->play();
    handle->resetBDAC();
}

void LBDACDriver::close() {
    handle->reset();
    handle->resetBDAC();
    handle->close();
}

// Names that match none of the four are ignored without error. Offset takes a double, or a bool
// read as 1.0 or 0.0; any other kind raises TypeError before the board is touched.
void LBDACDriver::write(std::string_view name, const Value& value, ExactInt ch) {
    if (name == "Waveform") set_waver(value, ch);
    else if (name == "Amplitude") set_amplitude(value, ch);
    else if (name == "Offset") {
        double v = 0;
        if (const double* d = std::get_if<double>(&value)) v = *d;
        else if (const bool* b = std::get_if<bool>(&value)) v = *b ? 1.0 : 0.0;
        else throw TypeError("an offset is a number of volts");
        set_offset(v, ch);
    } else if (name == "Output") set_output(value, ch);
}

// An unknown name returns none without checking `ch`; for the four known names, a bad channel
// raises IndexError.
LBDACDriver::Value LBDACDriver::read(std::string_view name, ExactInt ch) const {
    const std::vector<Value>* list = nullptr;
    if (name == "Waveform") list = &waves;
    else if (name == "Amplitude") list = &amplitudes;
    else if (name == "Offset") list = &offsets;
    else if (name == "Output") list = &outputs;
    if (!list) return {};
    return (*list)[slot(ch, false)];
}

void LBDACDriver::set_waver(const Value& wave, ExactInt ch) { waves[slot(ch, true)] = wave; }

void LBDACDriver::set_amplitude(const Value& value, ExactInt ch) { amplitudes[slot(ch, true)] = value; }

void LBDACDriver::set_offset(double value, ExactInt ch) {
    // slot runs first, so a bad channel raises before the value is clamped or the board is
    // touched; the board gets `ch` as given, which is 1-based.
    const std::size_t i = slot(ch, true);
    const double v = offset_check(value);
    offsets[i] = v;
    handle->setBias(ch, v);
    play();
}

void LBDACDriver::set_output(const Value& value, ExactInt ch) {
    outputs[slot(ch, true)] = value;
    // The list keeps the value as passed while the board gets only its truth; storing 0.0, for
    // example, switches the output off.
    handle->setOutput(ch, truth(value));
    play();
}

void LBDACDriver::play() { handle->play(); }

// With max_v 5, 7.2 becomes 5 and -6 becomes -5; values inside the range pass unchanged.
double LBDACDriver::offset_check(double value) const {
    if (value < -max_v) return -max_v;
    if (value > max_v) return max_v;
    return value;
}

}  // namespace selka
