/*
 * Drives one waveform board through the awg::vornfpga handle. It opens and closes the board, holds
 * the per-channel amplitude, offset, output and keep-mode state, and loads filter coefficients.
 * run, waveform and set_envelope gather waves into an sram::Sram and compile a jump-table program
 * with seqtable::Compiler. They then flush both contents and a reg command to each selected
 * channel, and keep that compiler for set_seqtable. Channel arguments are zero-based, except in
 * trig, play, flash_wave, flash_all, write and read, which take one-based numbers and subtract
 * one. Many errors reuse the host's own messages.
 */
#include "waveformdriver.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "infrastructure/VornLogHandlers.hpp"
#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "sram/sram.hpp"
#include "waveprogram.hpp"

namespace selka {

using infrastructure::ExactInt;
using Json = nlohmann::ordered_json;

namespace {

// The type name the host gives a dynamic value.
std::string typeName(const Json& v) {
    // Binary and discarded values fall through to "bytes".
    switch (v.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        default: return "bytes";
    }
}

// Truth of a dynamic value as the host tests it.
bool truthy(const Json& v) {
    // Strings, arrays and objects are true only when they are non-empty.
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        default: return !v.empty();
    }
}

// A program as the host's mapping constructor makes it: a copy of an object,
// or an object of [key, value] pairs.
Json programCopy(const Json& settings) {
    // An object is copied as it is. In a list, each element must be a two-item list with a string
    // key, and a later duplicate key overwrites an earlier one. An empty string gives an empty
    // program, any other string throws ValueError, and every other type throws TypeError.
    if (settings.is_object()) return settings;
    if (settings.is_array()) {
        Json out = Json::object();
        for (std::size_t i = 0; i < settings.size(); ++i) {
            const Json& pair = settings[i];
            if (!pair.is_array() && !pair.is_string())
                throw TypeError(fmt::format("cannot convert dictionary update sequence element #{} to a sequence", i));
            if (pair.size() != 2 || !pair[0].is_string())
                throw ValueError(fmt::format("dictionary update sequence element #{} has length {}; 2 is required", i,
                                             pair.is_string() ? pair.get<std::string>().size() : pair.size()));
            out[pair[0].get<std::string>()] = pair[1];
        }
        return out;
    }
    if (settings.is_string()) {
        if (settings.get<std::string>().empty()) return Json::object();
        throw ValueError("dictionary update sequence element #0 has length 1; 2 is required");
    }
    throw TypeError(fmt::format("'{}' object is not iterable", typeName(settings)));
}

// Entry `c` of a per-channel list, with the host's refusal past its end.
template <class V>
decltype(auto) entry(V& list, std::int64_t c, const char* message = "list index out of range") {
    // Negative indices are refused here as well, unlike the host's lists; a reference is returned,
    // so callers can assign through it.
    if (c < 0 || static_cast<std::size_t>(c) >= list.size()) throw IndexError(message);
    return list[static_cast<std::size_t>(c)];
}

std::int64_t truncClamped(double p, double lo, double hi) {
    // Only finite values are clamped, and NaN and infinities go to truncToInt to raise the host's
    // error.
    if (!std::isfinite(p)) return truncToInt(p);  // the host's error for NaN and infinities
    p = std::trunc(p);
    // Truncation happens before clamping; for example, 1.5 × 32768 = 49152 becomes 32768.
    if (hi < p) p = hi;
    if (lo > p) p = lo;
    return static_cast<std::int64_t>(p);
}

// The parameter text returned by help().
const std::string kHelp =
    ":param mode: int\n"
    "    reg模式,\n"
    "    0:不运行SRAM, 做菊花链传递信号\n"
    "    1: 作为主板运行SRAM, 并发出daisy chain信号\n"
    "    2: 测试模式\n"
    "    3: 从属模式, 接受daisy chain信号后运行SRAM\n"
    ":param numcycles: int\n"
    "    Jump Table循环的次数\n"
    ":param numdelay: 每次Jump Table执行前的delay\n"
    ":param sramAdrTrig: int | bytes | str\n"
    "    触发trig的sram地址\n"
    "    int: 十进制地址\n"
    "    bytes: 大端字节, 例如 b'\\xf2\\xe1\\xd0' 表示十六进制地址 f2e1d0\n"
    "    str: 大端十六进制字符串, 例如 'f2e1d0'\n"
    ":param startdelay: trig信号发出(或接受到trig信号)后开始发出波形的等待时间\n"
    ":param channel: int, 通道号, 默认为0通道\n"
    ":param keep_mode: int, value in [0,1,2]\n"
    "    0: 播放最后一个点的值；\n"
    "    1: 保持第一个点的值;\n"
    "    2: 输出0;\n"
    "    2023/1/13 ATTENTISON: SRAM点数很少(十几二十个点)时, keep_mode为0以外的值不生效\n"
    ":param marker_enable: int, value in [0,1],\n"
    "    marker模式, 开启时波形每个采样点的最低位作为marker输出\n"
    "    0: 关闭(默认); 1: 开启\n"
    ":param ping_pong: int, value in [0,1],\n"
    "    ping pong模式选择(硬件支持时), 0: 输出ping, 1: 输出pong\n";

}  // namespace

