#pragma once
// Plays a stored jump table against a stored SRAM image offline: the timed
// samples of every played SRAM address, the events on the way, and a plot.
//
// Time base: one SRAM address holds 8 samples and lasts 4.0 ns (samples
// 0.5 ns apart); 64 reserved addresses of zeros lie below the base address 64.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "seqtable/seqtable.hpp"
#include "sram/sram.hpp"

namespace selka::seqtable {

namespace simulator_events {
inline constexpr int DELAY = 0;
inline constexpr int IDLE = 1;
inline constexpr int FIBER = 2;
inline constexpr int END = 3;
inline constexpr int JUMP = 4;
inline constexpr int TRIG = 5;
}  // namespace simulator_events

/// One played sample: time in ns and its signed 16-bit value.
struct Tick {
    double time;
    std::int64_t sample;
    bool operator==(const Tick&) const = default;
};

/// One event of a run: time in ns, text and kind (simulator_events).
struct Event {
    double time;
    std::string text;
    int kind;
    bool operator==(const Event&) const = default;
};

/// A decoded entry: kind word ("NOP", "JUMP", "CYCLE", "IDLE", ...), from
/// and to address, and the kind's fields.
struct Decoded {
    std::string type;
    std::int64_t fromAddress;
    std::int64_t toAddress;
    std::vector<std::int64_t> res;
    bool operator==(const Decoded&) const = default;
};

/// Plays one channel's jump table against its SRAM image.
class simulator {
public:
    /// Loads the SRAM description pair (`parseSram`, its errors unchanged) and
    /// the jump-table image file (`parseSeqtable`).
    simulator(const std::filesystem::path& sramFile, const std::filesystem::path& seqtableFile);

    /// Play registers: `mode` below 1 becomes 1; the rest are stored unchecked.
    void reg(std::int64_t mode = 1, std::int64_t numCycle = 1, std::int64_t numDelay = 0, std::int64_t jIndex = 0,
             std::int64_t sramAdrTrig = -1, std::int64_t startDelay = 0);
    /// Rebuilds the sample table from an SRAM data file: 64 zero rows, then
    /// one row of 8 little-endian signed samples per 16 bytes (a short last
    /// chunk still gives a full row; a lone byte is read as a signed 8-bit value).
    void _loadSramTable(const std::filesystem::path& sramDataFile);
    /// The (time, sample) pairs of addresses `startAddress` to `endAddress`
    /// (inclusive); 4.0 ns of `timer` per address; addresses beyond the
    /// table play zeros.
    std::vector<Tick> _getTicks(std::int64_t startAddress, std::int64_t endAddress);
    /// Decodes one 9-byte entry; IndexError when it is shorter. A JUMP target
    /// is byte 7 + 256 x byte 8, whole in tables of either size.
    static Decoded decode(ByteView opt);

    /// Plays `numCycle` passes from entry 0 and returns the played samples and
    /// the events. ValueError "暂不支持的模式" unless `mode` is 1 or 3. A run
    /// that would execute more than `max_entries` entries or play more than
    /// `max_addresses` addresses raises a ValueError naming the limit, before
    /// anything is played; an entry index past the table raises IndexError.
    std::pair<std::vector<Tick>, std::vector<Event>> run();
    /// Runs once and shows the samples as a line plot; with `annotate` each
    /// event is marked with its text.
    void preview(bool annotate = false);

    /// The rows of the sample table.
    std::int64_t sramRows() const { return static_cast<std::int64_t>(sramTable.size() / 8); }
    /// Sample `k` of row `address` (0 beyond the table).
    std::int64_t sample(std::int64_t address, int k) const;

    sram::Sram sram;
    /// 8 samples per row, row-major; row r is SRAM address r.
    std::vector<std::int16_t> sramTable;
    Seqtable seqtable;
    Counters counters_max{};
    Counters counters{};
    std::int64_t sramPointer = 0;
    std::int64_t jumpEntry = 0;
    double timer = 0.0;
    std::int64_t mode = 1;
    std::int64_t numCycle = 1;
    std::int64_t numDelay = 0;
    std::int64_t jIndex = 0;
    std::int64_t sramAdrTrig = -1;
    std::int64_t startDelay = 0;

    /// Largest number of entries one run executes.
    std::int64_t max_entries = 10'000'000;
    /// Largest number of addresses one run plays.
    std::int64_t max_addresses = std::int64_t{1} << 24;

private:
    template <bool Play>
    std::int64_t play(std::vector<Tick>* data, std::vector<Event>* events);
};

}  // namespace selka::seqtable
