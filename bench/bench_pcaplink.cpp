// Capture link against a bare libpcap loop on the same stream in the same run.
//
// A sender on the far end of a veth pair (its own network namespace) sends
// 200000 frames with 1024-byte payloads from the board's MAC to the host,
// paced at a multiple of 1 GbE line rate (1x = 117700 frames/s). On the near
// end one pcaplink::recv_batch_by_type(1024, 200000) takes them while a bare
// pcap_loop, opened the same way (pcap_create, same snapshot length, read
// time-out and kernel buffer), copies every frame into a new buffer it keeps.
// Counters: frames received / sent for both, and the capture threads' CPU
// time per frame, link / bare ("cpu_ratio"). Needs root; skipped otherwise.
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "infrastructure/VornLogHandlers.hpp"
#include "infrastructure/netif.hpp"
#include "infrastructure/pcaplink.hpp"
#include "support/subprocess.hpp"

using namespace selka;
using namespace selka::infrastructure;
using selka::support::run_capture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 200000;
constexpr std::size_t kPayload = 1024;
constexpr double kLineRate = 117700.0;  // 1 GbE: 1038-byte frames plus preamble, gap and FCS
const MacBytes kBoard = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

void sh(const std::vector<std::string>& argv) {
    const auto r = run_capture(argv);
    if (r.returncode != 0) throw std::runtime_error("failed: " + argv[0] + " " + argv[1] + ": " + r.output);
}

