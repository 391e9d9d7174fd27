// Streamdma::send of a 16 MiB payload through the stand-in DMA library against
// a plain memcpy of the same bytes into a buffer of the same size, in the
// same run. The counter "ratio" is send time / memcpy time.
#include <chrono>
#include <cstring>
#include <sstream>

#include <benchmark/benchmark.h>

#include "infrastructure/config.hpp"
#include "infrastructure/streamdma.hpp"

using namespace selka;
using namespace selka::infrastructure;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPayload = 16u << 20;

void BM_Payload16MiB_StreamdmaSendVsMemcpy(benchmark::State& state) {
    setConfig({{"streamdma_library", SELKA_FAKE_STREAMDMA}});
    std::ostringstream out;
    Streamdma dma(out);
    const Bytes payload(kPayload, 0x5A);
    Bytes target(kPayload, 0);
    dma.send(payload);  // the DMA buffer is mapped in before timing, as the target is
    double sendSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(dma.send(payload));
        const auto t1 = Clock::now();
        std::memcpy(target.data(), payload.data(), kPayload);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        sendSeconds += std::chrono::duration<double>(t1 - t0).count();
        copySeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["send_us"] = sendSeconds / n * 1e6;
    state.counters["memcpy_us"] = copySeconds / n * 1e6;
    state.counters["ratio"] = sendSeconds / copySeconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * static_cast<std::int64_t>(kPayload));
}
BENCHMARK(BM_Payload16MiB_StreamdmaSendVsMemcpy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
