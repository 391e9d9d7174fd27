#pragma once
// One connection to a service: requests, their replies, and the reading that
// also serves the service's callbacks.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "wire/rpyc6/protocol.hpp"
#include "wire/rpyc6/value.hpp"

namespace selka::wire::rpyc6 {

/// One connection to a service. Shared by every thread and every RemoteRef.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    /// Opens a TCP connection (trusted network only: no authentication). The
    /// handshake keeps to the request time-out (TimeoutError "timed out").
    /// ValueError for a negative or NaN sync_request_timeout, before anything
    /// is connected; one longer than the clock holds waits without end.
    static std::shared_ptr<Connection> open(const std::string& host, int port, const Config& config);
    /// Takes over a connected socket; `name` is what its errors call it.
    /// ValueError for options as open() refuses them (the socket is closed).
    static std::shared_ptr<Connection> adopt(int fd, const Config& config,
                                             const std::string& name = "rpyc6 connection");
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Sends a request and waits for its reply; the whole request, its send
    /// included, keeps to the configured time (TimeoutError; ServiceError
    /// for the service's exception).
    PyValue syncRequest(int handler, const PyTuple& args);
    /// Sends a request whose reply is not awaited (read and dropped later).
    void asyncRequest(int handler, const PyTuple& args);
    /// Reads and handles what arrives within `seconds` (replies for waiters,
    /// requests of the service). ConnectionError once the connection is
    /// closed; ValueError for a negative or NaN time-out.
    void serve(double seconds);
    /// Closes the connection: wakes every call inside, waits until none is
    /// left (but the caller's own, when called from inside one), then closes
    /// the socket and lets go of what it held for the service (the values
    /// passed by reference, replies not taken). Later calls raise
    /// ConnectionError naming the connection. Idempotent.
    void close();
    bool closed() const;
    const Config& config() const { return config_; }
    /// Number of local values the service still holds by reference.
    std::size_t localObjects() const;
    /// Number of requests whose reply is still owed, awaited or not. Replies
    /// nobody waits for any more keep a slot each up to a bound; the oldest
    /// past it are forgotten, and their late replies dropped all the same.
    std::size_t pendingRequests() const;

    struct Impl;

private:
    Connection(int fd, const Config& config);
    std::unique_ptr<Impl> impl_;
    Config config_;
    friend class RemoteRef;
};

/// While one lives, every connection the current thread opens or adopts is
/// handed to `seen` before any request goes out on it, so that an owner closed
/// meanwhile can close a connection whose first request (the root's) still
/// waits. Watches nest; the innermost sees the connection. `cut`, when given,
/// is asked every few milliseconds while the thread waits for a connection's
/// handshake: once it answers true (for this watch or an outer one), the
/// connection is given up as one closed by this side (ConnectionError).
class OpenWatch {
public:
    explicit OpenWatch(std::function<void(const std::shared_ptr<Connection>&)> seen,
                       std::function<bool()> cut = {});
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

private:
    friend class Connection;
    std::function<void(const std::shared_ptr<Connection>&)> seen_;
    std::function<bool()> cut_;
    OpenWatch* outer_;
};

}  // namespace selka::wire::rpyc6
