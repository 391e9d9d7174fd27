/*
 * Replays a parsed jump table over SRAM sample data to produce a sampled waveform and a list of
 * timed events, and can plot the result. The constructor loads the SRAM rows, parses the
 * jump-table file and copies its counters as the loop maxima; reg sets the run parameters. run
 * calls play twice. A counting pass works on copies of the state and enforces the address and
 * entry limits; a playing pass then updates the members and emits eight samples per address, 0.5
 * apart, with the clock advancing 4 per address. preview plots what run returns.
 */
#include "seqtable/simulator.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "support/errors.hpp"
#include "support/oserror.hpp"
#include "support/plot.hpp"

namespace selka::seqtable {

namespace plt = support::plot;
using namespace simulator_events;

namespace {

// Figures of a process that plays tables label negative numbers with the
// plain hyphen-minus.
const bool kPlainMinus = [] {
    // This runs once during static initialisation and changes a process-wide plot setting.
    plt::rcParams().axes_unicode_minus = false;
    return true;
}();

// The sample table starts with this many all-zero rows, so row r of the data file plays at address
// 64 + r and addresses 0-63 play zeros.
constexpr std::int64_t kReservedRows = 64;

// Returns the little-endian unsigned value of n bytes at offset at: bytes 0x34, 0x12 with n = 2
// give 0x1234. A short view raises IndexError.
std::int64_t le(ByteView b, std::size_t at, std::size_t n) {
    if (b.size() < at + n) throw IndexError("index out of range");
    std::int64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::int64_t>(b[at + i]) << (8 * i);
    return v;
}

enum class Op : std::uint8_t { Nop, End, Trig, Idle, Fiber0, Fiber1, Jump, Cycle, Other };

// An entry decoded once per run.
struct Step {
    Op op;
    // r0 and r1 take the first two values of the decoded res, or 0 where a value is absent.
    std::int64_t from, to, r0, r1;
};

// Only exact type strings map to an Op. CHECK and WAVE keep their full decoded text as type and
// become Other, as does any unknown kind, while both loop kinds share CYCLE.
Step compact(const Decoded& d) {
    Op op = Op::Other;
    if (d.type == "NOP") op = Op::Nop;
    else if (d.type == "END") op = Op::End;
    else if (d.type == "TRIG") op = Op::Trig;
    else if (d.type == "IDLE") op = Op::Idle;
    else if (d.type == "FIBER0") op = Op::Fiber0;
    else if (d.type == "FIBER1") op = Op::Fiber1;
    else if (d.type == "JUMP") op = Op::Jump;
    else if (d.type == "CYCLE") op = Op::Cycle;
    return {op, d.fromAddress, d.toAddress, d.res.size() > 0 ? d.res[0] : 0, d.res.size() > 1 ? d.res[1] : 0};
}

}  // namespace

simulator::simulator(const std::filesystem::path& sramFile, const std::filesystem::path& seqtableFile) {
    (void)kPlainMinus;
    // parseSram yields the path of the sample data file that _loadSramTable reads.
    const auto dataFile = sram.parseSram(sramFile);
    _loadSramTable(dataFile);
    seqtable.parseSeqtable(seqtableFile);
    // The loop maxima come from the jump-table file's header and are fixed for the simulator's
    // lifetime.
    counters_max = seqtable.counters;
}

void simulator::reg(std::int64_t mode_, std::int64_t numCycle_, std::int64_t numDelay_, std::int64_t jIndex_,
                    std::int64_t sramAdrTrig_, std::int64_t startDelay_) {
    // A mode below 1 becomes 1; run accepts only modes 1 and 3.
    mode = mode_ < 1 ? 1 : mode_;
    numCycle = numCycle_;
    numDelay = numDelay_;
    jIndex = jIndex_;
    sramAdrTrig = sramAdrTrig_;
    startDelay = startDelay_;
}

void simulator::_loadSramTable(const std::filesystem::path& sramDataFile) {
    std::FILE* f = std::fopen(sramDataFile.c_str(), "rb");
    if (f == nullptr) selka::raiseOsError(errno, sramDataFile);
    std::vector<std::int16_t> table(static_cast<std::size_t>(kReservedRows) * 8, 0);
    std::uint8_t chunk[16];
    std::size_t got = 0;
    errno = 0;
    // Each 16-byte chunk is one row of eight little-endian 16-bit samples, appended after the
    // reserved rows.
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        for (std::size_t k = 0; k < 8; ++k) {
            std::int16_t v = 0;
            // In a final chunk of 5 bytes, samples 0 and 1 come from full pairs, sample 2 is byte
            // 4 sign-extended (0xFF gives -1), and samples 3-7 stay 0, so every row holds eight
            // samples.
            if (2 * k + 1 < got) v = static_cast<std::int16_t>(chunk[2 * k] | chunk[2 * k + 1] << 8);
            else if (2 * k < got) v = static_cast<std::int8_t>(chunk[2 * k]);
            table.push_back(v);
        }
        // A short chunk can only be the last one, so reading stops there.
        if (got < sizeof chunk) break;
    }
    const bool failed = std::ferror(f) != 0;
    // errno is saved before fclose, which may change it.
    const int err = errno;
    std::fclose(f);
    if (failed) selka::raiseOsError(err != 0 ? err : EIO, sramDataFile);
    // sramTable changes only after a complete read.
    sramTable = std::move(table);
}

