// The digitizer board object on its Ethernet transports, against a fake board
// on a veth pair (root only): a capture-link board whose replies come as raw
// frames, and a "v9" board whose commands travel over UDP and whose averaged
// and demodulated results arrive through the second capture link.
#include <atomic>
#include <chrono>
#include <thread>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adc/adc_test_util.hpp"
#include "adc/vornadc.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/netif.hpp"
#include "infrastructure/pcaplink.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/frame_board.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/netns.hpp"

using namespace selka;
using namespace selka::adc;
using namespace selka::infrastructure;
using selka::adctest::image;
using selka::testing::errorOf;
using selka::testing::FrameBoard;
using selka::testing::FrameReply;
using selka::testing::LogCapture;
using selka::testing::NetnsScope;
using selka::testing::raw_frame;
using selka::testing::VethPair;
using json = nlohmann::json;

namespace {

constexpr const char* kHostIp = "10.78.0.1";
constexpr const char* kBoardIp = "10.78.0.2";

// Each test calls start once with a reply rule for the fake board; TearDown destroys the board
// first, then clears `live`, then the fake, so a rule still running on the fake's thread finds a
// null pointer instead of a freed fake.
class VornadcOnEthernet : public ::testing::Test {
protected:
    void SetUp() override {
        SELKA_REQUIRE_ROOT();
        veth = std::make_unique<VethPair>();
        veth->add_address(veth->ns_a, veth->if_a, std::string(kHostIp) + "/24");
        veth->add_address(veth->ns_b, veth->if_b, std::string(kBoardIp) + "/24");
        // Destination MAC of every raw frame the fake sends back to the host side.
        hostMac = Mac2Byte(veth->mac_of(veth->ns_a, veth->if_a));
    }
    void TearDown() override {
        board.reset();
        // Cleared before `fake` is destroyed so that rules calling live.load() return empty
        // instead of touching a freed object.
        live.store(nullptr, std::memory_order_release);
        fake.reset();
        resetConfig();
    }
    // Fields such as unclaimedSeconds must be set before this call, because they are copied into
    // BoardOptions when the board is built.
    void start(const std::string& version, const std::string& socket_type, FrameBoard::Rule rule) {
        fake = std::make_unique<FrameBoard>(*veth, std::move(rule));
        live.store(fake.get(), std::memory_order_release);
        // Permanent neighbour entries on both ends mean neither side must resolve the other's MAC
        // before the first datagram or frame.
        selka::testing::run_checked({"ip", "-n", veth->ns_b, "neigh", "replace", kHostIp, "lladdr",
                                     veth->mac_of(veth->ns_a, veth->if_a), "dev", veth->if_b, "nud", "permanent"});
        selka::testing::run_checked({"ip", "-n", veth->ns_a, "neigh", "replace", kBoardIp, "lladdr",
                                     veth->mac_of(veth->ns_b, veth->if_b), "dev", veth->if_a, "nud", "permanent"});
        // The host entry "adc-eth" describes the board: its MAC and IP, reached through the
        // host-side interface if_a with the address kHostIp.
        const json host = {{"mac", veth->mac_of(veth->ns_b, veth->if_b)}, {"ip", kBoardIp},       {"port", 0},
                           {"socket_type", socket_type},      {"netif", veth->if_a}, {"netif_ip", kHostIp}};
        setConfig({{"version", version}, {"netif", veth->if_a}, {"netif_ip", kHostIp}, {"hosts", {{"adc-eth", host}}}});
        // Builds the board inside ns_a so its sockets and capture links are opened on the host
        // side of the veth pair.
        NetnsScope in(veth->ns_a);
        board = std::make_unique<vornadc>(
            "adc-eth", VornadcArgs{},
            BoardOptions{.logger = log.logger,
                         .capture = {.buffer_size = 1 << 22, .unclaimed_seconds = unclaimedSeconds}});
    }

