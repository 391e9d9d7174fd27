// The AWG board object against a fake AWG board on loopback UDP: image
// transfers, commands, replies, image files, filters and overflow reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "awg/awg_test_util.hpp"
#include "awg/vornfpga.hpp"
#include "infrastructure/config.hpp"
#include "support/errors.hpp"
#include "support/subprocess.hpp"
#include "infrastructure/udplink.hpp"
#include "seqtable/seqtable.hpp"
#include "sram/sram.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/fake_awg.hpp"
#include "fixtures/fake_board.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/tempdir.hpp"
#include "wave/samplewaver.hpp"

using namespace selka;
using namespace selka::awg;
using namespace selka::infrastructure;
using selka::support::run_capture;
using selka::awgtest::image;
using selka::testing::AwgReplies;
using selka::testing::awgRule;
using selka::testing::errorOf;
using selka::testing::FakeBoard;
using selka::testing::LogCapture;
using selka::testing::overflowReport;
using selka::testing::TempDir;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kHost = "awg-host";

// Fills n bytes counting up from `from`. The uint8 cast wraps, so ramp(72, 100) holds 100 through
// 171 and ramp(300) starts again at 0 after 255. Distinct neighbouring bytes let a test see that
// data arrived in order and unchanged.
Bytes ramp(std::size_t n, std::uint8_t from = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

// Concatenates the parts in the order given. The tests use it to build expected images such as the
// 1024-byte zero prefix, then the content, then the zero padding.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

// Elapsed time from t in seconds, as a double. It reads the steady clock, so a change to the
// system clock cannot disturb the time-out checks.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The address words of image packets, as hex of the two bytes in sending order.
std::string words(const std::vector<Bytes>& packets) {
    // For two packets starting 00 70 and 01 70 the result is "0070 0170". With no packets it is
    // empty, which the jump-table cases that send no block expect.
    std::string out;
    for (const Bytes& p : packets) out += (out.empty() ? "" : " ") + toHex(ByteView(p).first(2));
    return out;
}

// The data of image packets joined, address words left out.
Bytes joinedData(const std::vector<Bytes>& packets) {
    Bytes out;
    // Drops the first two bytes of each packet and appends the rest. For SRAM transfers the result
    // therefore begins with the 1024 zero bytes that the board puts before the content.
    for (const Bytes& p : packets) append(out, ByteView(p).subspan(2));
    return out;
}

// The reset command of channel 255: sent last, it proves that everything sent before it has arrived.
const Bytes kMarker = image(58, {{0, "ff"}, {4, "01"}});

// Fixture that builds boards aimed at FakeBoard instances on loopback and collects each board's
// log lines through LogCapture. Because board() writes the process-wide configuration, every test
// ends by resetting it.
class VornfpgaTest : public ::testing::Test {
protected:
    // board() replaces the global configuration with setConfig. Without this reset, a later test
    // would start with the last host entry and version written here.
    void TearDown() override { resetConfig(); }

    // A board of `version` reached through `fake`; `entry` is merged into its settings.
    std::unique_ptr<vornfpga> board(const FakeBoard& fake, const std::string& version = "v7", json entry = {}) {
        // Port 0 is only there so construction succeeds; the real destination is set on the link
        // once the board exists. Keys in `entry`, such as socket_type or channels, override these
        // defaults.
        json host = {{"socket_type", "udplink"}, {"ip", "127.0.0.1"},         {"port", 0},
                     {"mac", "00:1a:2b:3c:4d:5e"}, {"netif_ip", "127.0.0.1"}};
        if (entry.is_object()) host.update(entry);
        // The configuration must be in place before the vornfpga constructor runs. Each call
        // replaces the previous one, so two boards of different versions made in one test are each
        // built under their own settings.
        setConfig({{"version", version}, {"netif", "lo"}, {"netif_ip", "127.0.0.1"}, {"hosts", {{kHost, host}}}});
        auto b = std::make_unique<vornfpga>(kHost, BoardOptions{.logger = log.logger});
        // Points the board's link at the fake's port. This can only happen after construction,
        // because the configured port is 0.
        link(*b).port = fake.port();
        link(*b).timeout = 0.2;  // a silent board's waits stay short
        return b;
    }
    // Gives tests the board's UDPLink so they can change its port and time-out or read its local
    // port.
    static UDPLink& link(vornfpga& b) { return dynamic_cast<UDPLink&>(b.get_sock()); }

    // Everything `b` sent from datagram `from` on, made complete by a marker sent last.
    static std::vector<Bytes> sent(vornfpga& b, const FakeBoard& fake, std::size_t from = 0) {
        // Only a marker that arrives after this one is sent counts: the list
        // may already end with an earlier call's marker.
        const std::size_t before = std::max(from, fake.received().size());
        // The marker goes out through the same link as everything before it. A reset is sent
        // without a channel check, so channel 255 works on any board version.
        b.reset(255);
        // Waits for one more datagram at a time. If the fake holds 5 datagrams, the first wait is
        // for 6; if datagram 6 is not the marker, it waits for 7, and so on.
        for (std::size_t n = before + 1;; ++n) {
            // wait_for returning false means no further datagram arrived in time. The test then
            // fails and gets an empty list instead of hanging.
            if (!fake.wait_for(n)) {
                ADD_FAILURE() << "the marker did not arrive";
                return {};
            }
            const auto got = fake.received();
            // Only a datagram that ends the list and equals kMarker stops the loop; anything else
            // makes it wait for the next one.
            if (got.back().data != kMarker) continue;
            std::vector<Bytes> out;
            // `i + 1 < size` leaves the marker itself out. A marker from an earlier call that lies
            // between `from` and the end stays in the list, so tests either pass `from` or use a
            // fresh fake.
            for (std::size_t i = from; i + 1 < got.size(); ++i) out.push_back(got[i].data);
            return out;
        }
    }

    // Error and info lines logged so far, the marker's info line left out.
    std::vector<std::string> errors() const { return log.at("error"); }
    // Each reset logs "Send reset option to <host>". Dropping that line keeps the marker out of
    // the info expectations, but it also drops resets the test sends itself, which is why
    // ResetIsSentUnchecked reads log.at("info") directly.
    std::vector<std::string> infos() const {
        std::vector<std::string> out;
        for (const auto& l : log.at("info"))
            if (l != "Send reset option to " + kHost) out.push_back(l);
        return out;
    }

    // Holds the board logger's lines by level. take() empties it, so each case in a loop sees only
    // its own lines.
    LogCapture log;
};

// ---------------------------------------------------------------- construction and channels

TEST_F(VornfpgaTest, ConstructionHandsTheCallersKeywordsToTheBuilders) {
    // Every FakeBoard here is fresh, so received() starts empty.
    FakeBoard fake;
    auto v5 = board(fake, "v5");
    // A v5 configuration gives base length 32 and a DDS sample rate of 6.08e9. Each of the six
    // generators logs through the logger handed in through BoardOptions.
    EXPECT_EQ(v5->baselength, 32);
    EXPECT_EQ(v5->_firstwave_index, 0);
    EXPECT_EQ(v5->dds.srate, 6.08e9);
    for (const Generator* g : std::initializer_list<const Generator*>{&v5->registry, &v5->parameter, &v5->iircoeffs,
                                                                       &v5->dds, &v5->fircoeffs, &v5->pulse_width})
        EXPECT_EQ(g->logger, log.logger);

    // The returned board is dropped at once; the call is kept only for the v7 configuration it
    // writes, which `plain` below is built under.
    board(fake, "v7");  // configuration only
    // Built without options, the board names its logger after the host. v7 gives base length 8,
    // against 32 for v5.
    vornfpga plain(kHost);
    EXPECT_EQ(plain.baselength, 8);
    EXPECT_EQ(plain.logger->name(), kHost);
    for (const Generator* g : std::initializer_list<const Generator*>{&plain.registry, &plain.parameter,
                                                                       &plain.iircoeffs, &plain.dds, &plain.fircoeffs,
                                                                       &plain.pulse_width})
        EXPECT_EQ(g->logger->name(), "Registry_Generator") << "the board's own logger stays with the board";
}

TEST_F(VornfpgaTest, ChannelCheck) {
    FakeBoard fake;
    auto four = board(fake, "v7");
    auto eight = board(fake, "v5");
    // v7 boards take channels 0-3 and v5 boards 0-7. errorOf yields "<no error>" for an accepted
    // call and the exception text otherwise.
    struct Case {
        vornfpga* b;
        std::int64_t channel;
        std::string error;
    } cases[] = {
        {four.get(), 0, "<no error>"},  {four.get(), 3, "<no error>"},
        {four.get(), 4, "通道设置错误，值需为0-3的整型"}, {four.get(), -1, "通道设置错误，值需为0-3的整型"},
        {eight.get(), 7, "<no error>"}, {eight.get(), 8, "通道设置错误，值需为0-7的整型"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        EXPECT_EQ(errorOf<ValueError>([&] { c.b->checkChannel(c.channel); }), c.error);
    }
}

// ---------------------------------------------------------------- image transfers

TEST_F(VornfpgaTest, AddressWords) {
    // In the SRAM cases, 5 * 1024 bytes plus the 1024-byte prefix fill six packets, numbered 0-5
    // in the first byte. In the jump-table cases, a content of 16 + k * 576 bytes goes out in k
    // blocks whose first bytes step by 64 entries. From entry 128 the three blocks start at 128,
    // 192 and 256, so the words read 80, c0 and then 00 with 01 carried into the second byte.
    struct Case {
        const char* what;
        const char* version;
        json entry;
        bool sram;
        SramTransfer s;
        SeqTableTransfer t;
        std::size_t contentLen;
        std::string words;
    } cases[] = {
        {"v5 ch3 bank, SRAM packets 0-5", "v5", {}, true, {.channel = 3, .ping_pong = 1}, {}, 5 * 1024,
         "0070 0170 0270 0370 0470 0570"},
        {"v7 ch2 bank, SRAM packet 0", "v7", {}, true, {.channel = 2, .ping_pong = 1}, {}, 0, "00a0"},
        {"v5 ch1, three jump-table blocks", "v5", {}, false, {}, {.channel = 1}, 16 + 3 * 576, "0020 4020 8020"},
        {"v5 ch0 from entry 128", "v5", {}, false, {}, {.channel = 0, .adstart = 128}, 16 + 3 * 576,
         "8000 c000 0001"},
        {"v5 ch9: page bit", "v5", {{"channels", 16}}, true, {.channel = 9}, {}, 0, "0028"},
        {"v5 ch15", "v5", {{"channels", 16}}, true, {.channel = 15}, {}, 0, "00e8"},
        {"v5 IQ select", "v5", {}, true, {.channel = 0, .iq_choose = 1}, {}, 1, "0004 0104"},
        {"v7 ch1 jump table, no bank", "v7", {}, false, {}, {.channel = 1}, 592, "0040"},
        {"v7 ch3 jump table bank, entry 64", "v7", {}, false, {}, {.channel = 3, .ping_pong = 1, .adstart = 64},
         592, "40e0"},
        {"ping_pong 2 selects no bank", "v7", {}, true, {.channel = 0, .ping_pong = 2}, {}, 0, "0000"},
        {"v5 last jump-table block below 2048", "v5", {}, false, {}, {.channel = 0, .adstart = 1984}, 592, "c007"},
    };
    // Each case gets its own fake and board, so the words of one case never mix with another's.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBoard fake;
        auto b = board(fake, c.version, c.entry);
        // The content only has to have the right length; none of the transfers inspects its bytes,
        // so a ramp serves for both kinds.
        const Bytes content = ramp(c.contentLen, 1);
        if (c.sram)
            b->flushSramContent(content, c.s);
        else
            b->flushSeqTableContent(content, c.t);
        const auto packets = sent(*b, fake);
        EXPECT_EQ(words(packets), c.words);
        EXPECT_TRUE(errors().empty()) << errors().front();
        if (!c.sram) {
            const auto& t = c.t;
            // The reported count is adstart plus 64 for each 576-byte block. From entry 128 with
            // three blocks this is 128 + 3 * 64 = 320; a single 592-byte block from 64 gives 128.
            EXPECT_EQ(infos().back(), fmt::format("Write jump table to {}=ch-{}, total {} opts", kHost,
                                                  t.channel.value(), t.adstart + 64 * (c.contentLen - 16) / 576));
            EXPECT_EQ(joinedData(packets), content) << "the blocks carry the image unchanged";
        }
        // Empties the log so the next case's info line is the last one again.
        log.take();
    }
}

TEST_F(VornfpgaTest, SramPacketsCarryThePrefixedPaddedImage) {
    // The packet count is the ceiling of (1024 + contentLen) / pkt_size. For example, 3000 bytes
    // in packets of 1024 make 4024 bytes, so 4 packets, and in packets of 512 they make 8. Empty
    // content still needs one packet for the prefix, and exactly 1024 bytes fill 2 packets with no
    // padding.
    struct Case {
        std::size_t contentLen;
        std::int64_t pkt_size;
        std::size_t packets;
    } cases[] = {{0, 1024, 1},      {1, 1024, 2},           {3000, 1024, 4},
                 {3000, 512, 8},    {1024, 1024, 2},        {100 * 1024 + 5, 1024, 102},
                 {100 * 1024 + 5, 512, 203}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes in packets of {}", c.contentLen, c.pkt_size));
        FakeBoard fake;
        auto b = board(fake);
        const Bytes content = ramp(c.contentLen, 7);
        b->flushSramContent(content, {.pkt_size = c.pkt_size});
        const auto packets = sent(*b, fake);
        ASSERT_EQ(packets.size(), c.packets);
        for (std::size_t p = 0; p < packets.size(); ++p) {
            // Every packet carries a full pkt_size of data, so the last one is padded with zeros.
            EXPECT_EQ(packets[p].size(), 2 + static_cast<std::size_t>(c.pkt_size));
            // Byte 0 is the packet number. All the counts in these cases stay below 256, so the
            // byte compares equal to p.
            EXPECT_EQ(packets[p][0], p);
        }
        // total is packets times pkt_size, the byte count the info line reports: 4 * 1024 = 4096
        // for 3000 bytes.
        const std::size_t total = c.packets * static_cast<std::size_t>(c.pkt_size);
        EXPECT_EQ(joinedData(packets), cat({Bytes(1024, 0), content, Bytes(total - 1024 - c.contentLen, 0)}));
        EXPECT_EQ(infos(), std::vector<std::string>{fmt::format("Write sram file to {}-ch-0, total {} bytes", kHost, total)});
        log.take();
    }
}

TEST_F(VornfpgaTest, FullSramImageGoesOutWhole) {
    FakeBoard fake;
    auto b = board(fake);
    // 2047 * 1024 bytes of content plus the 1024-byte prefix fill exactly 2048 packets, the most a
    // transfer is allowed. The last packet number is 2047 = 0x7ff, whose low byte is the ff of
    // "ff47".
    const Bytes content = ramp(2047 * 1024, 3);
    b->flushSramContent(content, {.channel = 1});
    const auto packets = sent(*b, fake);
    ASSERT_EQ(packets.size(), 2048u);
    EXPECT_EQ(toHex(ByteView(packets.back()).first(2)), "ff47");
    EXPECT_EQ(joinedData(packets), cat({Bytes(1024, 0), content}));
    // 2097152 is 2048 * 1024, the whole padded image.
    EXPECT_EQ(infos(), std::vector<std::string>{"Write sram file to awg-host-ch-1, total 2097152 bytes"});
}

// A transfer that cannot go out whole, each packet with its own address word,
// is refused before any packet.
TEST_F(VornfpgaTest, TransfersThatCannotGoOutWholeAreRefused) {
    // An error of "x" accepts any thrown ValueError text; an empty error means the transfer goes
    // through. The SRAM limit is 2048 packets and, with IQ selection, 1024. A jump table must be
    // 16 bytes plus whole 576-byte blocks, and its last block must end at or below entry 2048:
    // 1984 plus one block of 64 passes, while 1985 plus one and 1984 plus two do not.
    struct Case {
        const char* what;
        const char* version;
        json entry;
        std::function<void(vornfpga&)> call;
        std::string error;  // empty: accepted
    } cases[] = {
        {"2049 SRAM packets", "v7", {}, [](vornfpga& b) { b.flushSramContent(Bytes(2048 * 1024, 1)); }, "x"},
        {"1025 IQ-selected packets", "v5", {},
         [](vornfpga& b) { b.flushSramContent(Bytes(1024 * 1024, 1), {.iq_choose = 1}); }, "x"},
        {"1024 IQ-selected packets", "v5", {},
         [](vornfpga& b) { b.flushSramContent(Bytes(1023 * 1024, 1), {.iq_choose = 1}); }, ""},
        {"2048 packets of 512", "v7", {},
         [](vornfpga& b) { b.flushSramContent(Bytes(2046 * 512, 1), {.pkt_size = 512}); }, ""},
        {"2049 packets of 512", "v7", {},
         [](vornfpga& b) { b.flushSramContent(Bytes(2046 * 512 + 1, 1), {.pkt_size = 512}); }, "x"},
        {"jump table of 15 bytes", "v7", {}, [](vornfpga& b) { b.flushSeqTableContent(Bytes(15, 0)); }, "x"},
        {"jump table of 17 bytes", "v7", {}, [](vornfpga& b) { b.flushSeqTableContent(Bytes(17, 0)); }, "x"},
        {"jump table of 593 bytes", "v7", {}, [](vornfpga& b) { b.flushSeqTableContent(Bytes(593, 0)); }, "x"},
        {"block from entry 1985", "v7", {},
         [](vornfpga& b) { b.flushSeqTableContent(Bytes(592, 0), {.adstart = 1985}); }, "x"},
        {"two blocks from entry 1984", "v7", {},
         [](vornfpga& b) { b.flushSeqTableContent(Bytes(16 + 2 * 576, 0), {.adstart = 1984}); }, "x"},
        {"SRAM to channel 16", "v5", {{"channels", 20}},
         [](vornfpga& b) { b.flushSramContent(Bytes(1, 0), {.channel = 16}); }, "x"},
        {"jump table to channel 19", "v5", {{"channels", 20}},
         [](vornfpga& b) { b.flushSeqTableContent(Bytes(592, 0), {.channel = 19}); }, "x"},
        {"SRAM to channel 4 of 4", "v7", {},
         [](vornfpga& b) { b.flushSramContent(Bytes(1, 0), {.channel = 4}); }, "通道设置错误，值需为0-3的整型"},
        {"jump table to channel -1", "v7", {},
         [](vornfpga& b) { b.flushSeqTableContent(Bytes(592, 0), {.channel = -1}); }, "通道设置错误，值需为0-3的整型"},
    };
    // Every case uses a fresh fake, so an empty packet list really means nothing was sent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBoard fake;
        auto b = board(fake, c.version, c.entry);
        // The call must either succeed or throw a ValueError. Any other exception type would come
        // back from errorOf as something other than the expected text.
        const std::string err = errorOf<ValueError>([&] { c.call(*b); });
        const auto packets = sent(*b, fake);
        if (c.error.empty()) {
            EXPECT_EQ(err, "<no error>");
            EXPECT_FALSE(packets.empty());
            EXPECT_EQ(infos().size(), 1u);
        } else {
            // err must be a real exception text, not one of errorOf's own marker results such as
            // "<no error>".
            EXPECT_FALSE(selka::testing::isMarker(err)) << err;
            if (c.error != "x") {
                EXPECT_EQ(err, c.error);
            }
            // A refusal happens before the first packet and before the info line; both checks
            // below depend on that.
            EXPECT_TRUE(packets.empty()) << packets.size() << " packets sent";
            EXPECT_TRUE(infos().empty() && errors().empty()) << "a refused transfer logs nothing";
        }
        log.take();
    }
}

