// The AWG driver against a fake AWG board on loopback UDP: construction,
// opening and closing, channel settings, run and playback, stored and
// compressed waveforms, named settings, relay mode, waveform programs in the
// embedded interpreter and envelopes against numpy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "infrastructure/config.hpp"
#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "support/subprocess.hpp"
#include "infrastructure/udplink.hpp"
#include "seqtable/compiler.hpp"
#include "sram/sram.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/fake_awg.hpp"
#include "fixtures/fake_board.hpp"
#include "fixtures/log_capture.hpp"
#include "waveformdriver.hpp"
#include "waveprogram.hpp"

using namespace selka;
using namespace selka::infrastructure;
using selka::support::run_capture;
using selka::testing::AwgReplies;
using selka::testing::awgRule;
using selka::testing::errorOf;
using selka::testing::FakeBoard;
using selka::testing::LogCapture;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// The host name is both the configuration key and the logger name: SetUp sends the logger named
// kHost to the capture and every other logger to a silent one.
const std::string kHost = "awg-driver";
// This MAC goes into the host entry, and the relay test uses it again as the key of its
// "transparent" map.
const std::string kMac = "00:1a:2b:3c:4d:5e";

// A reset of channel 255, sent last: everything sent before it has arrived.
Bytes resetMarker() {
    // This has the same shape as the per-channel resets the close test expects: 58 bytes, the
    // channel in byte 0 and byte 4 set to 1. Here the channel is 255.
    Bytes b(58, 0);
    b[0] = 0xff;
    b[4] = 0x01;
    return b;
}

json hostEntry() {
    // Port 0 never stays in use, because aim replaces it with the fake board's port before
    // anything is sent.
    return {{"socket_type", "udplink"}, {"ip", "127.0.0.1"}, {"port", 0}, {"mac", kMac}, {"netif_ip", "127.0.0.1"}};
}

void configure(const std::string& version, json extra = json::object()) {
    // update() merges top-level keys, so an extra entry such as "transparent" is added next to the
    // hosts, and a key given in extra replaces the default one.
    json doc = {{"version", version}, {"netif", "lo"}, {"netif_ip", "127.0.0.1"}, {"hosts", {{kHost, hostEntry()}}}};
    doc.update(extra);
    setConfig(doc);
}

void aim(BoardDriver& b, const FakeBoard& fake) {
    // The cast is to a reference, so a socket that is not a UDPLink throws std::bad_cast instead
    // of being aimed silently.
    auto& link = dynamic_cast<UDPLink&>(b.get_sock());
    link.port = fake.port();
    // With a 0.2 s timeout, probes sent to a silent fake fail quickly, which keeps the refusal
    // tests short.
    link.timeout = 0.2;
}

// Everything `b` sent since datagram `from`, made complete by the marker.
std::vector<Bytes> sent(awg::vornfpga& b, const FakeBoard& fake, std::size_t from = 0) {
    // Only a marker that arrives after this one is sent counts: the list may
    // already end with an earlier call's marker.
    const std::size_t before = std::max(from, fake.received().size());
    // The marker goes out after everything the board has already queued. So once it arrives, all
    // earlier datagrams from this board are in the fake's list.
    b.reset(255);
    const Bytes marker = resetMarker();
    // The loop waits for one more datagram on each pass and stops only when the newest one is the
    // marker. Stray packets that arrive in between are simply waited past.
    for (std::size_t n = before + 1;; ++n) {
        if (!fake.wait_for(n)) {
            ADD_FAILURE() << "the marker did not arrive";
            return {};
        }
        const auto got = fake.received();
        if (got.back().data != marker) continue;
        std::vector<Bytes> out;
        // The `i + 1 < size` bound leaves out the final marker. Starting at `from` lets a caller
        // skip traffic that came before its own mark.
        for (std::size_t i = from; i + 1 < got.size(); ++i) out.push_back(got[i].data);
        return out;
    }
}

// Two packet trains compared, failing with the first packet that differs.
::testing::AssertionResult sameTrain(const std::vector<Bytes>& got, const std::vector<Bytes>& expected) {
    // The common prefix is compared first, so a wrong packet is reported by index before any
    // length mismatch. Each hex dump is cut to 80 characters, which is the first 40 bytes.
    for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
        if (got[i] != expected[i])
            return ::testing::AssertionFailure() << "packet " << i << " differs: " << toHex(got[i]).substr(0, 80)
                                                 << " vs " << toHex(expected[i]).substr(0, 80);
    if (got.size() != expected.size())
        return ::testing::AssertionFailure() << got.size() << " packets instead of " << expected.size();
    return ::testing::AssertionSuccess();
}

// Tests use packet sizes to check the shape of a train when its contents are built elsewhere, for
// example 80-byte parameter packets and 1026-byte SRAM packets.
std::vector<std::size_t> lengths(const std::vector<Bytes>& packets) {
    std::vector<std::size_t> out;
    for (const Bytes& p : packets) out.push_back(p.size());
    return out;
}

class WaveformDriverTest : public ::testing::Test {
protected:
    // The hook returns true as the first field, which marks each logger as newly created. The
    // construction test shows that false leads to a warning or an error instead.
    void SetUp() override {
        // The board's logger is captured; other loggers (the module logger, kept
        // for the life of the process) get a quiet one that outlives every test.
        static const auto quiet = std::make_shared<Logger>("quiet", std::vector<spdlog::sink_ptr>{});
        // The quiet logger is a function-local static, so it outlives every test and every driver
        // that might still hold it.
        setLoggerHook([this](std::string_view name, const LogLevel*) {
            return LoggerResult{true, name == kHost ? log.logger : quiet};
        });
    }
    void TearDown() override {
        // Clearing the hook and the config keeps one test's logger routing and settings from
        // leaking into the next test.
        setLoggerHook({});
        resetConfig();
    }

    // The configuration must be set before the driver is built, because the constructor reads the
    // board's settings. Aiming comes after construction, when the handle's link exists.
    std::unique_ptr<WaveformDriver> driver(const FakeBoard& fake, const std::string& version = "v7",
                                           json extra = json::object()) {
        configure(version, std::move(extra));
        auto d = std::make_unique<WaveformDriver>(kHost);
        aim(*d->handle, fake);
        return d;
    }
    // A bare board object of the same configuration: what the driver must send, sent by hand.
    std::unique_ptr<awg::vornfpga> reference(const FakeBoard& fake) {
        // The reference board shares the captured logger and the fake board. Its packets therefore
        // land in the same received list as the driver's packets and can be compared by index.
        auto b = std::make_unique<awg::vornfpga>(kHost, BoardOptions{.logger = log.logger});
        aim(*b, fake);
        return b;
    }

