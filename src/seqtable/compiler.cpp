/*
 * Compiles a JSON program of named segments into a Seqtable of entries, with side tables of DDS
 * pairs, markers and loop counters. compile resets all per-compile state through init, removes
 * "counters", numbers the segments between a leading nop and a trailing end (check_complete), and
 * builds records that insert an implicit jump between each two consecutive wave segments
 * (prepare). Each record is then dispatched in index order to a handler that appends one entry or
 * raises. Handlers derive from/to addresses from the address pairs named by waveType and from
 * record positions, and they share lastFrom_, trigAddr_, jumpEntry_ and the pending-check map
 * cbs_. After the loop the counters are padded and copied into the table, and markers are
 * published into the shared marker object even when compiling throws.
 */
#include "seqtable/compiler.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "support/errors.hpp"
#include "support/jsonread.hpp"
#include "support/oserror.hpp"
#include "support/pyfmt.hpp"
#include "support/pyvalue.hpp"

namespace selka::seqtable {

namespace {

// getOr returns a reference, so its defaults need static lifetime rather than being temporaries
// that would dangle in the caller.
const Json kNull;
const Json kOne(1);

// A member of a segment, or `fallback` when the segment has no such key.
const Json& getOr(const Json& seg, const char* key, const Json& fallback) {
    const auto it = seg.find(key);
    return it == seg.end() ? fallback : *it;
}

// True only when "type" is present, is a string and equals type; a non-string type never matches.
bool typeIs(const Json& seg, const char* type) {
    const auto it = seg.find("type");
    return it != seg.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

[[noreturn]] void noneSubscript() { throw TypeError("'NoneType' object is not subscriptable"); }
[[noreturn]] void noneUnpack() { throw TypeError("cannot unpack non-iterable NoneType object"); }

// Returns the string by reference without copying; any other JSON kind raises the argument type
// error that names the argument.
const std::string& textArg(const Json& v, const char* name) {
    if (!v.is_string()) throw argTypeError(name, "str", v);
    return v.get_ref<const std::string&>();
}

// An integer handed to an entry builder: exactly an integer, else the
// builder's assertion carrying a type error.
std::int64_t builderInt(const Json& v, const char* what) {
    // Any value isPyInt rejects raises an AssertionError whose message names the field and the
    // actual type.
    if (!isPyInt(v)) throw AssertionError(fmt::format("请使用int类型表示{}，当前类型为<class '{}'>", what, pyTypeName(v)));
    return v.get<std::int64_t>();
}

// How a "count" plays: an endless loop (negative) or a counted loop (1 or more).
// A count from 0 up to but not including 1 would emit no entry while the
// numbering advances, so every later target would point one entry too far.
enum class CountKind { Endless, Counted };
CountKind countKind(const Json& count, const std::string& key) {
    // Strings, arrays, objects and null are refused before any comparison, with the comparison
    // TypeError.
    if (!count.is_number() && !count.is_boolean())
        throw TypeError(fmt::format("'<' not supported between instances of '{}' and 'int'", pyTypeName(count)));
    // Booleans count as 1 or 0, so true is a counted loop and false raises below. Example: -1
    // gives Endless, 3 or 1.5 gives Counted, and 0.5 raises ValueError.
    const double v = count.is_boolean() ? (count.get<bool>() ? 1.0 : 0.0) : count.get<double>();
    if (v < 0) return CountKind::Endless;
    if (v >= 1) return CountKind::Counted;
    throw ValueError(fmt::format("[{}] 指令段格式错误，count为{}时不生成指令，应为负数（无限循环）或不小于1", key, pyStr(count)));
}

// Stricter than countKind: a count of 1.5 passes countKind but fails here when loopCounter asks
// for the counter value.
std::int64_t counterArg(const Json& count) {
    if (!isPyInt(count)) throw argTypeError("counter", "int", count);
    return count.get<std::int64_t>();
}

// Removes "counters" from a program, printing the notice for a count other than four.
void prune(Json& settings) {
    if (!settings.is_object()) throw argTypeError("settings", "dict", settings);
    const auto it = settings.find("counters");
    if (it != settings.end()) {
        // The value is moved out before erase because erase invalidates the iterator and what it
        // refers to; the length is then read from the moved copy.
        const Json counters = std::move(*it);
        settings.erase("counters");
        const std::int64_t n = pyLen(counters);
        // Only a notice: "counters" is removed whatever its length and compiling continues.
        if (n != 4) std::cout << "Compiler.compile: 计数器数量" << n << "不正确" << std::endl;
    }
}

// Appends a key known to be new without the ordered map's linear key search.
void appendMember(Json& obj, const std::string& key, Json value) {
    // Precondition: key is not yet in obj, or the object ends up with two members of that key.
    // Insertion order is kept.
    auto& o = obj.get_ref<Json::object_t&>();
    o.Json::object_t::Container::emplace_back(key, std::move(value));
}

}  // namespace

// ---------------------------------------------------------------- counters

std::int64_t CycleCounters::set_counter(ExactInt counter, std::uint64_t busy) {
    // Reuses a counter already holding the same value unless its busy bit is set; indexes 64 and
    // above have no bit in the mask and are always reusable. Example: counters {3, 5}, value 5,
    // bit 1 set → no reuse, a new counter is taken.
    for (std::size_t i = 0; i < _counters.size(); ++i)
        if (_counters[i] == counter.value() && (i >= 64 || !(busy >> i & 1))) return static_cast<std::int64_t>(i);
    // When all _amount counters are in use the check fails and nothing is added.
    check(_cur < _amount, "计数器使用超出数量限制: " + std::to_string(_amount));
    _counters.push_back(counter);
    // The new counter's index is its position, since _cur and the vector grow together.
    return _cur++;
}

std::int64_t CycleCounters::get_counter(ExactInt index) const {
    // Only indexes already handed out are valid.
    check(index >= 0 && index < _cur, "错误的计数器下标: " + std::to_string(index.value()));
    return _counters[static_cast<std::size_t>(index.value())];
}

// Pads the unused slots with 1 up to AMOUNT, so set_counters always finds a full list.
void CycleCounters::fill() {
    while (static_cast<std::int64_t>(_counters.size()) < AMOUNT) _counters.push_back(1);
}

// ---------------------------------------------------------------- driver

Compiler::Compiler(const sram::Sram& sram) : Compiler(sram.getSramAddressList()) {}

// Copies each named address pair into addr_ for lookup by name; element 0 of the first listed pair
// is the address nop starts from.
Compiler::Compiler(sram::AddressList addressList) : addressList_(std::move(addressList)) {
    for (const auto& [name, pair] : addressList_) addr_[name] = pair;
    if (!addressList_.empty()) firstPieceStart_ = addressList_.begin()->second[0];
    // Starts with an empty marker object so a caller holding it before any compile sees an object.
    _marker_settings = std::make_shared<Json>(Json::object());
}

void Compiler::init() {
    // A fresh table and marker object per compile mean a Seqtable or marker object handed out
    // earlier is not changed by later compiles.
    table_ = std::make_shared<Seqtable>();
    // Counts handled records; dispatch advances it after each handler.
    jumpEntry_ = 0;
    // With -1 the relocation loop over entries before firstWaveEntry_ does nothing.
    firstWaveAddress_ = -1;
    firstWaveEntry_ = -1;
    lastFrom_.reset();
    _marker_settings = std::make_shared<Json>(Json::object());
    markers_.clear();
    // Everything below belongs to one compile too: a reused compiler must not
    // compile an earlier program's records, hand out earlier DDS pairs, patch
    // a table already returned or give a new count another counter's index.
    segs_.clear();
    segPos_.clear();
    recs_.clear();
    recPos_.clear();
    recIndex_.clear();
    realtimeWave_.clear();
    lastWaveAt_.clear();
    nextWaveAt_.clear();
    byWavename_.clear();
    byNextWavename_.clear();
    dds_.clear();
    cbs_.clear();
    counters_ = CycleCounters();
    // -1 means no loop entry yet; loopCounter only marks busy at a target of 0 or more, so such a
    // counter is never busy.
    counterLastUse_.fill(-1);
    // Stays 0 until nop sets it from the first address pair.
    trigAddr_ = 0;
}

std::shared_ptr<Seqtable> Compiler::compile(Json& setting) {
    init();
    // A path string is read as JSON and compiled by the other overload, which calls init again.
    if (setting.is_string()) return compile(setting.get<std::string>());
    if (!setting.is_object())
        throw TypeError(fmt::format("配置参数类型 <class '{}'> 异常，应传入json文件路径或配置字典", pyTypeName(setting)));
    // Declared before every step that can throw, so its destructor publishes the markers collected
    // so far even when compiling fails.
    struct Publish {
        Compiler* c;
        ~Publish() { c->publishMarkers(); }
    } publish{this};
    // The caller's object is changed: "counters" is removed, and check_complete then writes an
    // "index" into each segment.
    prune(setting);
    check_complete(setting);
    prepare();
    // Resets cur_ on every exit, including by exception, so it never keeps pointing into recs_
    // after the loop.
    struct Clear {
        const Rec*& cur;
        ~Clear() { cur = nullptr; }
    } clear{cur_};
    for (std::size_t i = 0; i < recs_.size(); ++i) {
        const Rec& r = recs_[i];
        // Stored segments carry a cached kind; implicit records have no segment position and are
        // classified from segOf.
        const Kind kind = r.seg >= 0 ? segs_[static_cast<std::size_t>(r.seg)].kind : kindOf(segOf(r));
        // cur_ names the record being handled for the length of its dispatch.
        cur_ = &r;
        dispatch(kind, segOf(r), r.key);
    }
    // Runs only after every record was handled, since loops add counters as they are emitted.
    set_counters();
    return table_;
}

std::shared_ptr<Seqtable> Compiler::compile(const std::string& filename) {
    init();
    Json program;
    try {
        program = support::readJson<Json>(readFileText(filename));
    } catch (const Error&) {
        // Any library Error while reading or parsing, not only a missing file, becomes
        // FileNotFoundError carrying the path.
        throw FileNotFoundError("读取配置文件 " + filename + " 异常");
    }
    if (!program.is_object()) throw argTypeError("settings", "dict", program);
    return compile(program);
}


// Returns a copy of the pruned settings; the argument is pruned in place as well.
Json Compiler::pruning(Json& settings) {
    prune(settings);
    return settings;
}

void Compiler::check_complete(Json& settings) {
    if (!settings.is_object()) throw argTypeError("settings", "dict", settings);
    bool nopSeen = false, waveSeen = false;
    std::int64_t p = 0;
    // Finds the first wave's place p in settings order; when no nop member precedes it, 1 is added
    // for the nop stored in front. Example: {a: idle, b: wave} gives 2, {n: nop, b: wave} gives 1.
    for (const auto& [key, seg] : settings.items()) {
        // Every member is checked before any segment is stored, so a non-object segment leaves
        // segs_ empty.
        if (!seg.is_object())
            throw AttributeError(fmt::format("'{}' object has no attribute 'get'", pyTypeName(seg)));
        if (typeIs(seg, "nop")) {
            nopSeen = true;
        } else if (typeIs(seg, "wave") && !waveSeen) {
            waveSeen = true;
            table_->_firstwave_index = nopSeen ? p : p + 1;
        }
        ++p;
    }

    segs_.clear();
    segPos_.clear();
    // Two extra slots for the nop and end segments around the program.
    segs_.reserve(settings.size() + 2);
    segPos_.reserve(settings.size() + 2);
    // A settings member keyed "nop" or "end" is merged with this built-in by storeSeg: the one
    // stored later wins and keeps the position of the first, so no key appears twice.
    storeSeg("nop", Json{{"type", "nop"}, {"index", 0}});
    std::int64_t n = 0;
    for (auto& [key, seg] : settings.items()) {
        // Program numbers run 1..n in settings order, with nop at 0 and end at n + 1; the number
        // is written into the caller's segment.
        seg["index"] = ++n;
        storeSeg(key, seg);
    }
    storeSeg("end", Json{{"type", "end"}, {"index", n + 1}});
}

// A repeated key replaces value and kind in place, keeping its first position and its segPos_
// entry.
void Compiler::storeSeg(const std::string& key, Json value) {
    const auto it = segPos_.find(key);
    if (it != segPos_.end()) {
        segs_[it->second].kind = kindOf(value);
        segs_[it->second].value = std::move(value);
        return;
    }
    segPos_.emplace(key, segs_.size());
    const Kind kind = kindOf(value);
    segs_.push_back({key, std::move(value), kind});
}

Json Compiler::settings() const {
    // Rebuilds the numbered program in stored order, nop and end included.
    Json out = Json::object();
    for (const auto& s : segs_) appendMember(out, s.key, s.value);
    return out;
}

void Compiler::set_counters() {
    counters_.fill();
    const auto& v = counters_.get_counters();
    // Copies as many values as both the table's Counters and the filled list hold; further slots
    // keep their value-initialised state.
    Counters c{};
    for (std::size_t i = 0; i < c.size() && i < v.size(); ++i) c[i] = v[i];
    table_->setCounters(c);
}

// ---------------------------------------------------------------- program index

Compiler::Kind Compiler::kindOf(const Json& seg) {
    // A non-object segment or a missing type is NoType; a type that is not a string or not in the
    // table is Other.
    if (!seg.is_object()) return Kind::NoType;
    const auto t = seg.find("type");
    if (t == seg.end()) return Kind::NoType;
    if (!t->is_string()) return Kind::Other;
    static const std::unordered_map<std::string, Kind> kinds = {
        {"nop", Kind::Nop},     {"end", Kind::End},     {"cycle", Kind::Cycle}, {"wave", Kind::Wave},
        {"fiber", Kind::Fiber}, {"idle", Kind::Idle},   {"trig", Kind::Trig},   {"check", Kind::Check},
        {"jump", Kind::Jump},   {"checkOK", Kind::CheckOK}};
    const auto k = kinds.find(t->get_ref<const std::string&>());
    return k == kinds.end() ? Kind::Other : k->second;
}

bool Compiler::isWaveSeg(const Json& seg) { return kindOf(seg) == Kind::Wave; }

// Numbers records by entry: each segment gets one record, and a wave directly after another wave
// is preceded by an implicit jump record, which shifts every later number by one. Example: nop,
// w1, w2, idle give nop 0, w1 1, jump 2, w2 3, idle 4, while their program numbers stay 0..3.
void Compiler::prepare() {
    recs_.clear();
    recPos_.clear();
    implicits_.clear();
    recs_.reserve(segs_.size() * 2);
    recPos_.reserve(segs_.size() * 2);
    bool ordered = true;
    // A key already present keeps its place and takes the new record.
    auto put = [&](Rec r) -> Rec& {
        // Segment keys are unique, so a repeat can only be an implicit key equal to a segment key;
        // it replaces the earlier record and triggers the ordering check below.
        const auto [it, fresh] = recPos_.try_emplace(r.key, recs_.size());
        if (!fresh) {
            ordered = false;
            return recs_[it->second] = std::move(r);
        }
        return recs_.emplace_back(std::move(r));
    };
    std::int64_t i = 0, waveoffset = 0, lastseg = -1, lastwave = -1;
    const std::string* lastkey = nullptr;
    static const std::string nopKey = "nop";
    for (std::size_t p = 0; p < segs_.size(); ++p) {
        const auto& s = segs_[p];
        // The record is stored before the throw, so after this KeyError recs_ holds every record
        // up to and including the untyped segment, but no index is built.
        if (s.kind == Kind::NoType) {
            // The records so far stay; the failing segment's own is stored too.
            Rec r;
            r.index = i;
            r.key = s.key;
            r.seg = static_cast<std::int64_t>(p);
            r.waveoffset = waveoffset;
            put(std::move(r));
            throw KeyError("'type'");
        }
        const bool wave = s.kind == Kind::Wave;
        if (wave && lastseg >= 0 && segs_[static_cast<std::size_t>(lastseg)].kind == Kind::Wave) {
            // The implicit jump takes this wave's number; the wave the next one.
            const std::string& from = lastkey ? *lastkey : nopKey;
            Rec j;
            j.index = i;
            j.key = "/*" + from + "->" + s.key + "*/";
            j.isImplicit = true;
            j.implicit = static_cast<std::int64_t>(implicits_.size());
            // connection is the preceding wave's waveType, or null when that wave has none.
            implicits_.push_back(Json{{"index", i},
                                      {"type", "jump"},
                                      {"fromSeg", from},
                                      {"toSeg", s.key},
                                      {"connection", getOr(segs_[static_cast<std::size_t>(lastwave)].value, "waveType", kNull)}});
            // The previous segment is a wave, which reset waveoffset to 0 and then advanced it
            // once, so an implicit jump's waveoffset is always 1.
            j.waveoffset = waveoffset;
            j.lastwave = lastwave;
            put(std::move(j));
            ++i;
        }
        // waveoffset counts records since the latest wave: 0 for the wave, then 1, 2, ... after
        // it. lastkey points into segs_, which this loop never resizes.
        if (wave) {
            lastwave = static_cast<std::int64_t>(p);
            lastkey = &s.key;
            waveoffset = 0;
        }
        Rec r;
        r.index = i;
        r.key = s.key;
        r.seg = static_cast<std::int64_t>(p);
        r.waveoffset = waveoffset;
        r.lastwave = lastwave;
        r.isWave = wave;
        put(std::move(r));
        lastseg = static_cast<std::int64_t>(p);
        ++i;
        ++waveoffset;
    }
    // Sorted only when a replacement broke index order; stable_sort keeps equal indexes in arrival
    // order, and recPos_ is rebuilt because positions moved.
    if (!ordered && !std::is_sorted(recs_.begin(), recs_.end(), [](const Rec& a, const Rec& b) { return a.index < b.index; })) {
        std::stable_sort(recs_.begin(), recs_.end(), [](const Rec& a, const Rec& b) { return a.index < b.index; });
        recPos_.clear();
        for (std::size_t k = 0; k < recs_.size(); ++k) recPos_.emplace(recs_[k].key, k);
    }

    std::int64_t nextwave = -1;
    // Walks backwards so each non-wave segment's record learns the nearest wave at or after it;
    // wave records keep their default nextwave.
    for (std::size_t p = segs_.size(); p-- > 0;) {
        if (segs_[p].kind == Kind::Wave) {
            nextwave = static_cast<std::int64_t>(p);
        } else {
            recs_[recPos_.at(segs_[p].key)].nextwave = nextwave;
        }
    }
    buildIndexes();
}

void Compiler::buildIndexes() {
    recIndex_.clear();
    dense_ = true;
    // dense_ holds when every record's index equals its position, letting recPosOfIndex skip the
    // map.
    for (std::size_t k = 0; k < recs_.size() && dense_; ++k) dense_ = recs_[k].index == static_cast<std::int64_t>(k);
    realtimeWave_.assign(recs_.size(), -1);
    // Name maps depend on the records, so they are rebuilt on the next name lookup.
    nameIndexes_ = false;
    std::int64_t held = -1;
    for (std::size_t k = 0; k < recs_.size(); ++k) {
        const Rec& r = recs_[k];
        // emplace keeps the first record for a repeated index, so an isFix record appended later
        // never shadows the wave whose number it repeats.
        if (!dense_) recIndex_.emplace(r.index, k);
        if (recIsWave(r)) held = static_cast<std::int64_t>(k);
        // realtimeWave_[k] is the position of the latest wave record at or before k, or -1.
        realtimeWave_[k] = held;
    }
    // Per segment position: nearest wave at or before (lastWaveAt_) and at or after (nextWaveAt_);
    // a wave maps to itself.
    lastWaveAt_.assign(segs_.size(), -1);
    nextWaveAt_.assign(segs_.size(), -1);
    std::int64_t w = -1;
    for (std::size_t p = 0; p < segs_.size(); ++p) {
        if (segs_[p].kind == Kind::Wave) w = static_cast<std::int64_t>(p);
        lastWaveAt_[p] = w;
    }
    w = -1;
    for (std::size_t p = segs_.size(); p-- > 0;) {
        if (segs_[p].kind == Kind::Wave) w = static_cast<std::int64_t>(p);
        nextWaveAt_[p] = w;
    }
}

// A const method that fills the name caches on first use.
void Compiler::buildNameIndexes() const {
    if (nameIndexes_) return;
    byWavename_.clear();
    byNextWavename_.clear();
    for (const Rec& r : recs_) {
        if (!recIsWave(r)) continue;
        const Json& seg = segOf(r);
        const auto wt = seg.find("waveType");
        // emplace keeps the first wave record for each waveType name.
        if (wt != seg.end() && wt->is_string()) byWavename_.emplace(wt->get<std::string>(), r.index);
    }
    // The next-wave lookup leaves out the first and the last record and keeps
    // the highest qualifying index.
    std::vector<std::size_t> plain;
    for (std::size_t k = 0; k < recs_.size(); ++k)
        if (!recs_[k].isFix) plain.push_back(k);
    // Skips the first and last plain record; later records overwrite earlier ones. Example: plain
    // records 0..5 → only 1..4 are read, and a waveType reached from 2 and from 4 maps to 4.
    for (std::size_t q = 1; q + 1 < plain.size(); ++q) {
        const Rec& r = recs_[plain[q]];
        if (r.nextwave < 0) continue;
        const Json& nw = segs_[static_cast<std::size_t>(r.nextwave)].value;
        const auto wt = nw.find("waveType");
        if (wt != nw.end() && wt->is_string()) byNextWavename_[wt->get<std::string>()] = r.index;
    }
    nameIndexes_ = true;
}

void Compiler::segmentParse(const Json& segment, const std::string& key) {
    const auto t = segment.find("type");
    // A missing type gets this descriptive KeyError instead of the NoType one from dispatch.
    if (t == segment.end()) throw KeyError("[" + key + "] 指令段格式错误，未检测到指令类型");
    dispatch(kindOf(segment), segment, key);
}

void Compiler::dispatch(Kind kind, const Json& segment, const std::string& key) {
    switch (kind) {
        case Kind::Nop: nop(); break;
        case Kind::End: end(); break;
        case Kind::Cycle: cycleSegment(segment, key); break;
        case Kind::Wave: waveSegment(segment, key); break;
        case Kind::Fiber: fiber(segment, key); break;
        case Kind::Idle: idle(segment, key); break;
        case Kind::Trig: trig(segment, key); break;
        case Kind::Check: checkSegment(segment, key); break;
        case Kind::Jump: jumpSegment(segment, key); break;
        // checkOK emits an end entry, exactly as end does.
        case Kind::CheckOK: end(); break;
        case Kind::NoType: throw KeyError("[" + key + "] 指令段格式错误，未检测到指令类型");
        case Kind::Other: {
            const Json& t = segment["type"];
            throw ValueError("[" + key + "] 指令段指令类型异常，无法识别的指令类型：" + pyStr(t));
        }
    }
    // Advanced only after a handler returns, so during a handler it equals the number of records
    // handled before; waveSegment and the marker calls use it as the entry number.
    ++jumpEntry_;
}

// ---------------------------------------------------------------- side tables

DdsTable Compiler::ddsTable() const {
    // A compile without wave segments has no pairs and raises instead of returning empty lists.
    if (dds_.empty()) throw ValueError("not enough values to unpack (expected 2, got 0)");
    DdsTable t;
    // Pairs stay in handling order, so the three lists are parallel.
    for (const auto& [index, pair] : dds_) {
        t.entry_list.push_back(index);
        t.dds_list.push_back(pair.first);
        t.dds_phases.push_back(pair.second);
    }
    return t;
}

void Compiler::updateMarker(std::int64_t entry, const Json& address, const Json& marker) {
    // Each record is handled once per compile: one marker per index.
    markers_.push_back({entry, address, marker});
}

// Replaces the content of the shared object rather than the pointer, so holders of
// _marker_settings see the new markers.
void Compiler::publishMarkers() {
    Json out = Json::object();
    for (const auto& m : markers_) {
        Json record = Json::object();
        appendMember(record, "sram_address", m.address);
        appendMember(record, "marker", m.marker);
        appendMember(out, std::to_string(m.entry), std::move(record));
    }
    *_marker_settings = std::move(out);
}

// Adds one "/fix:" record per wave record, numbered by that wave's position and carrying a jump
// toward it; n is read first so added records are not revisited, and a second call replaces them
// instead of adding more.
void Compiler::fix_wavejt() {
    const std::size_t n = recs_.size();
    for (std::size_t k = 0; k < n; ++k) {
        if (!recIsWave(recs_[k])) continue;
        Rec r;
        r.index = static_cast<std::int64_t>(k);
        r.key = "/fix:" + recs_[k].key;
        r.isFix = true;
        r.implicit = static_cast<std::int64_t>(implicits_.size());
        implicits_.push_back(Json{{"type", "jump"}, {"toSeg", recs_[k].key}});
        r.fixOf = recs_[k].key;
        const auto it = recPos_.find(r.key);
        if (it != recPos_.end()) {
            recs_[it->second] = std::move(r);
        } else {
            recPos_.emplace(r.key, recs_.size());
            recs_.push_back(std::move(r));
        }
    }
    // With any wave present dense_ turns false, since each isFix record repeats a wave's number,
    // so index lookups go through recIndex_ and find the wave.
    buildIndexes();
}

// Rewrites the from/to address of each entry before firstWaveEntry_ so they run consecutively up
// to firstWaveAddress_. Example: firstWaveAddress_ 100 and firstWaveEntry_ 3 give entries 0, 1, 2
// the addresses 97, 98, 99.
void Compiler::review() {
    for (std::int64_t n = 0; n < firstWaveEntry_; ++n) {
        const Entry e = table_->remove(n);
        const std::int64_t a = firstWaveAddress_ - firstWaveEntry_ + n;
        // Each entry is removed and reinserted at the same position, so the table length is
        // unchanged.
        const Entry moved = *Seqtable::setToAddress(*Seqtable::setFromAddress(e, a), a);
        table_->insert(n, moved);
        // Markers recorded for that entry number follow the entry's new address.
        for (auto& m : markers_)
            if (m.entry == n) m.address = a;
    }
    publishMarkers();
}

// Picks the position of the table counter nearest count; on a tie the later one wins when its
// value is at or above count. Example: counters 1, 5, 9, 1 and count 7 → 5 and 9 both differ by 2,
// so index 2 is chosen.
std::int64_t Compiler::counterSelecter(ExactInt count) const {
    std::int64_t close = -1, chosen = 0, n = 0;
    // Without a table a default-constructed Counters is scanned.
    for (const std::int64_t value : table_ ? table_->counters : Counters{}) {
        const std::int64_t diff = std::llabs(count - value);
        if (close < 0 || close > diff) {
            close = diff;
            chosen = n;
        } else if (close == diff && count - value <= 0) {
            chosen = n;
        }
        ++n;
    }
    return chosen;
}

// ---------------------------------------------------------------- lookups

const Compiler::Rec* Compiler::recByKey(const std::string& key) const {
    const auto it = recPos_.find(key);
    return it == recPos_.end() ? nullptr : &recs_[it->second];
}

// Maps an entry number to a record position: directly when dense_, else through recIndex_; -1 for
// an unknown number.
std::int64_t Compiler::recPosOfIndex(std::int64_t index) const {
    if (dense_) {
        if (index < 0 || index >= static_cast<std::int64_t>(recs_.size())) {
            // "/fix:" records repeat earlier numbers; none is past the end.
            return -1;
        }
        return index;
    }
    const auto it = recIndex_.find(index);
    return it == recIndex_.end() ? -1 : static_cast<std::int64_t>(it->second);
}

const Compiler::Rec* Compiler::recByIndex(std::int64_t index) const {
    const auto k = recPosOfIndex(index);
    return k < 0 ? nullptr : &recs_[static_cast<std::size_t>(k)];
}

// Returns the record's position in recs_, not its index field, or -1 for an unknown key; handlers
// use this position as the jump target.
std::int64_t Compiler::get_jtindex_by_segmentkey(const std::string& segname) const {
    const auto it = recPos_.find(segname);
    return it == recPos_.end() ? -1 : static_cast<std::int64_t>(it->second);
}

std::int64_t Compiler::jtindexOfJson(const Json& key) const {
    return get_jtindex_by_segmentkey(textArg(key, "segname"));
}

// Unlike the segment-key lookup this returns the index field and raises KeyError for an unknown
// key.
std::int64_t Compiler::get_jtindex_by_wavekey(const std::string& wavekey) const {
    const Rec* r = recByKey(wavekey);
    if (r == nullptr) throw KeyError("'" + wavekey + "'");
    return r->index;
}

std::int64_t Compiler::get_jtindex_by_wavename(const std::string& wavename) const {
    buildNameIndexes();
    const auto it = byWavename_.find(wavename);
    // 100 is returned when no wave record has that waveType.
    return it == byWavename_.end() ? 100 : it->second;
}

std::int64_t Compiler::get_jtindex_by_nextwavename(const std::string& wavename) const {
    buildNameIndexes();
    const auto it = byNextWavename_.find(wavename);
    return it == byNextWavename_.end() ? 100 : it->second;
}

std::optional<std::string> Compiler::get_lastwave_setmentkey_by_jts(ExactInt jtindex) const {
    const Rec* r = recByIndex(jtindex);
    if (r == nullptr) return std::nullopt;
    // An isFix record answers with the key of the wave it repeats.
    return r->isFix ? r->fixOf : r->key;
}

std::optional<std::string> Compiler::get_lastwave_setmentkey_by_jtindex(ExactInt jtindex) const {
    const Rec* r = recByIndex(jtindex);
    if (r == nullptr || r->isFix) return std::nullopt;
    return r->key;
}

// A wave record answers with its own segment, any other with the latest wave before it; isFix
// records and records with no earlier wave give null.
const Json* Compiler::get_lastwave_by_jtindex(ExactInt jtindex) const {
    const Rec* r = recByIndex(jtindex);
    if (r == nullptr || r->isFix) return nullptr;
    if (recIsWave(*r)) return &segOf(*r);
    return r->lastwave < 0 ? nullptr : &segs_[static_cast<std::size_t>(r->lastwave)].value;
}

const Json* Compiler::get_lastwave_by_jts(ExactInt jts) const {
    const Rec* r = recByIndex(jts);
    if (r == nullptr) return nullptr;
    if (recIsWave(*r)) return &segOf(*r);
    // Unlike get_lastwave_by_jtindex, implicit jumps give null as well.
    if (r->isImplicit || r->isFix || r->lastwave < 0) return nullptr;
    return &segs_[static_cast<std::size_t>(r->lastwave)].value;
}

// nullopt for an unknown number; a null pointer with null Json when no wave record stands at or
// before it; otherwise that wave's segment and its jts record.
std::optional<std::pair<const Json*, Json>> Compiler::get_realtime_lastwave_by_jts(ExactInt jts) const {
    const std::int64_t k = recPosOfIndex(jts);
    if (k < 0) return std::nullopt;
    const std::int64_t w = realtimeWave_[static_cast<std::size_t>(k)];
    if (w < 0) return std::pair<const Json*, Json>{nullptr, Json()};
    const Rec& r = recs_[static_cast<std::size_t>(w)];
    return std::pair<const Json*, Json>{&segOf(r), recordJson(r, true)};
}

// A wave answers with itself, other records with the nearest wave after them.
const Json* Compiler::get_nextwave_by_jtindex(ExactInt jtindex) const {
    const Rec* r = recByIndex(jtindex);
    if (r == nullptr || r->isFix) return nullptr;
    if (recIsWave(*r)) return &segOf(*r);
    return r->nextwave < 0 ? nullptr : &segs_[static_cast<std::size_t>(r->nextwave)].value;
}

const Json* Compiler::get_segment_by_jtindex(ExactInt jtindex) const {
    const Rec* r = recByIndex(jtindex);
    if (r == nullptr || r->isFix) return nullptr;
    return &segOf(*r);
}

// isFix records carry only index, the wave's key and segment. In jts form waveoffset follows, with
// lastwave except on implicit jumps; otherwise lastwave, waveoffset only on implicit jumps, and
// nextwave when the field is -1 or above. segAt copies a segment or gives null for -1.
Json Compiler::recordJson(const Rec& r, bool jts) const {
    Json o = Json::object();
    auto segAt = [&](std::int64_t p) { return p < 0 ? Json() : segs_[static_cast<std::size_t>(p)].value; };
    if (r.isFix) {
        appendMember(o, "index", r.index);
        appendMember(o, "key", r.fixOf);
        appendMember(o, "segment", segOf(r));
        return o;
    }
    appendMember(o, "index", r.index);
    appendMember(o, "key", r.key);
    appendMember(o, "segment", segOf(r));
    if (jts) {
        appendMember(o, "waveoffset", r.waveoffset);
        if (!r.isImplicit) appendMember(o, "lastwave", segAt(r.lastwave));
    } else {
        appendMember(o, "lastwave", segAt(r.lastwave));
        if (r.isImplicit) appendMember(o, "waveoffset", r.waveoffset);
        if (r.nextwave >= -1) appendMember(o, "nextwave", segAt(r.nextwave));
    }
    return o;
}

Json Compiler::_jts() const {
    Json out = Json::object();
    // Includes isFix records, which _jt_index leaves out.
    for (const auto& r : recs_) appendMember(out, r.key, recordJson(r, true));
    return out;
}

Json Compiler::_jt_index() const {
    Json out = Json::object();
    for (const auto& r : recs_)
        if (!r.isFix) appendMember(out, r.key, recordJson(r, false));
    return out;
}

// Keys of check entries still waiting for an idle to patch them, sorted.
std::vector<std::string> Compiler::pendingPatchKeys() const {
    std::vector<std::string> keys;
    for (const auto& [k, v] : cbs_) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// ---------------------------------------------------------------- addresses

std::int64_t Compiler::segPos(const std::string& key) const {
    const auto it = segPos_.find(key);
    return it == segPos_.end() ? -1 : static_cast<std::int64_t>(it->second);
}

const Compiler::Addr* Compiler::addrGetKey(const std::string& name) const {
    const auto it = addr_.find(name);
    return it == addr_.end() ? nullptr : &it->second;
}

const Compiler::Addr* Compiler::addrGet(const Json& name) const {
    if (!name.is_string()) return nullptr;
    const auto it = addr_.find(name.get_ref<const std::string&>());
    return it == addr_.end() ? nullptr : &it->second;
}

const Compiler::Addr& Compiler::addrAt(const Json& name) const {
    const Addr* a = addrGet(name);
    if (a == nullptr) throw KeyError(pyRepr(name));
    return *a;
}

// Reads the program number check_complete wrote into the segment, which does not count implicit
// jumps; a missing or non-integer "index" raises KeyError.
std::int64_t Compiler::progPos(std::int64_t segIndex) const {
    const Json& seg = segs_[static_cast<std::size_t>(segIndex)].value;
    const auto it = seg.find("index");
    if (it == seg.end() || !it->is_number_integer()) throw KeyError("'index'");
    return it->get<std::int64_t>();
}

std::optional<std::pair<std::string, const Json*>> Compiler::_get_lastwave(const std::string& segname) const {
    const std::int64_t p = segPos(segname);
    // nullopt for an unknown key, before any index is built, or when no wave stands at or before
    // the segment; a wave returns itself.
    if (p < 0 || lastWaveAt_.empty() || lastWaveAt_[static_cast<std::size_t>(p)] < 0) return std::nullopt;
    const auto& s = segs_[static_cast<std::size_t>(lastWaveAt_[static_cast<std::size_t>(p)])];
    return std::pair<std::string, const Json*>{s.key, &s.value};
}

std::optional<std::pair<std::string, const Json*>> Compiler::_get_nextwave(const std::string& segname) const {
    const std::int64_t p = segPos(segname);
    if (p < 0 || nextWaveAt_.empty() || nextWaveAt_[static_cast<std::size_t>(p)] < 0) return std::nullopt;
    const auto& s = segs_[static_cast<std::size_t>(nextWaveAt_[static_cast<std::size_t>(p)])];
    return std::pair<std::string, const Json*>{s.key, &s.value};
}

const Compiler::Seg* Compiler::lastWaveSeg(std::int64_t p) const {
    // p must be a segment position from a built index; -1 gives null.
    if (p < 0 || lastWaveAt_[static_cast<std::size_t>(p)] < 0) return nullptr;
    return &segs_[static_cast<std::size_t>(lastWaveAt_[static_cast<std::size_t>(p)])];
}

const Compiler::Seg* Compiler::nextWaveSeg(std::int64_t p) const {
    if (p < 0 || nextWaveAt_[static_cast<std::size_t>(p)] < 0) return nullptr;
    return &segs_[static_cast<std::size_t>(nextWaveAt_[static_cast<std::size_t>(p)])];
}

// Record index minus the last wave's program number minus 1. Example: nop, w1, w2, idle as records
// 0, 1, 2 (implicit jump), 3, 4 and program 0..3: for idle, 4 - 2 - 1 = 1. No wave before the
// segment raises the NoneType TypeError.
std::int64_t Compiler::gapOf(const std::string& key) const {
    const Rec* r = ownRec(key);
    if (r == nullptr) throw KeyError("'" + key + "'");
    const std::int64_t p = ownSeg(key);
    if (p < 0 || lastWaveAt_[static_cast<std::size_t>(p)] < 0) noneSubscript();
    return r->index - progPos(lastWaveAt_[static_cast<std::size_t>(p)]) - 1;
}

// The same computation, looked up directly by segment key.
std::int64_t Compiler::_get_addr_gap_by_segname(const std::string& segname) const {
    const Rec* r = recByKey(segname);
    if (r == nullptr) throw KeyError("'" + segname + "'");
    const std::int64_t p = segPos(segname);
    if (p < 0 || lastWaveAt_[static_cast<std::size_t>(p)] < 0) noneSubscript();
    return r->index - progPos(lastWaveAt_[static_cast<std::size_t>(p)]) - 1;
}

std::int64_t Compiler::_get_addr_offset_by_segname(const std::string& segname) const {
    const Rec* r = recByKey(segname);
    if (r == nullptr) throw AttributeError("'NoneType' object has no attribute 'get'");
    // isFix records have offset 0; an unknown key raises the NoneType AttributeError.
    return r->isFix ? 0 : r->waveoffset;
}

std::int64_t Compiler::_get_to_address(const std::string& wavename) const { return addrAt(Json(wavename))[1]; }

// Rewrites only the to-address of entry jti, in place; idle uses it to patch a check appended
// earlier.
void Compiler::settoaddress(Seqtable& jt, ExactInt jti, ExactInt to) {
    Entry& e = jt[jti];
    e = *Seqtable::setToAddress(e, to);
}

// ---------------------------------------------------------------- emitters

namespace {
std::int64_t fromOrFail(std::optional<std::int64_t> from) {
    // A handler without a from address raises here before anything is appended.
    if (!from) throw PackingError("required argument is not an integer");
    return *from;
}
}  // namespace

void Compiler::emitJump(std::int64_t target, std::optional<std::int64_t> from, std::int64_t to) {
    table_->append(table_->jump(target, fromOrFail(from), to));
    // The next fiber or trig continues one past this from address.
    lastFrom_ = from;
}

void Compiler::emitCycle(bool real, std::int64_t target, std::int64_t counter, std::optional<std::int64_t> from,
                         std::int64_t to) {
    const std::int64_t f = fromOrFail(from);
    // The position before append is the new entry's position, recorded as this counter's last use.
    const std::int64_t position = table_->length();
    table_->append(real ? table_->realcycle(target, counter, f, to) : table_->cycle(target, counter, f, to));
    lastFrom_ = from;
    counterLastUse_.at(static_cast<std::size_t>(counter)) = position;  // init's counter set hands out 0 .. AMOUNT - 1
}

std::int64_t Compiler::loopCounter(const Json& count, std::int64_t target) {
    // Entries are appended in order, so a counter is used in the body (the
    // entries from the target up to this loop's own) exactly when its last
    // loop entry stands at the target or after it. A target that a loop entry
    // cannot hold (outside one byte) has no body: its builder refuses it. A
    // loop of count 1 never jumps back, so it shares the counter holding 1
    // with the loops of its body.
    const std::int64_t value = counterArg(count);
    std::uint64_t busy = 0;
    // Example: target 3, counter 0 last used at 5 and counter 1 at 1 → only bit 0 is set, so a
    // count equal to counter 0's value takes a new counter while counter 1 can still be reused.
    if (value != 1 && target >= 0 && target <= 0xFF)
        for (std::size_t c = 0; c < counterLastUse_.size(); ++c)
            if (counterLastUse_[c] >= target) busy |= std::uint64_t{1} << c;
    return counters_.set_counter(value, busy);
}

// ---------------------------------------------------------------- handlers

void Compiler::nop() {
    // An empty address list raises, since nop starts from element 0 of the first pair.
    if (!firstPieceStart_) throw IndexError("list index out of range");
    trigAddr_ = *firstPieceStart_;
    // Example: a first pair starting at 100 and _firstwave_index 2 give address 98.
    const std::int64_t address = trigAddr_ - table_->_firstwave_index;
    table_->append(table_->nop(address));
}

void Compiler::end() {
    const auto lw = _get_lastwave("end");
    // Without a wave before end the NoneType unpack error is raised.
    if (!lw) noneUnpack();
    const Addr* a = addrGet(getOr(*lw->second, "waveType", kNull));
    if (a == nullptr) noneSubscript();
    // The wave's element 1 plus the record-position distance from that wave to end. Example:
    // element 1 = 200, wave at 5, end at 7 → 202 for both addresses, and lastFrom_ becomes 203.
    const std::int64_t address = (*a)[1] + get_jtindex_by_segmentkey("end") - get_jtindex_by_segmentkey(lw->first);
    table_->append(table_->end(address, address));
    lastFrom_ = address + 1;
}

void Compiler::waveSegment(const Json& segment, const std::string& key) {
    const Json& count = getOr(segment, "count", kOne);
    // count is validated first, so a bad count raises before any dds pair is recorded.
    const CountKind kind = countKind(count, key);
    const auto wt = segment.find("waveType");
    const auto ts = segment.find("toSeg");
    static const Json zeroPair = Json::array({0, 0});
    const Json& dds = getOr(segment, "dds", zeroPair);
    if (!dds.is_array()) throw TypeError(fmt::format("cannot unpack non-iterable {} object", pyTypeName(dds)));
    if (dds.size() < 2) throw ValueError(fmt::format("not enough values to unpack (expected 2, got {})", dds.size()));
    if (dds.size() > 2) throw ValueError("too many values to unpack (expected 2)");
    // Each record is handled once per compile: a pair per index.
    dds_.push_back({jumpEntry_, {dds[0], dds[1]}});
    // waveType names the address pair; without it the segment key itself is looked up.
    const Addr* a = wt == segment.end() ? addrGetKey(key) : addrGet(*wt);
    if (a == nullptr) noneUnpack();
    // toSeg loops back to another segment's record position; without it the wave targets its own.
    const std::int64_t target = ts == segment.end() ? get_jtindex_by_segmentkey(key) : jtindexOfJson(*ts);
    // An endless wave jumps from element 1 to element 0 of its pair; a counted one emits a cycle
    // entry with a counter from loopCounter.
    if (kind == CountKind::Endless) {
        emitJump(target, (*a)[1], (*a)[0]);
    } else {
        const std::int64_t counter = loopCounter(count, target);
        emitCycle(false, target, counter, (*a)[1], (*a)[0]);
    }
}

void Compiler::cycleSegment(const Json& segment, const std::string& key) {
    const auto ts = segment.find("toSeg");
    const bool own = ts == segment.end();
    // A non-string toSeg raises KeyError with its repr.
    if (!own && !ts->is_string()) throw KeyError(pyRepr(*ts));
    const std::string& toKey = own ? key : ts->get_ref<const std::string&>();
    const std::int64_t tp = segPos(toKey);
    if (tp < 0) throw KeyError("'" + toKey + "'");
    const Json& target = segs_[static_cast<std::size_t>(tp)].value;
    const Json* name = nullptr;
    // The address comes from the target if it is a wave, else from the nearest wave at or after
    // it.
    if (segs_[static_cast<std::size_t>(tp)].kind == Kind::Wave) {
        name = &getOr(target, "waveType", kNull);
    } else {
        const Seg* nw = nextWaveSeg(tp);
        if (nw == nullptr) noneSubscript();
        name = &getOr(nw->value, "waveType", kNull);
    }
    const Json& count = getOr(segment, "count", kOne);
    std::optional<std::int64_t> from = lastFrom_;
    // With a wave before this segment, from is that wave's element 1 plus the gap plus 1;
    // otherwise it continues from lastFrom_, and an unset lastFrom_ raises in fromOrFail.
    if (const Seg* lw = lastWaveSeg(ownSeg(key)))
        from = addrAt(getOr(lw->value, "waveType", kNull))[1] + gapOf(key) + 1;
    const std::int64_t targetIndex = get_jtindex_by_segmentkey(toKey);
    // Element 0 of the pair is lowered by the target's record position minus its program number.
    // Example: target w2 at record position 3 with program number 2 → element 0 minus 1.
    const std::int64_t toAddress = addrAt(*name)[0] - (targetIndex - progPos(tp));
    if (countKind(count, key) == CountKind::Endless) {
        emitJump(targetIndex, from, toAddress);
    } else {
        const std::int64_t counter = loopCounter(count, targetIndex);
        // Counted cycle segments emit realcycle entries, where counted wave segments emit cycle
        // entries.
        emitCycle(true, targetIndex, counter, from, toAddress);
    }
}

void Compiler::jumpSegment(const Json& segment, const std::string& key) {
    const auto fi = segment.find("fromSeg");
    if (fi == segment.end()) throw KeyError("'fromSeg'");
    const auto ti = segment.find("toSeg");
    if (ti == segment.end()) throw KeyError("'toSeg'");
    const Json& fromSeg = *fi;
    const Json& toSeg = *ti;

    const std::int64_t tp = toSeg.is_string() ? segPos(toSeg.get<std::string>()) : -1;
    if (tp < 0) throw KeyError(pyRepr(toSeg));
    const Json& target = segs_[static_cast<std::size_t>(tp)].value;
    const Json* targetName = nullptr;
    // A check target borrows the waveType of the record named by the check's own toSeg; other
    // non-wave targets use the next wave.
    if (segs_[static_cast<std::size_t>(tp)].kind == Kind::Wave) {
        targetName = &getOr(target, "waveType", kNull);
    } else if (segs_[static_cast<std::size_t>(tp)].kind == Kind::Check) {
        const Json& c = getOr(target, "toSeg", kNull);
        const Rec* r = c.is_string() ? recByKey(c.get<std::string>()) : nullptr;
        if (r == nullptr) throw AttributeError("'NoneType' object has no attribute 'get'");
        targetName = &getOr(segOf(*r), "waveType", kNull);
    } else {
        const Seg* nw = nextWaveSeg(tp);
        if (nw == nullptr) noneSubscript();
        targetName = &getOr(nw->value, "waveType", kNull);
    }

    const std::int64_t fp = fromSeg.is_string() ? segPos(fromSeg.get<std::string>()) : -1;
    if (fp < 0) throw KeyError(pyRepr(fromSeg));
    const Json& source = segs_[static_cast<std::size_t>(fp)].value;
    const auto ci = segment.find("connection");
    const bool connection = ci != segment.end();
    const Json* sourceName = &kNull;
    // A "connection" member wins over the fromSeg wave, which wins over the latest wave at or
    // before fromSeg; with none the name stays null.
    if (connection) {
        sourceName = &*ci;
    } else if (segs_[static_cast<std::size_t>(fp)].kind == Kind::Wave) {
        sourceName = &getOr(source, "waveType", kNull);
    } else if (const Seg* lw = lastWaveSeg(fp)) {
        sourceName = &getOr(lw->value, "waveType", kNull);
    }

    // With no source wave name the jump starts from trigAddr_.
    std::int64_t from = trigAddr_;
    if (!sourceName->is_null()) {
        const Rec* own = ownRec(key);
        if (!connection && own == nullptr) throw AttributeError("'NoneType' object has no attribute 'get'");
        // A connection uses element 1 as is; otherwise the record's waveoffset minus 1 is added,
        // which is -1 for an isFix record.
        const std::int64_t offset = connection ? 0 : (own->isFix ? 0 : own->waveoffset) - 1;
        from = addrAt(*sourceName)[1] + offset;
    }
    const std::int64_t to = addrAt(*targetName)[0];
    const std::int64_t targetIndex = jtindexOfJson(toSeg);
    // A from address right before the target is moved onto it. Example: from 99 and to 100 give
    // 100 for both.
    if (from + 1 == to) from += 1;
    emitJump(targetIndex, from, to);
}

void Compiler::checkSegment(const Json& segment, const std::string& key) {
    // A missing or null member raises a KeyError naming the segment and field.
    auto required = [&](const char* field) -> const Json& {
        const auto it = segment.find(field);
        if (it == segment.end() || it->is_null())
            throw KeyError(fmt::format("[{}] 指令段格式错误，无法解析的波形，未设置{}", key, field));
        return *it;
    };
    const Json& daisyChain = required("daisyChain");
    const Json& n = required("n");
    const Json& feedback = required("feedback_ID");
    const Json& toSeg = required("toSeg");

    const Json* targetName = nullptr;
    std::int64_t targetIndex = 0;
    std::int64_t tp = -1;
    // Only KeyErrors from resolving toSeg are rewrapped with the segment key; the TypeError for a
    // missing next wave passes through.
    try {
        tp = toSeg.is_string() ? segPos(toSeg.get<std::string>()) : -1;
        if (tp < 0) throw KeyError(pyRepr(toSeg));
        const Json& target = segs_[static_cast<std::size_t>(tp)].value;
        if (segs_[static_cast<std::size_t>(tp)].kind == Kind::Wave) {
            const auto wt = target.find("waveType");
            if (wt == target.end()) throw KeyError("'waveType'");
            targetName = &*wt;
            // A wave target is numbered by its program number, any other by its record position.
            targetIndex = progPos(tp);
        } else {
            const Seg* nw = nextWaveSeg(tp);
            if (nw == nullptr) noneSubscript();
            const auto wt = nw->value.find("waveType");
            if (wt == nw->value.end()) throw KeyError("'waveType'");
            targetName = &*wt;
            targetIndex = get_jtindex_by_segmentkey(toSeg.get<std::string>());
        }
    } catch (const KeyError&) {
        throw KeyError(fmt::format("[{}] 指令段格式错误，无法解析的波形: toSeg", key));
    }

    // The from address follows the same rule as in cycleSegment.
    std::optional<std::int64_t> from = lastFrom_;
    if (const Seg* lw = lastWaveSeg(ownSeg(key)))
        from = addrAt(getOr(lw->value, "waveType", kNull))[1] + gapOf(key) + 1;
    const std::int64_t to = addrAt(*targetName)[0] - (get_jtindex_by_segmentkey(toSeg.get<std::string>()) - progPos(tp));
    const Entry e = table_->check(fromOrFail(from), to, targetIndex, builderInt(daisyChain, "daisyChain"),
                                  builderInt(n, "n"), builderInt(feedback, "feedback_ID"));
    const std::int64_t j = table_->append(e);
    // lastFrom_ becomes one below the check's from address.
    lastFrom_ = *from - 1;
    // Remembers this entry under its toSeg key so that idle, when it handles that key, patches the
    // to-address; a later check with the same toSeg replaces the earlier entry number.
    cbs_[toSeg.get<std::string>()] = j;
}

void Compiler::idle(const Json& segment, const std::string& key) {
    static const Json zero(0);
    // A missing count means a delay of 0.
    const Json& count = getOr(segment, "count", zero);
    const Rec* own = ownRec(key);
    if (own == nullptr) throw KeyError("'" + key + "'");
    const std::int64_t w = realtimeWave_[static_cast<std::size_t>(recPosOfIndex(own->index))];
    std::int64_t address = 0;
    // With no wave before it, the address counts back from trigAddr_ by the distance to the next
    // wave's record. Example: trigAddr_ 100, own position 1, next wave at 3 → 98.
    if (w < 0) {
        const std::int64_t jtCur = ownPos(key);
        const Seg* nw = nextWaveSeg(ownSeg(key));
        if (nw == nullptr) noneSubscript();
        const std::int64_t jtFirstWave = get_jtindex_by_segmentkey(nw->key);
        address = trigAddr_ - (jtFirstWave - jtCur);
    } else {
        const Rec& r = recs_[static_cast<std::size_t>(w)];
        const std::int64_t jt2 = ownPos(key);
        const std::int64_t jt1 = get_jtindex_by_segmentkey(r.key);
        const Addr* a = addrGet(getOr(segOf(r), "waveType", kNull));
        if (a == nullptr) noneSubscript();
        // Otherwise it counts forward from the wave's element 1. Example: element 1 = 200, wave at
        // position 4, idle at 6 → 202.
        address = (*a)[1] + (jt2 - jt1 - 1) + 1;
    }
    // A check waiting on this key gets to-address address - 1.
    if (const auto p = cbs_.find(key); p != cbs_.end()) settoaddress(*table_, p->second, address - 1);
    table_->append(table_->idle(builderInt(count, "idle的delay数目"), address, address));
    const auto m = segment.find("marker");
    // The marker records lastFrom_, or null when unset, not this idle's address; idle itself
    // leaves lastFrom_ unchanged.
    if (m != segment.end() && !m->is_null())
        updateMarker(jumpEntry_, lastFrom_ ? Json(*lastFrom_) : Json(), *m);
}

void Compiler::fiber(const Json& segment, const std::string& /*key*/) {
    static const Json zero(0), one(1);
    const Json& index = getOr(segment, "index-fiber", zero);
    const Json& value = getOr(segment, "value", one);
    std::int64_t address = 0;
    // One past lastFrom_, or 0 when it is unset, in which case lastFrom_ stays unset; channel
    // defaults to 0 and data to 1.
    if (lastFrom_) address = *lastFrom_ + 1;
    const Entry e = table_->fiber(builderInt(index, "fiber的channel"), builderInt(value, "fiber的data"), address, address);
    table_->append(e);
    if (lastFrom_) lastFrom_ = address;
    const auto m = segment.find("marker");
    if (m != segment.end() && !m->is_null()) updateMarker(jumpEntry_, address, *m);
}

void Compiler::trig(const Json& segment, const std::string& /*key*/) {
    std::int64_t address = 0;
    // Same addressing as fiber: one past lastFrom_, or 0 with lastFrom_ left unset.
    if (lastFrom_) address = *lastFrom_ + 1;
    table_->append(table_->trig(address, address));
    if (lastFrom_) lastFrom_ = address;
    const auto m = segment.find("marker");
    if (m != segment.end() && !m->is_null()) updateMarker(jumpEntry_, address, *m);
}

}  // namespace selka::seqtable