    // UDP datagrams of the board to the host port a command came from.
    std::vector<FrameReply> udpReplies(ByteView frame, const std::vector<Bytes>& payloads) const {
        // Bytes 34 and 35 are the UDP source port when a 14-byte Ethernet header is followed by a
        // 20-byte IPv4 header, as in the frames udpPayload accepts.
        const std::uint16_t port = static_cast<std::uint16_t>(frame[34] << 8 | frame[35]);
        FrameBoard* const f = live.load(std::memory_order_acquire);
        if (f == nullptr) return {};
        for (const Bytes& p : payloads) f->send_udp(kBoardIp, 10000, kHostIp, port, p);
        // The datagrams were already sent through the fake, so no raw frame is returned for it to
        // send.
        return {};
    }

    // Waits until the capture link `link` keeps `n` frames that no request claimed.
    template <class L>
    static bool keeps(const L& link, std::size_t n) {
        // Polls every 10 ms for up to 5 seconds and returns false if the count never reaches `n`.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (link.task_scheduler.unclaimed() < n)
            if (std::chrono::steady_clock::now() > until) return false;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    }

    LogCapture log;
    double unclaimedSeconds = 1.0;
    // Captures the fake has answered (its rules outlive the test body: they end in TearDown).
    std::atomic<int> captures{0};
    std::unique_ptr<VethPair> veth;
    std::unique_ptr<FrameBoard> fake;
    // The fake's thread runs its rule before `fake` is assigned; rules reach the fake through this.
    std::atomic<FrameBoard*> live{nullptr};
    std::unique_ptr<vornadc> board;
    MacBytes hostMac{};
};

// The UDP payload of an IPv4/UDP frame, empty for any other frame.
ByteView udpPayload(ByteView frame) {
    // 42 is 14 Ethernet, 20 IPv4 and 8 UDP bytes; the frame must carry EtherType 0x0800 and IP
    // protocol 17.
    if (frame.size() < 42 || frame[12] != 0x08 || frame[13] != 0x00 || frame[23] != 17) return {};
    return frame.subspan(42);
}

Bytes filled(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    // Byte i is seed + 5*i modulo 256, so filled(1024, 1) starts 1, 6, and read high byte first
    // that pair is the sample 1<<8|6.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 5);
    return b;
}

TEST_F(VornadcOnEthernet, CaptureLinkBoardTakesRawFrames) {
    start("v7", "pcaplink", [this](ByteView frame) {
        std::vector<FrameReply> out;
        if (frame.size() < 14 + 56 || frame[14 + 0] == 1) return out;  // not a command for us, or a reset
        // In these frames bytes 12 and 13 hold the payload length: 56 for a readback command, 69
        // for a capture command whose first byte is 3.
        const std::size_t len = static_cast<std::size_t>(frame[12] << 8 | frame[13]);
        FrameBoard* const f = live.load(std::memory_order_acquire);
        if (f == nullptr) return out;
        // A readback command is answered by one 70-byte reply, whose contents readback() must
        // return unchanged.
        if (len == 56)
            out.push_back({raw_frame(hostMac, f->mac(), 70, filled(70, 9))});
        else if (len == 69 && frame[14] == 3)
            for (std::uint8_t p = 0; p < 5; ++p) out.push_back({raw_frame(hostMac, f->mac(), 1024, filled(1024, p))});
        return out;
    });
    const auto reply = board->readback();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, filled(70, 9));
    const Array avg = board->avg_mode(0, 1, 1000, 1, 0, 2.0);
    // Five 1024-byte packets give 5 * 512 = 2560 samples, so packet p starts at sample 512 * p.
    ASSERT_EQ(avg.shape(), (Array::Shape{2560}));
    EXPECT_EQ(avg(512), static_cast<std::int16_t>(1 << 8 | 6)) << "packet 1 starts at sample 512";
    const auto frames = fake->received();
    // The last frame sent is the averaging command; its length field 0x0045 is the 69 that the
    // rule tests for.
    EXPECT_EQ(toHex(ByteView(frames.back()).subspan(12, 10)), "0045" "030000" "01" "0001" "00fa");
}

