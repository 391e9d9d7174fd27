// DigitizerDriver: opening, the capture forwarders, the synchronous
// demodulation, the turns at the board and the pending reception that IQ starts.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "digitizerdriver.hpp"
#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "readoutseats.hpp"

namespace selka {

using adc::ChannelMap;
using adc::DmoSettings;
using adc::MixingTables;

namespace {

constexpr std::int64_t kGridEnd = 2000000;  // grid positions 0 .. 1999999 (2 ms)
constexpr double kLongestWindow = 4e-6;     // seconds
constexpr std::int64_t kSlots = 16;         // frequency slots per channel
constexpr std::int64_t kConfigured = 6;     // channels 0 .. 5 are configured
constexpr std::int64_t kMostSeats = 255;    // a result packet counts its windows in one byte
constexpr const char* kNoReception = "'NoneType' object has no attribute 'result'";

template <class T>
const T& entryOrFirst(const ChannelMap<T>& map, std::int64_t channel) {
    if (map.empty()) throw IndexError("list index out of range");
    const auto it = map.find(channel);
    return it != map.end() ? it->second : map.begin()->second;
}

// One readout window as it lies on the grid.
struct Placed {
    ReadoutSpan span;
    double freq;   // cycles per ns
    double phase;
};

}  // namespace

// ------------------------------------------------------------------ opening

void DigitizerDriver::open(bool try_readback, std::int64_t retry) {
    {
        const auto pass = calls_.tryEnter();
        handle->open();
        if (!try_readback) return;
        for (std::int64_t attempt = 0; attempt < retry; ++attempt) {
            if (handle->readback()) {
                logger->info("设备初始化成功，可以连接至设备");
                return;
            }
        }
    }
    close();  // out of the call: it waits for the others as any close from outside
    throw ConnectionError("无法连接至设备, 驱动程序关闭");
}

Array DigitizerDriver::raw_mode(double start_delay, double width, ExactInt channel) {
    const auto pass = calls_.tryEnter();
    const auto turn = takeTurn("raw_mode", false);
    return handle->raw_mode(start_delay, width, channel);
}

Array DigitizerDriver::avg_mode(double start_delay, ExactInt trig_count, double width, ExactInt channel) {
    const auto pass = calls_.tryEnter();
    const auto turn = takeTurn("avg_mode", false);
    return handle->avg_mode(start_delay, trig_count, width, trig_count, channel);
}

// ------------------------------------------------------ synchronous demodulation

std::variant<DigitizerDriver::IQColumns, Array> DigitizerDriver::demodulation(
    const ChannelMap<IQChannel>& coefficient, ChannelMap<double>& trigger_delays, ExactInt shots, ExactInt win_count,
    bool raw_data) {
    const auto refuse = [&](const std::string& why) {
        return ValueError(fmt::format("[{}] demodulation: {}", host, why));
    };
    const auto pass = calls_.tryEnter();
    const bool converting = !raw_data;
    if (converting && handle->windowsnumber == 3)
        throw refuse("the board takes its windows inline (windowsnumber 3): its result has no channel axis");
    if (handle->windowsnumber != 3) refuseUndecodedLayout("demodulation");
    if (win_count > kMostSeats) throw refuse(fmt::format("win_count {} is above {}", win_count.value(), kMostSeats));

    // Every check first: the caller's delays change only once the call is sure to reach the board.
    struct Laid {
        std::int64_t channel;
        double delayNs;
        std::vector<Placed> windows;
        ChannelSeats seats;
    };
    std::vector<Laid> laid;
    laid.reserve(coefficient.size());
    const double rate = handle->sampling_rate;
    for (const auto& [channel, params] : coefficient) {
        if (converting && (channel < 0 || channel >= kConfigured))
            throw refuse(fmt::format("channel {} is outside 0..5", channel));
        const auto read = std::min<std::int64_t>(std::max<std::int64_t>(win_count, 0),
                                                 static_cast<std::int64_t>(params.wList.size()));
        if (converting && read > kSlots)
            throw refuse(fmt::format("channel {} has {} readout windows; a result holds {} frequency slots", channel,
                                     read, kSlots));
        Laid ch{channel, 0, {}, {}};
        ch.windows.reserve(static_cast<std::size_t>(read));
        for (std::int64_t i = 0; i < read; ++i) {
            const IQWindow& w = params.wList[static_cast<std::size_t>(i)];
            if (!w.Delta) throw AssertionError("频率未设置");
            const auto delay = trigger_delays.find(channel);
            if (delay == trigger_delays.end()) throw KeyError(std::to_string(channel));
            const std::int64_t winstart = truncToInt((delay->second + w.t0) * 1e9);
            const double deltaw = std::min(w.weight.end - w.weight.begin, kLongestWindow);
            const std::int64_t width = truncToInt(deltaw * rate * 1e9);
            if (width < 0)
                throw refuse(fmt::format("readout window {} of channel {} has a negative duration", i, channel));
            if (winstart >= kGridEnd - 1 - width)
                throw refuse(fmt::format("readout window {} of channel {} covers {} to {}, reaching {}", i, channel,
                                         winstart, winstart + width, kGridEnd - 1));
            ch.windows.push_back({{winstart, width}, *w.Delta / 1e9, w.phase});
        }
        const auto delay = trigger_delays.find(channel);
        if (delay == trigger_delays.end()) throw KeyError(std::to_string(channel));
        ch.delayNs = delay->second * 1e9;
        std::vector<ReadoutSpan> spans;
        spans.reserve(ch.windows.size());
        for (const Placed& p : ch.windows) spans.push_back(p.span);
        ch.seats = packSeats(spans);
        laid.push_back(std::move(ch));
    }

    ChannelMap<DmoSettings> dmo_settings;
    std::int64_t wid_count = -1;
    for (Laid& ch : laid) {
        if (ch.seats.seats.empty()) continue;
        fillSeats(ch.seats.seats, win_count);
        wid_count = std::max<std::int64_t>(wid_count, static_cast<std::int64_t>(ch.seats.seats.size()));
        dmo_settings[ch.channel] = ch.seats.seats;
    }
    if (dmo_settings.empty()) throw ValueError("max() arg is an empty sequence");

    MixTableParameters mix_table_parameters;
    for (const Laid& ch : laid)
        for (const Placed& p : ch.windows)
            mix_table_parameters[ch.channel].push_back(
                {p.freq, p.phase, static_cast<double>(p.span.width), handle->sampling_rate});
    const ChannelMap<MixingTables> tables = generat_mix_table_list(mix_table_parameters);

    // Every channel's packets before sending: the builders refuse a value
    // that does not fit its field before the caller's delays change.
    ChannelMap<double> start_delays = trigger_delays;
    for (const Laid& ch : laid) start_delays[ch.channel] = ch.delayNs;
    const auto packets = handle->demodulationModePackets(tables, start_delays, shots, dmo_settings);
    handle->checkDemodulationReply(wid_count, adc::DemodulationReceiveOptions{}.freq_cnt, "demodulation");

    const auto turn = takeTurn("demodulation", false);  // two receptions never share the board's packets
    for (const Laid& ch : laid) trigger_delays[ch.channel] = ch.delayNs;
    const Array data = handle->demodulationCapture(packets, shots, wid_count);
    if (raw_data) return data;

    IQColumns result;
    for (const Laid& ch : laid) {
        if (ch.windows.empty()) continue;
        auto& columns = result[ch.channel];
        for (std::size_t k = 0; k < ch.windows.size(); ++k) {
            const Array block = data.index({static_cast<std::ptrdiff_t>(ch.seats.seatOf[k]),
                                            static_cast<std::ptrdiff_t>(k), static_cast<std::ptrdiff_t>(ch.channel)});
            if (block.ndim() < 2) throw IndexError("tuple index out of range");
            ComplexArray column = ComplexArray::empty({block.shape()[1], 1});
            complexColumns(std::span(&block, 1), column);
            columns.push_back(std::move(column));
        }
    }
    return result;
}

// ------------------------------------------------------------- the turn

namespace {
// The reception this thread runs, if any: its driver and number.
struct Receiving {
    const DigitizerDriver* driver = nullptr;
    std::uint64_t number = 0;
};
thread_local Receiving tReceiving;
}  // namespace

bool DigitizerDriver::inPendingReception() const {
    return tReceiving.driver == this && tReceiving.number == reception_;
}

// A link's receive drops the packets of other kinds it reads, so the board
// runs one capture at a time: the turn. Its holder holds no lock, so the log
// lines of a capture may reach sinks that call back into the driver; a call
// from there never waits for the call that logged.
DigitizerDriver::BoardTurn DigitizerDriver::takeTurn(const char* what, bool reception) {
    if (handle->executor.onWorker())
        throw RuntimeError(fmt::format(
            "[{}] {}: called from a log line of a board sender, whose capture waits for this thread", host, what));
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(pending_mu_);
    if (turnHolder_ == self) {
        // From a log sink of this thread's own capture: a capture runs inside
        // its turn and has ended before that capture goes on; a reception
        // would receive beside it.
        if (reception)
            throw RuntimeError(fmt::format(
                "[{}] {}: called from a log line of a capture on this thread, whose packets its reception would share",
                host, what));
        ++turnDepth_;
        return BoardTurn(this);
    }
    ++waiting_;
    for (;;) {
        if (calls_.closing()) {
            --waiting_;
            return BoardTurn(nullptr);  // the board is closed: the call raises there
        }
        if (turnHolder_ != std::thread::id{}) {
            turn_cv_.wait(lock);
            continue;
        }
        // The pending reception, unless this thread runs it (its log sink: its receive has ended).
        if (f.valid() && !inPendingReception() && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            const std::shared_future<Array> running = f;
            lock.unlock();
            running.wait();  // no lock: the reception's log sinks may call the driver
            lock.lock();
            continue;
        }
        break;
    }
    --waiting_;
    turnHolder_ = self;
    turnDepth_ = 1;
    return BoardTurn(this);
}

DigitizerDriver::BoardTurn::~BoardTurn() {
    if (!d_) return;
    std::lock_guard lock(d_->pending_mu_);
    if (--d_->turnDepth_ == 0) {
        d_->turnHolder_ = {};
        d_->turn_cv_.notify_all();
    }
}

std::size_t DigitizerDriver::waiting() const {
    std::lock_guard lock(pending_mu_);
    return waiting_;
}

// ------------------------------------------------------- pending reception

void DigitizerDriver::startReception(std::int64_t M, std::int64_t wid_count, std::int64_t freq_cnt) {
    std::lock_guard lock(pending_mu_);
    const std::uint64_t number = ++reception_;
    f = executor
            .submit([this, number, M, wid_count, freq_cnt] {
                // Counted until it has ended: close() waits for it, and a
                // close() from one of its log sinks does not wait for itself.
                const auto pass = calls_.tryEnter();
                tReceiving = {this, number};
                struct Leave {
                    ~Leave() { tReceiving = {}; }
                } leave;
                return demodulation_mode_receive(M, wid_count, freq_cnt);
            })
            .share();
}

void DigitizerDriver::retry() {
    const auto pass = calls_.tryEnter();
    {
        std::lock_guard lock(pending_mu_);
        if (!last_iqparams) throw TypeError("'NoneType' object cannot be interpreted as an integer");
    }
    std::size_t dropped = 0;
    {
        const auto turn = takeTurn("retry", true);  // two receptions never share the board's packets
        dropped = retryInTurn();
    }
    handle->warnDiscarded(dropped);  // out of the turn: the log's sinks may take one
}

std::size_t DigitizerDriver::retryInTurn() {
    std::optional<IQParams> stored;
    {
        // The set-up of the IQ that went last, also one sent while this retry waited.
        std::lock_guard lock(pending_mu_);
        stored.emplace(*last_iqparams);
    }
    const IQParams& p = *stored;
    if (p.channel_cnt > 0 && (p.mix_table.empty() || p.start_delays.empty() || p.dmo_settings.empty()))
        throw IndexError("list index out of range");
    {
        // A retry that fails on its way leaves no earlier capture to be read as its own.
        std::lock_guard lock(pending_mu_);
        f = {};
        ++reception_;
    }
    const std::size_t dropped = handle->discardDemodulationReplies(p.wid_count, p.freq_cnt);  // nothing older answers
    for (std::int64_t c = 0; c < p.channel_cnt; ++c) {
        write_mixtable(entryOrFirst(p.mix_table, c), c);
        demodulation_mode_reg(entryOrFirst(p.start_delays, c), p.M, entryOrFirst(p.dmo_settings, c),
                              {.feedback = p.feedback, .channel = c, .feedback_id = p.feedback_id});
    }
    startReception(p.M, p.wid_count, p.freq_cnt);
    return dropped;
}

std::optional<ComplexArray> DigitizerDriver::startcapture(ExactInt channel) {
    const auto pass = calls_.tryEnter();
    std::shared_future<Array> pending;
    std::uint64_t taken = 0;
    std::vector<std::pair<std::int64_t, double>> windows;
    std::map<std::int64_t, std::int64_t> seats;
    {
        std::lock_guard lock(pending_mu_);
        if (!f.valid() || (collectedOf_ == reception_ && collected_.contains(channel.value())))
            throw AttributeError(kNoReception);
        if (inPendingReception())
            throw RuntimeError(fmt::format(
                "[{}] startcapture: called from a log line of the pending reception, which has no result yet", host));
        pending = f;
        taken = reception_;
        windows = ans[channel];
        if (const auto it = seat2seat.find(channel); it != seat2seat.end()) seats = it->second;
        ++waiting_;
    }
    pending.wait();  // outside the lock: the reception's log sinks may call the driver
    {
        std::lock_guard lock(pending_mu_);
        --waiting_;
    }
    const Array& data = pending.get();  // a failed reception raises here
    {
        // Collected from here on, also when the conversion below fails. A
        // reception that IQ or retry replaced meanwhile is no longer counted.
        std::lock_guard lock(pending_mu_);
        if (reception_ == taken) {
            if (collectedOf_ != taken) {
                collected_.clear();
                collectedOf_ = taken;
            }
            if (!collected_.insert(channel.value()).second) throw AttributeError(kNoReception);  // by another thread meanwhile
        }
    }

    std::optional<ComplexArray> result;
    if (!windows.empty()) {
        std::vector<Array> blocks;
        blocks.reserve(windows.size());
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const auto seat = seats.find(static_cast<std::int64_t>(i));
            if (seat == seats.end()) throw KeyError(std::to_string(i));
            Array block = data.index({static_cast<std::ptrdiff_t>(seat->second),
                                      static_cast<std::ptrdiff_t>(windows[i].first),
                                      static_cast<std::ptrdiff_t>(channel.value())});
            if (block.ndim() < 2) throw IndexError("tuple index out of range");
            if (!blocks.empty() && block.shape()[1] != blocks.front().shape()[1])
                throw ValueError("all the input array dimensions except for the concatenation axis must match exactly");
            blocks.push_back(std::move(block));
        }
        ComplexArray out = ComplexArray::empty({blocks.front().shape()[1], static_cast<std::ptrdiff_t>(blocks.size())});
        complexColumns(blocks, out);
        result = std::move(out);
    }
    return result;
}

}  // namespace selka
