// The digitizer driver against a fake "v5" digitizer on loopback UDP: set-up,
// forwarders, IQ packing end to end, result views, figures (recorded, and
// written by gnuplot and decoded), with numpy as the oracle of the numbers.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>

#include <nlohmann/json.hpp>

#include "digitizerdriver.hpp"
#include "infrastructure/config.hpp"
#include "support/subprocess.hpp"
#include "infrastructure/udplink.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/fake_board.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/plot_recorder.hpp"
#include "fixtures/tempdir.hpp"

using namespace selka;
using namespace selka::infrastructure;
namespace plot = selka::support::plot;
using selka::support::run_capture;
using adc::ChannelMap;
using adc::DmoSettings;
using selka::testing::errorOf;
using selka::testing::FakeBoard;
using selka::testing::LogCapture;
using selka::testing::RecordingPlots;
using selka::testing::Reply;
using json = nlohmann::json;

namespace {

const std::string kHost = "digitizer-host";
constexpr std::int64_t kShots = 3;

// Everything numpy prints for `script`.
std::string numpy(const std::string& script) {
    // Runs python3 with numpy already imported as np, then `script`, and returns what it printed.
    // A nonzero exit is recorded as a test failure, but the output is still returned so the
    // comparison that follows shows it.
    const auto done = run_capture({"/usr/bin/python3", "-c", "import numpy as np\n" + script});
    EXPECT_EQ(done.returncode, 0) << done.output;
    return done.output;
}

// Joins the values with single spaces using fmt's "{}". Whole doubles come out with no decimal
// point, for example 127.0 as "127", so the text matches the ints numpy prints.
std::string joined(const std::vector<double>& v) {
    std::string s;
    for (const double x : v) s += (s.empty() ? "" : " ") + fmt::format("{}", x);
    return s;
}

class DigitizerDriverTest : public ::testing::Test {
protected:
    // Config and the logger hook are process-wide. Clearing them here keeps a hook set by one
    // test, such as the handler-less logger below, from reaching the next test.
    void TearDown() override {
        resetConfig();
        setLoggerHook({});
    }

    // A driver of a "v5" board (2.56e9 samples per second, 4 ns clock) behind `fake`.
    std::unique_ptr<DigitizerDriver> driver(const FakeBoard& fake, const adc::VornadcArgs& args = {}) {
        // Port 0 is only a placeholder in the config. driver() points the socket at the fake
        // board's port right after construction.
        json host = {{"socket_type", "udplink"}, {"ip", "127.0.0.1"},  {"port", 0},      {"mac", "00:1a:2b:3c:4d:5f"},
                     {"netif_ip", "127.0.0.1"}, {"samplerate", 2.56e9}, {"period", 4.0}};
        setConfig({{"version", "v5"}, {"netif", "lo"}, {"netif_ip", "127.0.0.1"}, {"hosts", {{kHost, host}}}});
        auto d = std::make_unique<DigitizerDriver>(kHost, BoardOptions{.logger = log.logger}, args);
        // Every packet the driver sends goes to the fake on loopback. The dynamic_cast throws
        // std::bad_cast if the board's socket is not a UDPLink.
        dynamic_cast<UDPLink&>(d->handle->get_sock()).port = fake.port();
        return d;
    }
    // The payloads the fake has received so far, in the order fake.received() lists them, without
    // their sender details.
    static std::vector<Bytes> data(const FakeBoard& fake) {
        std::vector<Bytes> out;
        for (const auto& d : fake.received()) out.push_back(d.data);
        return out;
    }

