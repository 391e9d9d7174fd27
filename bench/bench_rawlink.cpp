// rawlink against bare packet sockets on the same veth end, in the same run:
// sending an SRAM-sized burst (2048 frames of 1026-byte payloads), and
// draining 1000 queued replies. Needs root: the benchmark makes its own pair of
// network namespaces joined by a veth pair and removes them at the end.
// The counter "ratio" is link time / bare time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/if_packet.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "infrastructure/VornLogHandlers.hpp"
#include "infrastructure/packetsocket.hpp"
#include "infrastructure/rawlink.hpp"
#include "support/subprocess.hpp"
#include "infrastructure/transparent.hpp"

using namespace selka;
using namespace selka::infrastructure;
using selka::support::run_capture;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBurst = 2048;
constexpr std::size_t kPayload = 1026;
constexpr int kReplies = 1000;
constexpr std::size_t kReply = 70;
const MacBytes kBoard = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};

// Every call passes at least three arguments, so argv[2] in the message always exists; the
// command's output is discarded.
void run(const std::vector<std::string>& argv) {
    if (run_capture(argv).returncode != 0) throw std::runtime_error("failed: " + argv[0] + " " + argv[1] + " " + argv[2]);
}

// Two namespaces joined by a veth pair, both ends up.
struct Veth {
    // The process id keeps names apart between concurrent runs, and "ba" or "bb" plus a pid stays
    // within the kernel's limit on interface name length.
    std::string tag = std::to_string(::getpid());
    std::string nsA = "selkabench" + tag + "a", nsB = "selkabench" + tag + "b";
    std::string ifA = "ba" + tag, ifB = "bb" + tag;
    Veth() {
        run({"ip", "netns", "add", nsA});
        run({"ip", "netns", "add", nsB});
        run({"ip", "link", "add", ifA, "netns", nsA, "type", "veth", "peer", "name", ifB, "netns", nsB});
        run({"ip", "-n", nsA, "link", "set", ifA, "up"});
        run({"ip", "-n", nsB, "link", "set", ifB, "up"});
    }
    // Deleting a namespace also removes the veth end inside it. run_capture is called directly so
    // that a failure here does not throw from the destructor.
    ~Veth() {
        run_capture({"ip", "netns", "del", nsA});
        run_capture({"ip", "netns", "del", nsB});
    }
};

// Moves the calling thread into a namespace while it lives.
struct InNetns {
    // Opened in the member initializer, before the constructor body calls setns, so it refers to
    // the namespace the thread was in before; the destructor switches back to it.
    int previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    explicit InNetns(const std::string& ns) {
        const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
        ::close(fd);
    }
    ~InNetns() {
        ::setns(previous, CLONE_NEWNET);
        ::close(previous);
    }
};

// A bare packet socket on one interface; `receive` decides whether it queues frames.
int bareSocket(const std::string& ifname, bool receive) {
    // With protocol 0 a packet socket receives no frames, so the sending socket never fills a
    // queue; with ALL_PROTOCOLS it queues a copy of every frame on the interface.
    const int fd = ::socket(AF_PACKET, SOCK_RAW, receive ? htons(PacketSocket::ALL_PROTOCOLS) : 0);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = receive ? htons(PacketSocket::ALL_PROTOCOLS) : 0;
    ll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) throw std::runtime_error("bare socket");
    // SO_RCVBUFFORCE may exceed the system maximum when run as root, so that 1000 queued replies
    // fit in the receive queue.
    const int big = 16 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    return fd;
}

LoggerPtr quiet() { return std::make_shared<Logger>("bench", std::vector<spdlog::sink_ptr>{}, ERROR); }

void BM_SramBurst_RawlinkSendVsBareSend(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces");
        return;
    }
    Veth veth;
    // Kept for the whole benchmark, so the link and the bare socket are both created inside nsA.
    InNetns in(veth.nsA);
    rawlink link(kBoard, veth.ifA, {.logger = quiet()});
    const int bare = bareSocket(veth.ifA, false);
    const Bytes payload(kPayload, 0x5A);
    // Built once outside the timed loop, from the same payload and the two addresses, so the bare
    // side times only the send calls.
    const auto frame = ethernet_frame(kBoard, link.src, payload);
    double linkSeconds = 0, bareSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBurst; ++i) link.send(payload);
        const auto t1 = Clock::now();
        for (int i = 0; i < kBurst; ++i) ::send(bare, frame.data(), frame.size(), 0);
        const auto t2 = Clock::now();
        linkSeconds += std::chrono::duration<double>(t1 - t0).count();
        bareSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["link_us_per_burst"] = linkSeconds / n * 1e6;
    state.counters["bare_us_per_burst"] = bareSeconds / n * 1e6;
    // For example, 3 ms per burst for the link and 2 ms for the bare socket give a ratio of 1.5.
    state.counters["ratio"] = linkSeconds / bareSeconds;
    ::close(bare);
}
BENCHMARK(BM_SramBurst_RawlinkSendVsBareSend)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Replies_RawlinkBatchVsBareRecv(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces");
        return;
    }
    Veth veth;
    std::unique_ptr<rawlink> link;
    int bare = -1;
    {
        InNetns in(veth.nsA);
        link = std::make_unique<rawlink>(kBoard, veth.ifA, BoardOptions{.logger = quiet()});
        bare = bareSocket(veth.ifA, true);
    }
    std::unique_ptr<PacketSocket> board;
    {
        InNetns in(veth.nsB);
        // The board's socket sits on the far end, so the replies it sends arrive at ifA and are
        // queued by both the link and the bare socket.
        board = std::make_unique<PacketSocket>(veth.ifB);
    }
    // Addressed to the link's own address and sent from the board's MAC, the way a board's answer
    // would arrive.
    const Bytes reply = ethernet_frame(link->src, kBoard, Bytes(kReply, 0x33));
    std::uint8_t buf[4096];
    double linkSeconds = 0, bareSeconds = 0;
    long round = 0;
    bool lost = false;
    for (auto _ : state) {
        if (lost) {
            state.SkipWithError("replies were lost");
            break;
        }
        // Queuing is left out of the timing. The 20 ms pause lets the frames cross the veth pair
        // and reach both queues before either side starts reading.
        state.PauseTiming();
        // Both sockets queue a copy of every reply.
        for (int i = 0; i < kReplies; ++i) board->send(reply);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
        // The two queues share the frames' data: whoever reads second finds it in
        // the cache, so the order alternates.
        auto timeLink = [&] {
            const auto t0 = Clock::now();
            const auto got = link->recv_batch_by_type(kReply, kReplies, 1.0);
            linkSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
            // The flag is only checked at the start of the next iteration, which then stops the
            // loop with an error.
            lost = lost || got->second != kReplies;
        };
        auto timeBare = [&] {
            const auto t0 = Clock::now();
            for (int i = 0; i < kReplies; ++i) ::recv(bare, buf, sizeof buf, 0);
            bareSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        };
        // Odd rounds read the link first and even rounds read the bare socket first, so each side
        // reads first in half the rounds.
        if (++round % 2) {
            timeLink();
            timeBare();
        } else {
            timeBare();
            timeLink();
        }
        state.PauseTiming();
        // The non-blocking drain empties any frames left in the bare queue beyond the 1000 read,
        // so the next round starts from an empty queue.
        while (::recv(bare, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["link_us_per_batch"] = linkSeconds / n * 1e6;
    state.counters["bare_us_per_batch"] = bareSeconds / n * 1e6;
    state.counters["ratio"] = linkSeconds / bareSeconds;
    ::close(bare);
}
BENCHMARK(BM_Replies_RawlinkBatchVsBareRecv)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
