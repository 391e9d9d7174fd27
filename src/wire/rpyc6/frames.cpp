// Frames and messages: a frame's header, data and line feed with optional zlib
// compression, unframing under the bounds, and a message's (seq, payload).
#include "wire/rpyc6/frames.hpp"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "wire/rpyc6/brine.hpp"
#include "wire/rpyc6/detail.hpp"

namespace selka::wire::rpyc6 {

using namespace detail;

// Builds and takes apart the frames that carry messages on the socket. frame() writes a four-byte
// big-endian length, a flag byte (1 when the data is zlib-compressed at level 1), the data and a
// line feed: six bytes around the data. unframe() reverses this on the reading buffer, inflating
// within max_decompressed, and erases the frame; peekFrame() reads only a frame's header and first
// data byte and leaves it in place. parseMessage() then splits an unframed body into its type byte
// and a brine (seq, payload) tuple.
Bytes frame(ByteView data, bool compress) {
    Bytes body;
    if (compress) {
        uLongf n = compressBound(static_cast<uLong>(data.size()));
        body.resize(n);
        if (compress2(body.data(), &n, data.data(), static_cast<uLong>(data.size()), 1) != Z_OK)
            throw ValueError("compression failed");
        body.resize(n);
    }
    ByteView sent = compress ? ByteView(body) : data;  // no copy of data sent as it is
    Bytes out;
    out.reserve(sent.size() + 6);
    putU32(out, static_cast<std::uint32_t>(sent.size()));
    out.push_back(compress ? 1 : 0);
    out.insert(out.end(), sent.begin(), sent.end());
    out.push_back('\n');
    return out;
}

namespace {
// Inflates in 16 KiB chunks and checks the running total before each chunk is appended, so the
// output never grows past `limit`, however far a small frame would expand.
Bytes inflateBounded(ByteView in, std::size_t limit) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw ValueError("zlib unavailable");
    Bytes out;
    std::uint8_t chunk[16384];
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    int rc;
    do {
        zs.next_out = chunk;
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            throw ValueError("invalid compressed frame");
        }
        std::size_t got = sizeof chunk - zs.avail_out;
        if (out.size() + got > limit) {
            inflateEnd(&zs);
            throw ValueError("compressed frame too large once decompressed");
        }
        out.insert(out.end(), chunk, chunk + got);
        // A pass that produced nothing with all input used while the stream is still open means
        // the stream was cut short.
        if (rc == Z_OK && zs.avail_in == 0 && got == 0) {
            inflateEnd(&zs);
            throw ValueError("truncated compressed frame");
        }
    } while (rc != Z_STREAM_END);
    bool trailing = zs.avail_in != 0;
    inflateEnd(&zs);
    if (trailing) throw ValueError("data after the compressed stream");
    return out;
}
}  // namespace

// Example: 00 00 00 03 00 'a' 'b' 'c' '\n' has len 3 and needs len + 6 = 9 bytes. The length and
// flag are checked once five bytes are in, so an oversized frame is refused before its body is
// buffered.
bool unframe(Bytes& buf, Bytes& data, const Config& bounds) {
    if (buf.size() < 5) return false;
    std::size_t len = (std::size_t{buf[0]} << 24) | (std::size_t{buf[1]} << 16) | (std::size_t{buf[2]} << 8) | buf[3];
    std::uint8_t flag = buf[4];
    if (len > bounds.max_frame) throw ValueError(fmt::format("frame of {} bytes exceeds the limit", len));
    if (flag > 1) throw ValueError("invalid compression flag");
    if (buf.size() < len + 6) return false;
    if (buf[5 + len] != '\n') throw ValueError("frame does not end with a line feed");
    ByteView body(buf.data() + 5, len);
    if (flag)
        data = inflateBounded(body, bounds.max_decompressed);
    else
        data.assign(body.begin(), body.end());
    // Erased only after the body was copied or inflated, so any throw above leaves the buffer
    // untouched.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len + 6));
    return true;
}

std::size_t peekFrame(const Bytes& buf, std::size_t at, int& type, const Config& bounds) {
    if (buf.size() < at + 5) return 0;
    const std::uint8_t* h = buf.data() + at;
    std::size_t len = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
    if (len > bounds.max_frame) throw ValueError(fmt::format("frame of {} bytes exceeds the limit", len));
    if (h[4] > 1) throw ValueError("invalid compression flag");
    if (buf.size() - at < len + 6) return 0;
    type = -1;
    if (!h[4]) {
        if (len) type = h[5];
        return len + 6;
    }
    // One byte of the decompressed data; the frame is checked whole when it is taken.
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw ValueError("zlib unavailable");
    std::uint8_t first = 0;
    zs.next_in = const_cast<Bytef*>(h + 5);
    zs.avail_in = static_cast<uInt>(len);
    zs.next_out = &first;
    zs.avail_out = 1;
    // Stops at stream end, on an error, or when a pass took no input without filling the byte. A
    // stream that yields no first byte leaves `type` at -1 instead of looping.
    while (zs.avail_out) {
        const uInt before = zs.avail_in;
        int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR) || (zs.avail_out && zs.avail_in == before)) break;
    }
    if (!zs.avail_out) type = first;
    inflateEnd(&zs);
    return len + 6;
}

// The type must lie from msg::REQUEST to msg::EXCEPTION. The rest is loaded under the configured
// depth, digit and memory bounds and must be a two-item tuple whose first item is an int64.
Message parseMessage(ByteView data, const Config& bounds) {
    if (data.empty()) throw ValueError("empty message");
    Message m;
    m.type = data[0];
    if (m.type < msg::REQUEST || m.type > msg::EXCEPTION) throw ValueError(fmt::format("invalid message type {}", m.type));
    PyValue body = brine::load(data.subspan(1), bounds.max_depth, bounds.max_int_digits, bounds.max_message_memory);
    auto t = std::get_if<PyTuple>(&body.v);
    if (!t || t->items.size() != 2 || !t->items[0].get_if<std::int64_t>())
        throw ValueError("a message must hold (seq, payload)");
    m.seq = *t->items[0].get_if<std::int64_t>();
    m.payload = std::move(t->items[1]);  // no second copy of what the message built
    return m;
}

}  // namespace selka::wire::rpyc6
