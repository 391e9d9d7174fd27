// The frame parser and the links' frame filters: the header of a received
// frame, which frames the capture tables and the raw link take (each reading
// the relayed reply's inner sender and addressee), and the relay prefix removal.
// Input: board MAC (6), transit node MAC (6), host MAC (6), then the frame.
#include <algorithm>
#include <cstdlib>

#include "harness.hpp"
#include "infrastructure/capture_tasks.hpp"
#include "infrastructure/rawlink.hpp"
#include "infrastructure/transparent.hpp"

namespace {

using namespace selka;
using namespace selka::infrastructure;

bool macAt(ByteView frame, std::size_t at, const MacBytes& mac) {
    return frame.size() >= at + mac.size() && std::equal(mac.begin(), mac.end(), frame.begin() + static_cast<long>(at));
}

// The capture tables and the raw link take the same replies of the board,
// direct and relayed, where both read them: the tables also take broadcast and
// check the outer sender of a relayed reply (the transit node), which the raw
// link reads past.
void filtersAgree(ByteView frame, const MacBytes& board, const MacBytes& node, const MacBytes& host) {
    if (frame.size() > rawlink::RECV_BUFFER) return;  // the raw link drops it unread
    static constexpr MacBytes broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const bool outerToHost = macAt(frame, 0, host) || macAt(frame, 0, broadcast);
    const bool rawDirect =
        decode_received_frame(frame, frame.size(), false, true, host, board).verdict == FrameVerdict::accepted;
    const bool rawRelayed =
        decode_received_frame(frame, frame.size(), true, true, host, board).verdict == FrameVerdict::accepted;
    const bool direct = capture_detail::direct(frame, host, board);
    const bool relayed = capture_detail::relayed(frame, host, node, board);
    // (The raw link also reads a frame cut inside its length field; the tables
    // take whole headers only.)
    if (rawDirect && !direct && frame.size() >= FRAME_HEADER_LEN) std::abort();
    if (direct && macAt(frame, 0, host) && !rawDirect) std::abort();
    // A relayed reply is taken by its inner frame, from the board to this host.
    if (relayed && (!rawRelayed || !macAt(frame, 34, host) || !macAt(frame, 40, board) || !macAt(frame, 6, node)))
        std::abort();
    if (rawRelayed && outerToHost && macAt(frame, 6, node) && frame.size() >= 34 + FRAME_HEADER_LEN && !relayed)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 18) return 0;
    MacBytes board{}, node{}, host{};
    std::copy_n(data, 6, board.begin());
    std::copy_n(data + 6, 6, node.begin());
    std::copy_n(data + 12, 6, host.begin());
    const ByteView frame(data + 18, size - 18);

    const auto header = parse_frame_header(frame);
    if (header.has_value() != (frame.size() >= FRAME_HEADER_LEN)) std::abort();
    filtersAgree(frame, board, node, host);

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