    // log.at(level) returns the captured lines for that level in order. Tests read .back() or a
    // slice after a recorded count.
    LogCapture log;
};

// ---------------------------------------------------------------- construction, opening, closing

TEST_F(WaveformDriverTest, ConstructionTakesTheBoardsSettingsAndHandsItsLoggerDown) {
    FakeBoard fake;
    struct Case {
        std::string version;
        double srate;
        int channels;
        std::int64_t zeroRun;
    };
    // In both cases the zero run is one microsecond of samples: 6.08e9 × 1e-6 = 6080 and 2e9 ×
    // 1e-6 = 2000.
    for (const Case& c : {Case{"v5", 6.08e9, 8, 6080}, Case{"v7", 2e9, 4, 2000}}) {
        SCOPED_TRACE(c.version);
        auto d = driver(fake, c.version);
        EXPECT_EQ(d->srate, c.srate);
        EXPECT_EQ(d->n_channels, c.channels);
        EXPECT_EQ(d->continuous_zeros_pts, c.zeroRun);
        // Every channel starts with an amplitude of 0.816, the value the volt converter maps to
        // the full code 32768.
        EXPECT_EQ(d->amplitudes, std::vector<double>(static_cast<std::size_t>(c.channels), 0.816));
        EXPECT_EQ(d->handle->logger, d->logger) << "the board object logs through the driver's logger";
    }

    // The logger module hands back an existing logger: with handlers a warning, without them no driver.
    configure("v7");
    // Here the logger is reported as already existing and has the capture's handlers, so
    // construction goes on and only warns.
    setLoggerHook([this](std::string_view, const LogLevel*) { return LoggerResult{false, log.logger}; });
    WaveformDriver shared(kHost);
    EXPECT_EQ(log.at("warning").back(), "Logger for " + kHost + " already exists");
    // A logger without sinks that is reported as already existing makes the constructor throw, so
    // no driver is built.
    auto bare = std::make_shared<Logger>("bare", std::vector<spdlog::sink_ptr>{});
    setLoggerHook([bare](std::string_view, const LogLevel*) { return LoggerResult{false, bare}; });
    EXPECT_EQ(errorOf<ValueError>([] { WaveformDriver d(kHost); }), "Problem creating logger for " + kHost);
}

TEST_F(WaveformDriverTest, OpenProbesAndCloseResetsEveryChannel) {
    // The fake answers each probe with these 72 bytes. readback() must then equal the registry's
    // decoding of exactly these bytes.
    const Bytes status(72, 0x11);
    FakeBoard answering(awgRule({.status = {status}}));
    auto d = driver(answering);
    d->open();
    auto got = sent(*d->handle, answering);
    ASSERT_EQ(got.size(), 1u) << "one probe suffices";
    EXPECT_EQ(got[0].size(), 80u);
    const auto infos = log.at("info");
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "设备初始化成功，可以连接至设备"), 1);
    EXPECT_EQ(d->readback(), d->handle->registry.parseReadBack(status));

    FakeBoard silent;
    auto s = driver(silent);
    // With try_readback false, nothing is sent, so readback() has no stored status and fails the
    // way indexing None fails.
    s->open(false);
    EXPECT_TRUE(sent(*s->handle, silent).empty()) << "no probe without try_readback";
    EXPECT_EQ(errorOf<TypeError>([&] { s->readback(); }), "'NoneType' object is not subscriptable");

    // No probe at all: the driver closes (a reset per channel, ascending) and refuses.
    const std::size_t before = silent.received().size();
    // The fake stays silent and the second argument is 0, so no status arrives. The driver sends
    // four resets, one per channel in ascending order, and then throws.
    EXPECT_EQ(errorOf<ConnectionError>([&] { s->open(true, 0); }), "无法连接至设备, 驱动程序关闭");
    // The resets are counted from `before` because this board sent nothing else after the mark.
    ASSERT_TRUE(silent.wait_for(before + 4));
    const auto resets = silent.received();
    for (std::size_t c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        Bytes expected(58, 0);
        expected[0] = static_cast<std::uint8_t>(c);
        expected[4] = 0x01;
        EXPECT_EQ(resets[before + c].data, expected);
    }
}

TEST_F(WaveformDriverTest, HelpIsOneFixedText) {
    // Calling help() twice must give the same text. That shows it is fixed and not built from
    // state.
    const std::string h = WaveformDriver::help();
    EXPECT_EQ(h, WaveformDriver::help());
    std::size_t at = 0;
    for (const char* header : {":param mode: int", ":param numcycles: int", ":param numdelay:", ":param sramAdrTrig:",
                               ":param startdelay:", ":param channel:", ":param keep_mode:", ":param marker_enable:",
                               ":param ping_pong:"}) {
        SCOPED_TRACE(header);
        // Each search starts at the previous match, so the headers must appear in this order and
        // not merely somewhere in the text.
        const auto next = h.find(header, at);
        ASSERT_NE(next, std::string::npos) << "blocks in order";
        at = next;
    }
}

// ---------------------------------------------------------------- channel settings

