// SimpleWaveDriver::write_wave of four waveforms of 256 Ki samples (one per
// channel) to a board on loopback, against, in the same run, the SampleWaver
// conversion of the same samples plus a bare sendto loop of the same
// datagrams. The counter "ratio" is driver time / baseline time.
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_util.hpp"
#include "infrastructure/config.hpp"
#include "simplewavedriver.hpp"
#include "wave/samplewaver.hpp"

using namespace selka;
using namespace selka::infrastructure;
using selka::bench::drain;

namespace {

constexpr std::size_t kSamples = 256 * 1024;
constexpr int kChannels = 4;
constexpr std::size_t kPacket = 1024;
using Clock = std::chrono::steady_clock;

// The board: a socket on port 10000 of a loopback address of its own.
int boardSocket(std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int big = 64 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    for (int k = 1; k < 250; ++k) {
        address = fmt::format("127.0.12.{}", k);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(10000);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    }
    throw std::runtime_error("no loopback address free");
}

void BM_WriteWave_DriverVsConversionAndSendto(benchmark::State& state) {
    std::string address;
    const int board = boardSocket(address);
    const std::string host = "bench-simplewave";
    setConfig({{"version", "v7"},
               {"netif", "lo"},
               {"netif_ip", "127.0.0.1"},
               {"hosts",
                {{host,
                  {{"socket_type", "udplink"}, {"ip", address}, {"port", 0}, {"mac", "00:1a:2b:3c:4d:5e"},
                   {"netif_ip", "127.0.0.1"}}}}}});

    // Samples in the driver's units; the factor 1/32767 makes them codes.
    const double factor = 1.0 / 32767;
    std::vector<std::vector<double>> waves(kChannels, std::vector<double>(kSamples));
    std::vector<std::vector<double>> fractions(kChannels, std::vector<double>(kSamples));
    for (int c = 0; c < kChannels; ++c)
        for (std::size_t i = 0; i < kSamples; ++i) {
            waves[c][i] = 40000.0 * std::sin(0.001 * static_cast<double>(i) + c);
            fractions[c][i] = std::clamp(waves[c][i] * factor, -1.0, 1.0);
        }

    SimpleWaveDriver driver(factor, {.board = {.log_level = "ERROR"}});
    driver.connect(host, false);

    // The datagrams of the baseline: the same packets the board object sends.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(10000);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const int bare = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<std::vector<Bytes>> datagrams(kChannels);
    for (int c = 0; c < kChannels; ++c) {
        const Bytes content = wave::SampleWaver(fractions[c]).getContent();
        const std::size_t total = 1024 + content.size() + 128;  // prefix, samples, blank
        for (std::size_t p = 0; p * kPacket < total; ++p) {
            Bytes d(2 + kPacket, 0);
            d[0] = static_cast<std::uint8_t>(p & 0xff);
            d[1] = static_cast<std::uint8_t>((p >> 8) | (c << 6));
            datagrams[c].push_back(std::move(d));
        }
    }

    double driverSeconds = 0, baseSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each channel's list, handed over as a caller done with it would.
        std::vector<std::vector<std::vector<double>>> lists(kChannels);
        for (int c = 0; c < kChannels; ++c) lists[c].push_back(waves[c]);
        state.ResumeTiming();
        auto t0 = Clock::now();
        for (int c = 0; c < kChannels; ++c) driver.write_wave(std::move(lists[c]), c + 1);
        auto t1 = Clock::now();
        state.PauseTiming();
        drain(board);
        state.ResumeTiming();
        auto t2 = Clock::now();
        for (int c = 0; c < kChannels; ++c) {
            const Bytes content = wave::SampleWaver(fractions[c]).getContent();
            benchmark::DoNotOptimize(content.data());
            for (const Bytes& d : datagrams[c])
                ::sendto(bare, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        auto t3 = Clock::now();
        state.PauseTiming();
        drain(board);
        state.ResumeTiming();
        driverSeconds += std::chrono::duration<double>(t1 - t0).count();
        baseSeconds += std::chrono::duration<double>(t3 - t2).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["driver_ms"] = driverSeconds / n * 1e3;
    state.counters["baseline_ms"] = baseSeconds / n * 1e3;
    state.counters["ratio"] = driverSeconds / baseSeconds;
    ::close(bare);
    ::close(board);
    resetConfig();
}
BENCHMARK(BM_WriteWave_DriverVsConversionAndSendto)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
