// The board objects under the drivers, every kind at once: a close() from
// another thread returns only once the call under way has left the board
// object, its own log lines and the sends it handed to the sender pool
// included; a close() from the call's own log sink does not wait for itself.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "adc/vornadc.hpp"
#include "awg/vornfpga.hpp"
#include "bdac/vornbdac.hpp"
#include "bdac/vornbdac_old.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/udplink.hpp"
#include "fixtures/close_wake.hpp"
#include "fixtures/fake_board.hpp"
#include "fixtures/sink_hook.hpp"

using namespace selka;
using namespace selka::infrastructure;
using selka::testing::FakeBoard;
using selka::testing::HookSink;
using selka::testing::kPromptlyMs;

namespace {

const std::string kHost = "board-object";

// How long a close() that came while the call was inside is given to return
// wrongly. Under load a wrong close() may take longer, and the run then shows
// nothing; a sound close() never returns within it.
constexpr auto kHold = std::chrono::milliseconds(1000);

// What a close() from another thread did to a call it met in the call's log sink.
struct Met {
    /// The call ended within kPromptly of the close.
    bool ended = false;
    /// The call's ConnectionError message, or errorOf's marker.
    std::string error;
    /// Empty, or how close() returned while the call was still inside.
    std::string fault;
};

// Runs `call`, whose logger writes to `sink`. At its first line starting with
// `trigger` the call stays in the sink until close() (run here once the call is
// there) has had kHold to return: a close() that returns then returned with
// the call inside.
Met closeFromAnotherThread(HookSink& sink, const std::string& trigger, std::function<void()> call,
                           const std::function<void()>& close) {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool fired = false, closing = false, returned = false;
        std::string fault;
        std::promise<void> entered;
    };
    auto st = std::make_shared<State>();
    auto entered = st->entered.get_future();
    sink.hook = [st, trigger](const std::string& line) {
        std::unique_lock lock(st->mu);
        if (st->fired || line.rfind(trigger, 0) != 0) return;
        st->fired = true;
        st->entered.set_value();
        st->cv.wait_for(lock, kPromptlyMs, [&] { return st->closing; });
        if (st->cv.wait_for(lock, kHold, [&] { return st->returned; }))
            st->fault = "close() returned while the call was in its log sink";
    };
    selka::testing::detail::DetachedCall running(std::move(call));
    Met out;
    if (entered.wait_for(kPromptlyMs) != std::future_status::ready) {
        out.fault = "the call never logged the trigger";
        close();
        running.ended.wait();
        return out;
    }
    {
        std::lock_guard lock(st->mu);
        st->closing = true;
    }
    st->cv.notify_all();
    close();
    {
        std::lock_guard lock(st->mu);
        st->returned = true;
    }
    st->cv.notify_all();
    out.ended = running.ended.wait_for(kPromptlyMs) == std::future_status::ready;
    if (out.ended) out.error = running.ended.get();
    std::lock_guard lock(st->mu);
    out.fault = st->fault;
    return out;
}

class BoardObjects : public ::testing::Test {
protected:
    void TearDown() override { resetConfig(); }
    static void configure(const std::string& version) {
        const nlohmann::json host = {{"socket_type", "udplink"}, {"ip", "127.0.0.1"}, {"port", 0},
                                     {"mac", "00:1a:2b:3c:4d:5e"},  {"netif_ip", "127.0.0.1"}};
        setConfig({{"version", version}, {"netif", "lo"}, {"netif_ip", "127.0.0.1"}, {"hosts", {{kHost, host}}}});
    }
};

TEST_F(BoardObjects, CloseWaitsForTheCallUnderWayButNeverForItself) {
    struct Case {
        const char* what;
        const char* version;
        // Builds the board object with its inputs in place.
        std::function<std::unique_ptr<BoardDriver>(const BoardOptions&)> make;
        std::function<void(BoardDriver&)> call;
        // A line the call logs once a board call of it has returned.
        const char* trigger;
        // Every send fails, and is logged.
        bool failingSends = false;
    };
    const Case cases[] = {
        {"AWG reset", "v7", [](const BoardOptions& o) { return std::make_unique<awg::vornfpga>(kHost, o); },
         [](BoardDriver& b) { dynamic_cast<awg::vornfpga&>(b).reset(0); }, "Send reset option to"},
        {"digitizer reset", "v3", [](const BoardOptions& o) { return std::make_unique<adc::vornadc>(kHost, adc::VornadcArgs{}, o); },
         [](BoardDriver& b) { dynamic_cast<adc::vornadc&>(b).reset(); }, "Send reset option to"},
        // The command goes out from the sender pool, whose thread logs, while
        // the caller waits for packets that never come.
        {"digitizer raw capture", "v3",
         [](const BoardOptions& o) { return std::make_unique<adc::vornadc>(kHost, adc::VornadcArgs{}, o); },
         [](BoardDriver& b) { dynamic_cast<adc::vornadc&>(b).raw_mode(0, 1000, 0, 30.0); },
         "Send raw_mode adc registry option"},
        {"bias DAC registry", "v7", [](const BoardOptions& o) { return std::make_unique<bdac::vornbdac>(kHost, o); },
         [](BoardDriver& b) { dynamic_cast<bdac::vornbdac&>(b).reg(); }, "Send registry option to"},
        // Logs nothing of its own: its lines are the logged failures of its
        // sends, and between them it walks its memory packets.
        {"older bias DAC play", "v6",
         [](const BoardOptions& o) {
             auto b = std::make_unique<bdac::vornbdac_old>(kHost, o);
             b->setDynamicBias(1, {1.0, 0.0}, {1000, 1000});
             return b;
         },
         [](BoardDriver& b) { dynamic_cast<bdac::vornbdac_old&>(b).play(); }, "Send packet to board-", true},
    };
    FakeBoard fake;  // answers nothing
    for (const Case& c : cases) {
        for (const bool fromInside : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (fromInside ? ", closed from its log sink" : ", closed from another thread"));
            configure(c.version);
            auto sink = std::make_shared<HookSink>();
            std::unique_ptr<BoardDriver> board = c.make({.logger = selka::testing::hookedLogger(sink)});
            dynamic_cast<UDPLink&>(board->get_sock()).port = c.failingSends ? 70000 : fake.port();
            const auto call = [&] { c.call(*board); };
            const auto close = [&] { board->close(); };
            bool ended = false;
            if (fromInside) {
                ended = selka::testing::closeFromInsideSink(*sink, c.trigger, call, close, [&] { (void)board.release(); })
                            .ended;
            } else {
                const Met met = closeFromAnotherThread(*sink, c.trigger, call, close);
                EXPECT_EQ(met.fault, "");
                EXPECT_FALSE(selka::testing::isMarker(met.error) && met.error != "<no error>") << met.error;
                ended = met.ended;
                if (!ended) (void)board.release();  // still inside: leaked rather than destroyed under it
            }
            EXPECT_TRUE(ended) << "the call did not end once closed";
        }
    }
}

}  // namespace
