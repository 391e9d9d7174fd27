#pragma once
// The bias DAC instruction editor of the current protocol: records static and
// time-programmed bias requests per channel, fills the single-channel registry
// command, and compiles the time programs into the memory program and its
// 769-byte memory packets. Also what both editors share: the bias code of a
// voltage, the channel check, the time table and the memory packets.
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/errors.hpp"

#include "bdac/action_table.hpp"
#include "bdac/bdac_regbank.hpp"
#include "bdac/bdac_reset.hpp"
#include "infrastructure/VornLogHandlers.hpp"
#include "infrastructure/builderargs.hpp"
#include "infrastructure/options.hpp"

namespace selka::bdac {

namespace bdac_editor {
// Names this module works with: the operation codes and the field offsets of
// the registry and reset commands.
using action_table::DELAY;
using action_table::FINAL;
using action_table::NOP;
using action_table::OUTPUT;
using bdac_regbank::BIAS;
using bdac_regbank::CHANNELBASE;
using bdac_regbank::MODEBASE;
using bdac_regbank::TRIGGER_TIMES;
using bdac_reset::NUMOFCYCLES;
using bdac_reset::READBACK;
using bdac_reset::RESET;
}  // namespace bdac_editor

/// Bias code of `bias` volts: round(0xFFFFF / 10 * bias - 0.000001), half to
/// even, so +5 V gives 524287 and -5 V gives -524288. A voltage that is not
/// finite, or whose code falls outside -524288..524287, raises ValueError.
std::int64_t biasEncode(double bias);
/// A flag is not a voltage.
template <std::same_as<bool> B>
std::int64_t biasEncode(B) = delete;

/// Runs `request` when 1 <= ch <= channels_count. Otherwise logs at info level
/// "[name]: 通道值参数值[ch]超出范围[1,channels_count]，跳过过本次设置" and
/// changes nothing; the caller gets no other sign of the skip.
template <class F>
void channelCheck(infrastructure::Logger& logger, std::int64_t channels_count, std::string_view name,
                  std::int64_t ch, F&& request) {
    if (1 <= ch && ch <= channels_count) {
        std::forward<F>(request)();
        return;
    }
    logger.info(fmt::format("[{}]: 通道值参数值[{}]超出范围[1,{}]，跳过过本次设置", name, ch, channels_count));
}

/// Bias codes that take effect at one time, by channel number (1..8) in ascending order.
using TimeEntry = std::vector<std::pair<std::int64_t, std::int64_t>>;
/// Segment start times in ns, in order of first insertion, each with its entry.
/// When not empty, the end time (the largest total length) is a key whose entry is empty.
using TimeTable = std::vector<std::pair<double, TimeEntry>>;

/// Per-channel time programs as the editors record them (list index = channel - 1).
using DynamicBiases = std::vector<std::optional<std::vector<std::int64_t>>>;
using DynamicTimeLens = std::vector<std::optional<std::vector<double>>>;

namespace detail {
/// One channel's time program, walked in time order.
struct ProgramCursor {
    std::int64_t channel;
    const std::vector<double>* lens;
    const std::vector<std::int64_t>* codes;
    std::size_t j = 0;  ///< next segment
    double tick = 0;    ///< start time of segment j
};
/// The time programs of channels 1..channels_count, checked. The cursors
/// point into the lists they were made from, which must outlive them.
struct TimePrograms {
    std::vector<ProgramCursor> cursors;
    double end_time = 0;  ///< the largest total length
    bool any = false;     ///< some segment exists: the time table is not empty
};
/// Checks the recorded programs in channel and segment order: a length that is
/// not a finite number of ns at least 0 raises ValueError, a channel with fewer
/// codes than lengths IndexError.
TimePrograms timeProgramsOf(std::int64_t channels_count, const DynamicBiases& dynamic_biases,
                            const DynamicTimeLens& dynamic_time_lens);
/// Calls visit(time, entry) for every time of the time table in ascending
/// order, the end time last with an empty entry. Channels whose segments start
/// at the same time share the entry (ascending channels); a segment starting
/// where the same channel's previous one started replaces its code.
void forEachTime(TimePrograms& programs, const std::function<void(double, const TimeEntry&)>& visit);
/// The time table, keys in order of first insertion (a channel's times after
/// those of the channels below it).
TimeTable timeTableOf(TimePrograms programs);
/// Appends the memory program to `table`: NOP, then for each time the delay
/// since the previous time, the entry's bias operations and one OUTPUT with the
/// entry's channel bits, then FINAL. Needs a program with `any` set.
void compilePrograms(ActionTable& table, TimePrograms& programs);
}  // namespace detail

/// The memory packets of a compiled program, cut lazily: 769 bytes each, the
/// start byte then the next 768 bytes of the encoded table, the last packet
/// zero-filled; none for an empty table. The table's bytes and the start byte
/// are taken once, when the first packet is asked for; the table (and the
/// start byte's source) must live until then. A start byte outside 0..255
/// raises OverflowError at that point.
class MemoryPackets {
public:
    static constexpr std::size_t kChunk = 768;

    /// Packets of `table` with the start byte read from `*mem_ad_start`, or 0 when it is null.
    MemoryPackets(const ActionTable& table, const std::int64_t* mem_ad_start);

    /// The next packet, or nothing once all were produced.
    std::optional<Bytes> next();

