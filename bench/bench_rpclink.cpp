// RPCLink::send against bare framed round trips: one SRAM-sized burst (2048
// frames of 1026-byte payloads) to an in-process queue manager that answers
// every request on a served connection with the same "#RETURN" message. The
// baseline sends the very bytes the link sends (the pickled put request) on
// a connection of its own and reads the same answer. Both in the same run,
// interleaved send by send. The counter "ratio" is link time / bare time.
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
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

// A queue manager reduced to what the link asks of it; every request on a
// served connection gets the same "#RETURN" answer.
class FixedManager {
public:
    FixedManager() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("listen");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                workers_.emplace_back([this, c] { serve(c); });
            }
        });
    }
    ~FixedManager() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.request_stop();
        acceptor_.join();
        workers_.clear();
    }
    int port() const { return port_; }
    static Bytes fixedReturn() { return framed(pk::dumps(pk::tuple({"#RETURN", pk::None{}}))); }

private:
    void serve(int c) {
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
        if (method == "accept_connection") {
            while (readMessage(c, body)) writeAll(c, none.data(), none.size());
        }
        finish(c);
    }
    static void finish(int c) { ::close(c); }

    int fd_ = -1;
    int port_ = 0;
    std::vector<std::jthread> workers_;
    std::jthread acceptor_;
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
    FixedManager peer;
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
