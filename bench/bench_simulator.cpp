// simulator::run over about 10^6 played addresses (a wave looped by a counter
// and a long idle) against a loop writing the same (time, sample) pairs into
// one pre-reserved vector, in the same run. The counter "ratio" is
// run time / loop time.
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "infrastructure/config.hpp"
#include "seqtable/simulator.hpp"
#include "wave/samplewaver.hpp"

using namespace selka;
using namespace selka::seqtable;

namespace {

using Clock = std::chrono::steady_clock;

void BM_Run_vs_ReservedLoop(benchmark::State& state) {
    infrastructure::setConfig({{"max_jt_index", 2047}});
    const auto dir = std::filesystem::temp_directory_path() / "selka-bench-simulator";
    std::filesystem::create_directories(dir);
    // A wave of 100 addresses played 5000 times, then an idle of 500000 addresses.
    sram::Sram image;
    std::vector<double> samples(800);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<double>(i % 200) / 200.0 - 0.5;
    image.addWave(std::make_shared<wave::SampleWaver>(samples, wave::SampleWaverOptions{.name = "W"}), 1);
    image.writeSram(dir / "w.json");
    Seqtable t;
    t.append(t.nop(63));
    t.append(t.cycle(1, 0, 163, 64));
    t.append(t.idle(500000, 164, 164));
    t.append(t.end(165, 165));
    t.setCounters({5000, 1, 1, 1});
    t.writeSeqtable(dir / "w.jt");
    simulator sim(dir / "w.json", dir / "w.jt");

    std::int64_t played = 0;
    double runSeconds = 0, loopSeconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto result = sim.run();
        auto t1 = Clock::now();
        played = static_cast<std::int64_t>(result.first.size() / 8);
        benchmark::DoNotOptimize(result.first.data());
        result = {};

        // The baseline: the same pairs, address by address, into one reserved vector.
        auto t2 = Clock::now();
        std::vector<Tick> out;
        out.reserve(static_cast<std::size_t>(played) * 8);
        double timer = 0;
        auto address = [&](std::int64_t a) {
            const double at = timer;
            for (int k = 0; k < 8; ++k) out.push_back({at + 0.5 * k, sim.sramTable[static_cast<std::size_t>(a * 8 + k)]});
            timer += 4.0;
        };
        address(63);
        for (int pass = 0; pass < 5000; ++pass)
            for (std::int64_t a = 64; a <= 163; ++a) address(a);
        for (std::int64_t i = 0; i < 500001; ++i) address(164);
        address(165);
        benchmark::DoNotOptimize(out.data());
        auto t3 = Clock::now();
        if (static_cast<std::int64_t>(out.size()) != played * 8) state.SkipWithError("the baseline plays other addresses");
        runSeconds += std::chrono::duration<double>(t1 - t0).count();
        loopSeconds += std::chrono::duration<double>(t3 - t2).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["addresses"] = static_cast<double>(played);
    state.counters["run_ms"] = runSeconds / n * 1e3;
    state.counters["loop_ms"] = loopSeconds / n * 1e3;
    state.counters["ratio"] = runSeconds / loopSeconds;
    std::filesystem::remove_all(dir);
    infrastructure::resetConfig();
}
BENCHMARK(BM_Run_vs_ReservedLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
