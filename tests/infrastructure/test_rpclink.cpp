// The RPC link against a peer service in a network namespace of its own: the
// standard library's queue manager and an RPC endpoint in Python.
#include <gtest/gtest.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infrastructure/boarddriver.hpp"
#include "infrastructure/config.hpp"
#include "support/errors.hpp"
#include "wire/managerclient.hpp"
#include "infrastructure/netif.hpp"
#include "infrastructure/rpclink.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/netns.hpp"
#include "fixtures/sink_hook.hpp"

using namespace selka;
using namespace selka::infrastructure;
namespace manager = selka::wire::manager;
using json = nlohmann::json;
using selka::testing::errorOf;
using selka::testing::LogCapture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kImpostorPort = 17690;
const MacBytes kBoard{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::string kBoardHex = "021122334455";

std::string peerScript() {
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "rpc_peer.py").string();
}

class RPCLinkTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<selka::testing::VethPair> net;
    static inline std::unique_ptr<selka::testing::ChildProcess> peer;

    static void SetUpTestSuite() {
        if (!selka::testing::is_root()) return;
        net = std::make_unique<selka::testing::VethPair>();
        peer = std::make_unique<selka::testing::ChildProcess>(std::vector<std::string>{
            "ip", "netns", "exec", net->ns_a, "/usr/bin/python3", peerScript(), "17689", "18888",
            std::to_string(kImpostorPort), "lemonsquash"});
        const json ready = json::parse(peer->readLine(std::chrono::seconds(20)));
        ASSERT_TRUE(ready.value("ready", false));
    }
    static void TearDownTestSuite() {
        peer.reset();
        net.reset();
    }
    void SetUp() override {
        SELKA_REQUIRE_ROOT();
        ASSERT_TRUE(peer);
        scope_.emplace(net->ns_a);
        resetConfig();
        setConfig(json::object());
        events();
    }
    void TearDown() override {
        scope_.reset();
        resetConfig();
    }

    static json control(const json& cmd) {
        peer->writeLine(cmd.dump());
        return json::parse(peer->readLine());
    }
    // The record of the peer since the last call, once it holds `min` entries.
    static json events(std::size_t min = 0, double timeout = 5.0) {
        return control({{"op", "events"}, {"min", min}, {"timeout", timeout}})["events"];
    }
    // The calls and the items taken from the send queue, in the order the peer saw them.
    static json traffic(const json& all) {
        json out = json::array();
        for (const auto& e : all)
            if (e[0] == "rpc" || e[0] == "put") out.push_back(e);
        return out;
    }
    static json events_of(const json& all, const std::string& kind) {
        json out = json::array();
        for (const auto& e : all)
            if (e[0] == kind) out.push_back(e);
        return out;
    }
    static void script(std::vector<json> entries) {
        json cmd = {{"op", "script"}};
        cmd["entries"] = entries;
        control(cmd);
    }
    // Waits until the peer has recorded an event of `kind`; the record so far is dropped.
    static bool sawEvent(const std::string& kind, double timeout = 10.0) {
        const auto until = Clock::now() + std::chrono::duration<double>(timeout);
        while (Clock::now() < until)
            for (const auto& e : events(1, 1.0))
                if (e[0] == kind) return true;
        return false;
    }
    static int qsize() { return control({{"op", "qsize"}, {"mac", kBoardHex}})["qsize"]; }
    static std::string ownMacHex() { return toHex(Mac2Byte(net->mac_of(net->ns_a, net->if_a))); }

    std::unique_ptr<RPCLink> makeLink(const MacBytes& board = kBoard) {
        return std::make_unique<RPCLink>(board, net->if_a, BoardOptions{.logger = log.logger});
    }

    LogCapture log{DEBUG};

private:
    std::optional<selka::testing::NetnsScope> scope_;
};

