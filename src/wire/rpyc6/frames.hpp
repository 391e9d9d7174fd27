#pragma once
// Frames on the socket and the messages they carry: framing, bounded
// unframing with decompression, and a message split into type, sequence
// number and payload.
#include <cstddef>
#include <cstdint>

#include "support/bytes.hpp"
#include "wire/rpyc6/protocol.hpp"
#include "wire/rpyc6/value.hpp"

namespace selka::wire::rpyc6 {

/// One frame: header, data and "\n". `compress` zlib-compresses the data.
Bytes frame(ByteView data, bool compress);
/// Splits the first whole frame off `buf` (nullopt-like: false when more bytes
/// are needed), decompressing it. ValueError on a malformed frame or one
/// beyond the bounds.
bool unframe(Bytes& buf, Bytes& data, const Config& bounds);
/// The whole frame that starts `at` bytes into `buf`, left in place: its
/// length on the socket (0 when more bytes are needed), and in `type` the
/// first byte of its data (the message type; -1 for empty data), found without
/// decompressing the rest. ValueError on a malformed header.
std::size_t peekFrame(const Bytes& buf, std::size_t at, int& type, const Config& bounds);
/// Splits one message into its type and (seq, payload); ValueError when malformed.
struct Message {
    int type = 0;
    std::int64_t seq = 0;
    PyValue payload;
};
Message parseMessage(ByteView data, const Config& bounds);

}  // namespace selka::wire::rpyc6
