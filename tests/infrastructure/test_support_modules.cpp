// The configuration module, the logger module and the small shared helpers.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "infrastructure/bytes.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/errors.hpp"
#include "infrastructure/pyfmt.hpp"
#include "infrastructure/pyjson.hpp"
#include "infrastructure/texttable.hpp"
#include "infrastructure/VornLogHandlers.hpp"

using namespace selka;
using namespace selka::infrastructure;

namespace {
// Formats the raw bytes of a string as hex, so a failing input that is no valid UTF-8 is still
// named readably in the test message.
std::string toHexText(std::string_view s) { return toHex(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); }
}  // namespace

// As the cases show, whole numbers keep ".0" and fixed notation runs up to 9999999999999998.0,
// while 1e16 switches to "1e+16"; 0.0001 stays fixed and 0.00001 becomes "1e-05" with a two-digit
// exponent.
TEST(FloatRepr, MatchesHostText) {
    struct Case { double v; const char* want; };
    const Case cases[] = {
        {0.0, "0.0"},        {-0.0, "-0.0"},      {1.0, "1.0"},          {0.1, "0.1"},
        {2e9, "2000000000.0"}, {6.08e9, "6080000000.0"}, {1e16, "1e+16"}, {1.5e20, "1.5e+20"},
        {9999999999999998.0, "9999999999999998.0"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
        {1.2345e-7, "1.2345e-07"}, {4e-9, "4e-09"}, {-2.5, "-2.5"}, {123456.789, "123456.789"},
        {1.0 / 3.0, "0.3333333333333333"}, {32767.0, "32767.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(floatRepr(c.v), c.want) << c.want;
    EXPECT_EQ(floatRepr(std::nan("")), "nan");
}

TEST(PyArith, FloorAndRound) {
    // Division rounds toward negative infinity: -7 by 2 gives -4 with remainder 1, since -4*2+1 =
    // -7, and the remainder takes the divisor's sign, so 7 mod -2 is -1.
    EXPECT_EQ(floor_div(std::int64_t{-7}, std::int64_t{2}), -4);
    EXPECT_EQ(floor_mod(std::int64_t{-7}, std::int64_t{2}), 1);
    EXPECT_EQ(floor_mod(std::int64_t{7}, std::int64_t{-2}), -1);
    EXPECT_EQ(floor_div(-7.5, 2.0), -4.0);
    EXPECT_EQ(floor_mod(-7.5, 2.0), 0.5);
    EXPECT_THROW(floor_div(std::int64_t{1}, std::int64_t{0}), ZeroDivisionError);
    // The minimum int64 divided by -1 has no int64 result, so floor_div throws OverflowError,
    // while the remainder is 0 and one above the minimum divides to the maximum.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(floor_mod(kMin, std::int64_t{-1}), 0);
    EXPECT_EQ(floor_div(kMin + 1, std::int64_t{-1}), std::numeric_limits<std::int64_t>::max());
    EXPECT_THROW(floor_div(kMin, std::int64_t{-1}), OverflowError);
    // Ties go to the even neighbour (2.5 to 2, 3.5 to 4, -2.5 to -2) and truncation goes toward
    // zero; NaN raises ValueError and 1e300, too large for an integer, raises OverflowError.
    EXPECT_EQ(roundHalfEven(2.5), 2);
    EXPECT_EQ(roundHalfEven(3.5), 4);
    EXPECT_EQ(roundHalfEven(-2.5), -2);
    EXPECT_EQ(truncToInt(-2.7), -2);
    EXPECT_THROW(roundHalfEven(std::nan("")), ValueError);
    EXPECT_THROW(roundHalfEven(1e300), OverflowError);
}

// Each of the two wide header characters counts two cells, so the first column is 4 cells plus a
// space either side, 6 dashes; the second is as wide as "bbbbbb", 8 dashes, and cells are centred,
// the odd spare space going to the right.
TEST(TextTable, AlignsWideCharactersAndColumns) {
    TextTable t({"字节", "name"});
    t.addRow({"1", "a"});
    t.addRow({"22", "bbbbbb"});
    // Only the body cells of "name" move left; the header stays centred.
    t.setAlign("name", 'l');
    const std::string want =
        "+------+--------+\n"
        "| 字节 |  name  |\n"
        "+------+--------+\n"
        "|  1   | a      |\n"
        "|  22  | bbbbbb |\n"
        "+------+--------+";
    EXPECT_EQ(t.str(), want);
    // A row with the wrong number of cells raises ValueError and an unknown column name raises
    // KeyError.
    EXPECT_THROW(t.addRow({"only one"}), ValueError);
    EXPECT_THROW(t.setAlign("missing", 'l'), KeyError);
}

class ConfigTest : public ::testing::Test {
protected:
    void TearDown() override { resetConfig(); }
};

// Port text "10001" is read as a number, a channel count of 0 and an empty netif text count as
// unset, and keys that are absent give nullopt.
TEST_F(ConfigTest, HostSettingsAndDefaults) {
    setConfig(nlohmann::json::parse(R"({
        "version": "v9", "netif": "eth1", "max_jt_index": 255,
        "hosts": {"awg": {"mac": "00:0A:35:01:02:03", "ip": "10.0.0.2", "port": "10001",
                          "socket_type": "udplink", "channels": 0, "samplerate": 1e9, "netif": ""}},
        "transparent": {"00-0a-35-01-02-03": "aa:bb:cc:dd:ee:ff", "00:0a:35:09:09:09": ""}
    })"));
    EXPECT_EQ(QuerySelkaVersion(), "v9");
    EXPECT_EQ(QuerySelkaMaxJTIndex(), 255);
    EXPECT_EQ(GetNetif(), "eth1");
    EXPECT_EQ(GetNetifIP(), std::nullopt);
    EXPECT_EQ(QueryHostMac("awg"), "00:0A:35:01:02:03");
    EXPECT_EQ(QueryHostMac("nobody"), std::nullopt);
    EXPECT_EQ(QueryHostPort("awg"), 10001);
    EXPECT_EQ(QueryHostChannels("awg"), std::nullopt);  // 0 means the default
    EXPECT_EQ(QueryHostSamplerate("awg"), 1e9);
    EXPECT_EQ(QueryHostNetIface("awg"), std::nullopt);  // empty text is no answer
    EXPECT_EQ(QueryHostSocketType("awg"), "udplink");
    EXPECT_EQ(QueryHostDelay("awg"), std::nullopt);
    // both spellings of one MAC give the same relay node; empty text means none
    EXPECT_EQ(QueryTransparent("00:0a:35:01:02:03"), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(QueryTransparent("00-0A-35-01-02-03"), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(QueryTransparent("00:0a:35:09:09:09"), std::nullopt);
}

TEST_F(ConfigTest, ReadsTheFileNamedBySelkaConfig) {
    // The process id in the name keeps concurrent test runs from sharing one file.
    const auto path = std::filesystem::temp_directory_path() / ("selka-config-" + std::to_string(::getpid()) + ".json");
    std::ofstream(path) << R"({"version": "v5", "hosts": {"h": {"port": 7}}})";
    ::setenv("SELKA_CONFIG", path.c_str(), 1);
    // Drops the loaded configuration, so the next query reads the file named by SELKA_CONFIG.
    resetConfig();
    EXPECT_EQ(QuerySelkaVersion(), "v5");
    EXPECT_EQ(QueryHostPort("h"), 7);
    ::unsetenv("SELKA_CONFIG");
    std::filesystem::remove(path);
    // Once the file is gone, loading it directly raises FileNotFoundError.
    EXPECT_THROW(loadConfigFile(path.string()), FileNotFoundError);
    // Numbers that do not fit or are not whole, 1e300, 4.5 and the port text "99999999999", raise
    // ValueError instead of being truncated.
    setConfig(nlohmann::json::parse(R"({"max_jt_index": 1e300, "hosts": {"h": {"channels": 4.5, "port": "99999999999"}}})"));
    EXPECT_THROW(QuerySelkaMaxJTIndex(), ValueError);
    EXPECT_THROW(QueryHostChannels("h"), ValueError);
    EXPECT_THROW(QueryHostPort("h"), ValueError);
    setConfig(nlohmann::json::object());
    // An empty configuration gives the defaults "v7" and 2047.
    EXPECT_EQ(QuerySelkaVersion(), "v7");
    EXPECT_EQ(QuerySelkaMaxJTIndex(), 2047);
}

TEST_F(ConfigTest, AFileThatCannotBeReadIsNoEmptyConfiguration) {
    // a path through a regular file exists in no form but is not "missing"
    const auto file = std::filesystem::temp_directory_path() / ("selka-config-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(file) << "{}";
    ::setenv("SELKA_CONFIG", (file / "selka.json").c_str(), 1);
    resetConfig();
    EXPECT_THROW(QuerySelkaVersion(), Error);
    // a file named on purpose must exist
    ::setenv("SELKA_CONFIG", (file.parent_path() / "selka-config-none" / "selka.json").c_str(), 1);
    resetConfig();
    EXPECT_THROW(QuerySelkaVersion(), FileNotFoundError);
    // without the variable, a missing ./selka.json is an empty configuration
    ::unsetenv("SELKA_CONFIG");
    resetConfig();
    // Guarded because a selka.json in the working directory would supply its own version.
    if (!std::filesystem::exists("selka.json")) {
        EXPECT_EQ(QuerySelkaVersion(), "v7");
    }
    std::filesystem::remove(file);
}

// The ValueError message quotes the key at fault: the host name when the host is no object,
// 'hosts' when the table is an array, and the MAC key in its stored spelling even when queried
// with dashes and upper case.
TEST_F(ConfigTest, ValuesOfTheWrongTypeAreRefusedNotDefaulted) {
    using json = nlohmann::json;
    struct Case {
        json doc;
        std::function<void()> query;
        const char* key;
    };
    const Case cases[] = {
        {{{"version", 9}}, [] { QuerySelkaVersion(); }, "'version'"},
        {{{"max_jt_index", "255"}}, [] { QuerySelkaMaxJTIndex(); }, "'max_jt_index'"},
        {{{"netif", json::array({"eth0"})}}, [] { GetNetif(); }, "'netif'"},
        {{{"hosts", {{"h", {{"channels", "8"}}}}}}, [] { QueryHostChannels("h"); }, "'channels'"},
        {{{"hosts", {{"h", {{"samplerate", true}}}}}}, [] { QueryHostSamplerate("h"); }, "'samplerate'"},
        {{{"hosts", {{"h", {{"port", 1.5}}}}}}, [] { QueryHostPort("h"); }, "'port'"},
        {{{"hosts", {{"h", {{"port", json::array({1})}}}}}}, [] { QueryHostPort("h"); }, "'port'"},
        {{{"hosts", {{"h", {{"mac", 1}}}}}}, [] { QueryHostMac("h"); }, "'mac'"},
        {{{"hosts", {{"h", "00:0a:35:01:02:03"}}}}, [] { QueryHostMac("h"); }, "'h'"},
        {{{"hosts", json::array()}}, [] { QueryHostIp("h"); }, "'hosts'"},
        {{{"transparent", {{"00:0a:35:01:02:03", 1}}}}, [] { QueryTransparent("00-0A-35-01-02-03"); }, "'00:0a:35:01:02:03'"},
        {{{"transparent", "aa:bb:cc:dd:ee:ff"}}, [] { QueryTransparent("00:0a:35:01:02:03"); }, "'transparent'"},
    };
    for (const auto& c : cases) {
        setConfig(c.doc);
        try {
            c.query();
            // Reached only when the query did not throw; a different exception type escapes and
            // fails the test.
            ADD_FAILURE() << c.doc.dump();
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
    }
    // null stands for an absent value
    setConfig({{"version", nullptr}, {"hosts", {{"h", {{"mac", nullptr}, {"port", nullptr}}}}}, {"transparent", {{"00:0a:35:01:02:03", nullptr}}}});
    EXPECT_EQ(QuerySelkaVersion(), "v7");
    EXPECT_EQ(QueryHostMac("h"), std::nullopt);
    EXPECT_EQ(QueryHostPort("h"), std::nullopt);
    EXPECT_EQ(QueryTransparent("00:0a:35:01:02:03"), std::nullopt);
}

TEST(LoggerModule, SecondAskReturnsTheSameLogger) {
    // Counts across repetitions of the test, since a name once registered makes getLogger report
    // the logger as already created.
    static int run = 0;  // a fresh name on every repetition of the test
    const std::string name = "test-logger-" + std::to_string(::getpid()) + "-" + std::to_string(run++);
    // The first request creates the logger with handlers at the given level; a second returns the
    // same pointer with created false, and an unknown level name raises ValueError.
    auto [created, a] = getLogger(name, "DEBUG");
    EXPECT_TRUE(created);
    EXPECT_FALSE(a->handlers().empty());
    EXPECT_EQ(a->level(), DEBUG);
    auto [again, b] = getLogger(name);
    EXPECT_FALSE(again);
    EXPECT_EQ(a, b);
    EXPECT_THROW(getLogger(name + "x", "LOUD"), ValueError);
    EXPECT_TRUE(LOGGER() != nullptr);
}

TEST(LoggerModule, FiltersByLevelAndIsThreadSafe) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // With only the message in the pattern, each record writes the message plus a newline, e.g.
    // "x\n" is two bytes.
    sink->set_pattern("%v");
    Logger lg("t", {sink}, WARNING);
    lg.info("hidden");
    lg.warning("shown");
    lg.setLevel("DEBUG");
    lg.debug("now shown");
    EXPECT_EQ(out.str(), "shown\nnow shown\n");
    out.str("");
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 100; ++i) lg.info("x");
            });
    }
    // 4 threads times 100 records of two bytes each; a lost record changes this size.
    EXPECT_EQ(out.str().size(), 4u * 100u * 2u);
}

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
    // An indent of -1 gives one line with ", " and ": " separators.
    EXPECT_EQ(pyJsonDumps(nlohmann::ordered_json::parse(R"({"a": [1, 2.0]})"), -1), "{\"a\": [1, 2.0]}");
}

TEST(PyJson, RefusesTextThatIsNoUtf8) {
    // a lead byte followed by plain ASCII, a stray continuation byte, an
    // overlong '/', a surrogate, a value past U+10FFFF, a cut-short sequence
    for (const char* bad : {"\xE6\x41\x41", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE6\xB3"}) {
        // Every listed sequence must be refused; the message shows the input as hex.
        EXPECT_THROW(pyJsonDumps(nlohmann::ordered_json(std::string(bad))), ValueError) << toHexText(bad);
    }
    // The largest value below the refused one is still accepted and escapes to a surrogate pair.
    EXPECT_EQ(pyJsonDumps(nlohmann::ordered_json("\xF4\x8F\xBF\xBF")), "\"\\udbff\\udfff\"");
    // broken bytes count one cell each and do not swallow the text after them
    EXPECT_EQ(displayWidth("\xE6\x41\x41"), 3u);
    EXPECT_EQ(displayWidth("\xE5\xAD\x97" "A"), 3u);
}

TEST(PyArith, IntegerTextLikeTheHostReader) {
    struct Case { const char* text; int base; std::int64_t want; };
    // Surrounding whitespace, a sign, single underscores between digits and a "0x" prefix in base
    // 16, even one followed by an underscore, are accepted.
    const Case ok[] = {
        {" 42\n", 10, 42}, {"-7", 10, -7}, {"+1_000", 10, 1000}, {"0x1F", 16, 31}, {"0x_ff", 16, 255},
        {"aB", 16, 171}, {"-0", 16, 0}, {"99999999999999999999999", 10, std::int64_t{1} << 62},
    };
    for (const auto& c : ok) EXPECT_EQ(parseIntText(c.text, c.base), c.want) << c.text;
    // Refused: empty or blank text, doubled or edge underscores, a bare prefix, trailing letters,
    // a decimal point and a doubled sign.
    for (const char* bad : {"", " ", "1__0", "_1", "1_", "0x", "12a", "1.0", "--1"}) {
        EXPECT_THROW(parseIntText(bad, 10), ValueError) << bad;
    }
    EXPECT_THROW(parseIntText("g", 16), ValueError);
    try {
        parseIntText("x1", 10);
    } catch (const ValueError& e) {
        // The message names the base and quotes the input in single quotes.
        EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'x1'");
    }
}
