// The configuration module and the logger module.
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

#include "infrastructure/config.hpp"
#include "infrastructure/VornLogHandlers.hpp"
#include "support/errors.hpp"
#include "support/jsonread.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/tempdir.hpp"

using namespace selka;
using namespace selka::infrastructure;
using selka::support::kJsonMaxDepth;
using selka::testing::errorOf;

namespace {
// Wraps `inner` in `depth` bracket pairs, so nested(3, "NaN") gives "[[[NaN]]]", a JSON array
// nested three deep, used to push the parser to or past its depth bound.
std::string nested(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}
}  // namespace

class ConfigTest : public ::testing::Test {
protected:
    // Drops whatever document a test set, so the next test starts from a fresh load and not from
    // this test's configuration.
    void TearDown() override { resetConfig(); }
};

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
    // The port is stored as the text "10001" and read back as the integer 10001.
    EXPECT_EQ(QueryHostPort("awg"), 10001);
    EXPECT_EQ(QueryHostChannels("awg"), std::nullopt);  // 0 means the default
    EXPECT_EQ(QueryHostSamplerate("awg"), 1e9);
    EXPECT_EQ(QueryHostNetIface("awg"), std::nullopt);  // empty text is no answer
    EXPECT_EQ(QueryHostSocketType("awg"), "udplink");
    // The host has no "delay" key at all, so the answer is empty.
    EXPECT_EQ(QueryHostDelay("awg"), std::nullopt);
    // both spellings of one MAC give the same relay node; empty text means none
    EXPECT_EQ(QueryTransparent("00:0a:35:01:02:03"), "aa:bb:cc:dd:ee:ff");
    // The stored key uses dashes and lower case, yet a colon spelling and an upper-case dash
    // spelling both find it.
    EXPECT_EQ(QueryTransparent("00-0A-35-01-02-03"), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(QueryTransparent("00:0a:35:09:09:09"), std::nullopt);
}

TEST_F(ConfigTest, ReadsTheFileNamedBySelkaConfig) {
    // The process id in the name keeps concurrent runs of the suite from writing to one file.
    const auto path = std::filesystem::temp_directory_path() / ("selka-config-" + std::to_string(::getpid()) + ".json");
    std::ofstream(path) << R"({"version": "v5", "hosts": {"h": {"port": 7}}})";
    ::setenv("SELKA_CONFIG", path.c_str(), 1);
    // The variable is set first and the reset comes after it, so the queries below load the named
    // file.
    resetConfig();
    EXPECT_EQ(QuerySelkaVersion(), "v5");
    EXPECT_EQ(QueryHostPort("h"), 7);
    ::unsetenv("SELKA_CONFIG");
    std::filesystem::remove(path);
    // An explicit load of a path that no longer exists fails with FileNotFoundError.
    EXPECT_THROW(loadConfigFile(path.string()), FileNotFoundError);
    // Each value has the right JSON kind but does not fit: 1e300 is far beyond any integer index,
    // 4.5 is not whole, and "99999999999" is too large for a port, so all three are refused with
    // ValueError and not truncated.
    setConfig(nlohmann::json::parse(R"({"max_jt_index": 1e300, "hosts": {"h": {"channels": 4.5, "port": "99999999999"}}})"));
    EXPECT_THROW(QuerySelkaMaxJTIndex(), ValueError);
    EXPECT_THROW(QueryHostChannels("h"), ValueError);
    EXPECT_THROW(QueryHostPort("h"), ValueError);
    // An empty object is a valid document, so every query falls back to its default, here "v7" and
    // 2047.
    setConfig(nlohmann::json::object());
    EXPECT_EQ(QuerySelkaVersion(), "v7");
    EXPECT_EQ(QuerySelkaMaxJTIndex(), 2047);
}

