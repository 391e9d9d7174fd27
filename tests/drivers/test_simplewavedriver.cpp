// The reduced AWG driver against a fake AWG board on loopback UDP: channel
// checks, connection probes, run modes and their play commands, waveform
// images, option tables, offsets, channel resets and the demonstration program.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "awg/awg_test_util.hpp"
#include "infrastructure/config.hpp"
#include "support/errors.hpp"
#include "support/subprocess.hpp"
#include "infrastructure/udplink.hpp"
#include "simplewavedriver.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/fake_awg.hpp"
#include "fixtures/fake_board.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/tempdir.hpp"

using namespace selka;
using namespace selka::infrastructure;
using selka::support::run_input;
using selka::awgtest::image;
using selka::testing::AwgReplies;
using selka::testing::awgRule;
using selka::testing::errorOf;
using selka::testing::FakeBoard;
using selka::testing::LogCapture;
using selka::testing::Reply;
using selka::testing::TempDir;
using json = nlohmann::json;

namespace {

// The host name used by the configuration and by every connect; the logger hook also hands the
// capturing logger to this name.
const std::string kHost = "simplewave-host";
// The only status reply given to awgRule, so an answered probe gets these 72 bytes back.
const Bytes kStatus(72, 0x5a);
// The status request of board channel 0: connect's probe.
const Bytes kProbe = image(80, {{2, "01"}, {6, "01"}});
// The reset of channel 255: sent last, it proves that everything sent before it has arrived.
const Bytes kMarker = image(58, {{0, "ff"}, {4, "01"}});

// Recognises connect's probe by its length of 80 and the two bytes kProbe sets, so answering() and
// probes() ignore every other datagram. An 80-byte offset command has 04 at byte 2 and does not
// match.
bool isProbe(ByteView d) { return d.size() == 80 && d[2] == 1 && d[6] == 1; }

// A board that answers the status request from probe number `from` on (1 = every probe; 0 = never).
FakeBoard::Rule answering(int from = 1) {
    // The probe counter is held through a shared pointer, so every copy of the returned rule
    // counts the same probes, including the copy the fake board keeps.
    auto probes = std::make_shared<int>(0);
    auto replies = awgRule({.status = {kStatus}, .adelay = {}, .pulse = {}});
    // Datagrams other than probes get no reply. With from = 2 the first probe goes unanswered and
    // the second gets the status reply, which the "second probe" connect case relies on.
    return [=](ByteView d) -> std::vector<Reply> {
        if (!isProbe(d)) return {};
        ++*probes;
        if (from == 0 || *probes < from) return {};
        return replies(d);
    };
}

// A play command of board channel `ch`: play mode and cycle count; the trigger address is the image's start.
Bytes play(int ch, int mode, int cycles) {
    // The cycle count sits little-endian at offset 15: 300 = 0x012c is written "2c01", and 0 gives
    // "0000", which the endless run modes expect.
    return image(58, {{0, fmt::format("{:02x}", ch)},
                      {2, fmt::format("{:02x}", mode)},
                      {15, fmt::format("{:02x}{:02x}", cycles & 0xff, cycles >> 8)},
                      {21, "400000"}});
}
// The reset image of board channel `ch`; sent() uses reset(255) as its marker.
Bytes reset(int ch) { return image(58, {{0, fmt::format("{:02x}", ch)}, {4, "01"}}); }
// The offset parameter command of board channel `ch`, the code as little-endian hex.
Bytes offset(int ch, const char* code) { return image(80, {{0, fmt::format("{:02x}", ch)}, {2, "04"}, {10, code}}); }

// Little-endian 16-bit codes, each repeated.
Bytes codes(std::initializer_list<std::pair<int, int>> runs) {
    // Each code is cast to 16 bits before it is split, so negative codes wrap. For example, -16383
    // becomes 0xc001 and is pushed as bytes 01 then c0.
    Bytes out;
    for (auto [code, n] : runs)
        for (int i = 0; i < n; ++i) {
            const auto u = static_cast<std::uint16_t>(code);
            out.push_back(static_cast<std::uint8_t>(u & 0xff));
            out.push_back(static_cast<std::uint8_t>(u >> 8));
        }
    return out;
}

// Joins the pieces in order; the waveform checks use it to put the two-byte SRAM prefix in front
// of an image.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

// A jump-table image packet of board channel `ch` holding `entries` (9 bytes each, hex) behind zero counters.
Bytes tablePacket(int ch, std::initializer_list<const char*> entries) {
    // Byte 1 holds the channel in its top two bits, so channel 1 gives 0x40 and channel 0 gives
    // 0x00. The 16 zero bytes that follow are the counters.
    Bytes out = {0x00, static_cast<std::uint8_t>(ch << 6)};
    append(out, Bytes(16, 0));
    for (const char* e : entries) append(out, fromHex(e));
    // Pads to 2 + 16 + 576 = 594 bytes, the length kinds() calls "table"; 576 bytes hold 64
    // entries of 9 bytes.
    out.resize(2 + 16 + 576, 0);
    return out;
}

// The kind of each datagram, by its length.
std::string kinds(const std::vector<Bytes>& packets) {
    std::string out;
    for (const Bytes& p : packets) {
        // Classification goes by size alone. A 58-byte play or reset both count as "reg", and an
        // 80-byte probe or offset both count as "param".
        const char* k = p.size() == 1026 ? "sram" : p.size() == 594 ? "table" : p.size() == 58 ? "reg"
                        : p.size() == 80 ? "param" : "other";
        out += (out.empty() ? "" : " ") + std::string(k);
    }
    return out;
}

// The fixture sends driver loggers to a capture and builds the fake board and its configuration.
// Through `from` it tracks how far into the board's received datagrams the checks have already
// read.
class SimpleWaveDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Records every logger request as a name and a numeric level, with -1 when no level is
        // given. "temp" and the host name get the capturing logger together with createdFlag; any
        // other name gets the sinkless logger.
        setLoggerHook([this](std::string_view name, const LogLevel* level) -> LoggerResult {
            asked.emplace_back(std::string(name), level ? level->value() : -1);
            if (name == "temp" || name == kHost) return {createdFlag, log.logger};
            return {true, quiet};
        });
    }
    void TearDown() override {
        // Clears the hook and the configuration, so the next test starts with neither.
        setLoggerHook({});
        resetConfig();
    }

    // The fake board, on board port 10000 of a loopback address no other test holds.
    void board(FakeBoard::Rule rule = answering(), json entry = {}) {
        for (int k = 1; k < 250 && !fake; ++k) {
            try {
                fake = std::make_unique<FakeBoard>(rule, fmt::format("127.0.11.{}", k), 10000);
            } catch (const std::system_error&) {
            }
        }
        // An ASSERT inside a void helper returns only from board(). The failure is still recorded
        // for the test.
        ASSERT_TRUE(fake) << "no loopback address free for the fake board";
        // The host entry points the driver at the fake board's address. Keys in `entry` overwrite
        // these, as {"channels", 2} does in the initDAC check.
        json host = {{"socket_type", "udplink"}, {"ip", fake->address()}, {"port", 0},
                     {"mac", "00:1a:2b:3c:4d:5e"}, {"netif_ip", "127.0.0.1"}};
        if (entry.is_object()) host.update(entry);
        setConfig({{"version", "v7"}, {"netif", "lo"}, {"netif_ip", "127.0.0.1"}, {"hosts", {{kHost, host}}}});
    }

    // A connected driver; `from` is set to the number of datagrams the board had then.
    std::unique_ptr<SimpleWaveDriver> connected(double factor = SimpleWaveDriver::DEFAULT_AMP_TRANS_FACTOR) {
        // connect probes the board. `from` is set only afterwards, so the probe and anything else
        // connect sent are left out of later sent() results.
        auto d = std::make_unique<SimpleWaveDriver>(factor);
        d->connect(kHost);
        from = fake->received().size();
        return d;
    }

    // Everything the driver sent since `from`, made complete by a marker sent last.
    std::vector<Bytes> sent(SimpleWaveDriver& d) {
        // The channel-255 reset goes through the driver's own board object after everything the
        // driver already sent. Its arrival therefore marks the end, as long as loopback UDP keeps
        // the order.
        d.handle().reset(255);
        // Waits for one more datagram at a time until the newest one is the marker. If wait_for
        // gives up, the failure is recorded and an empty list is returned.
        for (std::size_t n = from + 1;; ++n) {
            if (!fake->wait_for(n)) {
                ADD_FAILURE() << "the marker did not arrive";
                return {};
            }
            const auto got = fake->received();
            if (got.back().data != kMarker) continue;
            std::vector<Bytes> out;
            // Returns the datagrams from `from` up to the marker, leaving the marker itself out.
            for (std::size_t i = from; i + 1 < got.size(); ++i) out.push_back(got[i].data);
            // Moves `from` past the marker, so the next sent() sees only new datagrams.
            from = got.size();
            return out;
        }
    }

    // Collects every probe since the board was made, not only those since `from`.
    std::vector<Bytes> probes() const {
        std::vector<Bytes> out;
        for (const auto& d : fake->received())
            if (isProbe(d.data)) out.push_back(d.data);
        return out;
    }

    // Info lines of the driver, the board object's own command reports left out.
    std::vector<std::string> infos() const {
        std::vector<std::string> out;
        // Drops the board object's "Send " and "Write " reports, so only the driver's own info
        // lines are compared.
        for (const auto& l : log.at("info"))
            if (!l.starts_with("Send ") && !l.starts_with("Write ")) out.push_back(l);
        return out;
    }

    LogCapture log;
    // A logger without sinks at ERROR, handed to every name other than "temp" and the host,
    // keeping their output out of the capture.
    LoggerPtr quiet = std::make_shared<Logger>("quiet", std::vector<spdlog::sink_ptr>{}, ERROR);
    // Returned with the capture logger as the created flag. LoggersOfConnect sets it to false so
    // the host logger looks as if it already existed.
    bool createdFlag = true;
    // Logger requests in the order they were made, each as a name and a level.
    std::vector<std::pair<std::string, int>> asked;
    std::unique_ptr<FakeBoard> fake;
    // Index into fake->received() of the first datagram that sent() has not yet returned.
    std::size_t from = 0;
};