TEST_F(WaveformDriverTest, ConvertersTruncateAndClamp) {
    struct Case {
        const char* what;
        double value;
        std::int64_t code;
    };
    FakeBoard fake;
    auto d = driver(fake);
    // The amplitude and offset codes truncate toward zero and then clamp. For example, 0.99999 ×
    // 32768 = 32767.67 becomes 32767, -0.00001 × 32768 = -0.33 becomes 0, and -0.00004 × 32768 =
    // -1.31 becomes -1. Offsets clamp to 32767 and -32768, amplitudes to 0 and 32768.
    for (const Case& c : {Case{"amp", 1.0, 32768}, {"amp", 0.5, 16384}, {"amp", 1.5, 32768}, {"amp", -0.2, 0},
                          {"amp", 0.99999, 32767}, {"off", 1.0, 32767}, {"off", -1.0, -32768}, {"off", 0.5, 16384},
                          {"off", -0.5, -16384}, {"off", -0.99999, -32767}, {"off", -0.00001, 0},
                          {"off", -0.00004, -1}, {"off", 2.0, 32767}, {"vpp", 0.816, 32768}, {"vpp", 0.408, 16384},
                          {"vpp", 0.1, 4015}, {"vpp", 1.0, 32768}, {"vpp", -0.1, 0}, {"v", 0.408, 32767},
                          {"v", -0.408, -32768}, {"v", 0.5, 32767}, {"v", 0, 0}, {"v", 0.1, 8030}, {"v", -0.1, -8031},
                          {"v", 0.00001, 0}, {"v", -0.00001, -1}, {"v", 0.204, 16383}, {"v", -0.204, -16384}}) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.value));
        const std::string w = c.what;
        // The two percent converters are static and need no driver. The volt converters are called
        // on the driver instance.
        const std::int64_t got = w == "amp"   ? WaveformDriver::amplitudePercent2DoubleBytes(c.value)
                                 : w == "off" ? WaveformDriver::offsetPercent2DoubleBytes(c.value)
                                 : w == "vpp" ? d->amplitudeVppToInt(c.value)
                                              : d->offsetVToInt(c.value);
        EXPECT_EQ(got, c.code);
    }
    // NaN and infinity fail with Python's integer-conversion messages and error kinds, ValueError
    // and OverflowError respectively.
    EXPECT_EQ(errorOf<ValueError>([] { WaveformDriver::amplitudePercent2DoubleBytes(NAN); }),
              "cannot convert float NaN to integer");
    EXPECT_EQ(errorOf<OverflowError>([] { WaveformDriver::offsetPercent2DoubleBytes(INFINITY); }),
              "cannot convert float infinity to integer");
    // In volts, infinity is not an error: it clamps to the full code.
    EXPECT_EQ(d->amplitudeVppToInt(INFINITY), 32768) << "infinite volts clamp";
}

TEST_F(WaveformDriverTest, SettersSendCodesAndStoreValues) {
    FakeBoard fake;
    auto d = driver(fake);
    // An amplitude of 1.5 is above full scale, so it goes out as 32768 while the stored value
    // stays 1.5.
    d->set_amplitude(1.5, 0);
    d->set_offset(-1.0, 1);
    d->set_keep_mode(2, 3);
    // Each section is a pair of coefficient pairs. The reference below loads the first pair
    // followed by the negated second value of the second pair: {0.5, 0.25}, {1.0, -0.125} becomes
    // 0.5, 0.25, 0.125.
    const IirSection sections[] = {{{{0.5, 0.25}, {1.0, -0.125}}}, {{{1.0, 0.0}, {1.0, 0.5}}}};
    d->set_iir(sections, 2);
    auto got = sent(*d->handle, fake);

    auto ref = reference(fake);
    const std::size_t mark = fake.received().size();
    ref->updateParameter(awg::parameter::AMPLITUDE, 32768, 0);
    ref->updateParameter(awg::parameter::OFFSET, -32768, 1);
    // This goes to channel 2, and the sections are numbered from 1 in the order given.
    ref->iir_filter_coe_load(2, 1, 0.5, 0.25, 0.125);
    ref->iir_filter_coe_load(2, 2, 1.0, 0.0, -0.5);
    EXPECT_TRUE(sameTrain(got, sent(*ref, fake, mark)));
    // Four packets come out, two parameters and two IIR sections. set_keep_mode adds none.
    ASSERT_EQ(got.size(), 4u) << "the hold mode is only remembered";
    // Bytes 8–9 read "0080", which is 0x8000 little-endian. That is 32768 for the amplitude, and
    // the same pattern at bytes 10–11 is -32768 for the offset.
    EXPECT_EQ(toHex(ByteView(got[0]).subspan(8, 2)), "0080");
    EXPECT_EQ(toHex(ByteView(got[1]).subspan(10, 2)), "0080");
    EXPECT_EQ(d->amplitudes[0], 1.5);
    EXPECT_EQ(d->offsets[1], -1.0);
    EXPECT_EQ(d->keep_mode[3], 2);

    // Channels outside the board: the board's check below 0 and past the end, before anything changes.
    const std::string channelError = "通道设置错误，值需为0-3的整型";
    const std::size_t before = fake.received().size();
    // Channel 4 on set_amplitude and channel -1 on set_keep_mode both fail with the board's
    // channel check. Channel 4 on set_keep_mode instead fails with an IndexError from storing into
    // the list.
    EXPECT_EQ(errorOf<ValueError>([&] { d->set_amplitude(0.1, 4); }), channelError);
    EXPECT_EQ(errorOf<ValueError>([&] { d->set_keep_mode(1, -1); }), channelError);
    EXPECT_EQ(errorOf<IndexError>([&] { d->set_keep_mode(1, 4); }), "list assignment index out of range");
    // The stored amplitude and hold mode are unchanged, and nothing is sent afterwards. So the
    // check comes before any state change.
    EXPECT_EQ(d->amplitudes[3], 0.816);
    EXPECT_EQ(d->keep_mode[3], 2);
    EXPECT_EQ(sent(*d->handle, fake, before).size(), 0u);
}

// ---------------------------------------------------------------- run and playback

