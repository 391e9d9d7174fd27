#pragma once
// Client side of the host interpreter's manager protocol: messages framed by a
// 4-byte big-endian length, a key handshake in both directions, pickled
// requests (ident, method, args, kwds) and replies (kind, result).
//
// Every read and write runs against a deadline; a connection whose exchange
// failed half-way is not used again. A proxy's close() cuts its waits short.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.hpp"
#include "support/callgate.hpp"
#include "wire/pickle.hpp"

namespace selka::wire::manager {

using Clock = std::chrono::steady_clock;

/// Longest message accepted from the peer.
inline constexpr std::size_t kMaxMessage = 64u << 20;
/// Longest handshake message accepted from the peer.
inline constexpr std::size_t kMaxHandshake = 256;

/// The answer to the key challenge `message` (what follows "#CHALLENGE#"):
/// HMAC in the digest the message names in a "{name}" prefix (md5, sha256,
/// sha384, sha3_256, sha3_384), answered as "{name}" and the MAC of the whole
/// message; without a prefix the bare HMAC-MD5 of the message.
Bytes answerChallenge(ByteView authkey, ByteView message);
/// True when `response` proves the key for our challenge `message`: a
/// "{name}"-prefixed MAC in a known digest, or a bare HMAC-MD5.
bool checkAnswer(ByteView authkey, ByteView message, ByteView response);

/// A peer's reply: its kind ("#RETURN", "#ERROR", "#TRACEBACK", ...) and value.
struct Reply {
    std::string kind;
    pickle::Value result;
};

/// Decodes a reply message. ValueError when it is no (kind, result) pair.
Reply decodeReply(ByteView message);

/// The text of an error the peer sent: for an error record the message of
/// the exception (empty without arguments), for a traceback its text.
std::string errorText(const Reply& reply);

/// Raises the error a non-"#RETURN" reply stands for (RemoteError naming it).
[[noreturn]] void raiseReply(const Reply& reply);

/// One authenticated connection to a manager.
class Connection {
public:
    /// Connects to `host`:`port` (IPv4 text) and runs the handshake with
    /// `authkey`, both ways. ConnectionError when either side's proof fails,
    /// TimeoutError at the deadline, std::system_error for socket failures.
    /// `wake`: a descriptor (an event) that the waits of the handshake watch
    /// besides the deadline; once it is readable, they end with
    /// ConnectionError "the wait for the manager was cut short". Afterwards
    /// shutdown() ends the connection's waits.
    Connection(const std::string& host, int port, ByteView authkey, Clock::time_point deadline, int wake = -1);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    /// Sends one framed message.
    void sendMessage(ByteView message, Clock::time_point deadline);
    /// Receives one framed message of at most `limit` bytes (ValueError above);
    /// its room grows as its bytes arrive.
    Bytes recvMessage(Clock::time_point deadline, std::size_t limit = kMaxMessage);
    /// Sends the request (ident, method, args, kwds) and returns the reply;
    /// `args` is a tuple, `kwds` a dict. `sent`, when given, becomes true once
    /// the whole request has left, so that the manager may have acted on it.
    Reply request(const pickle::Value& ident, std::string_view method, const pickle::Value& args,
                  const pickle::Value& kwds, Clock::time_point deadline, bool* sent = nullptr);
    /// Shuts the socket down from another thread: a read or write under way,
    /// and every later one, fails at once. The descriptor stays open.
    void shutdown() noexcept;

private:
    void writeAll(const std::uint8_t* data, std::size_t n, Clock::time_point deadline);
    void readAll(std::uint8_t* data, std::size_t n, Clock::time_point deadline);
    void wait(short events, Clock::time_point deadline);
    void setTimeout(int option, Clock::time_point deadline);
    static constexpr std::size_t kReadChunk = 4096;
    /// Room taken for a message before more of it has arrived.
    static constexpr std::size_t kFirstRoom = 1u << 20;
    int fd_ = -1;
    int wake_ = -1;
    // False while the connection is made (waits poll), true once it is.
    bool blocking_ = false;
    Bytes in_;
    std::size_t inPos_ = 0;
    std::int64_t rcvTimeout_ = 0, sndTimeout_ = 0;
};

/// A shared object of the manager (a proxy): its own connection, made on
/// first use, and a turn, so that calls from several threads take turns on
/// that object without waiting for other proxies. Every wait of a call (its
/// turn included) ends at the call's deadline, and close() cuts it short. The
/// manager's reference is dropped again when the proxy goes.
class Proxy {
public:
    Proxy(std::string host, int port, Bytes authkey, std::string ident);
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;
    /// Closes, then gives the manager's reference back (within 1 s).
    ~Proxy();

    /// Calls `method` on the shared object; the connection is dropped (and
    /// made anew by the next call) when the exchange does not complete.
    /// TimeoutError "timed out" at the deadline; ConnectionError "manager
    /// proxy is closed" once the proxy is closed or when close() ends the call.
    /// `sent`, when given, tells whether the request left whole (see
    /// Connection::request); it is set also when the call fails.
    Reply call(std::string_view method, const pickle::Value& args, const pickle::Value& kwds,
               Clock::time_point deadline, bool* sent = nullptr);
    /// Wakes the calls under way, returns once they have left and drops the
    /// connection; harmless when already closed.
    void close();
    const std::string& ident() const { return ident_; }

private:
    void dropConnection() noexcept;

    std::string host_;
    int port_;
    Bytes authkey_;
    std::string ident_;
    int wake_ = -1;
    std::unique_ptr<Connection> conn_;
    // The connection that close() shuts down, once it is made.
    std::mutex liveMu_;
    Connection* live_ = nullptr;
    support::CallGate gate_{"manager proxy"};
    support::Turn turn_{gate_};
};

/// Calls a function of the manager itself ("dummy", "create", "decref", ...)
/// on a connection of its own, as the protocol wants, and returns its result;
/// raises for any other reply than "#RETURN".
pickle::Value serverCall(const std::string& host, int port, ByteView authkey, std::string_view function,
                         std::vector<pickle::Value> args, Clock::time_point deadline);

}  // namespace selka::wire::manager
