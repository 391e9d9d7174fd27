#pragma once
// TCPLink: a client of the local text-command service on TCP port 5080 of
// "localhost". Texts go out as their UTF-8 bytes and replies come back as raw
// bytes; the link adds no framing in either direction.
#include <cstddef>
#include <string>
#include <string_view>

#include "support/bytes.hpp"
#include "infrastructure/exactint.hpp"
#include "infrastructure/sockets.hpp"

namespace selka::infrastructure {

/// Stand-alone link to the local text-command service. One connection, made
/// by the constructor and closed by close() or the destructor. Operations run
/// on the caller's thread and block it; close() may come from any thread: it
/// wakes the calls under way (a send blocked on a service that reads nothing
/// too) and returns once they have left, so the link may be destroyed next;
/// they raise ConnectionError "TCPLink is closed", as every later call does.
/// A close() from inside a call returns without waiting for it.
class TCPLink {
public:
    /// Connects an IPv4 stream socket (SO_REUSEADDR set) to (ip, port).
    /// Raises std::system_error when nothing listens (connection refused) or the
    /// name cannot be resolved.
    TCPLink();
    TCPLink(const TCPLink&) = delete;
    TCPLink& operator=(const TCPLink&) = delete;
    ~TCPLink();

    /// Sends the bytes of `payload` (UTF-8 text), all of them: a long text is
    /// written until every byte is out. Sends of several threads take turns,
    /// so one text goes out whole before another begins (the stream has no
    /// framing that would tell the service where a text ends); a send waiting
    /// for its turn is woken by close() too. A peer that has gone raises
    /// std::system_error (EPIPE, ECONNRESET) instead of ending the process.
    void send(std::string_view payload);
    /// One receive of at most `size` bytes, as they came; empty once the
    /// service has closed the connection; a size of 0 returns empty at once.
    /// A negative size raises ValueError.
    Bytes recv_resp(ExactInt size);
    /// Wakes the calls under way, waits until they have left and closes the
    /// socket; harmless when already closed.
    void close();

    /// Seconds; kept as an attribute only, never applied to the socket.
    int timeout = 3;
    /// Host of the service, resolved by the operating system.
    const std::string ip = "localhost";
    /// TCP port of the service.
    const int port = 5080;

private:
    SharedSocket sock_{"TCPLink"};
    support::Turn sendTurn_{sock_.gate()};
};

}  // namespace selka::infrastructure
