// One remote request (SelkaRemote::readback with two arguments) against a
// bare TCP round trip of frames of the same sizes, both to one in-process
// peer thread on loopback that serves the two sockets and answers at once.
// The client and the peer are pinned to one CPU, so that no round waits for
// another CPU to wake up; the rounds alternate one of each, so that both meet
// the same machine state, and each side's figure is the median of its
// rounds: a round in which a thread woke late does not move it. The counter
// "ratio" is the remote median / the bare median.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "selkaremote.hpp"

using namespace selka;
namespace r6 = selka::wire::rpyc6;

namespace {

using Clock = std::chrono::steady_clock;

int listener(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
        throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int acceptOne(int lfd) {
    int fd = ::accept(lfd, nullptr, nullptr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/// Reads what is queued; false once the other end has closed.
bool readSome(int fd, Bytes& buf) {
    std::uint8_t tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.insert(buf.end(), tmp, tmp + n);
    return true;
}
bool readFrame(int fd, Bytes& buf, Bytes& frame) {
    r6::Config cfg;
    while (!r6::unframe(buf, frame, cfg))
        if (!readSome(fd, buf)) return false;
    return true;
}
void writeAll(int fd, const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
        ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

/// The service's answer to one request frame: GETROOT gets the root, every
/// other request None; DEL gets nothing.
void answerRpyc(int fd, const Bytes& frame) {
    // Only the sequence number and the handler are read: type byte, the
    // pair's tag, seq (immediate or decimal text), the payload pair's tag, handler.
    if (frame.size() < 5 || frame[0] != r6::msg::REQUEST) return;
    std::size_t pos = 2;
    r6::PyValue seq;
    if (frame[pos] >= 0x20 && frame[pos] < 0xf0) {
        seq = static_cast<std::int64_t>(frame[pos]) - 0x50;
        pos += 1;
    } else {
        std::size_t len = frame[pos + 1];
        seq = static_cast<std::int64_t>(std::stoll(std::string(frame.begin() + pos + 2, frame.begin() + pos + 2 + len)));
        pos += 2 + len;
    }
    int handler = frame[pos + 1] - 0x50;
    if (handler == r6::handle::DEL) return;
    r6::PyValue answer = handler == r6::handle::GETROOT ? r6::tuple({4, r6::tuple({"__main__.BoardService", 1, 2})})
                                                        : r6::tuple({1, r6::PyValue()});
    Bytes data{static_cast<std::uint8_t>(r6::msg::REPLY)};
    r6::brine::dumpInto(data, r6::tuple({seq, answer}));
    writeAll(fd, r6::frame(data, false));
}

/// One peer thread for both sides: the service on `rfd` and the bare
/// echo of `reply` on `bfd`, until both ends have closed.
void peer(int rlisten, int blisten, Bytes reply) {
    int fds[2] = {acceptOne(rlisten), acceptOne(blisten)};
    Bytes bufs[2], frame;
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
        pollfd p[2] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (!readSome(fds[i], bufs[i])) {
                open[i] = false;
                continue;
            }
            r6::Config cfg;
            while (r6::unframe(bufs[i], frame, cfg)) {
                if (i == 0) answerRpyc(fds[0], frame);
                else writeAll(fds[1], reply);
            }
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

/// Pins the calling thread to `cpu`; the old affinity is restored by the caller.
void pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

double median(std::vector<double>& xs) {
    auto mid = xs.begin() + static_cast<std::ptrdiff_t>(xs.size() / 2);
    std::nth_element(xs.begin(), mid, xs.end());
    return *mid;
}

void BM_RemoteRequest_VsBareTcpRoundTrip(benchmark::State& state) {
    int rport = 0, bport = 0;
    int rl = listener(rport), bl = listener(bport);

    // Same sizes as one request and its reply.
    Bytes req{1};
    r6::brine::dumpInto(req, r6::tuple({1, r6::tuple({r6::handle::CALLATTR,
                                                    r6::tuple({2, r6::tuple({r6::tuple({3, r6::tuple({"__main__.BoardService", 1, 2})}),
                                                                             r6::tuple({1, "readback"}),
                                                                             r6::tuple({1, r6::tuple({1, 2})}),
                                                                             r6::tuple({1, r6::tuple({})})})})})}));
    Bytes rep{2};
    r6::brine::dumpInto(rep, r6::tuple({1, r6::tuple({1, r6::PyValue()})}));
    Bytes reqFrame = r6::frame(req, false), repFrame = r6::frame(rep, false);
    cpu_set_t before;
    ::pthread_getaffinity_np(::pthread_self(), sizeof before, &before);
    const int cpu = ::sched_getcpu();
    pinTo(cpu);
    std::thread p([&] {
        pinTo(cpu);
        peer(rl, bl, repFrame);
    });

    int bare = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(bport));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<double> remote, bareTimes;
    // Connected before the client: the peer accepts the bare socket second.
    if (::connect(bare, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(bare, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        SelkaRemote client("127.0.0.1", rport);
        Bytes buf, frame;
        constexpr int kRounds = 200;
        for (auto _ : state) {
            for (int i = 0; i < kRounds; ++i) {
                auto t0 = Clock::now();
                client.readback({1, 2});
                auto t1 = Clock::now();
                writeAll(bare, reqFrame);
                readFrame(bare, buf, frame);
                auto t2 = Clock::now();
                remote.push_back(std::chrono::duration<double>(t1 - t0).count());
                bareTimes.push_back(std::chrono::duration<double>(t2 - t1).count());
            }
        }
        ::close(bare);
    }
    p.join();
    ::pthread_setaffinity_np(::pthread_self(), sizeof before, &before);
    ::close(rl);
    ::close(bl);
    const double r = median(remote), b = median(bareTimes);
    state.counters["remote_us"] = r * 1e6;
    state.counters["bare_us"] = b * 1e6;
    state.counters["ratio"] = r / b;
}
BENCHMARK(BM_RemoteRequest_VsBareTcpRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
