/*
 * Records per-channel bias requests and turns the time-programmed ones into a memory program. Each
 * set request validates on a copy of the registry builder, then updates the per-channel lists and
 * swaps the copy in. timeProgramsOf checks the recorded sequences and makes one cursor per
 * channel. forEachTime walks those cursors in ascending time, and both timeTableOf and
 * compilePrograms consume that walk; compilePrograms appends operations to the ActionTable, whose
 * bytes MemoryPackets later slices into packets.
 */
#include "bdac/bdac_editor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <iterator>

#include "support/errors.hpp"
#include "support/pyfmt.hpp"

namespace selka::bdac {

namespace {
constexpr std::int64_t kCodeMin = -524288;
constexpr std::int64_t kCodeMax = 524287;

void checkLength(double len) {
    if (!std::isfinite(len) || len < 0)
        throw ValueError(fmt::format("segment length {} ns is not a finite number at least 0", floatRepr(len)));
}
}  // namespace

std::int64_t biasEncode(double bias) {
    if (!std::isfinite(bias)) throw ValueError(fmt::format("bias {} V is not a finite number", floatRepr(bias)));
    // 0xFFFFF / 10 is 104857.5 codes per volt; subtracting 0.000001 moves an exact half just below
    // it, so 1 V gives 104857.499999, rounded to 104857.
    const double q = 0xFFFFF / 10.0 * bias - 0.000001;
    // Far outside the code range the rounding itself could not hold the result.
    const std::int64_t code = std::fabs(q) < 1e15 ? roundHalfEven(q) : (q < 0 ? kCodeMin - 1 : kCodeMax + 1);
    if (code < kCodeMin || code > kCodeMax)
        throw ValueError(fmt::format("bias {} V is outside -5 V to +5 V (code {} beyond {}..{})", floatRepr(bias),
                                     code, kCodeMin, kCodeMax));
    return code;
}

namespace detail {

std::vector<std::int64_t> checkedTimeProgram(const std::vector<double>& biases, const std::vector<double>& time_lens) {
    // Lengths are checked before the count and the voltages, and every voltage, surplus ones
    // included, is encoded, so any refusal comes before the caller changes state.
    for (const double len : time_lens) checkLength(len);
    if (biases.size() < time_lens.size())
        throw ValueError(
            fmt::format("{} bias values for {} segment lengths: each segment needs one", biases.size(), time_lens.size()));
    std::vector<std::int64_t> codes;
    codes.reserve(biases.size());
    for (const double v : biases) codes.push_back(biasEncode(v));
    return codes;
}

infrastructure::LoggerPtr editorLogger(const infrastructure::BoardOptions& kwargs) {
    infrastructure::LoggerPtr logger = kwargs.logger ? kwargs.logger : infrastructure::getLogger("BDAC_Editor").second;
    check(logger != nullptr, "the logger module returned no logger");
    logger->setLevel(kwargs.log_level.value_or(infrastructure::LogLevel("INFO")));
    return logger;
}

}  // namespace detail

namespace detail {

TimePrograms timeProgramsOf(std::int64_t channels_count, const DynamicBiases& dynamic_biases,
                            const DynamicTimeLens& dynamic_time_lens) {
    TimePrograms programs;
    for (std::int64_t i = 0; i < channels_count; ++i) {
        const auto idx = static_cast<std::size_t>(i);
        if (idx >= dynamic_time_lens.size()) throw IndexError("list index out of range");
        // A channel with no recorded lengths is skipped, but one with lengths and no codes raises
        // TypeError.
        if (!dynamic_time_lens[idx]) continue;
        const auto& lens = *dynamic_time_lens[idx];
        if (idx >= dynamic_biases.size()) throw IndexError("list index out of range");
        if (!dynamic_biases[idx]) throw TypeError("'NoneType' object is not subscriptable");
        const auto& codes = *dynamic_biases[idx];
        double total = 0;
        for (std::size_t j = 0; j < lens.size(); ++j) {
            checkLength(lens[j]);
            if (j >= codes.size()) throw IndexError("list index out of range");
            total += lens[j];
        }
        // end_time is the largest total over all channels, including those with an empty length
        // list, which get no cursor.
        if (programs.end_time < total) programs.end_time = total;
        if (!lens.empty()) {
            programs.any = true;
            // Cursors are added in channel order, which keeps every time entry sorted by channel.
            programs.cursors.push_back({i + 1, &lens, &codes});
        }
    }
    return programs;
}

void forEachTime(TimePrograms& programs, const std::function<void(double, const TimeEntry&)>& visit) {
    if (!programs.any) return;
    auto& cursors = programs.cursors;
    TimeEntry entry;
    bool endSeen = false;
    for (;;) {
        // Lengths are at least 0, so each channel's start times never decrease:
        // the table in time order is a merge of the channels' sequences.
        bool found = false;
        double time = 0;
        for (const auto& c : cursors)
            if (c.j < c.lens->size() && (!found || c.tick < time)) {
                time = c.tick;
                found = true;
            }
        if (!found) break;
        entry.clear();
        for (auto& c : cursors) {
            // Only cursors whose next segment starts at this time contribute. With lengths [0, 5],
            // time 0 emits segment 1's code because segment 0 has no duration; a zero-length last
            // segment is still emitted.
            if (c.j >= c.lens->size() || c.tick != time) continue;
            // Later segments that start at the same time replace this one's code.
            while (c.j + 1 < c.lens->size() && c.tick + (*c.lens)[c.j] == c.tick) ++c.j;
            entry.emplace_back(c.channel, (*c.codes)[c.j]);
            c.tick += (*c.lens)[c.j];
            ++c.j;
        }
        // The end time's entry is replaced by an empty one.
        if (time == programs.end_time) {
            endSeen = true;
            entry.clear();
        }
        visit(time, entry);
    }
    // Reached when no segment starts at the end time. Example: channel 1 lengths [10, 20] and
    // channel 2 [10] visit 0 with both channels, 10 with channel 1 only, then 30 empty.
    if (!endSeen) visit(programs.end_time, TimeEntry{});
}

TimeTable timeTableOf(TimePrograms programs) {
    // Keys in time order with the lowest channel starting there, then put in
    // order of first insertion: by that channel, times ascending within it.
    // The end time keeps the place of an existing key, else comes last.
    struct Key {
        std::int64_t firstChannel;
        double time;
        TimeEntry entry;
    };
    std::vector<Key> keys;
    // kEndOnly sorts an end time that no segment starts at after every real channel.
    const std::int64_t kEndOnly = std::numeric_limits<std::int64_t>::max();
    std::int64_t endChannel = kEndOnly;
    // The end entry is emptied, so its first channel is read before forEachTime clears it.
    for (const auto& c : programs.cursors) {
        double t = 0;
        for (std::size_t j = 0; j < c.lens->size(); ++j) {
            if (t == programs.end_time) {
                endChannel = std::min(endChannel, c.channel);
                break;
            }
            t += (*c.lens)[j];
        }
    }
    forEachTime(programs, [&](double time, const TimeEntry& entry) {
        // Every other time has a non-empty entry, since some cursor started there, so front() is
        // its lowest channel.
        const std::int64_t first = time == programs.end_time ? endChannel : entry.front().first;
        keys.push_back({first, time, entry});
    });
    // Stable, so times sharing a first channel stay ascending. Channel 1 [10, 20] and channel 2
    // [5] give keys 0 (1), 5 (2), 10 (1), 30 (end), ordered 0, 10, 5, 30.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const Key& a, const Key& b) { return a.firstChannel < b.firstChannel; });
    TimeTable table;
    table.reserve(keys.size());
    for (auto& k : keys) table.emplace_back(k.time, std::move(k.entry));
    return table;
}

void compilePrograms(ActionTable& table, TimePrograms& programs) {
    table.insertOpt(action_table::NOP, 0);
    double last_time = 0;
    forEachTime(programs, [&](double time, const TimeEntry& entry) {
        const double delay = time - last_time;
        // Every cursor starts at 0 and times arrive ascending, so only the first time, 0, gets no
        // delay.
        if (delay > 0) {
            table.insertDelay(delay);
            last_time = time;
        }
        std::int64_t enable = 0;
        for (const auto& [channel, code] : entry) {
            table.insertOpt(channel, code);
            // Channel 1 is bit 0, so channels 1 and 3 give enable 5; the 1..63 bound keeps the
            // shift inside int64.
            if (channel >= 1 && channel <= 63) enable |= std::int64_t{1} << (channel - 1);
        }
        // The end entry is empty, so the last time adds only its delay and no OUTPUT before FINAL.
        if (!entry.empty()) table.insertEnable(enable);
    });
    table.insertFinal();
}

}  // namespace detail

MemoryPackets::MemoryPackets(const ActionTable& table, const std::int64_t* mem_ad_start)
    : table_(&table), mem_ad_start_(mem_ad_start) {}

std::optional<Bytes> MemoryPackets::next() {
    if (!started_) {
        // Read here rather than in the constructor, so the start byte is the value seen at the
        // first next() call.
        const std::int64_t start = mem_ad_start_ ? *mem_ad_start_ : 0;
        if (start < 0) throw OverflowError("can't convert negative int to unsigned");
        if (start > 255) throw OverflowError("int too big to convert");
        content_ = table_->getOptTableBytes();
        start_ = static_cast<std::uint8_t>(start);
        started_ = true;
    }
    if (sent_ >= content_.size()) return std::nullopt;
    Bytes pkt(1 + kChunk, 0);
    pkt[0] = start_;
    const std::size_t n = std::min(kChunk, content_.size() - sent_);
    // The last packet copies only what is left and keeps zeros after it; 10 operations (30 bytes)
    // give one packet ending in 738 zeros.
    std::copy_n(content_.begin() + static_cast<std::ptrdiff_t>(sent_), n, pkt.begin() + 1);
    // Advances by a full chunk, so once past the end the next call returns nothing; 256 operations
    // fill exactly one packet, 257 need two.
    sent_ += kChunk;
    return pkt;
}

// The lists start at eight entries whatever channels_count holds; reset() resizes them to
// channels_count.
BDACEditor::BDACEditor(const infrastructure::BoardOptions& kwargs)
    : modes(8, 0),
      outputs(8, true),
      biases(8, 0),
      dynamic_biases(8),
      dynamic_time_lens(8),
      bdac_regbank(kwargs),
      bdac_reset(kwargs),
      opt_table(),
      logger(detail::editorLogger(kwargs)) {}

std::size_t BDACEditor::slot(std::int64_t ch) const {
    return detail::channelSlot(ch, modes, outputs, biases, dynamic_biases, dynamic_time_lens);
}

void BDACEditor::setMode(ExactInt ch, ExactInt mode) {
    channelCheck(*logger, channels_count, "setMode", ch, [&] {
        const std::size_t i = slot(ch);
        BDACRegbank next = bdac_regbank;  // written in full before anything changes
        next.setChannel(ch.value());
        next.setMode(mode.value());
        // The list changes and the swap come after every builder call, so a refused mode leaves
        // everything as it was.
        modes[i] = mode;
        bdac_regbank = std::move(next);
    });
}

void BDACEditor::setBias(ExactInt ch, double bias) {
    channelCheck(*logger, channels_count, "setBias", ch, [&] {
        const std::size_t i = slot(ch);
        // The voltage is encoded before the builder is copied, so an out-of-range bias fails
        // first.
        const std::int64_t code = biasEncode(bias);
        BDACRegbank next = bdac_regbank;
        next.setChannel(ch.value());
        next.setMode(2);
        next.setBias(code);
        modes[i] = 2;
        biases[i] = code;
        bdac_regbank = std::move(next);
    });
}

void BDACEditor::setDynamicBias(ExactInt ch, const std::vector<double>& biases_, const std::vector<double>& time_lens,
                                ExactInt trigger_times) {
    channelCheck(*logger, channels_count, "setDynamicBias", ch, [&] {
        const std::size_t i = slot(ch);
        std::vector<std::int64_t> codes = detail::checkedTimeProgram(biases_, time_lens);
        BDACRegbank next = bdac_regbank;
        next.setTriggerTimes(trigger_times.value());
        next.setChannel(ch.value());
        next.setMode(1);
        std::vector<double> lens = time_lens;
        // single_channel becomes the start byte of later memory packets.
        single_channel = ch;
        dynamic_biases[i] = std::move(codes);
        dynamic_time_lens[i] = std::move(lens);
        modes[i] = 1;
        bdac_regbank = std::move(next);
    });
}

void BDACEditor::setOutput(ExactInt ch, bool output) {
    channelCheck(*logger, channels_count, "setOutput", ch, [&] {
        const std::size_t i = slot(ch);
        if (output) {
            outputs[i] = true;
            // Switching on only records the flag; the registry command is untouched.
            return;
        }
        BDACRegbank next = bdac_regbank;
        next.setChannel(ch.value());
        next.setMode(0);
        outputs[i] = false;
        modes[i] = 0;
        bdac_regbank = std::move(next);
    });
}

void BDACEditor::reset() {
    // A negative channels_count empties the lists instead of failing.
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(channels_count, 0));
    modes.assign(n, 0);
    outputs.assign(n, true);
    biases.assign(n, 0);
    dynamic_biases.assign(n, std::nullopt);
    dynamic_time_lens.assign(n, std::nullopt);
}

TimeTable BDACEditor::makeTimeTable() {
    TimeTable table = detail::timeTableOf(detail::timeProgramsOf(channels_count, dynamic_biases, dynamic_time_lens));
    // Reached only when the build succeeded; a thrown error keeps the requests.
    reset();
    return table;
}

bool BDACEditor::compile() {
    opt_table.reset();
    detail::TimePrograms programs = detail::timeProgramsOf(channels_count, dynamic_biases, dynamic_time_lens);
    // The requests are restored before the program is built, as makeTimeTable
    // does; the moved lists keep the programs' cursors valid.
    const DynamicBiases codes = std::move(dynamic_biases);
    const DynamicTimeLens lens = std::move(dynamic_time_lens);
    reset();
    // The lists are already reset here, so a false return also clears the requests and leaves the
    // action table empty.
    if (!programs.any) return false;
    detail::compilePrograms(opt_table, programs);
    return true;
}

}  // namespace selka::bdac
