#pragma once
// UDPLink: a board's commands and replies as UDP datagrams over IPv4, through
// one local socket bound to the local interface address and port.
//
// Protocol: each command is one datagram to the board's address, port 10000;
// a reply is recognised by its length. Only datagrams from the board's address
// are taken as replies (any source when the board address is the limited
// broadcast address or the broadcast address of one of the host's
// interfaces). Every datagram is read whole, up to the largest UDP payload
// over IPv4 (65507 bytes).
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/baselink.hpp"
#include "infrastructure/sockets.hpp"

namespace selka::infrastructure {

/// UDP link to one board. Every operation runs on the caller's thread; sends
/// from several threads never mix, concurrent receivers compete for datagrams.
/// close() may come from any thread: it wakes the calls under way and returns
/// once they have left, so the link may be destroyed next; they raise
/// ConnectionError "UDPLink is closed", as every later call does. A close()
/// from inside a call (a log sink) returns without waiting for it.
class UDPLink : public Link {
public:
    /// Largest datagram read whole: the largest UDP payload over IPv4
    /// (65535 less the 20-byte IPv4 and 8-byte UDP headers).
    static constexpr std::size_t MAX_DATAGRAM = 65507;

    /// Binds a socket to (`local_ip`, `send_port`) with broadcast and address
    /// reuse on. Address reuse lets a second link bind a local port that one
    /// link holds already, but the system then hands every unicast datagram for
    /// the port to one of the sockets only (on Linux the one bound last): that
    /// link drops the other board's replies as foreign, and the other link
    /// receives nothing. So two boards need two local ports.
    /// kwargs.logger is used when given, else the shared "UDPLink" logger at
    /// kwargs.log_level (default "INFO"); kwargs.timeout is not honoured.
    /// Socket errors are raised as std::system_error.
    UDPLink(std::string ip, int send_port, const std::string& local_ip, const BoardOptions& kwargs = {});
    /// Same, with the local port as decimal text; text that is no integer raises ValueError.
    UDPLink(std::string ip, std::string_view send_port, const std::string& local_ip, const BoardOptions& kwargs = {});
    ~UDPLink() override;

    /// Sends `payload` as one datagram to (ip, port); `args` are ignored.
    void send(ByteView payload, const SendArgs& args = {}) override;
    /// Waits without limit for the next datagram from the board: (datagram, length).
    /// Ends with ConnectionError when the link is closed meanwhile.
    std::pair<Bytes, int> recv();
    /// The first reply of `type_len` bytes within `timeout` seconds (none: 3), or
    /// none after the warning "recvByType timeout: {}s". The wait never outlasts
    /// the time-out, whatever else arrives meanwhile.
    std::optional<Bytes> recv_by_type(std::size_t type_len, std::optional<double> timeout = std::nullopt) override;
    /// Up to `batch_size` replies of `type_len` bytes in arrival order and their
    /// count. The time-out counts from the call or from the last accepted reply;
    /// a short batch logs "{} pkts should be captured, but only {} captured".
    std::optional<BatchResult> recv_batch_by_type(std::size_t type_len, int batch_size,
                                                  std::optional<double> timeout = std::nullopt) override;
    /// Reads the datagrams queued on the socket without waiting and drops them;
    /// returns how many were replies of `type_len`. Datagrams can only be taken
    /// in order, and every receive drops the other kinds it reads, so replies
    /// of other kinds queued among them go too, as the capture's own receive
    /// would drop them. At most DISCARD_LIMIT datagrams are read per call.
    std::size_t discard_by_type(std::size_t type_len) override;
    /// Wakes the calls under way, waits until they have left and closes the
    /// socket; harmless when already closed.
    void close() override;
    std::string_view link_name() const override { return "UDPLink"; }
    /// MAX_DATAGRAM: no reply over IPv4 is longer.
    std::optional<std::size_t> longest_reply() const override { return MAX_DATAGRAM; }


    /// Local port the socket is bound to.
    int local_port() const;

    LoggerPtr logger;
    /// Board IPv4 address as passed.
    const std::string ip;
    /// Board port of every datagram (10000); may be changed to reach a board
    /// that listens elsewhere, such as a bench simulator.
    int port = 10000;

private:
    // A receive buffer of MAX_DATAGRAM bytes, held by one call from its start
    // to its end and then kept for the next: calls on several threads (or one
    // from a log sink inside another) never share one, and a receive neither
    // allocates nor clears 64 KiB each time.
    class Buffer {
    public:
        explicit Buffer(UDPLink& link);
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;
        ~Buffer();
        std::uint8_t* data() const { return data_.get(); }

    private:
        UDPLink& link_;
        std::unique_ptr<std::uint8_t[]> data_;
    };
    // Buffers kept for later calls: at most this many.
    static constexpr std::size_t KEPT_BUFFERS = 4;

    // Reads one datagram into `buf` (MAX_DATAGRAM bytes; waiting for it when
    // `block`); its length, or -1 when nothing was there or the datagram was
    // dropped (other source, or longer than the buffer, which IPv4 never
    // delivers; logged at debug level unless `quiet`).
    long readOne(const SharedSocket::Use& use, std::uint8_t* buf, bool block, bool quiet = false);
    void logTimeout(double seconds);

    SharedSocket sock_{"UDPLink"};
    in_addr board_{};
    bool anySource_ = false;
    std::mutex buffersMu_;
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;  // buffersMu_
};

}  // namespace selka::infrastructure