TEST_F(WaveformDriverTest, RunSendsOneImageAndTableToEveryChannelInOrder) {
    FakeBoard fake;
    auto d = driver(fake);
    Samples a(100);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.1 * static_cast<double>(i));
    // The amplitude of 0.5 becomes code 16384. Channels are handled in the order listed, 2 before
    // 0, and not in sorted order.
    d->run(a, {.channel = {2, 0}, .amplitude = 0.5, .jt_cycles = 2, .keep_mode = 1, .startdelay = 7});
    const auto got = sent(*d->handle, fake);

    // The same through the board object by hand.
    sram::Sram image(2e9, 4e-9);
    // A single waveform named "wave1", played once, is the program that run must build for a
    // single array.
    image.addWave(std::make_shared<wave::SampleWaver>(a, wave::SampleWaverOptions{.name = "wave1"}), 1);
    seqtable::Compiler comp(image);
    ojson program = {{"wave1", {{"type", "wave"}, {"waveType", "wave1"}, {"count", 1}}}};
    const auto jt = comp.compile(program);
    auto ref = reference(fake);
    const std::size_t mark = fake.received().size();
    // The reference must use the compiled first-wave index, or its play packets would differ from
    // the driver's.
    ref->set_firstwave(jt->_firstwave_index);
    for (std::int64_t c : {2, 0}) {
        ref->updateParameter(awg::parameter::AMPLITUDE, 16384, c);
        ref->updateParameter(awg::parameter::OFFSET, 0, c);
        ref->flushSramContent(image.getSramContent(), {.channel = c, .ping_pong = 0});
        ref->flushSeqTableContent(jt->getSeqtableContent(), {.channel = c, .ping_pong = 0});
        // For each channel, the compiler calls back with the channel and its three tables. These
        // are forwarded to dds_load as ordered JSON, so their key order matches the driver's.
        comp.set_dds([&](std::int64_t ch, const auto& e, const auto& f, const auto& p) {
            ref->dds_load(ch, ojson(e), ojson(f), ojson(p));
        }, c);
        ref->reg(3, {.numcycles = 2, .startdelay = 7, .channel = c, .keep_mode = 1});
    }
    EXPECT_TRUE(sameTrain(got, sent(*ref, fake, mark)));
    // Per channel: amplitude, offset, two SRAM packets, one jump-table packet, DDS table, play command.
    const std::vector<std::size_t> train = {80, 80, 1026, 1026, 594, 962, 58};
    std::vector<std::size_t> both = train;
    both.insert(both.end(), train.begin(), train.end());
    EXPECT_EQ(lengths(got), both);
    EXPECT_EQ(got[0][0], 2) << "channel 2 first, as listed";
    // Only the two channels that were run take the new hold mode and amplitude. Channels 1 and 3
    // keep 0 and 0.816.
    EXPECT_EQ(d->keep_mode, (std::vector<std::int64_t>{1, 0, 1, 0}));
    EXPECT_EQ(d->amplitudes, (std::vector<double>{0.5, 0.816, 0.5, 0.816}));
}

TEST_F(WaveformDriverTest, RunDefaultsListsAndRefusals) {
    FakeBoard fake(awgRule({.status = {Bytes(72, 0x22)}}));
    auto d = driver(fake);

    // No arguments: every channel, the 32-sample zero waveform, play mode 3, endless.
    d->run();
    auto got = sent(*d->handle, fake);
    // The default run covers four channels with seven packets each. Packet 6, the first play
    // command, is for channel 0, and the last packet is for channel 3.
    EXPECT_EQ(got.size(), 4u * 7u);
    EXPECT_EQ(got[6][0], 0);
    EXPECT_EQ(got.back()[0], 3);
    ASSERT_NE(d->compiler, nullptr);

    // A list: samples named by position, an unsupported element printed and skipped.
    std::ostringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    std::size_t mark = fake.received().size();
    // List positions give the names wave1 and wave3. The int in the middle is reported on stdout
    // and takes no name, and the program plays wave3.
    d->run(WaveList{Samples(40, 0.5), UnsupportedWave{"<class 'int'>"}, Samples(40, -0.5)},
           {.jt_settings = ojson{{"w", {{"type", "wave"}, {"waveType", "wave3"}}}}, .channel = 1});
    std::cout.rdbuf(old);
    EXPECT_EQ(out.str(), "WaveformDriver.run: 不支持的波形类型<class 'int'>\n");
    const auto& names = d->compiler->_sramAddressList();
    EXPECT_NE(names.find("wave1"), names.end());
    EXPECT_EQ(names.find("wave2"), names.end()) << "the skipped element names nothing";
    EXPECT_NE(names.find("wave3"), names.end()) << "names keep their list positions";
    // One channel gives one train of seven packets.
    EXPECT_EQ(sent(*d->handle, fake, mark).size(), 7u);

    // Without execute only amplitude and offset go out.
    mark = fake.received().size();
    d->run({}, {.execute = false, .channel = 0});
    // With execute false, only the 80-byte amplitude and offset packets go out. The compiler is
    // still built, and later tests depend on that.
    EXPECT_EQ(lengths(sent(*d->handle, fake, mark)), (std::vector<std::size_t>{80, 80}));

    // The readback branch: the decoded status, nothing else, the compiler kept.
    auto* compiler = d->compiler.get();
    mark = fake.received().size();
    // The readback branch sends one 80-byte probe and returns the decoded status. It keeps the
    // existing compiler instead of building a new one.
    const auto status = d->run({}, {.readback = true});
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, d->handle->registry.parseReadBack(Bytes(72, 0x22)));
    EXPECT_EQ(d->compiler.get(), compiler);
    EXPECT_EQ(lengths(sent(*d->handle, fake, mark)), (std::vector<std::size_t>{80}));

    // Refusals: nothing reaches the board.
    mark = fake.received().size();
    // Every check here fails before any packet is sent, as the empty train below confirms.
    EXPECT_EQ(errorOf<AssertionError>([&] { d->run({}, {.keep_mode = 3}); }), "");
    EXPECT_EQ(errorOf<AssertionError>([&] { d->run({}, {.run_mode = 4}); }), "");
    EXPECT_EQ(errorOf<IndexError>([&] { d->run({}, {.channel = 4}); }), "list assignment index out of range");
    // The negative channel is refused by the channel check. The hold-mode list therefore stays as
    // it was, even though -1 would index the last entry.
    EXPECT_EQ(errorOf<ValueError>([&] { d->run({}, {.channel = {0, -1}}); }), "通道设置错误，值需为0-3的整型");
    EXPECT_TRUE(sent(*d->handle, fake, mark).empty());
    EXPECT_EQ(d->keep_mode[3], 0) << "a negative channel changes no hold mode";

    // A program's true "counters" entry stays with the caller.
    ojson withCounters = {{"counters", {1, 2}}, {"wave1", {{"type", "wave"}, {"waveType", "wave1"}}}};
    // After the run, the caller's program still holds its "counters" entry.
    d->run({}, {.execute = false, .jt_settings = withCounters, .channel = 0});
    EXPECT_TRUE(withCounters.contains("counters"));
}