    // Built fresh for each test. Its logger is handed to every driver as BoardOptions, and
    // ConstructionHandsItsLoggerToTheBoard shows the driver swaps it for its own.
    LogCapture log;
};

// The fake board answers the sixth demodulation command with kShots result
// packets of `windows` windows, value v of packet m being m * 1000 + v.
FakeBoard::Rule demodulatingBoard(std::atomic<int>& commands, std::int64_t windows) {
    // `commands` is captured by reference, so the atomic must outlive the fake. Each test declares
    // it before the FakeBoard for that reason.
    return [&commands, windows](ByteView d) {
        std::vector<Reply> out;
        // Only 71-byte packets whose third byte is 5 are counted. The count runs on across calls,
        // so a second demodulation in the same test is answered at the twelfth such packet, and so
        // on.
        if (d.size() == 71 && d[2] == 5 && ++commands % 6 == 0)
            for (std::int64_t m = 0; m < kShots; ++m) {
                // With windows = 1 a packet is 578 bytes. The loop fills bytes 2 up to size - 64,
                // which is 256 big-endian 16-bit values per window, that is 16 × 8 × 2, one result
                // window. The last 64 bytes stay zero.
                Bytes p(static_cast<std::size_t>(windows * 8 * 16 * 4 + 66), 0);
                for (std::size_t v = 0; 2 + 2 * v + 1 < p.size() - 64; ++v) {
                    // For example, packet m = 2, value v = 1 gives 2001.
                    // DemodulationFromMixingParametersAndLists reads this value back at r(0, 0, 0,
                    // 1, 2).
                    const auto x = static_cast<std::uint16_t>(m * 1000 + static_cast<std::int64_t>(v % 1000));
                    p[2 + 2 * v] = static_cast<std::uint8_t>(x >> 8);
                    p[3 + 2 * v] = static_cast<std::uint8_t>(x);
                }
                out.push_back({p});
            }
        return out;
    };
}

// ------------------------------------------------------------ set-up

TEST_F(DigitizerDriverTest, ConstructionHandsItsLoggerToTheBoard) {
    FakeBoard fake;
    auto d = driver(fake);
    EXPECT_EQ(d->host, kHost);
    EXPECT_EQ(d->handle->logger, d->logger) << "the board logs through the driver's logger";
    EXPECT_NE(d->logger, log.logger) << "a logger keyword given to the driver is replaced";
    // Raw drawings go to the shared default figure. The average and demodulation drawings share
    // one figure of their own.
    EXPECT_EQ(d->_raw_fig, plot::plt());
    EXPECT_EQ(d->_avg_fig, d->_demo_fig);
    EXPECT_EQ(d->executor.max_workers(), 4u);
    // No capture has run yet, so there is no pending result and no recorded IQ set-up.
    EXPECT_FALSE(d->f.valid());
    EXPECT_FALSE(d->last_iqparams);
    EXPECT_TRUE(data(fake).empty()) << "nothing is sent";

    // A second driver reuses the logger with a warning; a logger without handlers is refused.
    auto again = driver(fake);
    // A second driver for the same host gets the very same logger object back.
    EXPECT_EQ(again->logger, d->logger);
    // The hook returns a logger with no sinks and false as its first field. The driver then
    // refuses with the ValueError checked below.
    setLoggerHook([](std::string_view name, const LogLevel*) {
        return LoggerResult{false, std::make_shared<Logger>(std::string(name), std::vector<spdlog::sink_ptr>{})};
    });
    EXPECT_EQ(errorOf<ValueError>([&] { driver(fake); }), "Problem creating logger for digitizer-host");
}

TEST_F(DigitizerDriverTest, ReadbackDecodesAndASilentBoardIsATypeError) {
    std::atomic<bool> answer = true;
    // Only 58-byte packets are answered, and only while `answer` holds. The 72-byte reply puts
    // 0x34, 0x12 at bytes 48 and 49, and readback decodes them little-endian as 0x1234 = 4660.
    FakeBoard fake([&](ByteView d) -> std::vector<Reply> {
        if (answer && d.size() == 58) {
            Bytes r(72, 0);
            r[48] = 0x34;
            r[49] = 0x12;
            return {{r}};
        }
        return {};
    });
    auto d = driver(fake);
    EXPECT_EQ(d->readback()["TRIGGER_CNT"], 4660);
    answer = false;
    EXPECT_EQ(errorOf<TypeError>([&] { d->readback(); }), "'NoneType' object is not subscriptable");
    d->close();
    // The count is two readbacks plus the one that close() sends; the silent readback is counted
    // as well.
    EXPECT_EQ(data(fake).size(), 3u) << "close reads the board back once";
}

TEST_F(DigitizerDriverTest, MixingTablesMatchNumpy) {
    FakeBoard fake;
    auto d = driver(fake);
    struct Case {
        double freq, phase, width, rate;
    };
    // Each case is frequency, phase, width and rate. With width 1000 and rate 2.56 there are
    // floor(1000 / (1 / 2.56)) = 2560 samples, the size checked for channel 0's table further
    // down.
    for (const auto& c : {Case{0.1, 0.0, 1000, 2.56}, Case{0.37, 1.2345, 333, 2.56}, Case{6.5, 188.49555921538757, 40, 6.08},
                          Case{0.125, 0.0, 8, 1.0}}) {
        SCOPED_TRACE(fmt::format("{} {} {} {}", c.freq, c.phase, c.width, c.rate));
        const auto w = d->handle->mixer_table({c.freq, c.phase, c.width, c.rate});
        const std::string want = numpy(fmt::format(
            "f, p, L, r = {}, {}, {}, {}\n"
            "t = 1 / r\n"
            "n = int(np.floor(L / t))\n"
            "theta = 2 * np.pi * f * np.arange(n) * t + p\n"
            "m = np.exp(-1j * theta) * np.ones(n)\n"
            // Magnitudes correctly rounded: numpy's vector path may put one a
            // unit in the last place above 1 on some hosts.
            "import math\n"
            "m = m / max(math.hypot(x.real, x.imag) for x in m)\n"
            "print(' '.join(str(v) for v in (np.real(m) * 127).astype(int)))\n"
            "print(' '.join(str(v) for v in (np.imag(m) * 127).astype(int)))\n",
            c.freq, c.phase, c.width, c.rate));
        // The table entries are widened to doubles so that joined() prints them the way numpy
        // prints ints.
        std::vector<double> I(w.I.begin(), w.I.end()), Q(w.Q.begin(), w.Q.end());
        EXPECT_EQ(joined(I) + "\n" + joined(Q) + "\n", want);
    }
    // Channel 0's parameters give rate 0. The equality two lines down shows the table is built at
    // the board's 2.56 instead. Channel 3, with no parameters, gets an empty entry.
    const auto tables = d->generat_mix_table_list({{0, {{0.1, 0.0, 1000, 0}}}, {3, {}}});
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables.at(0).at(0).size(), 2560u);
    EXPECT_EQ(tables.at(0), adc::vornadc::_generate_mixtable({d->handle->mixer_table({0.1, 0.0, 1000, 2.56})}));
    EXPECT_TRUE(tables.at(3).empty());
    // Channels above 5 are dropped, 7 and 6 here. The rest keep their order, duplicates included,
    // and -1 is kept as well.
    EXPECT_EQ(d->_amendchannels({7, 0, 5, 6, -1, 0}), (std::vector<std::int64_t>{0, 5, -1, 0}));
}

