// The raw Ethernet link's reading of a received frame: relay tag, interface,
// addresses, length field and payload, and the drop of frames longer than
// its buffer. Input: flags (bit 0 relay mode, bit 1 arrived on the link's
// interface, bit 2 the frame was longer than what is given), host MAC (6),
// board MAC (6), then the frame.
#include <algorithm>
#include <cstdlib>

#include "harness.hpp"
#include "infrastructure/rawlink.hpp"
#include "infrastructure/transparent.hpp"

namespace {

bool inside(selka::ByteView part, selka::ByteView whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    using namespace selka::infrastructure;
    if (size < 13) return 0;
    const bool relay = data[0] & 1, onNetif = data[0] & 2, longer = data[0] & 4;
    MacBytes host{}, board{};
    std::copy_n(data + 1, 6, host.begin());
    std::copy_n(data + 7, 6, board.begin());
    const ByteView frame(data + 13, size - 13);
    const std::size_t length = longer ? rawlink::RECV_BUFFER + 1 + frame.size() : frame.size();

    const DecodedFrame d = decode_received_frame(frame, length, relay, onNetif, host, board);
    if ((d.verdict == FrameVerdict::too_long) != (length > rawlink::RECV_BUFFER)) std::abort();
    if (d.verdict != FrameVerdict::accepted) {
        if (!d.payload.empty() || !d.length.empty()) std::abort();
        return 0;
    }
    if (!onNetif || !inside(d.payload, frame) || !inside(d.length, frame) || d.length.size() > 2) std::abort();
    const std::size_t base = relay ? 34 : 0;
    if (relay && !std::equal(frame.begin() + 14, frame.begin() + 22, Transparent::RLAY_FLAG.begin())) std::abort();
    if (!std::equal(host.begin(), host.end(), frame.begin() + static_cast<long>(base)) ||
        !std::equal(board.begin(), board.end(), frame.begin() + static_cast<long>(base) + 6))
        std::abort();
    // The payload is everything after the length field, to the frame's end.
    const std::size_t want = frame.size() > base + 14 ? frame.size() - base - 14 : 0;
    if (d.payload.size() != want) std::abort();
    // A whole frame reads back as the frame a sender builds from its parts.
    if (d.length.size() == 2) {
        const auto header = pack_frame_header(host, board, static_cast<std::size_t>((d.length[0] << 8) | d.length[1]));
        if (!std::equal(header.begin(), header.end(), frame.begin() + static_cast<long>(base))) std::abort();
    }
    return 0;
}
