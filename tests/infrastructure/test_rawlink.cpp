// The raw Ethernet link on a veth pair between two test namespaces: the link
// sits on one end, a bare packet socket plays the board (or its transit node)
// on the other.
#include <sys/syscall.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/config.hpp"
#include "support/errors.hpp"
#include "infrastructure/packetsocket.hpp"
#include "infrastructure/rawlink.hpp"
#include "infrastructure/transparent.hpp"
#include "fixtures/close_wake.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/netns.hpp"
#include "fixtures/sink_hook.hpp"

namespace {

using namespace selka;
using namespace selka::infrastructure;
using selka::testing::CallThread;
using selka::testing::closeDuringCall;
using selka::testing::closeFromInsideSink;
using selka::testing::closeWhileInSink;
using selka::testing::HookSink;
using selka::testing::kPromptly;
using selka::testing::kPromptlyMs;
using selka::testing::errorOf;
using selka::testing::LogCapture;
using selka::testing::NetnsScope;
using selka::testing::sleepsIn;
using selka::testing::VethPair;
using Clock = std::chrono::steady_clock;

// Locally administered unicast addresses (first octet 0x02). kHost stands for the link's MAC only
// in the decode_received_frame cases; the veth tests use the interface's real MAC, held in `host`.
const MacBytes kHost = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const MacBytes kBoard = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
// The transit node that the fixture's configuration names for kBoard; relay-mode command frames
// are addressed to it.
const MacBytes kNode = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0e};
// Neither this host, the board nor the node: frames to or from it belong to another connection.
const MacBytes kOther = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// Builds destination MAC, source MAC, then a big-endian 16-bit length field that the link matches
// as the reply kind and never checks against the payload. For example, 4082 with 4082 payload
// bytes gives 0x0f 0xf2 and a 4096-byte frame.
Bytes frameOf(const MacBytes& to, const MacBytes& from, std::uint16_t lengthField, const Bytes& payload) {
    Bytes f(to.begin(), to.end());
    f.insert(f.end(), from.begin(), from.end());
    f.push_back(static_cast<std::uint8_t>(lengthField >> 8));
    f.push_back(static_cast<std::uint8_t>(lengthField));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// A relayed reply: outer header from the transit node, relay header, inner frame.
Bytes relayed(const Bytes& inner, std::uint16_t outerLength = 0x9999) {
    // The relay header written here is 20 bytes, so the inner frame starts at byte 34. The outer
    // destination is always kHost, and relay-mode decoding goes by the inner frame, as the cases
    // with outer length 0x9999 or 3 show.
    Bytes f = frameOf(kHost, kNode, outerLength, fromHex("524c415900000000 0000 0003 0000000000000000"));
    f.insert(f.end(), inner.begin(), inner.end());
    return f;
}

// The first n bytes of a frame.
Bytes cut(const Bytes& frame, std::size_t n) { return Bytes(frame.begin(), frame.begin() + static_cast<long>(n)); }

// ---------------------------------------------------------------------------
// How one received frame is read, whatever socket it came from.

TEST(RawFrameDecoding, VerdictsPayloadsAndLengthFields) {
    // One decode_received_frame call with its expected verdict, payload and length-field bytes;
    // every verdict other than accepted comes with an empty payload and length field.
    struct Case {
        const char* name;
        Bytes frame;
        std::size_t length;  // 0: the frame's own
        // Whether the link is in relay mode for this frame.
        bool relay;
        // Whether the frame arrived on the link's own interface.
        bool onNetif;
        FrameVerdict verdict;
        Bytes payload;
        Bytes lengthField;
    };
    const Bytes inner = frameOf(kHost, kBoard, 3, {1, 2, 3});
    // 14 header bytes plus 4082 payload bytes make 4096, the largest frame accepted whole. The
    // same bytes reported with a received length of 4097 give too_long, so the verdict goes by the
    // length argument, not the vector's size.
    const Bytes big4096 = frameOf(kHost, kBoard, 4082, Bytes(4082, 7));
    // The table pins these rules down: under 12 bytes is another connection's, and 13 bytes yields
    // a one-byte length field. Relay mode checks its tag before the interface, and a frame cut
    // right after the relay header (34 bytes) is another connection's, not a bad relay.
    const Case cases[] = {
        {"direct reply", frameOf(kHost, kBoard, 5, {1, 2, 3, 4, 5}), 0, false, true, FrameVerdict::accepted,
         {1, 2, 3, 4, 5}, {0x00, 0x05}},
        {"empty payload", frameOf(kHost, kBoard, 0, {}), 0, false, true, FrameVerdict::accepted, {}, {0, 0}},
        {"13 bytes: a one-byte length field", cut(frameOf(kHost, kBoard, 0x0100, {}), 13), 0, false, true, FrameVerdict::accepted, {}, {0x01}},
        {"length field is not the payload length", frameOf(kHost, kBoard, 70, {9}), 0, false, true,
         FrameVerdict::accepted, {9}, {0x00, 0x46}},
        {"to another host", frameOf(kOther, kBoard, 1, {1}), 0, false, true, FrameVerdict::other_connection, {}, {}},
        {"from another board", frameOf(kHost, kOther, 1, {1}), 0, false, true, FrameVerdict::other_connection, {}, {}},
        {"our own frame to the board", frameOf(kBoard, kHost, 1, {1}), 0, false, true, FrameVerdict::other_connection,
         {}, {}},
        {"11 bytes", Bytes(11, 0), 0, false, true, FrameVerdict::other_connection, {}, {}},
        {"another interface", frameOf(kHost, kBoard, 1, {1}), 0, false, false, FrameVerdict::other_interface, {}, {}},
        {"4096 bytes pass whole", big4096, 0, false, true, FrameVerdict::accepted, Bytes(4082, 7), {0x0f, 0xf2}},
        {"longer than the buffer", big4096, 4097, false, true, FrameVerdict::too_long, {},
         {}},
        {"relayed reply", relayed(inner), 0, true, true, FrameVerdict::accepted, {1, 2, 3}, {0x00, 0x03}},
        {"relay mode, untagged reply", inner, 0, true, true, FrameVerdict::bad_relay, {}, {}},
        {"relay mode, 21 bytes", cut(relayed(inner), 21), 0, true, true,
         FrameVerdict::bad_relay, {}, {}},
        {"relay tag checked before the interface", inner, 0, true, false, FrameVerdict::bad_relay, {}, {}},
        {"relayed, another interface", relayed(inner), 0, true, false, FrameVerdict::other_interface, {}, {}},
        {"relayed to another host", relayed(frameOf(kOther, kBoard, 3, {1, 2, 3})), 0, true, true,
         FrameVerdict::other_connection, {}, {}},
        {"relayed, tag only", cut(relayed(inner), 34), 0, true, true,
         FrameVerdict::other_connection, {}, {}},
        {"direct mode takes a relayed frame by its outer header", relayed(inner), 0, false, true,
         FrameVerdict::other_connection, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A zero length in a case stands for the frame's whole size.
        const auto d = decode_received_frame(c.frame, c.length ? c.length : c.frame.size(), c.relay, c.onNetif,
                                             kHost, kBoard);
        EXPECT_EQ(d.verdict, c.verdict);
        // Payload and length field are copied into Bytes so they compare with the case's vectors.
        EXPECT_EQ(Bytes(d.payload.begin(), d.payload.end()), c.payload);
        EXPECT_EQ(Bytes(d.length.begin(), d.length.end()), c.lengthField);
    }
}

// ---------------------------------------------------------------------------
// The link on a veth pair.

class RawlinkTest : public ::testing::Test {
protected:
    // Each test gets a fresh veth pair: the link opens inside ns_a on if_a with a 0.25 s default
    // time-out, and the board socket opens inside ns_b on if_b. Each NetnsScope block ends before
    // the next begins, so each socket is made in its own namespace.
    void SetUp() override {
        SELKA_REQUIRE_ROOT();
        pair = std::make_unique<VethPair>();
        // The real MAC of the link's interface: the board end addresses replies to it, and
        // seenByBoard matches it as the source.
        host = MacToBytes(pair->mac_of(pair->ns_a, pair->if_a));
        {
            NetnsScope in(pair->ns_a);
            link = std::make_unique<rawlink>(kBoard, pair->if_a, BoardOptions{.logger = log.logger, .timeout = 0.25});
        }
        {
            NetnsScope in(pair->ns_b);
            board = std::make_unique<PacketSocket>(pair->if_b);
        }
        // Maps the board to kNode as its transit node; relay-mode sends address the outer frame to
        // kNode and raise TypeError when the entry is missing.
        setConfig({{"transparent", {{MacFromBytes(kBoard), MacFromBytes(kNode)}}}});
    }
    // Resets the global configuration so the mapping set in SetUp does not reach other tests.
    void TearDown() override { resetConfig(); }

    // The frames the link sent that the board end saw within `seconds` (the
    // kernel's own frames from the link's interface left out).
    std::vector<Bytes> seenByBoard(double seconds = 0.3) {
        // Reads until no frame comes before a deadline fixed at entry, so a call lasts about
        // `seconds` even when nothing is sent. A frame is kept only if it goes to the board or the
        // transit node and comes from this host.
        std::vector<Bytes> got;
        // Large enough for the 9000-byte MTU that one test sets on the pair.
        std::uint8_t buf[9000];
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (board->waitReadable(deadline)) {
            const auto n = board->read(buf, sizeof buf);
            // n is empty when the read fails; a frame under 12 bytes lacks a whole source address
            // to compare.
            const bool toBoardOrNode = n && *n >= 12 && (std::equal(kBoard.begin(), kBoard.end(), buf) ||
                                                          std::equal(kNode.begin(), kNode.end(), buf));
            if (toBoardOrNode && std::equal(host.begin(), host.end(), buf + 6)) got.emplace_back(buf, buf + *n);
        }
        return got;
    }
    std::vector<std::string> debugLines() { return log.at("debug"); }

    LogCapture log;
    std::unique_ptr<VethPair> pair;
    MacBytes host{};
    std::unique_ptr<rawlink> link;
    std::unique_ptr<PacketSocket> board;
};

// Direct frames leave unpadded at 14 + 5 = 19 bytes. Relayed frames carry outer length 0x0013 =
// 19, the size of the inner frame, and a 2.5 s time-out shows up as 3 in the relay header.
TEST_F(RawlinkTest, SendsCommandFramesDirectAndRelayedByteForByte) {
    const Bytes five = {1, 2, 3, 4, 5};
    const Bytes hostHex = Bytes(host.begin(), host.end());
    struct Case {
        const char* name;
        bool relay;
        SendArgs args;
        std::string expectedHex;  // with HOST standing for this interface's MAC
    };
    const Case cases[] = {
        {"direct: 19 bytes, not lengthened", false, {}, "02000000000b HOST 0005 0102030405"},
        {"direct: extra arguments ignored", false, {.timeout = 7}, "02000000000b HOST 0005 0102030405"},
        {"relayed, no time-out", true, {},
         "02000000000e HOST 0013 524c415900000000 0000 0000 0000000000000000 02000000000b HOST 0005 0102030405"},
        {"relayed, 2.5 s rounds up", true, {.timeout = 2.5},
         "02000000000e HOST 0013 524c415900000000 0000 0003 0000000000000000 02000000000b HOST 0005 0102030405"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string hex = c.expectedHex;
        // Replaces every HOST placeholder with this interface's MAC in hex before the comparison.
        for (auto at = hex.find("HOST"); at != std::string::npos; at = hex.find("HOST")) hex.replace(at, 4, toHex(host));
        // Switches the following sends between direct and relay mode.
        link->transparency = c.relay;
        // The empty send must put nothing on the wire, so exactly one frame is expected per case.
        link->send(Bytes{}, c.args);
        link->send(five, c.args);
        const auto seen = seenByBoard();
        ASSERT_EQ(seen.size(), 1u) << "an empty payload sends nothing";
        EXPECT_EQ(toHex(seen[0]), toHex(fromHex(hex)));
    }

    link->transparency = false;
    // A 65536-byte payload is one more than the 16-bit length field can hold, so it is refused
    // with PackingError.
    EXPECT_THROW(link->send(Bytes(65536, 0)), PackingError);
    // An empty configuration leaves the board with no transit node, so a relay-mode send has no
    // outer destination.
    setConfig(nlohmann::json::object());
    link->transparency = true;
    EXPECT_THROW(link->send(five), TypeError) << "no transit node for the board";
    // Neither refused send may have reached the board.
    EXPECT_TRUE(seenByBoard(0.2).empty()) << "failed sends put nothing on the wire";
}

// recv_by_type reads past frames it cannot use. The frame to kOther and the kind-7 frame each log
// one debug line; the frame from kOther logs none, so it never reaches the link's reads.
TEST_F(RawlinkTest, ReceivesOnlyTheBoardsFramesToThisHostByLengthField) {
    // Queued before the call, in this order.
    board->send(frameOf(kOther, kBoard, 5, {9, 9, 9, 9, 9}));  // to another host
    board->send(frameOf(host, kOther, 5, {8, 8, 8, 8, 8}));    // from another board: never delivered
    board->send(frameOf(host, kBoard, 7, Bytes(7, 7)));        // another reply kind
    board->send(frameOf(host, kBoard, 5, {1, 2, 3, 4, 5}));
    // This zero-length frame is still queued after the first call returns, and recv_by_type(0)
    // must return it as an empty value, not as no value.
    board->send(frameOf(host, kBoard, 0, {}));
    EXPECT_EQ(link->recv_by_type(5), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(debugLines(), (std::vector<std::string>{"Received a packet not for this connection",
                                                      "The received packet has a wrong packet type, continue",
                                                      "The given type packet is captured"}));
    const auto empty = link->recv_by_type(0);
    ASSERT_TRUE(empty.has_value()) << "an empty matching payload is a reply";
    EXPECT_TRUE(empty->empty());

    // A frame on another interface of the host never reaches the link.
    {
        // Sent on the loopback of ns_a, the frame is addressed correctly but arrives on an
        // interface other than if_a, so the call runs out its 0.2 s and logs the warning below.
        NetnsScope in(pair->ns_a);
        PacketSocket loopback("lo");
        loopback.send(frameOf(host, kBoard, 5, {6, 6, 6, 6, 6}));
    }
    EXPECT_FALSE(link->recv_by_type(5, 0.2));
    EXPECT_EQ(log.at("warning").back(), "recvByType timeout: 0.2s");
}

TEST_F(RawlinkTest, DiscardEmptiesTheQueueWithoutWaiting) {
    board->send(frameOf(host, kBoard, 5, {1, 1, 1, 1, 1}));
    board->send(frameOf(host, kBoard, 7, Bytes(7, 7)));  // another kind: frames leave only in order
    board->send(frameOf(host, kBoard, 5, {2, 2, 2, 2, 2}));
    // After this call takes the first frame, the queue still holds the kind-7 frame and the second
    // kind-5 frame.
    ASSERT_TRUE(link->recv_by_type(5, 1.0)) << "the first has arrived";
    board->send(frameOf(host, kBoard, 5, {3, 3, 3, 3, 3}));
    board->send(frameOf(kOther, kBoard, 5, {4, 4, 4, 4, 4}));  // the board's, to another host
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them arrive
    const auto began = Clock::now();
    // Clears earlier log output so the check below sees only what the discards write.
    log.take();
    // Two queued frames are kind-5 replies for this connection, {2,...} and {3,...}. The kind-7
    // frame and the frame to kOther are drained without being counted, as the failing receive at
    // the end shows.
    EXPECT_EQ(link->discard_by_type(5), 2u);
    // A second discard finds the queue empty and counts 0.
    EXPECT_EQ(link->discard_by_type(5), 0u);
    // A kind beyond 16 bits is counted as 0 here, whereas recv_by_type refuses 65536 with
    // PackingError.
    EXPECT_EQ(link->discard_by_type(70000), 0u);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(1)) << "an empty queue is not waited on";
    EXPECT_EQ(log.take(), "") << "a discard logs nothing: its caller may hold a lock";
    EXPECT_FALSE(link->recv_by_type(5, 0.2)) << "nothing queued before is left";
}

TEST_F(RawlinkTest, RelayModeTakesTheInnerFrameOfTaggedFrames) {
    // In relay mode the untagged frame logs the bad relay line, and the tagged frame whose inner
    // frame goes to kOther logs not-for-this-connection.
    link->transparency = true;
    board->send(frameOf(host, kBoard, 3, {4, 4, 4}));                     // untagged
    board->send(relayed(frameOf(kOther, kBoard, 3, {5, 5, 5})));          // inner frame for another host
    board->send(relayed(frameOf(host, kBoard, 3, {6, 6, 6}), 3));         // outer length says nothing
    // The third frame's outer length 3 is not the size of its 17-byte inner frame, yet it is taken
    // by its inner length field 3.
    EXPECT_EQ(link->recv_by_type(3), (Bytes{6, 6, 6}));
    EXPECT_EQ(debugLines(), (std::vector<std::string>{"Received a bad RLAY packet", "Received a packet not for this connection",
                                                      "The given type packet is captured"}));
}

TEST_F(RawlinkTest, OwnFramesAndOverlongFramesNeverArrive) {
    // Relayed frames carry the tag the filter lets through; this host's own copies still stay out.
    link->transparency = true;
    // Three relayed sends of 19-byte payloads.
    for (int i = 0; i < 3; ++i) link->send(Bytes(19, 1));
    // 33 is the outer length these relayed frames carry (an inner frame of 14 + 19 bytes); the
    // empty debug log shows their looped copies were not read at all.
    EXPECT_FALSE(link->recv_by_type(19 + 14, 0.2));
    EXPECT_TRUE(debugLines().empty()) << "nothing was read at all";

    link->transparency = false;
    // Raising the MTU on both ends to 9000 lets a 5000-byte frame cross the veth, so the link
    // itself has to drop it.
    for (const auto& [ns, ifname] : {std::pair{pair->ns_a, pair->if_a}, std::pair{pair->ns_b, pair->if_b}})
        selka::testing::run_checked({"ip", "-n", ns, "link", "set", ifname, "mtu", "9000"});
    board->send(frameOf(host, kBoard, 4986, Bytes(4986, 3)));  // 5000 bytes: dropped, not cut
    board->send(frameOf(host, kBoard, 4082, Bytes(4082, 4)));  // 4096 bytes: whole
    // The 4096-byte frame, queued after the dropped one, arrives whole.
    EXPECT_EQ(link->recv_by_type(4082), Bytes(4082, 4));
    // The 5000-byte frame was not delivered cut down to 4096 bytes either.
    EXPECT_FALSE(link->recv_by_type(4986, 0.1));
}

TEST_F(RawlinkTest, TimeOutsRunAgainstOneDeadline) {
    // None uses the link's 0.25 s; 0 still reads what is queued.
    auto t0 = Clock::now();
    // With no time-out given, the call waits out the link's 0.25 s and logs that figure.
    EXPECT_FALSE(link->recv_by_type(5));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(250));
    EXPECT_EQ(log.at("warning"), std::vector<std::string>{"recvByType timeout: 0.25s"});
    board->send(frameOf(host, kBoard, 5, Bytes(5, 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the veth deliver it
    // A time-out of 0 still returns a frame already queued, and returns nothing once the queue is
    // empty.
    EXPECT_EQ(link->recv_by_type(5, 0), Bytes(5, 1));
    EXPECT_FALSE(link->recv_by_type(5, 0));

    // A steady stream of other frames extends neither operation.
    std::atomic<bool> stop{false};
    // Sends a kind-7 reply every 20 ms until stop is set; the jthread joins when the test body
    // ends.
    std::jthread noise([&] {
        while (!stop) {
            board->send(frameOf(host, kBoard, 7, Bytes(7, 0)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // (A call that each frame extended would not end while they come.)
    t0 = Clock::now();
    // The 1.0 s deadline is fixed when the call starts, and the kind-7 frames do not push it back,
    // so the call ends within 1 s plus kPromptlyMs.
    EXPECT_FALSE(link->recv_by_type(5, 1.0));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000) + kPromptlyMs);
    t0 = Clock::now();
    // Frames of another kind do not renew the batch's time-out either; the next test shows that
    // matching replies do.
    EXPECT_EQ(link->recv_batch_by_type(5, 3, 1.0)->second, 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000) + kPromptlyMs);
    stop = true;
}

TEST_F(RawlinkTest, BatchesFillInOrderOrEndAfterAQuietGap) {
    // Interleaves kinds 5 and 6, three frames of each.
    for (std::uint8_t i = 1; i <= 3; ++i) {
        board->send(frameOf(host, kBoard, 5, Bytes(5, i)));
        board->send(frameOf(host, kBoard, 6, Bytes(6, i)));
    }
    // The batch skips the kind-6 frames and returns the three kind-5 payloads in arrival order; it
    // filled, so nothing is warned.
    auto [replies, count] = *link->recv_batch_by_type(5, 3, 1.0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(replies, (std::vector<Bytes>{Bytes(5, 1), Bytes(5, 2), Bytes(5, 3)}));
    EXPECT_TRUE(log.at("warning").empty());

    board->send(frameOf(host, kBoard, 5, Bytes(5, 8)));
    board->send(frameOf(host, kBoard, 5, Bytes(5, 9)));
    // Only two replies come, so after 0.2 s without another the batch ends with count 2 and logs
    // both the time-out and the shortfall.
    std::tie(replies, count) = *link->recv_batch_by_type(5, 5, 0.2);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(replies, (std::vector<Bytes>{Bytes(5, 8), Bytes(5, 9)}));
    EXPECT_EQ(log.at("warning"), (std::vector<std::string>{"recvByType timeout: 0.2s",
                                                           "5 pkts should be captured, but only 2 captured"}));

    // Each reply renews the time-out: four replies 0.15 s apart fill a batch with a 0.3 s time-out.
    std::jthread paced([&] {
        // Four replies 150 ms apart span 600 ms, twice the 0.3 s time-out, yet each arrives within
        // 0.3 s of the one before.
        for (std::uint8_t i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            board->send(frameOf(host, kBoard, 5, Bytes(5, i)));
        }
    });
    EXPECT_EQ(link->recv_batch_by_type(5, 4, 0.3)->second, 4);

    // A batch of 0 slots gives a count of 0 despite its 5 s time-out.
    EXPECT_EQ(link->recv_batch_by_type(5, 0, 5.0)->second, 0) << "no slot asked for: nothing to wait for";
}

TEST_F(RawlinkTest, BurstsWaitQueuedAndConcurrentReceiversShareThem) {
    // A digitizer-sized burst, all queued before anyone reads.
    for (int i = 0; i < 1000; ++i) board->send(frameOf(host, kBoard, 70, Bytes(70, static_cast<std::uint8_t>(i))));
    // All 1000 must come back, in the order sent.
    auto [replies, count] = *link->recv_batch_by_type(70, 1000, 1.0);
    ASSERT_EQ(count, 1000);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(replies[i], Bytes(70, static_cast<std::uint8_t>(i))) << "in order, at " << i;

    // Two receivers on one link take frames from each other, each frame once.
    std::atomic<int> total{0};
    {
        // Each receiver asks for all 400 frames, so neither fills its batch and both end after a
        // quiet 0.5 s. Their counts add up to 400 only if no frame is lost or taken twice, and the
        // threads join before total is read.
        std::vector<std::jthread> receivers;
        for (int r = 0; r < 2; ++r)
            receivers.emplace_back([&] { total += link->recv_batch_by_type(70, 400, 0.5)->second; });
        for (int i = 0; i < 400; ++i) board->send(frameOf(host, kBoard, 70, Bytes(70, 1)));
    }
    EXPECT_EQ(total, 400);
}

// A receiver blocked on the link is woken by close(): it raises at once
// instead of waiting out its time-out, and takes no frame that comes later.
TEST_F(RawlinkTest, CloseWakesBlockedReceivers) {
    // Each call would wait: recv with no arguments, the other two for kind 5 with a 3 s time-out.
    const std::pair<const char*, std::function<void(rawlink&)>> calls[] = {
        {"recv", [](rawlink& l) { l.recv(); }},
        {"recv_by_type", [](rawlink& l) { l.recv_by_type(5, 3.0); }},
        {"recv_batch_by_type", [](rawlink& l) { l.recv_batch_by_type(5, 2, 3.0); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // A new link per call, since a closed link stays closed.
        std::unique_ptr<rawlink> fresh;
        {
            NetnsScope in(pair->ns_a);
            fresh = std::make_unique<rawlink>(kBoard, pair->if_a, BoardOptions{.logger = log.logger});
        }
        // closeDuringCall runs the call, the close and a matching frame's send; the last argument
        // names ppoll as the system call the receive sleeps in. The call must fail with the closed
        // error well within its 3 s.
        const auto woken = closeDuringCall([&] { call(*fresh); }, [&] { fresh->close(); },
                                           [&] { board->send(frameOf(host, kBoard, 5, Bytes(5, 1))); },
                                           sleepsIn({SYS_ppoll}));
        EXPECT_EQ(woken.error, "rawlink is closed");
        EXPECT_LT(woken.seconds, kPromptly);
    }
}

// close() returns only once every call has left the link, a call that sits in a
// slow log sink between two reads included, so the link may go right after it.
// A close() from inside a call (its log sink) does not wait for itself.
TEST_F(RawlinkTest, CloseWaitsForCallsInsideTheLinkButNeverForItself) {
    struct Case {
        const char* name;
        Bytes frame;          // read and logged by the call before it would wait on
        const char* trigger;  // the log line it then writes
        std::function<void(rawlink&)> call;
    };
    // Each frame makes the call write the trigger line and then go back to waiting: a kind-7 frame
    // for recv_by_type(5), a frame to kOther for the batch.
    const Case cases[] = {
        {"recv_by_type", frameOf(host, kBoard, 7, Bytes(7, 7)), "The received packet has a wrong packet type",
         [](rawlink& l) { l.recv_by_type(5, 3.0); }},
        {"recv_batch_by_type", frameOf(kOther, kBoard, 5, Bytes(5, 5)), "Received a packet not for this connection",
         [](rawlink& l) { l.recv_batch_by_type(5, 2, 3.0); }},
    };
    for (const auto& c : cases) {
        for (const bool fromInside : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fromInside ? ", closed from inside" : ", closed from another thread"));
            // The hooked sink lets the helpers hold the call inside its write of the trigger line
            // while close() runs.
            auto sink = std::make_shared<HookSink>();
            std::unique_ptr<rawlink> fresh;
            {
                NetnsScope in(pair->ns_a);
                fresh = std::make_unique<rawlink>(kBoard, pair->if_a,
                                                  BoardOptions{.logger = selka::testing::hookedLogger(sink)});
            }
            board->send(c.frame);
            const auto call = [&] { c.call(*fresh); };
            const auto close = [&] { fresh->close(); };
            // In the inside case close() is called from within the sink, and the extra action
            // gives up ownership of the link without destroying it.
            const auto outcome = fromInside
                                     ? closeFromInsideSink(*sink, c.trigger, call, close, [&] { (void)fresh.release(); })
                                     : closeWhileInSink(*sink, c.trigger, call, close);
            EXPECT_TRUE(outcome.ended) << "the call ended within " << kPromptly << " s";
            EXPECT_FALSE(outcome.closeReturnedWhileInside);
            EXPECT_EQ(outcome.error, "rawlink is closed");
            // Destroys the link before the next case opens another on if_a.
            fresh.reset();
        }
    }
}

// A receive is served as it was made: switching the relay mode while it waits
// neither loses the relayed reply it waits for nor makes it take a reply of the
// other mode.
TEST_F(RawlinkTest, AReceiveKeepsTheRelayModeItBeganIn) {
    const std::pair<const char*, std::function<std::optional<Bytes>(rawlink&)>> calls[] = {
        {"recv_by_type", [](rawlink& l) { return l.recv_by_type(3, 2.0); }},
        {"recv_batch_by_type",
         [](rawlink& l) {
             // The batch form yields its reply only when the count is 1, so both forms compare
             // alike below.
             auto [replies, count] = *l.recv_batch_by_type(3, 1, 2.0);
             return count == 1 ? std::optional<Bytes>(replies[0]) : std::nullopt;
         }},
    };
    for (const auto& [name, call] : calls) {
        for (const bool relayAtStart : {true, false}) {
            SCOPED_TRACE(std::string(name) + (relayAtStart ? ": relayed, then switched off" : ": direct, then switched on"));
            link->transparency = relayAtStart;
            const Bytes reply = frameOf(host, kBoard, 3, {6, 6, 6});
            std::optional<Bytes> got;
            CallThread waiter([&, &call = call] { got = call(*link); });
            // Switched only once the receive waits: it began in the mode it was made in.
            waiter.waitBlocked(sleepsIn({SYS_ppoll}));
            // Flips the mode only after the receive is blocked.
            link->transparency = !relayAtStart;
            // The reply is sent in the form of the mode the receive began in: relayed if it
            // started in relay mode, plain otherwise.
            board->send(relayAtStart ? relayed(reply) : reply);
            // "<no error>" is what the waiter reports when the call threw nothing.
            EXPECT_EQ(waiter.ended.get(), "<no error>");
            EXPECT_EQ(got, (Bytes{6, 6, 6}));
        }
    }
}

TEST_F(RawlinkTest, RefusalsAndClosing) {
    board->send(frameOf(host, kBoard, 5, Bytes(5, 1)));
    // 65536 does not fit the 16-bit length field, so both calls refuse before reading, which
    // leaves the queued frame for the receive below.
    EXPECT_THROW(link->recv_by_type(65536), PackingError);
    EXPECT_THROW(link->recv_batch_by_type(65536, 1), PackingError);
    EXPECT_EQ(link->recv_by_type(5), Bytes(5, 1)) << "a refused call reads nothing";

    link->close();
    // A second close() is accepted without error.
    link->close();
    EXPECT_EQ(errorOf<ConnectionError>([&] { link->send(Bytes(5, 0)); }), "rawlink is closed");
    EXPECT_EQ(errorOf<ConnectionError>([&] { link->recv_by_type(5); }), "rawlink is closed");
    EXPECT_EQ(errorOf<ConnectionError>([&] { link->recv_batch_by_type(5, 1); }), "rawlink is closed");
    EXPECT_EQ(errorOf<ConnectionError>([&] { link->recv(); }), "rawlink is closed");
    // Even kind 70000, which an open link counts as 0, raises the closed error rather than
    // returning 0.
    for (const std::size_t kind : {5, 70000}) EXPECT_EQ(errorOf<ConnectionError>([&] { link->discard_by_type(kind); }), "rawlink is closed") << kind;

    // Inside ns_a the interface name does not exist, and the constructor raises ValueError with
    // the link's own message.
    NetnsScope in(pair->ns_a);
    EXPECT_EQ(errorOf<ValueError>([] { rawlink(kBoard, "no-such-if0"); }), "网络设备状态异常");
}

}  // namespace
