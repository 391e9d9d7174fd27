// WaveformDriver::run of one waveform of about 1 M samples on all 8 channels of
// a "v5" board, end to end (conversion, image, compile, parameters, transfers,
// DDS tables, play commands) to a bound loopback socket, against a bare sendto
// loop of the same datagrams, prepared in advance; and WaveformDriver::split of
// 8 M samples (half of them in long zero runs) against one std::count pass
// over the same array. Both in the same run; the counter "ratio" is driver
// time / baseline time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <benchmark/benchmark.h>

#include "bench_util.hpp"
#include "infrastructure/VornLogHandlers.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/udplink.hpp"
#include "waveformdriver.hpp"

using namespace selka;
using namespace selka::infrastructure;
using namespace selka::bench;

namespace {

using Clock = std::chrono::steady_clock;

// Keeps every payload it is handed.
class CapturingLink : public Link {
public:
    void send(ByteView payload, const SendArgs& = {}) override { sent.emplace_back(payload.begin(), payload.end()); }
    std::optional<Bytes> recv_by_type(std::size_t, std::optional<double>) override { return std::nullopt; }
    std::optional<BatchResult> recv_batch_by_type(std::size_t, int, std::optional<double>) override {
        return std::nullopt;
    }
    void close() override {}
    std::string_view link_name() const override { return "CapturingLink"; }
    std::vector<Bytes> sent;
};

void BM_RunAllChannels_VsSendto(benchmark::State& state) {
    std::uint16_t port = 0;
    const int receiver = boundLoopbackUdp(port, 0);
    setConfig({{"version", "v5"},
               {"hosts",
                {{"bench-awg",
                  {{"socket_type", "udplink"},
                   {"ip", "127.0.0.1"},
                   {"port", 0},
                   {"mac", "00:1a:2b:3c:4d:5e"},
                   {"netif_ip", "127.0.0.1"}}}}},
               {"netif_ip", "127.0.0.1"}});
    WaveformDriver driver("bench-awg");
    dynamic_cast<UDPLink&>(driver.handle->get_sock()).port = port;

    // Just under the 2048-packet limit with the zero prefix and the blank.
    Samples wave(1040000);
    for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = 0.9 * std::sin(1e-3 * static_cast<double>(i));
    const Wave w = wave;

    // The same datagrams, taken from one run through a capturing link.
    std::unique_ptr<Link> capture = std::make_unique<CapturingLink>();
    auto* captured = static_cast<CapturingLink*>(capture.get());
    std::swap(driver.handle->_sock, capture);
    driver.run(w);
    std::swap(driver.handle->_sock, capture);
    const std::vector<Bytes> datagrams = std::move(captured->sent);
    capture.reset();

    const BareSender bare(port);

    const PairSeconds t = timeAgainstBaseline(
        state, receiver, [&] { driver.run(w); }, [&] { for (const Bytes& d : datagrams) bare.send(d); });
    const double n = static_cast<double>(state.iterations());
    state.counters["datagrams"] = static_cast<double>(datagrams.size());
    state.counters["run_ms"] = t.measured / n * 1e3;
    state.counters["bare_ms"] = t.baseline / n * 1e3;
    state.counters["ratio"] = t.measured / t.baseline;
    ::close(receiver);
    resetConfig();
}
BENCHMARK(BM_RunAllChannels_VsSendto)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Split8M_VsCount(benchmark::State& state) {
    setConfig({{"version", "v7"},
               {"hosts",
                {{"bench-awg",
                  {{"socket_type", "udplink"},
                   {"ip", "127.0.0.1"},
                   {"port", 0},
                   {"mac", "00:1a:2b:3c:4d:5e"},
                   {"netif_ip", "127.0.0.1"}}}}},
               {"netif_ip", "127.0.0.1"}});
    WaveformDriver driver("bench-awg");
    // Blocks of 200000 samples, every other one silent.
    Samples wave(8000000);
    for (std::size_t i = 0; i < wave.size(); ++i)
        wave[i] = (i / 200000) % 2 == 0 ? 0.5 + 0.25 * std::sin(1e-2 * static_cast<double>(i)) : 0.0;

    double splitSeconds = 0, countSeconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto segments = driver.split(wave);
        benchmark::DoNotOptimize(segments);
        auto t1 = Clock::now();
        auto zeros = std::count(wave.begin(), wave.end(), 0.0);
        benchmark::DoNotOptimize(zeros);
        auto t2 = Clock::now();
        splitSeconds += std::chrono::duration<double>(t1 - t0).count();
        countSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["split_ms"] = splitSeconds / n * 1e3;
    state.counters["count_ms"] = countSeconds / n * 1e3;
    state.counters["ratio"] = splitSeconds / countSeconds;
    resetConfig();
}
BENCHMARK(BM_Split8M_VsCount)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
