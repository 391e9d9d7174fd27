/*
 * Implements SimpleWaveDriver, whose per-channel state sits in arrays indexed by channel minus
 * one. write_wave builds and sends an SRAM image, and setTriggerDelays stores delays. Whichever of
 * the two comes second compiles the option table from both and sends it, so the table reaches the
 * board only once a channel has both. start and stop turn the stored run modes into board play
 * commands through reg. Every board call goes through handle(), which throws until connect has
 * built a board object. Every channel argument is first checked by channel_check_wrapper, which
 * logs and skips a refused one.
 */
#include "simplewavedriver.hpp"

#include <algorithm>
#include <exception>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "awg/parameter.hpp"
#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "seqtable/common.hpp"
#include "seqtable/flatcompiler.hpp"
#include "wave/samplewaver.hpp"

namespace selka {

using infrastructure::ExactInt;

namespace {

// Idle counts of one entry, and nanoseconds per count.
constexpr std::int64_t MAX_IDLE_COUNT = 32767;
// Delays are divided by this with integer division, so 10 ns gives 2 counts and anything under 4
// ns gives 0 counts.
constexpr std::int64_t NS_PER_COUNT = 4;
// The run mode whose option table jumps back to the start of the image.
constexpr std::int64_t LOOPING_RUN_MODE = 5;

// Built for every check, accepted or not, so channel_check always returns a message.
std::string rangeMessage(std::string_view func_name, std::string_view ch, std::int64_t total_count) {
    return fmt::format("[{}]: 通道值参数值[{}]超出范围[1,{}]，跳过过本次设置", func_name, ch, total_count);
}

// Reads samples as fractions of full scale: times the factor, limited to
// -1..1. A NaN stays NaN (both comparisons are false); the image refuses it
// when it converts the samples.
struct ScaledSamples {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = double;

    const double* at;
    double factor;

