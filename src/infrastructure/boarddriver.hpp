#pragma once
// BoardDriver: the base of every board object. It reads the board's settings
// by host key, gets the board's logger, owns the board's one link, and sends
// command payloads and receives replies selected by their length.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "infrastructure/VornLogHandlers.hpp"
#include "infrastructure/baselink.hpp"
#include "support/bytes.hpp"
#include "support/callgate.hpp"
#include "infrastructure/options.hpp"

namespace selka::infrastructure {

namespace boarddriver {
/// Samples per FPGA clock on boards of every version but "v5".
inline constexpr int LEGECY_BASE = 8;
/// Samples per FPGA clock on "v5" boards.
inline constexpr int RFSOC_BASE = 32;
}  // namespace boarddriver
using boarddriver::LEGECY_BASE;
using boarddriver::RFSOC_BASE;

/// Base of every board object. The link is open from construction on and is
/// closed by close() or, at the latest, by the destructor. close() may come
/// from any thread: it wakes the calls under way in the link and returns once
/// they have left the board object, from their first step to their last (the
/// log lines and decoding of a derived board object's operations included),
/// so the board may be destroyed next. A close() from inside a call (a log
/// sink) returns without waiting for it.
class BoardDriver {
public:
    /// Reads the settings of board `host` and opens its link: a UDPLink for
    /// version "v9" and link type "udplink", RPCLink for "rpclink", the capture
    /// link for any other link type. Raises ValueError "无法识别的设备名：{host}"
    /// when the board has no MAC, "需要配置网络接口mac地址" without an interface
    /// name, "需要配置本地网络接口ip地址" without a local address. Uses
    /// kwargs.logger, or the logger named `host` at kwargs.log_level (default "ERROR").
    explicit BoardDriver(std::string host, const BoardOptions& kwargs = {});
    BoardDriver(const BoardDriver&) = delete;
    BoardDriver& operator=(const BoardDriver&) = delete;
    /// Closes the link; never throws.
    virtual ~BoardDriver();

    /// The link itself (the relay mode switches it through this).
    Link& get_sock();
    /// Sends the 13 bytes "hello, world!" through send().
    void test();
    /// Sends one payload; a failure of the link is logged at error level
    /// ("Send packet to board-{host} failed, because of {error}") and not raised.
    void send(ByteView payload, const SendArgs& args = {});
    /// Sends one payload; failures of the link reach the caller.
    void blindsend(ByteView payload);
    /// The first reply of `type_len` bytes within `timeout` seconds, or none.
    std::optional<Bytes> recv(std::size_t type_len, std::optional<double> timeout = 3.0);
    /// Up to `batch_size` replies of `type_len` bytes and their count. Raises
    /// TypeError when the link gives no batch at all.
    BatchResult recv_batch(std::size_t type_len, int batch_size, std::optional<double> timeout = 3.0);
    /// Registers the expected replies with the RPC link's peer service, sends
    /// and waits; on other links AttributeError, before anything is sent.
    BatchResult recv_send_up(ByteView payload, std::size_t type_len, int batch_size,
                             std::optional<double> timeout = 3.0, int total = 1);
    /// Nothing to open: the link is open from construction on.
    void open();
    /// Closes the link once the calls under way have left; may be called any
    /// number of times. Board objects with links of their own close them too.
    virtual void close();
    /// Sets the logger's level by name (any case) and logs
    /// "Log level successfully updated to: {NAME}"; ValueError
    /// "Invalid Log Level: {name}" for an unknown name. Returns true.
    bool setLogLevel(std::string_view log_level = "DEBUG");

    std::string host;
    std::string version;
    int n_channels = 0;
    double srate = 0;
    /// Duration of one FPGA clock in seconds.
    double clock = 0;
    LoggerPtr logger;
    double delay = 0;
    std::string socket_type;
    /// Board MAC text as configured ("v9" and capture-link boards).
    std::optional<std::string> host_mac;
    /// Board MAC bytes ("v9" boards).
    std::optional<MacBytes> src_mac_v9;
    /// Host interface that reaches the board ("v9", RPC-link and capture-link boards).
    std::optional<std::string> netif;
    /// Local IPv4 address the UDP link binds ("v9" and UDP-link boards).
    std::optional<std::string> netif_ip;
    /// Board address: IPv4 text on UDP links, MAC bytes on the frame links.
    std::variant<std::string, MacBytes> dst;
    /// Local UDP port ("v9" and UDP-link boards).
    std::optional<int> port;
    /// The board's one link.
    std::unique_ptr<Link> _sock;
    /// The keywords this board was given, with its logger filled in; handed to
    /// the RPC and capture links (without netif).
    BoardOptions kwargs;

protected:
    /// Holds one call of the board object from its first step to its last:
    /// every operation of a derived board object that uses the board or its
    /// builders takes one first, so that close() returns only once it has
    /// left. A call that comes once close() has begun is held all the same and
    /// runs as on a closed board: its sends are logged as failed, its other
    /// board calls raise ConnectionError "<link> is closed". Work that a call
    /// hands to other threads takes one there too.
    [[nodiscard]] support::CallGate::Pass enterCall() const noexcept { return calls_.tryEnter(); }
    /// Stops taking calls; when calls are under way runs `wake`, which must end
    /// every wait of theirs on the board (close the links), and returns once
    /// they have left. From inside a call it runs `wake` and returns at once.
    void closeCalls(const std::function<void()>& wake);
    /// True once close() has begun. A board object that calls a link itself
    /// rather than through this base checks it first, so that a call coming
    /// while close() runs never waits in a link that is not closed yet.
    bool closing() const noexcept { return calls_.closing(); }

private:
    // ConnectionError "<link> is closed", as the closed link raises it.
    [[noreturn]] void raiseClosed() const;

    // The calls under way, which close() waits for.
    support::CallGate calls_{"BoardDriver"};
};

}  // namespace selka::infrastructure
