/*
 * Turns canned AWG replies into a FakeBoard rule that picks replies by request length and by a few
 * request bytes. It also builds zero-filled overflow reports.
 */
#include "support/fake_awg.hpp"

#include <utility>

namespace selka::testing {

namespace {
constexpr std::size_t kStatusRequest = 80;
constexpr std::size_t kRegistry = 58;
constexpr std::size_t kMode = 5;
constexpr std::size_t kReadbackFlag = 6;
constexpr std::size_t kFirstDivider = 37;
constexpr std::uint8_t kAdelayRequest = 5;
}  // namespace

FakeBoard::Rule awgRule(AwgReplies replies) {
    return [r = std::move(replies)](ByteView d) {
        std::vector<Reply> out;
        auto add = [&](const Bytes& b) {
            if (!b.empty()) out.push_back({b});
        };
        // An 80-byte request with the readback flag set gets every status reply, in order.
        if (d.size() == kStatusRequest && d[kReadbackFlag] == 1) {
            for (const Bytes& s : r.status) add(s);
        } else if (d.size() == kRegistry) {
            // Any nonzero byte at 37 or 38 marks a pulse timer.
            const bool pulseTimer = d[kFirstDivider] != 0 || d[kFirstDivider + 1] != 0;
            // Example: 58 bytes with byte 5 equal to 5 and both divider bytes zero gets adelay.
            // With a nonzero divider it gets nothing.
            if (d[kMode] == kAdelayRequest && !pulseTimer) {
                add(r.adelay);
            } else if (d[kMode] == 1 || d[kMode] == 2) {
                if (pulseTimer)
                    add(r.pulse);
                else
                    for (const Bytes& s : r.status) add(s);
            }
        }
        return out;
    };
}

Bytes overflowReport(std::uint8_t iirFlags, std::uint8_t firFlags) {
    // Fifty zero bytes, with the flags at offsets 10 and 11.
    Bytes report(50, 0);
    report[10] = iirFlags;
    report[11] = firFlags;
    return report;
}

}  // namespace selka::testing
