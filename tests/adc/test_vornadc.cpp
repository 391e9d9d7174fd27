// The digitizer board object against a fake digitizer on loopback UDP:
// construction per version, status and reset requests, raw, averaged and
// demodulated captures end to end, mixing-table and feedback uploads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "adc/adc_test_util.hpp"
#include "adc/vornadc.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/udplink.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/fake_board.hpp"
#include "fixtures/log_capture.hpp"

using namespace selka;
using namespace selka::adc;
using namespace selka::infrastructure;
using selka::adctest::image;
using selka::testing::errorOf;
using selka::testing::FakeBoard;
using selka::testing::LogCapture;
using selka::testing::Reply;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The host name under which board() registers the configuration. Error messages carry it in
// brackets.
const std::string kHost = "adc-host";

// Sample s of a capture as the fake board sends it: a signed 16-bit value.
std::int16_t sampleAt(std::size_t s) { return static_cast<std::int16_t>(static_cast<int>(s * 37 % 65536) - 32768); }

// `count` result packets of `samples` samples each, numbering from sample 0;
// `numbered` puts each packet's 2-byte number in front.
std::vector<Bytes> resultPackets(std::size_t count, std::size_t samples, bool numbered) {
    std::vector<Bytes> out;
    for (std::size_t p = 0; p < count; ++p) {
        Bytes b;
        // The packet number goes high byte first, as the samples do.
        if (numbered) b = {static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
        for (std::size_t i = 0; i < samples; ++i) {
            // Samples are numbered across packets, so packet p continues where packet p-1 stopped.
            // Each value is written as its 16-bit two's complement, high byte first.
            const auto v = static_cast<std::uint16_t>(sampleAt(p * samples + i));
            b.push_back(static_cast<std::uint8_t>(v >> 8));
            b.push_back(static_cast<std::uint8_t>(v));
        }
        out.push_back(std::move(b));
    }
    return out;
}

// One reply per packet, in the given order.
std::vector<Reply> replies(const std::vector<Bytes>& packets) {
    std::vector<Reply> out;
    for (const auto& p : packets) out.push_back({p});
    return out;
}

// The mode byte of a command, behind the channel word on "v5" boards.
int modeOf(ByteView d, bool v5) { return d.size() == (v5 ? 71u : 69u) ? d[v5 ? 2 : 0] : -1; }

// Builds board objects whose commands go to a fake board over loopback, and captures what they
// log.
class VornadcTest : public ::testing::Test {
protected:
    // board() sets a global config, so each test restores it on teardown.
    void TearDown() override { resetConfig(); }

    // Keys in entry replace or add to the loopback host entry, so a test can change the rate or
    // set the period to null. v5 boards also get a 4 ns clock period.
    std::unique_ptr<vornadc> board(const FakeBoard& fake, const std::string& version = "v3", json entry = {},
                                   const VornadcArgs& args = {}) {
        json host = {{"socket_type", "udplink"}, {"ip", "127.0.0.1"}, {"port", 0}, {"mac", "00:1a:2b:3c:4d:5e"},
                     {"netif_ip", "127.0.0.1"}};
        if (version == "v5") host["period"] = 4.0;
        if (entry.is_object()) host.update(entry);
        setConfig({{"version", version}, {"netif", "lo"}, {"netif_ip", "127.0.0.1"}, {"hosts", {{kHost, host}}}});
        auto b = std::make_unique<vornadc>(kHost, args, BoardOptions{.logger = log.logger});
        // Points the board's UDP link at the fake so that commands reach it. A reference
        // dynamic_cast throws std::bad_cast if the link is of another type.
        dynamic_cast<UDPLink&>(b->get_sock()).port = fake.port();
        return b;
    }
    // The payloads of every datagram the fake has received, in arrival order.
    static std::vector<Bytes> data(const FakeBoard& fake) {
        std::vector<Bytes> out;
        for (const auto& d : fake.received()) out.push_back(d.data);
        return out;
    }

    // Supplies the board's logger; log.at(level) lists what was logged at that level.
    LogCapture log;
};

// ------------------------------------------------------------ construction

TEST_F(VornadcTest, ConstructionPerVersion) {
    FakeBoard fake;
    auto v3 = board(fake);
    // With default arguments a v3 board has 2.56 samples per ns, a 4 ns period, 50 windows, 6
    // channels and a 4-worker executor.
    EXPECT_EQ(v3->sampling_rate, 2.56);
    EXPECT_EQ(v3->period, 4.0);
    EXPECT_EQ(v3->windowsnumber, 50);
    EXPECT_EQ(v3->channelnumber, 6);
    EXPECT_EQ(v3->demod_freq, 6.5);
    EXPECT_EQ(v3->demod_phase, 0.0);
    EXPECT_EQ(v3->window_len, 1000);
    EXPECT_EQ(v3->executor.max_workers(), 4u);
    EXPECT_EQ(v3->_raw_mode_data.size(), 6u);
    EXPECT_FALSE(v3->_demo_mode_data[5].has_value());
    EXPECT_EQ(v3->adc_settings.logger, log.logger);

    struct Case {
        const char* what;
        json entry;
        VornadcArgs args;
        double rate, period;
    };
    // The configured samplerate is in Hz and appears divided by 1e9, so 6.08e9 becomes 6.08, and
    // it overrides the argument. A rate of 0, or none at all, falls back to the argument. The
    // entry's period likewise overrides the argument, so 2.5 beats 4.0.
    const Case cases[] = {
        {"configured rate wins", {{"samplerate", 6.08e9}}, {.sampling_rate = 1.0, .period = 2.0}, 6.08, 4.0},
        {"rate 0 takes the argument", {{"samplerate", 0}}, {.sampling_rate = 1.5}, 1.5, 4.0},
        {"no rate takes the argument", {}, {.sampling_rate = 1.25}, 1.25, 4.0},
        {"period in nanoseconds as configured", {{"period", 2.5}}, {.period = 4.0}, 2.56, 2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto v5 = board(fake, "v5", c.entry, c.args);
        EXPECT_EQ(v5->sampling_rate, c.rate);
        EXPECT_EQ(v5->period, c.period);
        // v5 boards get 8 workers, against 4 on v3.
        EXPECT_EQ(v5->executor.max_workers(), 8u);
    }
    // With the period nulled, a v5 board refuses to be built, and the message names the config key
    // to set.
    EXPECT_EQ(errorOf<ValueError>([&] { board(fake, "v5", {{"period", nullptr}}); }),
              "[adc-host] no clock period configured (hosts.adc-host.period, nanoseconds)");
}

TEST_F(VornadcTest, ReadbackAndResetRequests) {
    std::atomic<int> answer = 72;
    // Only a request of at least 56 bytes that starts with 0 is answered, with `answer` bytes of
    // 0x11. That covers readbacks on v3, and on v5 behind the zero channel word.
    FakeBoard fake([&](ByteView d) -> std::vector<Reply> {
        if (d.size() >= 56 && d[0] == 0) return {{Bytes(static_cast<std::size_t>(answer.load()), 0x11)}};
        return {};
    });
    struct Case {
        std::string version, socket;
        std::int64_t readdata;
        Bytes request;
        std::size_t reply;
    };
    // A readback is 56 zero bytes, or 58 on v5 behind a zero channel word. readdata 1 on v5 sets
    // byte 3, the first byte after the word plus one. readdata 7 on v7 sets byte 1 of a 56-byte
    // request with no word.
    const Case cases[] = {
        {"v3", "udplink", 0, Bytes(56, 0), 72},
        {"v5", "udplink", 0, Bytes(58, 0), 72},
        {"v5", "udplink", 1, image(58, {{3, "01"}}), 72},
        {"v7", "udplink", 7, image(56, {{1, "01"}}), 72},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " readdata " + std::to_string(c.readdata));
        auto b = board(fake, c.version, {{"socket_type", c.socket}});
        const auto before = fake.received().size();
        const auto reply = b->readback(1.0, c.readdata);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->size(), c.reply);
        EXPECT_EQ(fake.received().at(before).data, c.request);
        b->reset();
        // Two datagrams have arrived since `before`: the readback, then the reset.
        ASSERT_TRUE(fake.wait_for(before + 2));
        EXPECT_EQ(fake.received().at(before + 1).data, image(56, {{0, "01"}})) << "no prefix, also on v5";
    }
    EXPECT_EQ(log.at("info").front(), "Send readback option to adc-host");
    EXPECT_EQ(log.at("info").at(1), "Send reset option to adc-host");
    answer = 70;  // a 70-byte reply is not the reply of a UDP-link board
    auto b = board(fake, "v3");
    // A reply of the wrong length is not accepted, so readback returns nothing once its 0.3 s
    // timeout passes.
    EXPECT_FALSE(b->readback(0.3));
}

