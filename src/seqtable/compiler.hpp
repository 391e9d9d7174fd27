#pragma once
// The jump-table compiler: turns a segment program (an ordered mapping of
// named, typed segments) into the jump table of one AWG channel over the
// address list of an SRAM image, with its loop counters and its DDS and
// marker side tables.
//
// A compile wraps the program between a leading "nop" and a closing "end"
// record, numbers it (program positions), indexes it with an implicit jump
// between every two neighbouring wave segments (jump-table indexes), and hands
// each record in jump-table order to the handler of its segment type, which
// appends at most one entry.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/exactint.hpp"
#include "seqtable/seqtable.hpp"
#include "sram/sram.hpp"

namespace selka::seqtable {

using Json = nlohmann::ordered_json;
using infrastructure::ExactInt;

/// The loop counters a program allocates: at most four distinct counts.
class CycleCounters {
public:
    /// Number of loop counters of a jump table.
    static constexpr std::int64_t AMOUNT = 4;

    /// The index of the first counter holding `counter` whose bit is clear in
    /// `busy`, allocating the next one (holding the same value) when there is
    /// none; AssertionError "计数器使用超出数量限制: 4" past four counters. A
    /// loop passes the counters its body uses as `busy`: a loop on the counter
    /// of a loop inside it would be put back to 0 by that loop and never end.
    std::int64_t set_counter(ExactInt counter, std::uint64_t busy = 0);
    /// The value of an allocated counter; AssertionError "错误的计数器下标: N" otherwise.
    std::int64_t get_counter(ExactInt index) const;
    /// The values in allocation order (the list itself).
    const std::vector<std::int64_t>& get_counters() const { return _counters; }
    /// Pads the list with values 1 up to AMOUNT values; the allocation point stays.
    /// Values are distinct unless nested loops of one count needed several counters.
    void fill();
    /// Number of values held.
    std::int64_t length() const { return static_cast<std::int64_t>(_counters.size()); }

    std::vector<std::int64_t> _counters;
    std::int64_t _cur = 0;
    std::int64_t _amount = AMOUNT;
};

/// The DDS side table as the board's DDS loader takes it: the jump-table
/// indexes of the wave entries and their frequencies and phases, in order.
struct DdsTable {
    std::vector<std::int64_t> entry_list;
    std::vector<Json> dds_list;
    std::vector<Json> dds_phases;
};

/// Compiles segment programs over one SRAM image.
///
/// Every compile starts from the state the constructor left: the program
/// index, the side tables, the counter set and the pending check patches all
/// belong to one compile, so a compiler can be reused for a new program.
class Compiler {
public:
    /// A compiler over `sram`, whose address list is taken once, now.
    explicit Compiler(const sram::Sram& sram);
    /// A compiler over an address list as `Sram::getSramAddressList` gives it.
    explicit Compiler(sram::AddressList addressList);

    /// Resets the per-compile state and starts a new jump table.
    void init();

    /// Compiles a program given as a mapping. The caller's mapping loses its
    /// "counters" entry and each of its segments receives "index", its
    /// program position; the compiler keeps its own copy of the program.
    /// A JSON text value names a file holding the program. Any other value:
    /// TypeError "配置参数类型 <class 'T'> 异常，应传入json文件路径或配置字典".
    /// Returns the new table (shared with the compiler until the next compile).
    std::shared_ptr<Seqtable> compile(Json& setting);
    /// Compiles the program held in a JSON file; FileNotFoundError
    /// "读取配置文件 <name> 异常" when it cannot be read or parsed.
    std::shared_ptr<Seqtable> compile(const std::string& filename);
    std::shared_ptr<Seqtable> compile(const char* filename) { return compile(std::string(filename)); }

    /// Removes "counters" from `settings` (printing "Compiler.compile:
    /// 计数器数量N不正确" when it does not hold four values) and returns the rest.
    Json pruning(Json& settings);
    /// Sets the table's first-wave index and builds the wrapped program,
    /// writing each segment's program position into it (and into `settings`).
    void check_complete(Json& settings);
    /// Pads the counter set to four values and stores it in the table.
    void set_counters();

    /// Builds the program index from the wrapped program.
    void prepare();
    /// Hands one segment to the handler of its type; advances the entry counter.
    void segmentParse(const Json& segment, const std::string& segment_key);

    /// The DDS side table split into its three sequences; ValueError when empty.
    DdsTable ddsTable() const;
    /// Calls `fn(channel, entry_list, dds_list, dds_phases)` once with the DDS side table.
    template <class Fn, class Channel>
    void set_dds(Fn&& fn, const Channel& channel) const {
        DdsTable t = ddsTable();
        std::forward<Fn>(fn)(channel, t.entry_list, t.dds_list, t.dds_phases);
    }
    /// The marker side table, live: jump-table index (as text) to
    /// {"sram_address", "marker"}; the form Sram::set_marker_setttings takes.
    std::shared_ptr<Json> get_marker_settings() const { return _marker_settings; }
    /// Adds a "/fix:<key>" jump record to the program index for each wave record.
    void fix_wavejt();
    /// Re-addresses the entries before the first wave entry (none after a compile).
    void review();
    /// Position of the table's loop counter nearest to `count`; on a tie the
    /// later counter wins when its value is not below `count`.
    std::int64_t counterSelecter(ExactInt count) const;

