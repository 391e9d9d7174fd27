// UDPLink::send against a bare sendto loop: one SRAM-sized burst (2048
// datagrams of 1026 bytes) to a bound receiving socket on loopback, both in the
// same run, interleaved. The counter "ratio" is link time / bare time.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_util.hpp"
#include "infrastructure/VornLogHandlers.hpp"
#include "infrastructure/udplink.hpp"

using namespace selka;
using namespace selka::infrastructure;
using namespace selka::bench;

namespace {

constexpr int kBurst = 2048;
constexpr std::size_t kDatagram = 1026;
void BM_SramBurst_UDPLinkVsSendto(benchmark::State& state) {
    std::uint16_t port = 0;
    const int receiver = boundLoopbackUdp(port);

    // Link and bare socket set up the same way: bound to loopback with a large receive buffer.
    auto quiet = std::make_shared<Logger>("bench", std::vector<spdlog::sink_ptr>{}, ERROR);
    UDPLink link("127.0.0.1", 0, "127.0.0.1", {.logger = quiet});
    link.port = port;
    const BareSender bare(port);

    const Bytes payload(kDatagram, 0x5A);
    const PairSeconds t = timeAgainstBaseline(
        state, receiver, [&] { for (int i = 0; i < kBurst; ++i) link.send(payload); },
        [&] { for (int i = 0; i < kBurst; ++i) bare.send(payload); });
    const double n = static_cast<double>(state.iterations());
    state.counters["link_us_per_burst"] = t.measured / n * 1e6;
    state.counters["bare_us_per_burst"] = t.baseline / n * 1e6;
    state.counters["ratio"] = t.measured / t.baseline;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kBurst * kDatagram);
    ::close(receiver);
}
BENCHMARK(BM_SramBurst_UDPLinkVsSendto)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
