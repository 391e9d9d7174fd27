// Cost of building a full SRAM image against the sample conversion of the
// same pieces alone. The image must stay within 1.5x of the conversion.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "sram/sram.hpp"
#include "wave/samplewaver.hpp"

namespace {

using selka::sram::Sram;
using selka::wave::SampleWaver;
using selka::wave::SampleWaverOptions;

// 2048 packets of 1024 bytes: eight wavers and their blanks, 1 M samples.
Sram& fullImage() {
    static Sram s = [] {
        Sram image;
        const std::size_t n = 131072 - 64;
        for (int k = 0; k < 8; ++k) {
            std::vector<double> w(n);
            for (std::size_t i = 0; i < n; ++i) w[i] = 0.9 * std::sin(0.001 * static_cast<double>(i * (k + 1)));
            image.addWave(std::make_shared<SampleWaver>(std::move(w),
                                                        SampleWaverOptions{.name = "w" + std::to_string(k),
                                                                           .offset = k % 2 == 0 ? 0 : 100}),
                          1);
        }
        return image;
    }();
    return s;
}

// Baseline: every piece's samples converted on their own.
void convertPieces(const Sram& s) {
    for (const auto& piece : s.wavelist()) {
        auto content = piece.getContent();
        benchmark::DoNotOptimize(content.first.data());
    }
}

void BM_PieceConversion(benchmark::State& state) {
    const Sram& s = fullImage();
    for (auto _ : state) convertPieces(s);
}
BENCHMARK(BM_PieceConversion)->Unit(benchmark::kMillisecond);

void BM_SramContent(benchmark::State& state) {
    const Sram& s = fullImage();
    for (auto _ : state) {
        auto image = s.getSramContent();
        benchmark::DoNotOptimize(image.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2048 * 1024);
}
BENCHMARK(BM_SramContent)->Unit(benchmark::kMillisecond);

// Both, alternating within one loop so that they see the same machine state;
// the counter "ratio" is image time over conversion time.
void BM_SramOverConversion(benchmark::State& state) {
    const Sram& s = fullImage();
    using clock = std::chrono::steady_clock;
    clock::duration image{}, baseline{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        convertPieces(s);
        const auto t1 = clock::now();
        auto bytes = s.getSramContent();
        benchmark::DoNotOptimize(bytes.data());
        const auto t2 = clock::now();
        baseline += t1 - t0;
        image += t2 - t1;
    }
    state.counters["ratio"] = std::chrono::duration<double>(image).count() /
                              std::chrono::duration<double>(baseline).count();
}
BENCHMARK(BM_SramOverConversion)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
