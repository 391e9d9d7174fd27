// The board base: settings, link choice, commands, replies and lifetime.
#include <fstream>

#include <gtest/gtest.h>

#include "fixtures/errors.hpp"
#include <nlohmann/json.hpp>

#include "infrastructure/boarddriver.hpp"
#include "infrastructure/config.hpp"
#include "support/errors.hpp"
#include "infrastructure/netif.hpp"
#include "infrastructure/pcaplink.hpp"
#include "infrastructure/udplink.hpp"
#include "fixtures/fake_board.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/netns.hpp"
#include "fixtures/sink_hook.hpp"

using namespace selka;
using namespace selka::infrastructure;
using selka::testing::errorOf;
using json = nlohmann::json;
using selka::testing::FakeBoard;
using selka::testing::LogCapture;
using selka::testing::Reply;

namespace {

// Each test uses its own host keys, so loggers made under a key in one test
// do not leak "already exists" warnings into another.
class BoardDriverTest : public ::testing::Test {
protected:
    // Configuration and the logger hook are process-wide. Resetting them after each test keeps one
    // test's hosts and hook out of the next.
    void TearDown() override {
        resetConfig();
        setLoggerHook({});
    }
    // A configuration with one board `host` of `version`; `entry` and `globals` are merged in.
    static void configure(const std::string& version, const std::string& host, json entry, json globals = json::object()) {
        json doc = {{"version", version}, {"hosts", {{host, entry}}}};
        // update merges top-level keys, so a global such as netif_ip sits next to hosts, and a
        // repeated key would replace the earlier one.
        doc.update(globals);
        setConfig(doc);
    }
    static json udpEntry() {
        return {{"socket_type", "udplink"}, {"ip", "127.0.0.1"},         {"port", 0},
                {"mac", "00:1a:2b:3c:4d:5e"}, {"netif_ip", "127.0.0.1"}};
    }
    // Only the CRITICAL level of this logger matters: it keeps the boards quiet in tests that do
    // not inspect logs.
    static BoardOptions quiet() { return {.logger = LogCapture(CRITICAL).logger}; }
};


// Expected clock is 32/srate for "v5" and 8/srate otherwise. The version match is case-sensitive,
// so "V5" gets the default 4 channels and 2e9. A channels or samplerate of 0 falls back to the
// defaults like null does; e.g. v7 with 6 channels at 1e9 gives a clock of 8e-9.
TEST_F(BoardDriverTest, ChannelsRateAndClockPerVersion) {
    struct Case {
        const char* version;
        json channels, samplerate;
        int n;
        double srate, clock;
    } cases[] = {
        {"v5", nullptr, nullptr, 8, 6.08e9, 32 / 6.08e9},
        {"V5", nullptr, nullptr, 4, 2e9, 8 / 2e9},
        {"v7", 0, 0, 4, 2e9, 4e-9},
        {"v7", 6, 1e9, 6, 1e9, 8e-9},
        {"v5", 2, 4e9, 2, 4e9, 32 / 4e9},
    };
    for (const auto& c : cases) {
        auto entry = udpEntry();
        entry["channels"] = c.channels;
        entry["samplerate"] = c.samplerate;
        configure(c.version, "rate-host", entry, {{"netif_ip", "127.0.0.1"}});
        BoardDriver board("rate-host", quiet());
        EXPECT_EQ(board.version, c.version);
        EXPECT_EQ(board.n_channels, c.n) << c.version;
        EXPECT_EQ(board.srate, c.srate) << c.version;
        EXPECT_DOUBLE_EQ(board.clock, c.clock) << c.version;
    }
}

// Both null and 0 give a delay of 0; any other value, e.g. 2.5, is taken as configured.
TEST_F(BoardDriverTest, DelayDefaultsToZero) {
    for (auto [configured, want] : {std::pair<json, double>{nullptr, 0.0}, {0, 0.0}, {2.5, 2.5}}) {
        auto entry = udpEntry();
        entry["delay"] = configured;
        configure("v7", "delay-host", entry, {{"netif_ip", "127.0.0.1"}});
        EXPECT_EQ(BoardDriver("delay-host", quiet()).delay, want);
    }
}

// No key moves the board port of the UDP link, so two boards need two
// addresses; the README's row of the address key says so, naming that port.
TEST_F(BoardDriverTest, EveryBoardIsReachedAtTheBoardPortTheReadmeNames) {
    // The board port is learned from the first construction and then must stay fixed.
    int boardPort = 0;
    for (const int local : {0, 10050}) {
        auto entry = udpEntry();
        entry["port"] = local;
        configure("v7", "port-host", entry, {{"netif_ip", "127.0.0.1"}});
        BoardDriver board("port-host", quiet());
        const auto& link = dynamic_cast<UDPLink&>(board.get_sock());
        EXPECT_EQ(link.ip, "127.0.0.1");
        if (boardPort == 0) boardPort = link.port;
        // Setting the entry's port to 0 or 10050 leaves the link's board port where it was.
        EXPECT_EQ(link.port, boardPort) << "the local port " << local << " does not move it";
    }
    std::ifstream readme(SELKA_README);
    ASSERT_TRUE(readme);
    std::string line, row;
    while (std::getline(readme, line))
        if (line.rfind("| `hosts.K.ip` |", 0) == 0) row = line;
    EXPECT_NE(row.find(std::to_string(boardPort)), std::string::npos) << row;
    EXPECT_NE(row.find("every board needs its own address"), std::string::npos) << row;
}

// Even with socket_type rpclink, a v9 board gets a UDP link. It keeps the dashed MAC string as
// configured, parses it into bytes for src_mac_v9, and addresses the board by IP.
TEST_F(BoardDriverTest, V9BoardsAlwaysGetTheUdpLink) {
    auto entry = udpEntry();
    entry["socket_type"] = "rpclink";
    entry["mac"] = "00-1A-2B-3C-4D-5E";
    configure("v9", "v9-host", entry, {{"netif", "lo"}, {"netif_ip", "127.0.0.1"}});
    BoardDriver board("v9-host", quiet());
    EXPECT_EQ(board.get_sock().link_name(), "UDPLink");
    EXPECT_EQ(board.socket_type, "rpclink");
    EXPECT_EQ(board.host_mac, "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(board.src_mac_v9, (MacBytes{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
    EXPECT_EQ(board.netif, "lo");
    EXPECT_EQ(board.netif_ip, "127.0.0.1");
    EXPECT_EQ(board.dst, (std::variant<std::string, MacBytes>{"127.0.0.1"}));
    EXPECT_EQ(board.port, 0);
}

// Each v9 case builds the board or fails with the given message. The options fill in an interface
// or local address the configuration lacks, and an option address is used even when the
// configuration has one.
TEST_F(BoardDriverTest, MissingSettingsOnV9Boards) {
    const std::string noMac = "无法识别的设备名：v9-missing";
    const std::string noNetif = "需要配置网络接口mac地址";
    const std::string noIp = "需要配置本地网络接口ip地址";
    struct Case {
        json entry, globals;
        BoardOptions kwargs;
        std::string error;  // empty: the board is built
    } cases[] = {
        {{{"ip", "127.0.0.1"}, {"port", 0}}, {{"netif", "lo"}, {"netif_ip", "127.0.0.1"}}, {}, noMac},
        {udpEntry(), {{"netif_ip", "127.0.0.1"}}, {}, noNetif},
        {udpEntry(), {{"netif_ip", "127.0.0.1"}}, {.netif = "lo"}, ""},
        {udpEntry(), {{"netif", "lo"}}, {}, noIp},
        {udpEntry(), {{"netif", "lo"}}, {.netif_ip = "127.0.0.1"}, ""},
        {udpEntry(), {{"netif", "lo"}, {"netif_ip", "127.0.0.1"}}, {.netif_ip = "192.0.2.1"}, ""},
    };
    for (const auto& c : cases) {
        configure("v9", "v9-missing", c.entry, c.globals);
        BoardOptions kwargs = c.kwargs;
        kwargs.logger = quiet().logger;
        // errorOf yields "<no error>" when construction does not throw; the expectation below
        // relies on that.
        const auto err = errorOf<ValueError>([&] { BoardDriver("v9-missing", kwargs); });
        EXPECT_EQ(err, c.error.empty() ? "<no error>" : c.error) << c.entry.dump();
    }
}

// "v7" boards bind the host's own interface address, other versions the
// system-wide one; the address not meant to be used is not on this host, so
// binding it would fail.
TEST_F(BoardDriverTest, UdpLinkLocalAddressPerVersion) {
    // For v7, the host entry's netif_ip wins over the global one, which is not on this host.
    auto entry = udpEntry();
    entry["netif_ip"] = "127.0.0.1";
    configure("v7", "udp-host", entry, {{"netif_ip", "192.0.2.1"}});
    EXPECT_EQ(BoardDriver("udp-host", quiet()).netif_ip, "127.0.0.1");

    entry["netif_ip"] = "192.0.2.1";
    // For v8, the global netif_ip is used and the entry's address is ignored.
    configure("v8", "udp-host", entry, {{"netif_ip", "127.0.0.1"}});
    BoardDriver v8("udp-host", quiet());
    EXPECT_EQ(v8.netif_ip, "127.0.0.1");
    EXPECT_FALSE(v8.host_mac || v8.src_mac_v9 || v8.netif) << "a UDP-link board keeps no MAC or interface";

    // Without a global netif_ip, a v8 board is refused, unless the options supply the address as
    // done next.
    configure("v8", "udp-host", udpEntry());
    EXPECT_EQ(errorOf<ValueError>([] { BoardDriver("udp-host", quiet()); }), "需要配置本地网络接口ip地址");
    BoardOptions kwargs = quiet();
    kwargs.netif_ip = "127.0.0.1";
    EXPECT_EQ(BoardDriver("udp-host", kwargs).netif_ip, "127.0.0.1");

    // No local port is no integer to bind; the port is looked at before the address.
    struct Case {
        std::vector<const char*> missing;
        bool typeError;  // else ValueError
    } cases[] = {{{"port"}, true}, {{"ip"}, false}, {{"port", "ip"}, true}};
    // A missing port gives TypeError even when ip is also missing, so the port is checked first. A
    // missing ip alone gives ValueError.
    for (const auto& c : cases) {
        auto partial = udpEntry();
        for (const char* key : c.missing) partial.erase(key);
        configure("v7", "udp-host", partial, {{"netif_ip", "127.0.0.1"}});
        if (c.typeError) EXPECT_THROW(BoardDriver("udp-host", quiet()), TypeError) << partial.dump();
        else EXPECT_THROW(BoardDriver("udp-host", quiet()), ValueError) << partial.dump();
    }
}

// A v7 RPC-link board with an interface gets as far as connecting. Without one, it is refused for
// lacking the interface MAC before any connection is tried.
TEST_F(BoardDriverTest, LinksNotYetAvailableSayWhich) {
    auto rpc = udpEntry();
    rpc["socket_type"] = "rpclink";
    configure("v7", "frame-host", rpc, {{"netif", "lo"}});
    // No peer service listens in the host's namespace: the RPC link's connect fails.
    EXPECT_THROW(BoardDriver("frame-host", quiet()), std::system_error);
    configure("v7", "frame-host", rpc);
    EXPECT_EQ(errorOf<ValueError>([] { BoardDriver("frame-host", quiet()); }), "需要配置网络接口mac地址");

    // A capture-link board of another version than "v5"/"v8" needs an interface name;
    // "v8" takes the host's interface alone and looks no further.
    auto capture = udpEntry();
    capture["socket_type"] = "pcaplink";
    configure("v7", "frame-host", capture);
    EXPECT_EQ(errorOf<ValueError>([] { BoardDriver("frame-host", quiet()); }), "需要配置网络接口mac地址");
    // The v8 capture board fails on its device state while the MAC is configured. Once the MAC is
    // erased, it fails on the unrecognized host key instead.
    configure("v8", "frame-host", capture);
    EXPECT_EQ(errorOf<ValueError>([] { BoardDriver("frame-host", quiet()); }), "网络设备状态异常");
    capture.erase("mac");
    configure("v8", "frame-host", capture);
    EXPECT_EQ(errorOf<ValueError>([] { BoardDriver("frame-host", quiet()); }), "无法识别的设备名：frame-host");
}

// Any other link type is the capture link, running from construction on.
TEST_F(BoardDriverTest, AnyOtherLinkTypeIsTheCaptureLink) {
    // The empty string, null and upper-case "UDPLINK" all fall through to the capture link, so
    // only the exact lower-case names pick another link.
    const std::vector<json> types = {json("pcaplink"), json(""), json(nullptr), json("UDPLINK")};
    if (!selka::testing::is_root()) {
        // Without the raw-network privilege the capture handle cannot open.
        for (const json& type : types) {
            auto entry = udpEntry();
            entry["socket_type"] = type;
            configure("v7", "frame-host", entry, {{"netif", "lo"}});
            // Each of these types reaching the capture handle shows it was chosen, even though
            // opening it fails without privilege.
            EXPECT_THROW(BoardDriver("frame-host", quiet()), PcapHandler::PcapHandlerException) << type.dump();
        }
        GTEST_SKIP() << "needs root to open a capture handle (CI runs as root)";
    }
    for (const json& type : types) {
        auto entry = udpEntry();
        entry["socket_type"] = type;
        configure("v7", "frame-host", entry, {{"netif", "lo"}});
        BoardDriver board("frame-host", quiet());
        auto* link = dynamic_cast<pcaplink*>(&board.get_sock());
        ASSERT_NE(link, nullptr) << type.dump();
        // run_flag shows capture started during construction, with no open() call.
        EXPECT_TRUE(link->run_flag);
        EXPECT_EQ(link->host_mac, "00:1a:2b:3c:4d:5e");
        EXPECT_EQ(link->dst, Mac2Byte("00:1a:2b:3c:4d:5e"));
    }
}

TEST_F(BoardDriverTest, LoggerPassedObtainedOrShared) {
    // Loggers live in the process-wide registry: fresh host keys keep the test repeatable.
    static int run = 0;
    // The counter survives repeated runs in one process, giving each run unused host keys.
    const std::string tag = std::to_string(run++);
    const std::string a = "log-host-a" + tag, b = "log-host-b" + tag, c = "log-host-c" + tag;

    configure("v7", a, udpEntry(), {{"netif_ip", "127.0.0.1"}});
    LogCapture passed(WARNING);
    BoardDriver withLogger(a, {.logger = passed.logger, .log_level = LogLevel("DEBUG")});
    EXPECT_EQ(withLogger.logger, passed.logger);
    EXPECT_EQ(passed.logger->level(), WARNING);
    EXPECT_TRUE(getLogger(a).first) << "no logger was asked for under the host key";

    configure("v7", b, udpEntry(), {{"netif_ip", "127.0.0.1"}});
    // With no logger passed, the board gets one named after its host key at ERROR. The options
    // then point at that same logger.
    BoardDriver first(b);
    EXPECT_EQ(first.logger->name(), b);
    EXPECT_EQ(first.logger->level(), ERROR);
    EXPECT_EQ(first.kwargs.logger, first.logger);
    LogCapture seen;
    const auto sink = seen.logger->handlers().front();
    // The level is lowered to WARNING so the "already exists" warning from the second board passes
    // the filter and reaches the capture.
    first.logger->setLevel(WARNING);
    first.logger->addHandler(sink);
    BoardDriver second(b);
    first.logger->removeHandler(sink);  // the registry's logger outlives the capture
    EXPECT_EQ(second.logger, first.logger);
    EXPECT_EQ(seen.at("warning"), std::vector<std::string>{"Logger for " + b + " already exists"});

    // The hook makes the registry report failure, which the board turns into a ValueError naming
    // the host.
    setLoggerHook([](std::string_view name, const LogLevel*) {
        return LoggerResult{false, std::make_shared<Logger>(std::string(name), std::vector<spdlog::sink_ptr>{})};
    });
    configure("v7", c, udpEntry(), {{"netif_ip", "127.0.0.1"}});
    EXPECT_EQ(errorOf<ValueError>([&] { BoardDriver{c}; }), "Problem creating logger for " + c);
}

class BoardOnFakeBoard : public BoardDriverTest {
protected:
    void SetUp() override { configure("v7", "fake-host", udpEntry(), {{"netif_ip", "127.0.0.1"}}); }
    // The board is built against the configured port first, and its UDP link is then pointed at
    // the fake board's port.
    std::unique_ptr<BoardDriver> boardFor(const FakeBoard& fake) {
        auto board = std::make_unique<BoardDriver>("fake-host", BoardOptions{.logger = log.logger});
        dynamic_cast<UDPLink&>(board->get_sock()).port = fake.port();
        return board;
    }
    LogCapture log;
};

TEST_F(BoardOnFakeBoard, SendsAndReceivesThroughItsLink) {
    // Replies nothing to the 13-byte greeting that test() sends ("hello, world!"), and three
    // 70-byte packets to anything else. So the 58-byte blindsend produces the three packets read
    // next.
    FakeBoard fake([](ByteView cmd) {
        if (cmd.size() == 13) return std::vector<Reply>{};
        return std::vector<Reply>{{Bytes(70, 1)}, {Bytes(70, 2)}, {Bytes(70, 3)}};
    });
    auto board = boardFor(fake);
    board->test();
    board->blindsend(Bytes(58, 0x11));
    EXPECT_EQ(board->recv(70), Bytes(70, 1));
    // recv has taken the first packet, so the batch of 2 receives the second and third in order.
    auto [packets, count] = board->recv_batch(70, 2);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(packets, (std::vector<Bytes>{Bytes(70, 2), Bytes(70, 3)}));
    ASSERT_TRUE(fake.wait_for(2));
    EXPECT_EQ(fake.received()[0].data, toBytes("hello, world!"));
    EXPECT_EQ(fake.received()[1].data, Bytes(58, 0x11));
    // The UDP link lacks recv_send, so the call raises before sending. The fake's count staying at
    // 2 shows this.
    EXPECT_THROW(board->recv_send_up(Bytes{1}, 70, 1), AttributeError);
    EXPECT_EQ(fake.received().size(), 2u) << "recv_send_up sends nothing on the UDP link";
}

TEST_F(BoardOnFakeBoard, SendLogsLinkFailuresWhileBlindsendRaisesThem) {
    FakeBoard fake;
    auto board = boardFor(fake);
    // The second close must not throw. send on a closed link must log exactly one error naming the
    // board and must not throw.
    board->close();
    EXPECT_NO_THROW(board->close());
    EXPECT_NO_THROW(board->send(Bytes{1}));
    const auto errors = log.at("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Send packet to board-fake-host failed, because of ", 0), 0u) << errors[0];
    // blindsend raises the same link failure that send only logs.
    EXPECT_EQ(errorOf<ConnectionError>([&] { board->blindsend(Bytes{1}); }), "UDPLink is closed");
    EXPECT_EQ(log.at("error").size(), 1u) << "blindsend logs nothing";
}

// close() returns only once every call has left the board object, also a send
// that is still logging its failure, so the board may go right after it. A
// close() from inside that log line does not wait for itself.
TEST_F(BoardOnFakeBoard, CloseWaitsForCallsInsideTheBoardButNeverForItself) {
    FakeBoard fake;
    for (const bool fromInside : {false, true}) {
        SCOPED_TRACE(fromInside ? "closed from inside" : "closed from another thread");
        auto sink = std::make_shared<selka::testing::HookSink>();
        auto board = std::make_unique<BoardDriver>("fake-host", BoardOptions{.logger = selka::testing::hookedLogger(sink)});
        // 70000 lies outside the 16-bit port range, so each send fails and writes the log line the
        // helpers wait on.
        dynamic_cast<UDPLink&>(board->get_sock()).port = 70000;  // every send fails, and is logged
        const auto call = [&] { board->send(Bytes{1}); };
        const auto close = [&] { board->close(); };
        const char* trigger = "Send packet to board-fake-host failed";
        const auto outcome =
            fromInside ? selka::testing::closeFromInsideSink(*sink, trigger, call, close, [&] { (void)board.release(); })
                       : selka::testing::closeWhileInSink(*sink, trigger, call, close);
        EXPECT_TRUE(outcome.ended);
        EXPECT_FALSE(outcome.closeReturnedWhileInside);
        // Destroying the board after close() had returned must not block or touch the finished
        // call.
        board.reset();
    }
    // After close(), both receive paths raise the closed-link error instead of waiting for
    // packets.
    auto board = boardFor(fake);
    board->close();
    EXPECT_EQ(errorOf<ConnectionError>([&] { board->recv(70); }), "UDPLink is closed");
    EXPECT_EQ(errorOf<ConnectionError>([&] { board->recv_batch(70, 2); }), "UDPLink is closed");
}

TEST_F(BoardOnFakeBoard, SetLogLevel) {
    FakeBoard fake;
    auto board = boardFor(fake);
    // With no argument, the level becomes DEBUG and the call returns true. The lower-case
    // "warning" is also accepted.
    EXPECT_TRUE(board->setLogLevel());
    EXPECT_EQ(board->logger->level(), DEBUG);
    EXPECT_TRUE(board->setLogLevel("warning"));
    EXPECT_EQ(board->logger->level(), WARNING);
    // Only the first confirmation appears: the second is logged at INFO, which the new WARNING
    // level filters.
    EXPECT_EQ(log.at("info"), std::vector<std::string>{"Log level successfully updated to: DEBUG"})
        << "the second message is filtered by the new level";
    // An unknown name raises ValueError and leaves the level as it was.
    EXPECT_EQ(errorOf<ValueError>([&] { board->setLogLevel("Verbose"); }), "Invalid Log Level: Verbose");
    EXPECT_EQ(board->logger->level(), WARNING);
}

// Leaving a scope by an exception closes the board's link and lets the
// exception through.
TEST_F(BoardOnFakeBoard, DestructorClosesTheLinkAndNothingIsSwallowed) {
    FakeBoard fake;
    int port = 0;
    // The board is opened twice to show open may repeat. Its local port is recorded before the
    // exception leaves the scope and destroys the board.
    EXPECT_THROW(
        {
            auto board = boardFor(fake);
            board->open();
            board->open();
            port = dynamic_cast<UDPLink&>(board->get_sock()).local_port();
            throw ConnectionError("无法连接至设备, 驱动程序关闭");
        },
        ConnectionError);
    // Binding the same port without address reuse succeeds only if the destructor really released
    // the board's socket.
    FakeBoard rebinds({}, "127.0.0.1", static_cast<std::uint16_t>(port));  // binds without address reuse
    EXPECT_EQ(rebinds.port(), port);
}

// A link that records how the board object calls it.
struct RecordingLink : Link {
    void send(ByteView payload, const SendArgs& args) override {
        sent.emplace_back(payload.begin(), payload.end());
        lastArgs = args;
    }
    std::optional<Bytes> recv_by_type(std::size_t type_len, std::optional<double> timeout) override {
        calls.push_back({type_len, 0, timeout});
        return std::nullopt;
    }
    std::optional<BatchResult> recv_batch_by_type(std::size_t type_len, int batch_size,
                                                  std::optional<double> timeout) override {
        calls.push_back({type_len, batch_size, timeout});
        return batch;
    }
    void close() override { ++*closed; }
    std::string_view link_name() const override { return "RecordingLink"; }

