#pragma once
// A fake "v5" digitizer on loopback UDP: a FakeBoard whose rule answers the
// status requests it is told to answer and delivers each demodulated capture
// (set up by the demodulation command of channel 5) as scripted: every result
// packet, fewer of them, none, or all of them late.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "support/fake_board.hpp"

namespace selka::testing {

class FakeDigitizer {
public:
    /// How one capture is answered: `packets` result packets (-1: one per
    /// trigger), sent `delay` after its set-up.
    struct Capture {
        std::int64_t packets = -1;
        std::chrono::milliseconds delay{0};
    };

    /// Value of result element v (in the board's order: window, frequency
    /// slot, channel, I or Q) in the packet of trigger m.
    static std::int16_t value(std::int64_t m, std::int64_t v) { return static_cast<std::int16_t>(v + 37 * m); }

    /// `answers(n)`: whether the n-th status request (counting from 1) gets its 72-byte reply.
    explicit FakeDigitizer(std::function<bool(int)> answers = [](int) { return true; },
                           std::vector<Capture> script = {})
        : answers_(std::move(answers)), script_(std::move(script)), board([this](ByteView d) { return rule(d); }) {}

    /// Status requests received so far.
    int readbacks() const { return readbacks_; }
    /// Captures set up so far.
    int captures() const { return captures_; }

private:
    std::vector<Reply> rule(ByteView d) {
        if (d.size() == 58 && d[2] == 0 && d[3] == 0) {  // status request behind two zero bytes
            const int n = ++readbacks_;
            if (answers_(n)) return {{Bytes(72, 0x5a)}};
            return {};
        }
        if (d.size() != 71 || d[2] != 5 || d[0] != 5) return {};
        const int n = captures_++;
        const Capture c = n < static_cast<int>(script_.size()) ? script_[static_cast<std::size_t>(n)] : Capture{};
        const std::int64_t M = std::int64_t{d[10]} << 24 | std::int64_t{d[11]} << 16 | std::int64_t{d[12]} << 8 | d[13];
        const std::int64_t windows = d[14];
        const std::int64_t count = c.packets < 0 ? M : c.packets;
        std::vector<Reply> out;
        for (std::int64_t m = 0; m < count; ++m) {
            Bytes p(static_cast<std::size_t>(windows * 8 * 16 * 4 + 66), 0);
            for (std::int64_t v = 0; v < windows * 16 * 8 * 2; ++v) {
                const auto x = static_cast<std::uint16_t>(value(m, v));
                p[static_cast<std::size_t>(2 + 2 * v)] = static_cast<std::uint8_t>(x >> 8);
                p[static_cast<std::size_t>(3 + 2 * v)] = static_cast<std::uint8_t>(x);
            }
            out.push_back({std::move(p), m == 0 ? c.delay : std::chrono::milliseconds{0}});
        }
        return out;
    }

    std::function<bool(int)> answers_;
    std::vector<Capture> script_;
    std::atomic<int> readbacks_ = 0, captures_ = 0;

public:
    FakeBoard board;  // declared last: its thread stops before the script goes
};

}  // namespace selka::testing
