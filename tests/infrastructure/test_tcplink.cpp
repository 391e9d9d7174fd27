// The TCP text-command link against a loopback peer on its fixed port, in a
// network namespace of the test's own (so the port is free).
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "infrastructure/tcplink.hpp"
#include "fixtures/close_wake.hpp"
#include "fixtures/errors.hpp"
#include "fixtures/netns.hpp"

namespace {

using namespace selka;
using namespace selka::infrastructure;
using selka::testing::BlockedProof;
using selka::testing::CallThread;
using selka::testing::closeDuringCall;
using selka::testing::kPromptly;
using selka::testing::kPromptlyMs;
using selka::testing::errorOf;
using selka::testing::NetnsScope;
using selka::testing::sleepsIn;
using selka::testing::VethPair;

// The local text-command service: a listening socket on 127.0.0.1:5080.
class Service {
public:
    Service() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5080);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0)
            throw std::system_error(errno, std::system_category(), "listen on 5080");
    }
    ~Service() {
        if (peer_ >= 0) ::close(peer_);
        ::close(listener_);
    }
    void accept() { peer_ = ::accept(listener_, nullptr, nullptr); }
    // Everything the link sends until `n` bytes have come (or the link closes).
    std::string read(std::size_t n) {
        std::string got;
        char buf[65536];
        while (got.size() < n) {
            const ssize_t k = ::recv(peer_, buf, sizeof buf, 0);
            if (k <= 0) break;
            got.append(buf, static_cast<std::size_t>(k));
        }
        return got;
    }
    void write(std::string_view text) { ASSERT_EQ(::send(peer_, text.data(), text.size(), 0), ssize_t(text.size())); }
    void hangUp() {
        ::close(peer_);
        peer_ = -1;
    }

private:
    int listener_ = -1;
    int peer_ = -1;
};

TEST(TCPLink, TextGoesOutWholeAndRepliesComeBackRaw) {
    SELKA_REQUIRE_ROOT();
    VethPair pair;
    NetnsScope in(pair.ns_a);
    try {
        TCPLink refused;
        ADD_FAILURE() << "nothing listens on 5080 yet";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ECONNREFUSED);
    }

    Service service;
    TCPLink link;
    service.accept();
    EXPECT_EQ(link.timeout, 3);
    EXPECT_EQ(link.ip, "localhost");
    EXPECT_EQ(link.port, 5080);

    const std::pair<const char*, std::string> texts[] = {
        {"empty", ""},
        {"non-ASCII as UTF-8", "é"},
        {"plain", "*IDN?\n"},
        {"longer than the socket takes at once", std::string(8 << 20, 'x')},
    };
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        auto got = std::async(std::launch::async, [&, n = std::max<std::size_t>(text.size(), 1)] { return service.read(n); });
        link.send(text);
        if (text.empty()) link.send("!");  // something must come for the reader to end
        EXPECT_EQ(got.get(), text.empty() ? "!" : text);
    }

    service.write("abc");
    EXPECT_EQ(link.recv_resp(2), toBytes("ab"));
    EXPECT_EQ(link.recv_resp(100), toBytes("c")) << "no more than what has arrived";
    EXPECT_EQ(link.recv_resp(0), Bytes{});
    EXPECT_THROW(link.recv_resp(-1), ValueError);

    // A peer that has gone: the read ends empty, and sending raises instead of killing the process.
    service.hangUp();
    EXPECT_EQ(link.recv_resp(10), Bytes{});
    bool raised = false;
    for (int i = 0; i < 50 && !raised; ++i) {
        try {
            link.send(std::string(4096, 'y'));
        } catch (const std::system_error& e) {
            raised = true;
            EXPECT_TRUE(e.code().value() == EPIPE || e.code().value() == ECONNRESET) << e.what();
        }
    }
    EXPECT_TRUE(raised);

    link.close();
    link.close();
    EXPECT_EQ(errorOf<ConnectionError>([&] { link.send("x"); }), "TCPLink is closed");
    EXPECT_EQ(errorOf<ConnectionError>([&] { link.recv_resp(1); }), "TCPLink is closed");
}

// The descriptor of this process's TCP connection to port 5080.
int descriptorToService() {
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == 5080)
            return fd;
    }
    return -1;
}

