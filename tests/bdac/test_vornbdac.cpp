// The current-protocol bias DAC board object against a fake board on loopback
// UDP, and its readback through the RPC link's peer service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "bdac/bdac_board_rig.hpp"
#include "bdac/vornbdac.hpp"
#include "support/errors.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/netns.hpp"

using namespace selka;
using namespace selka::bdac;
using namespace selka::bdactest;
using namespace selka::infrastructure;
using selka::testing::errorOf;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// ThreadSanitizer reads its default suppressions from this hook, so races reported inside
// libzmq.so are ignored.
extern "C" const char* __tsan_default_suppressions() { return "race:libzmq.so\n"; }

namespace {

class VornbdacTest : public ::testing::Test {
protected:
    // Configures the rig for the board version and link type, builds a board that logs to the
    // rig's capture, and aims the board at the rig's fake peer.
    std::unique_ptr<vornbdac> board(const std::string& version = "v7", const std::string& socket_type = "udplink") {
        rig.configure(version, socket_type);
        auto b = std::make_unique<vornbdac>(kHost, BoardOptions{.logger = rig.log.logger});
        rig.aim(*b);
        return b;
    }
    BdacRig rig;
};

// This is an empty registry command as it appears on the wire, which play and the skipped setters
// send.
const std::string kZero17 = toHex(Bytes(17, 0));

TEST_F(VornbdacTest, EachOperationSendsItsCommandsByteForByte) {
    struct Case {
        const char* name;
        std::function<void(vornbdac&)> op;
        std::vector<std::string> packets;
        std::vector<std::string> infos;
    };
    const std::string reg = "Send registry option to " + kHost;
    const std::string rst = "Send reset option to " + kHost;
    // At ±5 V the bias codes are 0x7FFFF and 0xF80000 with mode 2, and output off sends mode 0 for
    // that channel. Output on, play with nothing set and any channel outside 1–8 all send the
    // empty registry. memory with no compiled table sends nothing and logs nothing.
    const std::vector<Case> cases{
        {"reset", [](vornbdac& b) { b.reset(); }, {"01000000000000"}, {rst}},
        {"resetBDAC", [](vornbdac& b) { b.resetBDAC(); }, {"01000000000000"}, {rst}},
        {"setBias 2 5V", [](vornbdac& b) { b.setBias(2, 5.0); }, {toHex(cmd({2, 2, 0xFF, 0xFF, 0x07}, 17))}, {reg}},
        {"setBias 1 -5V", [](vornbdac& b) { b.setBias(1, -5.0); }, {toHex(cmd({1, 2, 0x00, 0x00, 0xF8}, 17))}, {reg}},
        {"setOutput 3 off", [](vornbdac& b) { b.setOutput(3, false); }, {toHex(cmd({3, 0}, 17))}, {reg}},
        {"setOutput 3 on", [](vornbdac& b) { b.setOutput(3, true); }, {kZero17}, {reg}},
        {"setRunMode 4 1", [](vornbdac& b) { b.setRunMode(4, 1); }, {toHex(cmd({4, 1}, 17))}, {reg}},
        {"setBias 9", [](vornbdac& b) { b.setBias(9, 1.0); }, {kZero17},
         {"[setBias]: 通道值参数值[9]超出范围[1,8]，跳过过本次设置", reg}},
        {"setRunMode 0", [](vornbdac& b) { b.setRunMode(0, 2); }, {kZero17},
         {"[setMode]: 通道值参数值[0]超出范围[1,8]，跳过过本次设置", reg}},
        {"play", [](vornbdac& b) { b.play(); }, {kZero17}, {reg}},
        {"memory of nothing", [](vornbdac& b) { b.memory(); }, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = board();
        // Construction messages are dropped, so only the operation's own info lines are compared.
        rig.log.take();
        c.op(*b);
        EXPECT_EQ(hexes(rig.sent(*b)), c.packets);
        EXPECT_EQ(rig.log.at("info"), c.infos);
        rig.log.take();
    }
}

TEST_F(VornbdacTest, TimeProgramSendsItsMemoryPacketsThenTheRegistryOnce) {
    auto b = board();
    BDACEditor editor;  // the same program built apart, for the expected packets
    editor.setDynamicBias(1, {1.0, 0.0}, {1000, 1000}, 4);
    ASSERT_TRUE(editor.compile());
    std::vector<Bytes> memory;
    for (const Bytes& p : editor.memroyContentIter()) memory.push_back(p);
    ASSERT_FALSE(memory.empty());

    b->setDynamicBias(1, {1.0, 0.0}, {1000, 1000}, 4);
    std::vector<Bytes> expected = memory;
    // After the memory packets, the registry sets channel 1 to mode 1 with zero bias and trigger
    // count 4 at byte 5.
    expected.push_back(cmd({1, 1, 0, 0, 0, 4}, 17));
    const auto got = rig.sent(*b);
    EXPECT_EQ(hexes(got), hexes(expected));
    for (const Bytes& p : memory) {
        EXPECT_EQ(p.size(), 769u);
        EXPECT_EQ(p[0], 1);
    }
    const auto infos = rig.log.at("info");
    // There is one info line for each memory packet plus one for the registry.
    ASSERT_EQ(infos.size(), memory.size() + 1);
    EXPECT_EQ(infos.front(), "Send memory option to " + kHost);
    EXPECT_EQ(infos.back(), "Send registry option to " + kHost);

    b->memory();  // the table stays and goes out again on its own
    EXPECT_EQ(hexes(rig.sent(*b)), hexes(memory));
    b->play();  // the program was consumed
    EXPECT_EQ(hexes(rig.sent(*b)), std::vector<std::string>{kZero17});
    b->memory();  // that compilation built no table
    EXPECT_TRUE(rig.sent(*b).empty());
}

TEST_F(VornbdacTest, ReadbackOverUdpSendsTheRequestAndDecodesTheReply) {
    struct Case {
        std::uint8_t version_byte;
        std::string version;
    };
    // The version byte comes back as byte-literal text. The count bytes 10 27 00 80, read low byte
    // first, give 0x80002710.
    for (const Case& c : std::vector<Case>{{0x06, "b'\\x06'"}, {0x41, "b'A'"}, {0xff, "b'\\xff'"}}) {
        SCOPED_TRACE(c.version);
        rig.setReply(status({c.version_byte, 0x10, 0x27, 0x00, 0x80}));
        auto b = board();
        const auto got = b->readback();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->version, (std::variant<std::string, std::int64_t>{c.version}));
        EXPECT_EQ(got->count, (std::variant<std::int64_t, Bytes>{std::int64_t{0x80002710}}));
        // The default request carries readback mode 1 in byte 3 and zero cycles.
        EXPECT_EQ(hexes(rig.sent(*b)), std::vector<std::string>{"00000001000000"});
    }
    auto b = board();
    b->readback(2, 300);
    // Mode 2 with 300 cycles (2c 01) uses the same 7-byte layout.
    EXPECT_EQ(hexes(rig.sent(*b)), std::vector<std::string>{"002c0102000000"});
}

TEST_F(VornbdacTest, SilentBoardGivesNothingAfterTheTimeOut) {
    // The fake board never replies, so readback can only end through its time-out.
    rig.answer = false;
    auto b = board();
    for (double timeout : {0.2, 1.0}) {
        const auto t0 = Clock::now();
        EXPECT_FALSE(b->readback(0, 0, timeout));
        const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
        // The wait must cover most of the time-out and end within half a second after it.
        EXPECT_GE(waited, timeout * 0.9);
        EXPECT_LT(waited, timeout + 0.5);
    }
    // Mode 0 and 0 cycles make an all-zero request, and each call still sends one.
    EXPECT_EQ(hexes(rig.sent(*b)), (std::vector<std::string>{"00000000000000", "00000000000000"}));
}

TEST_F(VornbdacTest, RefusedReadbackSendsNothingAndLeavesNothingBehind) {
    auto b = board();
    // Each refused value raises before any packet goes out.
    EXPECT_EQ(errorOf<AssertionError>([&] { b->readback(256); }), "值超出范围(0~255)");
    EXPECT_EQ(errorOf<ValueError>([&] { b->readback(1, 70000); }), "值超出范围(0~65535)");
    EXPECT_EQ(errorOf<ValueError>([&] { b->readback(2, -40000); }), "值超出范围(0~65535)");
    EXPECT_TRUE(rig.sent(*b).empty());
    b->reset();  // no readback mode rides on the reset
    EXPECT_EQ(hexes(rig.sent(*b)), std::vector<std::string>{"01000000000000"});
}

TEST_F(VornbdacTest, ReadbackPathFollowsTheLinkTheBoardHolds) {
    // A "v9" board configured for the RPC link has a UDP link: send and receive.
    auto b = board("v9", "rpclink");
    // The board still reports the configured link type, yet the reply is decoded as over UDP: the
    // version comes back as byte-literal text, not the decimal of the RPC test.
    EXPECT_EQ(b->socket_type, "rpclink");
    const auto got = b->readback();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->version, (std::variant<std::string, std::int64_t>{"b'\\x06'"}));
    EXPECT_EQ(got->count, (std::variant<std::int64_t, Bytes>{std::int64_t{10000}}));
}