// Failures inside a transfer are logged, not raised, and send nothing.
TEST_F(VornfpgaTest, TransferFailuresAreLogged) {
    // These calls pass the checks made before sending but fail while packing. The board catches
    // the failure, logs one error line and sends nothing.
    struct Case {
        const char* what;
        std::function<void(vornfpga&)> call;
        std::string logged;
    } cases[] = {
        {"IQ select off v5", [](vornfpga& b) { b.flushSramContent(Bytes(10, 1), {.iq_choose = 1}); },
         "Write sram file to awg-host-ch-0 failed, because of 进行iq片选，version号需要为v5，rfsoc版本"},
        {"SRAM channel 4 of an 8-channel v7 board", [](vornfpga& b) { b.flushSramContent(Bytes(10, 1), {.channel = 4}); },
         "Write sram file to awg-host-ch-4 failed, because of 'H' format requires 0 <= number <= 65535"},
        {"jump table channel 6 of an 8-channel v7 board",
         [](vornfpga& b) { b.flushSeqTableContent(Bytes(592, 1), {.channel = 6}); },
         "Write jump table to awg-host=ch-6 failed, because of 'H' format requires 0 <= number <= 65535"},
        {"packets of 0 bytes", [](vornfpga& b) { b.flushSramContent(Bytes(10, 1), {.pkt_size = 0}); },
         "Write sram file to awg-host-ch-0 failed, because of integer division or modulo by zero"},
        {"negative jump-table address", [](vornfpga& b) { b.flushSeqTableContent(Bytes(592, 1), {.adstart = -64}); },
         "Write jump table to awg-host=ch-0 failed, because of 'H' format requires 0 <= number <= 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBoard fake;
        // With 8 channels configured on v7, channels 4 and 6 pass the channel check, yet their
        // address word does not fit its 16-bit field. That failure is logged rather than raised.
        auto b = board(fake, "v7", {{"channels", 8}});
        EXPECT_NO_THROW(c.call(*b));
        EXPECT_EQ(errors(), std::vector<std::string>{c.logged});
        EXPECT_TRUE(infos().empty());
        // In none of these cases does a packet leave the board.
        EXPECT_TRUE(sent(*b, fake).empty());
        log.take();
    }

    FakeBoard fake;
    auto b = board(fake);
    // Once the link is closed every send fails, and both kinds of transfer report this in the
    // error log instead of throwing.
    b->close();
    EXPECT_NO_THROW(b->flushSramContent(Bytes(10, 1)));
    EXPECT_NO_THROW(b->flushSeqTableContent(Bytes(592, 1)));
    ASSERT_EQ(errors().size(), 2u);
    EXPECT_TRUE(errors()[0].starts_with("Write sram file to awg-host-ch-0 failed, because of ")) << errors()[0];
    EXPECT_TRUE(errors()[1].starts_with("Write jump table to awg-host=ch-0 failed, because of ")) << errors()[1];
    EXPECT_TRUE(infos().empty());
}

// ---------------------------------------------------------------- play and reset

TEST_F(VornfpgaTest, PlayCommand) {
    // The default trigger address depends on the first wave: on v7 it is 0x40 = 64 for first wave
    // 0 and 0x3f = 63 for first wave 1, and on v5 with first wave 1 it is 0x0f. An explicit
    // sramAdrTrig goes out as three little-endian bytes. The integer 63, the bytes 00 00 3f and
    // the text "00003f" all give 3f 00 00, and 0x12123456 keeps only 56 34 12.
    struct Case {
        const char* what;
        const char* version;
        std::int64_t firstwave;
        std::int64_t mode;
        RegOptions kw;
        Bytes want;
    } cases[] = {
        {"reg(1)", "v7", 0, 1, {}, image(58, {{2, "01"}, {15, "0100"}, {21, "400000"}})},
        {"first wave 1", "v7", 1, 1, {}, image(58, {{2, "01"}, {15, "0100"}, {21, "3f0000"}})},
        {"v5, first wave 1", "v5", 1, 1, {}, image(58, {{2, "01"}, {15, "0100"}, {21, "0f0000"}})},
        {"address 63", "v7", 0, 1, {.sramAdrTrig = 63}, image(58, {{2, "01"}, {15, "0100"}, {21, "3f0000"}})},
        {"address as bytes", "v7", 0, 1, {.sramAdrTrig = Bytes{0x00, 0x00, 0x3f}},
         image(58, {{2, "01"}, {15, "0100"}, {21, "3f0000"}})},
        {"address as text", "v7", 0, 1, {.sramAdrTrig = "00003f"},
         image(58, {{2, "01"}, {15, "0100"}, {21, "3f0000"}})},
        {"address 0x12123456 loses its top byte", "v7", 0, 1, {.sramAdrTrig = 0x12123456},
         image(58, {{2, "01"}, {15, "0100"}, {21, "563412"}})},
        {"slave, zero hold, pong, all fields", "v7", 0, 3,
         {.numcycles = 0, .numdelay = 258, .startdelay = 7, .channel = 2, .keep_mode = 2, .marker_enable = 1,
          .ping_pong = 1},
         image(58, {{0, "02"}, {2, "c3"}, {13, "01"}, {15, "0000"}, {17, "0201"}, {21, "400000"}, {45, "0700"}})},
        {"test mode", "v7", 0, 2,
         {.startdelay = 5, .marker_enable = 1, .sramAdrTrig = 63, .testWord1 = 258, .testWord4 = "01020304"},
         image(58, {{2, "02"}, {15, "02010000"}, {27, "01020304"}})},
    };
    // In the mode-3 case, numdelay 258 goes out as 02 01 at byte 17 and startdelay 7 as 07 00 at
    // byte 45. In test mode 2, testWord1 258 becomes 02 01 00 00 and testWord4's four bytes are
    // copied as written, while startdelay, marker and address are left out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBoard fake;
        auto b = board(fake, c.version);
        // set_firstwave must come before reg, because reg derives the default trigger address from
        // it.
        b->set_firstwave(c.firstwave);
        b->reg(c.mode, c.kw);
        EXPECT_EQ(sent(*b, fake), std::vector<Bytes>{c.want});
        // The info line takes channel and keep_mode from the options and the mode as passed, even
        // for test mode.
        EXPECT_EQ(infos(), std::vector<std::string>{fmt::format("Send registry option to awg-host-ch-{}, mode: {}, keepmode: {}",
                                                                c.kw.channel.value(), c.mode, c.kw.keep_mode)});
        log.take();
    }
}