// ---------------------------------------------------------------- driver object, opening and closing

WaveformDriver::WaveformDriver(std::string host_, infrastructure::BoardOptions kwargs) : host(std::move(host_)) {
    // The log level defaults to ERROR when the options give none.
    log_level = kwargs.log_level.value_or(infrastructure::LogLevel(infrastructure::ERROR));
    auto [created, lg] = infrastructure::getLogger(host, log_level);
    logger = lg;
    // An existing logger is accepted with a warning only when it already has handlers; otherwise
    // construction fails with ValueError.
    if (!created) {
        if (logger && !logger->handlers().empty())
            logger->warning(fmt::format("Logger for {} already exists", host));
        else
            throw ValueError(fmt::format("Problem creating logger for {}", host));
    }
    // The board shares this driver's logger.
    kwargs.logger = logger;
    handle = std::make_unique<awg::vornfpga>(host, kwargs);

    version = handle->version;
    const bool v5 = version == "v5";
    // Values reported by the board win when they are nonzero. Otherwise v5 boards use 6.08e9
    // samples per second, a clock of 32 samples, and 8 channels, while others use 2e9, 4e-9
    // seconds and 4 channels.
    srate = handle->srate != 0 ? handle->srate : (v5 ? 6.08e9 : 2e9);
    clock = handle->clock != 0 ? handle->clock : (v5 ? 32 / srate : 4e-9);
    n_channels = handle->n_channels != 0 ? handle->n_channels : (v5 ? 8 : 4);

    const auto n = static_cast<std::size_t>(n_channels);
    // Every per-channel list is sized to n_channels, and these sizes set the bounds that entry
    // checks.
    waves.assign(n, nullptr);
    amplitudes.assign(n, 0.816);
    offsets.assign(n, 0);
    outputs.assign(n, true);
    keep_mode.assign(n, 0);
    TOTAL_CHANNEL = n_channels;
    // The zero-run threshold in seconds becomes a sample count for split.
    continuous_zeros_pts = truncToInt(continuous_zeros_thrd * srate);
}

// The board object's own destructor closes the link; no reset goes out.
WaveformDriver::~WaveformDriver() = default;

void WaveformDriver::open(bool try_readback, std::int64_t retry) {
    handle->open();
    if (!try_readback) return;
    // The board is polled up to retry times; with retry at zero or below, the link is closed and
    // the error raised at once.
    for (std::int64_t i = 0; i < retry; ++i) {
        if (handle->readback()) {
            logger->info("设备初始化成功，可以连接至设备");
            return;
        }
    }
    close();
    throw ConnectionError("无法连接至设备, 驱动程序关闭");
}

