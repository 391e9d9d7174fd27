#pragma once
// RPCLink: the board link through the local peer service. The service puts
// the link's frames on the wire and captures the board's replies; the link
// hands frames to the service's send queue and takes reply lists from the
// board's own queue (both through the service's queue manager), and asks for
// each capture with an RPC call.
//
// The service does not pair lists with requests: a reception takes whatever
// list comes next on the board queue. A reception that gave up counts the list
// still owed to it, and the next reception first discards as many lists as are
// already queued, so the stream never stays shifted; but a list that comes
// only after the next reception has armed its capture is taken by that
// reception as its own. This is how the service's protocol is, not a fault.
//
// A hand-over to the send queue whose request left whole is never made again:
// when its answer does not come, the caller gets the error and the frames are
// dropped, since the service may have queued them. Only a hand-over that the
// service refused, or that never left, keeps its frames for the next flush.
//
// close() wakes every call waiting on the service and returns once all have
// left (a close() from inside a call, from a log sink, does not wait for that
// call); calls then raise ConnectionError "RPCLink is closed". The manager
// cannot be told to drop a wait: one that close() cut short stays at the
// manager until its own time-out, and takes a list that comes meanwhile.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/baselink.hpp"
#include "support/bytes.hpp"
#include "infrastructure/options.hpp"
#include "support/callgate.hpp"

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
/// Every wait on the service (a turn included) has a bound, and close() ends it.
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
    /// TimeoutError when the hand-over gets no answer within rpc_timeout.
    /// `args.timeout` is ignored. ValueError when `args.total` is not 1, and
    /// PackingError for a payload over 65535 bytes, before anything is cached.
    void send(ByteView payload, const SendArgs& args = {}) override;
    /// Caches `frame`; with `flush_tag` hands every cached frame, in order, to
    /// the send queue as one list. A hand-over that the service refused, or
    /// whose request never left, keeps the frames cached; one that may have
    /// reached the service drops them.
    void send_base(ByteView frame, bool flush_tag = false);
    /// The first reply of a one-reply batch, or none (empty list or time-out).
    std::optional<Bytes> recv_by_type(std::size_t type_len, std::optional<double> timeout = std::nullopt) override;
    /// Asks the service to capture `batch_size` replies of `type_len` bytes
    /// within `timeout` seconds (handed over as given; none: the service's
    /// choice) and returns the list it delivers with its count. The wait for the
    /// list lasts the time-out (else the link's) plus 3 s; then the time-out
    /// line is logged and the result is empty. Never returns none. Errors of
    /// the RPC call propagate (TimeoutError after rpc_timeout); so does a wait
    /// for the turn on the board queue longer than rpc_timeout plus the wait.
    std::optional<BatchResult> recv_batch_by_type(std::size_t type_len, int batch_size,
                                                  std::optional<double> timeout = std::nullopt) override;
    /// Arms the capture, sends `payload` and waits as recv_batch_by_type does;
    /// any failure of the wait is logged and gives the empty result. ValueError
    /// when `total` is not 1 and PackingError for an over-long payload, before
    /// anything is armed.
    BatchResult recv_send(ByteView payload, std::size_t type_len, int batch_size, std::optional<double> timeout,
                          int total = 1) override;
    /// Drops nothing, as the base does (the service keeps no reply that a
    /// request did not arm); ConnectionError "RPCLink is closed" once closed.
    std::size_t discard_by_type(std::size_t type_len) override;
    /// Wakes the calls under way (their waits on the service end), returns once
    /// they have left, and closes the RPC client and the queue connections;
    /// the manager's references go with the link. Harmless when already
    /// closed; every later call raises ConnectionError "RPCLink is closed".
    void close() override;

    /// Names the board to the peer service (the same 6 bytes as dst).
    MacBytes dst_b;
    /// Bound of every exchange with the service other than a board-queue
    /// wait, in seconds (30, as the RPC library's default). One longer than
    /// the clock holds waits without end (close() still ends it); the calls
    /// refuse a negative or NaN one with ValueError.
    double rpc_timeout = 30.0;

private:
    // What a reception brought, logged only once the board queue is free.
    struct Reception {
        BatchResult result;
        std::optional<std::string> failure;  // the wait failed: logged, empty result
        int discarded = 0;
    };
    // rpc_timeout as the RPC client's time-out, and as a deadline from now.
    std::chrono::milliseconds roundTrip() const;
    std::chrono::steady_clock::time_point rpcDeadline() const;
    Reception receive(const Bytes* frame, std::size_t type_len, int batch_size, std::optional<double> timeout,
                      double wait);
    BatchResult finish(const Reception& r, double wait);
    void armCapture(std::size_t type_len, int batch_size, std::optional<double> timeout);
    BatchResult waitForList(double wait);
    int discardLateLists();
    void putOnSendQueue(std::chrono::steady_clock::time_point deadline);
    void cacheAndFlush(Bytes frame, bool flush_tag);
    Bytes frameFor(ByteView payload) const;

    std::unique_ptr<wire::manager::Proxy> msg_queue_;
    std::unique_ptr<wire::manager::Proxy> send_queue_;
    std::unique_ptr<wire::zerorpc::Client> client_;
    support::CallGate gate_{"RPCLink"};
    // Sends take turns on the send cache and queue; receptions take turns on
    // the board queue, so that each pairs its request with its list.
    support::Turn sendTurn_{gate_};
    support::Turn recvTurn_{gate_};
    std::vector<Bytes> send_cache_;
    // Lists still owed to requests that gave up waiting; dropped when they come.
    int late_lists_ = 0;
};

}  // namespace selka::infrastructure