std::int64_t simulator::sample(std::int64_t address, int k) const {
    // Addresses outside the table read as 0.
    if (address < 0 || address >= sramRows()) return 0;
    return sramTable[static_cast<std::size_t>(address * 8 + k)];
}

// Samples are stamped from the member timer. For example, starting at timer 0, addresses 2-3 give
// times 0-3.5 and 4-7.5 and leave timer at 8.
std::vector<Tick> simulator::_getTicks(std::int64_t startAddress, std::int64_t endAddress) {
    std::vector<Tick> out;
    for (std::int64_t a = startAddress; a <= endAddress; ++a) {
        const double t = timer;
        for (int k = 0; k < 8; ++k) out.push_back({t + 0.5 * k, sample(a, k)});
        timer += 4.0;
    }
    return out;
}

// The type comes from the prefix of the decoded text. res holds IDLE's count (the word above its
// kind nibble), JUMP's target from bytes 7-8, CYCLE's target byte and counter number (byte 6 >>
// 4), or the FIBER data. Other kinds keep their text as type and an empty res.
Decoded simulator::decode(ByteView opt) {
    if (opt.size() < 9) throw IndexError("index out of range");
    const std::string text = Seqtable::decode(opt.subspan(6, 3));
    Decoded d{text, le(opt, 0, 3), le(opt, 3, 3), {}};
    const std::int64_t word = le(opt, 6, 3);
    if (text.rfind("IDLE:", 0) == 0) {
        d.type = "IDLE";
        d.res = {word >> 4};
    } else if (text.rfind("JUMP->", 0) == 0) {
        d.type = "JUMP";
        d.res = {opt[7] + 256 * static_cast<std::int64_t>(opt[8])};
    } else if (text.rfind("CYCLE=", 0) == 0) {
        d.type = "CYCLE";
        d.res = {opt[7], opt[6] >> 4};
    } else if (text == "FIBER0" || text == "FIBER1") {
        d.res = {word >> 4};
    }
    return d;
}

