#include "infrastructure/tcplink.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "support/errors.hpp"
#include "infrastructure/sockets.hpp"

namespace selka::infrastructure {

namespace {
// Largest buffer one receive sets aside; a receive returns at most what has arrived anyway.
constexpr std::size_t kMaxReceive = 1 << 20;
}  // namespace

TCPLink::TCPLink() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(ip.c_str(), service.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                fmt::format("cannot resolve '{}': {}", ip, ::gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);

    OwnedFd fd = openSocket(AF_INET, SOCK_STREAM);
    setIntOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt(SO_REUSEADDR)");
    if (::connect(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
        if (errno != EINTR) socketError("connect");
        // Interrupted by a signal, the connection goes on: wait for its outcome.
        pollfd p{fd.get(), POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0)
            if (errno != EINTR) socketError("poll");
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) socketError("getsockopt(SO_ERROR)");
        if (err != 0) {
            errno = err;
            socketError("connect");
        }
    }
    sock_.adopt(std::move(fd));
}

TCPLink::~TCPLink() { close(); }

void TCPLink::close() { sock_.close(); }

void TCPLink::send(std::string_view payload) {
    const auto use = sock_.use();
    // A text written in pieces must not interleave with another thread's.
    const auto turn = sendTurn_.take(LinkClock::time_point::max());
    std::size_t sent = 0;
    while (sent < payload.size()) {
        const ssize_t n = ::send(use.fd(), payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
        sock_.check();  // a send that close() cut short ends here, not with EPIPE
        if (n < 0) {
            if (errno == EINTR) continue;
            socketError("send");
        }
        sent += static_cast<std::size_t>(n);
    }
}

Bytes TCPLink::recv_resp(ExactInt size) {
    if (size.value() < 0) throw ValueError("negative buffersize in recv");
    const auto use = sock_.use();
    if (size.value() == 0) return {};  // asks for nothing: no wait for the peer
    Bytes buf(std::min<std::size_t>(static_cast<std::size_t>(size.value()), kMaxReceive));
    for (;;) {
        const ssize_t n = ::recv(use.fd(), buf.data(), buf.size(), 0);
        sock_.check();  // a shut-down socket reads as a closed connection
        if (n < 0) {
            if (errno == EINTR) continue;
            socketError("recv");
        }
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
}

}  // namespace selka::infrastructure