TEST_F(VornfpgaTest, RefusedPlayCommandsSendNothingAndLeaveNothingBehind) {
    // Every case is refused on one shared board. A field written before the refusal would
    // otherwise show up in the command sent at the end.
    struct Case {
        const char* what;
        std::int64_t mode;
        RegOptions kw;
        std::string error;
    } cases[] = {
        {"mode 4", 4, {}, "未知模式，模式仅支持0,1,2,3"},
        {"keep_mode 4", 1, {.keep_mode = 4}, "未知模式，keep_mode仅支持0,1,2,3"},
        {"marker 2", 1, {.marker_enable = 2}, "未知模式，marker_enable仅支持0,1"},
        {"ping_pong 2", 1, {.ping_pong = 2}, "未知模式，ping_pong仅支持0,1"},
        {"numcycles -1", 1, {.numcycles = -1}, "循环次数设置异常，应大于0"},
        {"numdelay -1", 1, {.numdelay = -1}, "循环延时设置异常，应为非负整数"},
        {"startdelay -1", 1, {.startdelay = -1}, "启动延时设置异常，应为非负整数"},
        {"address -1", 1, {.sramAdrTrig = -1}, "非法sram触发地址"},
        {"address f2e1", 1, {.sramAdrTrig = "f2e1"}, "地址bytes长度异常，须为3"},
        {"address of 4 bytes", 1, {.sramAdrTrig = Bytes{1, 2, 3, 4}}, "地址bytes长度异常，须为3"},
        {"channel 4", 1, {.channel = 4}, "通道设置错误，值需为0-3的整型"},
        // Refused by a field setter once channel and start byte are written.
        {"numcycles 65536", 3, {.numcycles = 65536, .channel = 3, .keep_mode = 2}, "值超出范围(0~65535)"},
        {"startdelay 65536", 3, {.startdelay = 65536, .channel = 3, .ping_pong = 1}, "值超出范围(0~65535)"},
        // Test words 2 and 3 lie where no other play command writes.
        {"bad test word 4", 2, {.testWord2 = 0x11111111, .testWord3 = 0x22222222, .testWord4 = "0102"},
         "值长度异常，仅限四个字节"},
    };
    // A single fake and board serve all cases, so the final sent() shows everything that went out.
    FakeBoard fake;
    auto b = board(fake);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // selka::Error is used as the catch type so that the different error types of the cases
        // all yield their text.
        const std::string err = errorOf<selka::Error>([&] { b->reg(c.mode, c.kw); });
        EXPECT_EQ(err, c.error);
    }
    b->set_firstwave(65);  // the default trigger address would be -1
    // On v7 the default address is 64 minus the first wave, here 64 - 65. reg(1) then throws
    // PackingError rather than ValueError.
    EXPECT_THROW(b->reg(1), PackingError);
    b->set_firstwave(0);
    // After all the refusals, reg(0) goes out with only its own fields. None of the channel 3,
    // keep mode, ping-pong or test words from the cases above remain.
    b->reg(0);
    EXPECT_EQ(sent(*b, fake), std::vector<Bytes>{image(58, {{15, "0100"}, {21, "400000"}})})
        << "only the last command went out, clean";
}