// ---------------------------------------------------------------- channel checks

TEST(ChannelCheck, VerdictsAndMessages) {
    // The same message comes back for accepted and refused channels; only `valid` differs. A list
    // is shown in brackets with ", " between its items.
    const std::string out = "[f]: 通道值参数值[{}]超出范围[1,4]，跳过过本次设置";
    struct Case {
        std::function<ChannelVerdict()> check;
        bool valid;
        std::string shown;
    } cases[] = {
        {[] { return channel_check("f", 4, 3); }, true, "3"},
        {[] { return channel_check("f", 4, 4); }, true, "4"},
        {[] { return channel_check("f", 4, 0); }, false, "0"},
        {[] { return channel_check("f", 4, 5); }, false, "5"},
        {[] { return channel_check("f", 4, -1); }, false, "-1"},
        {[] { return channel_check("f", 4, std::vector<std::int64_t>{1, 5}); }, false, "[1, 5]"},
        {[] { return channel_check("f", 4, std::vector<std::int64_t>{0, 9}); }, false, "[0, 9]"},
        {[] { return channel_check("f", 4, std::vector<std::int64_t>{4, 1, 2}); }, true, "[4, 1, 2]"},
        {[] { return channel_check("f", 4, std::vector<std::int64_t>{}); }, true, "[]"},
    };
    // The bounds are 1 and the given 4, both inclusive: 4 passes, while 0, 5 and -1 fail. A list
    // fails if any member is out of range, and an empty list passes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const auto [valid, message] = c.check();
        EXPECT_EQ(valid, c.valid);
        EXPECT_EQ(message, fmt::format(fmt::runtime(out), c.shown));
    }
}

