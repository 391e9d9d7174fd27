#pragma once
// The protocol's message kinds and request handlers, and a connection's
// options with the bounds on what the service may send.
#include <cstddef>

namespace selka::wire::rpyc6 {

/// Connection options and bounds on what the service may send.
struct Config {
    bool allow_public_attrs = true;
    bool allow_pickle = true;
    /// Seconds a synchronous request waits for its reply.
    double sync_request_timeout = 30.0;
    /// Largest frame length accepted, and largest size a compressed frame may
    /// decompress to.
    std::size_t max_frame = 64u << 20;
    std::size_t max_decompressed = 256u << 20;
    /// Deepest nesting of tuples in a message, and most digits of an integer.
    std::size_t max_depth = 64;
    std::size_t max_int_digits = 4300;
    /// Most memory one message may build once read, in bytes: every value at
    /// its size in memory (a tuple's items counted when its length is read,
    /// before any item), text, bytes and digits at their length. A few
    /// compressed kilobytes may claim millions of values; past this bound the
    /// message is refused (the connection closes with ConnectionError). The
    /// default matches the largest frame and the pickle reader's bound.
    std::size_t max_message_memory = 64u << 20;
    /// Frames longer than this are sent compressed.
    std::size_t compression_threshold = 3000;
};

/// Message kinds and request handlers of the protocol.
namespace msg {
inline constexpr int REQUEST = 1, REPLY = 2, EXCEPTION = 3;
}
namespace handle {
inline constexpr int PING = 1, CLOSE = 2, GETROOT = 3, GETATTR = 4, DELATTR = 5, SETATTR = 6, CALL = 7,
                     CALLATTR = 8, REPR = 9, STR = 10, CMP = 11, HASH = 12, DIR = 13, PICKLE = 14, DEL = 15,
                     INSPECT = 16, BUFFITER = 17, OLDSLICING = 18, CTXEXIT = 19, INSTANCECHECK = 20;
}

}  // namespace selka::wire::rpyc6
