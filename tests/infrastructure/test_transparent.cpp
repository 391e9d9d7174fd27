// Ethernet command frame, relay header, relay mode and the transit endpoint.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>  // before the relay header on purpose: its ETH_P_ALL macro must not clash
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures/errors.hpp"
#include <nlohmann/json.hpp>

#include "infrastructure/config.hpp"
#include "support/errors.hpp"
#include "infrastructure/transparent.hpp"
#include "fixtures/close_wake.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/netns.hpp"

using namespace selka;
using namespace selka::infrastructure;
using selka::testing::closeDuringCall;
using selka::testing::sleepsIn;
using selka::testing::errorOf;
using selka::testing::kPromptly;
using json = nlohmann::json;
using selka::testing::NetnsScope;
using selka::testing::VethPair;

namespace {

// kBoard is the relayed board, kHost the host interface and kNode the transit node that the relay
// config below maps kBoard to.
const MacBytes kBoard = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const MacBytes kHost = {0x02, 0x00, 0x00, 0x00, 0x00, 0xaa};
const MacBytes kNode = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};


// MacFromBytes joins any number of bytes as two-digit lowercase hex with colons, so one byte gives
// "05" and none gives an empty string; MacToBytes takes either case and one-digit groups.
TEST(MacText, FromBytesAndBack) {
    EXPECT_EQ(MacFromBytes(kBoard), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(MacFromBytes(Bytes{0x05}), "05");
    EXPECT_EQ(MacFromBytes(Bytes{}), "");
    EXPECT_EQ(MacToBytes("00:1A:2b:3C:4d:5E"), kBoard);
    EXPECT_EQ(MacToBytes("0:1a:2b:3c:4d:5e"), kBoard);
    for (const MacBytes& m : {kBoard, kHost, MacBytes{0xff, 0, 0x10, 0x0f, 0x80, 0x7f}})
        EXPECT_EQ(MacToBytes(MacFromBytes(m)), m);
}

// A wrong separator or group count gives the fixed format message; a group that is not hex, is
// empty or holds a space fails with some other ValueError text, which must not be a test marker.
TEST(MacText, OnlySixGroupsOfByteValues) {
    const std::string format = "无法识别的MAC地址格式";
    for (const char* mac : {"aa", "", "00-1a-2b-3c-4d-5e", "00:1a:2b:3c:4d", "00:1a:2b:3c:4d:5e:6f"})
        EXPECT_EQ(errorOf<ValueError>([&] { MacToBytes(mac); }), format) << mac;
    for (const char* mac : {"gg:1a:2b:3c:4d:5e", "00::2b:3c:4d:5e", "0 1:1a:2b:3c:4d:5e"}) {
        const auto err = errorOf<ValueError>([&] { MacToBytes(mac); });
        EXPECT_NE(err, format) << mac;
        EXPECT_FALSE(selka::testing::isMarker(err)) << mac;
    }
    // "100" is 256 and "-1" is below zero, so neither fits a byte.
    EXPECT_THROW(MacToBytes("100:1a:2b:3c:4d:5e"), OverflowError);
    EXPECT_THROW(MacToBytes("-1:1a:2b:3c:4d:5e"), OverflowError);
}

// The header is destination, source, then a big-endian payload length: 56 bytes gives 0x0038, and
// 14 + 56 = 70 bytes in all.
TEST(EthernetFrame, HeaderLayoutAndLimits) {
    EXPECT_EQ(toHex(ethernet_frame(kBoard, kHost, Bytes(56, 0x11))).substr(0, 28), "001a2b3c4d5e0200000000aa0038");
    EXPECT_EQ(ethernet_frame(kBoard, kHost, Bytes(56, 0x11)).size(), 70u);
    const Bytes five(5, 0), seven(7, 0);
    // A MAC must be exactly six bytes, and the length must fit 16 bits, so 65535 is the largest
    // accepted.
    EXPECT_EQ(errorOf<ValueError>([&] { pack_frame_header(five, kHost, 1); }), "无法识别的MAC地址格式");
    EXPECT_EQ(errorOf<ValueError>([&] { pack_frame_header(kBoard, seven, 1); }), "无法识别的MAC地址格式");
    EXPECT_THROW(pack_frame_header(kBoard, kHost, 65536), PackingError);
    EXPECT_NO_THROW(pack_frame_header(kBoard, kHost, 65535));
}

TEST(EthernetFrame, ParsingIsBoundsChecked) {
    // Thirteen bytes are one short of a 14-byte header, so no header is returned rather than a
    // read past the end.
    EXPECT_EQ(parse_frame_header(Bytes(13, 0)), std::nullopt);
    const auto h = parse_frame_header(ethernet_frame(kHost, kBoard, Bytes(70, 0)));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->dst, kHost);
    EXPECT_EQ(h->src, kBoard);
    // The length is read back as the payload length, 70, not the frame size.
    EXPECT_EQ(h->length, 70);
}