// ------------------------------------------------------ raw and averaged

TEST_F(VornadcTest, RawCaptureEndToEndAtTheBoardsRate) {
    // The worked example: start delay 100 ns, width 1000 ns, 32 packets.
    for (const std::string version : {"v3", "v5"}) {
        SCOPED_TRACE(version);
        const bool v5 = version == "v5";
        // v5 packets carry numbers and are shuffled with a fixed seed, so the assembled array
        // shows that the board orders them by number. v3 packets come in order and have no
        // numbers.
        auto packets = resultPackets(32, 640, v5);
        if (v5) std::shuffle(packets.begin(), packets.end(), std::mt19937(3));
        // The fake answers only the raw command (mode 7), and it sends all 32 packets at once.
        FakeBoard fake([&](ByteView d) { return modeOf(d, v5) == 7 ? replies(packets) : std::vector<Reply>{}; });
        auto b = board(fake, version);
        const Array raw = b->raw_mode(100, 1000, 3);
        // At the 4 ns period, 100 ns and 1000 ns become 25 (0019) and 250 (00FA). n and the
        // trigger count are 1, and channel 3 does not appear in the 69 bytes.
        const Bytes command = image(69, {{0, "07 0019 01 0001 00FA"}});
        Bytes want = command;
        // On v5 the channel goes in front as a word, low byte first: 03 00.
        if (v5) want.insert(want.begin(), {3, 0});
        EXPECT_EQ(data(fake).at(0), want);
        // 32 packets of 640 samples are 20480 samples, which make 8 rows of 2560 time steps.
        ASSERT_EQ(raw.shape(), (Array::Shape{8, 2560})) << "1000 ns at 2.56 samples per ns";
        // Sample 8k + c lands at row c, step k, so eight consecutive samples form one time step.
        // Since 640 samples are 80 steps, steps 79 and 80 straddle the first packet boundary.
        for (const auto& [c, k] : {std::pair{0, 0}, {7, 0}, {3, 79}, {5, 80}, {7, 2559}})
            EXPECT_EQ(raw(c, k), sampleAt(static_cast<std::size_t>(8 * k + c))) << c << "," << k;
        EXPECT_EQ(log.at("info").back(), "Send raw_mode adc registry option to adc-host");
    }
}

TEST_F(VornadcTest, AveragedCaptureEndToEnd) {
    // 10 unnumbered packets of 512 samples, as a v3 board sends them.
    const auto packets = resultPackets(10, 512, false);
    FakeBoard fake([&](ByteView d) { return modeOf(d, false) == 3 ? replies(packets) : std::vector<Reply>{}; });
    auto b = board(fake);
    const Array avg = b->avg_mode(0, 200, 2000, 200);
    // Start 0, n 200 as C8, trigger count 200 as 00C8, and width 2000 ns / 4 = 500 as 01F4.
    EXPECT_EQ(data(fake).at(0), image(69, {{0, "03 0000 C8 00C8 01F4"}}));
    // 2000 ns at 2.56 is 5120 points: the 10 packets laid end to end.
    ASSERT_EQ(avg.shape(), (Array::Shape{5120}));
    EXPECT_EQ(avg(5119), sampleAt(5119));
    EXPECT_EQ(log.at("info").back(), "Send average_mode adc registry option to adc-host");
}

TEST_F(VornadcTest, CommandFieldsAndRefusals) {
    FakeBoard fake;
    auto b = board(fake, "v5");
    // raw_mode_reg(5, 1, 1001, 1, 2) gives channel 2 as 02 00, start 5/4 = 1.25 rounded up to 2, n
    // 1, trigger count 1, and width 1001/4 = 250.25 rounded up to 251 (00FB). avg_mode_reg gives
    // channel 1, start 4/4 = 1, n 4 and trigger count 3.
    b->raw_mode_reg(5, 1, 1001, 1, 2);
    b->avg_mode_reg(4, 3, 0, 4, 1);
    ASSERT_TRUE(fake.wait_for(2));
    EXPECT_EQ(data(fake).at(0), image(71, {{0, "02 00 07 0002 01 0001 00FB"}}));
    EXPECT_EQ(data(fake).at(1), image(71, {{0, "01 00 03 0001 04 0003 0000"}}));
    // Channel 256 does not fit the channel word and raises OverflowError. n 256 raises the
    // builder's AssertionError, and the builder is left zeroed.
    EXPECT_EQ(errorOf<OverflowError>([&] { b->raw_mode_reg(0, 1, 8, 1, 256); }), "int too big to convert");
    EXPECT_EQ(errorOf<AssertionError>([&] { b->avg_mode_reg(0, 1, 8, 256); }), "值超出范围(0~255)");
    EXPECT_EQ(b->adc_regbank.payload, Bytes(69, 0));
    // A zero period makes the conversion from ns to clocks divide by zero.
    b->period = 0;
    EXPECT_EQ(errorOf<ZeroDivisionError>([&] { b->raw_mode_reg(0, 1, 8, 1); }), "float division by zero");
    // The reset is only the third datagram, so none of the refused commands was sent.
    b->reset();
    ASSERT_TRUE(fake.wait_for(3));
    EXPECT_EQ(data(fake).size(), 3u) << "nothing refused went out";
}

