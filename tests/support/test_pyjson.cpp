// The host-layout JSON writer and the UTF-8 it accepts.
#include <gtest/gtest.h>

#include <string_view>

#include "support/bytes.hpp"
#include "support/errors.hpp"
#include "support/pyjson.hpp"
#include "support/texttable.hpp"

using namespace selka;

namespace {
std::string toHexText(std::string_view s) { return toHex(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); }
}  // namespace

TEST(PyJson, IndentedAsciiLayout) {
    nlohmann::ordered_json doc;
    doc["datafile"] = "prog.sram";
    doc["waves"] = nlohmann::ordered_json::array();
    doc["waves"].push_back({{"name", "\xE6\xB3\xA2 \"q\""}, {"cycle", 1}, {"data", {0.5, -0.25, 1.0}}, {"e", nlohmann::ordered_json::array()}});
    doc["emoji"] = "\xF0\x9F\x98\x80";
    const std::string want =
        "{\n"
        "    \"datafile\": \"prog.sram\",\n"
        "    \"waves\": [\n"
        "        {\n"
        "            \"name\": \"\\u6ce2 \\\"q\\\"\",\n"
        "            \"cycle\": 1,\n"
        "            \"data\": [\n"
        "                0.5,\n"
        "                -0.25,\n"
        "                1.0\n"
        "            ],\n"
        "            \"e\": []\n"
        "        }\n"
        "    ],\n"
        "    \"emoji\": \"\\ud83d\\ude00\"\n"
        "}";
    EXPECT_EQ(pyJsonDumps(doc), want);
    EXPECT_EQ(pyJsonDumps(nlohmann::ordered_json::parse(R"({"a": [1, 2.0]})"), -1), "{\"a\": [1, 2.0]}");
}

TEST(PyJson, RefusesTextThatIsNoUtf8) {
    // a lead byte followed by plain ASCII, a stray continuation byte, an
    // overlong '/', a surrogate, a value past U+10FFFF, a cut-short sequence
    for (const char* bad : {"\xE6\x41\x41", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE6\xB3"}) {
        EXPECT_THROW(pyJsonDumps(nlohmann::ordered_json(std::string(bad))), ValueError) << toHexText(bad);
    }
    EXPECT_EQ(pyJsonDumps(nlohmann::ordered_json("\xF4\x8F\xBF\xBF")), "\"\\udbff\\udfff\"");
    // broken bytes count one cell each and do not swallow the text after them
    EXPECT_EQ(displayWidth("\xE6\x41\x41"), 3u);
    EXPECT_EQ(displayWidth("\xE5\xAD\x97" "A"), 3u);
}