TEST_F(DigitizerDriverTest, DemodulationFromMixingParametersAndLists) {
    std::atomic<int> commands = 0;
    FakeBoard fake(demodulatingBoard(commands, 1));
    auto d = driver(fake);
    // There are two delays for the channels and one DmoSettings entry, and one window per result.
    // The fake answers at the sixth counted command.
    const Array r = d->demodulation_mode({{0, {{0.1, 0.0, 400, 0}}}}, std::vector<double>{100, 200}, kShots,
                                         std::vector<DmoSettings>{{{0, 400}}}, 1);
    // The result axes are window, 16, 8, I/Q and shot, in that order.
    ASSERT_EQ(r.shape(), (Array::Shape{1, 16, 8, 2, kShots}));
    EXPECT_EQ(r(0, 0, 0, 1, 2), 2001);
    // Waits until the fake holds this many packets before reading the commands it received.
    ASSERT_TRUE(fake.wait_for(6 * 24 + 12));
    std::map<int, Bytes> commandsOf;
    // Keyed by first byte. A later 71-byte packet with the same first byte replaces an earlier
    // one.
    for (const Bytes& p : data(fake))
        if (p.size() == 71) commandsOf[p[0]] = p;
    // Bytes 3 and 4 carry the start delay in 4 ns periods: 0x32 = 50 = 200 / 4, and 0x19 = 25 =
    // 100 / 4.
    EXPECT_EQ(toHex(ByteView(commandsOf.at(1)).subspan(3, 2)), "0032") << "channel 1 takes element 1: 200 ns";
    EXPECT_EQ(toHex(ByteView(commandsOf.at(4)).subspan(3, 2)), "0019") << "channel 4 takes the first: 100 ns";
}

// ------------------------------------------------------------------- IQ

ChannelMap<IQChannel> workedExample() {
    // Delta is in Hz, and t0 and the weight span are in seconds. The first two windows, 100 to
    // 1100 ns and 600 to 1600 ns, overlap.
    IQChannel ch;
    ch.wList = {IQWindow{.Delta = 100e6, .t0 = 100e-9, .weight = {0, 1e-6}},
                IQWindow{.Delta = 120e6, .t0 = 600e-9, .weight = {0, 1e-6}},
                IQWindow{.Delta = 140e6, .t0 = 3e-6, .weight = {0, 0.5e-6}}};
    return {{0, ch}};
}

