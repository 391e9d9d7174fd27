#pragma once
// RPCLink: the board link through the local peer service. The service puts
// the link's frames on the wire and captures the board's replies; the link
// hands frames to the service's send queue and takes reply lists from the
// board's own queue (both through the service's queue manager), and asks for
// each capture with an RPC call.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/baselink.hpp"
#include "support/bytes.hpp"
#include "infrastructure/options.hpp"

namespace selka::wire {
namespace manager {
class Proxy;
}
namespace zerorpc {
class Client;
}
}  // namespace selka::wire

namespace selka::infrastructure {

/// Where the link finds the peer service (the service's fixed addresses by default).
struct RPCPeerAddress {
    /// IPv4 address and port of the queue manager.
    std::string manager_host = "127.0.0.1";
    int manager_port = 17689;
    /// Endpoint of the RPC service.
    std::string rpc_endpoint = "tcp://127.0.0.1:18888";
};

/// Board link through the local peer service. Several threads may use one
/// link: sends take turns on the send queue, receptions take turns on the
/// board queue, and a reception waiting for its list never holds up a send.
class RPCLink : public BaseLink {
public:
    /// Connects to the peer service for the board with MAC `dst`; the frames'
    /// source is the MAC of `netif` (ValueError "网络设备状态异常" when it has
    /// none, before anything is connected). Proves the configured key
    /// (QueryRPCAuthKey) to the queue manager and checks the manager's proof in
    /// turn; logs in the board and gets the send queue. Failures of the
    /// manager, of the key exchange and of the RPC connect reach the caller.
    RPCLink(const MacBytes& dst, std::optional<std::string> netif, const BoardOptions& kwargs = {},
            const RPCPeerAddress& peer = {});
    ~RPCLink() override;

    /// Sends one command frame for `payload` (board MAC, own MAC, length as
    /// 16 bits big-endian, payload) at once; nothing for an empty payload.
    /// `args.timeout` is ignored. ValueError when `args.total` is not 1, and
    /// PackingError for a payload over 65535 bytes, before anything is cached.
    void send(ByteView payload, const SendArgs& args = {}) override;
    /// Caches `frame`; with `flush_tag` hands every cached frame, in order, to
    /// the send queue as one list. A failed hand-over keeps the frames cached.
    void send_base(ByteView frame, bool flush_tag = false);
    /// The first reply of a one-reply batch, or none (empty list or time-out).
    std::optional<Bytes> recv_by_type(std::size_t type_len, std::optional<double> timeout = std::nullopt) override;
    /// Asks the service to capture `batch_size` replies of `type_len` bytes
    /// within `timeout` seconds (handed over as given; none: the service's
    /// choice) and returns the list it delivers with its count. The wait for the
    /// list lasts the time-out (else the link's) plus 3 s; then the time-out
    /// line is logged and the result is empty. Never returns none.
    std::optional<BatchResult> recv_batch_by_type(std::size_t type_len, int batch_size,
                                                  std::optional<double> timeout = std::nullopt) override;
    /// Arms the capture, sends `payload` and waits as recv_batch_by_type does;
    /// any failure of the wait is logged and gives the empty result. ValueError
    /// when `total` is not 1 and PackingError for an over-long payload, before
    /// anything is armed.
    BatchResult recv_send(ByteView payload, std::size_t type_len, int batch_size, std::optional<double> timeout,
                          int total = 1) override;
    /// Closes the RPC client (the queues stay connected until the link goes);
    /// harmless when already closed.
    void close() override;

    /// Names the board to the peer service (the same 6 bytes as dst).
    MacBytes dst_b;
    /// Bound of every exchange with the service other than a board-queue
    /// wait, in seconds (30, as the RPC library's default).
    double rpc_timeout = 30.0;

private:
    std::chrono::milliseconds roundTrip() const;
    BatchResult waitForList(double wait);
    void discardLateLists();
    void putOnSendQueue();
    void cacheAndFlush(Bytes frame, bool flush_tag);
    Bytes frameFor(ByteView payload) const;

    std::unique_ptr<wire::manager::Proxy> msg_queue_;
    std::unique_ptr<wire::manager::Proxy> send_queue_;
    std::unique_ptr<wire::zerorpc::Client> client_;
    std::mutex cache_mu_;
    std::vector<Bytes> send_cache_;
    // Receptions take turns, so that each pairs its request with its list.
    std::mutex recv_mu_;
    // Lists still owed to requests that gave up waiting; dropped when they come.
    int late_lists_ = 0;
};

}  // namespace selka::infrastructure