TEST_F(WaveformDriverTest, TrigPlayAndSetSeqtable) {
    FakeBoard fake;
    auto d = driver(fake);
    ojson prog = {{"wave1", {{"type", "wave"}, {"waveType", "wave1"}, {"count", 3}}}};
    // set_seqtable needs the compiler that only a run creates. Before any run it fails the way
    // calling a method on None fails.
    EXPECT_EQ(errorOf<AttributeError>([&] { d->set_seqtable(prog); }), "'NoneType' object has no attribute 'compile'");
    ojson notAMapping = json::array();
    // A JSON array is refused as not being a mapping, before the missing compiler matters.
    EXPECT_EQ(errorOf<TypeError>([&] { d->set_seqtable(notAMapping); }),
              "Argument 'jt_settings' has incorrect type (expected dict, got list)");

    d->run({}, {.execute = false, .channel = 0});
    // This drains the run's packets so the mark below starts after them.
    sent(*d->handle, fake);
    std::size_t mark = fake.received().size();
    // The same compiled table is sent to channels 0 and 1, in that order.
    d->set_seqtable(prog, {0, 1});
    d->trig();
    // In the reference train, play(2) reaches channel 1, with zero cycles and hold mode 2. trig()
    // sends mode 1 to channel 0.
    d->play(2, {.cycles = 0, .keep_mode = 2});
    const auto got = sent(*d->handle, fake, mark);

    auto ref = reference(fake);
    // The reference takes the driver's first-wave index so that its play packets match the
    // driver's.
    ref->set_firstwave(d->handle->_firstwave_index);
    mark = fake.received().size();
    ojson again = {{"wave1", {{"type", "wave"}, {"waveType", "wave1"}, {"count", 3}}}};
    // A fresh copy of the same program is compiled with the driver's own compiler, to get the
    // table the driver sent.
    const Bytes table = d->compiler->compile(again)->getSeqtableContent();
    ref->flushSeqTableContent(table, {.channel = 0});
    ref->flushSeqTableContent(table, {.channel = 1});
    ref->reg(1, {.channel = 0});
    ref->reg(3, {.numcycles = 0, .channel = 1, .keep_mode = 2});
    EXPECT_TRUE(sameTrain(got, sent(*ref, fake, mark)));
    // play(0) is refused with the channel error.
    EXPECT_EQ(errorOf<ValueError>([&] { d->play(0); }), "通道设置错误，值需为0-3的整型");
}

// A link that records what it is asked to send and whether relay mode was on.
class RecordingLink : public Link {
public:
    // Each send records whether relay mode was on at that moment. The receive calls return
    // nothing, so no readback ever succeeds on this link.
    void send(ByteView, const SendArgs& = {}) override { relayed.push_back(transparency.load()); }
    std::optional<Bytes> recv_by_type(std::size_t, std::optional<double>) override { return std::nullopt; }
    std::optional<BatchResult> recv_batch_by_type(std::size_t, int, std::optional<double>) override {
        return std::nullopt;
    }
    void close() override {}
    std::string_view link_name() const override { return "RecordingLink"; }
    std::vector<bool> relayed;
};

TEST_F(WaveformDriverTest, RelayModeCoversTheRunAndEndsOnEveryWayOut) {
    FakeBoard fake;
    // The "transparent" map names this board's MAC, which lets relay mode be switched on for it.
    auto d = driver(fake, "v9", {{"transparent", {{kMac, "00:00:5e:00:53:01"}}}});
    auto recording = std::make_unique<RecordingLink>();
    RecordingLink* link = recording.get();
    d->handle->_sock = std::move(recording);

    d->run({}, {.channel = {0, 1}, .transparent = true});
    // Two channels at seven packets each make 14 sends, and each was sent while relay mode was on.
    EXPECT_EQ(link->relayed.size(), 14u);
    EXPECT_EQ(std::count(link->relayed.begin(), link->relayed.end(), false), 0) << "every packet relayed";
    EXPECT_FALSE(link->transparency) << "direct again afterwards";

    // The readback branch and a failing run switch it off too.
    link->relayed.clear();
    // The readback branch sends one probe, relayed, and returns with relay mode off.
    d->run({}, {.transparent = true, .readback = true});
    EXPECT_EQ(link->relayed, std::vector<bool>{true});
    EXPECT_FALSE(link->transparency);
    // Channel 9 throws an IndexError, and relay mode is still switched off on the way out.
    EXPECT_THROW(d->run({}, {.channel = {0, 9}, .transparent = true}), IndexError);
    EXPECT_FALSE(link->transparency);
    d->handle->reset(0);
    EXPECT_FALSE(link->relayed.back()) << "later commands go direct";
}

// ---------------------------------------------------------------- stored waveforms