TEST_F(VornadcOnEthernet, V9ResultsArriveThroughTheSecondCaptureLink) {
    start("v9", "udplink", [this](ByteView frame) -> std::vector<FrameReply> {
        const ByteView cmd = udpPayload(frame);
        // Commands are sorted by size and first byte: 3 gets five averaged packets, 7 gets four
        // 1280-byte packets and 5 gets two 168-byte packets.
        if (cmd.size() == 69 && cmd[0] == 3) {
            std::vector<Bytes> packets;
            for (std::uint8_t p = 0; p < 5; ++p) packets.push_back(filled(1024, p));
            return udpReplies(frame, packets);
        }
        if (cmd.size() == 69 && cmd[0] == 7) {
            std::vector<Bytes> packets;
            for (std::uint8_t p = 0; p < 4; ++p) packets.push_back(filled(1280, p));
            return udpReplies(frame, packets);
        }
        if (cmd.size() == 69 && cmd[0] == 5) return udpReplies(frame, {filled(168, 1), filled(168, 2)});
        return {};
    });
    // The second capture link only exists on this board kind; the averaged and demodulated results
    // are read from it.
    ASSERT_TRUE(board->myrilink);
    const Array avg = board->avg_mode(0, 1, 1000, 1, 0, 2.0);
    ASSERT_EQ(avg.shape(), (Array::Shape{2560}));
    // Sample 1024 is the start of packet 2, whose first bytes are 2 and 7.
    EXPECT_EQ(avg(1024), static_cast<std::int16_t>(2 << 8 | 7));

    const Array raw = board->raw_mode(0, 100, 0, 2.0);
    ASSERT_EQ(raw.shape(), (Array::Shape{8, 256}));
    EXPECT_EQ(raw(1, 0), static_cast<std::int16_t>(10 << 8 | 15)) << "raw packets come over the board link";

    board->demodulation_mode_reg(0, 2, {{0, 100}, {200, 100}});
    const Array demod = board->demodulation_mode_receive(2, 2, {.freq_cnt = 20, .channel_cnt = 1, .timeout = 2.0});
    ASSERT_EQ(demod.shape(), (Array::Shape{2, 20, 1, 2, 2}));
    EXPECT_EQ(demod(0, 0, 0, 0, 1), static_cast<std::int16_t>(2 << 8 | 7));
}

TEST_F(VornadcOnEthernet, KeptRepliesOfTheCapturesKindGoBeforeItsCommand) {
    // Frames that no request claimed are kept for a later one: an averaged
    // packet of an earlier capture would answer the next capture, while a
    // status reply kept beside it must stay for the status request.
    unclaimedSeconds = 30;
    start("v7", "pcaplink", [this](ByteView frame) {
        std::vector<FrameReply> out;
        FrameBoard* const f = live.load(std::memory_order_acquire);
        if (f == nullptr || frame.size() < 15 || (frame[12] << 8 | frame[13]) != 69 || frame[14] != 3) return out;
        // Capture n uses seeds 10*n to 10*n+4, so the first capture's packets start with bytes 10,
        // 15, then 11, 16, and so on.
        const auto k = static_cast<std::uint8_t>(10 * ++captures);
        for (std::uint8_t p = 0; p < 5; ++p)
            out.push_back({raw_frame(hostMac, f->mac(), 1024, filled(1024, static_cast<std::uint8_t>(k + p)))});
        return out;
    });
    // Sent before any request, so neither frame is claimed; 30 unclaimed seconds keep both through
    // the test.
    fake->send_frame(raw_frame(hostMac, fake->mac(), 1024, filled(1024, 99)));
    fake->send_frame(raw_frame(hostMac, fake->mac(), 70, filled(70, 42)));
    // With socket type "pcaplink" the board's socket is a pcaplink, which exposes the task
    // scheduler that keeps unclaimed frames.
    const auto& link = dynamic_cast<const pcaplink&>(board->get_sock());
    ASSERT_TRUE(keeps(link, 2));

    const Array avg = board->avg_mode(0, 1, 1000, 1, 0, 2.0);
    // A kept packet with seed 99 would have given 99<<8|104 here.
    EXPECT_EQ(avg(0), static_cast<std::int16_t>(10 << 8 | 15)) << "the capture's own first packet";
    EXPECT_EQ(avg(512), static_cast<std::int16_t>(11 << 8 | 16));
    // The rule answers only capture commands, so this reply can only come from the 70-byte frame
    // kept earlier.
    const auto reply = board->readback(1.0);
    ASSERT_TRUE(reply) << "the status reply stayed kept";
    EXPECT_EQ(*reply, filled(70, 42));
}