void WaveformDriver::close() {
    // Every channel is reset before the link closes.
    for (int c = 0; c < n_channels; ++c) handle->reset(c);
    handle->close();
}

awg::StatusReply WaveformDriver::readback() {
    const auto reply = handle->readback();
    // A missing reply becomes the host's TypeError.
    if (!reply) throw TypeError("'NoneType' object is not subscriptable");
    return handle->registry.parseReadBack(*reply);
}

std::string WaveformDriver::help() { return kHelp; }

void WaveformDriver::refuseNegative(std::int64_t c_index) const {
    // Only negative indices go to the board's checkChannel; an index past the end is left to
    // entry.
    if (c_index < 0) handle->checkChannel(c_index);
}

std::vector<std::int64_t> WaveformDriver::channelList(const Channels& channel) const {
    // With no list given, every channel 0 … n_channels−1 is selected.
    if (channel.list()) return *channel.list();
    std::vector<std::int64_t> all(static_cast<std::size_t>(n_channels));
    for (int c = 0; c < n_channels; ++c) all[static_cast<std::size_t>(c)] = c;
    return all;
}

// ---------------------------------------------------------------- channel settings

std::int64_t WaveformDriver::amplitudePercent2DoubleBytes(double value) {
    // Maps a fraction to a code from 0 to 32768; for example, 0.5 gives 16384.
    return truncClamped(value * 32768.0, 0, 32768);
}

std::int64_t WaveformDriver::offsetPercent2DoubleBytes(double value) {
    // Maps a fraction to a code from −32768 to 32767; for example, 0.25 gives 8192.
    return truncClamped(value * 32768.0, -32768, 32767);
}

std::int64_t WaveformDriver::amplitudeVppToInt(double value) const {
    double v = value;
    // The peak-to-peak value is clamped to [0, 2·max_v], and 2·max_v maps to 32768; with max_v =
    // 1, 1.0 Vpp gives 16384.
    if (v < 0) v = 0;
    else if (v > 2 * max_v) v = 2 * max_v;
    return truncToInt(32768 * v / (2 * max_v));
}

std::int64_t WaveformDriver::offsetVToInt(double value) const {
    double v = value;
    // The value is clamped to ±max_v, and 0.5 is subtracted before truncating toward zero; with
    // max_v = 1, 0.5 V gives 16383.5, which becomes 16383, and −0.5 V gives −16384.
    if (v < -max_v) v = -max_v;
    else if (v > max_v) v = max_v;
    return truncToInt(32768 * v / max_v - 0.5);
}

void WaveformDriver::set_amplitude(double value, ExactInt c_index) {
    refuseNegative(c_index);
    // The code is sent to the board before the list is updated, so an index past the end raises
    // IndexError only after the board call.
    const std::int64_t code = amplitudePercent2DoubleBytes(value);
    handle->updateParameter(awg::parameter::AMPLITUDE, code, c_index);
    entry(amplitudes, c_index, "list assignment index out of range") = value;
}

void WaveformDriver::set_offset(double value, ExactInt c_index) {
    refuseNegative(c_index);
    const std::int64_t code = offsetPercent2DoubleBytes(value);
    handle->updateParameter(awg::parameter::OFFSET, code, c_index);
    entry(offsets, c_index, "list assignment index out of range") = value;
}

void WaveformDriver::set_keep_mode(std::int64_t mode, ExactInt c_index) {
    refuseNegative(c_index);
    // Only the stored value changes; run, flash_wave and set_waver_compressed send it later with
    // their reg commands.
    entry(keep_mode, c_index, "list assignment index out of range") = mode;
}

void WaveformDriver::set_fir(std::span<const double> value, ExactInt c_index) {
    refuseNegative(c_index);
    handle->fir_filter_coe_load(c_index, value);
}

void WaveformDriver::set_iir(std::span<const IirSection> value, ExactInt c_index) {
    refuseNegative(c_index);
    std::int64_t n = 1;
    for (const IirSection& s : value) {
        // Sections are numbered from 1, and only three coefficients of each go out, the last one
        // negated.
        handle->iir_filter_coe_load(c_index, n, s[0][0], s[0][1], s[1][1] * -1);
        ++n;
    }
}