TEST_F(VornfpgaTest, ResetIsSentUnchecked) {
    FakeBoard fake;
    auto b = board(fake);
    // Channel 4 lies beyond this 4-channel board, yet reset still sends it, unlike the other
    // commands, which refuse channel 4.
    b->reset(2);
    b->reset(4);
    EXPECT_EQ(sent(*b, fake), (std::vector<Bytes>{image(58, {{0, "02"}, {4, "01"}}), image(58, {{0, "04"}, {4, "01"}})}));
    // The marker's own info line is filtered out of infos(), so the log is read directly here.
    EXPECT_EQ(log.at("info").front(), "Send reset option to awg-host");
}

TEST_F(VornfpgaTest, SendFailuresAreLoggedAndTheCommandStillReported) {
    FakeBoard fake;
    auto b = board(fake);
    // With the link closed, each command logs one send error but still logs its info line. Only
    // the first error's text is pinned.
    b->close();
    EXPECT_NO_THROW(b->reg(1));
    EXPECT_NO_THROW(b->reset_trigger());
    ASSERT_EQ(errors().size(), 2u);
    EXPECT_TRUE(errors()[0].starts_with("Send packet to board-awg-host failed, because of ")) << errors()[0];
    EXPECT_EQ(infos(), (std::vector<std::string>{"Send registry option to awg-host-ch-0, mode: 1, keepmode: 0",
                                                 "Send parameter option to awg-host, parameter address offset: unknown"}));
}

// ---------------------------------------------------------------- parameters and DDS

TEST_F(VornfpgaTest, ParameterCommands) {
    // Phase words are the angle / 360 * 2^24, written little-endian: 90 degrees gives 2^22 =
    // 0x400000, so 00 00 40 00, and 360 gives 2^24, so 00 00 00 01. Frequency 1000 goes out as e8
    // 03 00 00. Amplitude 32768 and offset -32768 both give the 16-bit pattern 0x8000, so 00 80.
    struct Case {
        const char* what;
        std::function<void(vornfpga&)> call;
        Bytes want;
        std::string name;
    } cases[] = {
        {"reset_trigger", [](vornfpga& b) { b.reset_trigger(); }, image(80, {{2, "08"}, {12, "0100"}}), "unknown"},
        {"phase 90 on ch1", [](vornfpga& b) { b.dds_phase_setting(90, 1); },
         image(80, {{0, "01"}, {2, "40"}, {18, "00004000"}}), "phase"},
        {"phase 360", [](vornfpga& b) { b.dds_phase_setting(360, 0); }, image(80, {{2, "40"}, {18, "00000001"}}),
         "phase"},
        {"frequency 1000 on ch2", [](vornfpga& b) { b.dds_freq_setting(1000, 2); },
         image(80, {{0, "02"}, {2, "10"}, {14, "e8030000"}}), "dds_fd"},
        {"nco 5", [](vornfpga& b) { b.nco_load(5); }, image(80, {{2, "80"}, {22, "0500000000000000"}}), "unknown"},
        {"amplitude 32768 on ch3", [](vornfpga& b) { b.updateParameter(parameter::AMPLITUDE, 32768, 3); },
         image(80, {{0, "03"}, {2, "02"}, {8, "0080"}}), "amplitude"},
        {"offset -32768", [](vornfpga& b) { b.updateParameter(parameter::OFFSET, -32768, 0); },
         image(80, {{2, "04"}, {10, "0080"}}), "offset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBoard fake;
        auto b = board(fake);
        c.call(*b);
        EXPECT_EQ(sent(*b, fake), std::vector<Bytes>{c.want});
        // The info line names the parameter that was written, and "unknown" for reset_trigger and
        // nco_load.
        EXPECT_EQ(infos(), std::vector<std::string>{"Send parameter option to awg-host, parameter address offset: " + c.name});
        log.take();
    }
}

// Width must be 2, 4 or 8, and amplitude at most 65535. nco_load refuses 2^48 + 1.
TEST_F(VornfpgaTest, RefusedParameterCommandsSendNothingAndLeaveNothingBehind) {
    struct Case {
        const char* what;
        std::function<void(vornfpga&)> call;
        std::string error;
    } cases[] = {
        {"phase 361", [](vornfpga& b) { b.dds_phase_setting(361, 1); }, "相位设置错误，值需为0-360的整型"},
        {"phase -1", [](vornfpga& b) { b.dds_phase_setting(-1, 1); }, "相位设置错误，值需为0-360的整型"},
        {"phase on ch4", [](vornfpga& b) { b.dds_phase_setting(1, 4); }, "通道设置错误，值需为0-3的整型"},
        {"frequency on ch4", [](vornfpga& b) { b.dds_freq_setting(1, 4); }, "通道设置错误，值需为0-3的整型"},
        {"width 3", [](vornfpga& b) { b.updateParameter(parameter::AMPLITUDE, 1, 3, 3); }, "字节长度设置错误，需为2,4,8"},
        {"amplitude 65536", [](vornfpga& b) { b.updateParameter(parameter::AMPLITUDE, 65536, 2); },
         "值超出范围(0~65535)"},
        {"nco 2^48 + 1", [](vornfpga& b) { b.nco_load(281474976710657LL); }, "值超出范围"},
    };
    FakeBoard fake;
    auto b = board(fake);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf<selka::Error>([&] { c.call(*b); }), c.error);
    }
    // The one command sent after the refusals carries only its own bytes, so the refused calls
    // left nothing in the image.
    b->reset_trigger();
    EXPECT_EQ(sent(*b, fake), std::vector<Bytes>{image(80, {{2, "08"}, {12, "0100"}})});
}

TEST_F(VornfpgaTest, DdsTable) {
    FakeBoard fake;
    auto b = board(fake);
    // 962 bytes are a 2-byte channel word and 120 entries of 8 bytes. Each entry is a 3-byte
    // phase, a 4-byte frequency and a 1-byte entry number. The second entry here is 00 00 40 for
    // 90 degrees, d0 07 00 00 for 2000, and 03.
    const Bytes want = image(962, {{0, "0100"}, {2, "000000e803000001"}, {10, "000040d007000003"}});
    b->dds_load(1, std::vector<std::int64_t>{1, 3}, std::vector<double>{1000, 2000}, std::vector<std::int64_t>{0, 90});
    // The JSON overload yields the same image as the vector overload.
    b->dds_load(1, ojson::parse("[1, 3]"), ojson::parse("[1000, 2000]"), ojson::parse("[0, 90]"));
    // Empty lists still send a full table; only the channel word is set.
    b->dds_load(2, std::vector<std::int64_t>{}, std::vector<double>{}, std::vector<std::int64_t>{});
    EXPECT_EQ(sent(*b, fake), (std::vector<Bytes>{want, want, image(962, {{0, "0200"}})}));
    EXPECT_EQ(infos().front(), "Send dds option to awg-host ch-1");

    FakeBoard fake5;
    auto v5 = board(fake5, "v5");
    v5->dds_load(0, std::vector<std::int64_t>{7}, std::vector<double>{1e6}, std::vector<std::int64_t>{0});
    // On v5, 1e6 against the 6.08e9 sample rate with a 2^24 scale comes to about 2759.4. It goes
    // out as 2759, that is c7 0a 00 00.
    EXPECT_EQ(sent(*v5, fake5), std::vector<Bytes>{image(962, {{2, "000000c70a000007"}})}) << "word 2759";
}

TEST_F(VornfpgaTest, RefusedDdsTablesSendNothingAndLeaveNothingBehind) {
    using V = std::vector<std::int64_t>;
    using D = std::vector<double>;
    // The three lists must have equal lengths, and only 120 entries fit in a table.
    const std::string lengths = "dds_list元素个数需与dds_phases元素和entry_list元素个数相同";
    struct Case {
        const char* what;
        std::function<void(vornfpga&)> call;
        std::string error;
    } cases[] = {
        {"lengths 2 2 1", [](vornfpga& b) { b.dds_load(1, V{1, 2}, D{1, 2}, V{0}); }, lengths},
        {"lengths 2 1 1", [](vornfpga& b) { b.dds_load(1, V{1, 2}, D{1}, V{0}); }, lengths},
        {"lengths 1 2 2", [](vornfpga& b) { b.dds_load(1, V{1}, D{1, 2}, V{0, 0}); }, lengths},
        {"121 entries", [](vornfpga& b) { b.dds_load(1, V(121, 1), D(121, 5), V(121, 0)); }, "字段超出范围"},
        {"entry 256 after a good one", [](vornfpga& b) { b.dds_load(1, V{1, 256}, D{5, 5}, V{0, 0}); },
         "值超出范围(0~255)"},
        {"phase 361", [](vornfpga& b) { b.dds_load(1, V{1}, D{5}, V{361}); }, "相位设置错误，值需为0-360的整型"},
        {"channel 4", [](vornfpga& b) { b.dds_load(4, V{}, D{}, V{}); }, "通道设置错误，值需为0-3的整型"},
        {"not a list", [](vornfpga& b) { b.dds_load(1, ojson(3), ojson::array(), ojson::array()); }, "entry_list仅限使用列表"},
        {"phases not a list",
         [](vornfpga& b) { b.dds_load(1, ojson::array(), ojson::array(), ojson::object()); }, "dds_phases仅限使用列表"},
    };
    FakeBoard fake;
    auto b = board(fake);
    // The entry 256 case fails after a good first entry. The last table is all zeros, which shows
    // that no entry of a refused call stayed behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf<selka::Error>([&] { c.call(*b); }), c.error);
    }
    b->dds_load(0, V{}, D{}, V{});
    EXPECT_EQ(sent(*b, fake), std::vector<Bytes>{Bytes(962, 0)});
}

