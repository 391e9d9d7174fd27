#pragma once
// The jump table of an AWG channel: its sequencer program of 9-byte entries
// and the maxima of the board's four loop counters.
//
// Entry: from address (bytes 0-2), to address (3-5) and operation word (6-8),
// each unsigned 24-bit little-endian; the kind code is bits 0-3 of the word.
// Image: a 16-byte counter header (four unsigned 32-bit little-endian values)
// and the entries, filled with zero entries to whole blocks of 64 entries.
#include <array>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "infrastructure/VornLogHandlers.hpp"
#include "support/bytes.hpp"
#include "infrastructure/exactint.hpp"
#include "infrastructure/options.hpp"
#include "support/texttable.hpp"
#include "seqtable/list.hpp"

namespace selka::seqtable {

/// One jump-table entry.
using Entry = std::array<std::uint8_t, 9>;
/// An operation word, least significant byte first (entry bytes 6-8).
using Word = std::array<std::uint8_t, 3>;
/// The maxima of the four loop counters, counter 0 first.
using Counters = std::array<std::int64_t, 4>;

/// The jump table of an AWG channel.
class Seqtable {
public:
    /// Reads `logger` from the keyword set (others are ignored); without one the
    /// logger factory's "Seqtable" logger is used. Reads the size limit from the
    /// configuration; ValueError "不支持的seqtable最大索引数: N" unless 255 or 2047.
    explicit Seqtable(const infrastructure::BoardOptions& kwargs = {});

    // ---- entries; indexes follow the entry list's rules ----
    /// The entry at `index` (writable in place; the compiler completes check entries this way).
    Entry& operator[](ExactInt index) { return _opcodeList[index]; }
    const Entry& operator[](ExactInt index) const { return _opcodeList[index]; }
    /// The entries of a slice.
    std::vector<Entry> operator[](const Slice& s) const { return _opcodeList[s]; }
    /// Replaces the entry at `index`.
    void set(ExactInt index, const Entry& value) { _opcodeList.set(index, value); }
    /// Replaces the entries of a slice.
    void set(const Slice& s, const std::vector<Entry>& values) { _opcodeList.set(s, values); }

    /// Appends `opt`; returns its jump-table index.
    std::int64_t append(const Entry& opt) { return _opcodeList.append(opt); }
    /// Makes `opt` entry 0.
    void add(const Entry& opt) { _opcodeList.add(opt); }
    /// Places `item` before the entry at `index`; past the end appends.
    void insert(ExactInt index, const Entry& item) { _opcodeList.insert(index, item); }
    /// Takes out and returns the entry at `index`.
    Entry remove(ExactInt index) { return _opcodeList.remove(index); }
    /// The entry at `index`.
    Entry& view(ExactInt index) { return _opcodeList.view(index); }
    const Entry& view(ExactInt index) const { return _opcodeList.view(index); }
    /// The entries of a slice.
    std::vector<Entry> view(const Slice& s) const { return _opcodeList.view(s); }
    /// The number of entries.
    std::int64_t length() const { return _opcodeList.length(); }

    // ---- addresses ----
    /// A copy of `opt` with a new from address; none when `opt` is not 9 bytes.
    static std::optional<Entry> setFromAddress(ByteView opt, ExactInt fromAddress);
    /// A copy of `opt` with a new to address; none when `opt` is not 9 bytes.
    static std::optional<Entry> setToAddress(ByteView opt, ExactInt toAddress);
    /// An entry from an operation word and the from and to addresses; every
    /// builder that takes trailing addresses goes through it. An address must
    /// be 0 to 2^24 - 1 (PackingError otherwise).
    static Entry instruction(const Word& word, ExactInt fromAddress = 0, ExactInt toAddress = 0);
    /// The address as 3 bytes, least significant first; OverflowError outside 0 to 2^24 - 1.
    std::array<std::uint8_t, 3> _address(ExactInt address) const;