TEST_F(DigitizerDriverTest, IQPacksTheWorkedExampleAndSendsSixChannels) {
    std::atomic<int> commands = 0;
    FakeBoard fake(demodulatingBoard(commands, 5));
    auto d = driver(fake);
    ChannelMap<double> delays{{0, 200e-9}};
    d->IQ(workedExample(), delays, kShots, 5);
    // IQ rewrites the caller's delays in place, from seconds to ns: 200e-9 becomes 200.0.
    EXPECT_DOUBLE_EQ(delays.at(0), 200.0);
    const IQParams& p = *d->last_iqparams;
    // Start and width in ns. The two overlapping windows merge into (100, 1500), and the third
    // stays (3000, 500). Three 20 ns fillers then bring the count to the 5 windows asked for. The
    // first filler starts 80 ns after 3500.
    EXPECT_EQ(p.dmo_settings.at(0), (DmoSettings{{100, 1500}, {3000, 500}, {3580, 20}, {3780, 20}, {4080, 20}}));
    EXPECT_EQ(p.wid_count, 5);
    EXPECT_EQ(p.M, kShots);
    // Maps each given window to the hardware window it landed in. Windows 0 and 1 share merged
    // window 0.
    EXPECT_EQ(d->seat2seat.at(0), (std::map<std::int64_t, std::int64_t>{{0, 0}, {1, 0}, {2, 1}}));
    // Each window's frequency in GHz: 100e6 Hz becomes 0.1.
    EXPECT_EQ(d->ans.at(0), (std::vector<std::pair<std::int64_t, double>>{{0, 0.1}, {1, 0.12}, {2, 0.14}}));
    // Phases advanced to each window's start: 60π, 192π and 896π.
    const auto table = [&](double f, double phase, double width) {
        return adc::vornadc::_generate_mixtable({d->handle->mixer_table({f, phase, width, 2.56})}).at(0);
    };
    const double pi = std::numbers::pi;
    // Each table keeps its own window's width, not the merged one. Its phase is 2π·f·(t0 + delay)
    // in ns: (100 + 200) ns = 75 periods of 4 ns gives 2π·0.1·300 = 60π.
    EXPECT_EQ(p.mix_table.at(0), (adc::MixingTables{table(0.1, 2 * pi * 0.1 * 75 * 4, 1000),
                                                    table(0.12, 2 * pi * 0.12 * 200 * 4, 1000),
                                                    table(0.14, 2 * pi * 0.14 * 800 * 4, 500)}));
    EXPECT_NEAR(2 * pi * 0.1 * 75 * 4, 188.4956, 1e-4);

    // Blocks until the fake's kShots packets have been turned into a result of 5 windows.
    const Array result = d->f.get();
    ASSERT_EQ(result.shape(), (Array::Shape{5, 16, 8, 2, kShots}));
    const auto sent = data(fake);
    // Each of the six channels sends 72 mixing-table packets and then two more, so channel c
    // starts at packet 74·c.
    ASSERT_EQ(sent.size(), 6u * (72 + 2));
    for (std::uint8_t c = 0; c < 6; ++c) {
        SCOPED_TRACE(int(c));
        const std::size_t at = c * 74u;
        // The channel number sits in the top three bits of the first byte.
        EXPECT_EQ(sent[at][0], c << 5) << "first mixing-table packet of the channel";
        // For every channel the settings are written in 4 ns periods: 0x19 = 100/4, 0x177 =
        // 1500/4, 0x2ee = 3000/4 and 0x7d = 500/4.
        EXPECT_EQ(sent[at + 72].size(), 802u);
        EXPECT_EQ(toHex(ByteView(sent[at + 72]).first(16)), fmt::format("{:02x}000000001901770000000002ee007d", c))
            << "(100, 1500) ns in 4 ns periods";
        EXPECT_EQ(toHex(ByteView(sent[at + 73]).first(15)), fmt::format("{:02x}0005003200000000000000000305", c))
            << "start delay 50 periods, 3 shots, 5 windows";
    }
}