// Bytes the link's socket holds that the service has not taken yet.
int queuedOn(int fd) {
    int n = 0;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// A send asleep in the socket with bytes of its text queued: the service's
// receive buffer is full.
BlockedProof sendBlockedOn(int fd) {
    return [fd, inSend = sleepsIn({SYS_sendto})](pid_t tid) { return inSend(tid) && queuedOn(fd) > 0; };
}

// Texts that two threads send at once reach the service one after the other,
// each whole: the second waits while the first fills the socket.
TEST(TCPLink, TextsOfTwoThreadsGoOutOneAfterTheOther) {
    SELKA_REQUIRE_ROOT();
    VethPair pair;
    NetnsScope in(pair.ns_a);
    Service service;
    TCPLink link;
    service.accept();
    const int number = descriptorToService();
    ASSERT_GE(number, 0);
    const std::string first(8 << 20, 'a'), second(8 << 20, 'b');
    CallThread sendsFirst([&] { link.send(first); });
    const bool blocked = sendsFirst.waitBlocked(sendBlockedOn(number));
    // The second send waits for its turn, or (unordered) sits in the socket beside the first.
    CallThread sendsSecond([&] { link.send(second); });
    if (!blocked || !sendsSecond.waitBlocked(sleepsIn({SYS_futex, SYS_sendto})))
        link.close();  // reported already; let the reads below end
    const std::string got = service.read(first.size() + second.size());
    EXPECT_EQ(sendsFirst.ended.get(), "<no error>");
    EXPECT_EQ(sendsSecond.ended.get(), "<no error>");
    std::size_t switches = 0;
    for (std::size_t i = 1; i < got.size(); ++i) switches += got[i] != got[i - 1];
    EXPECT_TRUE(got == first + second) << got.size() << " bytes, " << switches << " switches between the texts";
}

// A send blocked on a service that reads nothing is woken by close(): it
// raises at once, and none of its bytes reach the socket that takes the
// closed descriptor's number next. So is a send that waits for its turn
// behind it.
TEST(TCPLink, CloseDuringABlockedSendWritesNothingElsewhere) {
    SELKA_REQUIRE_ROOT();
    const std::string payload(32 << 20, 'x');
    for (const bool behindAnother : {false, true}) {
        SCOPED_TRACE(behindAnother ? "a send waiting for its turn" : "a send blocked in the socket");
        VethPair pair;
        NetnsScope in(pair.ns_a);
        Service service;
        TCPLink link;
        service.accept();
        const int number = descriptorToService();
        ASSERT_GE(number, 0);

        int other[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
        std::atomic<std::size_t> leaked{0};
        std::vector<pthread_t> senders;
        std::mutex sendersMu;
        const auto send = [&] {
            {
                std::lock_guard lock(sendersMu);
                senders.push_back(::pthread_self());
            }
            link.send(payload);
        };
        std::optional<CallThread> ahead;
        if (behindAnother) {
            ahead.emplace(send);
            ahead->waitBlocked(sendBlockedOn(number));
        }
        struct sigaction previous {};
        bool interrupted = false;
        std::jthread serviceReader, leakReader;
        const auto woken = closeDuringCall(
            send,
            [&] {
                link.close();
                ::dup2(other[0], number);  // the number now names an unrelated socket
            },
            [&] {
                // Still blocked: interrupt the sends, as any signal may, and let
                // both sockets drain so that they can end.
                if (serviceReader.joinable()) return;
                struct sigaction interrupt {};
                interrupt.sa_handler = [](int) {};
                ::sigaction(SIGUSR1, &interrupt, &previous);
                interrupted = true;
                {
                    std::lock_guard lock(sendersMu);
                    for (const pthread_t t : senders) ::pthread_kill(t, SIGUSR1);
                }
                serviceReader = std::jthread([&] { service.read(SIZE_MAX); });
                leakReader = std::jthread([&] {
                    char buf[65536];
                    for (ssize_t k; (k = ::recv(other[1], buf, sizeof buf, 0)) > 0;) leaked += static_cast<std::size_t>(k);
                });
            },
            behindAnother ? sleepsIn({SYS_futex}) : sendBlockedOn(number));
        if (ahead) {
            ASSERT_EQ(ahead->ended.wait_for(kPromptlyMs), std::future_status::ready);
            EXPECT_EQ(ahead->ended.get(), "TCPLink is closed") << "the send ahead";
        }
        ::close(number);
        ::close(other[0]);
        if (!leakReader.joinable()) {
            char buf[65536];
            for (ssize_t k; (k = ::recv(other[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) leaked += static_cast<std::size_t>(k);
        }
        leakReader = {};
        ::close(other[1]);
        if (interrupted) ::sigaction(SIGUSR1, &previous, nullptr);
        EXPECT_EQ(woken.error, "TCPLink is closed");
        EXPECT_LT(woken.seconds, kPromptly);
        EXPECT_EQ(leaked, 0u);
    }
}

// A receive waiting for the service is woken by close() and raises instead of
// reading the closed connection as an empty reply.
TEST(TCPLink, CloseWakesABlockedReceive) {
    SELKA_REQUIRE_ROOT();
    VethPair pair;
    NetnsScope in(pair.ns_a);
    Service service;
    TCPLink link;
    service.accept();
    const auto woken = closeDuringCall([&] { link.recv_resp(100); }, [&] { link.close(); },
                                       [&] { service.write("late"); }, sleepsIn({SYS_recvfrom}));
    EXPECT_EQ(woken.error, "TCPLink is closed");
    EXPECT_LT(woken.seconds, kPromptly);
}

}  // namespace
