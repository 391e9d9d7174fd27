#pragma once
// DigitizerDriver: the user-facing driver of one digitizer board. It owns the
// board object (`handle`), forwards captures and uploads to it, packs an IQ
// measurement's logical windows into the board's hardware windows, and
// selects, converts, plots and saves results.
//
// Times are nanoseconds and frequencies GHz, except in IQ, which takes
// seconds and hertz. Channels count from 0.
#include <array>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "adc/vornadc.hpp"
#include "infrastructure/exactint.hpp"
#include "support/ndarray.hpp"
#include "infrastructure/options.hpp"
#include "support/callgate.hpp"
#include "support/plot.hpp"
#include "support/threadpool.hpp"

namespace selka {

using Array = support::NDArray<double>;
using ComplexArray = support::NDArray<std::complex<double>>;
using FigurePtr = std::shared_ptr<support::plot::FigureTarget>;
/// One channel, window or frequency number, or a list of them.
using Selection = std::variant<std::int64_t, std::vector<std::int64_t>>;

/// Mixing parameters of one table: frequency (GHz), phase (radians), window
/// length (ns) and a fourth value that is not read.
using MixParameters = std::array<double, 4>;
/// Per channel, the mixing parameters of its frequency slots in order.
using MixTableParameters = adc::ChannelMap<std::vector<MixParameters>>;

/// A logical window of an IQ measurement (seconds and hertz).
struct IQWindow {
    /// Demodulation frequency; absent is the AssertionError "频率未设置".
    std::optional<double> Delta;
    double phase = 0;
    /// Start after the channel's start delay.
    double t0 = 0;
    /// Integration weight: its duration is end - begin (at most 4 µs counts).
    struct {
        double begin = 0;
        double end = 0;
    } weight;
};
/// A channel of an IQ measurement.
struct IQChannel {
    /// Subtracted from the channel's trigger delay, seconds.
    double start = 0;
    std::vector<IQWindow> wList;
};

/// The demodulation set-up that IQ sent last.
struct IQParams {
    adc::ChannelMap<adc::MixingTables> mix_table;
    adc::ChannelMap<double> start_delays;
    std::int64_t M = 0;
    adc::ChannelMap<adc::DmoSettings> dmo_settings;
    std::int64_t feedback = 0;
    std::int64_t feedback_id = 0;
    std::int64_t wid_count = 0;
    std::int64_t freq_cnt = 16;
    std::int64_t channel_cnt = 6;
};

/// Optional arguments of the driver's demodulation_mode_reg.
struct DemodulationRegArgs {
    infrastructure::ExactInt feedback = 0;
    infrastructure::ExactInt channel = 0;
    infrastructure::ExactInt feedback_id = 0;
    infrastructure::ExactInt test_feedback = 0;
    infrastructure::ExactInt test_cnt = 0;
};

/// Optional arguments of the driver's demodulation_mode.
struct DemodulationArgs {
    infrastructure::ExactInt freq_cnt = 16;
    infrastructure::ExactInt channel_cnt = 6;
    infrastructure::ExactInt feedback = 0;
    infrastructure::ExactInt feedback_id = 0;
    infrastructure::ExactInt test_feedback = 0;
    infrastructure::ExactInt test_cnt = 0;
};

/// Selection of demodulation_mode_parse.
struct DemodulationSelection {
    Selection window = std::int64_t{0};
    Selection freq = std::int64_t{0};
    Selection channel = std::int64_t{0};
    /// I (0), Q (1), or a list of them; paired with the other lists position by position.
    Selection IQ = std::vector<std::int64_t>{0, 1};
};

/// Drawing options of the draw methods.
struct DrawArgs {
    /// A figure to add to (not cleared); none: the driver's handle of the
    /// kind, cleared first.
    FigurePtr fig;
    /// Legend keywords; none draws no legend.
    std::optional<support::plot::LegendOptions> legend_parameters;
    bool show = false;
};

/// The digitizer driver of one board.
///
/// Threads: the board runs one capture at a time. Raw, averaged and
/// demodulated captures and the set-up of IQ and retry take turns at the
/// board, each waiting for the turn of another thread and for the pending
/// reception of IQ. The turn is held with no lock, so the log lines of a
/// capture may reach sinks that call back into the driver. From a sink on the
/// capture's own thread another capture runs inside that capture's turn. What
/// would have to wait for the call that logged raises RuntimeError instead:
/// IQ or retry from a capture's own line (its reception would run beside the
/// capture), a capture, IQ or retry from the line of a board sender (the
/// capture waits for that sender), startcapture from a line of the pending
/// reception (it has no result yet). close() from any of these sinks wakes
/// the calls and returns without waiting for them.
class DigitizerDriver {
public:
    using ExactInt = infrastructure::ExactInt;