TEST_F(DigitizerDriverTest, IQWindowPackingCases) {
    std::atomic<int> commands = 0;
    FakeBoard fake(demodulatingBoard(commands, 2));
    auto d = driver(fake);
    // A window at 50 MHz with its start and width given in ns.
    const auto window = [](double t0ns, double widthNs) {
        return IQWindow{.Delta = 50e6, .t0 = t0ns * 1e-9, .weight = {0, widthNs * 1e-9}};
    };
    struct Case {
        const char* what;
        std::vector<IQWindow> windows;
        DmoSettings want;
    };
    // Windows 0 to 100 and 101 to 151 merge into one of width 151; a gap of 100 to 102 keeps them
    // apart. A 10000 ns weight is cut to 4000. Where a filler is needed, it starts 80 ns after the
    // last window ends (151 + 80 = 231, 4008 + 80 = 4088).
    const Case cases[] = {
        {"touching windows share one", {window(0, 100), window(101, 50)}, {{0, 151}, {231, 20}}},
        {"one empty tick apart", {window(0, 100), window(102, 50)}, {{0, 100}, {102, 50}}},
        {"weights past 4 µs are cut", {window(8, 10000)}, {{8, 4000}, {4088, 20}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChannelMap<double> delays{{2, 0.0}};
        d->IQ({{2, IQChannel{.wList = c.windows}}}, delays, kShots, 2);
        EXPECT_EQ(d->last_iqparams->dmo_settings.at(2), c.want);
        // Getting the result each round lets the capture finish before the next IQ call. Its first
        // axis equals the win_count of 2.
        EXPECT_EQ(d->f.get().shape()[0], 2);
    }

    // Each channel keeps its own window numbering.
    ChannelMap<double> delays{{0, 0.0}, {1, 0.0}};
    // Channel 1 lists the later window first. The expected map gives index 1, which starts
    // earlier, hardware window 0, and index 0 hardware window 1, independent of channel 0's
    // numbering.
    d->IQ({{0, IQChannel{.wList = {window(0, 40)}}}, {1, IQChannel{.wList = {window(1000, 40), window(0, 40)}}}},
          delays, kShots, 2);
    EXPECT_EQ(d->seat2seat.at(0).at(0), 0);
    EXPECT_EQ(d->seat2seat.at(1).at(0), 1);
    EXPECT_EQ(d->seat2seat.at(1).at(1), 0);
    // Waits for this last capture as well, so none is still running when the test ends.
    d->f.get();
}

TEST_F(DigitizerDriverTest, RefusedIQChangesNothingAndSendsNothing) {
    FakeBoard fake;
    auto d = driver(fake);
    // Times in seconds. A nullopt Delta means the window's frequency was never set.
    const auto window = [](double t0, double width, std::optional<double> delta = 1e8) {
        return IQWindow{.Delta = delta, .t0 = t0, .weight = {0, width}};
    };
    // One more window than the 16 frequency slots a result holds.
    std::vector<IQWindow> seventeen(17, window(0, 1e-8));
    struct Case {
        const char* what;
        ChannelMap<IQChannel> coefficient;
        std::string message;
    };
    // Ticks are ns: a start of 599.5e-6 s is tick 599500 and ends at 600500, past the last allowed
    // tick, 599998.
    const Case cases[] = {
        {"channel 6", {{0, {.wList = {window(0, 1e-7)}}}, {6, {.wList = {window(0, 1e-7)}}}},
         "[digitizer-host] IQ: channel 6 is outside 0..5"},
        {"17 windows", {{0, {.wList = seventeen}}},
         "[digitizer-host] IQ: channel 0 has 17 windows; a result holds 16 frequency slots"},
        {"negative width", {{0, {.wList = {window(0, 1e-7)}}}, {1, {.wList = {window(1e-6, -1e-7)}}}},
         "[digitizer-host] IQ: window 0 of channel 1 has a negative width"},
        {"ticks reaching 599999", {{0, {.wList = {window(599.5e-6, 1e-6)}}}},
         "[digitizer-host] IQ: window 0 of channel 0 occupies ticks 599500 to 600500, outside 0..599998"},
        {"a start before the trigger", {{0, {.wList = {window(-1e-8, 1e-7)}}}},
         "[digitizer-host] IQ: window 0 of channel 0 occupies ticks -10 to 90, outside 0..599998"},
        {"no window at all", {{0, {}}}, "[digitizer-host] IQ: no channel has a hardware window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Channel 6 has a delay too, so the channel-6 case is refused for its range, not for a
        // missing delay.
        ChannelMap<double> delays{{0, 200e-9}, {1, 300e-9}, {6, 0.0}};
        EXPECT_EQ(errorOf<ValueError>([&] { d->IQ(c.coefficient, delays, kShots, 32); }), c.message);
        // Refusal comes before the in-place conversion that an accepted call makes.
        EXPECT_EQ(delays.at(0), 200e-9) << "the caller's delays are untouched";
        EXPECT_EQ(delays.at(1), 300e-9);
    }
    ChannelMap<double> delays{{0, 200e-9}, {1, 300e-9}};
    // Channel 1's window has no frequency. The message text is compared exactly as the driver
    // raises it.
    EXPECT_EQ(errorOf<AssertionError>([&] {
                  d->IQ({{0, {.wList = {window(0, 1e-7)}}}, {1, {.wList = {window(0, 1e-7, std::nullopt)}}}}, delays,
                        kShots, 4);
              }),
              "频率未设置");
    // Channel 3 has no entry in the delays, and the KeyError names it.
    EXPECT_EQ(errorOf<KeyError>([&] { d->IQ({{3, {.wList = {window(0, 1e-7)}}}}, delays, kShots, 4); }), "3");
    EXPECT_EQ(delays.at(0), 200e-9);
    EXPECT_FALSE(d->last_iqparams);
    EXPECT_FALSE(d->f.valid());
    // A driver built with windowsnumber 3 refuses any IQ set-up.
    auto inline3 = driver(fake, {.windowsnumber = 3});
    EXPECT_EQ(errorOf<ValueError>([&] { inline3->IQ({{0, {.wList = {window(0, 1e-7)}}}}, delays, kShots, 4); }),
              "[digitizer-host] IQ: the board takes its windows inline (windowsnumber 3): its result has no channel axis");
    // The reset is the first thing the fake ever sees, so none of the refused calls above sent a
    // packet.
    d->reset();
    ASSERT_TRUE(fake.wait_for(1));
    EXPECT_EQ(data(fake).size(), 1u) << "only the reset went out";
}

TEST_F(DigitizerDriverTest, IQRefusedByACommandFieldChangesNothingAndSendsNothing) {
    std::atomic<int> commands = 0;
    FakeBoard fake(demodulatingBoard(commands, 2));
    auto d = driver(fake);
    const ChannelMap<IQChannel> one{{0, {.wList = {IQWindow{.Delta = 1e8, .t0 = 0, .weight = {0, 1e-7}}}}}};
    ChannelMap<double> delays{{0, 200e-9}};
    // This first call is accepted. It turns the caller's 200e-9 into 200.0 ns, which the first
    // case then sends again as if it were seconds.
    d->IQ(one, delays, kShots, 2);
    d->f.get();
    ASSERT_EQ(delays.at(0), 200.0);
    // Packets so far. After the refused cases only the reset may be added.
    const auto before = data(fake).size();

    struct Case {
        const char* what;
        std::optional<ChannelMap<double>> delays;  // none: the mapping the first call converted
        std::int64_t shots, win_count;
        std::string message;
    };
    const Case cases[] = {
        {"the same delays again: 200 s do not fit the start delay", std::nullopt, kShots, 2, "值超出范围(0~65535)"},
        {"a channel outside the set-up whose delay does not fit", ChannelMap<double>{{0, 200e-9}, {3, 1e6}}, kShots,
         2, "值超出范围(0~65535)"},
        {"shots past the trigger count's four bytes", ChannelMap<double>{{0, 200e-9}}, std::int64_t{1} << 33, 2,
         "值超出范围"},
        {"more windows than the window count's byte", ChannelMap<double>{{0, 200e-9}}, kShots, 256,
         "值超出范围(0~255)"},
        {"a window count no memory holds fillers for", ChannelMap<double>{{0, 200e-9}}, kShots,
         std::int64_t{1} << 40, "值超出范围(0~255)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // For a case with no delays, `given` aliases the converted mapping from the first call;
        // otherwise it refers to this copy of the case's own.
        ChannelMap<double> own = c.delays.value_or(ChannelMap<double>{});
        ChannelMap<double>& given = c.delays ? own : delays;
        // Kept so that a refused call can be shown to leave the caller's mapping exactly as it
        // was.
        const ChannelMap<double> was = given;
        try {
            d->IQ(one, given, c.shots, c.win_count);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(given, was) << "the caller's delays are untouched";
        // The recorded set-up is the last accepted one.
        EXPECT_EQ(d->last_iqparams->start_delays, (ChannelMap<double>{{0, 200.0}}));
        EXPECT_EQ(d->last_iqparams->M, kShots);
        EXPECT_EQ(d->last_iqparams->wid_count, 2);
    }
    d->reset();
    ASSERT_TRUE(fake.wait_for(before + 1));
    // Exactly one more packet, the reset: the refused calls sent nothing.
    EXPECT_EQ(data(fake).size(), before + 1) << "only the reset went out";
}

// --------------------------------------------------------------- views

Array demodulated() {
    // 288 values 0 to 287 in shape {2, 3, 6, 2, 4}, the same array numpyOf builds with arange and
    // reshape.
    std::vector<double> v(2 * 3 * 6 * 2 * 4);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
    return Array::fromVector(v, {2, 3, 6, 2, 4});
}

TEST_F(DigitizerDriverTest, ParseAndToComplexMatchNumpy) {
    FakeBoard fake;
    auto d = driver(fake);
    const Array a = demodulated();
    // Prints the selected array's shape tuple, then its values flattened in order.
    const auto numpyOf = [](const std::string& expr) {
        return numpy("a = np.arange(2 * 3 * 6 * 2 * 4, dtype=float).reshape(2, 3, 6, 2, 4)\nr = " + expr +
                     "\nprint(r.shape)\nprint(' '.join(str(x) for x in r.ravel()))");
    };
    // Mimics the Python output: a tuple with a trailing comma when there is one axis, as in
    // "(4,)", and values with one decimal, which matches str() of the whole floats used here.
    const auto ours = [](const Array& r) {
        std::vector<std::string> dims;
        for (const auto n : r.shape()) dims.push_back(std::to_string(n));
        std::string values;
        for (const double x : r.toVector()) values += (values.empty() ? "" : " ") + fmt::format("{:.1f}", x);
        return fmt::format("({}{})\n{}\n", fmt::join(dims, ", "), dims.size() == 1 ? "," : "", values);
    };
    struct Case {
        DemodulationSelection select;
        std::string expr;
    };
    const Case cases[] = {
        {{}, "a[[0], [0], [0], (0, 1)]"},
        {{.window = std::vector<std::int64_t>{0, 1}, .IQ = std::int64_t{0}}, "a[[0, 1], [0], [0], 0]"},
        {{.channel = std::vector<std::int64_t>{0, 1}}, "a[[0], [0], [0, 1], [0, 1]]"},
        {{.window = -1, .freq = std::vector<std::int64_t>{2, 0}, .channel = std::vector<std::int64_t>{5, 7, 1}},
         "a[[-1], [2, 0], [5, 1], [0, 1]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        EXPECT_EQ(ours(d->demodulation_mode_parse(a, c.select)), numpyOf(c.expr));
    }
    // Three channels cannot broadcast with the two I/Q entries, and the driver raises numpy's own
    // message, trailing space included.
    EXPECT_EQ(errorOf<IndexError>([&] {
                  d->demodulation_mode_parse(a, {.channel = std::vector<std::int64_t>{0, 1, 2}});
              }),
              "shape mismatch: indexing arrays could not be broadcast together with shapes (1,) (1,) (3,) (2,) ");

    const ComplexArray z = DigitizerDriver::toComplex(d->demodulation_mode_parse(a));
    ASSERT_EQ(z.shape(), (ComplexArray::Shape{4, 1}));
    std::string zs;
    for (const auto& x : z.toVector()) zs += fmt::format("({}+{}j) ", x.real(), x.imag());
    EXPECT_EQ(zs + "\n", numpy("d = np.arange(2 * 3 * 6 * 2 * 4, dtype=float).reshape(2, 3, 6, 2, 4)[[0], [0], [0], (0, 1)]\n"
                               "z = np.array([[complex(d[0][i] + 1j * d[1][i])] for i in range(d.shape[1])])\n"
                               "print(''.join('({:g}+{:g}j) '.format(x.real, x.imag) for x in z.ravel()))"));
    EXPECT_EQ(DigitizerDriver::toComplex(Array::zeros({2, 0})).shape(), (ComplexArray::Shape{0}));

    // Eight rows of three samples each. Rows 6 and 7 exist in this array, yet they are still
    // dropped as channels above 5.
    const Array raw = Array::fromVector(std::vector<double>(8 * 3, 1.0), {8, 3});
    EXPECT_EQ(d->raw_mode_parse(raw, 3).shape(), (Array::Shape{1, 3}));
    EXPECT_EQ(d->raw_mode_parse(raw, std::vector<std::int64_t>{2, 7, 0}).shape(), (Array::Shape{2, 3}));
    EXPECT_EQ(d->raw_mode_parse(raw, std::vector<std::int64_t>{6, 7}).shape(), (Array::Shape{0, 3}));
    // Same data pointer: avg_mode_parse hands back the array itself, with no copy.
    EXPECT_EQ(d->avg_mode_parse(raw).data(), raw.data()) << "the array itself";
    EXPECT_EQ(errorOf<ValueError>([&] { d->raw_mode_parse(); }),
              "[digitizer-host] raw_mode_parse: no data given, and the board keeps no result of its captures");
    EXPECT_EQ(errorOf<ValueError>([&] { d->demodulation_mode_draw(); }),
              "[digitizer-host] demodulation_mode_draw: no data given, and the board keeps no result of its captures");
}

TEST_F(DigitizerDriverTest, DrawingsOnARecordingFigure) {
    // Installs a recorder that captures each figure when it is shown.
    RecordingPlots plots;
    FakeBoard fake;
    auto d = driver(fake);
    const Array a = demodulated();
    // Two windows and two frequencies on channel 1 give four point series, ordered window first
    // and then frequency.
    d->demodulation_mode_draw(a, {.window = std::vector<std::int64_t>{0, 1}, .freq = std::vector<std::int64_t>{0, 2},
                                  .channel = 1},
                              {.legend_parameters = plot::LegendOptions{}, .show = true});
    ASSERT_EQ(plots.recorder->shown.size(), 1u);
    const plot::Figure& f = plots.recorder->shown[0];
    ASSERT_EQ(f.lines.size(), 4u);
    const char* labels[] = {"w=0, f=0, c=1", "w=0, f=2, c=1", "w=1, f=0, c=1", "w=1, f=2, c=1"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(f.lines[i].label, labels[i]);
        EXPECT_TRUE(f.lines[i].points);
    }
    EXPECT_EQ(f.lines[1].x, a[0][2][1][0].toVector()) << "I horizontal";
    EXPECT_EQ(f.lines[1].y, a[0][2][1][1].toVector()) << "Q vertical";
    EXPECT_TRUE(f.legend);

    const Array raw = Array::fromVector(std::vector<double>{1, 2, 3, 4, 5, 6}, {3, 2});
    // Leaves a stray line on the default figure. raw_mode_draw clears it first, so the shown
    // figure holds only the three raw lines.
    plot::plot({0}, {0});  // left over: the default handle is cleared first
    // Channel 7 is dropped and the repeated 2 is kept: three lines. Channel 2 is row {5, 6},
    // plotted against sample indices 0 and 1.
    d->raw_mode_draw(raw, std::vector<std::int64_t>{2, 0, 2, 7});
    d->raw_mode_showplot();
    const plot::Figure& r = plots.recorder->shown.at(1);
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[0].label, "channel=2");
    EXPECT_EQ(r.lines[0].y, (std::vector<double>{5, 6}));
    EXPECT_EQ(r.lines[1].x, (std::vector<double>{0, 1}));
    EXPECT_FALSE(r.legend) << "no legend unless asked for";

    // A figure of the caller's own is drawn into without clearing.
    struct Own : plot::FigureTarget {
        int cleared = 0, series = 0;
        void clf() override { ++cleared; }
        void plot(std::vector<double>, std::string) override { ++series; }
        void scatter(std::vector<double>, std::vector<double>, std::string) override { ++series; }
        void legend(const plot::LegendOptions&) override {}
        void show() override {}
        void savefig(const std::string&, const plot::SaveOptions&) override {}
    };
    auto own = std::make_shared<Own>();
    // The figure passed in is returned, holding one series and no clear.
    EXPECT_EQ(d->avg_mode_draw(raw[0], {.fig = own}), own);
    EXPECT_EQ(own->cleared, 0);
    EXPECT_EQ(own->series, 1);
    EXPECT_EQ(errorOf<ValueError>([&] {
                  d->demodulation_mode_draw(Array::zeros({1, 1, 1, 3, 2}), {}, {.fig = own});
              }),
              "too many values to unpack (expected 2)");
}

// The PNG's chunks with their CRCs checked, the image data inflated and
// measured against the header; the pixel size (width, height) or a failure.
std::string checkPng(const std::filesystem::path& file, std::pair<std::uint32_t, std::uint32_t>& size) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Reads a big-endian 32-bit value at byte offset `at`, as PNG stores lengths, sizes and CRCs.
    const auto u = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t(bytes[at])) << 24 | std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint8_t(bytes[at + 3]);
    };
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return "no PNG signature";
    std::string idat;
    std::uint32_t width = 0, height = 0, depth = 0, type = 0;
    bool ended = false;
    // Each chunk is a 4-byte length, a 4-byte type, its data and a 4-byte CRC, so 12 + len bytes.
    // The loop stops at IEND or when fewer than 12 bytes remain.
    for (std::size_t at = 8; at + 12 <= bytes.size() && !ended; ) {
        const std::uint32_t len = u(at);
        const std::string kind = bytes.substr(at + 4, 4);
        if (at + 12 + len > bytes.size()) return "chunk " + kind + " runs past the end";
        const auto* p = reinterpret_cast<const Bytef*>(bytes.data() + at + 4);
        // The CRC covers the type and the data, but not the length.
        if (crc32(0, p, len + 4) != u(at + 8 + len)) return "bad CRC in " + kind;
        if (kind == "IHDR") {
            width = u(at + 8);
            height = u(at + 12);
            depth = std::uint8_t(bytes[at + 16]);
            type = std::uint8_t(bytes[at + 17]);
        }
        if (kind == "IDAT") idat += bytes.substr(at + 8, len);
        ended = kind == "IEND";
        at += 12 + len;
    }
    if (!ended) return "no IEND chunk";
    // Samples per pixel by colour type: 2 (RGB) has 3, 6 (RGBA) has 4, 4 (grey with alpha) has 2,
    // and any other type is taken as 1.
    const int channels = type == 2 ? 3 : type == 6 ? 4 : type == 4 ? 2 : 1;
    // Each row is one filter byte plus its packed bits rounded up to bytes. A 320 × 240 RGB image
    // at depth 8 gives 240 × (1 + 960) = 230640.
    const uLongf want = height * (1 + (width * channels * depth + 7) / 8);
    // The 16 spare bytes let a stream slightly longer than the header allows inflate and report
    // its size, instead of failing outright.
    std::vector<Bytef> raw(want + 16);
    uLongf got = raw.size();
    if (uncompress(raw.data(), &got, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK)
        return "image data do not inflate";
    if (got != want) return fmt::format("inflated {} bytes, the header makes {}", got, want);
    size = {width, height};
    return "ok";
}

TEST_F(DigitizerDriverTest, SavedFigureIsAPngUnderItsNameTakenLiterally) {
    FakeBoard fake;
    auto d = driver(fake);
    selka::testing::TempDir dir;
    // Quotes, backticks, an @ and spaces in the name must reach the file system unchanged.
    const std::string name = (dir.path() / "it's \"`touch pwned`\" @v5 'iq'.png").string();
    const Array a = demodulated();
    d->demodulation_mode_draw(a, {}, {.legend_parameters = plot::LegendOptions{.loc = "upper left", .title = "a 'b'"}});
    d->demodulation_mode_savefigure(name, nullptr, {.dpi = 50});
    std::pair<std::uint32_t, std::uint32_t> size;
    EXPECT_EQ(checkPng(name, size), "ok");
    // The default figure size is 6.4 × 4.8 in, which at 50 dpi gives 320 × 240 pixels.
    EXPECT_EQ(size, (std::pair<std::uint32_t, std::uint32_t>{320, 240})) << "6.4 x 4.8 in at 50 dpi";
    // The backtick text was not run as a command: no such file exists in the temporary directory
    // or the working directory.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_EQ(plot::gcf().lines.size(), 1u) << "saving keeps the figure";
    EXPECT_EQ(errorOf<ValueError>([&] { d->avg_mode_savefigure((dir.path() / "x.bmp").string(), nullptr, {.format = "bmp"}); }),
              "Format 'bmp' is not supported (supported formats: eps, pdf, png, svg)");
    // Closes the current figure so the saved drawing does not stay behind as the current figure.
    plot::close();
}

}  // namespace