// Each refused call is logged under its own method name and sends nothing. start and stop show
// their whole channel list in the message.
TEST_F(SimpleWaveDriverTest, RefusedChannelsAreLoggedAndSkipped) {
    board();
    auto d = connected();
    d->write_offset(1000, 5);
    d->write_offset(1000, 0);
    d->start({1, 5});
    d->stop({0});
    d->write_wave({{1.0}}, 5);
    d->setTriggerDelays(std::vector<double>{8}, -1);
    // The marker arrives with nothing ahead of it, so none of the six calls reached the board.
    EXPECT_EQ(sent(*d), std::vector<Bytes>{});
    EXPECT_EQ(infos(), (std::vector<std::string>{
                           "设备初始化成功，可以连接至设备",
                           "[write_offset]: 通道值参数值[5]超出范围[1,4]，跳过过本次设置",
                           "[write_offset]: 通道值参数值[0]超出范围[1,4]，跳过过本次设置",
                           "[start]: 通道值参数值[[1, 5]]超出范围[1,4]，跳过过本次设置",
                           "[stop]: 通道值参数值[[0]]超出范围[1,4]，跳过过本次设置",
                           "[write_wave]: 通道值参数值[5]超出范围[1,4]，跳过过本次设置",
                           "[setTriggerDelays]: 通道值参数值[-1]超出范围[1,4]，跳过过本次设置",
                       }));
    // The refused write_wave and setTriggerDelays leave channel 1's list and delays unset.
    EXPECT_FALSE(d->waves[0] || d->delays[0]);
}

// ---------------------------------------------------------------- connection

