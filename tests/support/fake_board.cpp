/*
 * Stands in for a UDP board. It uses a bound socket and a background thread that records every
 * datagram and answers through the Rule. The destructor signals an eventfd so the thread can leave
 * its blocking poll. received and wait_for read the shared record under mu_, and cv_ wakes waiters
 * on each new datagram. UdpPeer reuses the same socket helpers as a plain sender on a
 * kernel-chosen port.
 */
#include "support/fake_board.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace selka::testing {

namespace {
// With port 0 the kernel picks the port; actual receives the bound port through getsockname.
int boundSocket(const std::string& address, std::uint16_t port, std::uint16_t& actual) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
    // A deep receive queue, so bursts from the tests are not dropped on a busy machine.
    const int big = 16 << 20;
    // SO_RCVBUFFORCE needs privilege on Linux. The fallback SO_RCVBUF is capped by the system
    // maximum.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        ::close(fd);
        throw std::invalid_argument("bad address " + address);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // errno is saved first because close may overwrite it.
        const int e = errno;
        ::close(fd);
        throw std::system_error(e, std::system_category(), "bind " + address);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    actual = ntohs(a.sin_port);
    return fd;
}

void sendFrom(int fd, const std::string& ip, std::uint16_t port, ByteView data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    if (::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        throw std::system_error(errno, std::system_category(), "sendto");
}
}  // namespace

FakeBoard::FakeBoard(Rule rule, std::string address, std::uint16_t port)
    : rule_(std::move(rule)), address_(std::move(address)) {
    fd_ = boundSocket(address_, port, port_);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    // The thread starts last, so fd_, wake_ and port_ are set before serve reads them.
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

FakeBoard::~FakeBoard() {
    // request_stop alone does not wake the poll; the eventfd write does. notify_all wakes a reply
    // delay that is in progress.
    thread_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wake_);
}

std::vector<Datagram> FakeBoard::received() const {
    std::lock_guard lock(mu_);
    return received_;
}

// Returns true once at least n datagrams have been recorded since construction, and false on
// timeout.
bool FakeBoard::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

void FakeBoard::send_to(const std::string& ip, std::uint16_t port, ByteView data) const { sendFrom(fd_, ip, port, data); }

void FakeBoard::serve(std::stop_token stop) {
    // 70000 bytes is more than any UDP payload, so no datagram is cut short.
    std::uint8_t buf[70000];
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // The wake event ends the loop even when data is also pending.
        if (fds[1].revents) break;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_DONTWAIT keeps a spurious readiness from blocking the thread and stalling shutdown.
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        Bytes data(buf, buf + n);
        {
            std::lock_guard lock(mu_);
            // The datagram is recorded before any reply goes out, so a waiter sees the request
            // first.
            received_.push_back({data, ntohs(from.sin_port)});
        }
        cv_.notify_all();
        if (!rule_) continue;
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        for (const auto& reply : rule_(data)) {
            if (reply.delay.count() > 0) {
                std::unique_lock lock(mu_);
                // The delay is waited on cv_ with the stop token, so destruction cuts a pending
                // delay short instead of sitting it out.
                if (cv_.wait_for(lock, stop, reply.delay, [] { return false; })) return;
                if (stop.stop_requested()) return;
            }
            // Each reply goes back to the sender's own address and port.
            sendFrom(fd_, ip, ntohs(from.sin_port), reply.data);
        }
    }
}

// Port 0, so the kernel chooses the port and port_ holds it.
UdpPeer::UdpPeer(std::string address) { fd_ = boundSocket(address, 0, port_); }
UdpPeer::~UdpPeer() { ::close(fd_); }
void UdpPeer::send_to(const std::string& ip, std::uint16_t port, ByteView data) const { sendFrom(fd_, ip, port, data); }

}  // namespace selka::testing
