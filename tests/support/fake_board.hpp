#pragma once
// A fake board on loopback UDP: binds 127.0.0.1 (or another loopback address)
// on an ephemeral port, records every datagram it receives and answers by a
// rule the test gives. Runs on its own thread; stops in its destructor.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/bytes.hpp"

namespace selka::testing {

/// One datagram the fake board sends back, after waiting `delay`.
struct Reply {
    Bytes data;
    std::chrono::milliseconds delay{0};
};

/// Received datagram with the sender's port.
struct Datagram {
    Bytes data;
    std::uint16_t from_port = 0;
};

class FakeBoard {
public:
    /// Decides the replies to one received datagram; they go back to its sender.
    using Rule = std::function<std::vector<Reply>(ByteView datagram)>;

    explicit FakeBoard(Rule rule = {}, std::string address = "127.0.0.1", std::uint16_t port = 0);
    FakeBoard(const FakeBoard&) = delete;
    FakeBoard& operator=(const FakeBoard&) = delete;
    ~FakeBoard();

    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }

    /// Everything received so far, in arrival order.
    std::vector<Datagram> received() const;
    /// Waits until at least `n` datagrams have arrived; false on time-out.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    /// Sends a datagram from the board's socket (unsolicited or late replies).
    void send_to(const std::string& ip, std::uint16_t port, ByteView data) const;

private:
    void serve(std::stop_token stop);

    Rule rule_;
    std::string address_;
    std::uint16_t port_ = 0;
    int fd_ = -1;
    int wake_ = -1;
    mutable std::mutex mu_;
    mutable std::condition_variable_any cv_;
    std::vector<Datagram> received_;
    std::jthread thread_;
};

/// A bound UDP socket on a loopback address that is not the board (replies from strangers).
class UdpPeer {
public:
    explicit UdpPeer(std::string address = "127.0.0.2");
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    ~UdpPeer();
    std::uint16_t port() const { return port_; }
    void send_to(const std::string& ip, std::uint16_t port, ByteView data) const;

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace selka::testing
