#pragma once
// A bias DAC board on loopback UDP for the board object and driver tests: the
// fake board answers readback requests of either protocol with a status reply,
// and sent() collects what a board object sent by sending a marker last.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/boarddriver.hpp"
#include "support/bytes.hpp"
#include "infrastructure/config.hpp"
#include "infrastructure/udplink.hpp"
#include "fixtures/fake_board.hpp"
#include "fixtures/log_capture.hpp"

namespace selka::bdactest {

inline const std::string kHost = "bdac-host";
/// One byte that no command of either protocol is: marks the end of a test's traffic.
inline const Bytes kMarker{0xEE};

/// A status reply starting with `head`, zero-filled to 70 bytes.
inline Bytes status(std::initializer_list<std::uint8_t> head) {
    Bytes b(head);
    b.resize(70, 0);
    return b;
}

/// `n` zero bytes after `head`.
inline Bytes cmd(std::initializer_list<std::uint8_t> head, std::size_t n) {
    Bytes b(head);
    b.resize(n, 0);
    return b;
}

class BdacRig {
public:
    BdacRig()
        : fake([this](ByteView d) -> std::vector<testing::Reply> {
              const bool current = d.size() == 7 && d[3] != 0;
              const bool older = d.size() == 86 && d[8] != 0;
              if ((current || older) && answer.load()) {
                  std::lock_guard lock(reply_mu_);
                  return {{.data = reply_}};
              }
              return {};
          }) {}
    ~BdacRig() { infrastructure::resetConfig(); }

    /// Configures kHost for the fake board at board version `version`.
    /// `local_port` 0 lets each link take a port of its own.
    void configure(const std::string& version, const std::string& socket_type = "udplink", int local_port = 0) {
        nlohmann::json host = {{"socket_type", socket_type}, {"ip", "127.0.0.1"},         {"port", local_port},
                               {"mac", "00:1a:2b:3c:4d:5e"},  {"netif_ip", "127.0.0.1"}};
        infrastructure::setConfig(
            {{"version", version}, {"netif", "lo"}, {"netif_ip", "127.0.0.1"}, {"hosts", {{kHost, host}}}});
    }
    /// Points the board object's UDP link at the fake board.
    void aim(infrastructure::BoardDriver& b) const {
        dynamic_cast<infrastructure::UDPLink&>(b.get_sock()).port = fake.port();
    }
    /// Everything `b` sent since the last call, made complete by a marker sent last.
    std::vector<Bytes> sent(infrastructure::BoardDriver& b) {
        b.send(kMarker);
        for (std::size_t n = seen_ + 1;; ++n) {
            if (!fake.wait_for(n)) {
                ADD_FAILURE() << "the marker did not arrive";
                return {};
            }
            const auto got = fake.received();
            if (got.back().data != kMarker) continue;
            std::vector<Bytes> out;
            for (std::size_t i = seen_; i + 1 < got.size(); ++i) out.push_back(got[i].data);
            seen_ = got.size();
            return out;
        }
    }

    /// The next `n` datagrams that arrive, for a board object that can no longer send a marker.
    std::vector<Bytes> arrived(std::size_t n) {
        if (!fake.wait_for(seen_ + n)) ADD_FAILURE() << "fewer datagrams than expected";
        const auto got = fake.received();
        std::vector<Bytes> out;
        for (std::size_t i = seen_; i < got.size(); ++i) out.push_back(got[i].data);
        seen_ = got.size();
        return out;
    }

    /// The status reply the board gives from now on (the board answers on a thread of its own).
    void setReply(Bytes r) {
        std::lock_guard lock(reply_mu_);
        reply_ = std::move(r);
    }

private:
    // Declared before the board, whose thread reads them.
    std::mutex reply_mu_;
    Bytes reply_ = status({0x06, 0x10, 0x27, 0x00, 0x00});

public:
    testing::LogCapture log;
    std::atomic<bool> answer{true};
    testing::FakeBoard fake;

private:
    std::size_t seen_ = 0;
};

/// Hex of each packet, for readable comparisons.
inline std::vector<std::string> hexes(const std::vector<Bytes>& packets) {
    std::vector<std::string> out;
    for (const Bytes& p : packets) out.push_back(toHex(p));
    return out;
}

}  // namespace selka::bdactest