template <bool Play>
std::int64_t simulator::play(std::vector<Tick>* data, std::vector<Event>* events) {
    std::vector<Step> steps;
    steps.reserve(static_cast<std::size_t>(seqtable.length()));
    // Every entry is decoded once up front; the loop then reaches steps by jump-table index.
    for (std::int64_t i = 0; i < seqtable.length(); ++i) steps.push_back(compact(decode(seqtable.view(i))));
    // guard counts, per entry, the backward jumps it has taken. It lives for this call only and is
    // not reset between passes.
    std::vector<std::int64_t> guard(steps.size(), 0);

    // The counting pass works on copies; the playing pass on the members
    // themselves, so an error leaves them as they were at that moment.
    Counters localCounters = counters;
    std::int64_t localPointer = sramPointer, localEntry = jumpEntry;
    double localTimer = timer;
    Counters& ctr = Play ? counters : localCounters;
    std::int64_t& pointer = Play ? sramPointer : localPointer;
    std::int64_t& entry = Play ? jumpEntry : localEntry;
    double& clock = Play ? timer : localTimer;

    std::int64_t addresses = 0, executed = 0;
    const std::int64_t rows = sramRows();
    const std::int16_t* table = sramTable.data();
    // Rows outside the table play these zeros, just as sample() returns 0 for them.
    static const std::int16_t zeros[8] = {};
    // Plays addresses first to last inclusive; when last < first, nothing plays.
    auto playRange = [&](std::int64_t first, std::int64_t last) {
        if (last < first) return;
        const std::int64_t n = last - first + 1;
        if constexpr (!Play) {
            // Comparing against the remaining room avoids overflowing addresses + n. Only the
            // counting pass checks the limits; the playing pass does not.
            if (n > max_addresses - addresses)
                throw ValueError(fmt::format("simulator.run: 播放的地址数超出上限max_addresses={}", max_addresses));
            addresses += n;
            clock += 4.0 * static_cast<double>(n);
        } else {
            for (std::int64_t a = first; a <= last; ++a) {
                const std::int16_t* row = a >= 0 && a < rows ? table + a * 8 : zeros;
                const double t = clock;
                for (int k = 0; k < 8; ++k) data->push_back({t + 0.5 * k, row[k]});
                clock += 4.0;
            }
        }
    };
    // Plays one address `times` times; IDLE uses it.
    auto playRepeat = [&](std::int64_t address, std::int64_t times) {
        if (times <= 0) return;
        if constexpr (!Play) {
            if (times > max_addresses - addresses)
                throw ValueError(fmt::format("simulator.run: 播放的地址数超出上限max_addresses={}", max_addresses));
            addresses += times;
            clock += 4.0 * static_cast<double>(times);
        } else {
            const std::int16_t* row = address >= 0 && address < rows ? table + address * 8 : zeros;
            for (std::int64_t i = 0; i < times; ++i) {
                const double t = clock;
                for (int k = 0; k < 8; ++k) data->push_back({t + 0.5 * k, row[k]});
                clock += 4.0;
            }
        }
    };
    auto event = [&](std::string text, int kind) {
        if constexpr (Play) events->push_back({clock, std::move(text), kind});
    };
    // Every entry fetch is bounds-checked, and in the counting pass each fetch also counts toward
    // max_entries.
    auto at = [&](std::int64_t i) -> const Step& {
        if (i < 0 || i >= static_cast<std::int64_t>(steps.size())) throw IndexError("list index out of range");
        if constexpr (!Play) {
            if (++executed > max_entries)
                throw ValueError(fmt::format("simulator.run: 执行的指令数超出上限max_entries={}", max_entries));
        }
        return steps[static_cast<std::size_t>(i)];
    };

    // Each pass restarts at entry 0 and address 0. The clock and loop counters carry over from
    // earlier passes and, in the playing pass, from earlier runs.
    for (std::int64_t pass = 0; pass < numCycle; ++pass) {
        entry = 0;
        pointer = 0;
        if (startDelay > 0) {
            event(fmt::format("Delay {} cycles", startDelay), DELAY);
            // startDelay advances the clock directly, without emitting samples.
            clock += static_cast<double>(startDelay);
        }
        const Step* s = &at(entry);
        for (;;) {
            // A NOP plays only its from address. For other kinds, every address from the pointer
            // up to the entry's from address plays; pointer 21 and from 30, for example, play
            // addresses 21-30.
            if (s->op == Op::Nop) pointer = s->from;
            playRange(pointer, s->from);
            // to is the resume point for the kinds that don't overwrite it below: JUMP, a looping
            // CYCLE and Other.
            pointer = s->to;
            entry += 1;
            bool endPass = false;
            switch (s->op) {
                case Op::Nop: pointer = s->to + 1; break;
                case Op::End:
                    // END resumes two addresses past to and ends the pass.
                    pointer = s->to + 2;
                    event("End", END);
                    endPass = true;
                    break;
                case Op::Trig:
                    pointer = s->to + 1;
                    event("TRIG", TRIG);
                    break;
                case Op::Idle:
                    event(fmt::format("IDLE {} cycles", s->r0), IDLE);
                    // The pointer is still `to` here, so IDLE repeats that address r0 times before
                    // moving past it.
                    playRepeat(pointer, s->r0);
                    pointer = s->to + 1;
                    break;
                case Op::Fiber0:
                case Op::Fiber1:
                    pointer = s->to + 1;
                    event(fmt::format("Fiber{}: {}", s->op == Op::Fiber0 ? 0 : 1, s->r0), FIBER);
                    break;
                case Op::Jump: {
                    // self is this JUMP's index, because entry has already advanced. A target at
                    // or before it is counted: the jump is taken 49 times, the 50th arrival falls
                    // through with the count reset and an event logged. Forward jumps are always
                    // taken.
                    const std::int64_t target = s->r0, self = entry - 1;
                    if (target < entry) {
                        auto& g = guard[static_cast<std::size_t>(self)];
                        if (++g < 50) {
                            entry = target;
                        } else {
                            g = 0;
                            event(fmt::format("JUMP：检测到[Jump Entry:{}]处有死循环JUMP指令，循环50次跳出", self), JUMP);
                        }
                    } else {
                        entry = target;
                    }
                    break;
                }
                case Op::Cycle: {
                    // r1 is the counter number and r0 the target. Below max - 1 the counter rises
                    // and the loop jumps back; otherwise the counter resets to 0 and play resumes
                    // at from + 1. With a maximum of 3 the counter goes 0→1, 1→2, then resets, so
                    // the body plays 3 times.
                    const std::int64_t c = s->r1;
                    if (c < 0 || c >= static_cast<std::int64_t>(ctr.size())) throw IndexError("list index out of range");
                    auto& value = ctr[static_cast<std::size_t>(c)];
                    if (value < counters_max[static_cast<std::size_t>(c)] - 1) {
                        value += 1;
                        entry = s->r0;
                    } else {
                        value = 0;
                        pointer = s->from + 1;
                    }
                    break;
                }
                // CHECK, WAVE and unknown kinds only move on to the next entry.
                case Op::Other: break;
            }
            if (endPass) break;
            s = &at(entry);
        }
    }
    // Only the counting pass adds to this; the playing pass returns 0.
    return addresses;
}

