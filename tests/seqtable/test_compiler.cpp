/*
 * Tests the seqtable Compiler, once per jump-table size, by setting the configured max_jt_index
 * before each test builds its Compiler. A test builds a Compiler over an address list (or, once, a
 * real sram image), then either calls compile on a JSON program, or goes through init,
 * check_complete and prepare in that order and reads the records the Compiler keeps. The checks
 * compare each table entry as hex text, the four counters, the two jump-table records (_jts and
 * _jt_index), the lookup methods, the DDS table and the marker settings. Error cases compare the
 * exception type and its exact message text. compile also writes into the caller's program, adding
 * positions and removing "counters", so later checks read the program back.
 */
#include "seqtable/compiler.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/config.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/tempdir.hpp"
#include "wave/samplewaver.hpp"

namespace {

using namespace selka;
using selka::seqtable::Compiler;
using selka::seqtable::Counters;
using selka::seqtable::Json;
using selka::seqtable::Seqtable;
using selka::sram::AddressList;
using selka::testing::errorOf;

// Tables of both sizes come from the configuration read at each construction.
class CompilerTest : public ::testing::TestWithParam<int> {
protected:
    // SetUp runs before each test body, so every Compiler built in the test reads this size.
    // resetConfig in TearDown keeps the value from leaking into the next parameter or into other
    // suites.
    void SetUp() override { infrastructure::setConfig({{"max_jt_index", GetParam()}}); }
    void TearDown() override { infrastructure::resetConfig(); }
    // Used only where the expected text depends on the table size: the check entry and the
    // jumpAddress range message.
    int size() const { return GetParam(); }
};
// Each test runs twice, once with max_jt_index 255 and once with 2047.
INSTANTIATE_TEST_SUITE_P(BothSizes, CompilerTest, ::testing::Values(255, 2047));

// Turns entries 0 to length()-1 into hex strings, so a whole table compares as one vector and a
// mismatch shows which entry differs.
std::vector<std::string> hexEntries(const Seqtable& t) {
    std::vector<std::string> out;
    for (std::int64_t i = 0; i < t.length(); ++i) out.push_back(toHex(t[i]));
    return out;
}

// Builds an AddressList from name to {first, last} address pairs. For example, {"A", {64, 163}} is
// a wave of 100 addresses, since both ends are counted.
AddressList addresses(std::initializer_list<std::pair<const char*, std::array<std::int64_t, 2>>> pieces) {
    AddressList al;
    for (const auto& [name, pair] : pieces) al[name] = pair;
    return al;
}

// ---------------------------------------------------------------- worked examples

// The one-wave program compiled over a real image: a 100-address wave at the base address.
TEST_P(CompilerTest, OneWaveProgramOverRealImage) {
    sram::Sram image;
    // The wave is registered under the name "W", which the program's waveType refers to.
    image.addWave(std::make_shared<wave::SampleWaver>(std::vector<double>(800, 0.5), wave::SampleWaverOptions{.name = "W"}), 1);
    Compiler c(image);
    // One wave segment compiles to three entries: the leading nop, the wave, and the end. Counters
    // stay {1,1,1,1} because no count is given, and the wave sits at table position 1.
    Json program = {{"wave1", {{"type", "wave"}, {"waveType", "W"}}}};
    const auto table = c.compile(program);
    EXPECT_EQ(hexEntries(*table),
              (std::vector<std::string>{"3f00003f0000050000", "a30000400000" "0b0100", "a40000a400000f0000"}));
    EXPECT_EQ(table->counters, (Counters{1, 1, 1, 1}));
    EXPECT_EQ(table->_firstwave_index, 1);
    EXPECT_EQ(c._lastFromAddress(), 165);
    const auto dds = c.ddsTable();
    // The only DDS entry is the wave's table index 1, with default frequency and phase values of
    // 0.
    EXPECT_EQ(dds.entry_list, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(dds.dds_list, (std::vector<Json>{0}));
    EXPECT_EQ(dds.dds_phases, (std::vector<Json>{0}));
    // The caller's program now carries the program positions.
    EXPECT_EQ(program["wave1"]["index"], 1);
}

// Two waves and a cycle back to the first with count 3: the implicit jump
// between the waves and the gap that mixes the two numberings.
TEST_P(CompilerTest, TwoWavesAndACycle) {
    // blank_A ends at 171 and B starts at 172, so the implicit jump between the waves goes from
    // 163 to 172.
    Compiler c(addresses({{"A", {64, 163}}, {"blank_A", {164, 171}}, {"B", {172, 271}}, {"blank_B", {272, 279}}}));
    Json program = {{"w1", {{"type", "wave"}, {"waveType", "A"}}},
                    {"w2", {{"type", "wave"}, {"waveType", "B"}}},
                    {"c", {{"type", "cycle"}, {"toSeg", "w1"}, {"count", 3}}}};
    const auto table = c.compile(program);
    EXPECT_EQ(hexEntries(*table), (std::vector<std::string>{
                                      "3f00003f0000050000",  // nop 63
                                      "a300004000000b0100",  // cycle 163 -> 64, target 1, counter 0
                                      "a30000ac00000d0300",  // implicit jump 163 -> 172, target 3
                                      "0f0100ac00000b0300",  // cycle 271 -> 172, target 3
                                      "110100400000" "1e0100",  // realcycle 273 -> 64, target 1, counter 1
                                      "1101001101000f0000",  // end 273
                                  }));
    // Counter 0 keeps the waves' default count of 1 and counter 1 holds the cycle's count of 3,
    // which is the counter that the realcycle entry names.
    EXPECT_EQ(table->counters, (Counters{1, 3, 1, 1}));
    // Equals the number of entries listed above.
    EXPECT_EQ(c._jumpEntry(), 6);
}

// The program index of a program with an implicit jump, both record forms.
TEST_P(CompilerTest, ProgramIndexRecords) {
    // An empty address list is enough, because this test stops at prepare and reads only records,
    // never entries.
    Compiler c(AddressList{});
    c.init();
    Json program = {{"w1", {{"type", "wave"}, {"waveType", "a"}}},
                    {"w2", {{"type", "wave"}, {"waveType", "b"}}},
                    {"c1", {{"type", "cycle"}, {"toSeg", "w2"}, {"count", 3}}},
                    {"w3", {{"type", "wave"}, {"waveType", "c"}}}};
    // init must come first, check_complete adds the implicit jumps and positions, and settings()
    // is only read after prepare.
    c.check_complete(program);
    c.prepare();
    const Json s = c.settings();
    // The implicit jump between w1 and w2 takes w1's waveType "a" as its connection and program
    // position 2, the same number as its jump-table index.
    const Json jump = {{"index", 2}, {"type", "jump"}, {"fromSeg", "w1"}, {"toSeg", "w2"}, {"connection", "a"}};
    const Json none;  // a record field holding no segment
    struct Row {
        const char* key;
        int index;
        Json segment;
        int waveoffset;
        Json jtsLast;  // "absent" marks a field the record lacks
        Json jtiLast;
        Json jtiNext;
    };
    // A text sentinel, so that "field missing" and "field holding null" compare differently.
    const Json absent = "absent";
    // Jump-table order: nop 0, w1 1, jump 2, w2 3, c1 4, w3 5, end 6. Every segment after the jump
    // is one higher than its program position. Only the jump, c1 and end have waveoffset 1.
    const std::vector<Row> rows = {
        {"nop", 0, s["nop"], 0, none, none, s["w1"]},
        {"w1", 1, s["w1"], 0, s["w1"], s["w1"], absent},
        {"/*w1->w2*/", 2, jump, 1, absent, s["w1"], absent},
        {"w2", 3, s["w2"], 0, s["w2"], s["w2"], absent},
        {"c1", 4, s["c1"], 1, s["w2"], s["w2"], s["w3"]},
        {"w3", 5, s["w3"], 0, s["w3"], s["w3"], absent},
        {"end", 6, s["end"], 1, s["w3"], s["w3"], none},
    };
    const Json jts = c._jts(), jti = c._jt_index();
    ASSERT_EQ(jts.size(), rows.size());
    // Both record tables hold one record per jump-table position.
    ASSERT_EQ(jti.size(), rows.size());
    std::size_t pos = 0;
    // Rows are matched by position, so this relies on _jts listing its records in jump-table
    // order.
    for (const auto& [key, rec] : jts.items()) {
        const Row& r = rows[pos++];
        SCOPED_TRACE(r.key);
        EXPECT_EQ(key, r.key);
        EXPECT_EQ(rec["index"], r.index);
        EXPECT_EQ(rec["segment"], r.segment);
        EXPECT_EQ(rec["waveoffset"], r.waveoffset);
        // In _jts the jump record has no lastwave, while in _jt_index it has one (w1).
        EXPECT_EQ(rec.contains("lastwave") ? rec["lastwave"] : absent, r.jtsLast);
        const Json& other = jti[key];
        EXPECT_EQ(other["index"], r.index);
        EXPECT_EQ(other["lastwave"], r.jtiLast);
        EXPECT_EQ(other.contains("nextwave") ? other["nextwave"] : absent, r.jtiNext);
        // Only the implicit jump's _jt_index record carries a waveoffset field.
        EXPECT_EQ(other.contains("waveoffset"), std::string(r.key) == "/*w1->w2*/");
    }
    EXPECT_EQ(s["w2"]["index"], 2);  // the program position, not the jump-table index 3
}

// The eleven lookups on the program A, B, I, D, C.
TEST_P(CompilerTest, Lookups) {
    // Before any compile, each lookup misses in its own way: -1, 100, a null pointer, or a
    // KeyError quoting the key.
    Compiler c(AddressList{});
    // Before any compile nothing matches.
    EXPECT_EQ(c.get_jtindex_by_segmentkey("A"), -1);
    EXPECT_EQ(c.get_jtindex_by_wavename("wa"), 100);
    EXPECT_EQ(c.get_segment_by_jtindex(0), nullptr);
    EXPECT_EQ(errorOf<KeyError>([&] { c.get_jtindex_by_wavekey("A"); }), "'A'");

    c.init();
    Json program = {{"A", {{"type", "wave"}, {"waveType", "wa"}}},
                    {"B", {{"type", "wave"}, {"waveType", "wb"}}},
                    {"I", {{"type", "idle"}, {"count", 5}}},
                    {"D", {{"type", "wave"}, {"waveType", "wd"}}},
                    {"C", {{"type", "cycle"}, {"toSeg", "A"}}}};
    c.check_complete(program);
    c.prepare();
    const Json s = c.settings();
    auto is = [](const Json* got, const Json& want) { return got != nullptr && *got == want; };

    EXPECT_EQ(c.get_jtindex_by_segmentkey("I"), 4);
    EXPECT_EQ(c.get_jtindex_by_segmentkey("/*A->B*/"), 2);
    EXPECT_EQ(c.get_jtindex_by_segmentkey("X"), -1);
    // For a key that exists, the wave-key lookup agrees with the segment-key lookup. A missing key
    // throws instead of returning -1.
    EXPECT_EQ(c.get_jtindex_by_wavekey("I"), 4);
    EXPECT_EQ(errorOf<KeyError>([&] { c.get_jtindex_by_wavekey("X"); }), "'X'");
    EXPECT_EQ(c.get_jtindex_by_wavename("wb"), 3);
    EXPECT_EQ(c.get_jtindex_by_wavename("zz"), 100);
    // Searches the nextwave fields. I (position 4) is followed by D, so "wd" gives 4.
    EXPECT_EQ(c.get_jtindex_by_nextwavename("wd"), 4);
    EXPECT_EQ(c.get_jtindex_by_nextwavename("wa"), 100);  // only "nop" has A next, and it is not searched
    const Json* seg2 = c.get_segment_by_jtindex(2);
    ASSERT_NE(seg2, nullptr);
    EXPECT_EQ(*seg2, (Json{{"index", 2}, {"type", "jump"}, {"fromSeg", "A"}, {"toSeg", "B"}, {"connection", "wa"}}));
    // The two tables answer differently at position 2: _jt_index's jump record names A as
    // lastwave, while _jts's jump record has none.
    EXPECT_TRUE(is(c.get_lastwave_by_jtindex(2), s["A"]));
    EXPECT_EQ(c.get_lastwave_by_jts(2), nullptr);
    EXPECT_TRUE(is(c.get_lastwave_by_jtindex(4), s["B"]));
    EXPECT_TRUE(is(c.get_lastwave_by_jts(5), s["D"]));
    EXPECT_TRUE(is(c.get_nextwave_by_jtindex(4), s["D"]));
    EXPECT_TRUE(is(c.get_nextwave_by_jtindex(3), s["B"]));
    EXPECT_EQ(c.get_nextwave_by_jtindex(6), nullptr);
    // The implicit jump has no nextwave in _jt_index, and neither does C at position 6.
    EXPECT_EQ(c.get_nextwave_by_jtindex(2), nullptr);
    // The method names are spelled "setmentkey" as they stand.
    EXPECT_EQ(c.get_lastwave_setmentkey_by_jtindex(5), "D");
    EXPECT_EQ(c.get_lastwave_setmentkey_by_jts(1), "A");
    // At position 0 (nop) the result is present but holds no wave.
    const auto rt0 = c.get_realtime_lastwave_by_jts(0);
    ASSERT_TRUE(rt0);
    EXPECT_EQ(rt0->first, nullptr);
    // The second member carries the segment key of the lastwave, for the jump (2), the cycle C (6)
    // and D itself (5).
    for (const auto& [jts, key] : std::vector<std::pair<int, const char*>>{{2, "A"}, {6, "D"}, {5, "D"}}) {
        SCOPED_TRACE(jts);
        const auto rt = c.get_realtime_lastwave_by_jts(jts);
        ASSERT_TRUE(rt);
        EXPECT_TRUE(is(rt->first, s[key]));
        EXPECT_EQ(rt->second["key"], key);
    }
    // Positions beyond the table or below zero give null or empty results, never exceptions.
    for (const int bad : {9, -1}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(c.get_segment_by_jtindex(bad), nullptr);
        EXPECT_EQ(c.get_lastwave_by_jtindex(bad), nullptr);
        EXPECT_EQ(c.get_nextwave_by_jtindex(bad), nullptr);
        EXPECT_FALSE(c.get_realtime_lastwave_by_jts(bad));
        EXPECT_FALSE(c.get_lastwave_setmentkey_by_jts(bad));
    }
    // Every key: the position and the record agree.
    const Json all = c._jts();
    // Walks every record key, including the implicit jump's.
    for (const auto& [key, rec] : all.items()) EXPECT_EQ(c.get_jtindex_by_wavekey(key), c.get_jtindex_by_segmentkey(key));
}

// A check naming a later idle: the idle patches the check's to address.
TEST_P(CompilerTest, CheckPatchedByIdle) {
    // B starts right after blank_A, at 84.
    Compiler c(addresses({{"A", {64, 79}}, {"blank_A", {80, 83}}, {"B", {84, 99}}}));
    Json program = {{"A", {{"type", "wave"}, {"waveType", "A"}}},
                    {"chk", {{"type", "check"}, {"daisyChain", 0}, {"n", 1}, {"feedback_ID", 2}, {"toSeg", "pause"}}},
                    {"pause", {{"type", "idle"}, {"count", 100}}},
                    {"B", {{"type", "wave"}, {"waveType", "B"}}}};
    const auto table = c.compile(program);
    // Only the check entry differs between the two table sizes; every other entry is the same.
    const std::string check = size() == 2047 ? "500000500000090310" : "500000500000090300";
    EXPECT_EQ(hexEntries(*table), (std::vector<std::string>{"3f00003f0000050000", "4f00004000000b0100", check,
                                                            "510000510000400600", "6300005400000b0400",
                                                            "6400006400000f0000"}));
    EXPECT_EQ(c._lastFromAddress(), 101);

    // Naming the wave instead: target is its program position, nothing patches it.
    program = {{"A", {{"type", "wave"}, {"waveType", "A"}}},
               {"chk", {{"type", "check"}, {"daisyChain", 0}, {"n", 1}, {"feedback_ID", 2}, {"toSeg", "B"}}},
               {"pause", {{"type", "idle"}, {"count", 100}}},
               {"B", {{"type", "wave"}, {"waveType", "B"}}}};
    // Entry 2 is the check (nop 0, A 1, chk 2). Its to address now comes straight from B's start,
    // 84, with no later patch.
    EXPECT_EQ(toHex(c.compile(program)->view(2)), size() == 2047 ? "500000540000090410" : "500000540000090400");
}

// The flat compiler's worked example lives in test_flatcompiler; here the
// remaining segment kinds: fiber, trig, markers, jumps and checkOK.
TEST_P(CompilerTest, FiberTrigMarkersAndJumps) {
    Compiler c(addresses({{"A", {64, 79}}, {"blank_A", {80, 83}}, {"B", {84, 99}}, {"blank_B", {100, 103}}}));
    Json program = {{"f0", {{"type", "fiber"}, {"value", 7}}},          // before any wave: at 0
                    {"A", {{"type", "wave"}, {"waveType", "A"}, {"count", -1}}},
                    {"i", {{"type", "idle"}, {"count", 3}, {"marker", 1}}},
                    {"t", {{"type", "trig"}, {"marker", 0}}},
                    {"f1", {{"type", "fiber"}, {"index-fiber", 1}, {"marker", nullptr}}},
                    {"ok", {{"type", "checkOK"}}},
                    {"j", {{"type", "jump"}, {"fromSeg", "nop"}, {"toSeg", "B"}}},
                    {"B", {{"type", "wave"}, {"waveType", "B"}, {"dds", {5.5, 90}}}}};
    const auto table = c.compile(program);
    EXPECT_EQ(hexEntries(*table), (std::vector<std::string>{
                                      "3e00003e0000050000",  // nop 64 - 2 (first wave is the program's second segment)
                                      "000000000000730000",  // fiber0 7 at 0
                                      "4f00004000000d0200",  // endless loop: jump 79 -> 64, target 2
                                      "500000500000300000",  // idle 3 at 80
                                      "500000500000020000",  // trig at 80 (after the idle, at its address)
                                      "510000510000170000",  // fiber1 1 at 81
                                      "640000640000" "0f0000",  // checkOK: the final end's address
                                      "400000540000" "0d0800",  // jump from "nop": leaves from 64, to start(B), target 8
                                      "6300005400000b0800",  // B
                                      "6400006400000f0000",  // end 99 + 9 - 8
                                  }));
    // Markers are keyed by table index as text: the idle at 3 and the trig at 4. f1 has a null
    // marker and gets no record.
    EXPECT_EQ(*c.get_marker_settings(), (Json{{"3", {{"sram_address", 79}, {"marker", 1}}},
                                              {"4", {{"sram_address", 80}, {"marker", 0}}}}));
    const auto dds = c.ddsTable();
    // A (entry 2) has no dds, so it gets 0 for both values. B (entry 8) splits its pair [5.5, 90]
    // into dds_list and dds_phases.
    EXPECT_EQ(dds.entry_list, (std::vector<std::int64_t>{2, 8}));
    EXPECT_EQ(dds.dds_list, (std::vector<Json>{0, 5.5}));
    EXPECT_EQ(dds.dds_phases, (std::vector<Json>{0, 90}));
    std::vector<std::int64_t> handed;
    // set_dds hands the given channel and the DDS entry list to the callback. The test checks that
    // it passes the same entries that ddsTable reports.
    c.set_dds([&](int channel, const std::vector<std::int64_t>& entries, const std::vector<Json>&, const std::vector<Json>&) {
        EXPECT_EQ(channel, 3);
        handed = entries;
    }, 3);
    EXPECT_EQ(handed, dds.entry_list);
}

// Neighbouring waves: back to back the implicit jump fires at the second
// wave's start; a cycle to a wave after an implicit jump aims one address low.
TEST_P(CompilerTest, ImplicitJumpAddresses) {
    // No blank between the waves: B starts at 80, right after A ends at 79.
    Compiler c(addresses({{"A", {64, 79}}, {"B", {80, 95}}}));
    Json program = {{"a", {{"type", "wave"}, {"waveType", "A"}}},
                    {"b", {{"type", "wave"}, {"waveType", "B"}}},
                    {"c", {{"type", "cycle"}, {"toSeg", "b"}, {"count", 2}}}};
    const auto t = c.compile(program);
    EXPECT_EQ(toHex(t->view(2)), "500000500000" "0d0300");  // jump at 80 -> 80, target 3
    EXPECT_EQ(toHex(t->view(4)), "6100004f0000" "1e0300");  // realcycle 97 -> 79 (80 - 1), target 3, counter 1
}

// Three waves in a row get two implicit jumps.
TEST_P(CompilerTest, ThreeWavesTwoImplicitJumps) {
    // Each wave is followed by a four-address gap, yet the waves still count as neighbours, so
    // each pair gets an implicit jump.
    Compiler c(addresses({{"A", {64, 79}}, {"B", {84, 99}}, {"C", {104, 119}}}));
    Json program = {{"a", {{"type", "wave"}, {"waveType", "A"}}},
                    {"b", {{"type", "wave"}, {"waveType", "B"}}},
                    {"c", {{"type", "wave"}, {"waveType", "C"}}}};
    c.compile(program);
    EXPECT_EQ(c.get_jtindex_by_segmentkey("/*a->b*/"), 2);
    EXPECT_EQ(c.get_jtindex_by_segmentkey("/*b->c*/"), 4);
    EXPECT_EQ(c.get_jtindex_by_segmentkey("c"), 5);
    EXPECT_EQ(c.get_jtindex_by_segmentkey("end"), 6);
}

TEST_P(CompilerTest, FirstWaveIndex) {
    struct Case {
        const char* name;
        std::vector<const char*> types;
        int want;
    };
    // A program's own leading nop does not shift the first wave, but an idle does. With no wave at
    // all the result is 0.
    for (const auto& k : std::vector<Case>{{"wave", {"wave"}, 1},
                                           {"nop wave", {"nop", "wave"}, 1},
                                           {"idle wave", {"idle", "wave"}, 2},
                                           {"nop idle wave", {"nop", "idle", "wave"}, 2},
                                           {"wave nop wave", {"wave", "nop", "wave"}, 1},
                                           {"no wave", {"idle"}, 0}}) {
        SCOPED_TRACE(k.name);
        Compiler c(AddressList{});
        c.init();
        Json program = Json::object();
        int n = 0;
        // Segment keys are s0, s1, … in the order of the types.
        for (const char* t : k.types) program["s" + std::to_string(n++)] = {{"type", t}};
        // check_complete alone sets _firstwave_index, so no addresses or prepare are needed.
        c.check_complete(program);
        EXPECT_EQ(c._seqtable()->_firstwave_index, k.want);
    }
}

TEST_P(CompilerTest, CallerProgramAndFile) {
    selka::testing::TempDir dir;
    Compiler c(addresses({{"A", {64, 79}}}));
    // Three counters are too few: compile prints a warning line and goes on. It drops "counters"
    // from the caller's program and fills the counters from the wave's count of 5.
    Json program = {{"counters", {1, 2, 3}}, {"w", {{"type", "wave"}, {"waveType", "A"}, {"count", 5}}}};
    ::testing::internal::CaptureStdout();
    c.compile(program);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Compiler.compile: 计数器数量3不正确\n");
    EXPECT_FALSE(program.contains("counters"));
    EXPECT_EQ(program["w"]["index"], 1);
    EXPECT_EQ(c._seqtable()->counters, (Counters{5, 1, 1, 1}));

    // A JSON file, members in file order; a text value names such a file too.
    const auto path = dir.write("p.json", R"({"counters": [1, 1, 1, 1], "w": {"type": "wave", "waveType": "A"}})");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(c.compile(path.string())->length(), 3);
    Json named = path.string();
    EXPECT_EQ(c.compile(named)->length(), 3);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// A compiler used again starts from scratch: nothing of the earlier program
// is compiled, handed out or patched again.
TEST_P(CompilerTest, ReusedCompilerStartsFresh) {
    // The first program uses every kind of state that could carry over: a count, dds, a check
    // waiting for a patch, and a trig.
    Compiler c(addresses({{"A", {64, 79}}, {"blank_A", {80, 83}}, {"B", {84, 99}}}));
    Json first = {{"A", {{"type", "wave"}, {"waveType", "A"}, {"count", 7}, {"dds", {1, 2}}}},
                  {"chk", {{"type", "check"}, {"daisyChain", 0}, {"n", 0}, {"feedback_ID", 0}, {"toSeg", "B"}}},
                  {"old", {{"type", "trig"}}},
                  {"B", {{"type", "wave"}, {"waveType", "B"}, {"count", 9}}}};
    const auto t1 = c.compile(first);
    const auto before = hexEntries(*t1);
    Json second = {{"B", {{"type", "idle"}, {"count", 4}}},
                   {"A", {{"type", "wave"}, {"waveType", "A"}, {"count", 3}}}};
    // In the second program "B" is an idle key, not a wave, and the one wave A now sits at
    // position 2.
    const auto t2 = c.compile(second);
    EXPECT_EQ(hexEntries(*t1), before);  // the earlier table is not patched
    EXPECT_EQ(hexEntries(*t2), (std::vector<std::string>{"3e00003e0000050000", "3f00003f0000400000",
                                                         "4f00004000000b0200", "5000005000000f0000"}));
    EXPECT_EQ(t2->counters, (Counters{3, 1, 1, 1}));
    // Records, DDS entries, pending patches and the trig address all come from the second program
    // alone.
    EXPECT_EQ(c.get_jtindex_by_segmentkey("old"), -1);
    EXPECT_EQ(c.ddsTable().entry_list, (std::vector<std::int64_t>{2}));
    EXPECT_EQ(c.pendingPatchKeys(), std::vector<std::string>{});
    EXPECT_EQ(c._sram_trigaddr(), 64);
}

// Each case gets a fresh Compiler over the same addresses and a copy of its program, because
// compile writes into its argument while the cases are const.
TEST_P(CompilerTest, Errors) {
    const AddressList al = addresses({{"A", {64, 79}}, {"blank_A", {80, 83}}, {"B", {84, 99}}});
    struct Case {
        const char* name;
        Json program;
        // An errorOf instantiation runs the call, expects that exception type and returns its
        // message.
        std::string (*kind)(const std::function<void()>&);
        std::string message;
    };
    const Json wave = {{"type", "wave"}, {"waveType", "A"}};
    const std::vector<Case> cases = {
        {"list", Json::array({1}), errorOf<TypeError>, "配置参数类型 <class 'list'> 异常，应传入json文件路径或配置字典"},
        {"number", 3, errorOf<TypeError>, "配置参数类型 <class 'int'> 异常，应传入json文件路径或配置字典"},
        {"missing file", "/nonexistent/p.json", errorOf<FileNotFoundError>, "读取配置文件 /nonexistent/p.json 异常"},
        {"empty program", Json::object(), errorOf<TypeError>, "cannot unpack non-iterable NoneType object"},
        {"unknown type", {{"w", wave}, {"x", {{"type", "Wave"}}}}, errorOf<ValueError>,
         "[x] 指令段指令类型异常，无法识别的指令类型：Wave"},
        {"number type", {{"w", wave}, {"x", {{"type", 3}}}}, errorOf<ValueError>, "[x] 指令段指令类型异常，无法识别的指令类型：3"},
        {"no type", {{"w", wave}, {"x", {{"count", 3}}}}, errorOf<KeyError>, "'type'"},
        {"segment not a mapping", {{"w", wave}, {"x", 3}}, errorOf<AttributeError>, "'int' object has no attribute 'get'"},
        {"counters without length", {{"counters", 4}, {"w", wave}}, errorOf<TypeError>, "object of type 'int' has no len()"},
        {"fifth counter",
         {{"a", {{"type", "wave"}, {"waveType", "A"}, {"count", 2}}},
          {"b", {{"type", "wave"}, {"waveType", "A"}, {"count", 3}}},
          {"c", {{"type", "wave"}, {"waveType", "A"}, {"count", 4}}},
          {"d", {{"type", "wave"}, {"waveType", "A"}, {"count", 5}}},
          {"e", {{"type", "wave"}, {"waveType", "A"}, {"count", 6}}}},
         errorOf<AssertionError>, "计数器使用超出数量限制: 4"},
        {"float count", {{"w", {{"type", "wave"}, {"waveType", "A"}, {"count", 2.0}}}}, errorOf<TypeError>,
         "Argument 'counter' has incorrect type (expected int, got float)"},
        {"text count", {{"w", {{"type", "wave"}, {"waveType", "A"}, {"count", "2"}}}}, errorOf<TypeError>,
         "'<' not supported between instances of 'str' and 'int'"},
        {"wave count 0", {{"w", {{"type", "wave"}, {"waveType", "A"}, {"count", 0}}}}, errorOf<ValueError>,
         "[w] 指令段格式错误，count为0时不生成指令，应为负数（无限循环）或不小于1"},
        {"cycle count 0.5", {{"w", wave}, {"c", {{"type", "cycle"}, {"toSeg", "w"}, {"count", 0.5}}}}, errorOf<ValueError>,
         "[c] 指令段格式错误，count为0.5时不生成指令，应为负数（无限循环）或不小于1"},
        {"unknown wave name", {{"w", {{"type", "wave"}, {"waveType", "Z"}}}}, errorOf<TypeError>,
         "cannot unpack non-iterable NoneType object"},
        {"cycle to missing key", {{"w", wave}, {"c", {{"type", "cycle"}, {"toSeg", "q"}}}}, errorOf<KeyError>, "'q'"},
        {"cycle to a wave without name",
         {{"A", {{"type", "wave"}}}, {"c", {{"type", "cycle"}, {"toSeg", "A"}}}}, errorOf<KeyError>, "None"},
        {"jump without fromSeg", {{"w", wave}, {"j", {{"type", "jump"}, {"toSeg", "w"}}}}, errorOf<KeyError>, "'fromSeg'"},
        {"jump to end", {{"w", wave}, {"j", {{"type", "jump"}, {"fromSeg", "w"}, {"toSeg", "end"}}}}, errorOf<TypeError>,
         "'NoneType' object is not subscriptable"},
        {"check without daisyChain",
         {{"w", wave}, {"k", {{"type", "check"}, {"daisyChain", nullptr}, {"n", 0}, {"feedback_ID", 0}, {"toSeg", "w"}}}},
         errorOf<KeyError>, "[k] 指令段格式错误，无法解析的波形，未设置daisyChain"},
        {"check without anything", {{"w", wave}, {"k", {{"type", "check"}}}}, errorOf<KeyError>,
         "[k] 指令段格式错误，无法解析的波形，未设置daisyChain"},
        {"check without toSeg", {{"w", wave}, {"k", {{"type", "check"}, {"daisyChain", 1}, {"n", 0}, {"feedback_ID", 0}}}},
         errorOf<KeyError>, "[k] 指令段格式错误，无法解析的波形，未设置toSeg"},
        {"check to unknown",
         {{"w", wave}, {"k", {{"type", "check"}, {"daisyChain", 1}, {"n", 0}, {"feedback_ID", 0}, {"toSeg", "zz"}}}},
         errorOf<KeyError>, "[k] 指令段格式错误，无法解析的波形: toSeg"},
        {"check n 2",
         {{"w", wave}, {"k", {{"type", "check"}, {"daisyChain", 1}, {"n", 2}, {"feedback_ID", 0}, {"toSeg", "w"}}}},
         errorOf<AssertionError>, "n仅支持 0, 1"},
        {"idle without count", {{"w", wave}, {"i", {{"type", "idle"}}}}, errorOf<ValueError>,
         "周期数应为20位无符号数，范围为1至2^20-2"},
        {"idle count 1048575", {{"w", wave}, {"i", {{"type", "idle"}, {"count", 1048575}}}}, errorOf<ValueError>,
         "周期数应为20位无符号数，范围为1至2^20-2"},
        {"idle with no wave at all", {{"i", {{"type", "idle"}, {"count", 1}}}}, errorOf<TypeError>,
         "'NoneType' object is not subscriptable"},
        {"fiber channel 2", {{"w", wave}, {"f", {{"type", "fiber"}, {"index-fiber", 2}}}}, errorOf<ValueError>,
         "channel仅支持0或1"},
        {"dds not a pair", {{"w", {{"type", "wave"}, {"waveType", "A"}, {"dds", {1}}}}}, errorOf<ValueError>,
         "not enough values to unpack (expected 2, got 1)"},
        {"wave toSeg unknown", {{"w", {{"type", "wave"}, {"waveType", "A"}, {"toSeg", "q"}, {"count", -1}}}},
         errorOf<AssertionError>, "jumpAddress仅支持[0, " + std::to_string(size()) + "]"},
    };
    // Some messages depend on size(), so the case list is built inside the test body.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Compiler c(al);
        Json program = k.program;
        EXPECT_EQ(k.kind([&] { c.compile(program); }), k.message);
    }
    // A file holding malformed JSON, or a list.
    selka::testing::TempDir dir;
    Compiler c(al);
    const auto bad = dir.write("bad.json", "{\"w\": ");
    // A file with malformed JSON is reported with the same exception and text as a missing file.
    EXPECT_EQ(errorOf<FileNotFoundError>([&] { c.compile(bad.string()); }), "读取配置文件 " + bad.string() + " 异常");
    const auto list = dir.write("list.json", "[1]");
    // A file holding a list fails with different text from an in-memory list passed to compile.
    EXPECT_EQ(errorOf<TypeError>([&] { c.compile(list.string()); }),
              "Argument 'settings' has incorrect type (expected dict, got list)");
}

// A refused count stops the compile before it appends or records anything.
TEST_P(CompilerTest, RefusedCountAppendsNothing) {
    // The first wave compiles before the refused second one. The error message starts with the
    // segment key in brackets.
    Compiler c(addresses({{"A", {64, 79}}}));
    Json program = {{"w", {{"type", "wave"}, {"waveType", "A"}}}, {"z", {{"type", "wave"}, {"waveType", "A"}, {"count", 0}}}};
    EXPECT_NE(errorOf<ValueError>([&] { c.compile(program); }).rfind("[z] ", 0), std::string::npos);
    // The table keeps exactly what the first wave produced, and the DDS table holds its entry 1
    // only.
    EXPECT_EQ(c._seqtable()->length(), 3);  // nop, w, implicit jump
    EXPECT_EQ(c.ddsTable().entry_list, (std::vector<std::int64_t>{1}));
}

// settoaddress accepts only 0 to 2^24-1. A value outside that range throws and leaves the entry's
// text unchanged.
TEST_P(CompilerTest, SetToAddressRefusesOutOfRange) {
    Seqtable t;
    t.append(t.check(1, 2, 3, 0, 0));
    const auto before = toHex(t[0]);
    for (const std::int64_t bad : {std::int64_t{-1}, std::int64_t{1} << 24}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(selka::testing::isMarker(errorOf<PackingError>([&] { Compiler::settoaddress(t, 0, bad); })));
        EXPECT_EQ(toHex(t[0]), before);
    }
    Compiler::settoaddress(t, 0, 0xFFFFFF);
    // The largest accepted value shows up as "ffffff" in characters 6 to 11 of the entry.
    EXPECT_EQ(toHex(t[0]).substr(6, 6), "ffffff");
}

TEST_P(CompilerTest, CountersAndSelection) {
    seqtable::CycleCounters cc;
    // A value already held returns its existing slot (5 gives 0 twice), so set_counter adds a slot
    // only for a new value.
    EXPECT_EQ(cc.set_counter(5), 0);
    EXPECT_EQ(cc.set_counter(3), 1);
    EXPECT_EQ(cc.set_counter(5), 0);
    EXPECT_EQ(cc.get_counter(1), 3);
    // Only slots 0 and 1 are in use, so slot 2 is refused.
    EXPECT_EQ(errorOf<AssertionError>([&] { cc.get_counter(2); }), "错误的计数器下标: 2");
    cc.fill();
    // fill pads the unused slots with 1, up to four counters.
    EXPECT_EQ(cc.get_counters(), (std::vector<std::int64_t>{5, 3, 1, 1}));

    Compiler c(addresses({{"A", {64, 79}}}));
    Json p = {{"a", {{"type", "wave"}, {"waveType", "A"}, {"count", 2}}}, {"b", {{"type", "cycle"}, {"toSeg", "a"}, {"count", 4}}}};
    c.compile(p);
    // Both 2 and 4 are one away from 3. The slot holding 4 wins, so the result depends on the
    // order in which counts were first used.
    EXPECT_EQ(c.counterSelecter(3), 1);  // counters 2, 4: the tie goes to 4
    Json q = {{"a", {{"type", "wave"}, {"waveType", "A"}, {"count", 4}}}, {"b", {{"type", "cycle"}, {"toSeg", "a"}, {"count", 2}}}};
    c.compile(q);
    EXPECT_EQ(c.counterSelecter(3), 0);
}

TEST_P(CompilerTest, FixRecordsAndReview) {
    Compiler c(addresses({{"A", {64, 79}}}));
    Json p = {{"a", {{"type", "wave"}, {"waveType", "A"}}}};
    const auto t = c.compile(p);
    const auto before = hexEntries(*t);
    // The call leaves every entry of the compiled table as it was.
    c.review();
    EXPECT_EQ(hexEntries(*t), before);
    // fix_wavejt adds a record for wave a to _jts only. Its index is a's position 1, and its
    // lookup gives 3, one past the three entries of nop, a and end.
    c.fix_wavejt();
    const Json jts = c._jts();
    ASSERT_TRUE(jts.contains("/fix:a"));
    EXPECT_EQ(jts["/fix:a"], (Json{{"index", 1}, {"key", "a"}, {"segment", {{"type", "jump"}, {"toSeg", "a"}}}}));
    EXPECT_EQ(c.get_jtindex_by_segmentkey("/fix:a"), 3);
    EXPECT_FALSE(c._jt_index().contains("/fix:a"));
}

}  // namespace
