// UDPLink::send against a bare sendto loop: one SRAM-sized burst (2048
// datagrams of 1026 bytes) to a bound receiving socket on loopback, both in the
// same run, interleaved. The counter "ratio" is link time / bare time.
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "infrastructure/VornLogHandlers.hpp"
#include "infrastructure/udplink.hpp"

using namespace selka;
using namespace selka::infrastructure;

namespace {

constexpr int kBurst = 2048;
constexpr std::size_t kDatagram = 1026;
using Clock = std::chrono::steady_clock;

int boundUdp(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int big = 64 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

void drain(int fd) {
    static std::uint8_t buf[65536];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

void BM_SramBurst_UDPLinkVsSendto(benchmark::State& state) {
    std::uint16_t port = 0;
    const int receiver = boundUdp(port);

    // Link and bare socket set up the same way: bound to loopback with a large receive buffer.
    auto quiet = std::make_shared<Logger>("bench", std::vector<spdlog::sink_ptr>{}, ERROR);
    UDPLink link("127.0.0.1", 0, "127.0.0.1", {.logger = quiet});
    link.port = port;
    std::uint16_t barePort = 0;
    const int bare = boundUdp(barePort);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const Bytes payload(kDatagram, 0x5A);
    double linkSeconds = 0, bareSeconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBurst; ++i) link.send(payload);
        auto t1 = Clock::now();
        state.PauseTiming();
        drain(receiver);
        state.ResumeTiming();
        auto t2 = Clock::now();
        for (int i = 0; i < kBurst; ++i)
            ::sendto(bare, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        auto t3 = Clock::now();
        state.PauseTiming();
        drain(receiver);
        state.ResumeTiming();
        linkSeconds += std::chrono::duration<double>(t1 - t0).count();
        bareSeconds += std::chrono::duration<double>(t3 - t2).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["link_us_per_burst"] = linkSeconds / n * 1e6;
    state.counters["bare_us_per_burst"] = bareSeconds / n * 1e6;
    state.counters["ratio"] = linkSeconds / bareSeconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kBurst * kDatagram);
    ::close(bare);
    ::close(receiver);
}
BENCHMARK(BM_SramBurst_UDPLinkVsSendto)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
