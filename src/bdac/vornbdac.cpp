/*
 * Drives a current-protocol bias DAC board. Channel setters pass each request to the BDACEditor
 * and then call play, which compiles, sends memory packets when a table was built, and then sends
 * the registry command. readback writes the readback fields of the reset builder, sends that
 * request and decodes the status reply: byte 0 becomes the version and bytes 1..4 the count. Each
 * public entry takes enterCall() first and holds its result for the whole body.
 */
#include "bdac/vornbdac.hpp"

#include <fmt/format.h>

#include <utility>

#include "support/errors.hpp"


namespace selka::bdac {

// The single quote alone switches to double quotes. Backslash, tab, newline and return get their
// escapes, and printable ASCII stays as it is. Any other byte becomes \x plus two lowercase hex
// digits, so 0x06 gives b'\x06' and 0x41 gives b'A'.
std::string byteRepr(std::uint8_t b) {
    if (b == 0x27) return "b\"'\"";
    std::string body;
    if (b == '\\') body = "\\\\";
    else if (b == '\t') body = "\\t";
    else if (b == '\n') body = "\\n";
    else if (b == '\r') body = "\\r";
    else if (b >= 0x20 && b <= 0x7E) body = std::string(1, static_cast<char>(b));
    else body = fmt::format("\\x{:02x}", b);
    return "b'" + body + "'";
}

namespace {
void checkStatusLength(ByteView reply) {
    if (reply.size() < 5)
        throw ValueError(fmt::format("a status reply holds at least 5 bytes, not {}", reply.size()));
}
}  // namespace

BdacReadback decodeStatus(ByteView r, bool decimal_version) {
    checkStatusLength(r);
    // Bytes 1..4 are read little-endian as an unsigned value: 01 02 00 00 gives 1 + 2*256 = 513.
    // Widening each byte to int64 first keeps byte 4, shifted by 24, from turning negative.
    const std::int64_t count = static_cast<std::int64_t>(r[1]) | static_cast<std::int64_t>(r[2]) << 8 |
                               static_cast<std::int64_t>(r[3]) << 16 | static_cast<std::int64_t>(r[4]) << 24;
    // With decimal_version true (the RPC path), byte 6 gives "6"; otherwise it gives b'\x06'.
    return BdacReadback{.version = decimal_version ? std::to_string(r[0]) : byteRepr(r[0]), .count = count};
}

BdacReadback decodeStatusOld(ByteView r) {
    checkStatusLength(r);
    // Unlike decodeStatus, count stays as the four raw bytes in the order they came.
    return BdacReadback{.version = static_cast<std::int64_t>(r[0]), .count = Bytes(r.begin() + 1, r.begin() + 5)};
}

vornbdac::vornbdac(std::string host, const infrastructure::BoardOptions& kwargs)
    : BoardDriver(std::move(host), kwargs), _bdac(kwargs) {}

void vornbdac::memory() {
    const auto call = enterCall();
    // One send and one log line go out per packet, in the order the editor yields them.
    for (const Bytes& packet : _bdac.memroyContentIter()) {
        send(packet);
        logger->info(fmt::format("Send memory option to {}", host));
    }
}

void vornbdac::reg() {
    const auto call = enterCall();
    send(_bdac.getRegistryContent());
    logger->info(fmt::format("Send registry option to {}", host));
}

void vornbdac::reset() {
    const auto call = enterCall();
    _bdac.bdac_reset.setReset();
    send(_bdac.getResetContent());
    logger->info(fmt::format("Send reset option to {}", host));
}

std::optional<BdacReadback> vornbdac::readback(const FieldValue& readback_mode, const FieldValue& readback_cycles,
                                               std::optional<double> timeout) {
    const auto call = enterCall();
    // Both fields are written into a copy first: a refused value leaves the
    // builder as it was and sends nothing.
    BDACReset next = _bdac.bdac_reset;
    next.setReadback(readback_mode);
    next.setNumofcycles(readback_cycles);
    _bdac.bdac_reset = std::move(next);
    const Bytes request = _bdac.getResetContent();
    // The link the board holds decides: a "v9" board has a UDP link whatever
    // its configured link type says.
    if (get_sock().link_name() == "RPCLink") {
        // One exchange carries the request and at most one reply; a zero count or an empty reply
        // list means no status.
        auto [replies, count] = recv_send_up(request, kStatusLen, 1);
        if (count == 0 || replies.empty()) return std::nullopt;
        return decodeStatus(replies.front(), true);
    }
    // Other links use a plain send, then wait up to `timeout` for kStatusLen bytes.
    send(request);
    const auto reply = recv(kStatusLen, timeout);
    if (!reply) return std::nullopt;
    return decodeStatus(*reply, false);
}

void vornbdac::play() {
    const auto call = enterCall();
    // Memory packets go before the registry command, and only when compile built a table; the
    // registry command is sent either way.
    if (_bdac.compile()) memory();
    reg();
}

// Forwards to reset(), which takes its own enterCall guard.
void vornbdac::resetBDAC() { reset(); }

void vornbdac::setOutput(ExactInt channel, bool output) {
    const auto call = enterCall();
    _bdac.setOutput(channel, output);
    // Each setter edits the editor and then plays at once, so every accepted change sends at least
    // the registry command; if the editor throws, play is never reached.
    play();
}

void vornbdac::setBias(ExactInt channel, double bias) {
    const auto call = enterCall();
    _bdac.setBias(channel, bias);
    play();
}

void vornbdac::setDynamicBias(ExactInt channel, const std::vector<double>& biases, const std::vector<double>& timeLens,
                              ExactInt trigger_times) {
    const auto call = enterCall();
    _bdac.setDynamicBias(channel, biases, timeLens, trigger_times);
    play();
}

void vornbdac::setRunMode(ExactInt channel, ExactInt mode) {
    const auto call = enterCall();
    _bdac.setMode(channel, mode);
    play();
}

}  // namespace selka::bdac