TEST_F(VornadcOnEthernet, V9AveragedPacketOfAnEarlierCaptureIsDropped) {
    unclaimedSeconds = 30;
    start("v9", "udplink", [this](ByteView frame) -> std::vector<FrameReply> {
        const ByteView cmd = udpPayload(frame);
        // Only averaged-capture commands are answered; every other command times out on the board
        // side.
        if (cmd.size() != 69 || cmd[0] != 3) return {};
        const auto k = static_cast<std::uint8_t>(10 * ++captures);
        std::vector<Bytes> packets;
        for (std::uint8_t p = 0; p < 5; ++p) packets.push_back(filled(1024, static_cast<std::uint8_t>(k + p)));
        return udpReplies(frame, packets);
    });
    ASSERT_TRUE(board->myrilink);
    // An averaged-size datagram that no command asked for, so the second capture link keeps it as
    // unclaimed.
    fake->send_udp(kBoardIp, 10000, kHostIp, 40000, filled(1024, 99));
    ASSERT_TRUE(keeps(*board->myrilink, 1));
    const Array avg = board->avg_mode(0, 1, 1000, 1, 0, 2.0);
    EXPECT_EQ(avg(0), static_cast<std::int16_t>(10 << 8 | 15)) << "the capture's own first packet";
    // Sample 2048 starts packet 4 of the first capture, seeded 10 + 4 = 14.
    EXPECT_EQ(avg(2048), static_cast<std::int16_t>(14 << 8 | 19));
}

TEST_F(VornadcOnEthernet, V9CloseEndsTheSecondCaptureLinkToo) {
    // The rule never replies, so the receive below can only end by timeout or by close.
    start("v9", "udplink", [](ByteView) { return std::vector<FrameReply>{}; });
    ASSERT_TRUE(board->myrilink);
    ASSERT_TRUE(board->myrilink->run_flag);
    std::string error;
    // The 30-second timeout is far above the 5-second limit checked below, so a quick return shows
    // close woke the waiter.
    std::thread waiter([&] { error = errorOf<ConnectionError>([&] { board->avg_mode_receive(1, 1000, 1, 30.0); }); });
    // Closed once the receive waits in the second capture link.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A pending count of one means the receive has registered its wait in the second link; the
    // loop gives up after 10 seconds.
    while (board->myrilink->task_scheduler.pending() != 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(board->myrilink->task_scheduler.pending(), 1u) << "the receive never waited";
    const auto began = std::chrono::steady_clock::now();
    board->close();
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << "the waiting receive was woken";
    EXPECT_EQ(error, "Myrilink is closed");
    EXPECT_FALSE(board->myrilink->run_flag) << "its capture thread has ended";
    // The command link is closed as well, so later commands fail with its own message.
    EXPECT_EQ(errorOf<ConnectionError>([&] { board->readback(); }), "UDPLink is closed");
    board->close();  // harmless again
}

}  // namespace
