// The manager connection's framing against a manager that claims more than
// it sends: the room for a message follows what arrives, not its length.
#include "wire/managerclient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/address_space.hpp"
#include "support/errors.hpp"

namespace {

using namespace selka;
namespace manager = selka::wire::manager;
using Clock = manager::Clock;

// send may write only part, so it loops on the rest; MSG_NOSIGNAL keeps a gone client from raising
// SIGPIPE in the test process, and on error it simply stops, leaving the reader side to notice.
void sendAll(int fd, const Bytes& b) {
    for (std::size_t off = 0; off < b.size();) {
        const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}
// Prefixes the body with its length as four big-endian bytes: a 3-byte body becomes 00 00 00 03
// followed by the body.
Bytes framed(const Bytes& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
              static_cast<std::uint8_t>(n)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// Reads one framed message; a peer that closes mid-message throws, which ends the serving session.
Bytes readMessage(int fd) {
    auto readAll = [fd](std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t k = ::recv(fd, p, n, 0);
            if (k <= 0) throw std::runtime_error("the client left");
            p += k;
            n -= static_cast<std::size_t>(k);
        }
    };
    std::uint8_t h[4];
    readAll(h, 4);
    Bytes body((std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3]);
    readAll(body.data(), body.size());
    return body;
}

/// A manager on a loopback port that runs the key handshake with one client,
/// then sends `then` and holds the connection until it goes.
class ClaimingManager {
public:
    explicit ClaimingManager(Bytes then) : then_(std::move(then)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // sin_port is left zero, so the kernel picks a free port, read back through getsockname.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown wakes accept or recv in the serving thread so join returns; the socket is closed
    // only after join, so the thread never uses a closed descriptor.
    ~ClaimingManager() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    static Bytes key() { return toBytes("lemonsquash"); }

private:
    void serve() {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        try {
            // The manager's challenge follows an 11-byte "#CHALLENGE#" prefix, and only those
            // bytes are hashed; a client answer that fails the check gets no welcome. The manager
            // then answers the client's challenge the same way and reads its welcome.
            const Bytes challenge = toBytes("#CHALLENGE#0123456789abcdefghij");
            sendAll(c, framed(challenge));
            if (manager::checkAnswer(key(), ByteView(challenge).subspan(11), readMessage(c)))
                sendAll(c, framed(toBytes("#WELCOME#")));
            const Bytes ours = readMessage(c);
            sendAll(c, framed(manager::answerChallenge(key(), ByteView(ours).subspan(11))));
            readMessage(c);  // welcome
            // The claimed frame goes out only after both sides are welcomed, so the client is
            // inside recvMessage when it arrives.
            sendAll(c, then_);
            char sink;
            // Holds the connection open until the client closes, so the client sees a frame that
            // never completes rather than an end of stream.
            while (::recv(c, &sink, 1, 0) > 0) {
            }
        } catch (const std::exception&) {
        }
        ::close(c);
    }
    Bytes then_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A 60 MiB length and ten bytes: the read waits for the rest until its
// deadline, in a child whose address space may grow by 16 MiB only.
std::string readClaimedMessage() {
    // 0x03c00000 is 62,914,560, 60 MiB, far more than the ten bytes that follow.
    Bytes claim{0x03, 0xc0, 0x00, 0x00};  // 60 MiB
    claim.resize(claim.size() + 10, 0x61);
    ClaimingManager peer(claim);
    manager::Connection conn("127.0.0.1", peer.port(), ClaimingManager::key(), Clock::now() + std::chrono::seconds(5));
    // The limit is set after connecting, so the handshake's own allocations are not counted; a
    // reader that reserved the claimed 60 MiB up front would throw bad_alloc instead of timing
    // out.
    selka::testing::limitAddressSpaceGrowth(std::size_t{16} << 20);
    try {
        (void)conn.recvMessage(Clock::now() + std::chrono::seconds(1));
    } catch (const TimeoutError&) {
        return "TimeoutError";
    } catch (const std::bad_alloc&) {
        return "std::bad_alloc";
    }
    return "a message";
}

TEST(ManagerConnection, AClaimedLengthTakesNoRoomBeforeItsBytesArrive) {
    // The child re-runs the test binary from the start, needed because the fixture owns a thread
    // that a plain fork would not carry.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child prints its outcome and leaves with _Exit, skipping destructors; the parent passes
    // only if stderr shows a timeout.
    EXPECT_EXIT(
        {
            std::cerr << "outcome: " << readClaimedMessage() << std::endl;
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "outcome: TimeoutError");
}

}  // namespace