// ---------------------------------------------------------------- status, delays, pulse timer, address

// Both status lengths come back for every request: the one returned shows which length was awaited.
AwgReplies bothStatusLengths() { return {.status = {Bytes(70, 0x70), ramp(72, 100)}, .adelay = {}, .pulse = {}}; }

// The status length depends on version and socket type: 72 for v5 and v7 on udplink, 70 for v3 or
// pcaplink. The fake answers with both lengths, so the returned bytes show which length was
// awaited.
TEST_F(VornfpgaTest, ReadbackAwaitsTheStatusLengthOfItsLink) {
    struct Case {
        const char* version;
        const char* socket_type;
        std::size_t length;
    } cases[] = {{"v7", "udplink", 72}, {"v5", "udplink", 72}, {"v3", "udplink", 70}, {"v9", "pcaplink", 70}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.socket_type);
        FakeBoard fake(awgRule(bothStatusLengths()));
        auto b = board(fake, c.version, {{"socket_type", c.socket_type}});
        EXPECT_EQ(b->statusLength(), c.length);
        EXPECT_EQ(b->readback(3, 2.0), c.length == 70 ? Bytes(70, 0x70) : ramp(72, 100));
        EXPECT_EQ(fake.received().front().data, image(80, {{0, "03"}, {2, "01"}, {6, "01"}}));
        EXPECT_EQ(infos(), std::vector<std::string>{"Send readback option to awg-host"});
        log.take();
    }

    FakeBoard silent;
    auto b = board(silent);
    const auto t0 = Clock::now();
    // The silent board returns nothing only after at least 0.29 s. So readback waits for the
    // caller's 0.3 s and not for the link's 0.2 s.
    EXPECT_EQ(b->readback(0, 0.3), std::nullopt);
    EXPECT_GE(secondsSince(t0), 0.29);
}

TEST_F(VornfpgaTest, InputDelayCalibration) {
    FakeBoard fake(awgRule(bothStatusLengths()));
    auto b = board(fake);
    // cnt 100 goes out as 64 00 00 00, idelay_width 20 as 14, idelay_download 300 as 2c 01, and
    // test_cnt 7 as 07 00 00 00. The 72-byte reply is returned parsed by the registry.
    const auto got = b->idelay(1, {.cnt = 100, .idelay_width = 20, .idelay_download = 300, .test_cnt = 7});
    EXPECT_EQ(got, b->registry.parseReadBack(ramp(72, 100)));
    EXPECT_EQ(fake.received().at(0).data,
              image(58, {{5, "01"}, {6, "64000000"}, {10, "14"}, {11, "2c01"}, {41, "07000000"}}));
    EXPECT_EQ(infos(), std::vector<std::string>{"Send idelay to awg-host, mode: 1"});

    // Other modes send and return at once, whatever the link's time-out.
    link(*b).timeout = 5.0;
    const auto t0 = Clock::now();
    EXPECT_EQ(b->idelay(0), std::nullopt);
    EXPECT_EQ(b->idelay(5), std::nullopt);
    b->idelay_reset();
    EXPECT_LT(secondsSince(t0), 2.0);
    // Starting at 1 skips the mode-1 request, leaving idelay(0), idelay(5) and idelay_reset. The
    // reset carries 0x2710 = 10000 and 0xc8 = 200.
    const auto all = sent(*b, fake, 1);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2], image(58, {{6, "10270000"}, {10, "c8"}}));

    // A board not configured for "udplink" waits 70 bytes for the caller's time-out.
    FakeBoard v9fake(awgRule(bothStatusLengths()));
    auto v9 = board(v9fake, "v9", {{"socket_type", "pcaplink"}});
    // The pcaplink board on v9 takes the 70-byte reply of the two the fake sends.
    EXPECT_EQ(v9->idelay(2, {.timeout = 2.0}), v9->registry.parseReadBack(Bytes(70, 0x70)));

    // On "udplink" the wait is the link's own, not the caller's.
    FakeBoard silent;
    auto s = board(silent);
    const auto t1 = Clock::now();
    // A 10 s caller time-out is ignored on udplink; the call ends within 2 s on the link's own 0.2
    // s.
    EXPECT_EQ(s->idelay(1, {.timeout = 10.0}), std::nullopt);
    EXPECT_LT(secondsSince(t1), 2.0);
}

TEST_F(VornfpgaTest, AnalogDelays) {
    Bytes reply(70, 0);
    // Bytes 38-41 of the 70-byte reply come back in reverse order, 40, 30, 20, 10.
    reply[38] = 10, reply[39] = 20, reply[40] = 30, reply[41] = 40;
    FakeBoard fake(awgRule({.status = {ramp(72)}, .adelay = reply, .pulse = {}}));
    auto b = board(fake, "v5");
    EXPECT_EQ(b->adelay(2.0), (std::array<int, 4>{40, 30, 20, 10})) << "70 bytes even where the status has 72";
    EXPECT_EQ(fake.received().at(0).data, image(58, {{5, "05"}}));

    // Only the first four values are used and go out at byte 50; the fifth value, 9, never
    // appears. A list of three raises IndexError and a value of 256 raises AssertionError, and
    // neither sends anything, as the two-command list below shows.
    b->adelay_load({1, 2, 3, 4, 9});
    EXPECT_EQ(errorOf<IndexError>([&] { b->adelay_load({1, 2, 3}); }), "list index out of range");
    EXPECT_EQ(errorOf<AssertionError>([&] { b->adelay_load({5, 6, 7, 256}); }), "值超出范围(0~255)");
    b->adelay_load({0, 0, 0, 0});
    EXPECT_EQ(sent(*b, fake, 1),
              (std::vector<Bytes>{image(58, {{5, "06"}, {50, "01020304"}}), image(58, {{5, "06"}})}));
    EXPECT_EQ(infos(), (std::vector<std::string>{"Send adelay to awg-host", "Send adelay_load to awg-host",
                                                 "Send adelay_load to awg-host"}));

    FakeBoard silent;
    // With no reply, the call returns nothing after its 0.2 s wait.
    EXPECT_EQ(board(silent)->adelay(0.2), std::nullopt);
}

TEST_F(VornfpgaTest, PulseTimer) {
    // The pulse reply is 113 bytes long. The status replies only give the fake something to answer
    // other requests with.
    const Bytes reply = ramp(113);
    FakeBoard fake(awgRule({.status = {Bytes(70, 0), Bytes(72, 0)}, .adelay = {}, .pulse = reply}));
    auto b = board(fake);
    // Mode 0 sends its command but returns no table.
    EXPECT_EQ(b->pulsetimer(0), std::nullopt);
    const auto table = b->pulsetimer(1, {.timeout = 2.0, .trigger_period = 1000, .clkout1_4_freq_Hz = 2500e6});
    ASSERT_TRUE(table);
    EXPECT_EQ(table->str(), std::get<TextTable>(b->pulse_width.phasePulse(reply)).str());
    // A clock of 2e6 Hz is refused by a ValueError with this prefix, and 0 Hz raises
    // ZeroDivisionError. Neither call sends a command.
    EXPECT_TRUE(errorOf<ValueError>([&] { b->pulsetimer(1, {.clkout5_8_freq_Hz = 2e6}); })
                    .starts_with("各输出通道的始终频率配置"));
    EXPECT_THROW(b->pulsetimer(1, {.clkout17_20_freq_Hz = 0}), ZeroDivisionError);
    EXPECT_EQ(infos(), (std::vector<std::string>{"Send pulsetimer to awg-host, mode: 0", "Send pulsetimer to awg-host, mode: 1"}));
    const auto all = sent(*b, fake);
    ASSERT_EQ(all.size(), 2u);
    // By default the command carries 0x2710, 0xc8 and five 16-bit fields of 10. The mode-1 call
    // adds trigger period 1000 as e8 03 00 00, and the 2500e6 clock sets the first field to 1.
    EXPECT_EQ(all[0], image(58, {{6, "10270000"}, {10, "c8"}, {37, "0a000a000a000a000a00"}}));
    EXPECT_EQ(all[1], image(58, {{5, "01"}, {6, "10270000"}, {10, "c8"}, {13, "e8030000"},
                                 {37, "01000a000a000a000a00"}}));

    FakeBoard silent;
    EXPECT_EQ(board(silent)->pulsetimer(2), std::nullopt);
}