    /// Gets the logger named `host` at kwargs.log_level (default "INFO"): an
    /// existing logger with handlers is reused with the warning "Logger for
    /// {host} already exists", one without raises ValueError "Problem
    /// creating logger for {host}". Builds the board object with `kwargs`
    /// (its logger replaced by the driver's) and `board`. Sends nothing.
    explicit DigitizerDriver(std::string host, const infrastructure::BoardOptions& kwargs = {},
                             const adc::VornadcArgs& board = {});
    /// Waits for the pending reception, then the board object closes.
    ~DigitizerDriver();
    DigitizerDriver(const DigitizerDriver&) = delete;
    DigitizerDriver& operator=(const DigitizerDriver&) = delete;

    // ---- status ----
    /// The decoded status; TypeError when the board did not answer within 1 s.
    awg::StatusReply readback();
    void reset();
    /// One more status request (its reply not needed), then the board object
    /// closes its links, which ends the pending reception (with
    /// ConnectionError) and every capture under way; returns once they and
    /// every other call have left the driver, so the driver may be destroyed
    /// next. The data of the pending reception go then; a failed reception
    /// keeps its error for startcapture. Calls still waiting for their turn
    /// go on to the closed board, which raises its link's ConnectionError, as
    /// every later call does. A
    /// failed status request (a closed board's) still closes and waits, then
    /// raises its error. From a log sink of a call (the pending reception's, a
    /// capture's, a board sender's that a capture waits for) it wakes the
    /// calls and returns at once; a later close() from outside waits.
    void close();

    // ---- forwarders (the board's receive time-out stays 3 s) ----
    void raw_mode_reg(double start_delay, ExactInt trig_count, double width, ExactInt n, ExactInt channel = 0);
    void avg_mode_reg(double start_delay, ExactInt trig_count, double width, ExactInt n, ExactInt channel = 0);
    Array raw_mode_receive(ExactInt trig_count, double width, ExactInt n);
    Array avg_mode_receive(ExactInt trig_count, double width, ExactInt n);
    void write_mixtable(const adc::MixingTables& mix_table, ExactInt channel = 0);
    void write_feedback(const std::vector<std::int64_t>& center_i, const std::vector<std::int64_t>& center_q,
                        const std::vector<std::int64_t>& cos, const std::vector<std::int64_t>& sin,
                        const std::vector<std::int64_t>& dis_value, ExactInt channel = 0);
    void demodulation_mode_reg(double start_delay, ExactInt M, const adc::DmoSettings& dmo_settings,
                               const DemodulationRegArgs& kw = {});
    /// A demodulated capture from mixing parameters; a list of delays or
    /// window lists serves channel i with element i.
    Array demodulation_mode(const MixTableParameters& mix_table_parameters,
                            const std::variant<std::vector<double>, adc::ChannelMap<double>>& start_delays, ExactInt M,
                            const std::variant<std::vector<adc::DmoSettings>, adc::ChannelMap<adc::DmoSettings>>& dmo_settings,
                            ExactInt wid_count, const DemodulationArgs& kw = {});
    /// Receives a demodulated capture sent before ([window][frequency][channel][I/Q][trigger]).
    Array demodulation_mode_receive(ExactInt M, ExactInt wid_count, ExactInt freq_cnt = 16);
    /// The mixing tables of each channel, one per entry, at the board's sample rate.
    adc::ChannelMap<adc::MixingTables> generat_mix_table_list(const MixTableParameters& mix_table);
    /// The channel numbers below the board's `channelnumber`, in order.
    std::vector<std::int64_t> _amendchannels(const std::vector<std::int64_t>& channels) const;