// Three hosts cover the relay cases: "relayed" has a transit node, "direct" has no entry under
// "transparent", and "blank" maps to an empty string.
class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        setConfig({{"version", "v9"},
                   {"netif", "lo"},
                   {"netif_ip", "127.0.0.1"},
                   {"hosts",
                    {{"relayed", {{"mac", "00-1A-2B-3C-4D-5E"}, {"ip", "127.0.0.1"}, {"port", 0}}},
                     {"direct", {{"mac", "00:1a:2b:3c:4d:60"}, {"ip", "127.0.0.1"}, {"port", 0}}},
                     {"blank", {{"mac", "00:1a:2b:3c:4d:61"}, {"ip", "127.0.0.1"}, {"port", 0}}}}},
                   {"transparent", {{"00:1a:2b:3c:4d:5e", "02:00:00:00:00:01"}, {"00:1a:2b:3c:4d:61", ""}}}});
    }
    void TearDown() override { resetConfig(); }
    // Captures only CRITICAL lines, so the drivers' lower-level logging stays out of the test
    // output.
    static BoardOptions quiet() { return {.logger = selka::testing::LogCapture(CRITICAL).logger}; }
};

TEST_F(RelayTest, PackBuildsTheRelayedFrame) {
    const Bytes inner = ethernet_frame(kBoard, kHost, Bytes(56, 0x11));
    // The relay frame is a 34-byte header addressed to the transit node, then the inner frame
    // unchanged; its time-out is whole seconds rounded up, so 2.5 becomes 3.
    const Bytes frame = Transparent::pack(kBoard, kHost, inner, 2.5);
    EXPECT_EQ(toHex(ByteView(frame).first(34)),
              "020000000001"              // transit node
              "0200000000aa"              // host interface
              "0046"                      // the inner frame alone: 70 bytes
              "524c415900000000" "0000"   // relay tag, reserved
              "0003"                      // 2.5 s rounded up
              "0000000000000000");
    EXPECT_EQ(Bytes(frame.begin() + 34, frame.end()), inner);
    // unpack drops the 34-byte header from each frame, so frames of 34 bytes or fewer give empty
    // payloads, and an empty list gives an empty list.
    EXPECT_EQ(Transparent::unpack({frame, Bytes(34, 1), Bytes(3, 1)}), (std::vector<Bytes>{inner, Bytes{}, Bytes{}}));
    EXPECT_TRUE(Transparent::unpack({}).empty());
    // An empty inner frame still gets the full header.
    EXPECT_EQ(Transparent::pack(kBoard, kHost, Bytes{}).size(), 34u);
}

TEST_F(RelayTest, PackTimeoutFieldAndFailures) {
    auto field = [](double t) {
        const Bytes f = Transparent::pack(kBoard, kHost, Bytes{1}, t);
        // Bytes 24 and 25 are the big-endian time-out field.
        return (f[24] << 8) | f[25];
    };
    EXPECT_EQ(field(0), 0);
    EXPECT_EQ(field(0.2), 1);
    EXPECT_EQ(field(2), 2);
    // Rounding up keeps -0.5 at 0, but -1 stays -1 and overflows; 65535.5 rounds to 65536, one
    // past 16 bits.
    EXPECT_EQ(field(-0.5), 0);
    EXPECT_EQ(field(65535), 65535);
    EXPECT_THROW(field(-1), OverflowError);
    EXPECT_THROW(field(65535.5), OverflowError);
    const MacBytes direct = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x60}, blank = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x61};
    // Only boards with a non-empty transit node can be packed for; a missing entry and an empty
    // string both raise TypeError.
    EXPECT_THROW(Transparent::pack(direct, kHost, Bytes{1}), TypeError) << "no transit node";
    EXPECT_THROW(Transparent::pack(blank, kHost, Bytes{1}), TypeError) << "empty text is no transit node";
    // 65536 inner bytes no longer fit the 16-bit length field.
    EXPECT_THROW(Transparent::pack(kBoard, kHost, Bytes(65536, 0)), PackingError);
    EXPECT_THROW(Transparent::pack(kBoard, Bytes(5, 0), Bytes{1}), ValueError);
}