TEST_F(SimpleWaveDriverTest, ConnectProbes) {
    // retry caps the number of probes. Three allowed with an answer to the first means one probe.
    // Two allowed on a silent board means two probes and a failure. 0 or a negative value means no
    // probe and a failure. try_readback false connects without probing.
    struct Case {
        const char* what;
        int answerFrom;  // 0: a silent board
        bool try_readback;
        std::int64_t retry;
        std::size_t probes;
        bool connects;
    } cases[] = {
        {"answering board", 1, true, 3, 1, true},
        {"board answering the second probe", 2, true, 3, 2, true},
        {"silent board, two probes", 0, true, 2, 2, false},
        {"no probe allowed", 1, true, 0, 0, false},
        {"negative retry", 1, true, -1, 0, false},
        {"no probe asked for", 0, false, 3, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Destroys the previous case's board, so board() builds a fresh one with the new rule and
        // a probe count of zero.
        fake.reset();
        board(answering(c.answerFrom));
        SimpleWaveDriver d;
        const std::string err = errorOf<ConnectionError>([&] { d.connect(kHost, c.try_readback, c.retry); });
        EXPECT_EQ(err, c.connects ? "<no error>" : "无法连接至设备, 驱动程序关闭");
        ASSERT_TRUE(d.hasHandle()) << "the board object stays, closed or not";
        EXPECT_EQ(d.host, kHost);
        // After a probing connect succeeds, its probes have already arrived. Otherwise an open
        // board object still sends the marker, so nothing late is missed; a closed one cannot send
        // it.
        if (c.connects && c.try_readback) {
            EXPECT_EQ(probes().size(), c.probes);
        } else {
            // A closed board object sends nothing more; an open one is made complete by a marker.
            if (c.connects) sent(d);
            EXPECT_EQ(probes().size(), c.probes);
        }
        for (const Bytes& p : probes()) EXPECT_EQ(p, kProbe);
        // The success line is logged only when connect probed and got an answer. A connect without
        // a probe logs no info line at all.
        const bool success = !infos().empty() && infos().back() == "设备初始化成功，可以连接至设备";
        EXPECT_EQ(infos().size(), c.connects && c.try_readback ? 1u : 0u) << "one success message at most";
        EXPECT_EQ(success, c.connects && c.try_readback);
        if (!c.connects) {
            // The closed link refuses to send; the board object logs that instead of raising.
            d.handle().reset(0);
            ASSERT_FALSE(log.at("error").empty());
            EXPECT_TRUE(log.at("error").back().starts_with("Send packet to board-" + kHost + " failed"));
        }
        // Takes the captured lines, so the next case counts its messages from empty.
        log.take();
    }
}

TEST_F(SimpleWaveDriverTest, LoggersOfConnect) {
    board();
    {
        // The board's log level DEBUG reaches both logger requests the driver makes.
        SimpleWaveDriver d(2.0, {.board = {.log_level = "DEBUG"}});
        EXPECT_EQ(d.amp_trans_factor, 2.0);
        d.connect(kHost);
        EXPECT_EQ(d.logger, log.logger);
        EXPECT_EQ(d.kwargs.board.logger, log.logger) << "the host-key logger is handed down";
        // The driver's first two requests are a "temp" logger and then the host-named one.
        const std::vector<std::pair<std::string, int>> driverLoggers = {asked.at(0), asked.at(1)};
        EXPECT_EQ(driverLoggers, (std::vector<std::pair<std::string, int>>{{"temp", DEBUG}, {kHost, DEBUG}}));
    }
    createdFlag = false;  // the factory knows the name already, and the logger has handlers
    {
        SimpleWaveDriver d;
        // With createdFlag false, the driver warns that the host logger exists and still connects.
        d.connect(kHost);
        EXPECT_EQ(log.at("warning"), std::vector<std::string>{"Logger for simplewave-host already exists"});
    }
    log.logger->removeHandler(log.logger->handlers().at(0));  // now it has none: no logger was made
    SimpleWaveDriver d;
    // Without a usable logger, connect raises ValueError before any board object is built, yet
    // `host` is already stored.
    EXPECT_EQ(errorOf<ValueError>([&] { d.connect(kHost); }), "Problem creating logger for simplewave-host");
    EXPECT_FALSE(d.hasHandle());
    EXPECT_EQ(d.host, kHost);
}

// A second connect closes the board object it replaces, once the new one is built.
TEST_F(SimpleWaveDriverTest, SecondConnectClosesTheBoardObjectItReplaces) {
    board();
    auto d = connected();
    // Keeps the first board object's address and local UDP port to compare with after the
    // reconnect.
    awg::vornfpga* first = &d->handle();
    const int port = dynamic_cast<UDPLink&>(first->get_sock()).local_port();

    // A board object that cannot be built leaves the first in place, open.
    setConfig({{"version", "v7"}, {"netif", "lo"}, {"netif_ip", "127.0.0.1"}, {"hosts", json::object()}});
    // With the host removed from the configuration, connect raises before it replaces anything.
    EXPECT_EQ(errorOf<ValueError>([&] { d->connect(kHost); }), "无法识别的设备名：simplewave-host");
    EXPECT_EQ(&d->handle(), first);
    // The kept object still sends. Default mode 2 plays channel 1 as play mode 3 for one pass.
    d->start({1});
    resetConfig();
    // Because fake already exists, board() only restores the host entry; the marker and the next
    // connect reach the same board.
    board();  // the same fake, configured again
    EXPECT_EQ(sent(*d), std::vector<Bytes>{play(0, 3, 1)});

    d->connect(kHost);
    // The new board object uses a different local port.
    EXPECT_NE(dynamic_cast<UDPLink&>(d->handle().get_sock()).local_port(), port);
    // The old link's port is free again: a socket without address reuse can take it.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind succeeds only if no socket still holds the old port.
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the replaced board object was not closed";
    ::close(s);
}

// Calls that need the board object raise AttributeError with this text, while setRunMode only
// stores its value.
TEST_F(SimpleWaveDriverTest, BeforeTheFirstConnect) {
    SimpleWaveDriver d(0.5);
    const std::string noHandle = "'SimpleWaveDriver' object has no attribute 'handle'";
    EXPECT_EQ(errorOf<AttributeError>([&] { d.start({1}); }), noHandle);
    EXPECT_EQ(errorOf<AttributeError>([&] { d.stop({1}); }), noHandle);
    EXPECT_EQ(errorOf<AttributeError>([&] { d.disconnect(); }), noHandle);
    EXPECT_EQ(errorOf<AttributeError>([&] { d.write_offset(1, 1); }), noHandle);
    d.setRunMode(5, 1);
    d.setTriggerDelays(std::vector<double>{8}, 1);  // no image to compile for: stored, nothing sent
    EXPECT_EQ(d.delays[0], std::vector<std::int64_t>{8});
    // write_wave stores the list and image first and then fails when it tries to transfer them.
    EXPECT_EQ(errorOf<AttributeError>([&] { d.write_wave({{1.0, 2.0}}, 1); }), noHandle);
    EXPECT_TRUE(d.waves[0] && d.srmaers[0]) << "list and image are stored before the first transfer";
    // Once an image exists, setTriggerDelays compiles and sends a table, so now it raises.
    EXPECT_EQ(errorOf<AttributeError>([&] { d.setTriggerDelays(std::vector<double>{4}, 1); }), noHandle);

    // Without a board object, initDAC raises nothing and logs no warning. It still clears waves,
    // images and delays and puts the run modes back to 2.
    EXPECT_NO_THROW(d.initDAC());
    EXPECT_TRUE(log.at("warning").empty()) << "no board, nothing to report";
    EXPECT_FALSE(d.waves[0] || d.srmaers[0] || d.delays[0]);
    EXPECT_EQ(d.run_modes, (std::array<std::int64_t, 4>{2, 2, 2, 2}));
}

// ---------------------------------------------------------------- run modes, counts and play commands

TEST_F(SimpleWaveDriverTest, SettersStoreEvenWhatTheyReport) {
    // Defaults are mode 2 and count 1 on each channel, and setRunMode() with no arguments sets 3
    // everywhere. A given channel changes only its own slot (channel 2 is index 1). Unknown modes
    // such as 6 and -1, and counts outside 1..65535 such as 0 and 70000, are reported yet stored.
    // A bad channel stores nothing.
    struct Case {
        const char* what;
        std::function<void(SimpleWaveDriver&)> call;
        std::array<std::int64_t, 4> modes;
        std::array<std::int64_t, 4> counts;
        std::vector<std::string> infos;
    } cases[] = {
        {"setRunMode()", [](SimpleWaveDriver& d) { d.setRunMode(); }, {3, 3, 3, 3}, {1, 1, 1, 1}, {}},
        {"mode 5 on channel 2", [](SimpleWaveDriver& d) { d.setRunMode(5, 2); }, {2, 5, 2, 2}, {1, 1, 1, 1}, {}},
        {"mode 6 everywhere", [](SimpleWaveDriver& d) { d.setRunMode(6); }, {6, 6, 6, 6}, {1, 1, 1, 1},
         {"[setRunMode]-未知模式码: 6"}},
        {"mode -1 on channel 4", [](SimpleWaveDriver& d) { d.setRunMode(-1, 4); }, {2, 2, 2, -1}, {1, 1, 1, 1},
         {"[setRunMode]-未知模式码: -1"}},
        {"mode on channel 5", [](SimpleWaveDriver& d) { d.setRunMode(1, 5); }, {2, 2, 2, 2}, {1, 1, 1, 1},
         {"[setRunMode]: 通道值参数值[5]超出范围[1,4]，跳过过本次设置"}},
        {"count 0 on channel 1", [](SimpleWaveDriver& d) { d.setCount(0, 1); }, {2, 2, 2, 2}, {0, 1, 1, 1},
         {"[setCount]-运行次数0设置异常"}},
        {"count 70000 everywhere", [](SimpleWaveDriver& d) { d.setCount(70000); }, {2, 2, 2, 2},
         {70000, 70000, 70000, 70000}, {"[setCount]-运行次数70000设置异常"}},
        {"count 65535 on channel 3", [](SimpleWaveDriver& d) { d.setCount(65535, 3); }, {2, 2, 2, 2},
         {1, 1, 65535, 1}, {}},
        {"count on channel -2", [](SimpleWaveDriver& d) { d.setCount(7, -2); }, {2, 2, 2, 2}, {1, 1, 1, 1},
         {"[setCount]: 通道值参数值[-2]超出范围[1,4]，跳过过本次设置"}},
    };
    // Each case uses a fresh driver; the setters need no connect.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimpleWaveDriver d;
        c.call(d);
        EXPECT_EQ(d.run_modes, c.modes);
        EXPECT_EQ(d.run_counts, c.counts);
        EXPECT_EQ(log.at("info"), c.infos);
        log.take();
    }
}