/// True while thread `tid` of this process sleeps in a timed wait on a
/// condition (the wait for a turn of the link); a wait for a mutex, the
/// socket or the service is another system call.
bool waitsForACondition(pid_t tid) {
    std::ifstream f(fmt::format("/proc/self/task/{}/syscall", tid));
    long number = -1;
    std::string address, op;
    if (!(f >> number >> address >> op) || number != SYS_futex) return false;
    return (std::stoul(op, nullptr, 16) & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET;
}

// A script entry: answer the call and deliver these lists (hex payloads) after `delay` seconds.
json deliver(const std::vector<std::vector<std::string>>& lists, double delay = 0, json extra = json::object()) {
    json l = json::array();
    for (const auto& one : lists) {
        json items = json::array();
        for (const auto& h : one) items.push_back(h);
        l.push_back(items);
    }
    extra["deliver"] = l;
    extra["delay"] = delay;
    return extra;
}

Bytes seq(std::size_t n, std::uint8_t first = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

TEST_F(RPCLinkTest, FramesReachTheSendQueueAsTheyAreCached) {
    auto link = makeLink();
    const json setup = events(2);
    EXPECT_EQ(setup[0], json::array({"login", kBoardHex}));
    EXPECT_EQ(setup[1], json::array({"get_send_queue"}));
    const std::string head = kBoardHex + ownMacHex();

    link->send(Bytes{});  // nothing at all
    link->send(seq(7));
    EXPECT_EQ(events(1)[0], json::array({"put", {head + "0007" + "01020304050607"}}));

    // A frame cached without a flush leaves with the next flushed one, first.
    link->send_base(fromHex("aabb"), false);
    link->send(Bytes{0x09}, {.timeout = 5.0});
    EXPECT_EQ(events(1)[0], json::array({"put", {"aabb", head + "0001" + "09"}}));

    // Refused sends leave nothing behind.
    EXPECT_EQ(errorOf<ValueError>([&] { link->send(seq(3), {.total = 2}); }),
              "RPCLink sends one frame per call: total must be 1, not 2");
    EXPECT_EQ(errorOf<ValueError>([&] { link->send(Bytes{}, {.total = 0}); }),
              "RPCLink sends one frame per call: total must be 1, not 0");
    EXPECT_THROW(link->send(Bytes(65536, 1)), PackingError);
    link->send(Bytes(65535, 0xee));
    link->send(Bytes{0x42});
    const json puts = events(2);
    ASSERT_EQ(puts.size(), 2u) << puts.dump();
    EXPECT_EQ(puts[0][1].size(), 1u);
    EXPECT_EQ(puts[0][1][0].get<std::string>().size(), 2 * (14 + 65535u));
    EXPECT_EQ(puts[1], json::array({"put", {head + "0001" + "42"}}));

    // A hand-over the service refuses keeps the frames for the next flush.
    control({{"op", "fail_puts"}, {"n", 1}});
    link->send_base(fromHex("cc"), false);
    EXPECT_EQ(errorOf<RemoteError>([&] { link->send(Bytes{0x0a}); }),
              "builtins.OSError: send queue refused the item");
    link->send(Bytes{0x0b});
    EXPECT_EQ(events_of(events(1), "put")[0], json::array({"put", {"cc", head + "0001" + "0a", head + "0001" + "0b"}}));

    EXPECT_EQ(log.take().find("lemonsquash"), std::string::npos);
}

TEST_F(RPCLinkTest, ReceptionsArmTheCaptureAndTakeTheDeliveredList) {
    auto link = makeLink();
    events(2);
    struct Case {
        const char* what;
        json entry;
        std::function<json()> call;  // the result as [hex...] or null
        json args;                   // the RPC recv arguments the peer saw
        json result;
    } cases[] = {
        {"empty list gives none", deliver({{}}),
         [&] { auto r = link->recv_by_type(70); return r ? json::array({toHex(*r)}) : json(); },
         {{{"bin", kBoardHex}}, 70, 1, nullptr}, nullptr},
        {"first of several", deliver({{"aabbccdd", "01"}}),
         [&] { auto r = link->recv_by_type(4, 1.5); return r ? json::array({toHex(*r)}) : json(); },
         {{{"bin", kBoardHex}}, 4, 1, 1.5}, {"aabbccdd"}},
        {"batch unchanged, shorter than asked", deliver({{"0102", "0304"}}),
         [&] {
             auto [items, n] = *link->recv_batch_by_type(2, 5, 0.25);
             json out = json::array();
             for (auto& i : items) out.push_back(toHex(i));
             out.push_back(n);
             return out;
         },
         {{{"bin", kBoardHex}}, 2, 5, 0.25}, {"0102", "0304", 2}},
        {"heartbeat, foreign answer and malformed frames first", deliver({{"77"}}, 0, {{"hb", true}, {"stale", true}, {"garbage", true}}),
         [&] { auto r = link->recv_by_type(1, 0.5); return r ? json::array({toHex(*r)}) : json(); },
         {{{"bin", kBoardHex}}, 1, 1, 0.5}, {"77"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        script({c.entry});
        EXPECT_EQ(c.call(), c.result);
        const json rpc = events_of(events(1), "rpc");
        ASSERT_EQ(rpc.size(), 1u);
        EXPECT_EQ(rpc[0][1], "recv");
        EXPECT_EQ(rpc[0][2]["v"], 3);
        EXPECT_TRUE(rpc[0][2]["message_id"].is_string());
        EXPECT_EQ(rpc[0][3], c.args);
        EXPECT_EQ(rpc[0][4], 3) << "frames at the router: identity, empty, event";
    }
}

TEST_F(RPCLinkTest, CombinedExchangeArmsFirstAndGivesUpOnItsOwnTimeOut) {
    auto link = makeLink();
    events(2);
    script({deliver({{"00112233"}})});
    auto [items, n] = link->recv_send(seq(7), 4, 1, 2.0);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(toHex(items[0]), "00112233");
    const json seen = traffic(events(3));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0][0], "rpc");
    EXPECT_EQ(seen[1][0], "put") << "the capture is armed before the command goes out";

    // No list within the time-out plus 3 s: logged with the real wait, empty result.
    // The list comes late enough that a loaded machine still tells the two apart.
    script({deliver({{"1a"}}, 2.5)});
    const auto t0 = Clock::now();
    auto late = link->recv_send(seq(7), 1, 1, -2.5);
    const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(late.second, 0);
    EXPECT_TRUE(late.first.empty());
    EXPECT_GE(waited, 0.5);
    EXPECT_LT(waited, 2.0);
    const auto errors = log.at("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Recv packet timeout in 0.5s, because of ");

    // The list that came late is not taken as the answer to the next request.
    for (int i = 0; i < 500 && qsize() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(qsize(), 1);
    script({deliver({{"2b"}})});
    const auto fresh = link->recv_by_type(1, 1.0);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(toHex(*fresh), "2b");
    EXPECT_EQ(qsize(), 0);

    // A request whose list never comes: the next reception is not held up.
    script({deliver({})});
    EXPECT_FALSE(link->recv_by_type(1, -2.75));
    EXPECT_EQ(log.at("error").back(), "Recv packet timeout in 0.25s, because of ");
    script({deliver({{"3c"}})});
    EXPECT_EQ(toHex(link->recv_by_type(1, 1.0).value()), "3c");

    // Refused before anything is armed.
    events();
    EXPECT_THROW(link->recv_send(seq(7), 1, 1, 1.0, 2), ValueError);
    EXPECT_THROW(link->recv_send(Bytes(65536, 0), 1, 1, 1.0), PackingError);
    EXPECT_THROW(link->recv_by_type(1, std::numeric_limits<double>::infinity()), ValueError);
    EXPECT_TRUE(events(0, 0.2).empty());
}

TEST_F(RPCLinkTest, RpcFailuresAndClose) {
    auto link = makeLink();
    events(2);
    link->rpc_timeout = 0.3;
    script({json{{"reply", "silent"}}});
    EXPECT_EQ(errorOf<TimeoutError>([&] { link->recv_by_type(1, 1.0); }),
              "no answer to the RPC call recv within 0.3s");
    link->rpc_timeout = 10;  // the answers below come, however loaded the machine
    script({json{{"reply", "err"}}});
    EXPECT_EQ(errorOf<RemoteError>([&] { link->recv_batch_by_type(1, 1, 1.0); }),
              "KeyError: no capture for this board");
    script({deliver({{"5e"}})});
    EXPECT_EQ(toHex(link->recv_by_type(1, 1.0).value()), "5e");

    // A time-out longer than the clock holds goes to the service as given; the
    // waits here end at the latest where the clock ends, and the manager's
    // refusal of so long a wait reaches the caller.
    script({deliver({})});
    EXPECT_THROW(link->recv_by_type(1, 1e300), RemoteError);
    link->rpc_timeout = 1e300;
    script({deliver({{"6f"}})});
    EXPECT_EQ(toHex(link->recv_by_type(1, 1.0).value()), "6f");
    // A bound no exchange could keep to is refused before anything is asked.
    events();
    for (double bad : {-0.5, std::nan("")}) {
        link->rpc_timeout = bad;
        EXPECT_THROW(link->recv_by_type(1, 1.0), ValueError);
        EXPECT_THROW(link->send(Bytes{0x01}), ValueError);
    }
    EXPECT_EQ(errorOf<ValueError>([&] { link->rpc_timeout = -1; link->recv_by_type(1, 1.0); }),
              "'rpc_timeout' must be a non-negative number");
    EXPECT_TRUE(traffic(events(0, 0.2)).empty());
    link->rpc_timeout = 10;

    link->close();
    link->close();
    // Every later call names the link, and nothing reaches the service.
    events();
    const std::function<void()> later[] = {
        [&] { link->recv_by_type(1, 1.0); },
        [&] { link->recv_batch_by_type(1, 2, 1.0); },
        [&] { link->recv_send(seq(7), 1, 1, 1.0); },
        [&] { link->send(Bytes{0x01}); },
        [&] { link->send_base(Bytes{0x01}, true); },
        [&] { link->discard_by_type(1); },
    };
    for (const auto& call : later) EXPECT_EQ(errorOf<ConnectionError>(call), "RPCLink is closed");
    EXPECT_TRUE(traffic(events(0, 0.2)).empty());
}

TEST_F(RPCLinkTest, CloseWakesEveryCallWaitingOnTheServiceAndWaitsForItToLeave) {
    // Each call waits far longer than the test allows for close(); close()
    // must end the wait, return only once the call has left, and leave a
    // link that may be destroyed at once.
    struct Case {
        const char* what;
        std::vector<json> script;
        json slowPuts;          // null, or how the service holds up the next put
        const char* blockedAt;  // the peer's event that shows the call is waiting
        int callers;
        std::function<void(RPCLink&)> call;
    } cases[] = {
        {"RPC call without an answer", {json{{"reply", "silent"}}}, nullptr, "rpc", 1,
         [](RPCLink& l) { l.recv_by_type(1, 1.0); }},
        {"receptions waiting for the list and for their turn", {deliver({})}, nullptr, "rpc", 3,
         [](RPCLink& l) { l.recv_batch_by_type(1, 1, 20.0); }},
        {"combined exchange waiting for the list", {deliver({})}, nullptr, "rpc", 1,
         [](RPCLink& l) { l.recv_send(seq(7), 1, 1, 20.0); }},
        {"hand-overs waiting for the answer and for their turn", {}, {{"op", "slow_puts"}, {"n", 1}, {"delay", 20}},
         "put-held", 2, [](RPCLink& l) { l.send(seq(7)); }},
    };
    std::uint8_t board = 0x60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A board of its own: the manager keeps serving a wait that close()
        // cut short until its time-out, and it would take the next test's list.
        auto link = makeLink({0x02, 0x11, 0x22, 0x33, 0x44, board++});
        events(2);
        script(c.script);
        if (!c.slowPuts.is_null()) control(c.slowPuts);
        std::vector<std::string> errors(static_cast<std::size_t>(c.callers));
        std::vector<std::atomic<pid_t>> tids(static_cast<std::size_t>(c.callers));
        std::vector<std::jthread> callers;
        for (int i = 0; i < c.callers; ++i)
            callers.emplace_back([&, i] {
                tids[static_cast<std::size_t>(i)] = ::gettid();
                errors[static_cast<std::size_t>(i)] = errorOf<ConnectionError>([&] { c.call(*link); });
            });
        // One call is at the service; the others are asleep waiting for their turn.
        ASSERT_TRUE(sawEvent(c.blockedAt));
        int queued = 0;
        for (int i = 0; i < 1000 && queued != c.callers - 1; ++i) {
            queued = 0;
            for (const auto& t : tids) queued += waitsForACondition(t);
            if (queued != c.callers - 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(queued, c.callers - 1);

        const auto t0 = Clock::now();
        link->close();
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        link.reset();  // no call is left inside
        callers.clear();
        EXPECT_LT(took, 5.0);
        for (const auto& e : errors) EXPECT_EQ(e, "RPCLink is closed");
    }
}

TEST_F(RPCLinkTest, ACloseFromALogSinkWakesTheOthersAndDoesNotWaitForItsOwnCall) {
    std::unique_ptr<RPCLink> link;
    std::atomic<bool> closedInSink{false};
    auto sink = std::make_shared<selka::testing::HookSink>();
    sink->hook = [&](const std::string& message) {
        if (message.rfind("Recv packet timeout", 0) == 0 && !closedInSink) {
            link->close();
            closedInSink = true;
        }
    };
    link = std::make_unique<RPCLink>(
        kBoard, net->if_a, BoardOptions{.logger = std::make_shared<Logger>("sink", std::vector<spdlog::sink_ptr>{sink}, DEBUG)});
    events(2);
    link->send(seq(1));  // the send queue's connection is made
    control({{"op", "slow_puts"}, {"n", 1}, {"delay", 20}});
    std::string sendError;
    std::jthread sender([&] { sendError = errorOf<ConnectionError>([&] { link->send(seq(7)); }); });
    ASSERT_TRUE(sawEvent("put-held"));

    script({deliver({})});
    const auto t0 = Clock::now();
    EXPECT_FALSE(link->recv_by_type(1, -2.75));  // the time-out line closes the link
    sender.join();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 5.0);
    EXPECT_TRUE(closedInSink);
    EXPECT_EQ(sendError, "RPCLink is closed");
    EXPECT_EQ(errorOf<ConnectionError>([&] { link->recv_by_type(1, 1.0); }), "RPCLink is closed");
}

TEST_F(RPCLinkTest, AHandOverThatMayHaveReachedTheServiceIsNeverMadeAgain) {
    auto link = makeLink();
    events(2);
    const std::string head = kBoardHex + ownMacHex();
    link->send(seq(1));  // the send queue's connection is made
    events(1);

    // The service queues the frame but answers only after the link gave up.
    control({{"op", "slow_puts"}, {"n", 1}, {"delay", 3}});
    link->rpc_timeout = 0.5;
    EXPECT_THROW(link->send(Bytes{0x0a}), TimeoutError);
    link->rpc_timeout = 30.0;
    link->send(Bytes{0x0b});
    json puts = json::array();
    for (int i = 0; i < 20 && puts.size() < 2; ++i)
        for (const auto& e : events_of(events(1, 0.5), "put")) puts.push_back(e);
    EXPECT_EQ(puts, json::array({json::array({"put", {head + "0001" + "0a"}}),
                                 json::array({"put", {head + "0001" + "0b"}})}))
        << "the frame that timed out reaches the board once";
}

TEST_F(RPCLinkTest, SendsFromSeveralThreadsDoNotWaitForAReception) {
    auto link = makeLink();
    events(2);
    script({deliver({{"d0"}}, 1.2)});
    std::atomic<bool> received{false};
    std::atomic<bool> sendsDoneFirst{false};
    std::jthread receiver([&] {
        try {
            auto r = link->recv_by_type(1, 0.5);
            received = r && toHex(*r) == "d0";
        } catch (...) {
        }
    });
    ASSERT_EQ(events(1)[0][0], "rpc");
    {
        std::vector<std::jthread> senders;
        for (int t = 0; t < 4; ++t)
            senders.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) link->send(Bytes{static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)});
            });
    }
    sendsDoneFirst = qsize() == 0;  // the list has not come yet
    receiver.join();
    EXPECT_TRUE(received);
    EXPECT_TRUE(sendsDoneFirst);
    const json puts = events_of(events(101), "put");
    ASSERT_EQ(puts.size(), 100u);
    std::set<std::string> frames;
    for (const auto& p : puts) {
        ASSERT_EQ(p[1].size(), 1u);
        frames.insert(p[1][0].get<std::string>());
    }
    EXPECT_EQ(frames.size(), 100u);
}

