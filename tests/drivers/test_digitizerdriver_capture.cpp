// The digitizer driver's opening, capture forwarders, synchronous
// demodulation and pending IQ reception against a fake "v5" digitizer on
// loopback UDP that answers chosen status requests and delivers scripted
// captures (every packet, fewer, none, late).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "adc/adc_test_util.hpp"
#include "digitizerdriver.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/udplink.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/fake_board.hpp"
#include "fixtures/fake_digitizer.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/netns.hpp"
#include "fixtures/sink_hook.hpp"

using namespace selka;
using namespace selka::infrastructure;
namespace plot = selka::support::plot;
using namespace std::chrono_literals;
using adc::ChannelMap;
using adc::DmoSettings;
using selka::adctest::image;
using selka::testing::errorOf;
using selka::testing::FakeBoard;
using selka::testing::FakeDigitizer;
using selka::testing::HookSink;
using selka::testing::hookedLogger;
using selka::testing::LogCapture;
using selka::testing::Reply;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The host key under which driver() stores the board's settings in the config. The driver also
// puts it at the front of its error texts ("[digitizer-host] ...") and at the end of its probe log
// line, and the tests compare whole messages against both.
const std::string kHost = "digitizer-host";

// A fixture with a fresh LogCapture for each test. Unless driver() is given another logger, every
// log line the driver writes lands in `log`, where log.at(level) lists the lines of one level and
// log.take() empties the capture.
class DigitizerCaptureTest : public ::testing::Test {
protected:
    // The hook must be set before any driver is built, because the driver asks for its logger by
    // host key while it is being constructed.
    void SetUp() override {
        // The driver logs through the logger it asks for by host key: hand it the captured one.
        setLoggerHook([this](std::string_view, const LogLevel*) { return LoggerResult{true, log.logger}; });
    }
    // Runs after every test, pass or fail, so no config or logger hook leaks into the next test.
    void TearDown() override {
        // The config is process-wide: without this reset, the next driver() would still see this
        // test's version and hosts.
        resetConfig();
        setLoggerHook({});
    }

    // Builds a driver for kHost on loopback. It writes a one-host config (UDP link, 2.56e9 samples
    // per second, period 4) for the given board version, then points the link at the fake's port.
    // Port 0 goes into the config because the fake's port is only known at run time. A logger
    // given here replaces the capturing hook, so that driver's lines reach the caller's sink and
    // not `log`.
    std::unique_ptr<DigitizerDriver> driver(const FakeBoard& fake, const adc::VornadcArgs& args = {},
                                            LoggerPtr logger = nullptr, const std::string& version = "v5") {
        // The hook is replaced for the rest of the test, so a later driver() with no logger still
        // gets this one. TearDown clears it.
        if (logger) setLoggerHook([logger](std::string_view, const LogLevel*) { return LoggerResult{true, logger}; });
        else logger = log.logger;
        json host = {{"socket_type", "udplink"}, {"ip", "127.0.0.1"},  {"port", 0},      {"mac", "00:1a:2b:3c:4d:5f"},
                     {"netif_ip", "127.0.0.1"}, {"samplerate", 2.56e9}, {"period", 4.0}};
        // "netif" "lo" and the netif_ip keep both sides of the link on loopback.
        setConfig({{"version", version}, {"netif", "lo"}, {"netif_ip", "127.0.0.1"}, {"hosts", {{kHost, host}}}});
        // The constructor reads the config written just above, so setConfig must come first.
        auto d = std::make_unique<DigitizerDriver>(kHost, BoardOptions{.logger = logger}, args);
        // Throws std::bad_cast unless the socket is a UDPLink, which socket_type "udplink"
        // selects. The driver then sends to the fake board instead of the configured port 0.
        dynamic_cast<UDPLink&>(d->handle->get_sock()).port = fake.port();
        return d;
    }

    LogCapture log;
};

// The payloads the fake received, in arrival order. Tests compare these byte for byte or count
// them.
std::vector<Bytes> sent(const FakeBoard& fake) {
    std::vector<Bytes> out;
    for (const auto& d : fake.received()) out.push_back(d.data);
    return out;
}

// I + jQ that the fake sends for trigger t, seat s, slot k, channel c.
std::complex<double> expected(std::int64_t t, std::int64_t s, std::int64_t k, std::int64_t c) {
    const std::int64_t v = ((s * 16 + k) * 8 + c) * 2;
    return {static_cast<double>(FakeDigitizer::value(t, v)), static_cast<double>(FakeDigitizer::value(t, v + 1))};
}