// ---------------------------------------------------------------- run and playback control

std::optional<awg::StatusReply> WaveformDriver::run(const Wave& wave, const RunOptions& kw) {
    const std::int64_t run_mode = kw.run_mode;
    const std::int64_t keep = kw.keep_mode;
    // run_mode must lie in 0…3 and keep_mode in 0…2, and listed channels are checked before
    // anything is sent.
    check(run_mode >= 0 && run_mode <= 3, "");
    check(keep >= 0 && keep <= 2, "");
    if (kw.channel.list())
        for (std::int64_t c : *kw.channel.list()) refuseNegative(c);

    // The relay mode is switched off again on every way out of the call.
    infrastructure::Transparent relay(infrastructure::DeviceRef(static_cast<infrastructure::BoardDriver*>(handle.get())));
    std::optional<infrastructure::Transparent::Scope> relayed;
    // The scope lives only when transparent is set, and it ends before relay on every exit,
    // including a throw.
    if (kw.transparent) relayed.emplace(relay);
    return runBody(wave, kw);
}

std::optional<awg::StatusReply> WaveformDriver::runBody(const Wave& wave, const RunOptions& kw) {
    const std::int64_t ping_pong = kw.ping_pong ? std::int64_t(*kw.ping_pong) : 0;
    // The default program plays one entry, "wave1", wave_cycles times; this name matches the name
    // that built gives the first wave.
    Json program = kw.jt_settings && !kw.jt_settings->is_null()
                       ? programCopy(*kw.jt_settings)
                       : Json{{"wave1", {{"type", "wave"}, {"waveType", "wave1"}, {"count", std::int64_t(kw.wave_cycles)}}}};

    // Readback returns before any wave is built, but after the program has been parsed, so a
    // malformed jt_settings still throws.
    if (kw.readback) {
        const auto reply = handle->readback();
        if (!reply) return std::nullopt;
        return handle->registry.parseReadBack(*reply);
    }

    const std::vector<std::int64_t> channels = channelList(kw.channel);
    const double flag = kw.rfsoc_flag.value_or(defaultRfsoc());

    // A truthy "counters" entry is removed, and a falsy one is kept.
    if (program.contains("counters") && truthy(program["counters"])) program.erase("counters");

    sram::Sram sram(srate, clock, infrastructure::BoardOptions{.logger = logger});
    auto built = [&](const Samples& samples, std::size_t position) {
        // Sample arrays are named "wave" plus their one-based list position.
        return std::make_shared<wave::SampleWaver>(
            samples, wave::SampleWaverOptions{.name = "wave" + std::to_string(position), .rfsoc_flag = flag});
    };
    if (const auto* list = std::get_if<WaveList>(&wave)) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            const WaveElement& e = (*list)[i];
            if (const auto* w = std::get_if<WaverPtr>(&e)) {
                sram.addWave(*w, 1);
            } else if (const auto* s = std::get_if<Samples>(&e)) {
                sram.addWave(built(*s, i + 1), 1);
            } else {
                // Unsupported elements are only printed, but their positions still count, so later
                // names keep their numbers.
                std::cout << "WaveformDriver.run: 不支持的波形类型" << std::get<UnsupportedWave>(e).type_text << '\n';
            }
        }
    } else if (const auto* w = std::get_if<WaverPtr>(&wave)) {
        if (!*w) throw TypeError("object of type 'NoneType' has no len()");
        sram.addWave(*w, 1);
    } else if (const auto* s = std::get_if<Samples>(&wave)) {
        sram.addWave(built(*s, 1), 1);
    } else {
        // Any other kind of wave plays 32 zero samples.
        sram.addWave(built(Samples(32, 0.0), 1), 1);
    }

    // The compiler is kept as a member for later set_seqtable calls.
    compiler = std::make_shared<seqtable::Compiler>(sram);
    const auto jt = compiler->compile(program);
    const Bytes jt_content = jt->getSeqtableContent();
    handle->set_firstwave(jt->_firstwave_index);
    const Bytes sram_content = sram.getSramContent();

    // The tables are printed only when the log level is below WARNING.
    if (log_level.value() < infrastructure::WARNING) {
        sram.printSramTable();
        jt->print();
    }

    // Keep mode, amplitude (default 1.0) and offset (default 0.0) are applied to every channel
    // even when execute is false; only the flushes, the DDS load and reg depend on execute.
    for (const std::int64_t c : channels) {
        entry(keep_mode, c, "list assignment index out of range") = kw.keep_mode;
        set_amplitude(kw.amplitude.value_or(1.0), c);
        set_offset(kw.offset.value_or(0.0), c);
        if (kw.execute) {
            handle->flushSramContent(sram_content, {.channel = c, .ping_pong = ping_pong});
            handle->flushSeqTableContent(jt_content, {.channel = c, .ping_pong = ping_pong});
            compiler->set_dds(
                [&](std::int64_t ch, const auto& entries, const auto& freqs, const auto& phases) {
                    // The compiler's DDS entries, frequencies and phases are passed to the board
                    // as Json.
                    handle->dds_load(ch, Json(entries), Json(freqs), Json(phases));
                },
                c);
            handle->reg(kw.run_mode, {.numcycles = kw.jt_cycles,
                                      .startdelay = kw.startdelay,
                                      .channel = c,
                                      .keep_mode = keep_mode[static_cast<std::size_t>(c)]});
        }
    }
    return std::nullopt;
}

