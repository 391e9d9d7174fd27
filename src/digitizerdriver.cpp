/*
 * Implements the digitizer driver declared in digitizerdriver.hpp. The constructor sets up the
 * logger and the board object. Each call that touches the board holds a pass from `calls_` for its
 * whole run, so the gate knows when no call is left. The forwarders pass their arguments straight
 * to `handle`, and the result views only select, convert and plot arrays the caller gives. IQ
 * checks and builds everything first, then takes a turn at the board. Under `pending_mu_` it
 * replaces `ans`, `seat2seat`, `last_iqparams` and `f`, then sends and starts a reception that
 * close() and startcapture later meet through `f` and `reception_`.
 */
#include "digitizerdriver.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>

#include <fmt/format.h>

#include "infrastructure/VornLogHandlers.hpp"
#include "support/errors.hpp"
#include "readoutseats.hpp"

namespace selka {

using adc::ChannelMap;
using adc::DmoSettings;
using adc::MixingTables;
using infrastructure::BoardOptions;
using support::Index;
using support::IndexList;
namespace plot = support::plot;

namespace {

// Gap used when placing IQ's filler windows after the last real hardware window; it grows with
// each filler.
constexpr std::int64_t kWindowMargin = 80;
// Width, in ticks, of each filler window that IQ appends.
constexpr std::int64_t kWindowMinwidth = 20;
// A window must end at or before kScanEnd - 2, that is tick 599998.
constexpr std::int64_t kScanEnd = 600000;  // ticks 0 .. 599999
// Most logical windows one channel may read in IQ; also the freq_cnt of the reply checks and the
// reception.
constexpr std::int64_t kFreqSlots = 16;
// IQ accepts channels 0..5 and sends to this many channels.
constexpr std::int64_t kChannels = 6;
constexpr std::int64_t kMostWindows = 255;  // the command counts its windows in one byte

// A single number becomes a one-element list; a list is returned unchanged, order and duplicates
// kept.
std::vector<std::int64_t> asList(const Selection& s) {
    if (const auto* i = std::get_if<std::int64_t>(&s)) return {*i};
    return std::get<std::vector<std::int64_t>>(s);
}

// Unlike asList, a single number stays a scalar Index, so a lone I/Q choice goes to the array as a
// number, not a list.
Index asIndex(const Selection& s) {
    if (const auto* i = std::get_if<std::int64_t>(&s)) return static_cast<std::ptrdiff_t>(*i);
    const auto& v = std::get<std::vector<std::int64_t>>(s);
    return IndexList(v.begin(), v.end());
}

Index asIndexList(const std::vector<std::int64_t>& v) { return IndexList(v.begin(), v.end()); }

// A map is passed through; a list becomes a map keyed by position, e.g. {1.5, 2.0} gives {0: 1.5,
// 1: 2.0}.
template <class T>
ChannelMap<T> byIndex(const std::variant<std::vector<T>, ChannelMap<T>>& given) {
    if (const auto* map = std::get_if<ChannelMap<T>>(&given)) return *map;
    ChannelMap<T> out;
    const auto& list = std::get<std::vector<T>>(given);
    for (std::size_t i = 0; i < list.size(); ++i) out[static_cast<std::int64_t>(i)] = list[i];
    return out;
}

// ⌈x⌉ of a finite value as an integer.
std::int64_t ceilInt(double x) { return adc::ceilDiv(x, 1.0); }

}  // namespace

DigitizerDriver::DigitizerDriver(std::string host_, const BoardOptions& kwargs, const adc::VornadcArgs& board)
    : host(std::move(host_)) {
    const infrastructure::LogLevel level = kwargs.log_level.value_or(infrastructure::LogLevel("INFO"));
    const auto [created, log] = infrastructure::getLogger(host, level);
    logger = log;
    // A logger that already existed is kept only when it has handlers; otherwise the driver is not
    // built.
    if (!created) {
        if (logger->handlers().empty()) throw ValueError(fmt::format("Problem creating logger for {}", host));
        logger->warning(fmt::format("Logger for {} already exists", host));
    }
    // Copy, so the caller's options keep their own logger while the board gets the driver's.
    BoardOptions options = kwargs;
    options.logger = logger;
    handle = std::make_unique<adc::vornadc>(host, board, options);
    // All three handles point at the one figure from plt(), so a draw of one kind without `fig`
    // clears what another kind drew.
    _avg_fig = _demo_fig = _raw_fig = plot::plt();
}

DigitizerDriver::~DigitizerDriver() = default;

// ------------------------------------------------------------------ status

awg::StatusReply DigitizerDriver::readback() {
    const auto pass = calls_.tryEnter();
    const auto reply = handle->readback();
    // An empty reply means the board did not answer; it is refused before parsing.
    if (!reply) throw TypeError("'NoneType' object is not subscriptable");
    return adc::ADCRegbank::parseReadBack(*reply);
}

void DigitizerDriver::reset() {
    const auto pass = calls_.tryEnter();
    handle->reset();
}

void DigitizerDriver::close() {
    // A failed status request (a closed board's among them) still closes, so
    // that close() returns only once no call is left; its error follows.
    std::exception_ptr failed;
    // The status request runs before anything closes; its error is held so that closing still
    // happens.
    try {
        handle->readback();
    } catch (...) {
        failed = std::current_exception();
    }
    // The worker branch holds a pass of its own while closing; the other branch closes with none
    // held by this call.
    if (handle->executor.onWorker()) {
        // A log line of a board sender: the capture that sent it waits for
        // this thread, so this close is part of that call and must not wait for it.
        const auto pass = calls_.tryEnter();
        closeBoard();
    } else {
        closeBoard();
    }
    // The status error is raised only after the board is closed and closeBoard has returned.
    if (failed) std::rethrow_exception(failed);
}

void DigitizerDriver::closeBoard() {
    // First, so that a call that sees the close begun finds the board closed:
    // the pending reception and the captures under way wake at their links.
    handle->close();
    // The wake-up runs under pending_mu_ so a waiter that just checked its condition under that
    // lock cannot miss it.
    const bool outside = calls_.close([this] {
        std::lock_guard lock(pending_mu_);
        turn_cv_.notify_all();  // the calls waiting for their turn go on to the closed board
    });
    if (!outside) return;  // from a log sink of a call: it cannot wait for that call
    // A reception submitted before the close that had not begun: the closed board ends it at once.
    std::shared_future<Array> last;
    std::uint64_t number = 0;
    {
        // `f` and its number are copied under the lock and waited on outside it, so IQ and
        // startcapture can still take pending_mu_ meanwhile.
        std::lock_guard lock(pending_mu_);
        last = f;
        number = reception_;
    }
    // A default future means no IQ reception was ever started or it was already dropped: nothing
    // to wait for.
    if (!last.valid()) return;
    last.wait();
    // Its data go with the board; a failed reception keeps its error for startcapture.
    bool failed = false;
    try {
        // get() rethrows the reception's error; it is only noted here, so close() itself does not
        // raise it.
        last.get();
    } catch (...) {
        failed = true;
    }
    std::lock_guard lock(pending_mu_);
    // Cleared only on success and only if no newer reception replaced it: with number 3 taken, an
    // IQ in between makes reception_ 4 and the new `f` stays.
    if (!failed && reception_ == number) f = {};
}

// ------------------------------------------------------------ forwarders

void DigitizerDriver::raw_mode_reg(double start_delay, ExactInt trig_count, double width, ExactInt n,
                                   ExactInt channel) {
    // Each forwarder holds a pass for the whole board call but takes no turn, so it does not wait
    // for captures of other threads.
    const auto pass = calls_.tryEnter();
    handle->raw_mode_reg(start_delay, trig_count, width, n, channel);
}

void DigitizerDriver::avg_mode_reg(double start_delay, ExactInt trig_count, double width, ExactInt n,
                                   ExactInt channel) {
    const auto pass = calls_.tryEnter();
    handle->avg_mode_reg(start_delay, trig_count, width, n, channel);
}

Array DigitizerDriver::raw_mode_receive(ExactInt trig_count, double width, ExactInt n) {
    const auto pass = calls_.tryEnter();
    return handle->raw_mode_receive(trig_count, width, n);
}

Array DigitizerDriver::avg_mode_receive(ExactInt trig_count, double width, ExactInt n) {
    const auto pass = calls_.tryEnter();
    return handle->avg_mode_receive(trig_count, width, n);
}

void DigitizerDriver::write_mixtable(const MixingTables& mix_table, ExactInt channel) {
    const auto pass = calls_.tryEnter();
    handle->write_mixtable(mix_table, channel);
}

void DigitizerDriver::write_feedback(const std::vector<std::int64_t>& center_i, const std::vector<std::int64_t>& center_q,
                                     const std::vector<std::int64_t>& cos, const std::vector<std::int64_t>& sin,
                                     const std::vector<std::int64_t>& dis_value, ExactInt channel) {
    const auto pass = calls_.tryEnter();
    handle->write_feedback(center_i, center_q, cos, sin, dis_value, channel);
}

void DigitizerDriver::demodulation_mode_reg(double start_delay, ExactInt M, const DmoSettings& dmo_settings,
                                            const DemodulationRegArgs& kw) {
    const auto pass = calls_.tryEnter();
    // The driver's argument struct is copied field by field into the board's own option struct;
    // values are not checked here.
    handle->demodulation_mode_reg(start_delay, M, dmo_settings,
                                  {.feedback = kw.feedback,
                                   .channel = kw.channel,
                                   .feedback_id = kw.feedback_id,
                                   .test_feedback = kw.test_feedback,
                                   .test_cnt = kw.test_cnt});
}

Array DigitizerDriver::demodulation_mode(
    const MixTableParameters& mix_table_parameters,
    const std::variant<std::vector<double>, ChannelMap<double>>& start_delays, ExactInt M,
    const std::variant<std::vector<DmoSettings>, ChannelMap<DmoSettings>>& dmo_settings, ExactInt wid_count,
    const DemodulationArgs& kw) {
    const auto pass = calls_.tryEnter();
    // Lists of delays or window lists become maps keyed by channel position before the board sees
    // them.
    const ChannelMap<double> delays = byIndex(start_delays);
    const ChannelMap<DmoSettings> windows = byIndex(dmo_settings);
    // Tables are built before the turn is taken, so other threads' captures are not held up by the
    // table build.
    const ChannelMap<MixingTables> tables = generat_mix_table_list(mix_table_parameters);
    const auto turn = takeTurn("demodulation_mode", false);  // a whole capture: no other shares its packets
    return handle->demodulation_mode(tables, delays, M, windows, wid_count,
                                     {.freq_cnt = kw.freq_cnt,
                                      .channel_cnt = kw.channel_cnt,
                                      .feedback = kw.feedback,
                                      .feedback_id = kw.feedback_id,
                                      .test_feedback = kw.test_feedback,
                                      .test_cnt = kw.test_cnt});
}

Array DigitizerDriver::demodulation_mode_receive(ExactInt M, ExactInt wid_count, ExactInt freq_cnt) {
    const auto pass = calls_.tryEnter();
    return handle->demodulation_mode_receive(M, wid_count, {.freq_cnt = freq_cnt});
}

ChannelMap<MixingTables> DigitizerDriver::generat_mix_table_list(const MixTableParameters& mix_table) {
    const auto pass = calls_.tryEnter();
    ChannelMap<MixingTables> out;
    // Each channel's entries, in order, become that channel's frequency slots.
    for (const auto& [channel, entries] : mix_table) {
        std::vector<adc::MixWaveform> waves;
        waves.reserve(entries.size());
        // Only frequency, phase and width are read; the table's sample rate always comes from the
        // board.
        for (const auto& [freq, phase, width, unused] : entries) {
            (void)unused;
            waves.push_back(handle->mixer_table(
                {.demod_freq = freq, .demod_phase = phase, .window_len = width, .sampling_rate = handle->sampling_rate}));
        }
        // All waveforms of one channel are combined into that channel's single table set.
        out[channel] = adc::vornadc::_generate_mixtable(waves);
    }
    return out;
}

std::vector<std::int64_t> DigitizerDriver::_amendchannels(const std::vector<std::int64_t>& channels) const {
    std::vector<std::int64_t> out;
    // Channels at or above the board's channel count are dropped; order, duplicates and negative
    // numbers pass through, e.g. channelnumber 4 and {0, 5, 2, 2} give {0, 2, 2}.
    for (const auto c : channels)
        if (c < handle->channelnumber) out.push_back(c);
    return out;
}

// ------------------------------------------------------------ result views

ComplexArray DigitizerDriver::toComplex(const Array& data) {
    // The column count is read from shape[1], so a 0- or 1-dimensional array is refused first.
    if (data.ndim() < 2) throw IndexError("tuple index out of range");
    const std::ptrdiff_t n = data.shape()[1];
    // No columns gives a flat empty array, not an N × 1 one.
    if (n == 0) return ComplexArray::zeros({0});
    ComplexArray out = ComplexArray::empty({n, 1});
    if (data.ndim() == 2) {
        complexColumns(std::span(&data, 1), out);
        return out;
    }
    // For more than two dimensions, column i pairs data[0](i) as the real part with data[1](i) as
    // the imaginary part.
    for (std::ptrdiff_t i = 0; i < n; ++i) out(i, 0) = {data[0](i), data[1](i)};
    return out;
}

const Array& DigitizerDriver::dataOr(const std::optional<Array>& data, const char* what) const {
    // The driver stores no capture result, so a call without data always ends here.
    if (!data)
        throw ValueError(fmt::format("[{}] {}: no data given, and the board keeps no result of its captures", host,
                                     what));
    return *data;
}

Array DigitizerDriver::raw_mode_parse(const std::optional<Array>& raw_mode_data, const Selection& channel) {
    const Array& data = dataOr(raw_mode_data, "raw_mode_parse");
    // The channel list, filtered by _amendchannels, indexes the first axis.
    return data.index({asIndexList(_amendchannels(asList(channel)))});
}

Array DigitizerDriver::avg_mode_parse(const std::optional<Array>& avg_mode_data) {
    return dataOr(avg_mode_data, "avg_mode_parse");
}

Array DigitizerDriver::demodulation_mode_parse(const std::optional<Array>& demo_mode_data,
                                               const DemodulationSelection& select) {
    const Array& data = dataOr(demo_mode_data, "demodulation_mode_parse");
    // Window, freq and channel always go as lists, even for one number; only IQ keeps a single
    // number as a scalar.
    return data.index({asIndexList(asList(select.window)), asIndexList(asList(select.freq)),
                       asIndexList(_amendchannels(asList(select.channel))), asIndex(select.IQ)});
}

FigurePtr DigitizerDriver::target(const FigurePtr& given, const FigurePtr& own, bool clear) {
    // A caller's figure is used as it is and never cleared.
    if (given) return given;
    if (clear) own->clf();
    return own;
}

void DigitizerDriver::finish(const FigurePtr& fig, const DrawArgs& draw) {
    // No legend options means no legend call at all.
    if (draw.legend_parameters) fig->legend(*draw.legend_parameters);
    if (draw.show) fig->show();
}

FigurePtr DigitizerDriver::raw_mode_draw(const std::optional<Array>& raw_mode_data, const Selection& channel,
                                         const DrawArgs& draw) {
    const Array& data = dataOr(raw_mode_data, "raw_mode_draw");
    const FigurePtr fig = target(draw.fig, _raw_fig, true);
    for (const auto k : _amendchannels(asList(channel))) fig->plot(data[k].toVector(), fmt::format("channel={}", k));
    finish(fig, draw);
    return fig;
}

FigurePtr DigitizerDriver::avg_mode_draw(const std::optional<Array>& avg_mode_data, const DrawArgs& draw) {
    const Array& data = dataOr(avg_mode_data, "avg_mode_draw");
    const FigurePtr fig = target(draw.fig, _avg_fig, true);
    // Shows directly instead of going through finish, so legend_parameters has no effect on this
    // plot.
    fig->plot(data.toVector(), {});
    if (draw.show) fig->show();
    return fig;
}

FigurePtr DigitizerDriver::demodulation_mode_draw(const std::optional<Array>& demo_mode_data,
                                                  const DemodulationSelection& select, const DrawArgs& draw) {
    const Array& data = dataOr(demo_mode_data, "demodulation_mode_draw");
    const FigurePtr fig = target(draw.fig, _demo_fig, true);
    const auto channels = _amendchannels(asList(select.channel));
    for (const auto i : asList(select.window))
        for (const auto j : asList(select.freq))
            for (const auto k : channels) {
                // Each block must hold exactly two rows, taken as I (row 0) and Q (row 1).
                const Array block = data[i][j][k];
                // A 0-dimensional block counts as zero rows and is refused by the check below.
                const std::ptrdiff_t rows = block.ndim() == 0 ? 0 : block.shape()[0];
                if (rows > 2) throw ValueError("too many values to unpack (expected 2)");
                if (rows < 2) throw ValueError(fmt::format("not enough values to unpack (expected 2, got {})", rows));
                fig->scatter(block[0].toVector(), block[1].toVector(), fmt::format("w={}, f={}, c={}", i, j, k));
            }
    finish(fig, draw);
    return fig;
}

FigurePtr DigitizerDriver::raw_mode_showplot(FigurePtr fig) {
    // No figure given uses the driver's own handle of that kind, uncleared.
    fig = fig ? fig : _raw_fig;
    fig->show();
    return fig;
}
FigurePtr DigitizerDriver::avg_mode_showplot(FigurePtr fig) {
    fig = fig ? fig : _avg_fig;
    fig->show();
    return fig;
}
FigurePtr DigitizerDriver::demodulation_mode_showplot(FigurePtr fig) {
    fig = fig ? fig : _demo_fig;
    fig->show();
    return fig;
}

void DigitizerDriver::raw_mode_savefigure(const std::string& filename, FigurePtr fig, const plot::SaveOptions& kwargs) {
    (fig ? fig : _raw_fig)->savefig(filename, kwargs);
}
void DigitizerDriver::avg_mode_savefigure(const std::string& filename, FigurePtr fig, const plot::SaveOptions& kwargs) {
    (fig ? fig : _avg_fig)->savefig(filename, kwargs);
}
void DigitizerDriver::demodulation_mode_savefigure(const std::string& filename, FigurePtr fig,
                                                   const plot::SaveOptions& kwargs) {
    (fig ? fig : _demo_fig)->savefig(filename, kwargs);
}

// --------------------------------------------------------------------- IQ

void DigitizerDriver::refuseUndecodedLayout(const char* what) const {
    // Only the "v5" window-table result is laid out as the conversion reads it.
    if (handle->version != "v5")
        throw ValueError(fmt::format("[{}] {}: the demodulated result layout of a \"{}\" board is not decoded (only "
                                     "\"v5\" results are)",
                                     host, what, handle->version));
}

void DigitizerDriver::IQ(const ChannelMap<IQChannel>& coefficient, ChannelMap<double>& trigger_delays, ExactInt shots,
                         ExactInt win_count, ExactInt channel_cnt, bool raw_data) {
    (void)channel_cnt;  // commands always go to channels 0 to 5
    (void)raw_data;
    const auto pass = calls_.tryEnter();
    // Every refusal carries the host and "IQ", and is thrown before anything is changed or sent.
    const auto refuse = [&](const std::string& why) { return ValueError(fmt::format("[{}] IQ: {}", host, why)); };
    if (handle->windowsnumber == 3)
        throw refuse("the board takes its windows inline (windowsnumber 3): its result has no channel axis");
    refuseUndecodedLayout("IQ");

    // First pass: every check, and each channel's logical windows on the tick grid.
    struct Logical {
        // `index` is the position in wList, `start` and `width` are ticks (ns), and `freq` is in
        // GHz.
        std::int64_t index, start, width;
        double freq;
    };
    struct Channel {
        std::int64_t number;
        double delayNs;
        std::vector<Logical> windows;
    };
    std::vector<Channel> channels;
    for (const auto& [number, params] : coefficient) {
        if (number < 0 || number >= kChannels) throw refuse(fmt::format("channel {} is outside 0..5", number));
        // Windows read are win_count clamped to 0..wList.size(): win_count 5 with 3 windows reads
        // 3, a negative count reads none.
        const auto read = std::min<std::int64_t>(std::max<std::int64_t>(win_count, 0),
                                                 static_cast<std::int64_t>(params.wList.size()));
        if (read > kFreqSlots)
            throw refuse(fmt::format("channel {} has {} windows; a result holds {} frequency slots", number, read,
                                     kFreqSlots));
        Channel ch{number, 0, {}};
        for (std::int64_t i = 0; i < read; ++i) {
            const IQWindow& w = params.wList[static_cast<std::size_t>(i)];
            if (!w.Delta) throw AssertionError("频率未设置");
            // Start rounded up to whole ns: t0 = 1.2e-7 s gives tick 120.
            const std::int64_t winstart = ceilInt(w.t0 * 1e9);
            // The weight's duration counts only up to 4 µs; longer weights are shortened, not
            // refused.
            const double seconds = std::min(w.weight.end - w.weight.begin, 4e-6);
            // Truncated to whole ns, then made an integer: 2.5e-7 s gives width 250.
            const std::int64_t width = adc::ceilDiv(std::trunc(seconds * 1e9), 1.0);
            if (width < 0) throw refuse(fmt::format("window {} of channel {} has a negative width", i, number));
            // Example: start 599900 with width 100 ends at 600000, past 599998, and is refused.
            if (winstart < 0 || winstart + width > kScanEnd - 2)
                throw refuse(fmt::format("window {} of channel {} occupies ticks {} to {}, outside 0..{}", i, number,
                                         winstart, winstart + width, kScanEnd - 2));
            // Hertz to GHz: 5e6 Hz is stored as 0.005.
            ch.windows.push_back({i, winstart, width, *w.Delta / 1e9});
        }
        const auto delay = trigger_delays.find(number);
        // The missing trigger delay is found only after that channel's windows passed their
        // checks.
        if (delay == trigger_delays.end()) throw KeyError(std::to_string(number));
        // Example: delay 1e-6 s and start 2e-7 s give 800 ns.
        ch.delayNs = (delay->second - params.start) * 1e9;
        channels.push_back(std::move(ch));
    }

    // Hardware windows: runs of occupied ticks, windows that overlap or touch sharing one.
    std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> seats;
    ChannelMap<DmoSettings> dmo_settings;
    for (const Channel& ch : channels) {
        std::vector<const Logical*> order;
        for (const auto& w : ch.windows) order.push_back(&w);
        // A stable sort keeps windows with equal starts in index order.
        std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->start < b->start; });
        DmoSettings runs;
        std::int64_t runStart = 0, runEnd = -2;
        for (const Logical* w : order) {
            // A window starting within one tick past the run's end joins it. With a run 0..100,
            // start 101 joins and start 102 opens a new run.
            if (runs.empty() || w->start > runEnd + 1) {
                if (!runs.empty()) runs.back().second = static_cast<double>(runEnd - runStart);
                runStart = w->start;
                runEnd = w->start + w->width;
                runs.push_back({static_cast<double>(runStart), 0});
            } else {
                runEnd = std::max(runEnd, w->start + w->width);
            }
            // Each logical window's seat is the number of the run it joined, recorded as the run
            // grows.
            seats[ch.number][w->index] = static_cast<std::int64_t>(runs.size()) - 1;
        }
        // A channel without windows gets neither hardware windows nor seats.
        if (runs.empty()) continue;
        runs.back().second = static_cast<double>(runEnd - runStart);
        // Filler windows up to the common count; past what the window count's
        // byte holds, one more is enough for the command to refuse the count.
        const std::int64_t fill = std::min<std::int64_t>(win_count, kMostWindows + 1);
        // Fillers go after the last run. Last run (0, 100) and win_count 3 give (180, 20), then
        // (380, 20).
        for (std::int64_t k = 0; static_cast<std::int64_t>(runs.size()) < fill; ++k) {
            const auto [S, L] = runs.back();
            runs.push_back({S + L + static_cast<double>(kWindowMargin * (k + 1) + kWindowMinwidth * k),
                            static_cast<double>(kWindowMinwidth)});
        }
        dmo_settings[ch.number] = std::move(runs);
    }
    // Channels without windows are skipped above, so all channels empty means nothing to send.
    if (dmo_settings.empty()) throw refuse("no channel has a hardware window");
    std::size_t wid_count = 0;
    // The reply count is the longest window list of any channel; shorter channels are not padded
    // to it.
    for (const auto& [c, runs] : dmo_settings) wid_count = std::max(wid_count, runs.size());

    // Second pass: mixing parameters with the phase advanced to each window's start.
    const double P = handle->period;
    MixTableParameters mix_table_parameters;
    std::map<std::int64_t, std::vector<std::pair<std::int64_t, double>>> readout;
    for (const Channel& ch : channels) {
        const auto& params = coefficient.at(ch.number);
        for (const Logical& w : ch.windows) {
            const IQWindow& given = params.wList[static_cast<std::size_t>(w.index)];
            // Ticks use the unrounded t0, each term rounded up to whole periods separately.
            const std::int64_t ticks = adc::ceilDiv(ch.delayNs, P) + adc::ceilDiv(given.t0 * 1e9, P);
            // Example: phase 0, freq 0.1, ticks 10, period 2 give 2π·0.1·20 = 4π.
            const double phase =
                given.phase + 2 * std::numbers::pi * w.freq * static_cast<double>(ticks) * P;
            mix_table_parameters[ch.number].push_back(
                {w.freq, phase, static_cast<double>(w.width), handle->sampling_rate});
            // Windows are recorded in index order, which startcapture's readout follows.
            readout[ch.number].push_back({w.index, w.freq});
        }
    }
    // Channels outside `coefficient` keep the caller's delay as given; only IQ's channels get
    // nanoseconds.
    ChannelMap<double> start_delays = trigger_delays;
    for (const Channel& ch : channels) start_delays[ch.number] = ch.delayNs;
    // IQParams keeps its defaults for feedback (0), freq_cnt (16) and channel_cnt (6).
    const IQParams p{.mix_table = generat_mix_table_list(mix_table_parameters),
                     .start_delays = std::move(start_delays),
                     .M = shots,
                     .dmo_settings = std::move(dmo_settings),
                     .wid_count = static_cast<std::int64_t>(wid_count)};
    // Every channel's packets before sending: the builders refuse a value
    // that does not fit its field before anything changes or is sent.
    const auto packets =
        handle->demodulationModePackets(p.mix_table, p.start_delays, shots, p.dmo_settings, {.channel_cnt = kChannels});
    handle->checkDemodulationReply(p.wid_count, kFreqSlots, "IQ");  // a packet the link cannot read never arrives

    // Every check has passed: in the turn (two receptions never share the
    // board's packets), rewrite the trigger delays, record and send.
    std::size_t dropped = 0;
    {
        const auto turn = takeTurn("IQ", true);
        // The caller's map is changed only here, after every check and build has passed.
        for (const Channel& ch : channels) trigger_delays[ch.number] = ch.delayNs;
        {
            // The seats change with the reception they read: a startcapture
            // never reads the earlier capture with these seats.
            std::lock_guard lock(pending_mu_);
            ans = std::move(readout);
            seat2seat = std::move(seats);
            last_iqparams.emplace(p);
            // Clearing `f` and counting up reception_ makes a close() that captured the older
            // reception leave the new one in place.
            f = {};
            ++reception_;
        }
        dropped = handle->discardDemodulationReplies(p.wid_count, kFreqSlots);  // nothing older answers this capture
        handle->sendDemodulationPackets(packets);
        // The new reception becomes `f` while the turn is still held.
        startReception(shots, p.wid_count, kFreqSlots);
    }
    handle->warnDiscarded(dropped);  // out of the turn: the log's sinks may take one
}

}  // namespace selka