TEST_F(WaveformDriverTest, FlashWaveSendsTheWaveformsOwnSamples) {
    FakeBoard fake;
    auto d = driver(fake);
    Samples w(100);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.001 * static_cast<double>(i + 1);
    // The hold mode is set first, so the play command that set_waver sends picks up hold mode 2.
    d->set_keep_mode(2, 1);
    d->set_waver(w, 1);
    auto got = sent(*d->handle, fake);
    // Two SRAM packets, one jump-table packet and one play command.
    ASSERT_EQ(lengths(got), (std::vector<std::size_t>{1026, 1026, 594, 58}));

    // 1024 zero bytes, 200 bytes of samples, 824 zero bytes.
    Bytes data;
    // Each SRAM packet has a 2-byte header. Removing it leaves 2048 data bytes: 1024 + 200 + 824.
    for (std::size_t p : {0, 1}) data.insert(data.end(), got[p].begin() + 2, got[p].end());
    const Bytes samples = wave::SampleWaver(w).getContent();
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 1024), Bytes(1024, 0));
    // The 100 samples take 200 bytes, two per sample, the same bytes the waveform object yields
    // itself.
    EXPECT_EQ(Bytes(data.begin() + 1024, data.begin() + 1224), samples);
    EXPECT_EQ(Bytes(data.begin() + 1224, data.end()), Bytes(824, 0));

    sram::Sram image(2e9, 4e-9);
    image.addWave(std::make_shared<wave::SampleWaver>(w), 1);
    // A waveform added without a name is listed as "array_waver". The reference program below
    // plays it under that name.
    EXPECT_EQ(image.getSramAddressList().at("array_waver"), (std::array<std::int64_t, 2>{64, 76}));

    auto ref = reference(fake);
    std::size_t mark = fake.received().size();
    seqtable::Compiler comp(image);
    ojson prog = {{"wave1", {{"type", "wave"}, {"waveType", "array_waver"}}}};
    ref->set_firstwave(comp.compile(prog)->_firstwave_index);
    ref->reg(3, {.numcycles = 0, .channel = 1, .keep_mode = 2});
    // The driver's play command is the reference's endless mode-3 command with the channel's hold
    // mode 2.
    EXPECT_EQ(got.back(), sent(*ref, fake, mark).at(0)) << "endless, with the channel's hold mode";

    // The same object keeps its flag and name; mode 1 plays once, mode 3 sends no play command.
    auto* stored = d->waves[1].get();
    mark = fake.received().size();
    d->set_waver(Samples(10, 0.5), 1);
    // A second set_waver on the same channel reuses the stored object and does not replace it.
    EXPECT_EQ(d->waves[1].get(), stored);
    // Mode 3 sends the SRAM and table packets, logs the warning, and sends no play command. That
    // is why only the first train below ends in a 58-byte packet.
    d->flash_wave(2, 3);
    EXPECT_EQ(log.at("warning").back(), "无法识别的波形发送模式，跳过设置reg指令过程");
    EXPECT_EQ(lengths(sent(*d->handle, fake, mark)),
              (std::vector<std::size_t>{1026, 1026, 594, 58, 1026, 1026, 594}));

    // flash_all: channels without a waveform are skipped with a warning, in order.
    d->set_waver(Samples(10, 0.25), 3);
    sent(*d->handle, fake);
    mark = fake.received().size();
    const std::size_t warnings = log.at("warning").size();
    // Eight packets come out: four each for the two channels that hold a waveform. Byte 0 of the
    // play commands names channels 1 and 3, and one warning is logged for each of the other two
    // channels.
    d->flash_all(1);
    const auto all = sent(*d->handle, fake, mark);
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[3][0], 1);
    EXPECT_EQ(all[7][0], 3);
    const auto lines = log.at("warning");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(warnings), lines.end()),
              (std::vector<std::string>{"[" + kHost + "]-通道[1]：尚未设置波形，无法烧写",
                                        "[" + kHost + "]-通道[3]：尚未设置波形，无法烧写"}));
    // flash_wave(5) is out of range for the waveform list. A negative channel on set_waver hits
    // the channel check.
    EXPECT_EQ(errorOf<IndexError>([&] { d->flash_wave(5); }), "list index out of range");
    EXPECT_EQ(errorOf<ValueError>([&] { d->set_waver(w, -1); }), "通道设置错误，值需为0-3的整型");
}

// ---------------------------------------------------------------- compressed waveforms

Samples pattern(std::int64_t n, std::initializer_list<std::pair<std::int64_t, std::int64_t>> zeros) {
    // The result is n ones with half-open zero ranges [from, to) cut into them.
    Samples s(static_cast<std::size_t>(n), 1.0);
    for (auto [from, to] : zeros) std::fill(s.begin() + from, s.begin() + to, 0.0);
    return s;
}

