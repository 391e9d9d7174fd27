// The second UDP link against loopback peers on its fixed port 5081, in a
// network namespace of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "infrastructure/udplink2.hpp"
#include "fixtures/close_wake.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/netns.hpp"

namespace {

using namespace selka;
using namespace selka::infrastructure;
using selka::testing::closeDuringCall;
using selka::testing::sleepsIn;
using selka::testing::kPromptly;
using selka::testing::errorOf;
using selka::testing::NetnsScope;
using selka::testing::VethPair;

// A UDP socket bound to (ip, port) on loopback.
class Peer {
public:
    Peer(const char* ip, int port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = addr(ip, port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::system_error(errno, std::system_category(), "bind");
        timeval tv{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { ::close(fd_); }
    static sockaddr_in addr(const char* ip, int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        return a;
    }
    void sendTo(int port, const Bytes& data) const {
        const sockaddr_in to = addr("127.0.0.1", port);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The next datagram and the port it came from (empty and 0 after a second of silence).
    std::pair<Bytes, int> receive() const {
        std::uint8_t buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return {};
        return {Bytes(buf, buf + n), ntohs(from.sin_port)};
    }

private:
    int fd_ = -1;
};

// recv, but a datagram from `unblocker` ends the wait if nothing was taken within 3 s.
std::pair<Bytes, int> recvWithin(UDPLink2& link, int size, const Peer& unblocker, int linkPort) {
    auto got = std::async(std::launch::async, [&] { return link.recv(size); });
    if (got.wait_for(std::chrono::seconds(3)) == std::future_status::timeout) {
        unblocker.sendTo(linkPort, toBytes("unblocked"));
        ADD_FAILURE() << "recv took nothing";
    }
    return got.get();
}

class UDPLink2Test : public ::testing::Test {
protected:
    void SetUp() override {
        SELKA_REQUIRE_ROOT();
        pair = std::make_unique<VethPair>();
        in = std::make_unique<NetnsScope>(pair->ns_a);
    }
    void TearDown() override { in.reset(); }
    std::unique_ptr<VethPair> pair;
    std::unique_ptr<NetnsScope> in;
};

TEST_F(UDPLink2Test, SendsToPort5081OfIpAsItStands) {
    Peer peer("127.0.0.1", 5081), elsewhere("127.0.0.1", 6000);
    UDPLink2 link("127.0.0.1", "5082", "127.0.0.1");  // the port text is the LOCAL port
    EXPECT_EQ(link.local_port(), 5082);
    EXPECT_EQ(link.timeout, 3);
    EXPECT_EQ(link.port, 5081);

    link.send(toBytes("one"));
    link.send(Bytes{});
    EXPECT_EQ(peer.receive(), std::make_pair(toBytes("one"), 5082));
    EXPECT_EQ(peer.receive(), std::make_pair(Bytes{}, 5082));
    link.port = 6000;
    link.send(toBytes("two"));
    EXPECT_EQ(elsewhere.receive().first, toBytes("two"));

    EXPECT_THROW(UDPLink2("127.0.0.1", "5o82", "127.0.0.1"), ValueError);
    EXPECT_THROW(UDPLink2("127.0.0.1", 70000, "127.0.0.1"), OverflowError);
}

TEST_F(UDPLink2Test, TakesDatagramsOnlyFromIp) {
    Peer peer("127.0.0.1", 5081), stranger("127.0.0.2", 5081);
    UDPLink2 link("127.0.0.1", 5082, "127.0.0.1");
    stranger.sendTo(5082, toBytes("injected"));
    peer.sendTo(5082, toBytes("reply"));
    EXPECT_EQ(recvWithin(link, 100, peer, 5082), std::make_pair(toBytes("reply"), 5));

    peer.sendTo(5082, Bytes{});
    EXPECT_EQ(recvWithin(link, 100, peer, 5082), std::make_pair(Bytes{}, 0));
    peer.sendTo(5082, toBytes("0123456789"));
    EXPECT_EQ(recvWithin(link, 4, peer, 5082), std::make_pair(toBytes("0123"), 4)) << "cut to size";
    EXPECT_THROW(link.recv(-1), ValueError);

    // ip as it stands: after a change, the new peer is the one heard.
    link.ip = "127.0.0.2";
    peer.sendTo(5082, toBytes("old peer"));
    stranger.sendTo(5082, toBytes("new peer"));
    EXPECT_EQ(recvWithin(link, 100, stranger, 5082).first, toBytes("new peer"));

    // A broadcast peer answers from its own address: any sender is taken.
    UDPLink2 broadcast("255.255.255.255", 5083, "127.0.0.1");
    stranger.sendTo(5083, toBytes("from anyone"));
    EXPECT_EQ(recvWithin(broadcast, 100, stranger, 5083).first, toBytes("from anyone"));
}

// A receive waiting for the peer is woken by close(): it raises at once and
// takes no datagram that comes later. Closing again is harmless, and the
// closed link refuses every call.
TEST_F(UDPLink2Test, CloseWakesABlockedReceive) {
    Peer peer("127.0.0.1", 5081);
    UDPLink2 link("127.0.0.1", 5082, "127.0.0.1");
    const auto woken = closeDuringCall([&] { link.recv(100); }, [&] { link.close(); },
                                       [&] { peer.sendTo(5082, toBytes("late")); }, sleepsIn({SYS_recvfrom}));
    EXPECT_EQ(woken.error, "UDPLink2 is closed");
    EXPECT_LT(woken.seconds, kPromptly);
    link.close();
    EXPECT_EQ(errorOf<ConnectionError>([&] { link.send(toBytes("x")); }), "UDPLink2 is closed");
    EXPECT_EQ(errorOf<ConnectionError>([&] { link.recv(1); }), "UDPLink2 is closed");
    EXPECT_EQ(errorOf<ConnectionError>([&] { link.local_port(); }), "UDPLink2 is closed");
}

// A sender and a receiver on two threads may make the first calls of a link
// at once: both look up the peer's address, which neither may see half made
// (ThreadSanitizer reports the race otherwise).
TEST_F(UDPLink2Test, FirstSendAndFirstReceiveOnTwoThreads) {
    for (int round = 0; round < 20; ++round) {
        UDPLink2 link("127.0.0.1", 0, "127.0.0.1");
        link.port = link.local_port();  // the link is its own peer
        std::pair<Bytes, int> got;
        {
            std::jthread receiver([&] { got = link.recv(100); });
            std::jthread sender([&] { link.send(toBytes("ping")); });
        }
        EXPECT_EQ(got.first, toBytes("ping")) << "round " << round;
    }
}

}  // namespace