void WaveformDriver::trig(std::int64_t ch, const PlayOptions& kw) {
    // reg mode 1 is used, with the one-based ch turned zero-based.
    handle->reg(1, {.numcycles = kw.cycles,
                    .numdelay = kw.cycle_delay,
                    .startdelay = kw.start_delay,
                    .channel = ch - 1,
                    .keep_mode = kw.keep_mode,
                    .sramAdrTrig = kw.trig_adr});
}

void WaveformDriver::play(std::int64_t ch, const PlayOptions& kw) {
    // reg mode 3 is used, with the one-based ch turned zero-based.
    handle->reg(3, {.numcycles = kw.cycles,
                    .numdelay = kw.cycle_delay,
                    .startdelay = kw.start_delay,
                    .channel = ch - 1,
                    .keep_mode = kw.keep_mode,
                    .sramAdrTrig = kw.trig_adr});
}

void WaveformDriver::set_seqtable(Json& jt_settings, const Channels& channel, std::optional<ExactInt> ping_pong) {
    // Only a dict is accepted, unlike programCopy.
    if (!jt_settings.is_object())
        throw TypeError(fmt::format("Argument 'jt_settings' has incorrect type (expected dict, got {})",
                                    typeName(jt_settings)));
    if (channel.list())
        for (std::int64_t c : *channel.list()) refuseNegative(c);
    const std::int64_t pp = ping_pong ? std::int64_t(*ping_pong) : 0;
    for (const std::int64_t c : channelList(channel)) {
        // The program is recompiled for each channel; with an empty channel list, nothing runs and
        // no error is raised, even without a compiler.
        if (!compiler) throw AttributeError("'NoneType' object has no attribute 'compile'");
        const auto jt = compiler->compile(jt_settings);
        handle->flushSeqTableContent(jt->getSeqtableContent(), {.channel = c, .ping_pong = pp});
    }
}

// ---------------------------------------------------------------- stored waveforms and flashing

void WaveformDriver::set_waver(Samples wave, ExactInt c_index) {
    refuseNegative(c_index);
    WaverPtr& stored = entry(waves, c_index);
    // The first call creates a SampleWaver; later calls replace the samples of the stored one and
    // keep its name.
    if (!stored)
        stored = std::make_shared<wave::SampleWaver>(std::move(wave), wave::SampleWaverOptions{.rfsoc_flag = defaultRfsoc()});
    else
        stored->setWave(std::move(wave));
    // flash_wave takes a one-based channel.
    flash_wave(c_index + 1);
}

