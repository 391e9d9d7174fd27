// One remote request (SelkaRemote::readback with two arguments) against a
// bare TCP round trip of frames of the same sizes, both to an in-process peer
// on loopback that answers at once, interleaved in one run. The counter
// "ratio" is remote time / bare time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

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

bool readFrame(int fd, Bytes& buf, Bytes& frame) {
    r6::Config cfg;
    std::uint8_t tmp[65536];
    while (!r6::unframe(buf, frame, cfg)) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.insert(buf.end(), tmp, tmp + n);
    }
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

/// The service: answers GETROOT with its root and every other request with None.
void rpycPeer(int lfd) {
    int fd = ::accept(lfd, nullptr, nullptr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Bytes buf, frame;
    Bytes rootReply;
    while (readFrame(fd, buf, frame)) {
        // Only the sequence number and the handler are read: type byte, the
        // pair's tag, seq (immediate or decimal text), the payload pair's tag, handler.
        if (frame.size() < 5 || frame[0] != r6::msg::REQUEST) continue;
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
        if (handler == r6::handle::DEL) continue;
        r6::PyValue answer = handler == r6::handle::GETROOT
                                 ? r6::tuple({4, r6::tuple({"__main__.BoardService", 1, 2})})
                                 : r6::tuple({1, r6::PyValue()});
        Bytes data{static_cast<std::uint8_t>(r6::msg::REPLY)};
        r6::brine::dumpInto(data, r6::tuple({seq, answer}));
        writeAll(fd, r6::frame(data, false));
    }
    ::close(fd);
}

/// The bare peer: answers every frame with a fixed frame.
void barePeer(int lfd, Bytes reply) {
    int fd = ::accept(lfd, nullptr, nullptr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Bytes buf, frame;
    while (readFrame(fd, buf, frame)) writeAll(fd, reply);
    ::close(fd);
}

void BM_RemoteRequest_VsBareTcpRoundTrip(benchmark::State& state) {
    int rport = 0, bport = 0;
    int rl = listener(rport), bl = listener(bport);
    std::thread rp(rpycPeer, rl);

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
    std::thread bp(barePeer, bl, repFrame);

    int bare = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(bport));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(bare, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(bare, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    double remoteSeconds = 0, bareSeconds = 0;
    {
        SelkaRemote client("127.0.0.1", rport);
        Bytes buf, frame;
        constexpr int kRounds = 200;
        for (auto _ : state) {
            // Alternate one of each so that both meet the same machine state.
            double r = 0, b = 0;
            for (int i = 0; i < kRounds; ++i) {
                auto t0 = Clock::now();
                client.readback({1, 2});
                auto t1 = Clock::now();
                writeAll(bare, reqFrame);
                readFrame(bare, buf, frame);
                auto t2 = Clock::now();
                r += std::chrono::duration<double>(t1 - t0).count();
                b += std::chrono::duration<double>(t2 - t1).count();
            }
            remoteSeconds += r / kRounds;
            bareSeconds += b / kRounds;
        }
    }
    ::close(bare);
    rp.join();
    bp.join();
    ::close(rl);
    ::close(bl);
    const double n = static_cast<double>(state.iterations());
    state.counters["remote_us"] = remoteSeconds / n * 1e6;
    state.counters["bare_us"] = bareSeconds / n * 1e6;
    state.counters["ratio"] = remoteSeconds / bareSeconds;
}
BENCHMARK(BM_RemoteRequest_VsBareTcpRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