TEST_F(VornadcTest, ShortCapturesFailWithTheirCounts) {
    std::vector<Bytes> raw = resultPackets(4, 640, true);
    raw[3] = raw[1];  // numbers 0, 1, 2, 1: one number absent
    std::vector<Bytes> avg = resultPackets(2, 512, false);
    FakeBoard fake([&](ByteView d) {
        // v5 raw commands are 71 bytes with the mode at byte 2; v3 averaged commands are 69 bytes
        // with the mode at byte 0.
        if (d.size() == 71 && d[2] == 7) return replies(raw);
        if (d.size() == 69 && d[0] == 3) return replies(avg);
        return std::vector<Reply>{};
    });
    auto v5 = board(fake, "v5");
    // 100 ns is 256 steps of 8 samples, or 2048 samples, which need 4 packets of 640. The message
    // reports the run the numbers cover and the repeat.
    EXPECT_EQ(errorOf<ValueError>([&] { v5->raw_mode(0, 100, 0, 0.5); }),
              "[adc-host] raw_mode_receive: 4 consecutive packet numbers expected (0..3), received 0..2, repeated 1");
    auto v3 = board(fake, "v3");
    // 1000 ns at 2.56 is 2560 points, which need 5 packets of 512, but only 2 came.
    EXPECT_EQ(errorOf<ValueError>([&] { v3->avg_mode(0, 1, 1000, 1, 0, 0.5); }),
              "[adc-host] avg_mode_receive: 5 packets expected, only 2 received");
    // A send that failed is raised ahead of the shortfall it caused.
    EXPECT_EQ(errorOf<AssertionError>([&] { v3->avg_mode(0, 1, 1000, 256, 0, 0.3); }), "值超出范围(0~255)");
}

// A link whose sends fail and whose receives get nothing.
class DeadLink : public Link {
public:
    // Every send fails with ConnectionError. A single receive gets nothing, and a batch receive
    // gets an empty batch with count 0.
    void send(ByteView, const SendArgs&) override { throw ConnectionError("the link is down"); }
    std::optional<Bytes> recv_by_type(std::size_t, std::optional<double>) override { return std::nullopt; }
    std::optional<BatchResult> recv_batch_by_type(std::size_t, int, std::optional<double>) override {
        return BatchResult{{}, 0};
    }
    void close() override {}
    std::string_view link_name() const override { return "DeadLink"; }
};