// Traced run modes: 0 plays mode 0 for one pass, 1 plays mode 1 with the stored count (0 means
// endless), and 2 plays mode 3 with the count. 3 plays mode 1 endlessly and 4 plays mode 3
// endlessly, both ignoring the count of 9. 5 plays mode 3 once. 6 sends nothing for its own
// channel while the other listed channels still play.
TEST_F(SimpleWaveDriverTest, RunModeTableAndPlayCommands) {
    struct Case {
        const char* what;
        std::function<void(SimpleWaveDriver&)> call;
        std::vector<Bytes> want;
    } cases[] = {
        {"defaults: slave, one pass", [](SimpleWaveDriver& d) { d.start({1}); }, {play(0, 3, 1)}},
        {"two channels in list order", [](SimpleWaveDriver& d) { d.start({4, 2}); }, {play(3, 3, 1), play(1, 3, 1)}},
        {"a channel listed twice", [](SimpleWaveDriver& d) { d.start({2, 2}); }, {play(1, 3, 1), play(1, 3, 1)}},
        {"mode 0", [](SimpleWaveDriver& d) { d.setRunMode(0, 3); d.start({3}); }, {play(2, 0, 1)}},
        {"mode 1, count 7", [](SimpleWaveDriver& d) { d.setRunMode(1, 3); d.setCount(7, 3); d.start({3}); },
         {play(2, 1, 7)}},
        {"mode 1, count 0 plays endlessly", [](SimpleWaveDriver& d) { d.setRunMode(1, 2); d.setCount(0, 2); d.start({2}); },
         {play(1, 1, 0)}},
        {"mode 2, count 300", [](SimpleWaveDriver& d) { d.setCount(300); d.start({4}); }, {play(3, 3, 300)}},
        {"mode 3: master, endless", [](SimpleWaveDriver& d) { d.setRunMode(3, 1); d.setCount(9); d.start({1}); },
         {play(0, 1, 0)}},
        {"mode 4: slave, endless", [](SimpleWaveDriver& d) { d.setRunMode(4, 1); d.setCount(9); d.start({1}); },
         {play(0, 3, 0)}},
        {"mode 5: slave, one pass", [](SimpleWaveDriver& d) { d.setRunMode(5, 1); d.setCount(9); d.start({1}); },
         {play(0, 3, 1)}},
        {"mode 6 sends nothing", [](SimpleWaveDriver& d) { d.setRunMode(6, 1); d.start({1, 2}); }, {play(1, 3, 1)}},
        {"empty list", [](SimpleWaveDriver& d) { d.start({}); }, {}},
        {"stop", [](SimpleWaveDriver& d) { d.stop({1, 2, 3, 4}); },
         {play(0, 0, 1), play(1, 0, 1), play(2, 0, 1), play(3, 0, 1)}},
        {"stop nothing", [](SimpleWaveDriver& d) { d.stop({}); }, {}},
    };
    board();
    // Driver channel n is board channel n-1. start sends in list order and sends a duplicated
    // channel twice, and stop sends mode 0 with a count of 1 for each listed channel.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a freshly connected driver on the same board, with `from` already past
        // its probe.
        auto d = connected();
        c.call(*d);
        EXPECT_EQ(sent(*d), c.want);
    }
}

TEST_F(SimpleWaveDriverTest, DisconnectStopsEveryChannelThenCloses) {
    board();
    auto d = connected();
    // disconnect sends a stop for each of the four channels and then closes. No marker can follow
    // a close, so the check waits for exactly four datagrams.
    d->disconnect();
    ASSERT_TRUE(fake->wait_for(from + 4));
    std::vector<Bytes> got;
    for (std::size_t i = from; i < fake->received().size(); ++i) got.push_back(fake->received()[i].data);
    EXPECT_EQ(got, (std::vector<Bytes>{play(0, 0, 1), play(1, 0, 1), play(2, 0, 1), play(3, 0, 1)}));
    ASSERT_TRUE(d->hasHandle());
    // start on the closed object logs one send error and does not throw.
    EXPECT_NO_THROW(d->start({1}));
    EXPECT_EQ(log.at("error").size(), 1u) << "a closed board object logs the failed send";
}

// ---------------------------------------------------------------- channel reset

TEST_F(SimpleWaveDriverTest, InitDACResetsChannelByChannel) {
    board();
    auto d = connected();
    d->setRunMode(4);
    d->setCount(5);
    d->setTriggerDelays(std::vector<double>{8}, 2);
    // Each board channel is reset and given a zero offset, channel after channel in order. Mode,
    // count and delays return to their defaults, and channel 2's stored delays go with them.
    d->initDAC();
    EXPECT_EQ(sent(*d), (std::vector<Bytes>{reset(0), offset(0, "0000"), reset(1), offset(1, "0000"), reset(2),
                                            offset(2, "0000"), reset(3), offset(3, "0000")}));
    EXPECT_EQ(d->run_modes, (std::array<std::int64_t, 4>{2, 2, 2, 2}));
    EXPECT_EQ(d->run_counts, (std::array<std::int64_t, 4>{1, 1, 1, 1}));
    EXPECT_FALSE(d->delays[1]);
    EXPECT_TRUE(log.at("warning").empty());
}