TEST_F(WaveformDriverTest, SplitFindsZeroRunsAtScanPositions) {
    FakeBoard fake;
    auto d = driver(fake);
    using Segs = std::vector<Segment>;
    struct Case {
        const char* what;
        Samples wave;
        Segs expected;
    };
    // Segments are (1, data) or (0, zeros), with half-open bounds. Boundaries fall at scan
    // positions, not at the first zero: zeros from 6000 start a zero segment at 6400. A zero
    // segment may run past the end, as in 5600..11600 for a length of 10000.
    const Case cases[] = {
        {"tail of zeros", pattern(10000, {{5000, 10000}}), Segs{{1, {0, 5600}}, {0, {5600, 11600}}}},
        {"zeros inside", pattern(20000, {{6000, 14000}}), Segs{{1, {0, 6400}}, {0, {6400, 14000}}, {1, {14000, 20000}}}},
        {"leading zeros", pattern(10000, {{0, 5000}}), Segs{{0, {0, 4400}}, {1, {4400, 10000}}}},
        {"no run, large step", pattern(500000, {}), Segs{{1, {0, 500000}}}},
        {"shorter than a run", pattern(1500, {{0, 1500}}), Segs{{1, {0, 1500}}}},
        {"empty", Samples{}, Segs{{1, {0, 0}}}},
        {"all zero, run past the end", pattern(4000, {{0, 4000}}), Segs{{0, {0, 5200}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(d->split(c.wave), c.expected);
    }
}

TEST_F(WaveformDriverTest, CompressedProgramsHoldZeroRunsOneClockPerIdleCount) {
    struct Case {
        const char* what;
        std::string version;
        Samples wave;
        ojson program;
    };
    const Case cases[] = {
        {"zeros inside", "v7", pattern(20000, {{6000, 14000}}),
         {{"wave1", {{"type", "wave"}, {"waveType", "wave1"}, {"count", 1}}},
          {"blank2", {{"type", "idle"}, {"count", 949}}},
          {"wave3", {{"type", "wave"}, {"waveType", "wave3"}, {"count", 1}}}}},
        {"leading zeros", "v7", pattern(10000, {{0, 5000}}),
         {{"blank1", {{"type", "idle"}, {"count", 549}}},
          {"wave2", {{"type", "wave"}, {"waveType", "wave2"}, {"count", 1}}}}},
        {"tail not played", "v7", pattern(10000, {{5000, 10000}}),
         {{"wave1", {{"type", "wave"}, {"waveType", "wave1"}, {"count", 1}}}}},
        {"32 samples a clock", "v5", pattern(30000, {{8000, 24000}}),
         {{"wave1", {{"type", "wave"}, {"waveType", "wave1"}, {"count", 1}}},
          {"blank2", {{"type", "idle"}, {"count", 489}}},  // (23680 - 8000 - 1) // 32
          {"wave3", {{"type", "wave"}, {"waveType", "wave3"}, {"count", 1}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBoard fake;
        auto d = driver(fake, c.version);
        // The hold mode set here must appear in the final play command, together with the run
        // mode, start delay and cycle count passed to set_waver_compressed.
        d->set_keep_mode(1, 2);
        d->set_waver_compressed(c.wave, {.channel = 2, .run_mode = 1, .startdelay = 5, .jt_cycles = 4});
        const auto got = sent(*d->handle, fake);

        // The expected program compiled over the data segments by hand.
        sram::Sram image(d->srate, d->clock);
        const auto segs = d->split(c.wave);
        // Only data segments go into the image. Each is named by its 1-based segment position,
        // with rfsoc_flag 1.0 on v5 only.
        for (std::size_t p = 0; p < segs.size(); ++p)
            if (segs[p].first == 1)
                image.addWave(std::make_shared<wave::SampleWaver>(
                                  Samples(c.wave.begin() + segs[p].second.first, c.wave.begin() + segs[p].second.second),
                                  wave::SampleWaverOptions{.name = "wave" + std::to_string(p + 1),
                                                           .rfsoc_flag = c.version == "v5" ? 1.0 : 0.0}),
                              1);
        seqtable::Compiler comp(image);
        ojson program = c.program;
        const auto jt = comp.compile(program);
        auto ref = reference(fake);
        const std::size_t mark = fake.received().size();
        ref->set_firstwave(jt->_firstwave_index);
        ref->flushSramContent(image.getSramContent(), {.channel = 2});
        ref->flushSeqTableContent(jt->getSeqtableContent(), {.channel = 2});
        ref->reg(1, {.numcycles = 4, .startdelay = 5, .channel = 2, .keep_mode = 1});
        EXPECT_TRUE(sameTrain(got, sent(*ref, fake, mark)));
    }

    FakeBoard fake;
    auto d = driver(fake);
    // An empty array fails with numpy's error for taking the maximum of nothing.
    EXPECT_EQ(errorOf<ValueError>([&] { d->set_waver_compressed(Samples{}); }),
              "zero-size array to reduction operation maximum which has no identity");
    d->set_waver_compressed(Samples(5, 0.0), {.channel = 1});
    // An all-zero input is stored as 320 zeros and not as its own five samples.
    EXPECT_EQ(d->waves[1]->getWave(), Samples(320, 0.0)) << "all zeros: a stored waveform of 320 zeros";
}

// ---------------------------------------------------------------- output switch and named settings

TEST_F(WaveformDriverTest, OutputSwitchAndNamedSettings) {
    FakeBoard fake;
    auto d = driver(fake);
    // Before any write, Amplitude and Offset read the stored defaults, Output reads on, IIR reads
    // empty, and Waveform fails because no waveform is stored.
    EXPECT_EQ(d->read("Amplitude"), SettingValue(0.816));
    EXPECT_EQ(d->read("Offset"), SettingValue(0.0));
    EXPECT_EQ(d->read("Output"), SettingValue(true));
    EXPECT_EQ(d->read("IIR"), SettingValue());
    EXPECT_EQ(errorOf<AttributeError>([&] { d->read("Waveform"); }), "'NoneType' object has no attribute 'getWave'");

    std::size_t mark = fake.received().size();
    // Only a change of state sends anything. Off sends mode 0 and on sends an endless mode 3 with
    // hold mode 0.
    d->set_output(true, 1);   // already on: nothing
    d->set_output(false, 1);  // pass the daisy chain on
    d->set_output(false, 1);  // nothing
    d->set_output(true, 1);   // endless slave, hold mode 0
    // write addresses ch=1 as channel 0, as the reference train shows. read with ch=0 is refused
    // below.
    d->write("Output", false, {.ch = 1});
    d->write("Output", true, {.ch = 1});
    const auto got = sent(*d->handle, fake, mark);
    auto ref = reference(fake);
    mark = fake.received().size();
    ref->reg(0, {.channel = 1});
    ref->reg(3, {.numcycles = 0, .channel = 1});
    ref->reg(0, {.channel = 0});
    ref->reg(3, {.numcycles = 0, .channel = 0});
    EXPECT_TRUE(sameTrain(got, sent(*ref, fake, mark)));
    EXPECT_EQ(d->read("Output", {.ch = 2}), SettingValue(true));

    d->write("Amplitude", 0.25);
    d->write("Amplitude", 0.75, {.ch = 3});
    // The lower-case name and Marker1 throw nothing and leave the amplitudes alone. Only the two
    // "Amplitude" writes changed channels 0 and 2.
    d->write("amplitude", 0.5);
    d->write("Marker1", 0.5);
    EXPECT_EQ(d->amplitudes, (std::vector<double>{0.25, 0.816, 0.75, 0.816}));
    d->write("Waveform", Samples{0.5, -0.5});
    EXPECT_EQ(d->read("Waveform"), SettingValue(Samples{0.5, -0.5}));
    EXPECT_EQ(errorOf<IndexError>([&] { d->read("Output", {.ch = 5}); }), "list index out of range");
    EXPECT_EQ(errorOf<ValueError>([&] { d->read("Output", {.ch = 0}); }), "通道设置错误，值需为0-3的整型");
}

// ---------------------------------------------------------------- waveform programs and envelopes

TEST_F(WaveformDriverTest, WaveformProgramsRunInOneSharedNamespace) {
    // Results as run takes them.
    EXPECT_EQ(std::get<Samples>(runWaveProgram("wave = np.linspace(0, 1, 5)", "wave")),
              (Samples{0, 0.25, 0.5, 0.75, 1}));
    // The result is taken from the named variable, not from the last assignment: "other" is read
    // even though "wave" is assigned after it.
    EXPECT_EQ(std::get<Samples>(runWaveProgram("other = (0.5, 1)\nwave = [9]", "other")), (Samples{0.5, 1}));
    // This program does not assign "other", yet it still reads back (0.5, 1). Names persist across
    // runs.
    EXPECT_EQ(std::get<Samples>(runWaveProgram("x = 1", "other")), (Samples{0.5, 1})) << "names stay";
    // A name that was never assigned yields an empty result instead of an error.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(runWaveProgram("", "never_assigned")));
    const Wave list = runWaveProgram(
        "w = [np.zeros(3), 5, SampleWaver(np.ones(2), name='s', amplitude=100, rfsoc_flag=1)]", "w");
    const auto& items = std::get<WaveList>(list);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(std::get<Samples>(items[0]), Samples(3, 0.0));
    // An element that cannot be used stays in the list as an unsupported entry carrying its Python
    // type text.
    EXPECT_EQ(std::get<UnsupportedWave>(items[1]).type_text, "<class 'int'>");
    const auto& s = std::get<WaverPtr>(items[2]);
    EXPECT_EQ(s->getName(), "s");
    EXPECT_EQ(s->amplitude(), 100);
    EXPECT_EQ(s->rfsoc_flag(), 1.0);
    EXPECT_EQ(std::get<WaverPtr>(runWaveProgram("w = SampleWaver([0.5])", "w"))->getWave(), Samples{0.5});
    // The namespace provides ERROR, WARNING and INFO, which read back as 40, 30 and 20.
    EXPECT_EQ(std::get<Samples>(runWaveProgram("w = (ERROR, WARNING, INFO)", "w")), (Samples{40, 30, 20}));

    // Python's errors as the matching kinds, with Python's messages.
    using Reader = std::string (*)(const std::function<void()>&);
    struct Case {
        std::string program;
        Reader kind;
        std::string message;
    };
    // Each Python exception comes back as the error kind of the same name, with Python's message.
    // A syntax error becomes the base Error, with its type prefixed.
    for (const Case& c : {Case{"raise ValueError('bad wave')", errorOf<ValueError>, "bad wave"},
                          Case{"w = 1 / 0", errorOf<ZeroDivisionError>, "division by zero"},
                          Case{"w = {}['k']", errorOf<KeyError>, "'k'"},
                          Case{"w = np.zeros(2)[5]", errorOf<IndexError>,
                               "index 5 is out of bounds for axis 0 with size 2"},
                          Case{"w = 5", errorOf<TypeError>, "object of type 'int' has no len()"},
                          Case{"def (:", errorOf<Error>, "SyntaxError: invalid syntax (<string>, line 1)"}}) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(c.kind([&] { runWaveProgram(c.program, "w"); }), c.message);
    }

    // End to end: the program's samples reach the board as run's "wave1".
    FakeBoard fake;
    auto d = driver(fake);
    // The samples go through run as "wave1" on channel 0 only, which gives one seven-packet train.
    d->waveform("import math\nsig = np.array([math.sin(k / 3) for k in range(64)])", "sig", {.channel = 0});
    const auto got = sent(*d->handle, fake);
    Samples expected(64);
    for (std::size_t k = 0; k < 64; ++k) expected[k] = std::sin(static_cast<double>(k) / 3);
    sram::Sram image(2e9, 4e-9);
    image.addWave(std::make_shared<wave::SampleWaver>(expected, wave::SampleWaverOptions{.name = "wave1"}), 1);
    const Bytes content = image.getSramContent();
    ASSERT_EQ(got.size(), 7u);
    // The fourth packet is the second SRAM packet. After its 2-byte header it must hold exactly
    // the hand-built image's content.
    EXPECT_EQ(Bytes(got[3].begin() + 2, got[3].end()), content);
}

// The ulps between two doubles.
std::int64_t ulps(double a, double b) {
    std::int64_t ia, ib;
    // The bit patterns are copied, not converted, so the integers preserve the order of the
    // doubles.
    std::memcpy(&ia, &a, 8);
    std::memcpy(&ib, &b, 8);
    // Negative doubles are mirrored below zero so that the integer order continues through zero.
    // -0.0, whose bits equal min, maps to 0, the same as +0.0, and their distance is 0.
    if (ia < 0) ia = std::numeric_limits<std::int64_t>::min() - ia;
    if (ib < 0) ib = std::numeric_limits<std::int64_t>::min() - ib;
    // The result counts the representable doubles between a and b.
    return ia > ib ? ia - ib : ib - ia;
}

TEST_F(WaveformDriverTest, EnvelopesMatchNumpy) {
    FakeBoard fake;
    auto d = driver(fake);
    struct Case {
        std::string what;
        std::variant<double, Samples> envelope;
        double duration, phase, freq;
        std::string numpyEnvelope;
    };
    // Each case is matched against numpy's linspace with endpoint=False. For example, 3e-8 s at
    // 2e9 gives int(60.0) = 60 samples, and 1.0007e-7 s gives int(200.14) = 200.
    const Case cases[] = {
        {"scalar", 0.5, 1e-6, 0.0, 1e9 / 7, "0.5"},
        {"quarter phase at the Nyquist rate", 0.8, 3e-8, M_PI / 2, 1e9, "0.8"},
        {"not a whole number of samples", 1.0, 1.0007e-7, 0.3, 1.3e8, "1.0"},
        {"array envelope", Samples{0.1, 0.2, 0.3, 0.4, 0.5}, 2.5e-9, 1.0, 2.1e8, "np.array([0.1,0.2,0.3,0.4,0.5])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Samples got = d->envelopeSamples(c.envelope, c.duration, c.phase, c.freq);
        // floatRepr gives the script the same doubles the driver used. The script prints the count
        // first and then each sample's repr, and the stream reads them back.
        const std::string py = "import numpy as np\nn = int(2e9 * " + floatRepr(c.duration) +
                               ")\nt = np.linspace(0, " + floatRepr(c.duration) +
                               ", n, endpoint=False)\nw = " + c.numpyEnvelope + " * np.sin(((2 * np.pi) * " +
                               floatRepr(c.freq) + ") * t + " + floatRepr(c.phase) +
                               ")\nprint(len(w))\nfor x in w: print(repr(float(x)))\n";
        const auto r = run_capture({"/usr/bin/python3", "-c", py});
        std::istringstream in(r.output);
        std::size_t n = 0;
        in >> n;
        ASSERT_EQ(got.size(), n);
        for (std::size_t k = 0; k < n; ++k) {
            double ref = 0;
            in >> ref;
            // A tolerance of 4 ulps absorbs rounding differences between the two sine
            // computations.
            EXPECT_LE(ulps(got[k], ref), 4) << k << ": " << got[k] << " vs " << ref;
        }
    }
    // 1e-10 s is 0.2 of a sample, which truncates to zero samples.
    EXPECT_TRUE(d->envelopeSamples(1.0, 1e-10).empty()) << "shorter than one sample";
    // -1e-9 s is -2 samples, which is refused with numpy's linspace message.
    EXPECT_EQ(errorOf<ValueError>([&] { d->envelopeSamples(1.0, -1e-9); }),
              "Number of samples, -2, must be non-negative.");
    // Three envelope values cannot scale the four samples that 2e-9 s gives, so the shapes fail to
    // broadcast.
    EXPECT_EQ(errorOf<ValueError>([&] { d->envelopeSamples(Samples{1, 2, 3}, 2e-9); }),
              "operands could not be broadcast together with shapes (3,) (4,) ");
}

}  // namespace