    // ---- lookups over the program index ----
    /// Jump-table index of an entry key; -1 when absent.
    std::int64_t get_jtindex_by_segmentkey(const std::string& segname) const;
    /// "index" of the record under `wavekey`; KeyError when absent.
    std::int64_t get_jtindex_by_wavekey(const std::string& wavekey) const;
    /// Index of the first wave entry of that wave name; 100 when none.
    std::int64_t get_jtindex_by_wavename(const std::string& wavename) const;
    /// Highest index (the first and last records aside) of a non-wave entry
    /// whose next wave has that name; 100 when none.
    std::int64_t get_jtindex_by_nextwavename(const std::string& wavename) const;
    /// Entry key of the entry at a jump-table index (read from the index records).
    std::optional<std::string> get_lastwave_setmentkey_by_jts(ExactInt jtindex) const;
    std::optional<std::string> get_lastwave_setmentkey_by_jtindex(ExactInt jtindex) const;
    /// The wave's own segment at a wave entry, else the latest wave before the
    /// entry (none at implicit jumps in the `_jts` form); nullptr for none.
    const Json* get_lastwave_by_jtindex(ExactInt jtindex) const;
    const Json* get_lastwave_by_jts(ExactInt jts) const;
    /// The latest wave entry at or before `jts`: its segment and its `_jts`
    /// record; (nullptr, null) when there is none; nullopt when no entry has that index.
    std::optional<std::pair<const Json*, Json>> get_realtime_lastwave_by_jts(ExactInt jts) const;
    /// The wave's own segment at a wave entry, else the next wave segment.
    const Json* get_nextwave_by_jtindex(ExactInt jtindex) const;
    /// The segment of the entry at a jump-table index.
    const Json* get_segment_by_jtindex(ExactInt jtindex) const;

    // ---- address helpers ----
    /// (key, segment) of the nearest wave segment at or before `segname` in the wrapped program.
    std::optional<std::pair<std::string, const Json*>> _get_lastwave(const std::string& segname) const;
    /// (key, segment) of the nearest wave segment at or after `segname`.
    std::optional<std::pair<std::string, const Json*>> _get_nextwave(const std::string& segname) const;
    /// Jump-table index of `segname` minus the program position of its last wave, minus 1.
    std::int64_t _get_addr_gap_by_segname(const std::string& segname) const;
    /// The "waveoffset" of the record of `segname`.
    std::int64_t _get_addr_offset_by_segname(const std::string& segname) const;
    /// Last address of a wave; KeyError when the image has no such piece.
    std::int64_t _get_to_address(const std::string& wavename) const;

    /// Writes `to` into the to address of entry `jti` of `jt`; an address
    /// outside 0 to 2^24 - 1 is refused as by every address writer.
    static void settoaddress(Seqtable& jt, ExactInt jti, ExactInt to);

    // ---- views of the program state ----
    /// The wrapped program of the last compile (a copy).
    Json settings() const;
    /// The program index, `_jts` and `_jt_index` records in order, as plain values.
    Json _jts() const;
    Json _jt_index() const;
    /// The DDS side table: jump-table index to [frequency, phase].
    std::vector<std::pair<std::int64_t, std::pair<Json, Json>>> _dds_parameters() const { return dds_; }
    /// The table being built (the last one returned).
    const std::shared_ptr<Seqtable>& _seqtable() const { return table_; }
    const CycleCounters& _cyclecounters() const { return counters_; }
    const sram::AddressList& _sramAddressList() const { return addressList_; }
    std::int64_t _jumpEntry() const { return jumpEntry_; }
    std::optional<std::int64_t> _lastFromAddress() const { return lastFrom_; }
    std::int64_t _sram_trigaddr() const { return trigAddr_; }
    /// Keys under which check segments left patches for later idle segments.
    std::vector<std::string> pendingPatchKeys() const;

private:
    enum class Kind { Nop, End, Cycle, Wave, Fiber, Idle, Trig, Check, Jump, CheckOK, Other, NoType };
    static Kind kindOf(const Json& seg);

    // One segment of the wrapped program, held in the compiler's own copy.
    struct Seg {
        std::string key;
        Json value;
        Kind kind;
    };
    // One record of the program index.
    struct Rec {
        std::int64_t index = 0;
        std::string key;
        std::int64_t seg = -1;       // position in segs_, -1 for an implicit jump
        std::int64_t implicit = -1;  // position of its own segment in implicits_
        std::int64_t waveoffset = 0;
        std::int64_t lastwave = -1;      // segs_ position of the last wave, -1 none
        std::int64_t nextwave = -2;      // segs_ position of the next wave, -1 none, -2 no field
        bool isImplicit = false;
        bool isWave = false;
        bool isFix = false;               // a "/fix:" record
        std::string fixOf;                // the key of the wave record it was made for
    };
    using Addr = std::array<std::int64_t, 2>;