TEST_F(VornbdacTest, FailedSendsAreLoggedAndTheOperationGoesOn) {
    auto b = board();
    // With the link closed, every send fails.
    b->close();
    rig.log.take();
    EXPECT_NO_THROW(b->setBias(1, 1.0));
    EXPECT_NO_THROW(b->reset());
    const auto errors = rig.log.at("error");
    ASSERT_EQ(errors.size(), 2u);
    // rfind from position 0 can only match at the start, so this checks the message prefix.
    EXPECT_EQ(errors[0].rfind("Send packet to board-" + kHost + " failed, because of ", 0), 0u) << errors[0];
    // Each operation still logs its info line even though its send failed.
    EXPECT_EQ(rig.log.at("info"),
              (std::vector<std::string>{"Send registry option to " + kHost, "Send reset option to " + kHost}));
}

TEST(ByteRepr, HostTextFormOfOneByte) {
    // The expected text follows Python's bytes repr. Printable ASCII stays as it is, backslash and
    // tab, newline and carriage return are escaped, other bytes become lowercase \xNN, and a lone
    // single quote switches the quotes to double.
    const std::vector<std::pair<int, std::string>> cases{
        {0x06, "b'\\x06'"}, {0x41, "b'A'"},    {0x20, "b' '"},      {0x7e, "b'~'"},  {0x7f, "b'\\x7f'"},
        {0x27, "b\"'\""},   {0x5c, "b'\\\\'"}, {0x09, "b'\\t'"},    {0x0a, "b'\\n'"}, {0x0d, "b'\\r'"},
        {0x00, "b'\\x00'"}, {0xab, "b'\\xab'"}, {0x22, "b'\"'"}};
    for (const auto& [byte, text] : cases) EXPECT_EQ(byteRepr(static_cast<std::uint8_t>(byte)), text) << byte;
}