// Two namespaces joined by a veth pair; removed at destruction.
struct Veth {
    std::string a = "selkabench" + std::to_string(::getpid()) + "a", b = "selkabench" + std::to_string(::getpid()) + "b";
    std::string ifa = "bcha" + std::to_string(::getpid() % 100000), ifb = "bchb" + std::to_string(::getpid() % 100000);
    Veth() {
        sh({"ip", "netns", "add", a});
        sh({"ip", "netns", "add", b});
        sh({"ip", "link", "add", ifa, "netns", a, "type", "veth", "peer", "name", ifb, "netns", b});
        for (const auto& [ns, i] : {std::pair{a, ifa}, std::pair{b, ifb}}) {
            sh({"ip", "-n", ns, "link", "set", i, "up"});
            // no IPv6 chatter on the wire while measuring
            sh({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf." + i + ".disable_ipv6=1"});
        }
    }
    ~Veth() {
        run_capture({"ip", "netns", "del", a});
        run_capture({"ip", "netns", "del", b});
    }
};

// Moves the calling thread into a namespace for good.
void enter(const std::string& ns) {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
    ::close(fd);
}

// CPU time a thread of this process has used, in seconds.
double threadCpu(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns * 1e-9;
}

pid_t threadNamed(const std::string& name) {
    for (int i = 0; i < 500; ++i) {
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(e.path() / "comm");
            std::string n;
            std::getline(comm, n);
            if (n == name) return static_cast<pid_t>(std::stol(e.path().filename().string()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    throw std::runtime_error("no thread " + name);
}

// The baseline: a bare capture loop that keeps a copy of every frame from the board.
struct BareLoop {
    pcap_t* p = nullptr;
    std::vector<std::vector<std::uint8_t>> kept;
    std::atomic<int> fromBoard{0};
    std::atomic<pid_t> tid{0};
    std::jthread thread;

    explicit BareLoop(const std::string& ifname) {
        char err[PCAP_ERRBUF_SIZE] = {};
        p = pcap_create(ifname.c_str(), err);
        CaptureSettings s;
        pcap_set_snaplen(p, 65535);
        pcap_set_promisc(p, 0);
        pcap_set_timeout(p, s.read_timeout_ms);
        pcap_set_buffer_size(p, static_cast<int>(s.buffer_size));
        if (pcap_activate(p) < 0) throw std::runtime_error(pcap_geterr(p));
        kept.reserve(kFrames + 1000);
        thread = std::jthread([this] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            pcap_loop(p, 0, &BareLoop::onFrame, reinterpret_cast<u_char*>(this));
        });
        while (tid == 0) std::this_thread::yield();
    }
    static void onFrame(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
        auto* self = reinterpret_cast<BareLoop*>(user);
        self->kept.emplace_back(bytes, bytes + std::min(h->len, h->caplen));
        if (h->caplen >= 12 && std::equal(kBoard.begin(), kBoard.end(), bytes + 6)) ++self->fromBoard;
    }
    void stop() {
        pcap_breakloop(p);
        thread.join();
        pcap_close(p);
    }
};

// Sends `n` frames from the board at `rate` frames/s (0: as fast as it goes);
// returns the achieved rate.
double blast(int sock, const std::vector<std::uint8_t>& frame, int n, double rate) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (rate > 0) {
            const auto due = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
            while (Clock::now() < due) {
            }
        }
        while (::send(sock, frame.data(), frame.size(), 0) < 0) {
        }
    }
    return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_Capture_PcaplinkVsBareLoop(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces and packet capture");
        return;
    }
    const double multiple = static_cast<double>(state.range(0)) / 100.0;  // 0: unpaced
    Veth veth;
    const std::string restore = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net";
    const int home = ::open(restore.c_str(), O_RDONLY | O_CLOEXEC);
    enter(veth.a);
    const MacBytes host = Mac2Byte(*QueryMAC(veth.ifa));
    auto quiet = std::make_shared<Logger>("bench", std::vector<spdlog::sink_ptr>{}, ERROR);
    pcaplink link(kBoard, veth.ifa, {.logger = quiet});
    link.run();
    BareLoop bare(veth.ifa);
    const pid_t captureTid = threadNamed("selka-capture");

    // The sender lives in the far namespace.
    int sock = -1;
    std::thread([&] {
        enter(veth.b);
        sock = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ETH_P_ALL);
        a.sll_ifindex = static_cast<int>(::if_nametoindex(veth.ifb.c_str()));
        ::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }).join();
    std::vector<std::uint8_t> frame(host.begin(), host.end());
    frame.insert(frame.end(), kBoard.begin(), kBoard.end());
    frame.push_back(kPayload >> 8);
    frame.push_back(kPayload & 0xFF);
    frame.resize(14 + kPayload, 0x5A);

    // Repeated at line rate: other load on the machine moves single runs; the
    // median ratio is reported, with the extremes.
    const int reps = state.range(0) == 100 ? 5 : 1;
    double sentRate = 0, linkCpu = 0, bareCpu = 0;
    std::int64_t sent = 0, received = 0, bareReceived = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        for (int rep = 0; rep < reps; ++rep) {
            const double linkCpu0 = threadCpu(captureTid), bareCpu0 = threadCpu(bare.tid);
            const int bare0 = bare.fromBoard;
            std::jthread sender([&] { sentRate = blast(sock, frame, kFrames, multiple * kLineRate); });
            const auto got = link.recv_batch_by_type(kPayload, kFrames, 1.0);
            sender.join();
            sent += kFrames;
            received += got ? got->second : 0;
            // the bare loop has seen everything the kernel delivered by now
            for (int i = 0; i < 1000 && bare.fromBoard - bare0 < kFrames; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            bareReceived += bare.fromBoard - bare0;
            const double l = threadCpu(captureTid) - linkCpu0, b = threadCpu(bare.tid) - bareCpu0;
            linkCpu += l;
            bareCpu += b;
            ratios.push_back(b > 0 ? l / b : 0);
            bare.kept.clear();
        }
    }
    bare.stop();
    link.close();
    ::close(sock);
    ::setns(home, CLONE_NEWNET);
    ::close(home);

    std::sort(ratios.begin(), ratios.end());
    state.counters["sent_fps"] = sentRate;
    state.counters["link_received_per_sent"] = static_cast<double>(received) / static_cast<double>(sent);
    state.counters["bare_received_per_sent"] = static_cast<double>(bareReceived) / static_cast<double>(sent);
    state.counters["link_cpu_ns_per_frame"] = linkCpu / static_cast<double>(sent) * 1e9;
    state.counters["bare_cpu_ns_per_frame"] = bareCpu / static_cast<double>(sent) * 1e9;
    state.counters["cpu_ratio"] = ratios[ratios.size() / 2];
    state.counters["cpu_ratio_min"] = ratios.front();
    state.counters["cpu_ratio_max"] = ratios.back();
}
// 1 GbE line rate, then faster, then as fast as the sender goes: the highest
// rate with link_received_per_sent = 1 is the highest lossless rate.
BENCHMARK(BM_Capture_PcaplinkVsBareLoop)->Arg(100)->Arg(200)->Arg(400)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