    // ---- operation builders: each returns a new entry and changes nothing ----
    /// NOP: from and to address both `toAddress`.
    Entry nop(ExactInt toAddress) const;
    /// IDLE for `n` cycles, 1 to 2^20 - 2.
    Entry idle(ExactInt n, ExactInt fromAddress = 0, ExactInt toAddress = 0) const;
    /// Wave loop: go to `jumpAddress` (0-255) while loop counter `counterIndex` (0-3) runs.
    Entry cycle(ExactInt jumpAddress, ExactInt counterIndex, ExactInt fromAddress = 0,
                ExactInt toAddress = 0) const;
    /// Segment loop: as `cycle`, another kind code.
    Entry realcycle(ExactInt jumpAddress, ExactInt counterIndex, ExactInt fromAddress = 0,
                    ExactInt toAddress = 0) const;
    /// CHECK: branch to `jumpAddress` on the daisy-chain signal; addresses come first here.
    Entry check(ExactInt fromAddress, ExactInt toAddress, ExactInt jumpAddress, ExactInt daisyChain, ExactInt n,
                ExactInt feedback_id = 0) const;
    /// JUMP to `jumpAddress` (0 to `max_seqtable_index`).
    Entry jump(ExactInt jumpAddress, ExactInt fromAddress = 0, ExactInt toAddress = 0) const;
    /// END of the program.
    Entry end(ExactInt fromAddress = 0, ExactInt toAddress = 0) const;
    /// TRIG.
    Entry trig(ExactInt fromAddress = 0, ExactInt toAddress = 0) const;
    /// Send the 20-bit `data` on fiber `channel` (0 or 1).
    Entry fiber(ExactInt channel, ExactInt data, ExactInt fromAddress = 0, ExactInt toAddress = 0) const;

    /// The text of an operation word (entry bytes 6-8); IndexError when `ins`
    /// is shorter than the bytes its kind reads.
    static std::string decode(ByteView ins);

    // ---- state ----
    /// Sets `first_end` unchanged.
    void setEndFlag(ExactInt first_end);
    /// Sets the four counter maxima; ValueError "Counter值应大于0: [v]" for the
    /// first value not above 0, leaving `counters` as it was.
    void setCounters(const Counters& counters);
    /// Reads entry 0 (IndexError on an empty table); gives nothing back yet.
    void get_sram_trig_address() const;
    /// Empties the entries and zeroes the counters; the other members stay.
    void reset();

    // ---- image and file ----
    /// The image: counter header, entries (with the zero gap after `first_end`)
    /// and zero fill to whole blocks of 64 entries.
    Bytes getSeqtableContent() const;
    /// Writes the image to `filename`, used as given. The image is built first,
    /// so a table that has no image leaves the file system untouched.
    void writeSeqtable(const std::filesystem::path& filename) const;
    /// Replaces counters and entries by those of a jump-table file. Every entry
    /// of the file comes back at its image position except the zero fill after
    /// the last entry, and `first_end` becomes -1 (the gap, if any, is now part
    /// of the entries), so the table's image equals the file. The size must be
    /// 16 + 576 x k bytes (ValueError otherwise). On any failure the table is
    /// left as it was.
    void parseSeqtable(const std::filesystem::path& filename);

    // ---- views ----
    /// Writes the counter table and the entry table to `f`, each after an INFO
    /// log line; returns the two tables.
    std::pair<TextTable, TextTable> print(std::ostream& f = std::cout) const;
    /// The counters and one record per entry, as plain values.
    nlohmann::ordered_json getSeqTable() const;

    /// The table's logger.
    infrastructure::LoggerPtr logger;
    /// Loop-counter maxima, counter 0 first; 0 until set.
    Counters counters{};
    /// The entries in program order; an entry's position is its jump-table index.
    SingleLinkList<Entry> _opcodeList;
    /// Jump-table index of the first END of a program with a check; -1 for none.
    std::int64_t first_end = -1;
    /// Largest jump-table index of the boards: 255 or 2047.
    std::int64_t max_seqtable_index = 0;
    /// Jump-table index of the first wave entry (set by the compiler).
    std::int64_t _firstwave_index = 0;
};

}  // namespace selka::seqtable
