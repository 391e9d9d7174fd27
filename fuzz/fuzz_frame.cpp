// The relay frame parser: the header of a received frame, the filter that
// decides which frames a frame link takes, and the relay prefix removal.
// Input: board MAC (6), relay MAC (6), host MAC (6), then the frame; the
// relay is left out when the input's first byte is even.
#include <algorithm>
#include <cstdlib>

#include "harness.hpp"
#include "infrastructure/transparent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace selka;
    using namespace selka::infrastructure;
    if (size < 18) return 0;
    MacBytes board{}, relayMac{}, host{};
    std::copy_n(data, 6, board.begin());
    std::copy_n(data + 6, 6, relayMac.begin());
    std::copy_n(data + 12, 6, host.begin());
    const std::optional<MacBytes> relay = data[0] % 2 ? std::optional<MacBytes>(relayMac) : std::nullopt;
    const ByteView frame(data + 18, size - 18);

    const auto header = parse_frame_header(frame);
    if (header.has_value() != (frame.size() >= FRAME_HEADER_LEN)) std::abort();
    const bool accepted = frame_accepted(frame, board, relay, host);
    if (accepted && !header) std::abort();

    // every frame loses exactly its 34-byte relay prefix
    const std::vector<Bytes> frames{Bytes(frame.begin(), frame.end()), Bytes(frame.begin(), frame.begin() + frame.size() / 2)};
    const std::vector<Bytes> inner = Transparent::unpack(frames);
    if (inner.size() != frames.size()) std::abort();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::size_t want = frames[i].size() > 34 ? frames[i].size() - 34 : 0;
        if (inner[i].size() != want || !std::equal(inner[i].begin(), inner[i].end(), frames[i].end() - want)) std::abort();
    }
    // the sender's own header reads back
    if (header) {
        const auto packed = pack_frame_header(header->dst, header->src, header->length);
        if (!std::equal(packed.begin(), packed.end(), frame.begin())) std::abort();
    }
    return 0;
}