    // ---- result views ----
    /// Row 0 + j × row 1, one value per column, as an N × 1 array (shape (0,)
    /// for no column).
    static ComplexArray toComplex(const Array& data);
    /// The rows of the selected channels (a copy). Without data: ValueError.
    Array raw_mode_parse(const std::optional<Array>& raw_mode_data = std::nullopt,
                         const Selection& channel = std::int64_t{0});
    /// The averaged array itself. Without data: ValueError.
    Array avg_mode_parse(const std::optional<Array>& avg_mode_data = std::nullopt);
    /// The demodulated result indexed by (window, freq, channel, IQ) lists
    /// paired position by position: (pairs, triggers). Without data: ValueError.
    Array demodulation_mode_parse(const std::optional<Array>& demo_mode_data = std::nullopt,
                                  const DemodulationSelection& select = {});
    /// One line per selected channel, labelled "channel=k".
    FigurePtr raw_mode_draw(const std::optional<Array>& raw_mode_data = std::nullopt,
                            const Selection& channel = std::int64_t{0}, const DrawArgs& draw = {});
    /// One line of the averaged array.
    FigurePtr avg_mode_draw(const std::optional<Array>& avg_mode_data = std::nullopt, const DrawArgs& draw = {});
    /// One scatter series of Q against I per (window, frequency, channel), labelled "w=i, f=j, c=k".
    FigurePtr demodulation_mode_draw(const std::optional<Array>& demo_mode_data = std::nullopt,
                                     const DemodulationSelection& select = {}, const DrawArgs& draw = {});
    FigurePtr raw_mode_showplot(FigurePtr fig = nullptr);
    FigurePtr avg_mode_showplot(FigurePtr fig = nullptr);
    FigurePtr demodulation_mode_showplot(FigurePtr fig = nullptr);
    void raw_mode_savefigure(const std::string& filename, FigurePtr fig = nullptr,
                             const support::plot::SaveOptions& kwargs = {});
    void avg_mode_savefigure(const std::string& filename, FigurePtr fig = nullptr,
                             const support::plot::SaveOptions& kwargs = {});
    void demodulation_mode_savefigure(const std::string& filename, FigurePtr fig = nullptr,
                                      const support::plot::SaveOptions& kwargs = {});

    // ---- IQ ----
    /// Arms a demodulated capture of the logical windows of each channel and
    /// starts its reception in `executor` (collected from `f`). Refused with
    /// ValueError before anything changes or is sent: a board with inline
    /// windows (`windowsnumber` 3), a board of a version other than "v5"
    /// (whose result layout is not decoded), a channel outside 0..5, more than
    /// 16 windows read on a channel, a window of negative width or with ticks
    /// outside 0..599998, no hardware window at all; "频率未设置" for a
    /// window without a frequency; KeyError for a channel without a trigger
    /// delay; the builders' own error for a value that a channel's window
    /// table or command cannot hold (a start delay, the shot count, the window
    /// count); a result packet longer than the board's link can read
    /// (vornadc::checkDemodulationReply: over UDP, more than 127 hardware
    /// windows). Only then are the caller's trigger delays rewritten to
    /// (delay - start) × 1e9 ns, the set-up recorded and sent to channels 0..5.
    /// A reception still running is waited for first and its result dropped,
    /// together with the windows it was read with.
    void IQ(const adc::ChannelMap<IQChannel>& coefficient, adc::ChannelMap<double>& trigger_delays, ExactInt shots,
            ExactInt win_count, ExactInt channel_cnt = 4, bool raw_data = false);

    // ---- opening and captures ----
    /// Probes the board with up to `retry` status requests (when
    /// `try_readback`); the first reply logs "设备初始化成功，可以连接至设备".
    /// No reply: the driver closes, then ConnectionError "无法连接至设备, 驱动程序关闭".
    void open(bool try_readback = true, std::int64_t retry = 3);
    /// One raw capture (the board's 3 s receive time-out) in its turn at the
    /// board: once the pending reception of IQ (which stays for startcapture)
    /// and the captures, IQ and retry of other threads have ended.
    Array raw_mode(double start_delay, double width, ExactInt channel = 0);
    /// One averaged capture accumulating all `trig_count` triggers, in its turn as raw_mode.
    Array avg_mode(double start_delay, ExactInt trig_count, double width, ExactInt channel = 0);

    /// Per channel, one trigger-by-1 complex array per readout window, in window order.
    using IQColumns = adc::ChannelMap<std::vector<ComplexArray>>;
    /// One demodulated capture on this thread: each channel's first `win_count`
    /// readout windows (times in seconds, t0 after the channel's trigger delay)
    /// packed into seats, filled up to `win_count` seats, readout window k in
    /// frequency slot k. Returns the board's array when `raw_data`, else I + jQ
    /// of every readout window from its own seat and slot. Refused before
    /// anything changes or is sent: AssertionError "频率未设置", KeyError for a
    /// channel without a trigger delay, ValueError for a window of negative
    /// duration or one reaching grid position 1999999, `win_count` above 255,
    /// no seat at all and, when converting, more than 16 windows on a channel,
    /// a channel outside 0..5 or a board with inline windows (`windowsnumber`
    /// 3); a board with a window table of a version other than "v5" (whose
    /// result layout is not decoded); the board's own error for a value that a
    /// channel's mixing tables, window table or command cannot hold; a result
    /// packet longer than the board's link can read (over UDP, more than 127
    /// seats). Only then are the caller's delays of the channels of
    /// `coefficient` turned into nanoseconds (they go to the board as start
    /// delays). Sent and received in its turn at the board, as raw_mode (the
    /// pending reception of IQ stays for startcapture).
    std::variant<IQColumns, Array> demodulation(const adc::ChannelMap<IQChannel>& coefficient,
                                                adc::ChannelMap<double>& trigger_delays, ExactInt shots,
                                                ExactInt win_count, bool raw_data = false);

