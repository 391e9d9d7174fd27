#pragma once
// Loopback plumbing of the benchmarks that send datagrams: a bound receiving
// socket, its draining, and the bare sendto baseline timed against the code
// under test in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include <benchmark/benchmark.h>

namespace selka::bench {

/// A UDP socket bound to a free loopback port (written to `port`), with a
/// receive buffer of `receiveBuffer` bytes (0 keeps the system's).
inline int boundLoopbackUdp(std::uint16_t& port, int receiveBuffer = 64 << 20) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

/// Reads and drops whatever is queued on `fd`, without waiting.
inline void drain(int fd) {
    static std::uint8_t buf[65536];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

/// The bare baseline: a socket of its own sending to one loopback port.
class BareSender {
public:
    explicit BareSender(std::uint16_t port) : fd_(boundLoopbackUdp(bound_)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    BareSender(const BareSender&) = delete;
    BareSender& operator=(const BareSender&) = delete;
    ~BareSender() { ::close(fd_); }

    template <class Datagram>
    void send(const Datagram& d) const {
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }

private:
    std::uint16_t bound_ = 0;
    int fd_;
    sockaddr_in to_{};
};

/// Seconds spent in each of the two sides over all iterations.
struct PairSeconds {
    double measured = 0;
    double baseline = 0;
};

/// Runs `measured` then `baseline` once per iteration, each timed on its own;
/// `receiver` is drained after each, outside the clock.
template <class Measured, class Baseline>
PairSeconds timeAgainstBaseline(benchmark::State& state, int receiver, Measured&& measured, Baseline&& baseline) {
    using Clock = std::chrono::steady_clock;
    PairSeconds total;
    for (auto _ : state) {
        auto t0 = Clock::now();
        measured();
        auto t1 = Clock::now();
        state.PauseTiming();
        drain(receiver);
        state.ResumeTiming();
        auto t2 = Clock::now();
        baseline();
        auto t3 = Clock::now();
        state.PauseTiming();
        drain(receiver);
        state.ResumeTiming();
        total.measured += std::chrono::duration<double>(t1 - t0).count();
        total.baseline += std::chrono::duration<double>(t3 - t2).count();
    }
    return total;
}

}  // namespace selka::bench
