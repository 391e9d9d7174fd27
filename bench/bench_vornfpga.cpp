// vornfpga::flushSramContent of a full image (2048 packets of 1024 data bytes
// behind their address words) against a bare sendto loop of the same 2048
// datagrams, prepared in advance, to a bound receiving socket on loopback; both
// in the same run, interleaved. The counter "ratio" is board time / bare time.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "awg/vornfpga.hpp"
#include "bench_util.hpp"
#include "infrastructure/VornLogHandlers.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/udplink.hpp"

using namespace selka;
using namespace selka::infrastructure;
using namespace selka::bench;

namespace {

constexpr std::size_t kPackets = 2048;
constexpr std::size_t kData = 1024;
void BM_FullSramImage_FlushVsSendto(benchmark::State& state) {
    std::uint16_t port = 0;
    const int receiver = boundLoopbackUdp(port);

    setConfig({{"version", "v7"},
               {"hosts",
                {{"bench-awg",
                  {{"socket_type", "udplink"},
                   {"ip", "127.0.0.1"},
                   {"port", 0},
                   {"mac", "00:1a:2b:3c:4d:5e"},
                   {"netif_ip", "127.0.0.1"}}}}},
               {"netif_ip", "127.0.0.1"}});
    auto quiet = std::make_shared<Logger>("bench", std::vector<spdlog::sink_ptr>{}, ERROR);
    awg::vornfpga board("bench-awg", {.logger = quiet});
    dynamic_cast<UDPLink&>(board.get_sock()).port = port;

    // Content that fills the image exactly: the zero prefix and 2047 packets of data.
    Bytes content((kPackets - 1) * kData);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);

    // The same datagrams, built before the clock starts.
    std::vector<Bytes> datagrams(kPackets);
    for (std::size_t p = 0; p < kPackets; ++p) {
        Bytes& d = datagrams[p];
        d.assign(2 + kData, 0);
        d[0] = static_cast<std::uint8_t>(p & 0xff);
        d[1] = static_cast<std::uint8_t>(p >> 8);
        if (p > 0) std::copy_n(content.begin() + static_cast<std::ptrdiff_t>((p - 1) * kData), kData, d.begin() + 2);
    }
    const BareSender bare(port);

    const PairSeconds t = timeAgainstBaseline(
        state, receiver, [&] { board.flushSramContent(content); },
        [&] { for (const Bytes& d : datagrams) bare.send(d); });
    const double n = static_cast<double>(state.iterations());
    state.counters["board_us_per_image"] = t.measured / n * 1e6;
    state.counters["bare_us_per_image"] = t.baseline / n * 1e6;
    state.counters["ratio"] = t.measured / t.baseline;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kPackets * (2 + kData));
    ::close(receiver);
    resetConfig();
}
BENCHMARK(BM_FullSramImage_FlushVsSendto)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