// ---------------------------------------------------------------- the RPC link

std::string peerScript() {
    // Resolved from this source file's compile-time path, as fixtures/rpc_peer.py under the tests
    // directory.
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "rpc_peer.py").string();
}

class VornbdacRpcTest : public ::testing::Test {
protected:
    // Shared by all tests of the suite: the veth pair, and the peer process running inside the
    // pair's first namespace.
    static inline std::unique_ptr<selka::testing::VethPair> net;
    static inline std::unique_ptr<selka::testing::ChildProcess> peer;

    static void SetUpTestSuite() {
        // Without root nothing is created and peer stays null, and each test's SetUp requires root
        // before touching it.
        if (!selka::testing::is_root()) return;
        net = std::make_unique<selka::testing::VethPair>();
        peer = std::make_unique<selka::testing::ChildProcess>(std::vector<std::string>{
            "ip", "netns", "exec", net->ns_a, "/usr/bin/python3", peerScript(), "17689", "18888", "17690",
            "lemonsquash"});
        // The peer announces itself with one JSON line and gets up to 20 seconds to start.
        const json ready = json::parse(peer->readLine(std::chrono::seconds(20)));
        ASSERT_TRUE(ready.value("ready", false));
    }
    static void TearDownTestSuite() {
        // The peer runs inside net's namespace, so it is stopped before the pair is removed.
        peer.reset();
        net.reset();
    }
    void SetUp() override {
        SELKA_REQUIRE_ROOT();
        ASSERT_TRUE(peer);
        // The test runs inside the peer's namespace, with the host set to the RPC link on that
        // side's interface.
        scope_.emplace(net->ns_a);
        resetConfig();
        setConfig({{"version", "v7"},
                   {"netif", net->if_a},
                   {"hosts", {{kHost, {{"socket_type", "rpclink"}, {"mac", "02:11:22:33:44:55"}}}}}});
    }
    void TearDown() override {
        // Leaves the namespace first, in the reverse order of SetUp.
        scope_.reset();
        resetConfig();
    }
    // Sends one JSON command line to the peer and reads one JSON line back.
    static json control(const json& cmd) {
        peer->writeLine(cmd.dump());
        return json::parse(peer->readLine());
    }
    // Asks the peer for its recorded events, waiting up to timeout for at least min of them.
    static json events(std::size_t min = 0, double timeout = 5.0) {
        return control({{"op", "events"}, {"min", min}, {"timeout", timeout}})["events"];
    }
    // Keeps only rpc calls and put frames and drops every other kind of event.
    static json traffic(const json& all) {
        json out = json::array();
        for (const auto& e : all)
            if (e[0] == "rpc" || e[0] == "put") out.push_back(e);
        return out;
    }
    static void deliver(const std::vector<std::string>& replies, double delay = 0) {
        json lists = json::array();
        // The replies form one list inside a single script entry, delivered after delay seconds.
        lists.push_back(replies);
        control({{"op", "script"}, {"entries", {{{"deliver", lists}, {"delay", delay}}}}});
    }

