// Compiling one channel's time program and cutting all its memory packets
// must grow linearly with the number of segments: 10^5 segments against 10^4
// segments, both in the same run, interleaved. The counter "ratio" is
// large time / small time (linear growth gives about 10).
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bdac/bdac_editor.hpp"
#include "infrastructure/VornLogHandlers.hpp"

using namespace selka;
using namespace selka::bdac;

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
    std::vector<double> volts, lens;
};

Program program(std::size_t segments) {
    Program p;
    p.volts.reserve(segments);
    p.lens.reserve(segments);
    for (std::size_t i = 0; i < segments; ++i) {
        p.volts.push_back(static_cast<double>(i % 11) - 5.0);
        p.lens.push_back(40.0 * static_cast<double>(1 + i % 7));
    }
    return p;
}

// Seconds for compile() plus every memory packet of one recorded program.
double compileAndCut(BDACEditor& ed, const Program& p) {
    ed.setDynamicBias(1, p.volts, p.lens);
    const auto t0 = Clock::now();
    if (!ed.compile()) throw std::runtime_error("nothing compiled");
    std::size_t bytes = 0;
    for (const Bytes& pkt : ed.memroyContentIter()) bytes += pkt.size();
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(bytes);
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_CompileAndPackets_1e5_vs_1e4(benchmark::State& state) {
    auto quiet = std::make_shared<infrastructure::Logger>("bench", std::vector<spdlog::sink_ptr>{},
                                                          infrastructure::ERROR);
    BDACEditor ed({.logger = quiet});
    const Program small = program(10'000), large = program(100'000);
    double smallSeconds = 0, largeSeconds = 0;
    for (auto _ : state) {
        smallSeconds += compileAndCut(ed, small);
        largeSeconds += compileAndCut(ed, large);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["small_ms"] = smallSeconds / n * 1e3;
    state.counters["large_ms"] = largeSeconds / n * 1e3;
    state.counters["ratio"] = largeSeconds / smallSeconds;
}
BENCHMARK(BM_CompileAndPackets_1e5_vs_1e4)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