// Stands for the AWG driver: it hands over the board object it holds.
struct AwgDriverStandIn : HasBoardHandle {
    explicit AwgDriverStandIn(BoardDriver& b) : board(b) {}
    BoardDriver& board_handle() override { return board; }
    BoardDriver& board;
};

// A board, a driver exposing board_handle, a shared_ptr or a list is reduced to board pointers in
// order; null and unrecognised elements are dropped, and a tuple, nested list or bare int gives no
// boards.
TEST_F(RelayTest, HandlesFromBoardsDriversAndLists) {
    BoardDriver a("relayed", quiet()), b("direct", quiet());
    AwgDriverStandIn driver(b);
    EXPECT_EQ(Transparent(a).handles, std::vector<BoardDriver*>{&a});
    EXPECT_EQ(Transparent(driver).handles, std::vector<BoardDriver*>{&b});
    EXPECT_EQ(Transparent({a, driver, 42}).handles, (std::vector<BoardDriver*>{&a, &b}));
    EXPECT_EQ(Transparent(std::vector<DeviceRef>{&a, nullptr}).handles, std::vector<BoardDriver*>{&a});
    EXPECT_TRUE(Transparent(std::tuple<BoardDriver&>(a)).handles.empty());
    // Any list counts as a list, whatever its elements' type.
    EXPECT_EQ(Transparent(std::vector<BoardDriver*>{&b, nullptr, &a}).handles, (std::vector<BoardDriver*>{&b, &a}));
    EXPECT_EQ(Transparent(std::vector<AwgDriverStandIn*>{&driver}).handles, std::vector<BoardDriver*>{&b});
    EXPECT_TRUE(Transparent(std::vector<int>{1, 2}).handles.empty());
    auto owned = std::make_shared<BoardDriver>("relayed", quiet());
    EXPECT_EQ(Transparent(owned).handles, std::vector<BoardDriver*>{owned.get()});
    EXPECT_EQ(Transparent(std::vector<std::shared_ptr<BoardDriver>>{owned, nullptr}).handles,
              std::vector<BoardDriver*>{owned.get()});
    EXPECT_TRUE(Transparent(std::vector<std::vector<BoardDriver*>>{{&a}}).handles.empty()) << "a list in a list is skipped";
    EXPECT_TRUE(Transparent(42).handles.empty());
}

// enable switches on only boards that have a transit node and leaves the others as they were,
// while disable switches every board off.
TEST_F(RelayTest, SwitchesOnlyRelayedBoardsOnAndEveryBoardOff) {
    BoardDriver relayed("relayed", quiet()), direct("direct", quiet()), blank("blank", quiet());
    Transparent relay({relayed, direct, blank});
    direct.get_sock().transparency = true;  // enabling must leave a direct board's link untouched
    relay.enable();
    EXPECT_TRUE(relayed.get_sock().transparency);
    EXPECT_TRUE(direct.get_sock().transparency);
    EXPECT_FALSE(blank.get_sock().transparency) << "an empty relay node text means none";
    relay.disable();
    for (auto* b : {&relayed, &direct, &blank}) EXPECT_FALSE(b->get_sock().transparency) << b->host;

    // The flag lives on each board's socket, so disabling through a second relay object clears
    // what the first one enabled.
    Transparent other(relayed);
    relay.enable();
    other.disable();
    EXPECT_FALSE(relayed.get_sock().transparency) << "relay objects over one board share its switch";
}

TEST_F(RelayTest, ScopeSwitchesOffOnTheWayOutAndLetsExceptionsThrough) {
    BoardDriver relayed("relayed", quiet());
    // enabled() returns a guard that switches the boards on and switches them off when it is
    // destroyed, here while the exception unwinds.
    Transparent relay(relayed);
    EXPECT_THROW(
        {
            auto on = relay.enabled();
            EXPECT_TRUE(relayed.get_sock().transparency);
            throw ValueError("inside");
        },
        ValueError);
    EXPECT_FALSE(relayed.get_sock().transparency);
}