void WaveformDriver::flash_wave(std::int64_t channel, std::int64_t mode) {
    const std::int64_t c = channel - 1;
    refuseNegative(c);
    // A channel with no waver is skipped with a warning.
    const WaverPtr w = entry(waves, c);
    if (!w) {
        logger->warning(fmt::format("[{}]-通道[{}]：尚未设置波形，无法烧写", host, channel));
        return;
    }
    sram::Sram sram(srate, clock, infrastructure::BoardOptions{.logger = logger});
    sram.addWave(w, 1);
    // The SRAM bytes come straight from the waver; the Sram object only feeds the compiler.
    handle->flushSramContent(w->getContent(), {.channel = c});

    seqtable::Compiler comp(sram);
    // The program refers to the waver by its own name.
    Json program = {{"wave1", {{"type", "wave"}, {"waveType", w->getName()}}}};
    const auto jt = comp.compile(program);
    handle->set_firstwave(jt->_firstwave_index);
    handle->flushSeqTableContent(jt->getSeqtableContent(), {.channel = c});

    // Mode 1 plays with cycles 1 and mode 2 with cycles 0; any other mode flashes but sends no
    // reg.
    if (mode == 1)
        play(channel, {.cycles = 1, .keep_mode = keep_mode[static_cast<std::size_t>(c)]});
    else if (mode == 2)
        play(channel, {.cycles = 0, .keep_mode = keep_mode[static_cast<std::size_t>(c)]});
    else
        logger->warning("无法识别的波形发送模式，跳过设置reg指令过程");
}

void WaveformDriver::flash_all(std::int64_t mode) {
    // Channels are numbered from 1, as flash_wave expects.
    for (int channel = 1; channel <= n_channels; ++channel) flash_wave(channel, mode);
}

// ---------------------------------------------------------------- waveform programs and envelopes

void WaveformDriver::waveform(const std::string& program, const std::string& key, const RunOptions& kw) {
    // The waveform program's result goes through run's checks and relay handling.
    const Wave wave = runWaveProgram(program, key);
    run(wave, kw);
}

Samples WaveformDriver::envelopeSamples(const std::variant<double, Samples>& envelope, double duration, double phase,
                                        double freq) const {
    // The count is trunc(srate · duration); for example, 2e9 × 1e-8 gives 20 samples spaced 5e-10
    // seconds apart.
    const std::int64_t n = truncToInt(srate * duration);
    if (n < 0) throw ValueError(fmt::format("Number of samples, {}, must be non-negative.", n));
    // Sample times as evenly spaced points from 0, the end excluded.
    const double step = duration / static_cast<double>(n);
    Samples signal(static_cast<std::size_t>(n));
    const double w = (2 * std::numbers::pi) * freq;
    for (std::int64_t k = 0; k < n; ++k) {
        const double kd = static_cast<double>(k);
        const double t = step == 0 ? kd / static_cast<double>(n) * duration : kd * step;
        signal[static_cast<std::size_t>(k)] = std::sin(w * t + phase);
    }
    // The envelope is combined by broadcasting: a scalar or a one-sample envelope scales every
    // sample, an equal length multiplies sample by sample, and a one-sample signal is spread over
    // the envelope's length.
    if (const double* scalar = std::get_if<double>(&envelope)) {
        for (double& s : signal) s = *scalar * s;
        return signal;
    }
    const Samples& env = std::get<Samples>(envelope);
    if (env.size() == signal.size()) {
        for (std::size_t k = 0; k < signal.size(); ++k) signal[k] = env[k] * signal[k];
        return signal;
    }
    if (env.size() == 1) {
        for (double& s : signal) s = env[0] * s;
        return signal;
    }
    if (signal.size() == 1) {
        Samples out(env.size());
        for (std::size_t k = 0; k < env.size(); ++k) out[k] = env[k] * signal[0];
        return out;
    }
    // Any other pair of lengths cannot be combined.
    throw ValueError(fmt::format("operands could not be broadcast together with shapes ({},) ({},) ", env.size(),
                                 signal.size()));
}

