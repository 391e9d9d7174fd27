// The digitizer board's receives from a link stub, against their baselines
// in the same run:
//   raw and averaged: a full record (65535 clock periods of 4 ns at 2.56
//   samples per ns: 8,389 shuffled numbered "v5" raw packets; 1,311 averaged
//   ones) received and decoded, against a memcpy of the same sample bytes;
//   demodulated: 10,000 "v5" packets of 1 and of 7 windows received and
//   decoded, against a plain loop converting the same values in packet order.
// Every result and baseline is written into memory that is already mapped:
// freed blocks stay in the heap (mallopt), so no run pays for page faults.
// The counter "ratio" is receive time / baseline time.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "adc/vornadc.hpp"
#include "infrastructure/config.hpp"

using namespace selka;
using namespace selka::adc;

namespace {

using Clock = std::chrono::steady_clock;

// Hands over prepared batches, one per receive, by moving them out.
class StubLink : public infrastructure::Link {
public:
    std::deque<std::vector<Bytes>> batches;
    void send(ByteView, const infrastructure::SendArgs&) override {}
    std::optional<Bytes> recv_by_type(std::size_t, std::optional<double>) override { return std::nullopt; }
    std::optional<infrastructure::BatchResult> recv_batch_by_type(std::size_t, int, std::optional<double>) override {
        infrastructure::BatchResult r{std::move(batches.front()), 0};
        batches.pop_front();
        r.second = static_cast<int>(r.first.size());
        return r;
    }
    void close() override {}
    std::string_view link_name() const override { return "StubLink"; }
};

struct Board {
    std::unique_ptr<vornadc> board;
    StubLink* link;
};

Board v5Board() {
    // Large blocks come from the heap and stay mapped once freed.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    nlohmann::json host = {{"socket_type", "udplink"}, {"ip", "127.0.0.1"}, {"port", 0},
                           {"mac", "00:1a:2b:3c:4d:5e"}, {"netif_ip", "127.0.0.1"}, {"samplerate", 2.56e9},
                           {"period", 4.0}};
    infrastructure::setConfig({{"version", "v5"}, {"netif_ip", "127.0.0.1"}, {"hosts", {{"bench", host}}}});
    Board b;
    b.board = std::make_unique<vornadc>("bench", VornadcArgs{},
                                        infrastructure::BoardOptions{.logger = std::make_shared<infrastructure::Logger>(
                                                                         "bench", std::vector<spdlog::sink_ptr>{})});
    auto link = std::make_unique<StubLink>();
    b.link = link.get();
    b.board->_sock = std::move(link);
    return b;
}

std::vector<Bytes> packets(std::size_t count, std::size_t len, bool numbered, bool shuffled) {
    std::mt19937 rng(11);
    std::vector<Bytes> out(count, Bytes(len));
    for (std::size_t p = 0; p < count; ++p) {
        for (auto& b : out[p]) b = static_cast<std::uint8_t>(rng());
        if (numbered) {
            out[p][0] = static_cast<std::uint8_t>(p >> 8);
            out[p][1] = static_cast<std::uint8_t>(p);
        }
    }
    if (shuffled) std::shuffle(out.begin(), out.end(), rng);
    return out;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Times `receive` (its batch is queued before the clock starts) against `baseline`.
void compare(benchmark::State& state, StubLink& link, const std::vector<Bytes>& batch,
             const std::function<std::ptrdiff_t()>& receive, const std::function<void()>& baseline) {
    double receiveS = 0, baseS = 0;
    for (auto _ : state) {
        link.batches.push_back(batch);
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(receive());
        auto t1 = Clock::now();
        baseline();
        benchmark::ClobberMemory();
        auto t2 = Clock::now();
        receiveS += seconds(t0, t1);
        baseS += seconds(t1, t2);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["receive_ms"] = receiveS / n * 1e3;
    state.counters["baseline_ms"] = baseS / n * 1e3;
    state.counters["ratio"] = receiveS / baseS;
}

constexpr double kFullWidth = 65535 * 4.0;

void BM_RawReceive_VsMemcpy(benchmark::State& state) {
    Board b = v5Board();
    const auto batch = packets(8389, adc_records::RAW_MODE_DATA_LEN_V5, true, true);
    std::vector<std::uint8_t> target(batch.size() * 1280, 1);
    compare(state, *b.link, batch, [&] { return b.board->raw_mode_receive(1, kFullWidth, 1).size(); },
            [&] {
                std::uint8_t* dst = target.data();
                for (const Bytes& p : batch) {
                    std::memcpy(dst, p.data() + 2, 1280);
                    dst += 1280;
                }
                benchmark::DoNotOptimize(target.data());
            });
}
BENCHMARK(BM_RawReceive_VsMemcpy)->Unit(benchmark::kMillisecond)->MinTime(0.5);

void BM_AvgReceive_VsMemcpy(benchmark::State& state) {
    Board b = v5Board();
    const auto batch = packets(1311, adc_records::AVG_MODE_DATA_LEN_V5, true, true);
    std::vector<std::uint8_t> target(batch.size() * 1024, 1);
    compare(state, *b.link, batch, [&] { return b.board->avg_mode_receive(1, kFullWidth, 1).size(); },
            [&] {
                std::uint8_t* dst = target.data();
                for (const Bytes& p : batch) {
                    std::memcpy(dst, p.data() + 2, 1024);
                    dst += 1024;
                }
                benchmark::DoNotOptimize(target.data());
            });
}
BENCHMARK(BM_AvgReceive_VsMemcpy)->Unit(benchmark::kMillisecond)->MinTime(0.5);

void BM_DemodulationReceive_VsLoop(benchmark::State& state) {
    const auto windows = state.range(0);
    Board b = v5Board();
    const std::size_t values = static_cast<std::size_t>(windows) * 16 * 8 * 2;
    const auto batch = packets(10000, static_cast<std::size_t>(windows) * 512 + 66, false, false);
    std::vector<double> target(batch.size() * values, 1.0);
    compare(state, *b.link, batch,
            [&] { return b.board->demodulation_mode_receive(10000, windows, {.timeout = 1.0}).size(); },
            [&] {
                double* dst = target.data();
                for (const Bytes& p : batch) {
                    const std::uint8_t* src = p.data() + 2;
                    for (std::size_t v = 0; v < values; ++v)
                        *dst++ = static_cast<double>(static_cast<std::int16_t>(src[2 * v] << 8 | src[2 * v + 1]));
                }
                benchmark::DoNotOptimize(target.data());
            });
}
BENCHMARK(BM_DemodulationReceive_VsLoop)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace
