// The TCP text-command link against a loopback peer on its fixed port, in a
// network namespace of the test's own (so the port is free).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "infrastructure/tcplink.hpp"
#include "fixtures/netns.hpp"

namespace {

using namespace selka;
using namespace selka::infrastructure;
using selka::testing::NetnsScope;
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
    EXPECT_THROW(link.send("x"), std::system_error);
    EXPECT_THROW(link.recv_resp(1), std::system_error);
}

}  // namespace
