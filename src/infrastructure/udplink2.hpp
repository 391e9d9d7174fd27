#pragma once
// UDPLink2: a stand-alone UDP transport that sends each payload as one
// datagram to port 5081 of a peer and receives the peer's datagrams on the
// local address and port it is bound to.
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/bytes.hpp"
#include "infrastructure/exactint.hpp"
#include "infrastructure/sockets.hpp"

namespace selka::infrastructure {

/// Second UDP link. One socket serves sending and receiving; it is closed by
/// close() or the destructor. Operations run on the caller's thread, several
/// at once if need be; close() may come from any thread: it wakes the calls
/// under way and returns once they have left, so the link may be destroyed
/// next; they raise ConnectionError "UDPLink2 is closed", as every later call
/// does. A close() from inside a call returns without waiting for it.
class UDPLink2 {
public:
    /// Binds an IPv4 datagram socket (SO_BROADCAST and SO_REUSEADDR on) to
    /// (`local_ip`, `send_port`); `send_port` is the LOCAL port. Socket errors
    /// (address in use, ...) raise std::system_error.
    UDPLink2(std::string ip, int send_port, const std::string& local_ip);
    /// Same, with the local port as decimal text (ValueError for other text).
    UDPLink2(std::string ip, std::string_view send_port, const std::string& local_ip);
    UDPLink2(const UDPLink2&) = delete;
    UDPLink2& operator=(const UDPLink2&) = delete;
    ~UDPLink2();

    /// Sends `payload` as one datagram to (ip, port) as they stand at the call.
    void send(ByteView payload);
    /// Waits without limit for the next datagram from `ip` as it stands (from
    /// any sender when `ip` is a broadcast address, as UDPLink takes it); other
    /// senders' datagrams are dropped. Returns at most `size` bytes of it and
    /// their count. A negative size raises ValueError.
    std::pair<Bytes, int> recv(ExactInt size);

    /// Local port the socket is bound to.
    int local_port() const;
    /// Wakes the calls under way, waits until they have left and closes the
    /// socket; harmless when already closed.
    void close();

    /// Seconds; never applied to the socket.
    int timeout = 3;
    /// The peer's IPv4 address text; read afresh by every send and recv.
    std::string ip;
    /// The peer's UDP port; read afresh by every send.
    int port = 5081;

private:
    // The address of `ip` as it stands, and whether any sender is taken.
    in_addr peer(bool& anySource);

    SharedSocket sock_{"UDPLink2"};
    // The last address resolved from `ip`, shared by senders and receivers.
    struct Resolved {
        std::string text;
        in_addr address;
        bool anySource;
    };
    std::mutex peerMu_;
    std::optional<Resolved> resolved_;
};

}  // namespace selka::infrastructure
