#pragma once
// The bias DAC instruction editor of the older protocol: requests are only
// recorded; `reg` fills the 86-byte all-channel registry command from the
// records in one pass. Compilation into the memory program is that of the
// current editor, except that the records stay after it and the memory packets
// start with 0.
#include <concepts>
#include <cstdint>
#include <vector>

#include "bdac/action_table.hpp"
#include "bdac/bdac_editor.hpp"
#include "bdac/bdac_regbank_old.hpp"
#include "infrastructure/VornLogHandlers.hpp"
#include "infrastructure/builderargs.hpp"
#include "infrastructure/options.hpp"

namespace selka::bdac {

namespace bdac_editor_old {
// The operation codes, then the older registry's offsets; the registry's DELAY
// (the delay byte, 10) takes the place of the operation code of that name. The
// memory program's delays come from ActionTable, with its own code 13.
using action_table::FINAL;
using action_table::NOP;
using action_table::OUTPUT;
using bdac_regbank_old::ADRMEM;
using bdac_regbank_old::BIASBASE;
using bdac_regbank_old::CYCLES;
using bdac_regbank_old::DELAY;
using bdac_regbank_old::MODEBASE;
using bdac_regbank_old::READBACK;
using bdac_regbank_old::RESET;
/// The registry builder of this protocol.
using BDACRegbank = BDACRegbank_OLD;
}  // namespace bdac_editor_old

/// The instruction editor of a bias DAC board of the older protocol.
///
/// Channels are 1..8 (list index channel - 1; `reg` hands index i to the
/// builder as channel index i). Requests pass channelCheck, check all their
/// values first, and only record; the records stay until reset().
class BDACEditor_OLD {
public:
    using ExactInt = infrastructure::ExactInt;
    using FieldValue = infrastructure::FieldValue;

    /// An editor with eight channels, all modes 0, outputs on, biases 0 and no
    /// time programs; the registry builder gets a copy of `kwargs`. Logger and
    /// level as BDACEditor takes them.
    explicit BDACEditor_OLD(const infrastructure::BoardOptions& kwargs = {});

    /// Records run mode `mode` (0 off, 1 trigger, 2 continuous; any 0..255,
    /// else AssertionError "值超出范围(0~255)").
    void setMode(ExactInt ch, ExactInt mode);
    /// Records the code of `bias` volts, then mode 2.
    void setBias(ExactInt ch, double bias);
    template <std::same_as<bool> B>
    void setBias(ExactInt, B) = delete;  // a flag is not a voltage
    /// Records a time program (segment j: biases[j] volts for time_lens[j] ns),
    /// then mode 1; refuses as BDACEditor::setDynamicBias does.
    void setDynamicBias(ExactInt ch, const std::vector<double>& biases, const std::vector<double>& time_lens);
    /// Records the output switch; the mode stays, `reg` sends 0 while it is off.
    void setOutput(ExactInt ch, bool output);
    /// Per-channel lists back to their initial values; builder and action table stay.
    void reset();

    /// Writes into the registry builder: memory address 0, each channel's mode
    /// (0 while its output is off), each channel's static code, then `delay`,
    /// `readback_mode`, `readback_cycles` and `reset`. Every value is checked
    /// first: a refused call raises the setter's error and leaves the builder
    /// as it was.
    void reg(const FieldValue& delay = 0, const FieldValue& readback_mode = 0, const FieldValue& readback_cycles = 0,
             const FieldValue& reset = 0);
    /// Writes only readback mode, readback cycle count and reset flag, the
    /// other bytes keeping what the builder holds; all or nothing, as reg.
    void reg_without_compile(const FieldValue& readback_mode = 0, const FieldValue& readback_cycles = 0,
                             const FieldValue& reset = 0);
    /// The 86-byte registry command; the builder is zero afterwards.
    Bytes getRegistryContent() { return bdac_regbank.getPayload(); }

    /// The time table of the recorded time programs; the records stay.
    TimeTable makeTimeTable() const;
    /// Empties the action table and compiles the recorded time programs into
    /// it; false, with the table left empty, when there was none.
    bool compile();
    /// The encoded action table, 3 bytes per operation; nothing is cleared.
    Bytes getMemroyContent() const { return opt_table.getOptTableBytes(); }
    /// The memory packets of the action table, start byte 0.
    MemoryPackets memroyContentIter() const { return MemoryPackets(opt_table, nullptr); }

    std::int64_t channels_count = 8;
    std::vector<std::int64_t> modes;
    std::vector<bool> outputs;
    std::vector<std::int64_t> biases;
    DynamicBiases dynamic_biases;
    DynamicTimeLens dynamic_time_lens;
    BDACRegbank_OLD bdac_regbank;
    ActionTable opt_table;
    infrastructure::LoggerPtr logger;

private:
    /// List index of channel `ch`, checked against every per-channel list.
    std::size_t slot(std::int64_t ch) const;
    /// Readback mode, cycle count and reset flag written into `next`.
    static void writeReadback(BDACRegbank_OLD& next, const FieldValue& readback_mode,
                              const FieldValue& readback_cycles, const FieldValue& reset);
};

}  // namespace selka::bdac