void WaveformDriver::set_envelope(const std::variant<double, Samples>& envelope, double duration, double phase,
                                  double freq, const RunOptions& kw) {
    // The sine is built first, so its errors come before any of run's.
    run(envelopeSamples(envelope, duration, phase, freq), kw);
}

// ---------------------------------------------------------------- compressed waveforms

std::vector<Segment> WaveformDriver::split(std::span<const double> wave) const {
    // Returns segments tagged 1 for data and 0 for zeros, each covering [start, end) in samples.
    const auto n = static_cast<std::int64_t>(wave.size());
    const std::int64_t c = continuous_zeros_pts;
    // The scan step grows with length: 800 samples up to 400000, 4000 up to 1000000, and 8000
    // beyond.
    const std::int64_t s = n <= 400000 ? 800 : (n <= 1000000 ? 4000 : 8000);
    // A wave no longer than the threshold is one data segment.
    if (n <= c) return {{1, {0, n}}};

    const double* x = wave.data();
    // True when every sample of [from, to) is zero.
    auto zeros = [x](std::int64_t from, std::int64_t to) {
        for (std::int64_t k = from; k < to; ++k)
            if (x[k] != 0.0) return false;
        return true;
    };

    std::vector<Segment> out;
    std::int64_t i = 0;
    std::int64_t start = 0;
    // Only windows starting at s-sample steps from the last segment end are tested, so a zero run
    // is found only where one of these windows lies wholly inside it.
    while (i < n - c) {
        if (!zeros(i, i + c)) {
            i += s;
            continue;
        }
        if (start < i) out.push_back({1, {start, i}});
        // The window from i grows by s at a time; only the samples it newly
        // takes in are tested, those before were zero already.
        std::int64_t tested = i + c;
        std::int64_t j = i + s;
        while (j < n) {
            const std::int64_t until = std::min(j + c, n);
            if (until > tested) {
                if (!zeros(tested, until)) break;
                tested = until;
            }
            j += s;
        }
        // The zero segment ends c samples past the last window that held; for example, with c =
        // 1000 and s = 800, a nonzero sample in [i+1000, i+1800) gives e = i+1000.
        const std::int64_t e = j - s + c;
        out.push_back({0, {i, e}});
        i = e;
        start = e;
    }
    // Samples after the last zero segment form the final data segment.
    if (start < n) out.push_back({1, {start, n}});
    return out;
}

