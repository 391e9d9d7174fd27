/*
 * Converts MAC addresses between text and bytes, and packs and parses the 14-byte Ethernet header
 * (destination, source, big-endian length). Transparent keeps the boards of the given devices and
 * sets or clears their sockets' transparency flag. It also wraps a payload in a relay prefix
 * addressed to the node that QueryTransparent reports, and strips that prefix from replies.
 * Transit sends frames through one socket on a network interface and receives through a second
 * one, splitting each frame into addresses, length field and payload.
 */
#include "infrastructure/transparent.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#if defined(__linux__)
#include <linux/if_packet.h>
#endif

#include <fmt/format.h>

#include "infrastructure/config.hpp"
#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "infrastructure/sockets.hpp"

namespace selka::infrastructure {

namespace {

constexpr const char* kMacFormatError = "无法识别的MAC地址格式";

void put16be(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
}

// One group of a MAC text read as a base-16 integer (surrounding blanks, a
// sign and a "0x" prefix allowed, as the host's integer reader takes them).
std::uint8_t macGroup(std::string_view g) {
    // For example "ff" gives 255, while "100" (256) and "-1" raise OverflowError.
    const std::int64_t v = parseIntText(g, 16);
    if (v < 0) throw OverflowError("can't convert negative int to unsigned");
    if (v > 255) throw OverflowError("int too big to convert");
    return static_cast<std::uint8_t>(v);
}

// Only the length is checked; any six bytes pass.
void checkMac(ByteView mac) {
    if (mac.size() != 6) throw ValueError(kMacFormatError);
}

}  // namespace

// Lower-case hex pairs joined by colons, for any length: {0x0a,0x1b} gives "0a:1b", and an empty
// input gives an empty text.
std::string MacFromBytes(ByteView bytecodes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytecodes.size() * 3);
    for (std::size_t i = 0; i < bytecodes.size(); ++i) {
        if (i) s.push_back(':');
        s.push_back(digits[bytecodes[i] >> 4]);
        s.push_back(digits[bytecodes[i] & 0xF]);
    }
    return s;
}

