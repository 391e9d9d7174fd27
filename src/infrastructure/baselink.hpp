#pragma once
// The link contract every board link follows, and BaseLink, the common base of
// the frame-based links (raw Ethernet, RPC, capture).
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/VornLogHandlers.hpp"
#include "support/bytes.hpp"
#include "infrastructure/options.hpp"

namespace selka::infrastructure {

/// Extra arguments of a link's send that the board object passes through.
struct SendArgs {
    /// Time-out in seconds written into the relay header (frame links in relay mode).
    std::optional<double> timeout;
    /// Number of packets of the exchange (RPC link).
    std::optional<int> total;
};

/// Replies of one batch and how many arrived (may be fewer than asked for).
using BatchResult = std::pair<std::vector<Bytes>, int>;

/// What a board object needs of its one link. Links close their channel in
/// their destructor; close() may be called any number of times.
class Link {
public:
    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    virtual ~Link() = default;

    /// 根据负载，发送数据到: sends one command payload (以太网帧数据段).
    virtual void send(ByteView payload, const SendArgs& args = {}) = 0;
    /// 根据包类型接收一个数据包: the first reply of `type_len` bytes, or none
    /// when none came within `timeout` seconds (none: the link's default).
    virtual std::optional<Bytes> recv_by_type(std::size_t type_len, std::optional<double> timeout = std::nullopt) = 0;
    /// 根据包类型接收一批数据包: up to `batch_size` replies of `type_len` bytes
    /// and their count; none from a link that receives nothing.
    virtual std::optional<BatchResult> recv_batch_by_type(std::size_t type_len, int batch_size,
                                                          std::optional<double> timeout = std::nullopt) = 0;
    /// Registers the expected replies, sends and waits (RPC link only); other
    /// links raise AttributeError before anything is sent.
    virtual BatchResult recv_send(ByteView payload, std::size_t type_len, int batch_size, std::optional<double> timeout,
                                  int total);
    /// Drops, without waiting, the replies of `type_len` that the link holds
    /// for a later receive (those a receive started now would take before any
    /// reply still to come) and returns how many it dropped. A capture calls it
    /// just before it sends its command, so that nothing that came before the
    /// command can answer it. Replies of other kinds that the link keeps apart
    /// stay for their requests. This default keeps no reply between receives
    /// (the RPC link's service captures only what a request arms; its late
    /// lists are dropped by count), so it drops nothing. Logs nothing.
    virtual std::size_t discard_by_type(std::size_t type_len);
    /// Most replies one discard reads from a socket queue: a board that keeps
    /// sending cannot hold it.
    static constexpr std::size_t DISCARD_LIMIT = 1 << 16;
    /// The longest reply, in payload bytes, that the link can ever read whole;
    /// none when it sets no limit of its own (this default). A caller that
    /// expects longer replies would only wait out its time-out, so it refuses
    /// the request before sending anything.
    virtual std::optional<std::size_t> longest_reply() const { return std::nullopt; }
    /// Releases the link's channel; harmless when already closed.
    virtual void close() = 0;
    /// Class name of the link, as its logger and messages name it.
    virtual std::string_view link_name() const = 0;

    /// Relay switch: frame links wrap their frames for the transit node while it is on.
    /// The relay mode flips it while other threads send and receive.
    std::atomic<bool> transparency = false;
    /// Default time-out of the receive operations, in seconds.
    std::optional<double> timeout = 3.0;
};

/// Base of the frame-based links. It sends and receives nothing itself; the
/// derived links replace the operations and pass their class name.
class BaseLink : public Link {
public:
    /// Link to `dst` (the board's MAC) through host interface `netif`. Raises
    /// ValueError "网络设备状态异常" when the interface has no MAC address.
    /// Uses kwargs.timeout (default 3) and kwargs.logger, or else a logger named
    /// `class_name` at kwargs.log_level (default "INFO").
    BaseLink(const MacBytes& dst, std::optional<std::string> netif, const BoardOptions& kwargs = {},
             std::string_view class_name = "BaseLink");

    void send(ByteView payload, const SendArgs& args = {}) override;
    std::optional<Bytes> recv_by_type(std::size_t type_len, std::optional<double> timeout = std::nullopt) override;
    std::optional<BatchResult> recv_batch_by_type(std::size_t type_len, int batch_size,
                                                  std::optional<double> timeout = std::nullopt) override;
    /// Nothing to open: the derived links open their channel when constructed.
    virtual void open();
    void close() override;
    std::string_view link_name() const override { return class_name_; }

    /// The board's address as the link uses it.
    MacBytes dst;
    /// Name of the host interface that reaches the board.
    std::optional<std::string> netif;
    /// MAC address of that interface: the source of the frames.
    MacBytes src;
    LoggerPtr logger;

private:
    std::string class_name_;
};

}  // namespace selka::infrastructure