// A board with fewer channels stops the loop; the channel it stopped at is reported, nothing is raised.
TEST_F(SimpleWaveDriverTest, InitDACReportsWhereItStopped) {
    // With two channels configured, reset(2) still goes out. The offset write for that channel
    // then fails with the board object's channel error, which initDAC turns into a single warning.
    board(answering(), {{"channels", 2}});
    auto d = connected();
    EXPECT_NO_THROW(d->initDAC());
    EXPECT_EQ(sent(*d), (std::vector<Bytes>{reset(0), offset(0, "0000"), reset(1), offset(1, "0000"), reset(2)}));
    EXPECT_EQ(log.at("warning"), std::vector<std::string>{"[initDAC]: reset stopped at board channel 2, because of "
                                                          "通道设置错误，值需为0-1的整型"});
}

// ---------------------------------------------------------------- offsets

TEST_F(SimpleWaveDriverTest, OffsetCodes) {
    // With factor 1.0 the code is the offset times 32767, truncated toward zero, clamped to ±32767
    // and written little-endian. 0.5 gives 16383.5, kept as 16383 = 0x3fff, written "ff3f". -0.5
    // gives -16383 (not -16384) = 0xc001, written "01c0". -3 clamps to -32767 = 0x8001, written
    // "0180".
    struct Case {
        double factor;
        double offset;
        std::int64_t channel;
        Bytes want;
    } cases[] = {
        {SimpleWaveDriver::DEFAULT_AMP_TRANS_FACTOR, 1000, 1, offset(0, "0303")},   // 771
        {SimpleWaveDriver::DEFAULT_AMP_TRANS_FACTOR, -1000, 2, offset(1, "fdfc")},  // -771
        {SimpleWaveDriver::DEFAULT_AMP_TRANS_FACTOR, 1e6, 4, offset(3, "ff7f")},    // 32767
        {SimpleWaveDriver::DEFAULT_AMP_TRANS_FACTOR, 0, 3, offset(2, "0000")},
        {1.0, 2, 1, offset(0, "ff7f")},    // 32767
        {1.0, -3, 1, offset(0, "0180")},   // -32767, never -32768
        {1.0, 0.5, 1, offset(0, "ff3f")},  // 16383
        {1.0, -0.5, 1, offset(0, "01c0")}, // -16383
    };
    board();
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} x {} on {}", c.offset, c.factor, c.channel));
        // A fresh driver per case, built with that case's factor.
        auto d = connected(c.factor);
        d->write_offset(c.offset, c.channel);
        EXPECT_EQ(sent(*d), std::vector<Bytes>{c.want});
    }
}

// ---------------------------------------------------------------- waveforms and option tables

// Three waveforms of 16 samples, at 0.5 of full scale per unit: each takes two
// addresses and its blank six, so wave1 lies at 64-65, wave2 at 72-73, wave3 at 80-81.
const std::vector<std::vector<double>> kThree = {
    {1, -1, 4, -4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    std::vector<double>(16, 2.0),
    std::vector<double>(16, -0.5),
};
// Its image: codes x 32767 truncated, each blank at the level of its wave's last sample.
const Bytes kThreeImage = codes({{16383, 1}, {-16383, 1}, {32767, 1}, {-32767, 1}, {0, 12 + 48},
                                 {32767, 64}, {-8191, 64}});

// The SRAM packets of that image on board channel 1: the zero prefix, then the image padded to 1024 bytes.
std::vector<Bytes> threeImagePackets() {
    // The first SRAM packet (prefix byte 00) carries zeros for the addresses before the image. At
    // 8 samples per address its 1024 bytes cover addresses 0-63. The second packet (prefix byte
    // 01) carries the image from address 64, zero-padded; 0x40 is board channel 1.
    Bytes image1 = cat({fromHex("0140"), kThreeImage});
    image1.resize(1026, 0);
    return {cat({fromHex("0040"), Bytes(1024, 0)}), image1};
}

// Delays {0, 8, 4.5} at 4 ns per count: 8 ns becomes an idle of 2 at address 65 (0x41), where
// wave1 ends. 4.5 ns, stored as 4, becomes an idle of 1 at 73 (0x49), where wave2 ends. The first
// delay, 0, adds no entry. Run mode 5 replaces the final end at 81 with a jump back to 64, then
// ends at 82.
TEST_F(SimpleWaveDriverTest, ThreeWavesWithTriggerDelays) {
    struct Case {
        std::int64_t runMode;
        std::vector<Bytes> table;
    } cases[] = {
        {2, {tablePacket(1, {"410000410000200000",  // idle 2 where wave1 ends
                             "490000490000100000",  // idle 1 where wave2 ends
                             "5100005100000f0000"})}},  // end where wave3 ends
        {5, {tablePacket(1, {"410000410000200000", "490000490000100000",
                             "5100004000000d0200",     // entry 2 jumps back to address 64
                             "5200005200000f0000"})}},
    };
    board();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runMode);
        auto d = connected(0.5);
        d->setRunMode(c.runMode, 2);
        // Delays are only stored; nothing is sent until the channel has an image.
        d->setTriggerDelays(std::vector<double>{0, 8, 4.5}, 2);
        EXPECT_EQ(sent(*d), std::vector<Bytes>{}) << "no image yet, nothing to compile";
        d->write_wave(kThree, 2);
        std::vector<Bytes> want = threeImagePackets();
        want.insert(want.end(), c.table.begin(), c.table.end());
        // The image's two SRAM packets go out before the table.
        EXPECT_EQ(sent(*d), want);
        EXPECT_EQ(d->delays[1], (std::vector<std::int64_t>{0, 8, 4}));
        EXPECT_EQ(d->waves[1], kThree);
        // wave3 occupies addresses 80 and 81, as in the layout above.
        EXPECT_EQ(d->srmaers[1]->getSramAddressList().at("wave3"), (std::array<std::int64_t, 2>{80, 81}));
    }
}