// Polls until `holds` is true (a state another thread reaches); false after `patience`.
bool eventually(const std::function<bool()>& holds, Clock::duration patience = 20s) {
    // Only the deadline bounds the wait. A condition that never holds costs the full patience, 20
    // s by default.
    const auto until = Clock::now() + patience;
    while (!holds()) {
        if (Clock::now() > until) return false;
        // A 2 ms sleep keeps the poll from spinning while it still sees a short-lived state, such
        // as a thread queued in waiting().
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A driver call on a thread of its own, reporting its error text (errorOf's
// markers for none). A call that never ends is left there, and the test leaks
// the driver instead of destroying it under the call.
struct Detached {
    std::future<std::string> ended;
    explicit Detached(std::function<void()> call) {
        // The promise sits in a shared_ptr captured by the thread, so it outlives this Detached
        // even if the test drops it while the call still runs.
        auto done = std::make_shared<std::promise<std::string>>();
        ended = done->get_future();
        // errorOf turns the call's Error into its message, or into its no-error marker. Any other
        // exception type is not caught here.
        std::thread([done, call = std::move(call)] { done->set_value(errorOf<Error>(call)); }).detach();
    }
    // True once the call has returned or thrown. `ended` then holds its error text, which may be
    // read only once.
    bool endsWithin(Clock::duration patience) { return ended.wait_for(patience) == std::future_status::ready; }
};

// A readout window from t0 to t0 + duration, in seconds. Delta defaults to 1e8, and the mixing
// tables of the byte-for-byte test follow it as 0.1 per 1e8. The refusal test passes std::nullopt
// to get the driver's "not set" assertion.
IQWindow window(double t0, double duration, std::optional<double> delta = 1e8) {
    return IQWindow{.Delta = delta, .t0 = t0, .weight = {0, duration}};
}

// Three windows of which the first two share a hardware window.
IQChannel threeWindows() {
    // Spans of 100 ns to 1.1 µs and 600 ns to 1.6 µs overlap, so the driver puts both in seat 0.
    // The window from 3 µs to 3.5 µs gets seat 1, which gives seat2seat {0:0, 1:0, 2:1} in the
    // worked example.
    return {.wList = {window(100e-9, 1e-6), window(600e-9, 1e-6, 1.2e8), window(3e-6, 0.5e-6, 1.4e8)}};
}

// ------------------------------------------------------------------ opening

TEST_F(DigitizerCaptureTest, OpenProbesUntilTheFirstReply) {
    // The info line written once per readback request. Counting it tells how many probes went out.
    const std::string sentLine = "Send readback option to digitizer-host";
    // The success line, written once only when a probe got an answer (see the check at the end of
    // the loop).
    const std::string okLine = "设备初始化成功，可以连接至设备";
    // answers(n) says whether the fake replies to its n-th readback, counting from 1. requests is
    // how many readbacks should reach it. fails marks open() throwing ConnectionError.
    struct Case {
        const char* what;
        std::function<bool(int)> answers;
        bool try_readback;
        std::int64_t retry;
        int requests;
        bool fails;
    };
    const Case cases[] = {
        {"the first reply", [](int) { return true; }, true, 3, 1, false},
        {"only the second request answered", [](int n) { return n == 2; }, true, 3, 2, false},
        {"no probe", [](int) { return true; }, false, 3, 0, false},
        {"no attempt: closed after the readback of close", [](int) { return false; }, true, 0, 1, true},
        {"never answered: three attempts and close, about 4 s", [](int) { return false; }, true, 3, 4, true},
    };
    // Each case gets its own fake and driver, so readback counts start at zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDigitizer fake(c.answers);
        auto d = driver(fake.board);
        // Drops the lines logged while the driver was built, so only open()'s lines are counted.
        log.take();
        const auto began = Clock::now();
        if (c.fails) {
            EXPECT_EQ(errorOf<ConnectionError>([&] { d->open(c.try_readback, c.retry); }), "无法连接至设备, 驱动程序关闭");
            // Each unanswered readback is waited on for about a second. With retry 3 and no answer
            // there are 3 attempts plus close's own readback, 4 requests and at least 3.6 s. With
            // retry 0, close's readback alone costs at least 0.9 s.
            EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(900 * c.requests));
        } else {
            d->open(c.try_readback, c.retry);
        }
        // open() may return before the fake has logged its last request, so the test waits for the
        // count before comparing.
        ASSERT_TRUE(fake.board.wait_for(static_cast<std::size_t>(c.requests)));
        EXPECT_EQ(fake.readbacks(), c.requests);
        const auto info = log.at("info");
        EXPECT_EQ(std::count(info.begin(), info.end(), sentLine), c.requests);
        // The success line needs a probe that was answered. With try_readback false there is no
        // probe and no line, even though open() succeeds.
        EXPECT_EQ(std::count(info.begin(), info.end(), okLine), c.fails || !c.try_readback ? 0 : 1);
    }
}

// ------------------------------------------------------------- forwarders

TEST_F(DigitizerCaptureTest, RawAndAveragedCapturesAreForwarded) {
    // Numbered result packets: 32 raw ones of 640 samples, 10 averaged ones of 512.
    const auto packets = [](std::size_t count, std::size_t samples) {
        std::vector<Reply> out;
        for (std::size_t p = 0; p < count; ++p) {
            Bytes b(2 + 2 * samples, 0);
            b[0] = static_cast<std::uint8_t>(p >> 8);
            b[1] = static_cast<std::uint8_t>(p);
            b[3] = static_cast<std::uint8_t>(p + 1);
            out.push_back({b});
        }
        return out;
    };
    // Only 71-byte commands with byte 2 equal to 7 (raw) or 3 (averaged) get packets. Any other
    // packet stays unanswered.
    FakeBoard fake([&](ByteView d) -> std::vector<Reply> {
        if (d.size() == 71 && d[2] == 7) return packets(32, 640);
        if (d.size() == 71 && d[2] == 3) return packets(10, 512);
        return {};
    });
    auto d = driver(fake);
    const Array raw = d->raw_mode(100, 1000, 3);
    // 32 packets of 640 samples are 20480 values, reshaped as 8 rows of 2560.
    ASSERT_EQ(raw.shape(), (Array::Shape{8, 2560})) << "1000 ns at 2.56 samples per ns";
    EXPECT_EQ(sent(fake).at(0), image(71, {{0, "03 00 07 0019 01 0001 00FA"}}));

    const Array avg = d->avg_mode(0, 200, 2000);
    // 10 packets of 512 samples give 5120 values in one flat row.
    EXPECT_EQ(avg.shape(), (Array::Shape{5120}));
    EXPECT_EQ(sent(fake).at(1), image(71, {{0, "00 00 03 0000 C8 00C8 01F4"}}))
        << "200 triggers, all of them accumulated";
    const auto began = Clock::now();
    // 1000 does not fit the board's one-byte averaging count, so avg_mode refuses it before
    // sending anything.
    EXPECT_EQ(errorOf<AssertionError>([&] { d->avg_mode(0, 1000, 2000); }), "值超出范围(0~255)")
        << "the board's averaging count holds one byte";
    EXPECT_LT(Clock::now() - began, 1s) << "refused at once, not after the receive's 3 s";
    // Still only the raw and the first averaged command: the refused call sent nothing.
    EXPECT_EQ(sent(fake).size(), 2u);
}

/// Answers the raw capture command with 32 numbered packets of 640 samples
/// and the averaged one with 10 of 512; the first packet of each comes `late`.
FakeBoard::Rule rawAndAveragedReplies(std::chrono::milliseconds late = 0ms) {
    // The same split as the rule in the forwarder test, without the marker byte. Only packet 0
    // carries the delay, and the fake holds the whole burst behind it.
    const auto packets = [late](std::size_t count, std::size_t samples) {
        std::vector<Reply> out;
        for (std::size_t p = 0; p < count; ++p) {
            Bytes b(2 + 2 * samples, 0);
            b[0] = static_cast<std::uint8_t>(p >> 8);
            b[1] = static_cast<std::uint8_t>(p);
            out.push_back({b, p == 0 ? late : 0ms});
        }
        return out;
    };
    return [packets](ByteView d) -> std::vector<Reply> {
        if (d.size() == 71 && d[2] == 7) return packets(32, 640);
        if (d.size() == 71 && d[2] == 3) return packets(10, 512);
        return {};
    };
}

/// A raw and an averaged capture on a board that answers as rawAndAveragedReplies says.
struct RawOrAveraged {
    const char* what;
    std::function<Array(DigitizerDriver&)> capture;
    Array::Shape shape;
};
const RawOrAveraged kRawAndAveraged[] = {
    {"raw", [](DigitizerDriver& d) { return d.raw_mode(100, 1000, 3); }, {8, 2560}},
    {"averaged", [](DigitizerDriver& d) { return d.avg_mode(0, 200, 2000); }, {5120}},
};

TEST_F(DigitizerCaptureTest, RawAndAveragedCapturesShareNoPacketWithThePendingReception) {
    // The IQ capture stays silent; a raw or averaged capture is sent while its
    // reception still waits, which would read and drop packets of other kinds.
    FakeBoard fake(rawAndAveragedReplies());
    auto d = driver(fake);
    for (const auto& c : kRawAndAveraged) {
        SCOPED_TRACE(c.what);
        ChannelMap<double> delays{{0, 0.0}};
        // An IQ set-up that the rule never answers. Its reception is left pending on the link
        // while the capture runs.
        d->IQ({{0, threeWindows()}}, delays, 3, 3);
        // The capture must get all its packets even though a reception is already waiting on the
        // same link.
        EXPECT_EQ(c.capture(*d).shape(), c.shape);
        // The reception reports 0 of its 3 packets. It took none of the capture's packets, and it
        // failed only after the capture had finished.
        EXPECT_EQ(errorOf<ValueError>([&] { d->startcapture(0); }),
                  "[digitizer-host] demodulation_mode_receive: 3 packets expected, only 0 received");
    }
}

TEST_F(DigitizerCaptureTest, IQWaitsForACaptureStillReceivingOnAnotherThread) {
    // The capture's packets come 1 s after its command; an IQ begun meanwhile
    // (its own capture silent) would drop them in its discard or its reception.
    FakeBoard fake(rawAndAveragedReplies(1000ms));
    auto d = driver(fake);
    for (const auto& c : kRawAndAveraged) {
        SCOPED_TRACE(c.what);
        const std::size_t before = fake.received().size();
        std::optional<Array::Shape> shape;
        std::string error;
        // The capture runs on its own thread, so IQ can be started while it is still receiving. A
        // jthread joins on scope exit even if an ASSERT returns early.
        std::jthread capturing([&] {
            try {
                shape = c.capture(*d).shape();
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        // Waits until the capture's command is out and the capture is inside its receive. Its
        // packets stay 1 s away, so IQ begins during the receive.
        ASSERT_TRUE(fake.wait_for(before + 1)) << "the capture's command went out";
        ChannelMap<double> delays{{0, 0.0}};
        // IQ must queue behind the running capture. The fake keeps its IQ set-up silent, so the
        // reception it leaves behind reports 0 of 3.
        d->IQ({{0, threeWindows()}}, delays, 3, 3);
        capturing.join();
        EXPECT_EQ(error, "");
        EXPECT_EQ(shape, c.shape);
        EXPECT_EQ(errorOf<ValueError>([&] { d->startcapture(0); }),
                  "[digitizer-host] demodulation_mode_receive: 3 packets expected, only 0 received");
    }
}

TEST_F(DigitizerCaptureTest, CapturesOfTwoThreadsTakeTurns) {
    // Each capture's packets come 1.5 s after its command. A second capture
    // begun while the first receives would read and drop the first's packets
    // (and its discard those already queued); taking turns, both succeed.
    FakeBoard fake(rawAndAveragedReplies(1500ms));
    auto d = driver(fake);
    // Runs one capture and records either its shape or its error text, so the two threads never
    // throw across a join.
    const auto run = [&d](const RawOrAveraged& c, std::optional<Array::Shape>& shape, std::string& error) {
        try {
            shape = c.capture(*d).shape();
        } catch (const std::exception& e) {
            error = e.what();
        }
    };
    // All four orders of raw and averaged, each pair on a fresh pair of threads.
    for (const auto& first : kRawAndAveraged)
        for (const auto& second : kRawAndAveraged) {
            SCOPED_TRACE(std::string(first.what) + " then " + second.what);
            const std::size_t before = fake.received().size();
            std::optional<Array::Shape> firstShape, secondShape;
            std::string firstError, secondError;
            std::jthread one([&] { run(first, firstShape, firstError); });
            // The first capture's command has gone out, and its packets are still 1.5 s away when
            // the second thread starts.
            ASSERT_TRUE(fake.wait_for(before + 1)) << "the first capture's command went out";
            std::jthread two([&] { run(second, secondShape, secondError); });
            // waiting() counts the calls blocked for their turn. Exactly one means the second
            // capture queued behind the first instead of reading beside it.
            EXPECT_TRUE(eventually([&] { return d->waiting() == 1; })) << "the second waits for its turn";
            one.join();
            two.join();
            EXPECT_EQ(firstError, "");
            EXPECT_EQ(firstShape, first.shape);
            EXPECT_EQ(secondError, "");
            EXPECT_EQ(secondShape, second.shape);
        }
}

TEST_F(DigitizerCaptureTest, CloseFromALogSinkOfThePendingReceptionReturns) {
    // The capture stays silent: the reception logs its shortfall after the
    // board's 3 s, and the sink closes the driver from there.
    FakeDigitizer fake([](int) { return true; }, {{.packets = 0}});
    const auto sink = std::make_shared<selka::testing::HookSink>();
    auto d = driver(fake.board, {}, selka::testing::hookedLogger(sink));
    std::atomic<bool> closed = false;
    sink->hook = [&](const std::string& line) {
        // rfind(prefix, 0) == 0 tests whether the line starts with the prefix. The exchange makes
        // sure close runs at most once, even if the line is logged again.
        if (line.rfind("3 pkts should be captured", 0) == 0 && !closed.exchange(true)) d->close();
    };
    ChannelMap<double> delays{{0, 0.0}};
    d->IQ({{0, threeWindows()}}, delays, 3, 3);
    // d->f is the pending reception's future. It must end even though the close came from inside
    // that reception's own logging.
    const auto status = d->f.wait_for(10s);
    if (status != std::future_status::ready) {
        (void)d.release();  // the reception waits for itself: leaked, not destroyed under it
        FAIL() << "the reception never ended";
    }
    EXPECT_TRUE(closed);
    // After close every further board call fails on the closed link.
    EXPECT_EQ(errorOf<ConnectionError>([&] { d->readback(); }), "UDPLink is closed");
}

TEST_F(DigitizerCaptureTest, CallsFromALogSinkOfThePendingReceptionNeverWaitForIt) {
    // The IQ capture stays silent: its reception logs its shortfall after the
    // board's 3 s. Where a case has one, another thread's call waits for that
    // reception; once it is seen waiting, the sink calls back into the driver.
    const auto close = [](DigitizerDriver& d) { d.close(); };
    // IQ on channel 1. As a waiter it must queue behind the pending reception of channel 0.
    const auto iq = [](DigitizerDriver& d) {
        ChannelMap<double> delays{{1, 0.0}};
        d.IQ({{1, threeWindows()}}, delays, 3, 3);
    };
    struct Case {
        const char* what;
        std::function<void(DigitizerDriver&)> sink;
        // An empty waiter means no other thread blocks on the reception in that case.
        std::function<void(DigitizerDriver&)> waiter;  // none: no other call waits
        std::string sinkError, waiterError;
    };
    const Case cases[] = {
        {"close, a raw capture waiting", close, [](DigitizerDriver& d) { d.raw_mode(100, 1000, 3); }, "<no error>",
         "UDPLink is closed"},
        {"close, a retry waiting", close, [](DigitizerDriver& d) { d.retry(); }, "<no error>", "UDPLink is closed"},
        {"close, an IQ waiting", close, iq, "<no error>", "UDPLink is closed"},
        {"startcapture", [](DigitizerDriver& d) { d.startcapture(0); }, nullptr,
         "[digitizer-host] startcapture: called from a log line of the pending reception, which has no result yet", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDigitizer fake([](int) { return true; }, {{.packets = 0}});
        const auto sink = std::make_shared<HookSink>();
        auto d = driver(fake.board, {}, hookedLogger(sink));
        struct Seen {
            std::atomic<bool> fired = false, waiterSeen = false;
            std::promise<std::string> error;
        };
        // The sink state is in a shared_ptr because the sink can fire on the reception's thread
        // after this iteration has moved on.
        const auto seen = std::make_shared<Seen>();
        auto sinkError = seen->error.get_future();
        // A raw pointer for the sink and the waiter, so the unique_ptr can still be released on a
        // hang without either of them owning the driver.
        DigitizerDriver* const raw = d.get();
        const bool waits = static_cast<bool>(c.waiter);
        sink->hook = [seen, raw, waits, call = c.sink](const std::string& line) {
            // Only the reception's shortfall line triggers the call, and only once.
            if (line.rfind("3 pkts should be captured", 0) != 0 || seen->fired.exchange(true)) return;
            // The sink waits until the waiter is queued, so the call runs while another thread is
            // blocked on this very reception.
            if (waits) seen->waiterSeen = eventually([&] { return raw->waiting() == 1; });
            seen->error.set_value(errorOf<Error>([&] { call(*raw); }));
        };
        ChannelMap<double> delays{{0, 0.0}};
        d->IQ({{0, threeWindows()}}, delays, 3, 3);
        // Copied at once, because close() leaves d->f invalid (see the any-order test) while the
        // reception's result must still be read.
        const std::shared_future<Array> reception = d->f;
        std::optional<Detached> waiter;
        // The waiter is started after IQ, so it queues behind the pending reception.
        if (waits) waiter.emplace([raw, call = c.waiter] { call(*raw); });
        // Either the reception or the waiter may hang if a call waits on the thread that waits for
        // it. Such an iteration is reported and skipped.
        if (reception.wait_for(20s) != std::future_status::ready || (waiter && !waiter->endsWithin(20s))) {
            (void)d.release();  // a call waits for another that waits for it: leaked, not destroyed under them
            ADD_FAILURE() << "the calls never ended";
            continue;
        }
        EXPECT_EQ(sinkError.get(), c.sinkError);
        if (waiter) {
            EXPECT_TRUE(seen->waiterSeen) << "the other call was waiting for the reception";
            // A waiter released by close goes on to the closed link and fails there with "UDPLink
            // is closed".
            EXPECT_EQ(waiter->ended.get(), c.waiterError) << "it went on to the closed board";
        }
        // Whatever the sink did, the reception's own result is still its shortfall.
        EXPECT_EQ(errorOf<ValueError>([&] { reception.get(); }),
                  "[digitizer-host] demodulation_mode_receive: 3 packets expected, only 0 received");
    }
}

TEST_F(DigitizerCaptureTest, CallsFromALogSinkOfACaptureNeverWaitForIt) {
    // The board never answers the raw capture: its receive logs its shortfall
    // after 3 s on the capturing thread while another thread's IQ waits for
    // the capture; once that IQ is seen waiting, the sink calls back into the
    // driver. IQ and retry there would receive beside the capture.
    struct Case {
        const char* what;
        std::function<void(DigitizerDriver&)> sink;
        std::string sinkError, waiterError;
    };
    const Case cases[] = {
        {"IQ",
         [](DigitizerDriver& d) {
             ChannelMap<double> delays{{1, 0.0}};
             d.IQ({{1, threeWindows()}}, delays, 3, 3);
         },
         "[digitizer-host] IQ: called from a log line of a capture on this thread, whose packets its reception would "
         "share",
         "<no error>"},
        {"retry", [](DigitizerDriver& d) { d.retry(); },
         "[digitizer-host] retry: called from a log line of a capture on this thread, whose packets its reception "
         "would share",
         "<no error>"},
        {"close", [](DigitizerDriver& d) { d.close(); }, "<no error>", "UDPLink is closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A default FakeDigitizer gives the raw capture no answer, so its receive logs "32 pkts
        // should be captured" after 3 s.
        FakeDigitizer fake;
        const auto sink = std::make_shared<HookSink>();
        auto d = driver(fake.board, {}, hookedLogger(sink));
        struct Seen {
            std::atomic<bool> fired = false, waiterSeen = false;
            std::promise<std::string> error;
        };
        const auto seen = std::make_shared<Seen>();
        auto sinkError = seen->error.get_future();
        DigitizerDriver* const raw = d.get();
        sink->hook = [seen, raw, call = c.sink](const std::string& line) {
            // The raw capture's shortfall line, logged on the thread running raw_mode.
            if (line.rfind("32 pkts should be captured", 0) != 0 || seen->fired.exchange(true)) return;
            // The other thread's IQ must be queued behind the capture before the sink calls in.
            seen->waiterSeen = eventually([&] { return raw->waiting() == 1; });
            seen->error.set_value(errorOf<Error>([&] { call(*raw); }));
        };
        ChannelMap<double> first{{0, 0.0}};
        // retry needs a stored set-up: before any IQ it raises TypeError (see the retry test).
        // Collecting it here means startcapture below has nothing left over.
        d->IQ({{0, threeWindows()}}, first, 3, 3);  // a set-up for retry, collected
        ASSERT_TRUE(d->startcapture(0));
        const std::size_t before = fake.board.received().size();
        // Detached, because a sink call that waited for this capture would keep it from ever
        // returning.
        Detached capture([raw] { raw->raw_mode(100, 1000, 3); });
        // The command has gone out, so the capture is inside its 3 s receive when the waiter
        // starts.
        ASSERT_TRUE(fake.board.wait_for(before + 1)) << "the capture's command went out";
        Detached waiter([raw] {
            ChannelMap<double> delays{{0, 0.0}};
            raw->IQ({{0, threeWindows()}}, delays, 3, 3);
        });
        if (!capture.endsWithin(20s) || !waiter.endsWithin(20s)) {
            (void)d.release();
            ADD_FAILURE() << "the calls never ended";
            continue;
        }
        EXPECT_EQ(sinkError.get(), c.sinkError);
        EXPECT_TRUE(seen->waiterSeen) << "the other thread's IQ was waiting for the capture";
        EXPECT_EQ(capture.ended.get(), "[digitizer-host] raw_mode_receive: 32 packets expected, only 0 received");
        EXPECT_EQ(waiter.ended.get(), c.waiterError);
        // Only when the waiting IQ ran to the end is there a capture of its own to collect.
        if (c.waiterError == "<no error>") {
            const auto iq = d->startcapture(0);
            ASSERT_TRUE(iq);
            // Trigger 2, window 2 of threeWindows, which is in seat 1, on channel 0.
            EXPECT_EQ((*iq)(2, 2), expected(2, 1, 2, 0)) << "the waiting IQ's own capture";
        }
    }
}

TEST_F(DigitizerCaptureTest, CallsFromALogLineOfABoardSenderNeverWaitForTheCaptureThatWaitsForIt) {
    // A raw capture's command goes out from the board's sender pool, which
    // logs it there while the capture waits for the sender.
    struct Case {
        const char* what;
        std::function<void(DigitizerDriver&)> sink;
        bool answered;  // the board answers the capture
        std::string sinkError, captureError;
    };
    const Case cases[] = {
        {"IQ",
         [](DigitizerDriver& d) {
             ChannelMap<double> delays{{1, 0.0}};
             d.IQ({{1, threeWindows()}}, delays, 3, 3);
         },
         true,
         "[digitizer-host] IQ: called from a log line of a board sender, whose capture waits for this thread",
         "<no error>"},
        {"raw capture", [](DigitizerDriver& d) { d.raw_mode(0, 500); }, true,
         "[digitizer-host] raw_mode: called from a log line of a board sender, whose capture waits for this thread",
         "<no error>"},
        // Silent: only the close (within close's 1 s status request) ends the capture's 3 s receive.
        {"close", [](DigitizerDriver& d) { d.close(); }, false, "<no error>", "UDPLink is closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built per case: answered routes to rawAndAveragedReplies, and unanswered returns nothing
        // for every packet.
        FakeBoard fake([answered = c.answered, rule = rawAndAveragedReplies()](ByteView d) {
            return answered ? rule(d) : std::vector<Reply>{};
        });
        const auto sink = std::make_shared<HookSink>();
        auto d = driver(fake, {}, hookedLogger(sink));
        auto fired = std::make_shared<std::atomic<bool>>(false);
        auto sinkError = std::make_shared<std::promise<std::string>>();
        auto sinkEnded = sinkError->get_future();
        DigitizerDriver* const raw = d.get();
        sink->hook = [fired, sinkError, raw, call = c.sink](const std::string& line) {
            // This line is logged on the board's sender thread while raw_mode waits for that
            // sender.
            if (line.rfind("Send raw_mode adc registry option", 0) != 0 || fired->exchange(true)) return;
            sinkError->set_value(errorOf<Error>([&] { call(*raw); }));
        };
        Detached capture([raw] {
            // A wrong shape is thrown as ValueError, so it shows up as error text instead of "<no
            // error>".
            if (raw->raw_mode(100, 1000, 3).shape() != Array::Shape{8, 2560}) throw ValueError("a wrong shape");
        });
        // A sink call that waited for the capture would deadlock it. The driver is then leaked
        // instead of destroyed under the blocked threads.
        if (!capture.endsWithin(20s)) {
            (void)d.release();
            ADD_FAILURE() << "the capture never ended";
            continue;
        }
        EXPECT_EQ(sinkEnded.get(), c.sinkError);
        EXPECT_EQ(capture.ended.get(), c.captureError);
    }
}

TEST_F(DigitizerCaptureTest, CloseReturnsOnlyOnceACaptureUnderWayHasLeft) {
    // The board never answers the raw capture. Its sender stays in the sink of
    // its log line for 1.5 s (longer than close's status request may wait)
    // while the test thread closes; the capture waits for its sender, so
    // close() returns only after the sink has been left.
    FakeDigitizer fake;
    const auto sink = std::make_shared<HookSink>();
    auto d = driver(fake.board, {}, hookedLogger(sink));
    struct Seen {
        std::atomic<bool> fired = false, closeReturned = false, returnedWhileInside = false;
        std::promise<void> entered;
    };
    const auto seen = std::make_shared<Seen>();
    auto entered = seen->entered.get_future();
    // The sender stays in this sink 1.5 s, longer than close's status request waits. Any close()
    // that returns in that time has not waited for the capture.
    sink->hook = [seen](const std::string& line) {
        if (line.rfind("Send raw_mode adc registry option", 0) != 0 || seen->fired.exchange(true)) return;
        seen->entered.set_value();
        std::this_thread::sleep_for(1500ms);
        // closeReturned is set right after close() returns, so seeing it here means close finished
        // while the sender was still inside.
        if (seen->closeReturned) seen->returnedWhileInside = true;
    };
    DigitizerDriver* const raw = d.get();
    Detached capture([raw] { raw->raw_mode(100, 1000, 3); });
    // close() is only called once the sender is inside the sink.
    ASSERT_EQ(entered.wait_for(20s), std::future_status::ready);
    d->close();
    seen->closeReturned = true;
    // The capture waits for its sender, so once the capture ends the sender has left the sink.
    ASSERT_TRUE(capture.endsWithin(20s));  // its sender, which it waits for, has left the sink by then
    EXPECT_FALSE(seen->returnedWhileInside) << "close() returned while the capture was still inside";
    EXPECT_EQ(capture.ended.get(), "UDPLink is closed");
}

TEST_F(DigitizerCaptureTest, ACloseAfterOneFromALogSinkStillWaitsForTheCallsInside) {
    // The IQ capture stays silent. Its reception's sink closes the driver
    // (which cannot wait for the reception) and stays busy 1 s more; a close
    // from outside meanwhile fails its status request on the closed board, and
    // still returns only once the reception has left.
    FakeDigitizer fake([](int) { return true; }, {{.packets = 0}});
    const auto sink = std::make_shared<HookSink>();
    auto d = driver(fake.board, {}, hookedLogger(sink));
    struct Seen {
        std::atomic<bool> fired = false;
        std::promise<void> closed;
    };
    const auto seen = std::make_shared<Seen>();
    auto closedInside = seen->closed.get_future();
    DigitizerDriver* const raw = d.get();
    // The sink closes from inside the reception, which cannot wait for itself, and then keeps the
    // reception busy 1 s more.
    sink->hook = [seen, raw](const std::string& line) {
        if (line.rfind("3 pkts should be captured", 0) != 0 || seen->fired.exchange(true)) return;
        // Called on the reception's own thread. Like the single-close test, this close must return
        // without waiting for the reception.
        raw->close();
        seen->closed.set_value();
        std::this_thread::sleep_for(1s);
    };
    ChannelMap<double> delays{{0, 0.0}};
    d->IQ({{0, threeWindows()}}, delays, 3, 3);
    // Copied before the outer close, which leaves d->f invalid.
    const std::shared_future<Array> reception = d->f;
    ASSERT_EQ(closedInside.wait_for(20s), std::future_status::ready);
    // The board is already closed, so this close's status request fails, yet it still waits for
    // the reception before throwing.
    EXPECT_EQ(errorOf<ConnectionError>([&] { d->close(); }), "UDPLink is closed");
    // A zero wait checks that the reception had already finished, not that it finishes later.
    EXPECT_EQ(reception.wait_for(0s), std::future_status::ready) << "the reception had left when close() returned";
}

// A plot target that records what is drawn on it.
struct RecordingTarget : plot::FigureTarget {
    std::vector<std::string> calls;
    std::vector<std::vector<double>> rows;
    void clf() override { calls.push_back("clf"); }
    void plot(std::vector<double> y, std::string label) override {
        calls.push_back("plot " + label);
        rows.push_back(std::move(y));
    }
    void scatter(std::vector<double>, std::vector<double>, std::string) override { calls.push_back("scatter"); }
    void legend(const plot::LegendOptions&) override { calls.push_back("legend"); }
    void show() override { calls.push_back("show"); }
    void savefig(const std::string&, const plot::SaveOptions&) override { calls.push_back("savefig"); }
};

TEST_F(DigitizerCaptureTest, RawDrawingCases) {
    FakeBoard fake;
    auto d = driver(fake);
    // Row c holds {10c, 10c + 1}, so each plotted row shows which channel was picked.
    const Array raw = Array::fromVector(std::vector<double>{0, 1, 10, 11, 20, 21, 30, 31, 40, 41, 50, 51, 60, 61, 70, 71},
                                        {8, 2});
    struct Case {
        const char* what;
        Selection channel;
        bool legend, show;
        std::vector<std::string> calls;
        std::vector<std::vector<double>> rows;
    };
    const Case cases[] = {
        {"input 7 is not drawn, the legend still is", std::int64_t{7}, true, false, {"legend"}, {}},
        {"-1 is the last row", std::int64_t{-1}, false, true, {"plot channel=-1", "show"}, {{70, 71}}},
        {"order and repeats kept",
         std::vector<std::int64_t>{2, 0, 2},
         false,
         false,
         {"plot channel=2", "plot channel=0", "plot channel=2"},
         {{20, 21}, {0, 1}, {20, 21}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto target = std::make_shared<RecordingTarget>();
        std::optional<plot::LegendOptions> legend;
        if (c.legend) legend = plot::LegendOptions{};
        // raw_mode_draw draws on the caller's target and returns that same target.
        EXPECT_EQ(d->raw_mode_draw(raw, c.channel, {.fig = target, .legend_parameters = legend, .show = c.show}),
                  target);
        // No "clf" call in any case: a figure passed in by the caller is drawn on as it is, not
        // cleared.
        EXPECT_EQ(target->calls, c.calls) << "a target of the caller's is not cleared";
        EXPECT_EQ(target->rows, c.rows);
    }
}

// ------------------------------------------------------ pending reception

TEST_F(DigitizerCaptureTest, StartcaptureCollectsTheWorkedExampleOnce) {
    FakeDigitizer fake;
    auto d = driver(fake.board);
    ChannelMap<double> delays{{1, 200e-9}};
    constexpr std::int64_t M = 1000;
    // 1000 shots of the three windows with channel 1 delayed by 200 ns. The seat map below is the
    // one threeWindows gives.
    d->IQ({{1, threeWindows()}}, delays, M, 3);
    ASSERT_EQ(d->seat2seat.at(1), (std::map<std::int64_t, std::int64_t>{{0, 0}, {1, 0}, {2, 1}}));

    const std::optional<ComplexArray> iq = d->startcapture(1);
    ASSERT_TRUE(iq);
    ASSERT_EQ(iq->shape(), (ComplexArray::Shape{M, 3}));
    const std::int64_t seats[3] = {0, 0, 1};
    // A few triggers spread over the 1000, each against the seat that window k was given.
    for (const std::int64_t t : {0L, 1L, 499L, 999L})
        for (std::int64_t k = 0; k < 3; ++k) EXPECT_EQ((*iq)(t, k), expected(t, seats[k], k, 1)) << t << "," << k;
    // Each channel's result can be taken once. A second startcapture raises this AttributeError.
    EXPECT_EQ(errorOf<AttributeError>([&] { d->startcapture(1); }), "'NoneType' object has no attribute 'result'")
        << "channel 1 is collected";

    // A channel without windows gets none and counts as collected.
    d->retry();
    // Channel 4 had no windows in the stored set-up: startcapture gives nothing and marks the
    // channel as collected in `ans`.
    EXPECT_FALSE(d->startcapture(4));
    EXPECT_TRUE(d->ans.contains(4));
    EXPECT_EQ(errorOf<AttributeError>([&] { d->startcapture(4); }), "'NoneType' object has no attribute 'result'");
    // The retry's reception also holds channel 1, whatever happened to channel 4.
    EXPECT_TRUE(d->startcapture(1)) << "the other channels stay";
    // One capture for the IQ and one for the retry. The second startcapture of channel 1 started
    // none.
    EXPECT_EQ(fake.captures(), 2);
}

TEST_F(DigitizerCaptureTest, EachChannelOfOneReceptionIsCollectedOnceInAnyOrder) {
    FakeDigitizer fake;
    auto d = driver(fake.board);
    constexpr std::int64_t M = 4;
    ChannelMap<double> delays{{0, 0.0}, {1, 200e-9}};
    // Channel 1 has windows at 100 ns and 3 µs, far enough apart to take seats 0 and 1.
    d->IQ({{0, threeWindows()}, {1, {.wList = {window(100e-9, 1e-6), window(3e-6, 0.5e-6, 1.4e8)}}}}, delays, M, 3);
    // Collects one channel, checks every trigger and window against its own seat map, then checks
    // that a second collection fails.
    const auto check = [&](std::int64_t channel, std::ptrdiff_t windows) {
        SCOPED_TRACE(channel);
        const auto iq = d->startcapture(channel);
        ASSERT_TRUE(iq);
        ASSERT_EQ(iq->shape(), (ComplexArray::Shape{M, windows}));
        const auto& seats = d->seat2seat.at(channel);
        for (std::int64_t t = 0; t < M; ++t)
            for (std::int64_t k = 0; k < windows; ++k)
                EXPECT_EQ((*iq)(t, k), expected(t, seats.at(k), k, channel)) << t << "," << k;
        EXPECT_EQ(errorOf<AttributeError>([&] { d->startcapture(channel); }),
                  "'NoneType' object has no attribute 'result'");
    };
    check(0, 3);
    check(1, 2);
    // Both channels came from one capture.
    EXPECT_EQ(fake.captures(), 1);

    // After retry, the channels are collected in the reverse order, again once each.
    d->retry();
    check(1, 2);
    check(0, 3);
    EXPECT_EQ(fake.captures(), 2) << "one reception per IQ or retry, awaited once";

    d->close();
    // close() drops the stored reception along with the link.
    EXPECT_FALSE(d->f.valid()) << "the data go with close()";
}

TEST_F(DigitizerCaptureTest, RetrySendsTheStoredSetUpAgainAndChecksFirst) {
    FakeDigitizer fake;
    auto d = driver(fake.board);
    // No IQ has stored a set-up yet, so retry fails before sending anything and leaves no
    // reception.
    EXPECT_EQ(errorOf<TypeError>([&] { d->retry(); }), "'NoneType' object cannot be interpreted as an integer");
    EXPECT_FALSE(d->f.valid());
    EXPECT_TRUE(sent(fake.board).empty());

    ChannelMap<double> delays{{1, 200e-9}};
    d->IQ({{1, threeWindows()}}, delays, 3, 3);
    ASSERT_TRUE(d->startcapture(1));
    const auto first = sent(fake.board);
    d->retry();
    ASSERT_TRUE(d->startcapture(1));
    const auto all = sent(fake.board);
    // retry sends exactly the packets of the stored set-up a second time: same count, same bytes,
    // same order.
    ASSERT_EQ(all.size(), 2 * first.size());
    EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end()), first)
        << "the same packets in the same order";
}

TEST_F(DigitizerCaptureTest, APacketQueuedBeforeTheSetUpNeverAnswersIt) {
    // Before each capture one late result packet of an earlier capture waits
    // in the link; none of the three ways of sending a capture takes it as its
    // first trigger.
    FakeDigitizer fake;
    auto d = driver(fake.board);
    // The driver's own receiving port, where the fake sends the stale packet directly.
    const auto port = static_cast<std::uint16_t>(dynamic_cast<UDPLink&>(d->handle->get_sock()).local_port());
    // 3 * 512 + 66 = 1602 bytes, the length of a real result packet for three hardware windows (10
    // windows give 5186), so length alone cannot tell it apart.
    const Bytes stale(3 * 8 * 16 * 4 + 66, 0x7f);  // 3 hardware windows (two seats and a filler)
    struct Case {
        const char* what;
        std::function<std::optional<ComplexArray>()> capture;  // channel 1's readout windows
        std::array<std::int64_t, 3> seats;                     // of the three windows
    };
    const Case cases[] = {
        {"IQ",
         [&] {
             ChannelMap<double> delays{{1, 200e-9}};
             d->IQ({{1, threeWindows()}}, delays, 3, 3);
             return d->startcapture(1);
         },
         {0, 0, 1}},
        {"retry",
         [&] {
             d->retry();
             return d->startcapture(1);
         },
         {0, 0, 1}},
        {"demodulation", [&]() -> std::optional<ComplexArray> {
             ChannelMap<double> delays{{1, 200e-9}};
             // demodulation returns one (shots, 1) column per window. The loop packs them into a
             // (shots, windows) array, as startcapture returns it.
             const auto r = std::get<DigitizerDriver::IQColumns>(d->demodulation({{1, threeWindows()}}, delays, 3, 3));
             ComplexArray out = ComplexArray::empty({3, 3});
             for (std::ptrdiff_t k = 0; k < 3; ++k)
                 for (std::ptrdiff_t t = 0; t < 3; ++t) out(t, k) = r.at(1).at(static_cast<std::size_t>(k))(t, 0);
             return out;
         },
         {0, 0, 0}},  // on the sample grid the third window touches the second
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh stale packet before each capture, so every way of capturing meets one.
        fake.board.send_to("127.0.0.1", port, stale);
        // Gives the datagram time to land in the link's queue before the capture starts.
        std::this_thread::sleep_for(100ms);  // let it arrive
        log.take();
        const auto iq = c.capture();
        const auto warnings = log.at("warning");
        // Each capture drops the queued packet and warns about it, and the values below prove it
        // was never read as trigger 0.
        EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                            "[digitizer-host] dropped 1 result packets that came before the capture"),
                  warnings.end());
        ASSERT_TRUE(iq);
        for (std::int64_t t = 0; t < 3; ++t)
            for (std::int64_t k = 0; k < 3; ++k)
                EXPECT_EQ((*iq)(t, k), expected(t, c.seats[static_cast<std::size_t>(k)], k, 1)) << t << "," << k;
    }
}

TEST_F(DigitizerCaptureTest, CloseReturnsOnceThePendingReceptionHasEnded) {
    // The capture stays silent: only close ends its reception. The reception
    // leaves the board a moment after the link wakes it, so the race is run
    // several times.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        FakeDigitizer fake([](int) { return true; }, {{.packets = 0}});
        auto d = driver(fake.board);
        ChannelMap<double> delays{{0, 0.0}};
        d->IQ({{0, threeWindows()}}, delays, 3, 3);
        // Waits until the whole set-up has reached the fake: 6 channels of 3 * 24 + 2 = 74
        // packets, 444 in all. The close then hits a reception that is already waiting.
        ASSERT_TRUE(fake.board.wait_for(6 * (3 * 24 + 2)));
        d->close();
        // Unlike close after a finished capture (the any-order test), the future is still valid
        // and already ready here.
        ASSERT_TRUE(d->f.valid());
        // close must not return while the reception is still inside the board.
        ASSERT_EQ(d->f.wait_for(0s), std::future_status::ready) << "no reception is left inside the board";
        // The reception ended on the closed link, and startcapture reports that error.
        EXPECT_EQ(errorOf<ConnectionError>([&] { d->startcapture(0); }), "UDPLink is closed");
    }
}

TEST_F(DigitizerCaptureTest, ConversionFailureUsesUpThatChannelOnly) {
    FakeDigitizer fake;
    auto d = driver(fake.board);
    ChannelMap<double> delays{{0, 0.0}, {1, 0.0}};
    d->IQ({{0, threeWindows()}, {1, threeWindows()}}, delays, 3, 3);
    // A copy of the real seat maps, restored after the damaged one has been tried.
    const auto kept = d->seat2seat;
    // Without slot 2, converting channel 0's result fails with KeyError "2".
    d->seat2seat[0].erase(2);
    EXPECT_EQ(errorOf<KeyError>([&] { d->startcapture(0); }), "2");
    d->seat2seat = kept;
    // The failed conversion still used up channel 0: even with the seats restored, its result is
    // gone.
    EXPECT_EQ(errorOf<AttributeError>([&] { d->startcapture(0); }), "'NoneType' object has no attribute 'result'");
    // Channel 1 of the same capture converts and collects normally.
    const auto iq = d->startcapture(1);
    ASSERT_TRUE(iq) << "the capture is not lost";
    EXPECT_EQ((*iq)(2, 2), expected(2, 1, 2, 1));
}

TEST_F(DigitizerCaptureTest, ShortCaptureFailsEveryStartcaptureUntilRetry) {
    // The first capture delivers 2 of its 3 packets; the second all of them, 300 ms late.
    FakeDigitizer fake([](int) { return true; }, {{.packets = 2}, {.packets = -1, .delay = 300ms}});
    auto d = driver(fake.board);
    ChannelMap<double> delays{{0, 0.0}};
    d->IQ({{0, threeWindows()}}, delays, 3, 3);
    const std::string shortfall = "[digitizer-host] demodulation_mode_receive: 3 packets expected, only 2 received";
    // A short reception keeps its error. Every startcapture reports it, and the reception stays
    // stored.
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ(errorOf<ValueError>([&] { d->startcapture(0); }), shortfall);
        EXPECT_TRUE(d->f.valid());
    }
    // Only retry replaces the failed reception with a new capture.
    d->retry();
    const auto iq = d->startcapture(0);
    ASSERT_TRUE(iq);
    EXPECT_EQ(iq->shape(), (ComplexArray::Shape{3, 3}));
    EXPECT_EQ((*iq)(1, 0), expected(1, 0, 0, 0));
}

TEST_F(DigitizerCaptureTest, RetryWhileAnotherThreadWaitsInStartcapture) {
    // The first capture stays silent: its reception ends after the board's 3 s.
    FakeDigitizer fake([](int) { return true; }, {{.packets = 0}});
    auto d = driver(fake.board);
    ChannelMap<double> delays{{0, 0.0}};
    d->IQ({{0, threeWindows()}}, delays, 3, 3);
    // One full IQ set-up: 6 channels of 3 * 24 + 2 packets, 444 in all.
    const std::size_t firstSetUp = 6 * (3 * 24 + 2);
    ASSERT_TRUE(fake.board.wait_for(firstSetUp));

    std::string waiterError;
    // The waiter blocks in startcapture on the silent first reception.
    std::jthread waiter([&] { waiterError = errorOf<ValueError>([&] { d->startcapture(0); }); });
    ASSERT_TRUE(eventually([&] { return d->waiting() == 1; })) << "the waiter waits for the reception";
    const auto began = Clock::now();
    d->retry();
    // retry waits for the running reception, which ends at the board's 3 s, instead of replacing
    // it under the waiter.
    EXPECT_GE(Clock::now() - began, 1s) << "retry waited for the running reception";
    waiter.join();
    EXPECT_EQ(waiterError, "[digitizer-host] demodulation_mode_receive: 3 packets expected, only 0 received")
        << "the waiter collects the reception it waited for";
    const auto iq = d->startcapture(0);
    // Called after the startcapture above has waited out the retry's reception, so both set-ups
    // are counted.
    EXPECT_EQ(sent(fake.board).size(), 2 * firstSetUp);
    ASSERT_TRUE(iq) << "the reception retry started is still there";
    EXPECT_EQ((*iq)(2, 1), expected(2, 0, 1, 0));
    EXPECT_EQ(errorOf<AttributeError>([&] { d->startcapture(0); }), "'NoneType' object has no attribute 'result'");
}

TEST_F(DigitizerCaptureTest, StartcaptureDuringAnotherIQReadsNoCaptureWithAnothersSeats) {
    // The first capture (3 shots, channel 0) comes 2.5 s late; meanwhile a
    // second IQ (5 shots, one window on channel 1) waits for it to end, and
    // a startcapture of channel 1 begins.
    FakeDigitizer fake([](int) { return true; }, {{.delay = 2500ms}});
    auto d = driver(fake.board);
    ChannelMap<double> first{{0, 0.0}};
    d->IQ({{0, threeWindows()}}, first, 3, 3);
    std::jthread second([&] {
        ChannelMap<double> delays{{1, 0.0}};
        // Channel 1, a single window, 5 shots: another shape and other seats than the pending
        // reception's.
        d->IQ({{1, {.wList = {window(100e-9, 1e-6)}}}}, delays, 5, 1);
    });
    ASSERT_TRUE(eventually([&] { return d->waiting() == 1; })) << "the second IQ waits for the first reception";
    // The stored reception is still the first IQ's, with no seats on channel 1, so startcapture
    // gives nothing. It must not read that capture with the second IQ's seats.
    EXPECT_FALSE(d->startcapture(1)) << "the first capture, which has no seats on channel 1";
    second.join();
    const auto iq = d->startcapture(1);
    ASSERT_TRUE(iq);
    EXPECT_EQ(iq->shape(), (ComplexArray::Shape{5, 1}));
    // The second IQ's last trigger, window 0 in seat 0, on channel 1.
    EXPECT_EQ((*iq)(4, 0), expected(4, 0, 0, 1));
}

TEST_F(DigitizerCaptureTest, DemodulationSharesNoPacketWithThePendingReception) {
    // The IQ capture stays silent; a demodulation with packets of the same
    // length (three hardware windows) is sent while its reception still waits,
    // packed by the driver or given to the forwarder as they go to the board.
    struct Case {
        const char* what;
        // Each capture yields a (5, 1) column: trigger t of seat 0, slot 0, channel 1.
        std::function<ComplexArray(DigitizerDriver&)> capture;  // seat 0, slot 0 of channel 1, one row per trigger
    };
    const Case cases[] = {
        {"demodulation",
         [](DigitizerDriver& d) {
             ChannelMap<double> delays{{1, 200e-9}};
             // The three windows give the same three hardware windows, and so the same result
             // length, as the pending IQ's packets.
             return std::get<DigitizerDriver::IQColumns>(d.demodulation({{1, threeWindows()}}, delays, 5, 3))
                 .at(1)
                 .at(0);
         }},
        {"demodulation_mode",
         [](DigitizerDriver& d) {
             // The same capture through the forwarder: channel 1's per-window settings, delays {0,
             // 200}, 5 shots, window settings for each channel, 3 windows.
             const Array r = d.demodulation_mode({{1, {{0.1, 0, 400, 0}, {0.12, 0, 400, 0}, {0.14, 0, 200, 0}}}},
                                                 std::vector<double>{0, 200}, 5,
                                                 std::vector<DmoSettings>{{{0, 400}, {500, 400}, {1000, 200}}}, 3);
             ComplexArray column = ComplexArray::empty({5, 1});
             for (std::ptrdiff_t t = 0; t < 5; ++t) column(t, 0) = {r(0, 0, 1, 0, t), r(0, 0, 1, 1, t)};
             return column;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDigitizer fake([](int) { return true; }, {{.packets = 0}});
        auto d = driver(fake.board);
        ChannelMap<double> first{{0, 0.0}};
        d->IQ({{0, threeWindows()}}, first, 3, 3);
        // Sent while the first IQ's reception still waits for packets of the same length.
        const ComplexArray column = c.capture(*d);
        ASSERT_EQ(column.shape(), (ComplexArray::Shape{5, 1}));
        for (std::ptrdiff_t t = 0; t < 5; ++t) EXPECT_EQ(column(t, 0), expected(t, 0, 0, 1)) << t;
        EXPECT_EQ(errorOf<ValueError>([&] { d->startcapture(0); }),
                  "[digitizer-host] demodulation_mode_receive: 3 packets expected, only 0 received")
            << "the reception of IQ took none of the demodulation's packets";
    }
}

TEST_F(DigitizerCaptureTest, AFailedRetryLeavesNoEarlierCaptureToCollect) {
    FakeDigitizer fake;
    auto d = driver(fake.board);
    ChannelMap<double> delays{{0, 0.0}};
    d->IQ({{0, threeWindows()}}, delays, 3, 3);
    // Waits for the capture to end without collecting it.
    d->f.wait();  // captured, not collected
    d->close();
    // retry fails on the closed link after dropping what was stored, so the earlier capture cannot
    // be mistaken for its result.
    EXPECT_EQ(errorOf<ConnectionError>([&] { d->retry(); }), "UDPLink is closed");
    EXPECT_EQ(errorOf<AttributeError>([&] { d->startcapture(0); }), "'NoneType' object has no attribute 'result'")
        << "the capture before the retry is not its result";
}

// ------------------------------------------------------ synchronous demodulation

TEST_F(DigitizerCaptureTest, DemodulationWorkedExampleByteForByte) {
    FakeDigitizer fake;
    auto d = driver(fake.board);
    ChannelMap<IQChannel> coefficient{
        {0, {.wList = {window(1e-7, 2e-7, 1e8), window(5e-7, 1e-7, 2e8), window(1.5e-6, 1e-7, 3e8)}}}};
    ChannelMap<double> delays{{0, 0.0}, {3, 7e-9}};
    constexpr std::int64_t M = 3;
    // 3 shots with win_count 4 on channel 0 alone. The delay of channel 3 plays a part in the
    // packets but is not converted.
    const auto result = d->demodulation(coefficient, delays, M, 4);
    EXPECT_EQ(delays.at(0), 0.0);
    EXPECT_EQ(delays.at(3), 7e-9) << "a channel outside the request keeps its delay";

    // Every channel 0..5 gets channel 0's tables, window table and command.
    ASSERT_TRUE(fake.board.wait_for(6u * (3 * 24 + 2)));
    const auto packets = sent(fake.board);
    ASSERT_EQ(packets.size(), 6u * (3 * 24 + 2));
    const Bytes windows = image(802, {{2, "00000019 00A4 0000 00000177 0040 0000 000001CB 0005 0000 000001FD 0005"}});
    const Bytes command = image(71, {{2, "05 0000"}, {10, "00000003 04"}});
    const auto table = [&](double f, double width) {
        // Builds the expected mixing table from a window's frequency and width with the handle's
        // own generator, so the bytes are checked against it.
        return adc::vornadc::_generate_mixtable({d->handle->mixer_table({f, 0, width, 2.56})}).at(0);
    };
    // Frequencies 0.1, 0.2 and 0.3 follow the Deltas 1e8, 2e8 and 3e8 of the three windows.
    const adc::MixingTable tables[3] = {table(0.1, 512), table(0.2, 256), table(0.3, 256)};
    for (std::uint8_t c = 0; c < 6; ++c) {
        SCOPED_TRACE(int(c));
        std::vector<Bytes> mix, settings, commands;
        for (const Bytes& p : packets) {
            if (p.size() == 1026 && p[0] >> 5 == 0) mix.push_back(p);  // "v3"-style numbering has no channel bits
            if (p.size() == 802 && p[0] == c) settings.push_back(p);
            if (p.size() == 71 && p[0] == c) commands.push_back(p);
        }
        Bytes w = windows, k = command;
        // Byte 0 of the window packet and of the command carries the channel number.
        w[0] = k[0] = c;
        if (c == 3) k[4] = 1;  // its own delay, 7e-9 left unconverted: one period
        ASSERT_EQ(settings.size(), 1u);
        EXPECT_EQ(settings[0], w) << "(100, 656) (1500, 256) (1836, 20) (2036, 20) in 4 ns periods";
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0], k) << "start delay 0 (channel 3: its own), 3 shots, 4 windows";
    }
    // The first piece of each channel's three tables: I, Q per sample as signed bytes.
    std::map<int, std::vector<Bytes>> firstPieces;
    for (const Bytes& p : packets)
        if (p.size() == 1026 && (p[1] & 31) == 0) firstPieces[(p[0] << 8 | p[1]) >> 13].push_back(p);
    ASSERT_EQ(firstPieces.size(), 6u);
    for (const auto& [c, pieces] : firstPieces) {
        SCOPED_TRACE(c);
        ASSERT_EQ(pieces.size(), 3u);
        for (std::size_t n = 0; n < 3; ++n) {
            // The pieces of a channel come in slot order 0, 1, 2.
            EXPECT_EQ(((pieces[n][0] << 8 | pieces[n][1]) >> 5) & 0xff, static_cast<int>(n)) << "slot " << n;
            for (std::size_t s = 0; s < 512; ++s) {
                const auto& [i, q] = tables[n].at(s);
                ASSERT_EQ(static_cast<std::int8_t>(pieces[n][2 + 2 * s]), i) << "slot " << n << " sample " << s;
                ASSERT_EQ(static_cast<std::int8_t>(pieces[n][3 + 2 * s]), q) << "slot " << n << " sample " << s;
            }
        }
    }

    // Only the requested channel, 0, has columns. The other five channels are set up but not read.
    const auto& iq = std::get<DigitizerDriver::IQColumns>(result);
    ASSERT_EQ(iq.size(), 1u);
    const auto& columns = iq.at(0);
    ASSERT_EQ(columns.size(), 3u);
    // Windows 0 and 1 share seat 0 and window 2 has seat 1, as in threeWindows.
    const std::int64_t seats[3] = {0, 0, 1};
    for (std::int64_t k = 0; k < 3; ++k) {
        ASSERT_EQ(columns[static_cast<std::size_t>(k)].shape(), (ComplexArray::Shape{M, 1}));
        for (std::int64_t t = 0; t < M; ++t)
            EXPECT_EQ(columns[static_cast<std::size_t>(k)](t, 0), expected(t, seats[k], k, 0)) << t << "," << k;
    }
}

TEST_F(DigitizerCaptureTest, DemodulationReadsEachChannelsOwnSeats) {
    FakeDigitizer fake;
    auto d = driver(fake.board);
    // Window 1 lies in seat 1 on channel 2 but shares seat 0 on channel 4.
    ChannelMap<IQChannel> coefficient{{2, {.wList = {window(0, 1e-7), window(1e-6, 1e-7)}}},
                                      {4, {.wList = {window(0, 1e-7), window(50e-9, 1e-7)}}},
                                      {5, {}}};
    ChannelMap<double> delays{{2, 0.0}, {4, 1e-6}, {5, 2e-6}};
    const auto result = std::get<DigitizerDriver::IQColumns>(d->demodulation(coefficient, delays, 2, 2));
    // demodulation converts the delays in place from seconds to nanoseconds: 1e-6 becomes 1000.
    EXPECT_EQ(delays.at(4), 1000.0);
    EXPECT_EQ(delays.at(5), 2000.0) << "a channel without windows has its delay converted too";
    // A channel with no windows gets its delay converted but has no entry in the result.
    EXPECT_EQ(result.count(5), 0u);
    EXPECT_EQ(result.at(2).at(1)(1, 0), expected(1, 1, 1, 2));
    EXPECT_EQ(result.at(4).at(1)(1, 0), expected(1, 0, 1, 4));

    ChannelMap<double> again{{2, 0.0}, {4, 1e-6}, {5, 2e-6}};
    // raw=true returns the board's array as (seats, slots, channels, I/Q, shots): 2 seats, 16
    // slots, 8 channels, 2 values and 2 shots.
    const Array raw = std::get<Array>(d->demodulation(coefficient, again, 2, 2, true));
    EXPECT_EQ(raw.shape(), (Array::Shape{2, 16, 8, 2, 2}));
}

TEST_F(DigitizerCaptureTest, RefusedDemodulationChangesNothingAndSendsNothing) {
    FakeBoard fake;
    auto d = driver(fake);
    // Same fake, but a board that takes its windows inline (windowsnumber 3), for the case that
    // needs it.
    auto inline3 = driver(fake, {.windowsnumber = 3});
    const std::vector<IQWindow> seventeen(17, window(0, 1e-8));
    struct Case {
        const char* what;
        ChannelMap<IQChannel> coefficient;
        std::int64_t win_count;
        bool raw;
        std::string message;
        DigitizerDriver* on = nullptr;
    };
    // Every case fails validation before any packet goes out or any delay is converted.
    const Case cases[] = {
        {"negative duration", {{0, {.wList = {window(0, 1e-7)}}}, {1, {.wList = {window(1e-6, -1e-7)}}}}, 4, false,
         "[digitizer-host] demodulation: readout window 0 of channel 1 has a negative duration"},
        {"reaching the grid end", {{0, {.wList = {window(1.9998e-3, 1e-7)}}}}, 4, true,
         "[digitizer-host] demodulation: readout window 0 of channel 0 covers 2000000 to 2000256, reaching 1999999"},
        {"17 windows", {{0, {.wList = seventeen}}}, 17, false,
         "[digitizer-host] demodulation: channel 0 has 17 readout windows; a result holds 16 frequency slots"},
        {"channel 6", {{0, {.wList = {window(0, 1e-7)}}}, {6, {.wList = {window(0, 1e-7)}}}}, 4, false,
         "[digitizer-host] demodulation: channel 6 is outside 0..5"},
        {"inline windows", {{0, {.wList = {window(0, 1e-7)}}}}, 4, false,
         "[digitizer-host] demodulation: the board takes its windows inline (windowsnumber 3): its result has no "
         "channel axis",
         inline3.get()},
        {"win_count beyond a result packet", {{0, {.wList = {window(0, 1e-7)}}}}, 256, true,
         "[digitizer-host] demodulation: win_count 256 is above 255"},
        {"no seat at all", {{0, {}}, {1, {.wList = {}}}}, 4, true, "max() arg is an empty sequence"},
        {"21 mixing tables", {{0, {.wList = std::vector<IQWindow>(21, window(0, 1e-8))}}}, 21, true,
         "[digitizer-host] write_mixtable: 21 tables given, the board holds at most 20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Includes channel 6 so that the "outside 0..5" case has a delay to look up.
        ChannelMap<double> delays{{0, 200e-9}, {1, 300e-9}, {6, 0.0}};
        DigitizerDriver& on = c.on ? *c.on : *d;
        EXPECT_EQ(errorOf<ValueError>([&] { on.demodulation(c.coefficient, delays, 3, c.win_count, c.raw); }),
                  c.message);
        EXPECT_EQ(delays.at(0), 200e-9) << "the caller's delays are untouched";
        EXPECT_EQ(delays.at(1), 300e-9);
    }
    ChannelMap<double> delays{{0, 200e-9}};
    // The second window's Delta is std::nullopt, which the driver's frequency assertion refuses.
    EXPECT_EQ(errorOf<AssertionError>([&] {
                  d->demodulation({{0, {.wList = {window(0, 1e-7), window(0, 1e-7, std::nullopt)}}}}, delays, 3, 4);
              }),
              "频率未设置");
    // Channel 1 has windows but no entry in the delays, so the lookup raises KeyError "1".
    EXPECT_EQ(errorOf<KeyError>([&] { d->demodulation({{0, {}}, {1, {.wList = {window(0, 1e-7)}}}}, delays, 3, 4); }),
              "1");
    EXPECT_EQ(delays.at(0), 200e-9);
    // 1 ms is on the grid, but 250000 clock periods do not fit the command's start delay.
    ChannelMap<double> late{{0, 1e-3}};
    // 1 ms over 4 ns periods is 250000, above the start delay's 65535.
    EXPECT_EQ(errorOf<ValueError>([&] { d->demodulation({{0, {.wList = {window(0, 1e-7)}}}}, late, 3, 4); }),
              "值超出范围(0~65535)");
    // Even this late refusal leaves the caller's delay in seconds.
    EXPECT_EQ(late.at(0), 1e-3);
    // No case, on either driver, sent anything to the fake.
    EXPECT_TRUE(sent(fake).empty());
}

// ------------------------------------------------------ long result packets

// Result packets longer than 4 KiB arrive whole over UDP: 10 windows (5186
// bytes a packet) through IQ, and the most a datagram holds, 127 windows of
// 16 slots (65090 bytes), through demodulation.
TEST_F(DigitizerCaptureTest, ResultPacketsOfManyWindowsArriveWhole) {
    FakeDigitizer fake;
    auto d = driver(fake.board);
    IQChannel ten;
    // Windows 2 µs apart and 1 µs long never overlap, so window k gets seat k. Each also has its
    // own frequency.
    for (int k = 0; k < 10; ++k) ten.wList.push_back(window(k * 2e-6, 1e-6, 1e8 + k * 1e7));  // a seat each
    ChannelMap<double> delays{{1, 0.0}};
    constexpr std::int64_t M = 5;
    d->IQ({{1, ten}}, delays, M, 10);
    // 10 windows give result packets of 10 * 512 + 66 = 5186 bytes.
    ASSERT_EQ(d->last_iqparams->wid_count, 10);
    const auto iq = d->startcapture(1);
    ASSERT_TRUE(iq);
    ASSERT_EQ(iq->shape(), (ComplexArray::Shape{M, 10}));
    for (std::int64_t t = 0; t < M; ++t)
        for (std::int64_t k = 0; k < 10; ++k) EXPECT_EQ((*iq)(t, k), expected(t, k, k, 1)) << t << "," << k;

    ChannelMap<double> again{{0, 0.0}};
    // 127 windows give 127 * 512 + 66 = 65090 bytes a packet, which still fits one UDP datagram.
    const Array raw = std::get<Array>(d->demodulation({{0, {.wList = {window(0, 1e-7)}}}}, again, 2, 127, true));
    ASSERT_EQ(raw.shape(), (Array::Shape{127, 16, 8, 2, 2}));
    std::int64_t wrong = 0;
    // v walks the flat value index: window v/256, slot v/16%16, channel v/2%8, I/Q v%2. m is the
    // trigger.
    for (std::int64_t v = 0; v < 127 * 16 * 8 * 2; ++v)
        for (std::int64_t m = 0; m < 2; ++m)
            if (raw(v / 256, v / 16 % 16, v / 2 % 8, v % 2, m) != FakeDigitizer::value(m, v)) ++wrong;
    EXPECT_EQ(wrong, 0) << "values that differ from what the board sent";
}

// A capture whose result the driver could not read or decode is refused
// before anything reaches the board: a result packet longer than the board's
// link reads, or a board whose result layout is not decoded.
TEST_F(DigitizerCaptureTest, CapturesWhoseResultCannotBeReadOrDecodedSendNothing) {
    struct Case {
        const char* what;
        std::string version;
        bool iq;  // else demodulation (the board's array)
        std::int64_t win_count;
        std::string message;
    };
    // 128 windows give 128 * 512 + 66 = 65602 bytes, above the 65507-byte payload of one UDP
    // datagram.
    const std::string tooLong = "a result packet of 65602 bytes is longer than the 65507 bytes that UDPLink can read";
    const std::string v9 = "the demodulated result layout of a \"v9\" board is not decoded (only \"v5\" results are)";
    const Case cases[] = {
        {"IQ: 128 windows over UDP", "v5", true, 128, "[digitizer-host] IQ: " + tooLong},
        {"demodulation: 128 windows over UDP", "v5", false, 128, "[digitizer-host] demodulation: " + tooLong},
        {"IQ on a v9 board", "v9", true, 2, "[digitizer-host] IQ: " + v9},
        {"demodulation on a v9 board", "v9", false, 2, "[digitizer-host] demodulation: " + v9},
        {"IQ on a v7 board", "v7", true, 2,
         "[digitizer-host] IQ: the demodulated result layout of a \"v7\" board is not decoded (only \"v5\" results "
         "are)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The v9 cases are skipped unless running as root, because that board's link needs it.
        if (c.version == "v9" && !selka::testing::is_root()) {
            std::cout << "skipped " << c.what << ": its capture link needs root\n";
            continue;
        }
        FakeBoard fake;
        // Only the version differs between cases. Host, link and port are the same.
        auto d = driver(fake, {}, nullptr, c.version);
        ChannelMap<double> delays{{0, 200e-9}};
        const ChannelMap<IQChannel> one{{0, {.wList = {window(0, 1e-7)}}}};
        EXPECT_EQ(errorOf<ValueError>([&] {
                      if (c.iq) d->IQ(one, delays, 3, c.win_count);
                      else d->demodulation(one, delays, 3, c.win_count, true);
                  }),
                  c.message);
        EXPECT_EQ(delays.at(0), 200e-9) << "the caller's delays are untouched";
        // A refused capture stores no set-up for retry and no reception.
        EXPECT_FALSE(d->last_iqparams);
        EXPECT_FALSE(d->f.valid());
        // reset confirms the link still works: its one packet must be the only one the fake
        // received.
        d->reset();
        ASSERT_TRUE(fake.wait_for(1));
        EXPECT_EQ(sent(fake).size(), 1u) << "only the reset went out";
    }
}

}  // namespace