    // ---- the pending reception of IQ ----
    /// Sends the set-up of the last IQ again to channels 0..5 and starts a new
    /// reception in place of the pending one, in its turn at the board. A
    /// reception still running is waited for first and its result dropped.
    /// Before any IQ: TypeError.
    void retry();
    /// Waits for the pending reception and turns channel `channel`'s readout
    /// windows into an M × K complex array (none when the channel had no
    /// windows). Each channel of one reception is collected once, in any
    /// order, from the same data: the reception is awaited once and its data
    /// stay until the next IQ or retry, or close(). A channel is used up once
    /// the reception has ended with data, also when its conversion fails; a
    /// failed reception raises its error on every call until IQ or retry. No
    /// pending reception, or a channel already collected from it:
    /// AttributeError.
    std::optional<ComplexArray> startcapture(ExactInt channel = 0);

    /// Calls now waiting for the board: for their turn, for the pending
    /// reception, or in startcapture for its result.
    std::size_t waiting() const;

    std::string host;
    infrastructure::LoggerPtr logger;
    std::unique_ptr<adc::vornadc> handle;
    FigurePtr _avg_fig, _demo_fig, _raw_fig;
    /// The pending reception of IQ (with ans, seat2seat and last_iqparams
    /// guarded by pending_mu_), kept while its channels are collected until
    /// the next IQ or retry, or close().
    std::shared_future<Array> f;
    /// The set-up IQ sent last.
    std::optional<IQParams> last_iqparams;
    /// Per channel: logical window index -> number of the hardware window holding it.
    std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> seat2seat;
    /// Per channel: (logical window index, frequency in GHz), in index order.
    std::map<std::int64_t, std::vector<std::pair<std::int64_t, double>>> ans;

private:
    const Array& dataOr(const std::optional<Array>& data, const char* what) const;
    // ValueError "[host] {what}: the demodulated result layout of a "{version}"
    // board is not decoded (only "v5" results are)" on a board of another version.
    void refuseUndecodedLayout(const char* what) const;
    FigurePtr target(const FigurePtr& given, const FigurePtr& own, bool clear);
    static void finish(const FigurePtr& fig, const DrawArgs& draw);

    // A turn at the board; none (the call goes on to the board, which raises)
    // once close() has begun. Released when it goes.
    class BoardTurn {
    public:
        BoardTurn(const BoardTurn&) = delete;
        BoardTurn& operator=(const BoardTurn&) = delete;
        ~BoardTurn();

    private:
        friend class DigitizerDriver;
        explicit BoardTurn(DigitizerDriver* d) : d_(d) {}
        DigitizerDriver* d_;
    };
    // Waits, holding no lock, until no other thread holds the turn and the
    // pending reception has ended, and takes the turn. `what` names the call
    // in its errors; `reception`: the call starts a reception, which must not
    // run beside a capture of this thread (RuntimeError from its log sink).
    [[nodiscard]] BoardTurn takeTurn(const char* what, bool reception);
    // Under pending_mu_: this thread runs the pending reception (it is in one of its log sinks).
    bool inPendingReception() const;
    // close()'s part after the status request, with the calls of this thread counted as the gate says.
    void closeBoard();
    // retry's work in its turn; returns how many stale result packets it dropped.
    std::size_t retryInTurn();
    // In the turn: submits the reception of M packets and makes it the pending one.
    void startReception(std::int64_t M, std::int64_t wid_count, std::int64_t freq_cnt);

    // Every call that uses the board or the pending reception holds a pass
    // from its first step to its last (the reception too), so close() returns
    // only once none is left. A refused call goes on: the closed board raises.
    support::CallGate calls_{"DigitizerDriver"};
    // Guards f, ans, seat2seat, last_iqparams, reception_ and the turn.
    mutable std::mutex pending_mu_;
    std::condition_variable turn_cv_;
    // The thread holding the turn (none: free), and how many calls of it hold
    // it (a capture from a log sink of its own capture).
    std::thread::id turnHolder_;
    std::size_t turnDepth_ = 0;
    // Counts the receptions started: tells whether f still holds the one a caller took.
    std::uint64_t reception_ = 0;
    // The channels startcapture has collected from reception number collectedOf_.
    std::set<std::int64_t> collected_;
    std::uint64_t collectedOf_ = 0;
    std::size_t waiting_ = 0;

public:
    /// The reception pool (declared last: joined first, while every member it uses is still there).
    support::ThreadPool executor{4};
};

}  // namespace selka