// The image settings of the keyword set reach the image and, through it, the
// compiler: at 16 samples per address the image starts at address 32, where
// the jump of run mode 5 returns to.
TEST_F(SimpleWaveDriverTest, ImageSettingsReachImageAndCompiler) {
    board();
    // samplerate 2e9 times clock 8e-9 gives 16 samples per address. The 1024-byte zero packet
    // therefore covers addresses 0-31 and the image starts at 32 (0x20). 0.5 at factor 1 gives
    // 16383 for the wave and its blank, 64 codes in all.
    SimpleWaveDriver d(1.0, {.board = {}, .samplerate = 2e9, .clock = 8e-9});
    d.connect(kHost);
    from = fake->received().size();
    d.setRunMode(5, 1);
    d.setTriggerDelays(std::vector<double>{0}, 1);
    d.write_wave({std::vector<double>(16, 0.5)}, 1);
    Bytes image0 = cat({fromHex("0100"), codes({{16383, 64}})});
    image0.resize(1026, 0);
    // Delay 0 adds no idle, so entry 0 is the run-mode-5 jump at address 32 back to 32, followed
    // by the end entry at 33.
    EXPECT_EQ(sent(d), (std::vector<Bytes>{cat({fromHex("0000"), Bytes(1024, 0)}), image0,
                                           tablePacket(0, {"2000002000000d0000", "2100002100000f0000"})}));
}

// The delay in ns is divided by 4 and truncated, so 3 ns gives no idle and 7 ns gives one count.
// One idle holds at most 32767 counts, read as 0x10 per count: 32767 becomes 0x7fff0, written
// "f0ff07". Longer delays split into entries at successive addresses from 64. For example,
// 2×32767+6 counts become 32767, 32767 and 6 at 64, 65 and 66, while the end entry stays at 65.
TEST_F(SimpleWaveDriverTest, IdleEntriesSplitAt32767Counts) {
    struct Case {
        double ns;
        std::vector<const char*> entries;
    } cases[] = {
        {3, {"4100004100000f0000"}},  // below one count: no idle
        {7, {"400000400000100000", "4100004100000f0000"}},
        {32767.0 * 4, {"400000400000f0ff07", "4100004100000f0000"}},
        {32768.0 * 4 + 3, {"400000400000f0ff07", "410000410000100000", "4100004100000f0000"}},
        {(2 * 32767.0 + 6) * 4, {"400000400000f0ff07", "410000410000f0ff07", "420000420000600000",
                                 "4100004100000f0000"}},
    };
    board();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        auto d = connected();
        // A 16-sample zero wave on channel 1 takes addresses 64-65. The sent() call after it
        // discards the SRAM packets, so only the table is compared.
        d->write_wave({std::vector<double>(16, 0.0)}, 1);
        sent(*d);
        d->setTriggerDelays(std::vector<double>{c.ns}, 1);
        // Channel 1 is board channel 0, so byte 1 is 0x00.
        Bytes want = {0x00, 0x00};
        append(want, Bytes(16, 0));
        for (const char* e : c.entries) append(want, fromHex(e));
        want.resize(594, 0);
        EXPECT_EQ(sent(*d), std::vector<Bytes>{want});
    }
}

// A table is compiled and sent once a channel has both an image and delays, by whichever call
// supplies the second. setRunMode alone sends nothing, but a later write_wave sends image and
// table again because the delays are kept.
TEST_F(SimpleWaveDriverTest, WhatIsSentAndWhen) {
    using Call = std::function<void(SimpleWaveDriver&)>;
    const Call wave = [](SimpleWaveDriver& d) { d.write_wave(kThree, 1); };
    const Call delays = [](SimpleWaveDriver& d) { d.setTriggerDelays(std::vector<double>{8}, 1); };
    const Call mode5 = [](SimpleWaveDriver& d) { d.setRunMode(5, 1); };
    struct Case {
        const char* what;
        std::vector<Call> calls;
        std::string kinds;
    } cases[] = {
        {"image alone without delays", {wave}, "sram sram"},
        {"delays alone without image", {delays}, ""},
        {"delays, then image and table", {delays, wave}, "sram sram table"},
        {"image, then the table alone", {wave, delays}, "sram sram table"},
        {"a run mode alone recompiles nothing", {wave, delays, mode5}, "sram sram table"},
        {"a new image sends the table again", {wave, delays, mode5, wave}, "sram sram table sram sram table"},
    };
    board();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = connected();
        for (const Call& call : c.calls) call(*d);
        EXPECT_EQ(kinds(sent(*d)), c.kinds);
    }
}

// Fewer delays than waves are padded with zeros up to the number of waves, and more are kept
// whole. Each value is truncated toward zero: 10.9 gives 10 and -0.5 gives 0.
TEST_F(SimpleWaveDriverTest, StoredDelays) {
    struct Case {
        const char* what;
        std::vector<double> given;
        std::vector<std::int64_t> stored;
    } cases[] = {
        {"one delay for three waves: zeros appended and kept", {12}, {12, 0, 0}},
        {"five delays for three waves: all kept", {4, 8, 12, 16, 20}, {4, 8, 12, 16, 20}},
        {"truncated toward zero", {10.9, -0.5, 3}, {10, 0, 3}},
    };
    board();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = connected();
        d->write_wave(kThree, 3);
        d->setTriggerDelays(c.given, 3);
        EXPECT_EQ(d->delays[2], c.stored);
    }

    // With no image the delays are only stored. NaN raises ValueError and infinity raises
    // OverflowError; either one leaves the previous list in place.
    auto d = connected();
    d->setTriggerDelays(std::vector<double>{8}, 1);
    EXPECT_EQ(errorOf<ValueError>([&] { d->setTriggerDelays(std::vector<double>{4, NAN}, 1); }),
              "cannot convert float NaN to integer");
    EXPECT_EQ(errorOf<OverflowError>([&] { d->setTriggerDelays(std::vector<double>{INFINITY}, 1); }),
              "cannot convert float infinity to integer");
    EXPECT_EQ(d->delays[0], std::vector<std::int64_t>{8}) << "a refused list leaves the old delays";
}

