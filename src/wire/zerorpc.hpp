#pragma once
// Client of the zerorpc protocol on a ZeroMQ DEALER socket. A call is one
// event, msgpack [header {message_id, v: 3}, name, args], sent as the frames
// ['', event]; the answer is the "OK" (args [result]) or "ERR" (args [name,
// message, traceback]) event whose header's response_to names the call.
// Heartbeats ("_zpc_hb") and answers to other calls are passed over.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.hpp"
#include "support/callgate.hpp"
#include "wire/pickle.hpp"

namespace selka::wire::zerorpc {

/// Largest event accepted from the peer.
inline constexpr std::size_t kMaxEvent = 1u << 20;
/// Most events the client holds unread (answers to calls that gave up, events
/// nobody asked for); past them the service is held back, so a service cannot
/// make the client keep more than this many events of kMaxEvent bytes.
inline constexpr int kMaxQueuedEvents = 16;
/// Most memory a decoded event may take: each value at its size in memory,
/// text and bytes at their length. An event of a megabyte of small items
/// would otherwise build over a hundred megabytes.
inline constexpr std::size_t kMaxEventMemory = 8u << 20;

/// A decoded event. Values are held as pickle::Value (nil None, str str,
/// bin bytes, array list, map dict; integers must fit 64 bits signed).
struct Event {
    /// The header's message_id and response_to, as their raw bytes (str or bin).
    Bytes message_id;
    std::optional<Bytes> response_to;
    std::string name;
    /// The event's arguments; an array becomes a list.
    pickle::Value args;
};

/// Encodes a request event with protocol version 3. Bytes travel as bin, text as str.
Bytes encodeEvent(std::string_view message_id, std::string_view name, const std::vector<pickle::Value>& args);
/// Encodes any event (the peer side in tests); `response_to` goes into the header when given.
Bytes encodeEvent(std::string_view message_id, const std::optional<std::string>& response_to, std::string_view name,
                  const pickle::Value& args);
/// Decodes one event. ValueError for anything but a well-formed event within
/// the bounds (size, memory, nesting, element counts), before anything past
/// them is built.
Event decodeEvent(ByteView data);

/// One connected client. Calls from several threads take turns on the socket;
/// the client owns its ZeroMQ context. Every wait of a call (its turn, the
/// send, the answer) ends at the call's time-out, and close() cuts it short.
class Client {
public:
    /// Connects to `endpoint` ("tcp://host:port"); the connection itself is
    /// made in the background, as ZeroMQ does.
    explicit Client(const std::string& endpoint);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    /// Closes first.
    ~Client();

    /// Calls `name` with `args` and returns the result of "OK". RemoteError
    /// for "ERR", TimeoutError when no answer comes within `timeout` (one
    /// longer than the clock holds waits without end; ValueError for a
    /// negative one), ConnectionError "RPC client is closed" once the client
    /// is closed or when close() ends the call.
    pickle::Value call(std::string_view name, const std::vector<pickle::Value>& args,
                       std::chrono::milliseconds timeout);
    /// Wakes the calls under way, returns once they have left and closes the
    /// socket; harmless when already closed. From inside a call (none of the
    /// client's own, but a caller's callback) it does not wait for that call.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    support::CallGate gate_{"RPC client"};
    support::Turn turn_{gate_};
    std::string idPrefix_;
    std::uint64_t counter_ = 0;
};

}  // namespace selka::wire::zerorpc
