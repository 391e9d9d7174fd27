// RPCLink::send against bare framed round trips: one SRAM-sized burst (2048
// frames of 1026-byte payloads) to an in-process queue manager that answers
// every request on a served connection with the same "#RETURN" message. The
// baseline sends the very bytes the link sends (the pickled put request) on
// a connection of its own and reads the same answer. Both in the same run,
// interleaved send by send. The counter "ratio" is link time / bare time.
//
// One peer thread serves both connections, and it and the benchmark thread
// are pinned to one CPU: each round trip then hands the CPU to the same peer
// thread and back, for both sides alike. (With a peer thread per connection,
// free to run anywhere, the ratio followed whichever side's thread happened to
// wake up slowly, and runs one after another disagreed by a factor of four.)
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <algorithm>
#include <random>
#include <vector>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "infrastructure/VornLogHandlers.hpp"
#include "infrastructure/config.hpp"
#include "wire/managerclient.hpp"
#include "wire/pickle.hpp"
#include "infrastructure/rpclink.hpp"

using namespace selka;
using namespace selka::infrastructure;
namespace manager = selka::wire::manager;
namespace pk = selka::wire::pickle;

namespace {

constexpr int kBurst = 2048;
constexpr std::size_t kPayload = 1026;
using Clock = std::chrono::steady_clock;

void writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) throw std::runtime_error("send");
        p += k;
        n -= static_cast<std::size_t>(k);
    }
}
bool readAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}
Bytes framed(ByteView body) {
    Bytes out{static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
              static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
bool readMessage(int fd, Bytes& body) {
    std::uint8_t head[4];
    if (!readAll(fd, head, 4)) return false;
    body.resize((std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3]);
    return readAll(fd, body.data(), body.size());
}
void nodelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Pins the calling thread to one CPU for its lifetime in the scope, then gives
// it back the CPUs it had.
class PinnedThread {
public:
    explicit PinnedThread(int cpu) {
        ::pthread_getaffinity_np(::pthread_self(), sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    }
    ~PinnedThread() { ::pthread_setaffinity_np(::pthread_self(), sizeof before_, &before_); }
    PinnedThread(const PinnedThread&) = delete;
    PinnedThread& operator=(const PinnedThread&) = delete;

private:
    cpu_set_t before_;
};

// A queue manager reduced to what the link asks of it; every request on a
// served connection gets the same "#RETURN" answer. One thread, pinned to
// `cpu`, accepts and serves every connection.
class FixedManager {
public:
    explicit FixedManager(int cpu) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("listen");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
        thread_ = std::jthread([this, cpu] {
            PinnedThread pin(cpu);
            run();
        });
    }
    ~FixedManager() {
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
        ::close(fd_);
        for (int c : served_) ::close(c);
    }
    int port() const { return port_; }
    static Bytes fixedReturn() { return framed(pk::dumps(pk::tuple({"#RETURN", pk::None{}}))); }

private:
    void run() {
        const Bytes none = fixedReturn();
        Bytes body;
        for (;;) {
            std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
            for (int c : served_) fds.push_back({c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) return;
            if (fds[1].revents) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c >= 0 && handshake(c)) served_.push_back(c);
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const int c = fds[i].fd;
                if (readMessage(c, body)) {
                    writeAll(c, none.data(), none.size());
                } else {
                    ::close(c);
                    std::erase(served_, c);
                }
            }
        }
    }
    // The key exchange and the first request of a new connection; true when
    // the connection is to be served on ("accept_connection").
    bool handshake(int c) {
        nodelay(c);
        const Bytes key = toBytes("lemonsquash");
        Bytes challenge(20), body;
        std::mt19937 rng(std::random_device{}());
        for (auto& b : challenge) b = static_cast<std::uint8_t>(rng());
        Bytes msg = toBytes("#CHALLENGE#");
        append(msg, challenge);
        writeAll(c, framed(msg).data(), msg.size() + 4);
        if (!readMessage(c, body) || !manager::checkAnswer(key, challenge, body)) return finish(c);
        const Bytes welcome = framed(toBytes("#WELCOME#"));
        writeAll(c, welcome.data(), welcome.size());
        if (!readMessage(c, body)) return finish(c);
        const Bytes answer = framed(manager::answerChallenge(key, ByteView(body).subspan(11)));
        writeAll(c, answer.data(), answer.size());
        if (!readMessage(c, body) || !readMessage(c, body)) return finish(c);
        const pk::Value request = pk::loads(body);
        const std::string method = request.tupleItems()[1].str();
        const Bytes none = fixedReturn();
        if (method == "create") {
            const Bytes created = framed(pk::dumps(pk::tuple({"#RETURN", pk::tuple({"q1", pk::tuple({"put"})})})));
            writeAll(c, created.data(), created.size());
        } else {
            writeAll(c, none.data(), none.size());
        }
        if (method == "accept_connection") return true;
        return finish(c);
    }
    static bool finish(int c) {
        ::close(c);
        return false;
    }

    int fd_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::vector<int> served_;
    std::jthread thread_;
};

// A served connection of our own, as bare as it gets: handshake, then framed
// requests and answers on a blocking socket.
int bareConnection(int port) {
    const Bytes key = toBytes("lemonsquash");
    // The handshake and the hand-over of the connection go through the client
    // code; afterwards the socket is driven directly.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    nodelay(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    Bytes body;
    readMessage(fd, body);
    const Bytes answer = framed(manager::answerChallenge(key, ByteView(body).subspan(11)));
    writeAll(fd, answer.data(), answer.size());
    readMessage(fd, body);
    Bytes ours(20, 0x33), msg = toBytes("#CHALLENGE#");
    append(msg, ours);
    writeAll(fd, framed(msg).data(), msg.size() + 4);
    readMessage(fd, body);
    const Bytes welcome = framed(toBytes("#WELCOME#"));
    writeAll(fd, welcome.data(), welcome.size());
    const Bytes accept = framed(pk::dumps(pk::tuple({pk::None{}, "accept_connection", pk::tuple({"bench"}), pk::Value(pk::Dict{})})));
    writeAll(fd, accept.data(), accept.size());
    readMessage(fd, body);
    return fd;
}

void BM_SramBurst_RPCLinkVsFramedRoundTrips(benchmark::State& state) {
    const int cpu = std::max(0, ::sched_getcpu());
    PinnedThread pin(cpu);
    FixedManager peer(cpu);
    auto quiet = std::make_shared<Logger>("bench", std::vector<spdlog::sink_ptr>{}, ERROR);
    RPCLink link(MacBytes{2, 0, 0, 0, 0, 1}, std::string("lo"), {.logger = quiet},
                 {.manager_port = peer.port(), .rpc_endpoint = "tcp://127.0.0.1:1"});
    const int bare = bareConnection(peer.port());

    const Bytes payload(kPayload, 0x5A);
    // The exact request the link sends for this payload.
    Bytes frame{2, 0, 0, 0, 0, 1};
    frame.insert(frame.end(), link.src.begin(), link.src.end());
    frame.push_back(static_cast<std::uint8_t>(kPayload >> 8));
    frame.push_back(static_cast<std::uint8_t>(kPayload & 0xff));
    append(frame, payload);
    const Bytes request = framed(pk::dumps(pk::tuple({"q1", "put", pk::tuple({pk::list({frame})}), pk::Value(pk::Dict{})})));
    Bytes reply;

    double linkSeconds = 0, bareSeconds = 0;
    for (auto _ : state) {
        // Alternating one send with one bare round trip puts both under the
        // same load of the machine.
        for (int i = 0; i < kBurst; ++i) {
            const auto t0 = Clock::now();
            link.send(payload);
            const auto t1 = Clock::now();
            writeAll(bare, request.data(), request.size());
            if (!readMessage(bare, reply)) throw std::runtime_error("peer gone");
            const auto t2 = Clock::now();
            linkSeconds += std::chrono::duration<double>(t1 - t0).count();
            bareSeconds += std::chrono::duration<double>(t2 - t1).count();
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["link_us_per_burst"] = linkSeconds / n * 1e6;
    state.counters["bare_us_per_burst"] = bareSeconds / n * 1e6;
    state.counters["ratio"] = linkSeconds / bareSeconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kBurst * kPayload);
    ::close(bare);
}
BENCHMARK(BM_SramBurst_RPCLinkVsFramedRoundTrips)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