TEST_F(RelayTest, ABoardWithoutMacTextStopsTheSwitch) {
    BoardDriver relayed("relayed", quiet());
    // The v7 config with a udplink host builds a board that has no MAC text; SetUp then restores
    // the relay config for the rest of the test.
    setConfig({{"version", "v7"},
               {"hosts", {{"udp", {{"socket_type", "udplink"}, {"ip", "127.0.0.1"}, {"port", 0}, {"netif_ip", "127.0.0.1"}}}}}});
    BoardDriver udp("udp", quiet());
    SetUp();
    // enable works through the boards in order and stops at the first one without host_mac, with
    // no rollback of those already on.
    Transparent relay({relayed, udp});
    EXPECT_EQ(errorOf<AttributeError>([&] { relay.enable(); }), "'BoardDriver' object has no attribute 'host_mac'");
    EXPECT_TRUE(relayed.get_sock().transparency) << "boards before the failure stay switched";
}

// A bare packet socket bound to one interface: the kernel's own peer for Transit.
class PacketSocket {
public:
    // Listens on one interface for every protocol; its protocol number is kept in a constant of
    // its own so the relay header's ETH_P_ALL is never used here.
    explicit PacketSocket(const std::string& ifname) {
        fd_ = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL_));
        if (fd_ < 0) throw std::system_error(errno, std::system_category(), "socket");
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_ALL_);
        ll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0)
            throw std::system_error(errno, std::system_category(), "bind");
        // A 0.2 s receive time-out makes recv return -1 when the interface is quiet, and
        // framesFrom counts that as one round.
        timeval tv{0, 200000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~PacketSocket() { ::close(fd_); }
    // Each frame must go out whole in a single send.
    void send(const Bytes& frame) const { ASSERT_EQ(::send(fd_, frame.data(), frame.size(), 0), ssize_t(frame.size())); }
    // Frames whose source MAC is `src`, read for about `rounds` * 0.2 s.
    std::vector<Bytes> framesFrom(const MacBytes& src, int rounds = 3) const {
        std::vector<Bytes> found;
        std::uint8_t buf[4096];
        // Only empty waits advance the count, so steady traffic keeps the loop reading beyond
        // rounds * 0.2 s.
        for (int i = 0; i < rounds;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0) {
                ++i;
                continue;
            }
            // The source MAC sits at bytes 6 to 11, after the destination, so frames under 12
            // bytes are skipped.
            if (n >= 12 && std::equal(src.begin(), src.end(), buf + 6)) found.emplace_back(buf, buf + n);
        }
        return found;
    }

private:
    static constexpr int ETH_P_ALL_ = 3;
    int fd_ = -1;
};

// Tries up to `rounds` receives of 0.1 s each and returns the first frame whose source MAC, the
// second six bytes of macs, is `src`; frames from other sources are passed over.
std::optional<Transit::Frame> receiveFrom(Transit& t, const MacBytes& src, int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
        auto f = t.receive(0.1);
        if (f && f->macs.size() == 12 && std::equal(src.begin(), src.end(), f->macs.begin() + 6)) return f;
    }
    return std::nullopt;
}