    selka::testing::LogCapture log{DEBUG};

private:
    std::optional<selka::testing::NetnsScope> scope_;
};

TEST_F(VornbdacRpcTest, ReadbackIsOneExchangeAndGivesTheVersionInDecimal) {
    vornbdac b(kHost, {.logger = log.logger});
    ASSERT_EQ(b.get_sock().link_name(), "RPCLink");
    // Waits until the link has produced at least two events before the reply is scripted.
    events(2);
    deliver({toHex(status({0x06, 0x10, 0x27, 0x00, 0x00}))});
    const auto got = b.readback(2, 300, 0.1);  // the time-out plays no part here
    ASSERT_TRUE(got);
    // Over the RPC link the version byte 0x06 is given in decimal, and the count bytes 10 27 00 00
    // read as 10000.
    EXPECT_EQ(got->version, (std::variant<std::string, std::int64_t>{"6"}));
    EXPECT_EQ(got->count, (std::variant<std::int64_t, Bytes>{std::int64_t{10000}}));
    const json seen = traffic(events(3));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0][0], "rpc");
    // The rpc event's arguments carry the board's MAC from the host configuration as hex.
    EXPECT_EQ(seen[0][3], json::array({{{"bin", "021122334455"}}, 70, 1, 3.0}));
    ASSERT_EQ(seen[1][0], "put");
    const std::string frame = seen[1][1][0];
    // In the frame's last nine bytes, 00 07 is the length 7, followed by the request for mode 2
    // and 300 cycles.
    EXPECT_EQ(frame.substr(frame.size() - 18), "0007002c0102000000") << "length, then the request";

    // An empty list: nothing.
    deliver({});
    EXPECT_FALSE(b.readback());
}

}  // namespace