    /// Input iteration over the remaining packets; begin() asks for the first one.
    class iterator {
    public:
        using value_type = Bytes;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(MemoryPackets* packets) : packets_(packets) { ++*this; }
        const Bytes& operator*() const { return *current_; }
        iterator& operator++() {
            current_ = packets_->next();
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const { return !current_.has_value(); }

    private:
        MemoryPackets* packets_ = nullptr;
        std::optional<Bytes> current_;
    };
    iterator begin() { return iterator(this); }
    std::default_sentinel_t end() const { return {}; }

private:
    const ActionTable* table_;
    const std::int64_t* mem_ad_start_;
    bool started_ = false;
    Bytes content_;
    std::uint8_t start_ = 0;
    std::size_t sent_ = 0;
};

/// The instruction editor of a bias DAC board of the current protocol.
///
/// Channels are 1..8 (list index channel - 1); a request for another channel
/// is skipped by channelCheck. Every request checks all its values before it
/// changes anything, so a refused request leaves the lists and the registry
/// command as they were. Apart from switching an output on, a request also
/// writes the channel and its fields into the registry command at once.
class BDACEditor {
public:
    using ExactInt = infrastructure::ExactInt;

    /// An editor with eight channels, all modes 0, outputs on, biases 0, no time
    /// programs, and `single_channel` 1. The builders get a copy of `kwargs`.
    /// The logger is `kwargs.logger`, else the logger module's "BDAC_Editor";
    /// its level is set to `kwargs.log_level`, "INFO" when absent (also on a
    /// logger passed in).
    explicit BDACEditor(const infrastructure::BoardOptions& kwargs = {});

    /// Records run mode `mode` (0 off, 1 trigger, 2 continuous; any 0..255) and
    /// writes channel and mode into the registry command. A mode outside the
    /// byte raises AssertionError "值超出范围(0~255)".
    void setMode(ExactInt ch, ExactInt mode);
    /// Static bias of `bias` volts: mode 2, the code recorded and written into
    /// the registry command. The channel's time program stays recorded.
    void setBias(ExactInt ch, double bias);
    template <std::same_as<bool> B>
    void setBias(ExactInt, B) = delete;  // a flag is not a voltage
    /// Time-programmed sequence: segment j holds biases[j] volts for
    /// time_lens[j] ns; surplus voltages are encoded and ignored by the time
    /// table. Records the channel as the memory packets' start byte, writes
    /// `trigger_times` into the registry command, then mode 1. Refuses with
    /// ValueError fewer voltages than lengths and a length that is not a finite
    /// number at least 0.
    void setDynamicBias(ExactInt ch, const std::vector<double>& biases, const std::vector<double>& time_lens,
                        ExactInt trigger_times = 0);
    /// Output on (recorded only) or off (recorded, then mode 0 as setMode writes it).
    void setOutput(ExactInt ch, bool output);
    /// Per-channel lists back to their initial values; `single_channel`, the
    /// builders and the action table stay.
    void reset();

    /// The time table of the recorded time programs; afterwards the request
    /// lists are back at their initial values (not when the build failed).
    TimeTable makeTimeTable();
    /// Empties the action table and compiles the recorded time programs into
    /// it; false, with the table left empty, when there was none.
    bool compile();
    /// The encoded action table, 3 bytes per operation; nothing is cleared.
    Bytes getMemroyContent() const { return opt_table.getOptTableBytes(); }
    /// The memory packets of the action table, start byte `single_channel`.
    MemoryPackets memroyContentIter() const { return MemoryPackets(opt_table, &single_channel); }
    /// The 17-byte registry command; the builder is zero afterwards.
    Bytes getRegistryContent() { return bdac_regbank.getPayload(); }
    /// The 7-byte reset and readback command; the builder is zero afterwards.
    Bytes getResetContent() { return bdac_reset.getPayload(); }

    std::int64_t channels_count = 8;
    std::int64_t single_channel = 1;  ///< channel of the latest setDynamicBias
    std::vector<std::int64_t> modes;
    std::vector<bool> outputs;
    std::vector<std::int64_t> biases;
    DynamicBiases dynamic_biases;
    DynamicTimeLens dynamic_time_lens;
    BDACRegbank bdac_regbank;
    BDACReset bdac_reset;
    ActionTable opt_table;
    infrastructure::LoggerPtr logger;

private:
    /// List index of channel `ch`, checked against every per-channel list.
    std::size_t slot(std::int64_t ch) const;
};

namespace detail {
/// Refuses, with ValueError, lengths that are not finite or below 0 and fewer
/// voltages than lengths; returns the codes of all voltages.
std::vector<std::int64_t> checkedTimeProgram(const std::vector<double>& biases, const std::vector<double>& time_lens);
/// The editors' logger: the one passed in, else the logger module's
/// "BDAC_Editor"; its level is set to kwargs.log_level or "INFO".
infrastructure::LoggerPtr editorLogger(const infrastructure::BoardOptions& kwargs);
/// The list index of channel `ch` (1-based); IndexError unless every one of
/// the editor's per-channel lists has it, so no request changes one list and
/// then fails on another.
template <class... Lists>
std::size_t channelSlot(std::int64_t ch, const Lists&... lists) {
    const auto i = static_cast<std::size_t>(ch - 1);
    if (((i >= lists.size()) || ...)) throw IndexError("list assignment index out of range");
    return i;
}
}  // namespace detail

}  // namespace selka::bdac