    struct Call {
        std::size_t type_len;
        int batch_size;
        std::optional<double> timeout;
    };
    std::vector<Bytes> sent;
    SendArgs lastArgs;
    std::vector<Call> calls;
    std::optional<BatchResult> batch;
    int* closed = nullptr;
};

// The link is swapped in after construction. The board must pass send options through unchanged,
// give blindsend default options, and apply the 3.0 time-out to receives given none.
TEST_F(BoardOnFakeBoard, ForwardsArgumentsUnchanged) {
    FakeBoard fake;
    auto board = boardFor(fake);
    int closed = 0;
    auto owned = std::make_unique<RecordingLink>();
    owned->closed = &closed;
    auto& link = *owned;
    board->_sock = std::move(owned);

    board->send(Bytes{1}, {.timeout = 2.5, .total = 4});
    EXPECT_EQ(link.lastArgs.timeout, 2.5);
    EXPECT_EQ(link.lastArgs.total, 4);
    board->blindsend(Bytes{2});
    EXPECT_FALSE(link.lastArgs.timeout || link.lastArgs.total);

    EXPECT_EQ(board->recv(70), std::nullopt);
    link.batch = BatchResult{{Bytes{1}, Bytes{2}}, 2};
    EXPECT_EQ(board->recv_batch(70, 4), *link.batch);
    ASSERT_EQ(link.calls.size(), 2u);
    EXPECT_EQ(link.calls[0].type_len, 70u);
    EXPECT_EQ(link.calls[0].timeout, 3.0);
    EXPECT_EQ(link.calls[1].batch_size, 4);
    EXPECT_EQ(link.calls[1].timeout, 3.0);
    link.batch.reset();
    // A batch receive that yields nullopt is turned into a TypeError, where a single receive
    // returns nullopt.
    EXPECT_THROW(board->recv_batch(70, 4), TypeError);
    EXPECT_EQ(&board->get_sock(), &link);
    board->close();
    board.reset();
    // Two closes are counted: the explicit one and the one the destructor makes, even though
    // close() already ran.
    EXPECT_EQ(closed, 2) << "close() and then the destructor";
}

}  // namespace
