// Sample conversion of SampleWaver (scale, offset, clip, truncate, 14-bit
// shift, marker bit, fractional cycles) on 1 M samples, against a memcpy of
// the same 8 MB input array measured in the same run. The "ratio" benchmark
// times both back to back and reports conversion time / copy time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "wave/samplewaver.hpp"

namespace {

using selka::wave::SampleWaver;
using selka::wave::SampleWaverOptions;

constexpr std::size_t kSamples = 1 << 20;

std::vector<double> input(std::size_t n) {
    std::vector<double> wave(n);
    for (std::size_t i = 0; i < n; ++i) wave[i] = 1.2 * std::sin(0.001 * static_cast<double>(i));
    return wave;
}

struct Setup {
    const char* label;
    SampleWaverOptions options;
    double cycle;
    std::size_t len;  // samples of one repetition
};

Setup setup(int which) {
    switch (which) {
        case 0: return {"plain", {}, 1.0, kSamples};
        case 1: return {"offset+shift+marker", {.offset = 12.5, .marker = std::vector<double>(kSamples / 2, 1.0), .rfsoc_flag = 1}, 1.0, kSamples};
        default: break;
    }
    // 1.5 repetitions of a shorter wave give the same 1 M played samples.
    return {"1.5 cycles", {.offset = -3}, 1.5, kSamples * 2 / 3 + 1};
}

void BM_Memcpy8MB(benchmark::State& state) {
    const std::vector<double> src = input(kSamples);
    std::vector<double> dst(kSamples);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kSamples * sizeof(double));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSamples * sizeof(double)));
}
BENCHMARK(BM_Memcpy8MB);

void BM_GetContent(benchmark::State& state) {
    Setup s = setup(static_cast<int>(state.range(0)));
    const SampleWaver w(input(s.len), s.options);
    for (auto _ : state) {
        selka::Bytes content = w.getContent(s.cycle);
        benchmark::DoNotOptimize(content.data());
    }
    state.SetLabel(s.label);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSamples * sizeof(double)));
}
BENCHMARK(BM_GetContent)->Arg(0)->Arg(1)->Arg(2);

// Both in the same loop, so machine noise hits both alike.
void BM_RatioToMemcpy(benchmark::State& state) {
    Setup s = setup(static_cast<int>(state.range(0)));
    const SampleWaver w(input(s.len), s.options);
    const std::vector<double> src = input(kSamples);
    std::vector<double> dst(kSamples);
    using Clock = std::chrono::steady_clock;
    Clock::duration copy{}, conv{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::memcpy(dst.data(), src.data(), kSamples * sizeof(double));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        selka::Bytes content = w.getContent(s.cycle);
        benchmark::DoNotOptimize(content.data());
        const auto t2 = Clock::now();
        copy += t1 - t0;
        conv += t2 - t1;
    }
    state.SetLabel(s.label);
    state.counters["ratio"] =
        std::chrono::duration<double>(conv).count() / std::chrono::duration<double>(copy).count();
}
BENCHMARK(BM_RatioToMemcpy)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