TEST(TransitEndpoint, SendsCommandFramesAndReceivesRawFrames) {
    // Namespaces need root; the Transit endpoint and the loopback socket are created inside ns_a
    // and the peer inside ns_b, and each keeps the namespace it was created in after its scope
    // ends.
    SELKA_REQUIRE_ROOT();
    VethPair pair;
    std::unique_ptr<Transit> transit;
    std::unique_ptr<PacketSocket> loopback;
    {
        NetnsScope in(pair.ns_a);
        transit = std::make_unique<Transit>(pair.if_a);
        loopback = std::make_unique<PacketSocket>("lo");
        // An unknown interface name is refused with a system error.
        EXPECT_THROW(Transit("no-such-if0"), std::system_error);
    }
    std::unique_ptr<PacketSocket> peer;
    {
        NetnsScope in(pair.ns_b);
        peer = std::make_unique<PacketSocket>(pair.if_b);
    }
    // The arguments are destination, source and payload; the empty payload puts nothing on the
    // wire, so only the second frame reaches the peer.
    transit->send(kBoard, kHost, Bytes{});
    transit->send(kBoard, kHost, Bytes(56, 0x22));
    const auto sent = peer->framesFrom(kHost, 2);
    ASSERT_EQ(sent.size(), 1u) << "an empty payload sends nothing";
    EXPECT_EQ(sent[0], ethernet_frame(kBoard, kHost, Bytes(56, 0x22)));

    const MacBytes aMac = MacToBytes(pair.mac_of(pair.ns_a, pair.if_a));
    // Sent to the endpoint's own MAC from kNode, so the kernel reports it as PACKET_HOST with
    // kNode as its address.
    Bytes frame = ethernet_frame(aMac, kNode, Bytes(46, 0x33));  // 60 bytes in all
    peer->send(frame);
    auto got = receiveFrom(*transit, kNode);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->macs, Bytes(frame.begin(), frame.begin() + 12));
    // The raw length field comes back unparsed: 46 is 0x002e.
    EXPECT_EQ(got->length, (Bytes{0x00, 0x2e}));
    EXPECT_EQ(got->payload, Bytes(46, 0x33));
    EXPECT_EQ(got->address.ifname, pair.if_a);
    EXPECT_EQ(got->address.protocol, 4) << "a length field is no EtherType: the kernel reports 802.2";
    EXPECT_EQ(got->address.pkttype, PACKET_HOST);
    EXPECT_EQ(got->address.addr, Bytes(kNode.begin(), kNode.end()));
    peer->send(frame);
    // 1e300 seconds lies far beyond the clock's range, yet the wait still ends as soon as the
    // resent frame arrives.
    EXPECT_TRUE(transit->receive(1e300)) << "an endless wait still returns the next frame";

    // The receiving socket is bound to its interface: frames on another one stay unseen.
    const MacBytes marker = {0x02, 0, 0, 0, 0, 0x77};
    loopback->send(ethernet_frame(aMac, marker, Bytes(46, 0x44)));
    EXPECT_FALSE(receiveFrom(*transit, marker, 5));
}

// A receive waiting on the endpoint is woken by close(): it raises at once, and
// close() returns only once it has left, so the endpoint may go right after.
// The closed endpoint refuses every call.
TEST(TransitEndpoint, CloseWakesWaitingReceivesAndRefusesLaterCalls) {
    SELKA_REQUIRE_ROOT();
    VethPair pair;
    // Both forms of receive are checked, without a time-out and with a long one, each on a fresh
    // endpoint and peer.
    const std::pair<const char*, std::function<void(Transit&)>> calls[] = {
        {"receive", [](Transit& t) { t.receive(); }},
        {"receive with a time-out", [](Transit& t) { t.receive(30.0); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        std::unique_ptr<Transit> transit;
        {
            NetnsScope in(pair.ns_a);
            transit = std::make_unique<Transit>(pair.if_a);
        }
        std::unique_ptr<PacketSocket> peer;
        {
            NetnsScope in(pair.ns_b);
            peer = std::make_unique<PacketSocket>(pair.if_b);
        }
        const MacBytes aMac = MacToBytes(pair.mac_of(pair.ns_a, pair.if_a));
        // The callable sends frames from the peer while the receive loop runs, so the loop takes
        // frames before the close; sleepsIn names ppoll as the call the waiting receive sits in.
        const auto woken = closeDuringCall(
            [&, &call = call] {
                // Frames that arrive before the close are taken; the call ends only by the close.
                for (;;) call(*transit);
            },
            [&] { transit->close(); },
            [&] { peer->send(ethernet_frame(aMac, kNode, Bytes(46, 1))); }, sleepsIn({SYS_ppoll}));
        EXPECT_EQ(woken.error, "Transit is closed");
        EXPECT_LT(woken.seconds, kPromptly);
        // A second close is accepted; after it, receive and send both raise ConnectionError.
        transit->close();
        EXPECT_EQ(errorOf<ConnectionError>([&] { transit->receive(0.1); }), "Transit is closed");
        EXPECT_EQ(errorOf<ConnectionError>([&] { transit->send(kBoard, kHost, Bytes(5, 1)); }), "Transit is closed");
        // Destroying the endpoint straight after close needs no further wait.
        transit.reset();
    }
}

}  // namespace