std::pair<std::vector<Tick>, std::vector<Event>> simulator::run() {
    if (mode != 1 && mode != 3) throw ValueError("暂不支持的模式");
    std::vector<Tick> data;
    std::vector<Event> events;
    // A counting pass first: it enforces the limits before anything grows
    // and sizes the data list once, so playing allocates nothing per sample.
    std::int64_t addresses = -1;
    try {
        // A ValueError, which the limits raise, propagates before any member has changed.
        addresses = play<false>(nullptr, nullptr);
    } catch (const ValueError&) {
        throw;
    } catch (const Error&) {
        // Other errors are raised again by the playing pass, at the same
        // point, with the state the caller is to see.
    }
    // addresses stays -1 when the counting pass raised another error, and then nothing is
    // reserved.
    if (addresses > 0) data.reserve(static_cast<std::size_t>(addresses) * 8);
    play<true>(&data, &events);
    return {std::move(data), std::move(events)};
}

void simulator::preview(bool annotate) {
    auto [data, tips] = run();
    std::vector<double> x, y;
    x.reserve(data.size());
    y.reserve(data.size());
    for (const auto& t : data) {
        x.push_back(t.time);
        y.push_back(static_cast<double>(t.sample));
    }
    plt::figure(12, 6);
    plt::plot(x, y);
    plt::title("Preview", {.size = 18.0});
    plt::xlabel("time ticks (ns)", {.size = 14.0, .family = "sans-serif", .style = "italic"});
    plt::ylabel("value", {.size = std::string("x-large"), .family = "sans-serif"});
    plt::tick_params('x', 10.0);
    // An empty result raises only after the figure and labels are set up.
    if (x.empty()) throw IndexError("list index out of range");
    const double start = x.front(), end = x.back();
    // The x ticks step through the time range in tenths, from the first sample time.
    plt::xticks(plt::arange(start, end, (end - start) / 10));
    // The y ticks are fixed, every 2000 from -36000, whatever the data's range.
    plt::yticks(plt::arange(-36000, 36000, 2000));
    if (annotate) {
        for (const auto& e : tips) {
            // Each event label sits at its time at height 31500, offset by (-40, 100).
            plt::annotate({.text = e.text, .x = e.time, .y = 31500, .dx = -40, .dy = 100, .fontsize = 10.0});
        }
    }
    plt::tight_layout();
    plt::show();
}

}  // namespace selka::seqtable
