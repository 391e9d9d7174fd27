/*
 * Builds a board driver from a host name. It reads the version, channel count, sample rate, clock,
 * delay and socket type from configuration and sets up a logger. makeLink then picks and builds a
 * UDP, RPC or pcap link and records the addresses and interface it used on the driver. Each board
 * call passes through the calls_ gate, so close() can refuse new calls and wake the blocked ones
 * by closing the link. send logs its failures, while the other calls let them propagate.
 */
#include "infrastructure/boarddriver.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "infrastructure/config.hpp"
#include "support/errors.hpp"
#include "infrastructure/netif.hpp"
#include "infrastructure/pcaplink.hpp"
#include "infrastructure/rpclink.hpp"
#include "infrastructure/udplink.hpp"

namespace selka::infrastructure {

namespace {

constexpr const char* kNoNetif = "需要配置网络接口mac地址";
constexpr const char* kNoNetifIp = "需要配置本地网络接口ip地址";

std::string unknownBoard(const std::string& host) { return "无法识别的设备名：" + host; }

std::string requireMac(const std::string& host) {
    auto mac = QueryHostMac(host);
    if (!mac) throw ValueError(unknownBoard(host));
    return *mac;
}

// A configured value is preferred over the keyword; with neither, ValueError carries the given
// message.
std::string orKeyword(std::optional<std::string> configured, const std::optional<std::string>& keyword,
                      const char* failure) {
    if (configured) return *configured;
    if (keyword) return *keyword;
    throw ValueError(failure);
}

std::unique_ptr<Link> udpLink(BoardDriver& b) {
    // The port is checked before the IP, so a host missing both raises TypeError; netif_ip must
    // already be set, which both callers ensure through orKeyword.
    auto ip = QueryHostIp(b.host);
    b.port = QueryHostPort(b.host);
    // No port is no integer to bind; a missing board address is refused here
    // rather than at the first send.
    if (!b.port) throw TypeError("int() argument must be a string, a bytes-like object or a number, not 'NoneType'");
    if (!ip) throw ValueError(fmt::format("no IPv4 address configured for {}", b.host));
    b.dst = *ip;
    return std::make_unique<UDPLink>(*ip, *b.port, *b.netif_ip);
}

// The one place where a board's link is chosen and built.
std::unique_ptr<Link> makeLink(BoardDriver& b) {
    // v9 overrides socket_type: it always uses UDP, yet it still requires a host MAC and an
    // interface name.
    if (b.version == "v9") {
        b.host_mac = requireMac(b.host);
        b.src_mac_v9 = Mac2Byte(*b.host_mac);
        b.netif = orKeyword(GetNetif(), b.kwargs.netif, kNoNetif);
        b.netif_ip = orKeyword(GetNetifIP(), b.kwargs.netif_ip, kNoNetifIp);
        return udpLink(b);
    }
    if (b.socket_type == "udplink") {
        // v7 takes the interface IP configured for the host; other versions take the global one.
        b.netif_ip = orKeyword(b.version == "v7" ? QueryHostNetIfaceIP(b.host) : GetNetifIP(), b.kwargs.netif_ip,
                               kNoNetifIp);
        return udpLink(b);
    }
    // A copy, so the driver's own kwargs keep netif; it also carries the driver's logger, so the
    // link reuses it.
    BoardOptions linkKwargs = b.kwargs;
    linkKwargs.netif.reset();  // the interface reaches the link once, as its own argument
    if (b.socket_type == "rpclink") {
        b.dst = Mac2Byte(requireMac(b.host));
        b.netif = orKeyword(GetNetif(), b.kwargs.netif, kNoNetif);
        return std::make_unique<RPCLink>(std::get<MacBytes>(b.dst), b.netif, linkKwargs);
    }
    b.host_mac = requireMac(b.host);
    b.dst = Mac2Byte(*b.host_mac);
    // v8 uses only the host's interface and may end up with none; v5 falls back to the global one;
    // the other versions also accept the keyword and refuse when nothing is found.
    if (b.version == "v8") {
        b.netif = QueryHostNetIface(b.host);
    } else if (b.version == "v5") {
        b.netif = QueryHostNetIface(b.host);
        if (!b.netif) b.netif = GetNetif();
    } else {
        auto configured = QueryHostNetIface(b.host);
        if (!configured) configured = GetNetif();
        b.netif = orKeyword(configured, b.kwargs.netif, kNoNetif);
    }
    linkKwargs.host_mac = b.host_mac;
    auto link = std::make_unique<pcaplink>(std::get<MacBytes>(b.dst), b.netif, linkKwargs);
    // The pcap link is started before it is handed back.
    link->run();
    return link;
}

}  // namespace

BoardDriver::BoardDriver(std::string host_, const BoardOptions& kwargs_) : host(std::move(host_)), kwargs(kwargs_) {
    version = QuerySelkaVersion();
    if (version == "v5") {
        // Defaults are 8 channels at 6.08e9 for v5 and 4 at 2e9 otherwise; clock is the base
        // divided by srate.
        n_channels = QueryHostChannels(host).value_or(8);
        srate = QueryHostSamplerate(host).value_or(6.08e9);
        clock = RFSOC_BASE / srate;
    } else {
        n_channels = QueryHostChannels(host).value_or(4);
        srate = QueryHostSamplerate(host).value_or(2e9);
        clock = LEGECY_BASE / srate;
    }
    logger = kwargs.logger;
    if (!logger) {
        // A logger named after the host, at ERROR unless the options say otherwise.
        auto [created, obtained] = getLogger(host, kwargs.log_level.value_or(LogLevel("ERROR")));
        logger = obtained;
        // An existing logger is accepted only if it has handlers, and a warning is logged.
        if (!created) {
            if (!logger || logger->handlers().empty())
                throw ValueError(fmt::format("Problem creating logger for {}", host));
            logger->warning(fmt::format("Logger for {} already exists", host));
        }
        // Stored so the link built below receives the same logger through its kwargs copy.
        kwargs.logger = logger;
    }
    delay = QueryHostDelay(host).value_or(0.0);
    socket_type = QueryHostSocketType(host);
    // Runs last, because it reads version, socket_type and the completed kwargs.
    _sock = makeLink(*this);
}

BoardDriver::~BoardDriver() {
    try {
        close();
    } catch (...) {
        // A destructor never throws; close() of the links raises nothing in practice.
    }
}

Link& BoardDriver::get_sock() { return *_sock; }

void BoardDriver::test() {
    static constexpr std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '!'};
    send(ByteView(hello, sizeof hello));
}