TEST_F(ConfigTest, AFileThatCannotBeReadIsNoEmptyConfiguration) {
    // a path through a regular file exists in no form but is not "missing"
    const auto file = std::filesystem::temp_directory_path() / ("selka-config-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(file) << "{}";
    ::setenv("SELKA_CONFIG", (file / "selka.json").c_str(), 1);
    resetConfig();
    // Only the base Error is required, which a FileNotFoundError would also satisfy.
    EXPECT_THROW(QuerySelkaVersion(), Error);
    // a file named on purpose must exist
    ::setenv("SELKA_CONFIG", (file.parent_path() / "selka-config-none" / "selka.json").c_str(), 1);
    resetConfig();
    EXPECT_THROW(QuerySelkaVersion(), FileNotFoundError);
    // without the variable, a missing ./selka.json is an empty configuration
    ::unsetenv("SELKA_CONFIG");
    resetConfig();
    // The check only runs when the working directory holds no selka.json of its own.
    if (!std::filesystem::exists("selka.json")) {
        EXPECT_EQ(QuerySelkaVersion(), "v7");
    }
    std::filesystem::remove(file);
}

TEST_F(ConfigTest, ValuesOfTheWrongTypeAreRefusedNotDefaulted) {
    using json = nlohmann::json;
    // Each case pairs a document with the query that reads the ill-typed value and the quoted name
    // that must appear in the error message.
    struct Case {
        json doc;
        std::function<void()> query;
        const char* key;
    };
    // Besides wrong scalar kinds, a host that is a string names the host 'h', a "hosts" array
    // names 'hosts', and a bad relay entry is named by its stored colon spelling even though the
    // query uses dashes.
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
            // Reached only when the query did not throw; the dumped document shows which case
            // failed.
            ADD_FAILURE() << c.doc.dump();
        } catch (const ValueError& e) {
            // Only ValueError is caught, so any other exception escapes and fails the test.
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
    static int run = 0;  // a fresh name on every repetition of the test
    const std::string name = "test-logger-" + std::to_string(::getpid()) + "-" + std::to_string(run++);
    // getLogger returns whether it created the logger, together with the logger. A new name at
    // level "DEBUG" is created with at least one handler.
    auto [created, a] = getLogger(name, "DEBUG");
    EXPECT_TRUE(created);
    EXPECT_FALSE(a->handlers().empty());
    EXPECT_EQ(a->level(), DEBUG);
    // Asking again without a level returns the same logger object and reports that nothing was
    // created.
    auto [again, b] = getLogger(name);
    EXPECT_FALSE(again);
    EXPECT_EQ(a, b);
    // A fresh name is used so that the failure comes from the unknown level name "LOUD" and not
    // from an existing logger.
    EXPECT_THROW(getLogger(name + "x", "LOUD"), ValueError);
    EXPECT_TRUE(LOGGER() != nullptr);
}

TEST(LoggerModule, FiltersByLevelAndIsThreadSafe) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // "%v" writes only the message text plus a newline, so the expected output can be compared
    // exactly.
    sink->set_pattern("%v");
    // At the WARNING threshold the info line is dropped and the warning line is kept.
    Logger lg("t", {sink}, WARNING);
    lg.info("hidden");
    lg.warning("shown");
    lg.setLevel("DEBUG");
    lg.debug("now shown");
    EXPECT_EQ(out.str(), "shown\nnow shown\n");
    // Empties the stream so the byte count below covers only the threaded writes.
    out.str("");
    {
        // The jthreads join when this block ends, so all 400 writes are done before the size is
        // checked.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 100; ++i) lg.info("x");
            });
    }
    // Each line is "x\n", 2 bytes, so 4 threads times 100 lines gives 800 bytes, and any lost line
    // shortens the output.
    EXPECT_EQ(out.str().size(), 4u * 100u * 2u);
}

TEST(JsonRead, ConfigurationFilesAreReadThroughTheBound) {
    selka::testing::TempDir dir;
    struct Case { std::string text; std::string inMessage; };
    // The cases are: 10000 brackets, beyond the depth bound; the same depth inside a value; 1
    // followed by 400 zeros, which no double can hold; an object missing its closing brace; and a
    // top-level array.
    const Case cases[] = {
        {nested(10000), "Nesting deeper than"},
        {"{\"version\": " + nested(10000, "NaN") + "}", "Nesting deeper than"},
        {"{\"version\": 1" + std::string(400, '0') + "}", "Integer too large for a double"},
        {"{\"version\": \"v7\"", "Expecting ',' delimiter"},
        {"[]", "is not a JSON object"},
    };
    for (const Case& c : cases) {
        // Only the first 20 characters are traced, so the 10000-bracket texts do not flood the
        // failure output.
        SCOPED_TRACE(c.text.substr(0, 20));
        const auto path = dir.write("selka.json", c.text).string();
        const std::string message = errorOf<ValueError>([&] { loadConfigFile(path); });
        EXPECT_NE(message.find(c.inMessage), std::string::npos) << message;
        // Each message must also name the file, so the user can tell which file failed.
        EXPECT_NE(message.find(path), std::string::npos) << message;
    }
    // a deep value of the wrong type, within the bound: its type and a short excerpt
    loadConfigFile(dir.write("selka.json", "{\"version\": " + nested(kJsonMaxDepth - 1, "NaN") + "}").string());
    EXPECT_EQ(errorOf<ValueError>([] { QuerySelkaVersion(); }),
              "configuration value 'version' is not a text: array [[[...]]]");
    // The loader is expected to accept the NaN and Infinity literals; the type checks happen only
    // at query time.
    loadConfigFile(dir.write("selka.json", R"({"version": NaN, "max_jt_index": Infinity})").string());
    EXPECT_EQ(errorOf<ValueError>([] { QuerySelkaVersion(); }), "configuration value 'version' is not a text: number NaN");
    // Infinity is a number but no integer index, so it is refused.
    EXPECT_THROW(QuerySelkaMaxJTIndex(), ValueError);
    // This test has no fixture TearDown, so it resets the loaded file itself.
    resetConfig();
}
