// UDPLink::send against a bare sendto loop: one SRAM-sized burst (2048
// datagrams of 1026 bytes) to a bound receiving socket on loopback, both in the
// same run, interleaved. UDPLink's receives against a bare poll and recvfrom
// loop that keeps each datagram as a byte vector: replies queued on the socket
// before the clock starts (one 72-byte status reply; bursts of status replies,
// of 2-window "v5" results of 1090 bytes and of 4096-byte datagrams), taken by
// recv_by_type and recv_batch_by_type. The counter "ratio" is link time / bare
// time.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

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

// The bare receive: waits for each datagram, reads it and keeps those of `len` bytes.
std::vector<Bytes> bareBatch(int fd, std::size_t len, int count) {
    static std::uint8_t buf[65536];
    std::vector<Bytes> out;
    while (static_cast<int>(out.size()) < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(len)) out.emplace_back(buf, buf + n);
    }
    return out;
}

// Args: datagram length, datagrams per burst, and 1 to take a single one by recv_by_type.
void BM_Receive_UDPLinkVsRecvfrom(benchmark::State& state) {
    const auto len = static_cast<std::size_t>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    const bool single = state.range(2) != 0;
    std::uint16_t barePort = 0;
    const int bare = boundLoopbackUdp(barePort);
    auto quiet = std::make_shared<Logger>("bench", std::vector<spdlog::sink_ptr>{}, ERROR);
    UDPLink link("127.0.0.1", 0, "127.0.0.1", {.logger = quiet});
    const BareSender board(static_cast<std::uint16_t>(link.local_port()));
    const BareSender toBare(barePort);
    const Bytes reply(len, 0x5A);

    using Clock = std::chrono::steady_clock;
    double linkS = 0, bareS = 0;
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) board.send(reply);
        auto t0 = Clock::now();
        if (single) benchmark::DoNotOptimize(link.recv_by_type(len, 3.0));
        else benchmark::DoNotOptimize(link.recv_batch_by_type(len, count, 3.0));
        auto t1 = Clock::now();
        for (int i = 0; i < count; ++i) toBare.send(reply);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(bareBatch(bare, len, count));
        auto t3 = Clock::now();
        linkS += std::chrono::duration<double>(t1 - t0).count();
        bareS += std::chrono::duration<double>(t3 - t2).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["link_us"] = linkS / n * 1e6;
    state.counters["bare_us"] = bareS / n * 1e6;
    state.counters["ratio"] = linkS / bareS;
    ::close(bare);
}
BENCHMARK(BM_Receive_UDPLinkVsRecvfrom)
    ->Args({72, 1, 1})
    ->Args({72, 512, 0})
    ->Args({1090, 512, 0})
    ->Args({4096, 256, 0})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

}  // namespace