TEST_F(RPCLinkTest, KeyIsASettingAndBothSidesProveIt) {
    EXPECT_EQ(QueryRPCAuthKey(), "lemonsquash");
    setConfig({{"rpclink_authkey", "not-the-key"}});
    EXPECT_EQ(errorOf<ConnectionError>([&] { makeLink(); }), "authentication failed: digest sent was rejected");
    setConfig({{"rpclink_authkey", 5}});
    EXPECT_EQ(errorOf<ValueError>([] { QueryRPCAuthKey(); }), "configuration value 'rpclink_authkey' is not a text");
    resetConfig();

    const Bytes key = toBytes("lemonsquash");
    struct Case {
        const char* mode;
        std::string error;      // empty: the handshake succeeds
        const char* verdict;    // what we told the peer about its answer
    } cases[] = {
        {"legacy", "", "#WELCOME#"},
        {"named-answer", "", "#WELCOME#"},
        {"sha256", "", "#WELCOME#"},
        {"sha384", "", "#WELCOME#"},
        {"sha3_256", "", "#WELCOME#"},
        {"wrong-key", "ConnectionError: authentication failed: digest received was wrong", "#FAILURE#"},
        {"garbage-answer", "ConnectionError: authentication failed: digest received was wrong", "#FAILURE#"},
        {"unknown-digest", "ConnectionError: authentication failed: the challenge names an unknown digest", nullptr},
        {"silent", "TimeoutError: timed out", nullptr},
        {"oversized", "ValueError: manager message of 1073741824 bytes exceeds the limit of 256", nullptr},
        {"huge-form", "ValueError: manager message of 1099511627776 bytes exceeds the limit of 256", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        control({{"op", "impostor"}, {"mode", c.mode}});
        events();
        std::string error;
        try {
            manager::Connection conn("127.0.0.1", kImpostorPort, key, Clock::now() + std::chrono::milliseconds(500));
        } catch (const ConnectionError& e) {
            error = std::string("ConnectionError: ") + e.what();
        } catch (const TimeoutError& e) {
            error = std::string("TimeoutError: ") + e.what();
        } catch (const ValueError& e) {
            error = std::string("ValueError: ") + e.what();
        }
        EXPECT_EQ(error, c.error);
        if (!c.verdict) continue;
        const json seen = events(2);
        const json answers = events_of(seen, "impostor-answer");
        ASSERT_EQ(answers.size(), 1u) << seen.dump();
        EXPECT_EQ(answers[0][2], true) << "our answer to the peer's challenge";
        const json verdicts = events_of(seen, "impostor-verdict");
        ASSERT_EQ(verdicts.size(), 1u) << seen.dump();
        EXPECT_EQ(verdicts[0][2], c.verdict);
    }
}

TEST_F(RPCLinkTest, RpclinkBoardEndToEnd) {
    setConfig({{"version", "v7"},
               {"netif", net->if_a},
               {"hosts", {{"rpc-board", {{"socket_type", "rpclink"}, {"mac", "02:11:22:33:44:55"}}}}}});
    BoardDriver board("rpc-board", {.logger = log.logger});
    EXPECT_EQ(board.get_sock().link_name(), "RPCLink");
    events(2);
    const std::string head = kBoardHex + ownMacHex();

    board.send(seq(7), {.timeout = 1.0});
    EXPECT_EQ(events(1)[0], json::array({"put", {head + "0007" + "01020304050607"}}));

    Bytes status(70, 0);
    status[0] = 0x07;
    status[1] = 0x2a;
    script({deliver({{toHex(status)}})});
    auto [items, n] = board.recv_send_up(seq(7, 0x10), 70, 1);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(items[0], status);
    const json seen = traffic(events(3));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0][0], "rpc");
    EXPECT_EQ(seen[0][3], json::array({{{"bin", kBoardHex}}, 70, 1, 3.0}));
    EXPECT_TRUE(seen[0][3][3].is_number_float()) << "a time-out goes as the number it is";
    EXPECT_EQ(seen[1], json::array({"put", {head + "0007" + toHex(seq(7, 0x10))}}));

    script({deliver({{"abcd"}})});
    EXPECT_EQ(toHex(board.recv(2).value()), "abcd");
    script({deliver({{"01", "02"}})});
    EXPECT_EQ(board.recv_batch(1, 2).second, 2);

    board.close();
    EXPECT_THROW(board.recv(2), ConnectionError);
}

}  // namespace