void BoardDriver::raiseClosed() const {
    throw ConnectionError(fmt::format("{} is closed", _sock ? _sock->link_name() : std::string_view("BoardDriver")));
}

// Each call holds a pass of calls_ from its first step to its last (the log
// line of a failed send included), so that close() returns only once it has
// left; a call refused by a closing board still holds it while it raises.

void BoardDriver::send(ByteView payload, const SendArgs& args) {
    const auto pass = calls_.tryEnter();
    try {
        if (!pass) raiseClosed();
        _sock->send(payload, args);
    } catch (const std::exception& e) {
        // Logged at error and swallowed: the caller cannot tell the send failed.
        logger->error("Send packet to board-" + host + " failed, because of " + e.what());
    }
}

void BoardDriver::blindsend(ByteView payload) {
    const auto pass = calls_.tryEnter();
    if (!pass) raiseClosed();
    // Unlike send, a failure here propagates to the caller.
    _sock->send(payload);
}

std::optional<Bytes> BoardDriver::recv(std::size_t type_len, std::optional<double> timeout) {
    const auto pass = calls_.tryEnter();
    if (!pass) raiseClosed();
    return _sock->recv_by_type(type_len, timeout);
}

BatchResult BoardDriver::recv_batch(std::size_t type_len, int batch_size, std::optional<double> timeout) {
    const auto pass = calls_.tryEnter();
    if (!pass) raiseClosed();
    auto result = _sock->recv_batch_by_type(type_len, batch_size, timeout);
    // A link that receives nothing, such as BaseLink, returns none, which is turned into
    // TypeError.
    if (!result) throw TypeError("cannot unpack non-iterable NoneType object");
    return std::move(*result);
}

BatchResult BoardDriver::recv_send_up(ByteView payload, std::size_t type_len, int batch_size,
                                      std::optional<double> timeout, int total) {
    const auto pass = calls_.tryEnter();
    if (!pass) raiseClosed();
    // Links other than RPC raise AttributeError here before anything is sent.
    return _sock->recv_send(payload, type_len, batch_size, timeout, total);
}

void BoardDriver::open() {}

void BoardDriver::closeCalls(const std::function<void()>& wake) { calls_.close(wake); }

void BoardDriver::close() {
    // Closing the link wakes the calls waiting in it; they then leave the board.
    closeCalls([this] {
        if (_sock) _sock->close();
    });
    if (_sock) _sock->close();  // every time: a link may count its closes
}

bool BoardDriver::setLogLevel(std::string_view log_level) {
    const auto call = enterCall();  // its log line included
    std::string name(log_level);
    // Any case is accepted: "debug" becomes "DEBUG", giving level 10; an unknown name is reported
    // in the caller's spelling.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    int level = 0;
    try {
        level = levelFromName(name);
    } catch (const ValueError&) {
        throw ValueError("Invalid Log Level: " + std::string(log_level));
    }
    logger->setLevel(level);
    // Logged after the change, so raising the level to ERROR drops this INFO confirmation.
    logger->info("Log level successfully updated to: " + name);
    return true;
}

}  // namespace selka::infrastructure
