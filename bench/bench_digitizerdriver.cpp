// The digitizer driver's per-capture work against memcpy of the capture's
// result, in the same run:
// - seat packing of the worst layout (6 channels × 16 readout windows of 4 µs
//   from position 0 at 2.56 samples per ns, packed and filled up to 16 seats)
//   against a memcpy of that capture's whole result (16 seats, M = 1000);
// - conversion to complex of one channel's 16 readout windows (what
//   startcapture does) against a memcpy of the values it reads (2 × M × 16).
// The counter "ratio" is work time / memcpy time.
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "adc/adc_records.hpp"
#include "support/ndarray.hpp"
#include "readoutseats.hpp"

using namespace selka;
using Array = support::NDArray<double>;
using ComplexArray = support::NDArray<std::complex<double>>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::ptrdiff_t kM = 1000, kSeats = 16, kSlots = 16, kChannels = 8, kWindows = 16;

// A decoded result as the board object returns it, from M "v5" packets of
// 16 seats × 16 slots × 8 channels of IQ values: [seat][slot][channel][I/Q][trigger].
Array capture() {
    std::vector<Bytes> packets(kM, Bytes(2 + kSeats * kSlots * kChannels * 4));
    std::uint32_t x = 12345;
    for (auto& p : packets)
        for (auto& b : p) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    return adc::DemodulationData(std::move(packets))
        .get_list(kM, kSeats, {.freq_cnt = kSlots, .channel_cnt = kChannels, .offset = 2});
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_SeatPacking_VsMemcpyOfResult(benchmark::State& state) {
    const std::ptrdiff_t width = static_cast<std::ptrdiff_t>(4e-6 * 2.56 * 1e9);  // 10240
    std::vector<ReadoutSpan> windows;
    for (std::ptrdiff_t k = 0; k < kWindows; ++k) windows.push_back({k * (width + 1), width});  // touching runs
    const std::size_t bytes = static_cast<std::size_t>(kSeats * kSlots * kChannels * 2 * kM) * sizeof(double);
    std::vector<double> src(bytes / sizeof(double), 1.5), dst(bytes / sizeof(double));
    double work = 0, base = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int c = 0; c < 6; ++c) {
            ChannelSeats seats = packSeats(windows);
            fillSeats(seats.seats, kWindows);
            benchmark::DoNotOptimize(seats);
        }
        auto t1 = Clock::now();
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        auto t2 = Clock::now();
        work += seconds(t1 - t0);
        base += seconds(t2 - t1);
    }
    state.counters["ratio"] = work / base;
}
BENCHMARK(BM_SeatPacking_VsMemcpyOfResult)->Unit(benchmark::kMicrosecond);

void BM_ComplexConversion_VsMemcpyOfValues(benchmark::State& state) {
    const Array data = capture();
    const std::ptrdiff_t channel = 3;
    const std::size_t values = static_cast<std::size_t>(2 * kM * kWindows);
    std::vector<double> src(values, 2.5), dst(values);
    // The values lie in 32 rows of the capture's storage: the baseline copies as
    // many bytes out of that storage, a different stretch each time, so that both
    // read from where a received capture lies; "ratio_warm" compares with a
    // memcpy of a buffer that stays in the core's cache.
    const double* storage = data.data();
    const std::size_t stretches = static_cast<std::size_t>(data.size()) / values;
    std::size_t next = 0;
    double work = 0, base = 0, warm = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::vector<Array> blocks;
        blocks.reserve(kWindows);
        for (std::ptrdiff_t k = 0; k < kWindows; ++k) blocks.push_back(data.index({0, k, channel}));
        ComplexArray out = ComplexArray::empty({kM, kWindows});
        complexColumns(blocks, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        auto t1 = Clock::now();
        std::memcpy(dst.data(), storage + (next++ % stretches) * values, values * sizeof(double));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        auto t2 = Clock::now();
        std::memcpy(dst.data(), src.data(), values * sizeof(double));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        auto t3 = Clock::now();
        work += seconds(t1 - t0);
        base += seconds(t2 - t1);
        warm += seconds(t3 - t2);
    }
    state.counters["ratio"] = work / base;
    state.counters["ratio_warm"] = work / warm;
}
BENCHMARK(BM_ComplexConversion_VsMemcpyOfValues)->Unit(benchmark::kMicrosecond);

}  // namespace