    const Json& segOf(const Rec& r) const {
        return r.seg >= 0 ? segs_[static_cast<std::size_t>(r.seg)].value : implicits_[static_cast<std::size_t>(r.implicit)];
    }
    bool recIsWave(const Rec& r) const { return r.seg >= 0 && segs_[static_cast<std::size_t>(r.seg)].kind == Kind::Wave; }
    static bool isWaveSeg(const Json& seg);
    const Rec* recByKey(const std::string& key) const;
    const Rec* recByIndex(std::int64_t index) const;
    std::int64_t segPos(const std::string& key) const;
    const Addr* addrGet(const Json& name) const;   // nullptr when absent
    const Addr* addrGetKey(const std::string& name) const;
    const Addr& addrAt(const Json& name) const;    // KeyError when absent
    std::int64_t progPos(std::int64_t segIndex) const;
    std::int64_t jtindexOfJson(const Json& key) const;
    void storeSeg(const std::string& key, Json value);
    void buildIndexes();
    void buildNameIndexes() const;
    void dispatch(Kind kind, const Json& segment, const std::string& key);
    // The record being handled (none when a segment is parsed from outside):
    // its own record, segment position and jump-table position without a search.
    const Rec* cur_ = nullptr;
    const Rec* ownRec(const std::string& key) const { return cur_ ? cur_ : recByKey(key); }
    std::int64_t ownSeg(const std::string& key) const { return cur_ ? cur_->seg : segPos(key); }
    std::int64_t ownPos(const std::string& key) const {
        return cur_ ? cur_ - recs_.data() : get_jtindex_by_segmentkey(key);
    }
    // The nearest wave segment at or before (after) a segment position; nullptr for none.
    const Seg* lastWaveSeg(std::int64_t segPosition) const;
    const Seg* nextWaveSeg(std::int64_t segPosition) const;
    std::int64_t gapOf(const std::string& key) const;
    Json recordJson(const Rec& r, bool jts) const;

    void nop();
    void end();
    void waveSegment(const Json& segment, const std::string& key);
    void cycleSegment(const Json& segment, const std::string& key);
    void jumpSegment(const Json& segment, const std::string& key);
    void checkSegment(const Json& segment, const std::string& key);
    void idle(const Json& segment, const std::string& key);
    void fiber(const Json& segment, const std::string& key);
    void trig(const Json& segment, const std::string& key);
    void emitJump(std::int64_t target, std::optional<std::int64_t> from, std::int64_t to);
    void emitCycle(bool real, std::int64_t target, std::int64_t counter, std::optional<std::int64_t> from,
                   std::int64_t to);
    // The counter for a loop of `count` back to entry `target`: one that no
    // loop among the entries from `target` up to the loop's own uses; for a
    // count of 1, the first counter holding 1 whatever the body uses.
    std::int64_t loopCounter(const Json& count, std::int64_t target);
    void updateMarker(std::int64_t entry, const Json& address, const Json& marker);
    void publishMarkers();

    // Constructor state.
    sram::AddressList addressList_;
    std::unordered_map<std::string, Addr> addr_;
    std::optional<std::int64_t> firstPieceStart_;

    // Per-compile state.
    std::shared_ptr<Seqtable> table_;
    std::int64_t jumpEntry_ = 0;
    std::int64_t firstWaveAddress_ = -1;
    std::int64_t firstWaveEntry_ = -1;
    std::optional<std::int64_t> lastFrom_;
    std::shared_ptr<Json> _marker_settings;
    CycleCounters counters_;
    // Per counter index: the table position of the last loop entry on it, -1 none.
    std::array<std::int64_t, CycleCounters::AMOUNT> counterLastUse_{-1, -1, -1, -1};
    std::int64_t trigAddr_ = 0;
    std::vector<std::pair<std::int64_t, std::pair<Json, Json>>> dds_;
    std::unordered_map<std::string, std::int64_t> cbs_;  // idle key -> check entry
    struct Marker {
        std::int64_t entry;
        Json address;
        Json marker;
    };
    std::vector<Marker> markers_;

    // The wrapped program and its index.
    std::vector<Seg> segs_;
    std::unordered_map<std::string, std::size_t> segPos_;
    std::vector<std::int64_t> lastWaveAt_, nextWaveAt_;  // per segs_ position
    std::vector<Rec> recs_;                               // in `_jts` order
    std::vector<Json> implicits_;                         // segments of implicit jumps and "/fix:" records
    std::unordered_map<std::string, std::size_t> recPos_;
    std::unordered_map<std::int64_t, std::size_t> recIndex_;  // "index" -> first record, unless dense
    bool dense_ = true;                                        // record k has "index" k
    std::int64_t recPosOfIndex(std::int64_t index) const;
    std::vector<std::int64_t> realtimeWave_;                  // per record: last wave record at or before, -1
    // Built on the first lookup by wave name after a change of the index.
    mutable bool nameIndexes_ = false;
    mutable std::unordered_map<std::string, std::int64_t> byWavename_, byNextWavename_;
};

}  // namespace selka::seqtable