// A link that answers every receive with one given reply.
class ReplyLink : public Link {
public:
    // Every receive returns the stored reply, whatever length was asked for, so the board sees
    // replies of the wrong size. Sends are dropped and batch receives yield nothing.
    explicit ReplyLink(Bytes r) : reply(std::move(r)) {}
    Bytes reply;
    void send(ByteView, const SendArgs&) override {}
    std::optional<Bytes> recv_by_type(std::size_t, std::optional<double>) override { return reply; }
    std::optional<BatchResult> recv_batch_by_type(std::size_t, int, std::optional<double>) override {
        return std::nullopt;
    }
    void close() override {}
    std::string_view link_name() const override { return "ReplyLink"; }
};

TEST_F(VornfpgaTest, RepliesOfAnotherLengthThanTheirKindAreRefused) {
    // Frame links match a reply by its length field alone: a cut frame's
    // payload is shorter than the field says, a padded one longer.
    struct Case {
        const char* what;
        std::size_t length;
        std::function<void(vornfpga&)> call;
        std::string message;
    };
    const Case cases[] = {
        {"delays: no byte", 0, [](vornfpga& b) { b.adelay(); },
         "[awg-host] adelay: the reply has 0 of the 70 bytes of its kind"},
        {"delays: cut before byte 41", 41, [](vornfpga& b) { b.adelay(); },
         "[awg-host] adelay: the reply has 41 of the 70 bytes of its kind"},
        {"pulse timer: one byte short", 112, [](vornfpga& b) { b.pulsetimer(1); },
         "readback返回包数据帧长度异常：112,应为113"},
        {"pulse timer: one byte over", 114, [](vornfpga& b) { b.pulsetimer(2); },
         "readback返回包数据帧长度异常：114,应为113"},
    };
    // One fake serves every case; each case builds a new board and swaps in a ReplyLink, so
    // nothing reaches the fake.
    FakeBoard fake;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = board(fake);
        // Replacing the unique_ptr destroys the board's UDP link, and later receives go to the
        // ReplyLink.
        b->_sock = std::make_unique<ReplyLink>(ramp(c.length));
        EXPECT_EQ(errorOf<ValueError>([&] { c.call(*b); }), c.message);
    }
}

TEST_F(VornfpgaTest, BoardAddress) {
    FakeBoard fake;
    auto b = board(fake);
    // Dotted quads with the wrong number of parts or a part out of range raise AssertionError with
    // empty text, while parts that are not integers raise ValueError.
    for (const char* ip : {"192.168.1", "192.168.1.256", "1.2.3.4.5", "1.2.3.-1"}) {
        SCOPED_TRACE(ip);
        EXPECT_EQ(errorOf<AssertionError>([&] { b->set_udp_ip(ip); }), "");
    }
    EXPECT_EQ(errorOf<ValueError>([&] { b->set_udp_ip("a.b.c.d"); }), "invalid literal for int() with base 10: 'a'");
    EXPECT_EQ(errorOf<ValueError>([&] { b->set_udp_ip("1..2.3"); }), "invalid literal for int() with base 10: ''");
    b->set_udp_ip("192.168.1.10");
    EXPECT_EQ(sent(*b, fake), std::vector<Bytes>{image(58, {{5, "08"}, {54, "c0a8010a"}})});
    EXPECT_EQ(infos(), std::vector<std::string>{"Send udp ip to awg-host"});
}

// ---------------------------------------------------------------- image files

class ImageFilesTest : public VornfpgaTest {
protected:
    // The module logger is separate from the board's logger. The sink's "%l|%v" pattern turns each
    // line into "warning|text", and the level is set to DEBUG so that warnings pass.
    void SetUp() override {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(moduleLog_);
        sink_->set_pattern("%l|%v");
        savedLevel_ = LOGGER()->level();
        LOGGER()->setLevel(DEBUG);
        LOGGER()->addHandler(sink_);
    }
    // The sink is removed before the saved level is restored, and then the base class resets the
    // configuration.
    void TearDown() override {
        LOGGER()->removeHandler(sink_);
        LOGGER()->setLevel(savedLevel_);
        VornfpgaTest::TearDown();
    }
    // Warnings of the module logger since the last call.
    std::string moduleWarnings() {
        // Returns the text collected since the last call and clears it, so each case sees only its
        // own warnings.
        std::string s = moduleLog_.str();
        moduleLog_.str("");
        return s;
    }

    TempDir dir;

private:
    std::ostringstream moduleLog_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    // The module logger's level before SetUp, put back in TearDown.
    int savedLevel_ = 0;
};

// 2048 bytes counting 0-255 eight times over, the same bytes the script writes as `data`.
const Bytes kData = [] {
    Bytes b;
    for (int i = 0; i < 8; ++i) append(b, ramp(256));
    return b;
}();

// Description pairs written by the host's own JSON and MD5 libraries.
const char* kPythonPairs = R"PY(
import hashlib, json, os, sys
d = sys.argv[1]
data = bytes(range(256)) * 8
md5 = hashlib.md5(data).hexdigest()
def write(name, content):
    with open(os.path.join(d, name), 'wb') as f:
        f.write(content if isinstance(content, bytes) else content.encode())
def pair(stem, desc, payload=data):
    write(stem + '.sram', payload)
    write(stem + '.json', json.dumps(desc))
pair('good', {'datafile': 'good.sram', 'md5': md5, 'waves': [{'name': 'x', 'cycle': float('nan')}]})
pair('changed', {'datafile': 'changed.sram', 'md5': md5}, data[:-1] + b'\x00')
pair('nomd5', {'datafile': 'nomd5.sram', 'waves': []})
pair('nodatafile', {'md5': md5})
pair('upper', {'datafile': 'upper.sram', 'md5': md5.upper()})
pair('absolute', {'datafile': os.path.join(d, 'good.sram'), 'md5': md5})
pair('parent', {'datafile': '../good.sram', 'md5': md5})
pair('missingdata', {'datafile': 'nothere.sram', 'md5': md5})
os.remove(os.path.join(d, 'missingdata.sram'))
write('broken.json', '{"datafile": ')
write('CAPS.JSON', json.dumps({'datafile': 'good.sram', 'md5': md5}))
write('CAPS.SRAM', data)
write('short.sram', data[:2047])
write('empty.sram', b'')
)PY";