    // Example: with the default factor, a sample of 50000 gives about 1.18 and reads as 1.0. A
    // sample of -1000 gives about -0.024 and passes unchanged.
    double operator*() const {
        const double x = *at * factor;
        const double low = x < -1.0 ? -1.0 : x;
        return low > 1.0 ? 1.0 : low;
    }
    ScaledSamples& operator++() {
        ++at;
        return *this;
    }
    ScaledSamples operator++(int) {
        ScaledSamples old = *this;
        ++at;
        return old;
    }
    // Because the iterator is tagged random access, the vector range constructor takes the
    // distance from this pointer difference and allocates once.
    difference_type operator-(const ScaledSamples& o) const { return at - o.at; }
    bool operator==(const ScaledSamples& o) const { return at == o.at; }
};

}  // namespace

// The ExactInt is narrowed to int64 before the range test. Channel 0 is refused here, so callers
// that treat 0 as "all channels" must test for it first.
ChannelVerdict channel_check(std::string_view func_name, std::int64_t total_count, ExactInt ch) {
    const std::int64_t c = ch;
    return {c >= 1 && c <= total_count, rangeMessage(func_name, std::to_string(c), total_count)};
}

ChannelVerdict channel_check(std::string_view func_name, std::int64_t total_count,
                             const std::vector<std::int64_t>& ch) {
    // Every element is tested and the loop does not stop at the first bad one. An empty list
    // therefore stays valid.
    bool valid = true;
    for (const std::int64_t e : ch)
        if (e < 1 || e > total_count) valid = false;
    return {valid, rangeMessage(func_name, fmt::format("[{}]", fmt::join(ch, ", ")), total_count)};
}

// ---------------------------------------------------------------- construction and connection

SimpleWaveDriver::SimpleWaveDriver(double amp_trans_factor_, SimpleWaveOptions kwargs_)
    : amp_trans_factor(amp_trans_factor_),
      kwargs(std::move(kwargs_)),
      log_level(kwargs.board.log_level.value_or(infrastructure::LogLevel("INFO"))) {
    // resetLists leaves every channel at run count 1 and run mode 2, which reg sends as board mode
    // 3 with that count. The "temp" logger is used until connect replaces it.
    resetLists();
    logger = infrastructure::getLogger("temp", log_level).second;
}

void SimpleWaveDriver::resetLists() {
    waves.fill(std::nullopt);
    srmaers.fill(nullptr);
    delays.fill(std::nullopt);
    run_counts.fill(1);
    run_modes.fill(2);
}

awg::vornfpga& SimpleWaveDriver::handle() {
    if (!handle_) throw AttributeError("'SimpleWaveDriver' object has no attribute 'handle'");
    return *handle_;
}

void SimpleWaveDriver::connect(std::string host_, bool try_readback, ExactInt retry) {
    host = host_;
    // The first value tells whether the factory made a new logger. A reused one is accepted only
    // if it already has handlers.
    auto [created, hostLogger] = infrastructure::getLogger(host_, log_level);
    logger = hostLogger;
    if (!created) {
        if (logger->handlers().empty()) throw ValueError(fmt::format("Problem creating logger for {}", host_));
        logger->warning(fmt::format("Logger for {} already exists", host_));
    }
    kwargs.board.logger = logger;
    // The new board object is built before the old one is closed, so a constructor error leaves
    // the previous object open and in place.
    auto fresh = std::make_unique<awg::vornfpga>(host_, kwargs.board);
    // The board object replaced goes only once its successor stands; its link closes with it.
    if (handle_) handle_->close();
    handle_ = std::move(fresh);
    handle_->open();
    if (!try_readback) return;
    // Each iteration is one read-back probe, and the first success returns. With retry below 1 the
    // loop is skipped and the new object is closed and the error raised.
    for (std::int64_t i = 0; i < retry; ++i) {
        if (handle_->readback()) {
            logger->info("设备初始化成功，可以连接至设备");
            return;
        }
    }
    handle_->close();
    throw ConnectionError("无法连接至设备, 驱动程序关闭");
}

void SimpleWaveDriver::disconnect() {
    std::vector<std::int64_t> all;
    // Listing channels 1 to 4 makes stop's channel check accept the whole list.
    for (std::int64_t c = 1; c <= TOTAL_CHANNEL; ++c) all.push_back(c);
    stop(all);
    handle().close();
}

void SimpleWaveDriver::initDAC() {
    resetLists();
    if (!handle_) return;  // nothing to reset before the first connect
    // i is declared outside the try so the warning can name the board channel where the loop
    // stopped. The channels before it stay reset.
    std::int64_t i = 0;
    try {
        for (; i < TOTAL_CHANNEL; ++i) {
            // reset takes the 0-based board channel, while write_offset takes the 1-based driver
            // channel and runs its own check.
            handle_->reset(i);
            write_offset(0, i + 1);
        }
    } catch (const std::exception& e) {
        logger->warning(fmt::format("[initDAC]: reset stopped at board channel {}, because of {}", i, e.what()));
    }
}

// ---------------------------------------------------------------- playback

void SimpleWaveDriver::start(const std::vector<std::int64_t>& channels) {
    channel_check_wrapper(*logger, TOTAL_CHANNEL, "start", channels, [&] {
        // Converts to the 0-based index used by the arrays and the board.
        for (const std::int64_t c : channels) reg(c - 1);
    });
}

void SimpleWaveDriver::stop(const std::vector<std::int64_t>& channels) {
    channel_check_wrapper(*logger, TOTAL_CHANNEL, "stop", channels, [&] {
        for (const std::int64_t c : channels) handle().reg(0, {.channel = c - 1});
    });
}

void SimpleWaveDriver::reg(std::int64_t ch) {
    // The count is used only by modes 1 and 2; modes 3 and 4 send 0 cycles and mode 5 sends one
    // cycle. Mode 5's option table ends with a jump back to the base address.
    const std::int64_t count = run_counts[ch];
    switch (run_modes[ch]) {
        case 0: handle().reg(0, {.channel = ch}); break;
        case 1: handle().reg(1, {.numcycles = count, .channel = ch}); break;
        case 2: handle().reg(3, {.numcycles = count, .channel = ch}); break;
        case 3: handle().reg(1, {.numcycles = 0, .channel = ch}); break;
        case 4: handle().reg(3, {.numcycles = 0, .channel = ch}); break;
        case 5: handle().reg(3, {.numcycles = 1, .channel = ch}); break;
        default: break;  // an unknown mode plays nothing
    }
}

// ---------------------------------------------------------------- run modes and counts

void SimpleWaveDriver::setRunMode(ExactInt mode, ExactInt channel) {
    // An out-of-range mode is only logged and is still stored. Channel 0 is handled before the
    // check, which would refuse it.
    if (mode > 5 || mode < 0) logger->info(fmt::format("[{}]-未知模式码: {}", "setRunMode", mode.value()));
    if (channel == 0) {
        run_modes.fill(mode);
        return;
    }
    auto [valid, message] = channel_check("setRunMode", TOTAL_CHANNEL, channel);
    if (valid) {
        run_modes[static_cast<std::size_t>(channel - 1)] = mode;
    } else {
        logger->info(message);
    }
}

void SimpleWaveDriver::setCount(ExactInt n, ExactInt channel) {
    // As in setRunMode, a count outside 1..65535 is logged but stored, and channel 0 writes every
    // channel.
    if (n < 1 || n > 65535) logger->info(fmt::format("[{}]-运行次数{}设置异常", "setCount", n.value()));
    if (channel == 0) {
        run_counts.fill(n);
        return;
    }
    auto [valid, message] = channel_check("setCount", TOTAL_CHANNEL, channel);
    if (valid) {
        run_counts[static_cast<std::size_t>(channel - 1)] = n;
    } else {
        logger->info(message);
    }
}

// ---------------------------------------------------------------- waveforms and the option table

std::vector<double> SimpleWaveDriver::trans_waver(std::span<const double> wave) const {
    // The vector is built from the scaled samples themselves, so its memory
    // is written once, not zero-filled first.
    return std::vector<double>(ScaledSamples{wave.data(), amp_trans_factor},
                               ScaledSamples{wave.data() + wave.size(), amp_trans_factor});
}

void SimpleWaveDriver::write_wave(std::vector<std::vector<double>> waves_, ExactInt channel) {
    channel_check_wrapper(*logger, TOTAL_CHANNEL, "write_wave", channel, [&] {
        if (waves_.empty()) {
            logger->warning("[write_wave]:传入的波形数据为空，跳过设置");
            return;
        }
        // The 0-based index shared by waves, srmaers and delays.
        const auto ch = static_cast<std::size_t>(channel - 1);
        // The image and its bytes are built before anything is stored, so a
        // refused waveform leaves the channel's list and image matching.
        auto image = std::make_shared<sram::Sram>(kwargs.samplerate, kwargs.clock, kwargs.board);
        // Names wave1, wave2 and so on are the same ones compile passes to addWave, so image and
        // table stay in step by position.
        for (std::size_t k = 0; k < waves_.size(); ++k) {
            auto w = std::make_shared<wave::SampleWaver>(trans_waver(waves_[k]),
                                                         wave::SampleWaverOptions{.name = fmt::format("wave{}", k + 1)});
            image->addWave(std::move(w), 1);
        }
        const Bytes content = image->getSramContent();
        waves[ch] = std::move(waves_);
        srmaers[ch] = std::move(image);
        flushSram(static_cast<std::int64_t>(ch), content);
        // Without stored delays the table is not built here; setTriggerDelays builds it once
        // delays arrive.
        if (delays[ch]) flushOptTable(static_cast<std::int64_t>(ch), *compile(static_cast<std::int64_t>(ch)));
    });
}

void SimpleWaveDriver::setTriggerDelays(std::span<const double> delays_, ExactInt channel) {
    channel_check_wrapper(*logger, TOTAL_CHANNEL, "setTriggerDelays", channel, [&] {
        if (delays_.empty()) {
            logger->warning("[setTriggerDelays]:传入的波形数据为空，跳过设置");
            return;
        }
        const auto ch = static_cast<std::size_t>(channel - 1);
        std::vector<std::int64_t> whole(delays_.size());
        // Truncation toward zero turns 10.9 into 10. Because whole is assigned only after the
        // whole transform, a throwing element leaves the old delays stored.
        std::transform(delays_.begin(), delays_.end(), whole.begin(), [](double d) { return truncToInt(d); });
        delays[ch] = std::move(whole);
        // Without an image the delays just wait; write_wave compiles the table later.
        if (srmaers[ch]) flushOptTable(static_cast<std::int64_t>(ch), *compile(static_cast<std::int64_t>(ch)));
    });
}

std::shared_ptr<seqtable::Seqtable> SimpleWaveDriver::compile(std::int64_t ch) {
    using namespace seqtable::common;
    const auto c = static_cast<std::size_t>(ch);
    const sram::Sram& image = *srmaers[c];
    seqtable::FlatCompiler compiler(image, kwargs.board);
    // Delays beyond the waveform count are kept but ignored, because the loop only runs n times.
    const std::size_t n = waves[c] ? waves[c]->size() : 0;
    std::vector<std::int64_t>& d = *delays[c];
    // Missing delays are zeros, and stay stored as such.
    if (n > d.size()) d.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Example: 200000 ns gives 50000 counts, which is sent as one IDLE of 32767 and one of
        // 17233. Exactly 32767 counts takes the else branch and yields a single IDLE, with no
        // remainder.
        const std::int64_t counts = d[i] / NS_PER_COUNT;
        if (counts < MAX_IDLE_COUNT) {
            if (counts != 0) compiler.addOpt(OP_IDLE, {counts});
        } else {
            for (std::int64_t k = 0; k < counts / MAX_IDLE_COUNT; ++k) compiler.addOpt(OP_IDLE, {MAX_IDLE_COUNT});
            if (counts % MAX_IDLE_COUNT > 0) compiler.addOpt(OP_IDLE, {counts % MAX_IDLE_COUNT});
        }
        // Each waveform plays after its own delay, so delay i precedes wave i+1.
        compiler.addWave(fmt::format("wave{}", i + 1));
    }
    // Only looping mode 5 gets a jump back to the image's base address. The END still follows it.
    if (run_modes[c] == LOOPING_RUN_MODE) compiler.addOpt(OP_JUMP, {image.BaseAddress()});
    compiler.addOpt(OP_END);
    return compiler.compile();
}

void SimpleWaveDriver::flushSram(std::int64_t ch, ByteView content) {
    handle().flushSramContent(content, {.channel = ch});
}

void SimpleWaveDriver::flushOptTable(std::int64_t ch, const seqtable::Seqtable& optTable) {
    // The table is serialized once and then sent to the 0-based channel.
    const Bytes content = optTable.getSeqtableContent();
    handle().flushSeqTableContent(content, {.channel = ch});
}

// ---------------------------------------------------------------- offsets

void SimpleWaveDriver::write_offset(double offset, ExactInt channel) {
    channel_check_wrapper(*logger, TOTAL_CHANNEL, "write_offset", channel, [&] {
        // The clamp keeps the code within -32767..32767. For example, x = 0.5 gives 16383.5, which
        // is truncated to 16383.
        double x = offset * amp_trans_factor;
        if (x > 1) x = 1;
        if (x < -1) x = -1;
        const std::int64_t code = truncToInt(x * 32767);
        // The board indexes its parameters by 0-based channel.
        handle().updateParameter(awg::parameter::OFFSET, code, channel - 1);
    });
}

}  // namespace selka
