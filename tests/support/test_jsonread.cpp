// The reader of outside JSON text, its nesting bound, and the writer's bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "support/errors.hpp"
#include "support/jsonread.hpp"
#include "support/pyjson.hpp"
#include "fixtures/errors.hpp"

using namespace selka;
using namespace selka::support;
using selka::testing::errorOf;
using Ordered = nlohmann::ordered_json;

namespace {

// Builds depth opening brackets, then the inner text, then as many closing brackets; nested(3,
// "NaN") is [[[NaN]]], whose depth equals its bracket count.
std::string nested(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// A value of `depth` nested arrays, built without copying.
Ordered deepValue(std::size_t depth) {
    // Starts from the innermost empty array and wraps it depth-1 more times, moving each level in
    // so that no subtree is copied; deepValue(1) is a single [].
    Ordered v = Ordered::array();
    for (std::size_t i = 1; i < depth; ++i) {
        Ordered outer = Ordered::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

}  // namespace

TEST(JsonRead, ReadsWhatTheHostReads) {
    const double inf = std::numeric_limits<double>::infinity();
    // The indices below follow the sixteen members of this one array in order: non-finite
    // constants, numbers outside the double range, integers at and past the 64-bit limits, signed
    // zeros and escapes.
    const Ordered v = readJson<Ordered>(
        " [NaN, Infinity, -Infinity, \"NaN\", \"\\u0000selka-nonfinite:NaN\", 1e999, -1e999, 1e-400, 4e-320,"
        " 18446744073709551615, -9223372036854775808, 100000000000000000000000000000, -0, -0.0,"
        " \"\\ud83d\\ude00\\/\\t\", \"\xE6\xB3\xA2\"]\n");
    ASSERT_EQ(v.size(), 16u);
    EXPECT_TRUE(std::isnan(v[0].get<double>()));
    EXPECT_EQ(v[1].get<double>(), inf);
    EXPECT_EQ(v[2].get<double>(), -inf);
    // texts that spell a constant, or any marker, stay texts
    EXPECT_EQ(v[3], "NaN");
    // The length 20 is passed so that the leading NUL stays in the expected string instead of
    // ending it.
    EXPECT_EQ(v[4], std::string("\0selka-nonfinite:NaN", 20));
    // Numbers beyond the double range become infinities and 1e-400 underflows to 0.0, while 4e-320
    // is subnormal and survives unchanged.
    EXPECT_EQ(v[5].get<double>(), inf);
    EXPECT_EQ(v[6].get<double>(), -inf);
    EXPECT_EQ(v[7].get<double>(), 0.0);
    EXPECT_EQ(v[8].get<double>(), 4e-320);
    // The largest unsigned 64-bit value stays unsigned and the most negative signed value stays
    // signed; 1e29 fits neither and is read as a double.
    EXPECT_TRUE(v[9].is_number_unsigned());
    EXPECT_EQ(v[9].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(v[10].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(v[11].is_number_float());
    EXPECT_EQ(v[11].get<double>(), 1e29);
    // -0 is read as an integer, which cannot carry the sign, while -0.0 is a double that keeps its
    // sign bit.
    EXPECT_TRUE(v[12].is_number_integer());
    EXPECT_TRUE(v[13].is_number_float());
    EXPECT_TRUE(std::signbit(v[13].get<double>()));
    EXPECT_EQ(v[14], "\xF0\x9F\x98\x80/\t");
    EXPECT_EQ(v[15], "\xE6\xB3\xA2");

    // the last of duplicate keys counts, at the first key's place
    const Ordered o = readJson<Ordered>(R"({"a": [1], "b": 2, "a": {"c": 3}})");
    // In the ordered type the second a replaces the value but keeps a's first position; the plain
    // nlohmann::json orders its keys itself, so a comes before b there.
    EXPECT_EQ(o.dump(), R"({"a":{"c":3},"b":2})");
    EXPECT_EQ(readJson<nlohmann::json>(R"({"b": 1, "a": 2, "b": 3})").dump(), R"({"a":2,"b":3})");
}

TEST(JsonRead, RefusesWithTheHostReadersMessages) {
    struct Case { std::string text; std::string message; };
    const Case cases[] = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"  ", "Expecting value: line 1 column 3 (char 2)"},
        {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
        {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
        {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
        {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"{\"a\":1,}", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
        {"{NaN: 1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"[1] x", "Extra data: line 1 column 5 (char 4)"},
        {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
        {"[-NaN]", "Expecting value: line 1 column 2 (char 1)"},
        {"[Infinityx]", "Expecting ',' delimiter: line 1 column 10 (char 9)"},
        {"[nan]", "Expecting value: line 1 column 2 (char 1)"},
        {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
        {"\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {" \"\\u00eD", "Invalid \\uXXXX escape: line 1 column 4 (char 3)"},
        {"\"\\ud800\\u12x4\"", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
        {"[\"a\tb\"]", "Invalid control character at: line 1 column 4 (char 3)"},
        {"[1.]", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
        {"[01]", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
        {"-", "Expecting value: line 1 column 1 (char 0)"},
        {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"{\n  \"\xC3\xA9\": x}", "Expecting value: line 2 column 8 (char 9)"},
        {std::string("[1,\0]", 5), "Expecting value: line 1 column 4 (char 3)"},
        // what the host reads but this reader cannot hold
        {"\"\\ud800\"", "Unpaired surrogate in \\uXXXX escape: line 1 column 2 (char 1)"},
        {"[1" + std::string(400, '0') + "]", "Integer too large for a double: line 1 column 2 (char 1)"},
        // text that is not UTF-8, before any parsing
        {"[\"\xFF\"]", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
        {"[\"\xE6\x41\"]", "'utf-8' codec can't decode byte 0xe6 in position 2: invalid continuation byte"},
        {"\"\xE6\xB3", "'utf-8' codec can't decode bytes in position 1-2: unexpected end of data"},
        {"[\"\xE6\xB3\x41\"]", "'utf-8' codec can't decode bytes in position 2-3: invalid continuation byte"},
        {"[\"\xE0\x80\x80\"]", "'utf-8' codec can't decode byte 0xe0 in position 2: invalid continuation byte"},
        {"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both value types must refuse with the same text, so the message cannot depend on which
        // container the reader fills.
        EXPECT_EQ(errorOf<ValueError>([&] { readJson<Ordered>(c.text); }), c.message);
        EXPECT_EQ(errorOf<ValueError>([&] { readJson<nlohmann::json>(c.text); }), c.message);
    }
}

TEST(JsonRead, AnObjectOfManyMembersReadsInTimeLinearInItsLength) {
    // Each key is matched against the earlier ones by its hash: two hundred
    // thousand members, the last key given twice, read in a moment. A loaded
    // machine (or a sanitizer) may stretch the moment, so the time is also set
    // against an eighth of the members read in the same run, before and
    // after: linear reading takes about eight times as long, a reading that
    // compares every key with every earlier one sixty-four times. Only both
    // together fail.
    const auto objectOf = [](std::size_t n) {
        // Writes n members k0 to k(n-1), then repeats the last key with the text again, so a
        // correct read keeps n members and ends with that value.
        std::string text = "{";
        for (std::size_t k = 0; k < n; ++k) text += "\"k" + std::to_string(k) + "\": " + std::to_string(k) + ", ";
        return text + "\"k" + std::to_string(n - 1) + "\": \"again\"}";
    };
    const auto timeOf = [](const std::string& text, std::size_t n) {
        const auto t0 = std::chrono::steady_clock::now();
        const Ordered o = readJson<Ordered>(text);
        // Only the read is timed; the text is built before t0.
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(o.size(), n);
        EXPECT_EQ(o.begin().key(), "k0");
        EXPECT_EQ(o.back(), "again");
        return took;
    };
    constexpr std::size_t n = 200000;
    const std::string small = objectOf(n / 8), large = objectOf(n);
    const double before = timeOf(small, n / 8);
    const double took = timeOf(large, n);
    // The small object is timed twice and the slower run kept, so one lucky quick run cannot
    // inflate the ratio.
    const double eighth = std::max(before, timeOf(small, n / 8));
    // The factor 24 is three times the linear ratio of 8 and well under the 64 of pairwise key
    // comparison, so timing noise passes while quadratic reading fails unless it also finishes
    // within ten seconds.
    EXPECT_TRUE(took < 10.0 || took < 24 * eighth) << took << " s for all members, " << eighth << " s for an eighth";
}

TEST(JsonRead, NestingIsBoundedOnReadAndWrite) {
    const std::string bound = std::to_string(kJsonMaxDepth);
    const auto tooDeepAt = [&](std::size_t pos) {
        return "Nesting deeper than " + bound + " levels: line 1 column " + std::to_string(pos + 1) + " (char " +
               std::to_string(pos) + ")";
    };
    // the deepest value taken reads back and writes out
    const Ordered deepest = readJson<Ordered>(nested(kJsonMaxDepth, "NaN"));
    EXPECT_EQ(pyJsonDumps(deepest, -1), nested(kJsonMaxDepth, "NaN"));
    // For depth 3 the length is 4 + 4 + 2 = 10, which is 4*3-2.
    EXPECT_EQ(pyJsonDumps(deepValue(kJsonMaxDepth), 0).size(), 4 * kJsonMaxDepth - 2);  // "[\n" and "\n]" per level, "[]" inside

    struct Case { std::string text; std::string message; };
    // The error points at the first bracket past the bound. In nested(kJsonMaxDepth + 1) that is
    // the last bracket, at char kJsonMaxDepth. After {"a": the object is the first level and the
    // arrays start at char 5, so the level past the bound opens at char 5 + kJsonMaxDepth - 1.
    const Case cases[] = {
        {nested(kJsonMaxDepth + 1), tooDeepAt(kJsonMaxDepth)},
        {nested(10000, "NaN"), tooDeepAt(kJsonMaxDepth)},
        // an unterminated deep text is refused at the bound too, not at its end
        {std::string(10000, '{'), "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"{\"a\":" + std::string(10000, '['), tooDeepAt(kJsonMaxDepth + 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 12));
        EXPECT_EQ(errorOf<ValueError>([&] { readJson<Ordered>(c.text); }), c.message);
    }

    // The writer checks depth on its own: values built in memory one level past the bound, and far
    // past it, are refused for both compact and indented output.
    for (std::size_t depth : {kJsonMaxDepth + 1, std::size_t{10000}}) {
        SCOPED_TRACE(depth);
        const Ordered v = deepValue(depth);
        for (int indent : {-1, 4}) {
            EXPECT_EQ(errorOf<ValueError>([&] { pyJsonDumps(v, indent); }),
                      "JSON value nested deeper than " + bound + " levels");
        }
    }
}

TEST(JsonRead, DescribesValuesShortly) {
    struct Case { Ordered value; std::string want; };
    // Content nested more than two levels down is shown as [...], and a long string is cut after
    // 39 characters and marked with an ellipsis.
    const Case cases[] = {
        {Ordered(9), "number 9"},
        {Ordered("v7"), "string \"v7\""},
        {Ordered(std::numeric_limits<double>::quiet_NaN()), "number NaN"},
        {Ordered::array(), "array []"},
        {readJson<Ordered>(R"({"a": [1, [2, [3]]]})"), "object {\"a\": [1, [...]]}"},
        {deepValue(10000), "array [[[...]]]"},
        {Ordered(std::string(300, 'x')), "string \"" + std::string(39, 'x') + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(describeJson(c.value), c.want);
    }
    Ordered wide = Ordered::array();
    for (int i = 0; i < 100000; ++i) wide.push_back(i);
    // A hundred thousand members still describe in at most 100 characters, beginning with the
    // first elements.
    EXPECT_LE(describeJson(wide).size(), 100u);
    EXPECT_EQ(describeJson(wide).substr(0, 12), "array [0, 1,");
}