void WaveformDriver::set_waver_compressed(std::span<const double> wave, const CompressedOptions& kw) {
    const std::int64_t channel = kw.channel;
    refuseNegative(channel);
    // An empty wave raises the host's error for the maximum of an empty array.
    if (wave.empty()) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    if (std::all_of(wave.begin(), wave.end(), [](double v) { return v == 0.0; })) {
        // An all-zero wave is stored and flashed as 320 zero samples through set_waver instead.
        set_waver(Samples(320, 0.0), kw.channel);
        return;
    }
    const std::vector<Segment> segments = split(wave);
    const double flag = defaultRfsoc();
    sram::Sram sram(srate, clock, infrastructure::BoardOptions{.logger = logger});
    // Json is ordered_json, so entries keep the order in which they are inserted.
    Json program = Json::object();
    // One idle count is one clock: one SRAM address of `baselength` samples.
    const std::int64_t perClock = handle->baselength;

    for (std::size_t p = 0; p < segments.size(); ++p) {
        const std::string k = std::to_string(p + 1);
        const auto [kind, range] = segments[p];
        const auto [start, end] = range;
        // Entry keys use the segment's one-based position, so the wave and blank names share one
        // numbering.
        if (kind == 1) {
            Samples samples(wave.begin() + start, wave.begin() + end);
            sram.addWave(std::make_shared<wave::SampleWaver>(
                             std::move(samples), wave::SampleWaverOptions{.name = "wave" + k, .rfsoc_flag = flag}),
                         1);
            program["wave" + k] = {{"type", "wave"}, {"waveType", "wave" + k}, {"count", 1}};
        } else if (p + 1 != segments.size()) {
            // A trailing zero segment gets no entry. Other zero runs idle for (length − 1)
            // floor-divided by perClock clocks; for example, 1000 zeros with a perClock of 32 give
            // 31.
            program["blank" + k] = {{"type", "idle"}, {"count", floor_div(end - start - 1, perClock)}};
        }
    }

    seqtable::Compiler comp(sram);
    const auto jt = comp.compile(program);
    const Bytes jt_content = jt->getSeqtableContent();
    handle->set_firstwave(jt->_firstwave_index);
    const Bytes sram_content = sram.getSramContent();
    if (log_level.value() < infrastructure::WARNING) {
        sram.printSramTable();
        jt->print();
    }
    handle->flushSramContent(sram_content, {.channel = channel});
    handle->flushSeqTableContent(jt_content, {.channel = channel});
    // Everything here goes to one channel only, and keep_mode is checked against the list only at
    // this point.
    handle->reg(kw.run_mode, {.numcycles = kw.jt_cycles,
                              .startdelay = kw.startdelay,
                              .channel = channel,
                              .keep_mode = entry(keep_mode, channel)});
}

// ---------------------------------------------------------------- output switch and named settings

void WaveformDriver::set_output(bool value, ExactInt c_index) {
    refuseNegative(c_index);
    // Nothing is sent when the state already matches.
    if (entry(outputs, c_index) == value) return;
    // Turning on plays with cycles 0 on the one-based channel, and turning off sends reg mode 0.
    if (value)
        play(c_index + 1, {.cycles = 0});
    else
        handle->reg(0, {.channel = c_index});
    outputs[static_cast<std::size_t>(c_index.value())] = value;
}

void WaveformDriver::write(const std::string& name, const SettingValue& value, const SettingChannel& kw) {
    const std::int64_t c = kw.ch - 1;
    refuseNegative(c);
    auto number = [&]() -> double {
        if (const double* d = std::get_if<double>(&value)) return *d;
        throw TypeError(fmt::format("the setting \"{}\" takes a number", name));
    };
    // Names are matched exactly, and an unknown name is ignored without error.
    if (name == "Waveform") {
        const Samples* s = std::get_if<Samples>(&value);
        if (!s) throw TypeError("the setting \"Waveform\" takes samples");
        set_waver(*s, c);
    } else if (name == "Amplitude") {
        set_amplitude(number(), c);
    } else if (name == "Offset") {
        set_offset(number(), c);
    } else if (name == "Output") {
        // Output accepts a bool, or a number that counts as on when it is nonzero.
        if (const bool* b = std::get_if<bool>(&value)) set_output(*b, c);
        else set_output(number() != 0.0, c);
    } else if (name == "IIR") {
        const auto* sections = std::get_if<std::vector<IirSection>>(&value);
        if (!sections) throw TypeError("the setting \"IIR\" takes IIR sections");
        set_iir(*sections, c);
    }
}

SettingValue WaveformDriver::read(const std::string& name, const SettingChannel& kw) const {
    const std::int64_t c = kw.ch - 1;
    refuseNegative(c);
    // Waveform needs a stored waver, and unknown names give an empty value.
    if (name == "Waveform") {
        const WaverPtr& w = entry(waves, c);
        if (!w) throw AttributeError("'NoneType' object has no attribute 'getWave'");
        return w->getWave();
    }
    if (name == "Amplitude") return entry(amplitudes, c);
    if (name == "Offset") return entry(offsets, c);
    if (name == "Output") return bool(entry(outputs, c));
    return std::monostate{};
}

}  // namespace selka
