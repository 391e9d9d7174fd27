// The digitizer's result decoders against a memcpy of their result's size, in
// the same run, interleaved. Each decoder's input is a capture whose result is
// 81.92 MB of doubles:
//   demodulated: 20000 "v5" packets (2-byte head, 2 windows, 16 frequency
//                points, 8 channels: 1024 bytes of IQ values each);
//   raw:         16000 items of 1280 bytes;
//   averaged:    20000 items of 1024 bytes.
// The baseline copies 81.92 MB from a warm source into a fresh allocation, as
// the decoder writes its result into a fresh allocation ("ratio"); the counter
// "ratio_warm" compares with a copy into a reused, already touched buffer.
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "adc/adc_records.hpp"

using namespace selka;
using namespace selka::adc;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kResultDoubles = 20000 * 512;

std::vector<Bytes> randomPackets(std::size_t count, std::size_t len) {
    std::mt19937 rng(7);
    std::vector<Bytes> out(count, Bytes(len));
    for (auto& p : out)
        for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    return out;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Runs `decode` (which must yield kResultDoubles values) against the two copies.
void compare(benchmark::State& state, const std::function<Array()>& decode) {
    const std::vector<double> source(kResultDoubles, 1.5);
    std::unique_ptr<double[]> warm(new double[kResultDoubles]);
    std::memcpy(warm.get(), source.data(), kResultDoubles * sizeof(double));
    double decodeS = 0, freshS = 0, warmS = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        {
            Array a = decode();
            benchmark::DoNotOptimize(a.data());
        }
        auto t1 = Clock::now();
        {
            std::unique_ptr<double[]> fresh(new double[kResultDoubles]);
            std::memcpy(fresh.get(), source.data(), kResultDoubles * sizeof(double));
            benchmark::DoNotOptimize(fresh.get());
        }
        auto t2 = Clock::now();
        std::memcpy(warm.get(), source.data(), kResultDoubles * sizeof(double));
        benchmark::DoNotOptimize(warm.get());
        benchmark::ClobberMemory();
        auto t3 = Clock::now();
        decodeS += seconds(t0, t1);
        freshS += seconds(t1, t2);
        warmS += seconds(t2, t3);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["decode_ms"] = decodeS / n * 1e3;
    state.counters["memcpy_ms"] = freshS / n * 1e3;
    state.counters["memcpy_warm_ms"] = warmS / n * 1e3;
    state.counters["ratio"] = decodeS / freshS;
    state.counters["ratio_warm"] = decodeS / warmS;
}

void BM_DemodulationGetList_VsMemcpy(benchmark::State& state) {
    const DemodulationData rec(randomPackets(20000, 2 + 1024));
    compare(state, [&] {
        Array a = rec.get_list(20000, 2, {.freq_cnt = 16, .channel_cnt = 8, .offset = 2});
        if (a.size() != static_cast<std::ptrdiff_t>(kResultDoubles)) state.SkipWithError("wrong result size");
        return a;
    });
}
BENCHMARK(BM_DemodulationGetList_VsMemcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_RawGetList_VsMemcpy(benchmark::State& state) {
    const RawData rec(randomPackets(16000, 1280));
    compare(state, [&] {
        Array a = rec.get_list(1, 16000 * 80 / 4, 1);  // every point of every item
        if (a.size() != static_cast<std::ptrdiff_t>(kResultDoubles)) state.SkipWithError("wrong result size");
        return a;
    });
}
BENCHMARK(BM_RawGetList_VsMemcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_AvgGetList_VsMemcpy(benchmark::State& state) {
    const AvgData rec(randomPackets(20000, 1024));
    compare(state, [&] {
        Array a = rec.get_list(1, 20000 * 512 / 4, 1);  // every sample of every item
        if (a.size() != static_cast<std::ptrdiff_t>(kResultDoubles)) state.SkipWithError("wrong result size");
        return a;
    });
}
BENCHMARK(BM_AvgGetList_VsMemcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