MacBytes MacToBytes(std::string_view mac) {
    std::array<std::string_view, 6> groups;
    std::size_t n = 0, start = 0;
    for (;;) {
        const auto pos = mac.find(':', start);
        // Checked before storing, so a seventh group is refused; fewer than six, such as
        // "1:2:3:4:5", fail after the loop.
        if (n == groups.size()) throw ValueError(kMacFormatError);
        groups[n++] = mac.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    if (n != groups.size()) throw ValueError(kMacFormatError);
    MacBytes out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = macGroup(groups[i]);
    return out;
}

// For a length of 46, bytes 12 and 13 are 0x00 0x2e.
std::array<std::uint8_t, FRAME_HEADER_LEN> pack_frame_header(ByteView dst, ByteView src, std::size_t length) {
    checkMac(dst);
    checkMac(src);
    if (length > 0xFFFF) throw PackingError("'H' format requires 0 <= number <= 65535");
    std::array<std::uint8_t, FRAME_HEADER_LEN> h{};
    std::copy(dst.begin(), dst.end(), h.begin());
    std::copy(src.begin(), src.end(), h.begin() + 6);
    put16be(h.data() + 12, static_cast<std::uint16_t>(length));
    return h;
}

Bytes ethernet_frame(ByteView dst, ByteView src, ByteView payload) {
    const auto h = pack_frame_header(dst, src, payload.size());
    Bytes frame;
    frame.reserve(h.size() + payload.size());
    frame.insert(frame.end(), h.begin(), h.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The length field is read as it stands and is not compared with the frame's size.
std::optional<FrameHeader> parse_frame_header(ByteView frame) {
    if (frame.size() < FRAME_HEADER_LEN) return std::nullopt;
    FrameHeader h{};
    std::copy(frame.begin(), frame.begin() + 6, h.dst.begin());
    std::copy(frame.begin() + 6, frame.begin() + 12, h.src.begin());
    h.length = static_cast<std::uint16_t>((frame[12] << 8) | frame[13]);
    return h;
}

// A device without a board is skipped.
Transparent::Transparent(DeviceRef device) {
    if (auto* b = device.board()) handles.push_back(b);
}

Transparent::Transparent(const std::vector<DeviceRef>& devices) {
    for (const auto& d : devices)
        if (auto* b = d.board()) handles.push_back(b);
}

Transparent::Transparent(std::initializer_list<DeviceRef> devices) : Transparent(std::vector<DeviceRef>(devices)) {}

// Boards handled before one without host_mac keep the flag already set; a board gets the flag only
// when QueryTransparent returns a node.
void Transparent::enable() {
    for (auto* board : handles) {
        if (!board->host_mac) throw AttributeError("'BoardDriver' object has no attribute 'host_mac'");
        if (QueryTransparent(*board->host_mac)) board->get_sock().transparency = true;
    }
}

void Transparent::disable() {
    for (auto* board : handles) board->get_sock().transparency = false;
}

// Output: header to the node carrying the payload's length, 8 bytes of RLAY_FLAG, two zero bytes,
// ceil(timeout) as 16-bit big-endian, 8 zero bytes, then the payload: 14+8+4+8 = PREFIX_LEN. A
// timeout of 2.3 is written as 00 03. The timeout is checked only after the node lookup.
Bytes Transparent::pack(ByteView dst, ByteView src, ByteView payload, double timeout) {
    checkMac(dst);
    const auto node = QueryTransparent(MacFromBytes(dst));
    if (!node) throw TypeError("type of argument \"mac\" must be str; got NoneType instead");
    const MacBytes nodeMac = MacToBytes(*node);
    const auto header = pack_frame_header(nodeMac, src, payload.size());

    if (std::isnan(timeout)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(timeout)) throw OverflowError("cannot convert float infinity to integer");
    // -0.5 rounds up to -0.0, which passes the negative check and is written as 0.
    const double up = std::ceil(timeout);
    if (up < 0) throw OverflowError("can't convert negative int to unsigned");
    if (up > 0xFFFF) throw OverflowError("int too big to convert");

    Bytes out;
    out.reserve(Transparent::PREFIX_LEN + payload.size());
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), RLAY_FLAG.begin(), RLAY_FLAG.begin() + 8);
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);
    // Fills the last two of the four bytes just pushed.
    put16be(out.data() + out.size() - 2, static_cast<std::uint16_t>(up));
    out.insert(out.end(), 8, 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Entries of PREFIX_LEN bytes or fewer become empty, so the output keeps the count and order of
// the input.
std::vector<Bytes> Transparent::unpack(const std::vector<Bytes>& payload) {
    std::vector<Bytes> out;
    out.reserve(payload.size());
    for (const auto& frame : payload) {
        if (frame.size() <= Transparent::PREFIX_LEN) out.emplace_back();
        else out.emplace_back(frame.begin() + Transparent::PREFIX_LEN, frame.end());
    }
    return out;
}

Transit::Transit(std::string net_interface_)
    : net_interface(std::move(net_interface_)),
      sock_(net_interface, {.name = "Transit"}),
      recvsock_(net_interface, {.name = "Transit"}) {}

Transit::~Transit() { close(); }

void Transit::close() {
    sock_.close();
    recvsock_.close();
}

void Transit::send(ByteView dst, ByteView src, ByteView payload) {
    const auto use = sock_.use();  // first: close() returns only once this call has left
    // The Use is taken before the empty check, so close() waits for this call too.
    if (payload.empty()) return;
    const auto header = pack_frame_header(dst, src, payload.size());
    sock_.send(use, header, payload);
}

Transit::Frame Transit::receive() {
    const auto use = recvsock_.use();  // one Use for every wait of the call
    for (;;) {
        // A read that yields no frame returns nullopt, and the loop waits again.
        if (auto f = receiveBy(use, LinkClock::time_point::max())) return std::move(*f);
    }
}

// A negative timeout becomes 0: one check without waiting.
std::optional<Transit::Frame> Transit::receive(double timeout) {
    const auto use = recvsock_.use();
    // A wait beyond about 30 years is as good as endless; keep the clock in range.
    return receiveBy(use, deadlineAfter(LinkClock::now(), std::max(timeout, 0.0)));
}

std::optional<Transit::Frame> Transit::receiveBy(const SharedSocket::Use& use, LinkClock::time_point deadline) {
    if (!recvsock_.waitReadable(use, deadline)) return std::nullopt;

    std::uint8_t buf[4096];
    sockaddr_ll from{};
    const auto got = recvsock_.read(use, buf, sizeof buf, &from);
    if (!got) return std::nullopt;
    // Clamped so that a reported size above the buffer never reads past it; longer frames keep
    // their first 4096 bytes.
    const std::size_t size = std::min(*got, sizeof buf);
    // Bounds are clamped to what was read: a 10-byte frame gives 10 bytes of addresses and an
    // empty length and payload.
    auto part = [&](std::size_t from_, std::size_t to) {
        from_ = std::min(from_, size);
        to = std::min(to, size);
        return Bytes(buf + from_, buf + to);
    };
    Frame f;
    f.macs = part(0, 12);
    f.length = part(12, 14);
    f.payload = part(14, size);
    // The socket is bound to one interface; naming it from here also works when the
    // caller's thread sits in another network namespace than the socket.
    f.address.ifname = net_interface;
    // Only the protocol is converted from network to host byte order.
    f.address.protocol = ntohs(from.sll_protocol);
    f.address.pkttype = from.sll_pkttype;
    f.address.hatype = from.sll_hatype;
    // The hardware address length is clamped to the size of sll_addr.
    f.address.addr.assign(from.sll_addr, from.sll_addr + std::min<std::size_t>(from.sll_halen, sizeof from.sll_addr));
    return f;
}

}  // namespace selka::infrastructure