TEST_F(SimpleWaveDriverTest, EmptyListsAreReportedAndChangeNothing) {
    board();
    // Builds an image and delays {8}, padded to {8, 0, 0} for three waves, then clears the
    // captured log before the empty calls.
    auto d = connected();
    d->write_wave(kThree, 1);
    d->setTriggerDelays(std::vector<double>{8}, 1);
    sent(*d);
    log.take();
    // The image pointer, compared later to show that no new image was built.
    auto* image = d->srmaers[0].get();
    d->write_wave({}, 1);
    d->setTriggerDelays(std::vector<double>{}, 1);
    EXPECT_EQ(sent(*d), std::vector<Bytes>{});
    // Each empty list gets its own warning, and nothing is sent.
    EXPECT_EQ(log.at("warning"), (std::vector<std::string>{"[write_wave]:传入的波形数据为空，跳过设置",
                                                           "[setTriggerDelays]:传入的波形数据为空，跳过设置"}));
    EXPECT_EQ(d->srmaers[0].get(), image);
    EXPECT_EQ(d->waves[0], kThree);
    EXPECT_EQ(d->delays[0], (std::vector<std::int64_t>{8, 0, 0}));
}

// A waveform the image refuses leaves the channel's list and image as they were, and sends nothing.
TEST_F(SimpleWaveDriverTest, RefusedWaveformKeepsListAndImageTogether) {
    board();
    auto d = connected();
    d->write_wave(kThree, 1);
    d->setTriggerDelays(std::vector<double>{8}, 1);
    sent(*d);
    auto* image = d->srmaers[0].get();
    // The NaN in the second wave makes image building raise ValueError before channel 1's list or
    // image is replaced.
    EXPECT_EQ(errorOf<ValueError>([&] { d->write_wave({{1.0}, {0.0, NAN}}, 1); }),
              "cannot convert float NaN to integer");
    EXPECT_EQ(d->waves[0], kThree);
    EXPECT_EQ(d->srmaers[0].get(), image);
    EXPECT_EQ(sent(*d), std::vector<Bytes>{});
    // Three delays for three waves compile against the old image, which shows that list and image
    // still match.
    d->setTriggerDelays(std::vector<double>{8, 8, 8}, 1);
    EXPECT_EQ(kinds(sent(*d)), "table") << "list and image still agree: the table compiles";
}

// In run mode 5 the jump's own index must be a jump-table index: the image is
// sent, the table refused.
TEST_F(SimpleWaveDriverTest, TooManyIdleEntriesBeforeTheJump) {
    board(answering(), {});
    // Replaces the configuration that board() wrote with the same host entry plus max_jt_index
    // 255.
    setConfig({{"version", "v7"}, {"netif", "lo"}, {"netif_ip", "127.0.0.1"}, {"max_jt_index", 255},
               {"hosts", {{kHost, {{"socket_type", "udplink"}, {"ip", fake->address()}, {"port", 0},
                                   {"mac", "00:1a:2b:3c:4d:5e"}, {"netif_ip", "127.0.0.1"}}}}}});
    auto d = connected();
    d->setRunMode(5, 1);
    // 32767 × 4 × 256 ns yields 256 idle entries of 32767 counts at indices 0-255, so the jump of
    // run mode 5 would need index 256.
    d->setTriggerDelays(std::vector<double>{32767.0 * 4 * 256}, 1);
    EXPECT_EQ(errorOf<AssertionError>([&] { d->write_wave({{0.0}}, 1); }), "jumpAddress仅支持[0, 255]");
    // The SRAM packets went out before compiling failed, so only the table is missing.
    EXPECT_EQ(kinds(sent(*d)), "sram sram");
}

// ---------------------------------------------------------------- demonstration program

#ifdef SELKA_SIMPLEWAVE_DEMO
TEST_F(SimpleWaveDriverTest, DemoProgramConnectsToTheBoardItIsGiven) {
    TempDir dir;
    struct Case {
        const char* what;
        int answerFrom;
        int returncode;
        std::string line;
    } cases[] = {
        {"board answering", 1, 0, "设备初始化成功，可以连接至设备"},
        {"no board answering", 0, 1, "无法连接至设备, 驱动程序关闭"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.reset();
        board(answering(c.answerFrom));
        // Each case rewrites the configuration file with the new fake board's address.
        const auto config = dir.path() / "selka.json";
        std::ofstream(config) << json{{"version", "v7"},
                                      {"netif", "lo"},
                                      {"netif_ip", "127.0.0.1"},
                                      {"hosts",
                                       {{kHost,
                                         {{"socket_type", "udplink"}, {"ip", fake->address()}, {"port", 0},
                                          {"mac", "00:1a:2b:3c:4d:5e"}, {"netif_ip", "127.0.0.1"}}}}}}
                                     .dump();
        // Runs the demonstration program with the configuration file passed through SELKA_CONFIG
        // and the host name as its argument. The connect outcome line is looked for in r.error.
        const auto r = run_input({"env", "SELKA_CONFIG=" + config.string(), SELKA_SIMPLEWAVE_DEMO, kHost}, "", true);
        EXPECT_EQ(r.returncode, c.returncode);
        EXPECT_NE(r.error.find(c.line), std::string::npos) << r.error;
        // An answering board receives one probe; a silent one receives three before the program
        // exits with code 1.
        EXPECT_EQ(probes().size(), c.answerFrom == 1 ? 1u : 3u);
    }
}
#endif

}  // namespace