TEST_F(ImageFilesTest, SramFiles) {
    // The script writes each description and data pair into the temporary directory. If python3 is
    // missing or the script fails, the test stops here.
    const auto py = run_capture({"/usr/bin/python3", "-c", kPythonPairs, dir.path().string()});
    ASSERT_EQ(py.returncode, 0);
    // In the changed and upper cases the checksum does not match, either because the last byte was
    // replaced or because the MD5 text is in capitals, and both raise FileNotFoundError. Missing
    // keys raise ValueError naming the key. The CAPS and short files only warn on the module
    // logger, and the transfer then logs its failure without throwing. good.json's NaN cycle is
    // read without error.
    const std::string md5 = "sram数据文件MD5校验失败，sram数据文件与sram配置文件不匹配";
    const std::string suffixWarning = "文件类型不匹配，请使用.sram文件或sram配置文件";
    struct Case {
        const char* file;
        std::function<std::string(std::function<void()>)> error;
        std::string text;     // the error's text ("x": any text of that kind)
        std::string warning;  // the module logger's warning, which the transfer follows with its failure
        std::optional<Bytes> content;
    };
    // Each extractor catches one exception type and returns its text, or a marker when nothing or
    // something else is thrown.
    auto none = [](std::function<void()> f) { return errorOf<selka::Error>(f); };
    auto value = [](std::function<void()> f) { return errorOf<ValueError>(f); };
    auto notFound = [](std::function<void()> f) { return errorOf<FileNotFoundError>(f); };
    const Case cases[] = {
        {"good.json", none, "<no error>", "", kData},
        {"good.sram", none, "<no error>", "", kData},
        {"empty.sram", none, "<no error>", "", Bytes{}},
        {"changed.json", notFound, md5, "", {}},
        {"upper.json", notFound, md5, "", {}},
        {"nomd5.json", value, "('sram配置文件损坏', KeyError('md5'))", "", {}},
        {"nodatafile.json", value, "('sram配置文件损坏', KeyError('datafile'))", "", {}},
        {"absolute.json", value, "x", "", {}},
        {"parent.json", value, "x", "", {}},
        {"broken.json", value, "x", "", {}},
        {"missingdata.json", notFound, "x", "", {}},
        {"CAPS.JSON", none, "<no error>", ".JSON" + suffixWarning, {}},
        {"CAPS.SRAM", none, "<no error>", ".SRAM" + suffixWarning, {}},
        {"short.sram", none, "<no error>", "文件大小异常，格式有误", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        FakeBoard fake;
        auto b = board(fake);
        // Channel 2 with ping-pong 1, the same bank as "v7 ch2 bank" in AddressWords, whose first
        // word is 00a0.
        const std::string err = c.error([&] { b->writeSram(dir / c.file, 2, 1); });
        if (c.text == "x")
            EXPECT_FALSE(selka::testing::isMarker(err)) << err;
        else
            EXPECT_EQ(err, c.text);
        EXPECT_EQ(moduleWarnings(), c.warning.empty() ? "" : "warning|" + c.warning + "\n");
        const auto packets = sent(*b, fake);
        if (c.content) {
            EXPECT_EQ(words(packets).substr(0, 4), "00a0") << "channel 2, pong bank";
            EXPECT_EQ(joinedData(packets), cat({Bytes(1024, 0), *c.content}));
        } else {
            EXPECT_TRUE(packets.empty());
        }
        // Every case that warns also logs exactly one board error for channel 2.
        if (!c.warning.empty()) {
            ASSERT_EQ(errors().size(), 1u);
            EXPECT_TRUE(errors()[0].starts_with("Write sram file to awg-host-ch-2 failed, because of ")) << errors()[0];
        } else {
            EXPECT_TRUE(errors().empty());
        }
        log.take();
    }
}

TEST_F(ImageFilesTest, SramPairWrittenBySramImage) {
    // An image with a 600-sample wave at 2e9 is written as a description and data pair. Reading it
    // back through the board sends the same bytes as getSramContent, behind the prefix.
    sram::Sram image(2e9, 4e-9);
    image.addWave(std::make_shared<wave::SampleWaver>(std::vector<double>(600, 0.25), wave::SampleWaverOptions{.name = "w"}), 1);
    image.writeSram(dir / "prog.json");
    FakeBoard fake;
    auto b = board(fake);
    b->writeSram(dir / "prog.json");
    EXPECT_EQ(joinedData(sent(*b, fake)), cat({Bytes(1024, 0), image.getSramContent()}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(ImageFilesTest, JumpTableFiles) {
    // The table is built under a v7 configuration; each board() call later sets its own.
    setConfig({{"version", "v7"}});
    seqtable::Seqtable table;
    // One idle entry gives 592 bytes, the 16-byte head plus one 576-byte block.
    table.append(table.idle(5));
    table.writeSeqtable(dir / "prog.jt");
    const Bytes content = table.getSeqtableContent();
    ASSERT_EQ(content.size(), 592u);
    // head.jt holds only the 16-byte head. The files of 0, 15 and 17 bytes have invalid sizes, and
    // prog.JT has the right size but an upper-case suffix.
    selka::testing::writeFile(dir / "head.jt", std::string(16, '\0'));
    for (int n : {0, 15, 17}) selka::testing::writeFile(dir / fmt::format("size{}.jt", n), std::string(n, '\0'));
    selka::testing::writeFile(dir / "prog.JT", std::string(592, '\0'));

    struct Case {
        const char* file;
        std::int64_t adstart;
        std::string words;
        std::string warning;
        std::string info;
    } cases[] = {
        {"prog.jt", 64, "4040", "", "Write jump table to awg-host=ch-1, total 128 opts"},
        {"head.jt", 0, "", "", "Write jump table to awg-host=ch-1, total 0 opts"},
        {"size0.jt", 0, "", "文件大小异常，格式有误", ""},
        {"size15.jt", 0, "", "文件大小异常，格式有误", ""},
        {"size17.jt", 0, "", "文件大小异常，格式有误", ""},
        {"prog.JT", 0, "", ".JT文件类型不匹配，请使用.jt文件", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        FakeBoard fake;
        auto b = board(fake);
        // prog.jt from entry 64 goes out with word 40 40 and a total of 64 + 64 = 128. head.jt
        // sends no block but still logs 0 opts. Each invalid file warns and logs one error without
        // throwing.
        EXPECT_NO_THROW(b->writeSeqTable(dir / c.file, 1, std::nullopt, c.adstart));
        EXPECT_EQ(moduleWarnings(), c.warning.empty() ? "" : "warning|" + c.warning + "\n");
        const auto packets = sent(*b, fake);
        EXPECT_EQ(words(packets), c.words);
        if (!packets.empty()) {
            // Only prog.jt sends anything, and its block must equal the table's content.
            EXPECT_EQ(joinedData(packets), content);
        }
        EXPECT_EQ(infos(), c.info.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.info});
        EXPECT_EQ(errors().size(), c.warning.empty() ? 0u : 1u);
        log.take();
    }
}

TEST_F(ImageFilesTest, MissingFilesAndChannels) {
    FakeBoard fake;
    auto b = board(fake);
    selka::testing::writeFile(dir / "ok.sram", std::string(1024, '\0'));
    selka::testing::writeFile(dir / "ok.jt", std::string(16, '\0'));
    // A missing file raises FileExistsError with the given text, and channel 4 is refused for both
    // kinds of file.
    EXPECT_EQ(errorOf<FileExistsError>([&] { b->writeSram(dir / "none.sram", 9); }), "无法找到指定的Sram文件");
    EXPECT_EQ(errorOf<FileExistsError>([&] { b->writeSeqTable(dir / "none.jt", 9); }), "无法找到指定的Jump table文件");
    EXPECT_EQ(errorOf<ValueError>([&] { b->writeSram(dir / "ok.sram", 4); }), "通道设置错误，值需为0-3的整型");
    EXPECT_EQ(errorOf<ValueError>([&] { b->writeSeqTable(dir / "ok.jt", 4); }), "通道设置错误，值需为0-3的整型");
    EXPECT_THROW(JTreader(dir / "none.txt"), FileNotFoundError) << "the size is taken before the suffix";
    EXPECT_THROW(SRAMreader(dir / "none.sram"), FileNotFoundError);
    // None of these calls reaches a warning, and nothing leaves the board.
    EXPECT_EQ(moduleWarnings(), "");
    EXPECT_TRUE(sent(*b, fake).empty());
}

TEST(FileSuffix, LastComponentFromItsLastDot) {
    // The suffix comes from the last dot of the last path component. ".jt" and "..jt" have none,
    // "x/..a.jt" has ".jt", a dot in a directory name does not count, "x." gives ".", and case is
    // kept.
    const std::pair<const char*, const char*> cases[] = {
        {"a.json", ".json"}, {"d/a.tar.json", ".json"}, {".jt", ""},      {"..jt", ""}, {"x/..a.jt", ".jt"},
        {"dir.d/x", ""},     {"x.", "."},               {"a.JSON", ".JSON"}, {"", ""},
    };
    for (const auto& [name, suffix] : cases) EXPECT_EQ(fileSuffix(name), suffix) << name;
}

// ---------------------------------------------------------------- filters

// A FIR command: channel in byte 0, tap j as a 24-bit field at 2 + 4j.
Bytes firCommand(int channel, const std::vector<std::int64_t>& taps) {
    // A command is 294 bytes. Each tap is cast to uint32 and its low three bytes are written
    // little-endian, so -2 becomes fe ff ff, and the fourth byte stays 0.
    Bytes out(294, 0);
    out[0] = static_cast<std::uint8_t>(channel);
    for (std::size_t j = 0; j < taps.size(); ++j) {
        const auto v = static_cast<std::uint32_t>(taps[j]);
        for (int k = 0; k < 3; ++k) out[2 + 4 * j + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return out;
}

// Tap i is worth i + 1, odd taps negative, in units of 2^-20.
std::int64_t tapValue(std::size_t i) {
    // i = 0 gives 1, i = 1 gives -2 and i = 2 gives 3.
    const auto v = static_cast<std::int64_t>(i + 1);
    return i % 2 ? -v : v;
}

TEST_F(VornfpgaTest, FirTapsArePaddedAndReversed) {
    // With fewer than 65 taps, the board prints a notice and the count 65 to the given stream.
    const std::string padded = "coe_array长度不足65个系数，向后补0\n65\n";
    auto taps = [](std::size_t n) {
        std::vector<double> t;
        // Dividing by 2^20 lets the board's scaling give back exactly tapValue(i).
        for (std::size_t i = 0; i < n; ++i) t.push_back(static_cast<double>(tapValue(i)) / 1048576.0);
        return t;
    };
    auto reversed = [](std::size_t n) {
        std::vector<std::int64_t> q(65, 0);
        // Tap i lands at 64 - i, so the zeros added for missing taps end up at the front of the
        // command.
        for (std::size_t i = 0; i < n; ++i) q[64 - i] = tapValue(i);
        return q;
    };
    struct Case {
        std::size_t n;
        std::string printed;
    } cases[] = {{0, padded}, {1, padded}, {64, padded}, {65, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        FakeBoard fake;
        auto b = board(fake);
        std::ostringstream out;
        b->fir_filter_coe_load(3, taps(c.n), out);
        EXPECT_EQ(out.str(), c.printed);
        const auto packets = sent(*b, fake);
        EXPECT_EQ(packets, std::vector<Bytes>{firCommand(3, reversed(c.n))});
        EXPECT_EQ(infos(), std::vector<std::string>{"Send fircoeffs option to awg-host ch-3"});
        log.take();
    }
    // 64 taps: the appended zero is tap 0 of the command, the first tap is tap 64.
    FakeBoard fake;
    auto b = board(fake);
    std::ostringstream out;
    std::vector<double> t(64, 0.0);
    // 1.0 is 2^20 units, that is 0x100000, which goes out as 00 00 10.
    t[0] = 1.0;
    b->fir_filter_coe_load(0, t, out);
    const Bytes cmd = sent(*b, fake).at(0);
    EXPECT_EQ(toHex(ByteView(cmd).subspan(2, 3)), "000000");
    EXPECT_EQ(toHex(ByteView(cmd).subspan(2 + 4 * 64, 3)), "000010");
}

TEST_F(VornfpgaTest, RefusedFirLoadsSendNothing) {
    FakeBoard fake;
    auto b = board(fake);
    std::ostringstream out;
    // More than 65 taps, channel 4, and a tap of 100.0 out of range are each refused. None of them
    // prints to `out`.
    EXPECT_EQ(errorOf<ValueError>([&] { b->fir_filter_coe_load(0, std::vector<double>(66, 0.0), out); }),
              "滤波器参数数组设置错误，长度需<=65");
    EXPECT_EQ(errorOf<ValueError>([&] { b->fir_filter_coe_load(4, std::vector<double>(65, 0.0), out); }),
              "通道设置错误，值需为0-3的整型");
    std::vector<double> bad(65, 0.5);
    bad[40] = 100.0;
    EXPECT_THROW(b->fir_filter_coe_load(1, bad, out), ValueError);
    EXPECT_EQ(out.str(), "");
    // An all-zero command shows that nothing of the refused calls remains in it.
    b->fir_filter_coe_load(0, std::vector<double>(65, 0.0), out);
    EXPECT_EQ(sent(*b, fake), std::vector<Bytes>{Bytes(294, 0)}) << "nothing of the refused taps remains";
}

TEST_F(VornfpgaTest, IirSections) {
    FakeBoard fake;
    auto b = board(fake);
    // Byte 0 is 1 | 3 << 2 = 0x0d. The coefficients are scaled by 2^28 into 32-bit little-endian
    // words: -8.0 gives -2^31, that is 00 00 00 80; 0.5 gives 2^27, that is 00 00 00 08; and -0.25
    // gives -2^26, that is 00 00 00 fc.
    b->iir_filter_coe_load(1, 3, -8.0, 0.5, -0.25);
    // Raw words skip the scaling. Byte 0 is 3 | 10 << 2 = 0x2b, -1 goes out as ff ff ff ff, and
    // 0x7fffffff as ff ff ff 7f.
    b->_load_iir_filter(3, 10, 1, -1, 0x7fffffff);
    b->iir_filter_coe_load(0, 1, 0.5 / 268435456.0, 1.5 / 268435456.0, 0.0);  // halves to even: 0 and 2
    EXPECT_EQ(sent(*b, fake), (std::vector<Bytes>{
                                  fromHex("0d 00 00000080 00000008 000000fc"),
                                  fromHex("2b 00 01000000 ffffffff ffffff7f"),
                                  fromHex("04 00 00000000 02000000 00000000"),
                              }));
    EXPECT_EQ(infos().front(), "Send iircoeffs option to awg-host ch-1 filternum-3");
}

TEST_F(VornfpgaTest, RefusedIirSectionsSendNothing) {
    // Only sections 1-10 are accepted; 0 and 11 are refused with empty text. When b0 and a1 are
    // both out of range, b0 is reported. A raw b1 word of 2^33 is too large.
    struct Case {
        const char* what;
        std::function<void(vornfpga&)> call;
        std::string error;
    } cases[] = {
        {"b0 8.0", [](vornfpga& b) { b.iir_filter_coe_load(0, 1, 8.0, 0, 0); }, "coe_b0设置错误，值需为(-8.000 , 8.000)的浮点型"},
        {"b1 8.0", [](vornfpga& b) { b.iir_filter_coe_load(0, 1, 0, 8.0, 0); }, "coe_b1设置错误，值需为(-8.000 , 8.000)的浮点型"},
        {"a1 8.0", [](vornfpga& b) { b.iir_filter_coe_load(0, 1, 0, 0, 8.0); }, "coe_a1设置错误，值需为(-8.000 , 8.000)的浮点型"},
        {"b0 and a1 10.0", [](vornfpga& b) { b.iir_filter_coe_load(0, 1, 10.0, 0, 10.0); },
         "coe_b0设置错误，值需为(-8.000 , 8.000)的浮点型"},
        {"section 0", [](vornfpga& b) { b.iir_filter_coe_load(0, 0, 0, 0, 0); }, ""},
        {"section 11", [](vornfpga& b) { b.iir_filter_coe_load(0, 11, 0, 0, 0); }, ""},
        {"channel 4 of 4", [](vornfpga& b) { b.iir_filter_coe_load(4, 1, 0, 0, 0); }, "通道设置错误，值需为0-3的整型"},
        {"b1 word too large", [](vornfpga& b) { b._load_iir_filter(2, 1, 5, std::int64_t{1} << 33, 0); }, "值超出范围"},
    };
    FakeBoard fake;
    auto b = board(fake);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorOf<selka::Error>([&] { c.call(*b); }), c.error);
    }
    // Channel 0, section 10 gives byte 0 = 10 << 2 = 0x28, with every coefficient zero.
    b->iir_filter_coe_load(0, 10, 0, 0, 0);
    EXPECT_EQ(sent(*b, fake), std::vector<Bytes>{image(14, {{0, "28"}})}) << "nothing of the refused sections remains";
}

// Byte 0 of a section is channel | section << 2: on an 8-channel board channel
// 5 section 2 would load channel 1 section 3.
TEST_F(VornfpgaTest, IirSectionsOnlyForChannelsZeroToThree) {
    FakeBoard fake;
    auto b = board(fake, "v5");
    const std::string err = "通道设置错误，值需为0-3的整型";
    EXPECT_EQ(errorOf<ValueError>([&] { b->iir_filter_coe_load(5, 2, 0.1, 0.1, 0.1); }), err);
    EXPECT_EQ(errorOf<ValueError>([&] { b->_load_iir_filter(5, 2, 1, 1, 1); }), err);
    EXPECT_EQ(errorOf<ValueError>([&] { b->_load_iir_filter(-1, 2, 1, 1, 1); }), err);
    // 1 | 3 << 2 = 0x0d, the same byte 0 as channel 1 section 3 in IirSections.
    b->_load_iir_filter(1, 3, 0, 0, 0);
    EXPECT_EQ(sent(*b, fake), std::vector<Bytes>{image(14, {{0, "0d"}})});
}

// ---------------------------------------------------------------- overflow reports

// An output stream written by the listener's thread while the test waits for its text.
class WatchedOutput : private std::streambuf {
public:
    // No put area is set, so every character written through `out` reaches overflow or xsputn.
    // Each call appends under the mutex and wakes the waiters.
    WatchedOutput() : out(this) {}
    std::ostream out;

    // Counts the newlines in the text so far and gives up with false after 5 s.
    bool waitForLines(std::size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(5),
                            [&] { return static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n')) >= n; });
    }
    // Splits the text under the lock, since the listener thread may still be writing.
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        std::vector<std::string> result;
        std::istringstream in(text_);
        for (std::string l; std::getline(in, l);) result.push_back(l);
        return result;
    }

private:
    // An eof argument adds no text and is returned as it came.
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            const char ch = traits_type::to_char_type(c);
            xsputn(&ch, 1);
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        {
            std::lock_guard lock(mu_);
            text_.append(s, static_cast<std::size_t>(n));
        }
        // Waiters are woken after the lock is released, so they can take it at once.
        cv_.notify_all();
        return n;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;
};

TEST_F(VornfpgaTest, OverflowReportsArePrintedUntilStopped) {
    const std::string stars(27, '*');
    FakeBoard fake;
    auto b = board(fake);
    // The short wait makes the listener's receive return often, so it notices the stop request
    // soon.
    link(*b).timeout = 0.05;  // quiet waits end often
    // Datagrams sent to the board's local port before the listener starts wait in the socket
    // buffer. The empty report and the 70 0xff bytes print nothing.
    const auto port = static_cast<std::uint16_t>(link(*b).local_port());
    fake.send_to("127.0.0.1", port, overflowReport(0x00, 0x00));  // no flag: nothing printed
    fake.send_to("127.0.0.1", port, Bytes(70, 0xff));              // not a report
    fake.send_to("127.0.0.1", port, overflowReport(0x01, 0x00));
    fake.send_to("127.0.0.1", port, overflowReport(0x40, 0x82));

    WatchedOutput w;
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::jthread listener([&](std::stop_token st) { b->recv_overflow(st, w.out); });
    // 2 banner lines, 5 lines for the report naming one channel condition, and 7 for the report
    // naming three.
    ASSERT_TRUE(w.waitForLines(2 + 5 + 7));
    listener.request_stop();
    listener.join();

    const auto lines = w.lines();
    const std::vector<std::string> want = {
        stars,
        "正在监听AWG输出波形的溢出情况...",
        stars,
        "出现溢出情况！请降低输入波形的幅度！",
        "<time>",
        "channel-0 IIR滤波后正幅度溢出，即FPGA IIR滤波计算后的DAC数据大于7FFF",
        stars,
        stars,
        "出现溢出情况！请降低输入波形的幅度！",
        "<time>",
        "channel-3 IIR滤波后正幅度溢出，即FPGA IIR滤波计算后的DAC数据大于7FFF",
        "channel-0 FIR滤波后负幅度溢出，即FPGA FIR滤波计算后的DAC数据小于8000",
        "channel-3 FIR滤波后负幅度溢出，即FPGA FIR滤波计算后的DAC数据小于8000",
        stars,
    };
    ASSERT_EQ(lines.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i] != "<time>") {
            EXPECT_EQ(lines[i], want[i]) << i;
            continue;
        }
        // The time line holds seconds since the epoch with a fraction. It must fall between 1 s
        // before the start and 60 s after it.
        EXPECT_NE(lines[i].find('.'), std::string::npos) << lines[i];
        const double t = std::stod(lines[i]);
        EXPECT_GE(t, before - 1);
        EXPECT_LE(t, before + 60);
    }
}

TEST_F(VornfpgaTest, OverflowListenerEndsOnStopOrLinkError) {
    FakeBoard fake;
    auto b = board(fake);
    std::stop_source stopped;
    // With the stop already requested, the listener prints its two banner lines and returns
    // without receiving.
    stopped.request_stop();
    std::ostringstream out;
    b->recv_overflow(stopped.get_token(), out);
    EXPECT_EQ(out.str(), std::string(27, '*') + "\n正在监听AWG输出波形的溢出情况...\n");

    // Once the link is closed, the receive raises ConnectionError, which ends the listener even
    // under a default token that never stops.
    b->close();
    EXPECT_THROW(b->recv_overflow({}, out), ConnectionError);
}

}  // namespace