TEST_F(VornadcTest, RefusedCommandsRaiseBeforeTheReceiveStarts) {
    FakeBoard fake;
    auto b = board(fake, "v5");
    const ChannelMap<MixingTables> tables{{0, {MixingTable(4, {1, -1})}}};
    const ChannelMap<DmoSettings> windows{{0, {{0, 400}}}};
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    // Each receive would wait 5 s for packets that never come.
    const Case cases[] = {
        {"averaging count past its byte", [&] { b->avg_mode(0, 1000, 2000, 1000, 0, 5.0); }, "值超出范围(0~255)"},
        {"raw width past its two bytes", [&] { b->raw_mode(0, 4 * 70000, 0, 5.0); }, "值超出范围(0~65535)"},
        {"raw channel past its word", [&] { b->raw_mode(0, 100, 256, 5.0); }, "int too big to convert"},
        {"demodulation: trigger count past its four bytes",
         [&] { b->demodulation_mode(tables, {{0, 0.0}}, std::int64_t{1} << 33, windows, 1, {.timeout = 5.0}); },
         "值超出范围"},
        {"demodulation: channel 5's start delay past its two bytes",
         [&] { b->demodulation_mode(tables, {{0, 0.0}, {5, 4e6}}, 2, windows, 1, {.timeout = 5.0}); },
         "值超出范围(0~65535)"},
        {"demodulation: 21 mixing tables",
         [&] { b->demodulation_mode({{0, MixingTables(21)}}, {{0, 0.0}}, 2, windows, 1, {.timeout = 5.0}); },
         "[adc-host] write_mixtable: 21 tables given, the board holds at most 20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case asks for a 5 s timeout, so raising in under 2 s means the refusal came before
        // any receive.
        const auto began = std::chrono::steady_clock::now();
        try {
            // Worked limits: 4 × 70000 ns is 70000 clocks, past 2 bytes; channel 5's 4e6 ns is 1e6
            // clocks, past 65535; 2^33 triggers pass 4 bytes. The channel-5 case fails even though
            // channel 0's tables and windows are valid.
            c.call();
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << "raised without receiving";
    }
    b->reset();
    ASSERT_TRUE(fake.wait_for(1));
    // Only the reset reached the fake, so no mixing piece, window table or command of the refused
    // captures went out.
    EXPECT_EQ(fake.received().size(), 1u) << "nothing of the refused captures went out";

    // A send that fails at the link is still raised ahead of the shortfall it causes.
    b->_sock = std::make_unique<DeadLink>();
    // With DeadLink, the send's ConnectionError comes out rather than a shortfall message from the
    // empty receive.
    EXPECT_EQ(errorOf<ConnectionError>([&] { b->avg_mode(0, 1, 1000, 1, 0, 0.2); }), "the link is down");
    EXPECT_EQ(errorOf<ConnectionError>([&] { b->demodulation_mode(tables, {{0, 0.0}}, 2, windows, 1); }),
              "the link is down");
}

// A link that counts the calls it gets once closed; it answers nothing.
class ClosingLink : public Link {
public:
    // Sends are counted too, because after close nothing may reach the link.
    void send(ByteView, const SendArgs&) override { used(); }
    std::optional<Bytes> recv_by_type(std::size_t, std::optional<double>) override {
        used();
        return std::nullopt;
    }
    std::optional<BatchResult> recv_batch_by_type(std::size_t, int, std::optional<double>) override {
        used();
        return BatchResult{{}, 0};
    }
    std::size_t discard_by_type(std::size_t) override {
        used();
        return 0;
    }
    // close only marks the link; later calls still run, which lets the test count any that arrive.
    void close() override { closed = true; }
    std::string_view link_name() const override { return "ClosingLink"; }
    bool closed = false;
    // Calls received after close; the test expects none.
    int usedClosed = 0;

private:
    void used() {
        if (closed) ++usedClosed;
    }
};

// A capture that comes once close() has begun raises as the board base's own
// receives do, without calling the link: close() waits for it, and the link
// may not be closed yet, so a receive there could keep close() waiting.
TEST_F(VornadcTest, CapturesAfterCloseRaiseWithoutUsingTheLink) {
    FakeBoard fake;
    auto b = board(fake);
    auto owned = std::make_unique<ClosingLink>();
    ClosingLink& link = *owned;
    b->_sock = std::move(owned);
    // After close, every receive, discard and capture raises the same ConnectionError naming the
    // link.
    b->close();
    ASSERT_TRUE(link.closed);
    const std::function<void()> calls[] = {
        [&] { b->raw_mode_receive(1, 1000, 1, 0.1); },
        [&] { b->avg_mode_receive(1, 1000, 1, 0.1); },
        [&] { b->demodulation_mode_receive(2, 1, {.timeout = 0.1}); },
        [&] { b->discardDemodulationReplies(1); },
        [&] { b->raw_mode(0, 1000, 0, 0.1); },
        [&] { b->avg_mode(0, 1, 1000, 1, 0, 0.1); },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(errorOf<ConnectionError>(calls[i]), "ClosingLink is closed");
    }
    EXPECT_EQ(link.usedClosed, 0) << "no receive or discard reached the closed link";
}

TEST_F(VornadcTest, NumberedPacketsMustFormOneUnbrokenRun) {
    // Numbered "v5" packets: as many as counted is not enough, their numbers
    // must be consecutive, or one packet's samples would stand in another's place.
    const auto numbered = [](std::size_t samples, std::vector<unsigned> numbers) {
        // The packets keep their sample contents from resultPackets and get the given numbers
        // written over bytes 0 and 1, high byte first.
        std::vector<Bytes> out = resultPackets(numbers.size(), samples, true);
        for (std::size_t p = 0; p < out.size(); ++p) {
            out[p][0] = static_cast<std::uint8_t>(numbers[p] >> 8);
            out[p][1] = static_cast<std::uint8_t>(numbers[p]);
        }
        return out;
    };
    // count consecutive numbers, counting up from `from`.
    const auto run = [](unsigned from, unsigned count) {
        std::vector<unsigned> v(count);
        std::iota(v.begin(), v.end(), from);
        return v;
    };
    // gap is 0..30 and then 32: 32 numbers with 31 absent.
    auto gap = run(0, 31);
    gap.push_back(32);
    // wrapped is 65534, 65535 and then 0..29. These 32 numbers would be unbroken only if numbering
    // wrapped past 65535.
    auto wrapped = run(65534, 2);
    for (const unsigned n : run(0, 30)) wrapped.push_back(n);
    struct Case {
        const char* what;
        bool raw;
        std::vector<unsigned> numbers;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {"raw: 31 is absent, 32 came", true, gap,
         "[adc-host] raw_mode_receive: 32 consecutive packet numbers expected (0..31), received 0..30, 32"},
        {"raw: a run need not start at 0", true, run(7, 32), ""},
        {"raw: no wrap past 65535", true, wrapped,
         "[adc-host] raw_mode_receive: 32 consecutive packet numbers expected (0..31), received 0..29, 65534..65535"},
        {"averaged: 4 is absent, 5 came", false, {5, 1, 0, 3, 2},
         "[adc-host] avg_mode_receive: 5 consecutive packet numbers expected (0..4), received 0..3, 5"},
        {"averaged: a gap in the middle", false, {0, 1, 3, 4, 5},
         "[adc-host] avg_mode_receive: 5 consecutive packet numbers expected (0..4), received 0..1, 3..5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Raw captures take 640-sample packets, and 1000 ns needs 32 of them. Averaged captures
        // take 512-sample packets, and 1000 ns needs 5.
        const std::vector<Bytes> packets = numbered(c.raw ? 640 : 512, c.numbers);
        FakeBoard fake([&](ByteView d) {
            return modeOf(d, true) == (c.raw ? 7 : 3) ? replies(packets) : std::vector<Reply>{};
        });
        auto v5 = board(fake, "v5");
        const auto capture = [&] { return c.raw ? v5->raw_mode(0, 1000, 0, 2.0) : v5->avg_mode(0, 1, 1000, 1, 0, 2.0); };
        if (c.message.empty()) {
            const Array got = capture();
            // Only run(7, 32) is accepted, and packet 7 counts as the first.
            EXPECT_EQ(got(0, 0), sampleAt(0)) << "the lowest number comes first";
            EXPECT_EQ(got(7, 2559), sampleAt(8 * 2559 + 7));
        } else {
            EXPECT_EQ(errorOf<ValueError>(capture), c.message);
        }
    }
}

// ------------------------------------------------ packets of other captures

// A packet whose samples all hold `value`, behind its number `number` when it has one.
Bytes uniformPacket(std::size_t samples, std::int16_t value, std::optional<unsigned> number, std::size_t tail = 0) {
    Bytes b;
    if (number) b = {static_cast<std::uint8_t>(*number >> 8), static_cast<std::uint8_t>(*number)};
    for (std::size_t i = 0; i < samples; ++i) {
        // The high byte, then the low byte, of value's 16-bit two's complement.
        b.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
        b.push_back(static_cast<std::uint8_t>(value));
    }
    // tail zero bytes follow the samples.
    b.resize(b.size() + tail, 0);
    return b;
}

TEST_F(VornadcTest, APacketQueuedBeforeTheCommandNeverAnswersTheCapture) {
    // The fake answers capture k (from 3 on) with 4 packets; packet p holds
    // 100k + p in every sample and, on "v5", the number p. One late packet of
    // capture 2 (203, number 3) waits in the link before capture 3 is sent:
    // taken in place of capture 3's own packet 3 the numbers would still run
    // unbroken, and every later capture would be one packet behind.
    constexpr std::size_t kPackets = 4;
    struct Case {
        const char* what;
        std::string version;
        int mode;
        std::size_t samples;  // per packet
        bool numbered;
        std::size_t tail;     // bytes after the samples
        std::function<std::vector<double>(vornadc&)> capture;  // the value at each packet's place
    };
    const ChannelMap<MixingTables> tables{{0, {MixingTable(4, {1, -1})}}};
    const Case cases[] = {
        {"v5 raw", "v5", 7, 640, true, 0,
         [](vornadc& b) {
             // 100 ns is 2048 samples, or 4 packets. Each packet spans 80 time steps, so step 80p
             // is packet p's first.
             const Array r = b.raw_mode(0, 100, 0, 2.0);  // 4 packets of 80 time steps
             std::vector<double> v;
             for (std::size_t p = 0; p < kPackets; ++p) v.push_back(r(0, static_cast<std::ptrdiff_t>(80 * p)));
             return v;
         }},
        {"v5 averaged", "v5", 3, 512, true, 0,
         [](vornadc& b) {
             // 750 ns at 2.56 is 1920 points; 1920 / 512 = 3.75, which rounds up to 4 packets.
             // Point 512p is the first point of packet p.
             const Array r = b.avg_mode(0, 1, 750, 1, 0, 2.0);  // 4 packets of 512 points
             std::vector<double> v;
             for (std::size_t p = 0; p < kPackets; ++p) v.push_back(r(static_cast<std::ptrdiff_t>(512 * p)));
             return v;
         }},
        {"v3 averaged", "v3", 3, 512, false, 0,
         [](vornadc& b) {
             const Array r = b.avg_mode(0, 1, 750, 1, 0, 2.0);
             std::vector<double> v;
             for (std::size_t p = 0; p < kPackets; ++p) v.push_back(r(static_cast<std::ptrdiff_t>(512 * p)));
             return v;
         }},
        {"v5 demodulated: one packet per trigger, unnumbered", "v5", 5, 256, false, 64,
         [&](vornadc& b) {
             // One packet per trigger: kPackets triggers give 4 packets, and index m of the last
             // axis is packet m.
             const Array r = b.demodulation_mode(tables, {{0, 0.0}}, kPackets, {{0, {{0, 400}}}}, 1,
                                                 {.channel_cnt = 1, .timeout = 2.0});
             std::vector<double> v;
             for (std::size_t m = 0; m < kPackets; ++m) v.push_back(r(0, 0, 0, 0, static_cast<std::ptrdiff_t>(m)));
             return v;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool v5 = c.version == "v5";
        // The demodulated packet has two leading bytes that are no number.
        const auto packet = [&](std::int16_t value, unsigned p) {
            Bytes b = uniformPacket(c.samples, value, c.numbered ? std::optional<unsigned>(p) : std::nullopt, c.tail);
            // With 256 samples and a 64-byte tail, a demodulated packet is 2 + 512 + 64 = 578
            // bytes. That is the length one window of 16 frequencies for 8 channels gives on v5.
            if (c.mode == 5) b.insert(b.begin(), {0xee, 0xee});
            return b;
        };
        // Starts at 3, so capture k holds 100k + p and the stray 203 passes for packet 3 of
        // capture 2.
        std::atomic<int> capture = 3;
        FakeBoard fake([&](ByteView d) {
            std::vector<Reply> out;
            if (modeOf(d, v5) != c.mode) return out;
            // Each command of the tested mode counts as the next capture.
            const int k = capture++;
            for (unsigned p = 0; p < kPackets; ++p) out.push_back({packet(static_cast<std::int16_t>(100 * k + p), p)});
            return out;
        });
        auto b = board(fake, c.version);
        log.take();
        // Sent straight to the board's local port before any command, so it waits in the link as a
        // late packet.
        fake.send_to("127.0.0.1", static_cast<std::uint16_t>(dynamic_cast<UDPLink&>(b->get_sock()).local_port()),
                     packet(203, kPackets - 1));
        std::this_thread::sleep_for(100ms);  // let it arrive
        // Had the stray packet been taken, capture 3 would hold 203 where 303 belongs, and capture
        // 4 would be a packet behind. Both captures must match exactly.
        for (int k = 3; k <= 4; ++k) {
            SCOPED_TRACE(k);
            std::vector<double> want;
            for (unsigned p = 0; p < kPackets; ++p) want.push_back(100 * k + p);
            EXPECT_EQ(c.capture(*b), want);
        }
        // The board reports the dropped packet as a warning.
        const auto warnings = log.at("warning");
        EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                            "[adc-host] dropped 1 result packets that came before the capture"),
                  warnings.end());
    }
}

// A link that hands over one given batch to every receive.
class BatchLink : public Link {
public:
    // Every batch receive returns the whole stored batch, with its size as the count. Sends go
    // nowhere.
    explicit BatchLink(std::vector<Bytes> b) : batch(std::move(b)) {}
    std::vector<Bytes> batch;
    void send(ByteView, const SendArgs&) override {}
    std::optional<Bytes> recv_by_type(std::size_t, std::optional<double>) override { return std::nullopt; }
    std::optional<BatchResult> recv_batch_by_type(std::size_t, int, std::optional<double>) override {
        return BatchResult{batch, static_cast<int>(batch.size())};
    }
    void close() override {}
    std::string_view link_name() const override { return "BatchLink"; }
};

TEST_F(VornadcTest, PacketsShorterThanTheirKindAreRefused) {
    // Frame links match a reply by its length field alone: a cut frame's
    // payload is shorter than the field says.
    struct Case {
        const char* what;
        std::string version;
        std::size_t cut;  // packet 2's length
        std::function<void(vornadc&)> receive;
        std::string message;
    };
    const Case cases[] = {
        {"v5 raw: one byte, not even a whole number", "v5", 1, [](vornadc& b) { b.raw_mode_receive(1, 100, 1); },
         "[adc-host] raw_mode_receive: packet 2 has 1 of the 1282 bytes of its kind"},
        {"v5 averaged: no byte", "v5", 0, [](vornadc& b) { b.avg_mode_receive(1, 750, 1); },
         "[adc-host] avg_mode_receive: packet 2 has 0 of the 1026 bytes of its kind"},
        {"v3 averaged: its samples would shift the next packet's", "v3", 1000,
         [](vornadc& b) { b.avg_mode_receive(1, 750, 1); },
         "[adc-host] avg_mode_receive: packet 2 has 1000 of the 1024 bytes of its kind"},
        {"v3 demodulated", "v3", 83, [](vornadc& b) { b.demodulation_mode_receive(4, 1); },
         "[adc-host] demodulation_mode_receive: packet 2 has 83 of the 84 bytes of its kind"},
    };
    FakeBoard fake;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = board(fake, c.version);
        // Each packet is 2 + 1280 bytes, which is exactly a v5 raw packet. The expected lengths
        // are 1282 for v5 raw, 1026 for v5 averaged, 1024 for v3 averaged, and 84 for one v3
        // demodulated window (80 + 4). Only packet 2 is cut, so the error names it.
        std::vector<Bytes> batch = resultPackets(4, 640, true);
        batch[2].resize(c.cut);
        b->_sock = std::make_unique<BatchLink>(batch);
        EXPECT_EQ(errorOf<ValueError>([&] { c.receive(*b); }), c.message);
    }
}

// A link that reads replies of at most 4082 bytes (as the raw Ethernet link)
// and counts what it is asked to do.
class ShortLink : public BatchLink {
public:
    using BatchLink::BatchLink;
    void send(ByteView, const SendArgs&) override { ++sends; }
    // Counts receives, then passes on the stored batch.
    std::optional<BatchResult> recv_batch_by_type(std::size_t t, int n, std::optional<double> w) override {
        ++receives;
        return BatchLink::recv_batch_by_type(t, n, w);
    }
    std::size_t discard_by_type(std::size_t) override {
        ++discards;
        return 0;
    }
    // No reply longer than 4082 bytes can be read on this link.
    std::optional<std::size_t> longest_reply() const override { return 4082; }
    std::string_view link_name() const override { return "ShortLink"; }
    int sends = 0, receives = 0, discards = 0;
};

TEST_F(VornadcTest, ResultPacketsLongerThanTheLinkReadsAreRefusedFirst) {
    // 7 windows of 16 frequencies: 3650 bytes a packet; 8 windows: 4162.
    FakeBoard fake;
    // A v5 packet is windows × 16 × 8 × 4 + 66 bytes: 3584 + 66 = 3650 for 7 windows and 4096 + 66
    // = 4162 for 8.
    auto b = board(fake, "v5");
    auto owned = std::make_unique<ShortLink>(std::vector<Bytes>(2, Bytes(3650)));
    ShortLink& link = *owned;
    b->_sock = std::move(owned);
    EXPECT_EQ(b->demodulation_mode_receive(2, 7).shape(), (Array::Shape{7, 16, 8, 2, 2}));
    const std::string tooLong = "a result packet of 4162 bytes is longer than the 4082 bytes that ShortLink can read";
    EXPECT_EQ(errorOf<ValueError>([&] { b->demodulation_mode_receive(2, 8); }),
              "[adc-host] demodulation_mode_receive: " + tooLong);
    // checkDemodulationReply puts the given label, here IQ, in front of the message.
    EXPECT_EQ(errorOf<ValueError>([&] { b->checkDemodulationReply(8, 16, "IQ"); }), "[adc-host] IQ: " + tooLong);
    EXPECT_NO_THROW(b->checkDemodulationReply(7, 16, "IQ"));
    EXPECT_EQ(errorOf<ValueError>([&] {
                  // The full capture is refused by the same length check before anything is sent.
                  b->demodulation_mode({{0, {MixingTable(4, {1, -1})}}}, {{0, 0.0}}, 2, {{0, {{0, 400}}}}, 8);
              }),
              "[adc-host] demodulation_mode_receive: " + tooLong);
    EXPECT_EQ(link.receives, 1) << "only the capture that fits was received";
    EXPECT_EQ(link.discards, 0);
    EXPECT_EQ(link.sends, 0) << "the refused capture sent nothing";
}

// ---------------------------------------------------- mixing and feedback

TEST_F(VornadcTest, MixerTableCases) {
    FakeBoard fake;
    auto b = board(fake);
    struct Case {
        MixerTableArgs args;
        std::vector<std::int64_t> I, Q;
    };
    const Case cases[] = {
        {{0.25, 0.0, 4, 1.0}, {127, 0, -127, 0}, {0, -127, 0, 127}},
        {{0.0, 0.0, 3, 1.0}, {127, 127, 127}, {0, 0, 0}},
        {{0.125, 0.0, 2, 1.0}, {127, 89}, {0, -89}},  // 127 cos π/4 truncated, not rounded
    };
    for (const auto& c : cases) {
        const MixWaveform w = b->mixer_table(c.args);
        EXPECT_EQ(w.I, c.I);
        EXPECT_EQ(w.Q, c.Q);
    }
    EXPECT_EQ(b->mixer_table().I.size(), 2560u) << "the board's 1000 ns at 2.56";
    // Rate 1.0 over the board's 1000 ns gives 1000 samples.
    EXPECT_EQ(b->mixer_table({.demod_phase = 0.0, .sampling_rate = 1.0}).I.size(), 1000u);
    // 0.5 ns at rate 1 makes an empty table, which is refused with a ValueError.
    EXPECT_EQ(errorOf<ValueError>([&] { b->mixer_table({.window_len = 0.5, .sampling_rate = 1.0}); }),
              "zero-size array to reduction operation maximum which has no identity");
    EXPECT_EQ(errorOf<ZeroDivisionError>([&] { b->mixer_table({.sampling_rate = 0.0}); }), "float division by zero");

    const auto tables = vornadc::_generate_mixtable({{{1, 2}, {3, 4}}, {{}, {}}});
    EXPECT_EQ(tables, (std::vector<MixingTable>{{{1, 3}, {2, 4}}, {}}));
    EXPECT_TRUE(vornadc::_generate_mixtable({}).empty());
    EXPECT_EQ(errorOf<IndexError>([&] { vornadc::_generate_mixtable({{{1, 2}, {3}}}); }),
              "index 1 is out of bounds for axis 0 with size 1");
}

TEST_F(VornadcTest, MixingTablesGoOutInNumberedPieces) {
    FakeBoard fake;
    struct Case {
        std::string version;
        std::int64_t channel;
        std::string first, last;
    };
    const Case cases[] = {{"v5", 3, "6000", "6037"}, {"v6", 3, "0000", "0037"}};
    const MixingTable big(2560, {-1, 127});  // 5120 bytes: pieces 0 to 4 carry data
    // Each table slot goes out as 24 pieces of 1026 bytes, a 2-byte head and 1024 data bytes, so
    // two slots make 48. The head holds the piece index in bits 0 to 4 and the table index in bits
    // 5 to 12. On v5 it also holds the channel in the top 3 bits: 6000 is channel 3, table 0,
    // piece 0, and 6037 is table 1, piece 23. v6 leaves the channel out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto b = board(fake, c.version);
        const auto before = fake.received().size();
        b->write_mixtable({big, {}}, c.channel);
        ASSERT_TRUE(fake.wait_for(before + 48));
        const auto got = data(fake);
        ASSERT_EQ(got.size(), before + 48);
        EXPECT_EQ(toHex(ByteView(got[before]).first(2)), c.first);
        EXPECT_EQ(toHex(ByteView(got.back()).first(2)), c.last);
        for (std::size_t j = 0; j < 24; ++j) {
            const Bytes& p = got[before + j];
            ASSERT_EQ(p.size(), 1026u);
            const bool carries = j < 5;
            // Pieces 0 to 4 carry the 5120 bytes, starting with −1 as FF and ending with 127.
            // Later pieces, and all of the empty second table, are zeros.
            EXPECT_EQ(p[2], carries ? 0xFF : 0) << j;
            EXPECT_EQ(p[1025], carries ? 127 : 0) << j;
        }
        EXPECT_EQ(got.back(), image(1026, {{0, c.last}}));
    }
    auto v5 = board(fake, "v5");
    const auto before = fake.received().size();
    // The channel, the table count and each value are checked against 0..7, 20 and −128..127.
    EXPECT_EQ(errorOf<ValueError>([&] { v5->write_mixtable({{}}, 8); }),
              "[adc-host] write_mixtable: channel 8 is outside 0..7");
    EXPECT_EQ(errorOf<ValueError>([&] { v5->write_mixtable({{}}, -1); }),
              "[adc-host] write_mixtable: channel -1 is outside 0..7");
    EXPECT_EQ(errorOf<ValueError>([&] { v5->write_mixtable(MixingTables(21), 0); }),
              "[adc-host] write_mixtable: 21 tables given, the board holds at most 20");
    EXPECT_EQ(errorOf<ValueError>([&] { v5->write_mixtable({{{0, 1}}, {{128, 0}}}, 0); }),
              "[adc-host] write_mixtable: value 128 is outside -128..127");
    // 20 tables make 480 pieces. The first head reading 0000 shows that no refused upload sent a
    // piece before it.
    v5->write_mixtable(MixingTables(20), 0);
    ASSERT_TRUE(fake.wait_for(before + 480));
    EXPECT_EQ(toHex(ByteView(data(fake).at(before)).first(2)), "0000") << "nothing of the refused uploads went out";
}

TEST_F(VornadcTest, FeedbackTableBehindTheChannelWord) {
    FakeBoard fake;
    auto b = board(fake);
    // The 322 bytes are channel 7 as the word 07 00, then per entry 4 bytes, 4 bytes (−2 as
    // FFFFFFFE), 2, 2 and 4 bytes. That is 16 bytes each, with room for 20 entries, even on this
    // v3 board.
    b->write_feedback({1}, {-2}, {3}, {4}, {5}, 7);
    ASSERT_TRUE(fake.wait_for(1));
    EXPECT_EQ(data(fake).at(0), image(322, {{0, "0700 00000001 FFFFFFFE 0003 0004 00000005"}}));
    EXPECT_EQ(log.at("info").back(), "Send feedback option to adc-host");
    const std::vector<std::int64_t> ok(20, 0), many(21, 0);
    EXPECT_EQ(errorOf<ValueError>([&] { b->write_feedback(ok, ok, ok, ok, many); }), "dis_value 数量需要<=20");
    // Channel 8 raises an AssertionError with an empty message.
    EXPECT_EQ(errorOf<AssertionError>([&] { b->write_feedback(ok, ok, ok, ok, ok, 8); }), "");
    // The refusals leave the 320-byte table zeroed.
    EXPECT_EQ(b->adc_fbconfig.payload, Bytes(320, 0));
}

// ---------------------------------------------------------- demodulated

TEST_F(VornadcTest, DemodulationConfigurationPerForm) {
    FakeBoard fake;
    // The single window {0, 400} becomes delay 0 and length 400/4 = 100 (0064).
    const Bytes table = image(800, {{0, "00000000 0064"}});
    // A start of 100 ns is 25 (0019). M 1000 takes 4 bytes at offset 8, followed by the window
    // count 1.
    const Bytes command = image(69, {{0, "05 0019"}, {8, "000003E8 01"}});
    struct Case {
        const char* what;
        std::string version;
        std::int64_t windowsnumber;
        std::vector<Bytes> sent;
    };
    auto prefixed = [](Bytes b) {
        b.insert(b.begin(), {3, 0});
        return b;
    };
    const Case cases[] = {
        {"v5 table and command behind the channel word", "v5", 50, {prefixed(table), prefixed(command)}},
        {"v3 without channel words", "v3", 50, {table, command}},
        {"inline windows", "v5", 3, {prefixed(image(69, {{0, "05 0019"}, {8, "03E8 00000000 0064"}}))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With 50 windows the board sends the 800-byte table and then the command. With
        // windowsnumber 3 it sends only the old command, with M in 2 bytes and the window inline.
        auto b = board(fake, c.version, {}, {.windowsnumber = c.windowsnumber});
        const auto before = fake.received().size();
        b->demodulation_mode_reg(100, 1000, {{0, 400}}, {.channel = 3});
        ASSERT_TRUE(fake.wait_for(before + c.sent.size()));
        const auto got = data(fake);
        EXPECT_EQ(std::vector<Bytes>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()), c.sent);
    }
    auto v5 = board(fake, "v5");
    const auto before = fake.received().size();
    EXPECT_EQ(errorOf<AssertionError>([&] { v5->demodulation_mode_reg(100, 1000, {{0, 400}}, {.channel = 8}); }), "");
    // 70000 × 65536 is past the 4 bytes of M.
    EXPECT_EQ(errorOf<ValueError>([&] { v5->demodulation_mode_reg(100, 70000 * 65536LL, {{0, 400}}); }),
              "值超出范围");
    EXPECT_EQ(errorOf<ValueError>([&] { v5->demodulation_mode_reg(100, 1, {{-8, 400}}); }), "值超出范围");
    v5->reset();
    ASSERT_TRUE(fake.wait_for(before + 1));
    EXPECT_EQ(fake.received().size(), before + 1) << "a refused configuration sends no window table";

    // _wid_count counts windows of nonzero length, 2 of these 3. The packet count is triggers
    // times that: 5 × 2 = 10.
    EXPECT_EQ(vornadc::_wid_count({{0, 100}, {10, 0}, {20, 30}}), 2);
    EXPECT_EQ(vornadc::_total_pkts_count_to_receive(5, {{0, 100}, {10, 0}, {20, 30}}), 10);
    EXPECT_EQ(vornadc::_wid_count({}), 0);
}

TEST_F(VornadcTest, DemodulatedPacketsPerVersion) {
    // Packets answer a reset request; their length tells what the board object asked for.
    std::atomic<std::size_t> length = 0;
    // Each reset request gets 3 packets of `length` bytes, where byte i of packet m is (3i + m)
    // mod 256 after the cast.
    FakeBoard fake([&](ByteView d) {
        std::vector<Reply> out;
        if (d.size() == 56 && d[0] == 1)
            for (std::uint8_t m = 0; m < 3; ++m) {
                Bytes p(length);
                for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 3 + m);
                out.push_back({p});
            }
        return out;
    });
    // v5: 2 windows x 16 frequencies x 8 channels behind a 2-byte head.
    auto v5 = board(fake, "v5");
    // 1090 = 2 + 2 × 16 × 8 × 4 + 64.
    length = 1090;
    v5->reset();
    const Array r = v5->demodulation_mode_receive(3, 2, {.timeout = 1.0});
    ASSERT_EQ(r.shape(), (Array::Shape{2, 16, 8, 2, 3}));
    // Q of window 1, frequency 0, channel 3, first packet: bytes 528 and 529.
    EXPECT_EQ(r(1, 0, 3, 1, 0), static_cast<std::int16_t>((528 * 3 % 256) << 8 | (529 * 3 % 256)));
    // Packet 2 adds 2 to every byte.
    EXPECT_EQ(r(1, 0, 3, 1, 2), static_cast<std::int16_t>((528 * 3 + 2) % 256 << 8 | (529 * 3 + 2) % 256));

    // Other versions: 80 bytes per window and 4 more, read from byte 0.
    auto v3 = board(fake, "v3");
    // 164 = 2 × 20 × 1 × 4 + 4.
    length = 164;
    v3->reset();
    const Array r3 = v3->demodulation_mode_receive(3, 2, {.freq_cnt = 20, .channel_cnt = 1, .timeout = 1.0});
    ASSERT_EQ(r3.shape(), (Array::Shape{2, 20, 1, 2, 3}));
    // Packet 1 starts with the bytes 1 and 4.
    EXPECT_EQ(r3(0, 0, 0, 0, 1), static_cast<std::int16_t>(1 << 8 | 4));
    // Only 3 packets come per reset, so asking for 4 fails and reports the counts.
    EXPECT_EQ(errorOf<ValueError>([&] {
                  v3->reset();
                  v3->demodulation_mode_receive(4, 2, {.freq_cnt = 20, .channel_cnt = 1, .timeout = 0.5});
              }),
              "[adc-host] demodulation_mode_receive: 4 packets expected, only 3 received");
}

TEST_F(VornadcTest, ConcurrentConfigurationOfSixChannelsStaysIntact) {
    constexpr std::int64_t M = 5;
    std::atomic<int> commands = 0;
    // The fake answers only the sixth v5 demodulation command, with M packets of 1090 bytes,
    // packet m filled with m.
    FakeBoard fake([&](ByteView d) {
        std::vector<Reply> out;
        if (d.size() == 71 && d[2] == 5 && ++commands == 6)
            for (std::int64_t m = 0; m < M; ++m) out.push_back({Bytes(2 * 8 * 16 * 4 + 66, static_cast<std::uint8_t>(m))});
        return out;
    });
    auto b = board(fake, "v5");
    ChannelMap<MixingTables> tables;
    ChannelMap<double> delays;
    ChannelMap<DmoSettings> windows;
    for (std::int64_t c = 0; c < 4; ++c) {
        // Channel c gets a 600-entry table of {c, −c} and a 10-entry table of {c + 10, 0}. Its
        // delay is 4(c + 1) ns and its windows are {0, 40(c + 1)} and {800, 4}.
        tables[c] = {MixingTable(600, {static_cast<std::int64_t>(c), -static_cast<std::int64_t>(c)}),
                     MixingTable(10, {c + 10, 0})};
        delays[c] = 4.0 * (c + 1);
        windows[c] = {{0, 40.0 * (c + 1)}, {800, 4}};
    }
    const Array r = b->demodulation_mode(tables, delays, M, windows, 2, {.channel_cnt = 6});
    ASSERT_EQ(r.shape(), (Array::Shape{2, 16, 8, 2, M}));
    // Packet 4 is all bytes of 4, so each sample reads 4 × 256 + 4.
    EXPECT_EQ(r(0, 0, 0, 0, 4), 4 * 256 + 4);
    // Per channel: 48 mixing pieces, one window table and one command.
    ASSERT_TRUE(fake.wait_for(6 * 48 + 6 + 6));

    std::map<int, std::vector<Bytes>> mix, tablesSent, commandsSent;
    for (const Bytes& d : data(fake)) {
        // Datagrams are sorted by length. 1026-byte pieces are keyed by the channel in the head's
        // top 3 bits; 802-byte tables and 71-byte commands by the first byte of their channel
        // word.
        if (d.size() == 1026) mix[d[0] >> 5].push_back(d);
        else if (d.size() == 802) tablesSent[d[0]].push_back(d);
        else if (d.size() == 71) commandsSent[d[0]].push_back(d);
    }
    for (int c = 0; c < 6; ++c) {
        SCOPED_TRACE(c);
        const int src = c < 4 ? c : 0;  // channels 4 and 5 take the first entries
        ASSERT_EQ(mix[c].size(), 48u);
        for (std::size_t i = 0; i < 48; ++i) {
            const Bytes& p = mix[c][i];
            // n is the table index and j the piece index, and they must come in order within each
            // channel.
            const int n = (p[0] << 8 | p[1]) >> 5 & 0xff, j = p[1] & 31;
            EXPECT_EQ(n, static_cast<int>(i / 24));
            EXPECT_EQ(j, static_cast<int>(i % 24));
            if (n == 0 && j == 0) {
                // The first table begins with src and −src, the latter as an unsigned byte.
                EXPECT_EQ((std::vector<int>{p[2], p[3]}), (std::vector<int>{src, (256 - src) % 256}));
            }
            if (n == 1 && j == 0) {
                EXPECT_EQ(p[2], src + 10);
            }
        }
        ASSERT_EQ(tablesSent[c].size(), 1u);
        EXPECT_EQ(tablesSent[c][0], [&] {
            // Record 0 holds delay 0 and length 40(src + 1)/4 = 10(src + 1) at byte 7. Record 1 at
            // byte 10 holds 800/4 = 200 (C8) and 4/4 = 1.
            Bytes t = image(802, {{0, "00"}, {2, "00000000"}, {10, "000000C8 0001"}});
            t[0] = static_cast<std::uint8_t>(c);
            t[7] = static_cast<std::uint8_t>(10 * (src + 1));
            return t;
        }());
        ASSERT_EQ(commandsSent[c].size(), 1u);
        EXPECT_EQ(commandsSent[c][0], [&] {
            // Mode 05, start 4(src + 1)/4 = src + 1 at byte 4, and M 5 and window count 2 at
            // offset 10.
            Bytes t = image(71, {{2, "05 0000"}, {10, "00000005 02"}});
            t[0] = static_cast<std::uint8_t>(c);
            t[4] = static_cast<std::uint8_t>(src + 1);
            return t;
        }());
    }
    // With no tables at all, even channel 0's lookup fails with IndexError.
    EXPECT_EQ(errorOf<IndexError>([&] { b->demodulation_mode({}, delays, M, windows, 2); }), "list index out of range");
}

}  // namespace
