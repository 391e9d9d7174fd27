#include "infrastructure/rawlink.hpp"

#include <algorithm>
#include <cstring>

#if defined(__linux__)
#include <linux/filter.h>
#include <linux/if_packet.h>
#endif

#include <fmt/format.h>

#include "support/errors.hpp"
#include "infrastructure/sockets.hpp"
#include "infrastructure/transcoding.hpp"
#include "infrastructure/transparent.hpp"

namespace selka::infrastructure {

namespace {

constexpr std::size_t kTagOffset = FRAME_HEADER_LEN;  // 14
constexpr std::size_t kTagLen = Transparent::TAG_LEN;
constexpr std::size_t kInner = Transparent::PREFIX_LEN;  // 34

// The part [from, to) of `frame`, clipped to its end.
ByteView slice(ByteView frame, std::size_t from, std::size_t to) {
    from = std::min(from, frame.size());
    to = std::min(std::max(to, from), frame.size());
    return frame.subspan(from, to - from);
}

bool sameBytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

std::uint32_t word(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

#if defined(__linux__)
constexpr FilterInsn insn(std::uint16_t code, std::uint8_t jt, std::uint8_t jf, std::uint32_t k) { return {code, jt, jf, k}; }

// Passes frames of at most `limit` bytes that this host did not send and that
// come from `board` or carry the relay tag; drops the rest in the kernel.
std::vector<FilterInsn> receiveFilter(const MacBytes& board, std::size_t limit) {
    const std::uint32_t tag = word(Transparent::RLAY_FLAG.data());
    const std::uint32_t boardHigh = word(board.data());
    const std::uint32_t boardLow = (std::uint32_t{board[4]} << 8) | board[5];
    return {
        /* 0 */ insn(BPF_LD | BPF_B | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        /* 1 */ insn(BPF_JMP | BPF_JEQ | BPF_K, 11, 0, PACKET_OUTGOING),
        /* 2 */ insn(BPF_LD | BPF_W | BPF_LEN, 0, 0, 0),
        /* 3 */ insn(BPF_JMP | BPF_JGT | BPF_K, 9, 0, static_cast<std::uint32_t>(limit)),
        /* 4 */ insn(BPF_LD | BPF_W | BPF_ABS, 0, 0, 6),
        /* 5 */ insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, boardHigh),
        /* 6 */ insn(BPF_LD | BPF_H | BPF_ABS, 0, 0, 10),
        /* 7 */ insn(BPF_JMP | BPF_JEQ | BPF_K, 4, 0, boardLow),
        /* 8 */ insn(BPF_LD | BPF_W | BPF_ABS, 0, 0, kTagOffset),
        /* 9 */ insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 3, tag),
        /* 10 */ insn(BPF_LD | BPF_W | BPF_ABS, 0, 0, kTagOffset + 4),
        /* 11 */ insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        /* 12 */ insn(BPF_RET | BPF_K, 0, 0, 0xFFFFFFFFu),
        /* 13 */ insn(BPF_RET | BPF_K, 0, 0, 0),
    };
}

// The send socket is never read: it keeps no frame.
std::vector<FilterInsn> dropAll() { return {insn(BPF_RET | BPF_K, 0, 0, 0)}; }
#endif

// The operating system check comes after the base link's interface check and
// before any socket is opened.
const std::string& checkedInterface(const std::string& netif) {
#if !defined(__linux__)
    throw SystemError("('未适配的操作系统:', 'unsupported')");
#endif
    return netif;
}

}  // namespace

DecodedFrame decode_received_frame(ByteView frame, std::size_t length, bool relay, bool on_netif, const MacBytes& host,
                                   const MacBytes& board) {
    DecodedFrame out;
    if (length > rawlink::RECV_BUFFER) {
        out.verdict = FrameVerdict::too_long;
        return out;
    }
    frame = frame.first(std::min(frame.size(), length));
    std::size_t base = 0;
    if (relay) {
        if (!sameBytes(slice(frame, kTagOffset, kTagOffset + kTagLen),
                       ByteView(Transparent::RLAY_FLAG.data(), kTagLen))) {
            out.verdict = FrameVerdict::bad_relay;
            return out;
        }
        base = kInner;
    }
    if (!on_netif) {
        out.verdict = FrameVerdict::other_interface;
        return out;
    }
    if (!sameBytes(slice(frame, base, base + 6), host) || !sameBytes(slice(frame, base + 6, base + 12), board)) {
        out.verdict = FrameVerdict::other_connection;
        return out;
    }
    out.verdict = FrameVerdict::accepted;
    out.length = slice(frame, base + 12, base + 14);
    out.payload = slice(frame, base + 14, frame.size());
    return out;
}

#if defined(__linux__)

rawlink::rawlink(const MacBytes& dst_, const std::string& netif_, const BoardOptions& kwargs)
    : BaseLink(dst_, netif_, kwargs, "rawlink"),
      sock_(checkedInterface(netif_), {.filter = dropAll(), .name = "rawlink"}),
      // A ring with room for bursts of replies (a digitizer's result packets), read without a system call per frame.
      recvsock_(netif_, {.filter = receiveFilter(dst_, RECV_BUFFER),
                         .ignore_outgoing = true,
                         .ring_frames = 2048,
                         .name = "rawlink"}) {}

#else

rawlink::rawlink(const MacBytes& dst_, const std::string& netif_, const BoardOptions& kwargs)
    : BaseLink(dst_, netif_, kwargs, "rawlink"),
      sock_(checkedInterface(netif_), {.name = "rawlink"}),
      recvsock_(netif_, {.name = "rawlink"}) {}

#endif

rawlink::~rawlink() { close(); }

std::optional<std::size_t> rawlink::longest_reply() const { return RECV_BUFFER - FRAME_HEADER_LEN; }

void rawlink::close() {
    sock_.close();
    recvsock_.close();
}

void rawlink::send(ByteView payload, const SendArgs& args) {
    const auto use = sock_.use();  // first: close() returns only once this call has left
    if (payload.empty()) return;
    const auto header = pack_frame_header(dst, src, payload.size());
    if (!transparency) {
        sock_.send(use, header, payload);
        return;
    }
    Bytes frame;
    frame.reserve(header.size() + payload.size());
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    sock_.send(use, Transparent::pack(dst, src, frame, args.timeout.value_or(0)));
}

DecodedFrame rawlink::decodeRead(const std::uint8_t* buf, std::size_t length, int ifindex, bool relay, bool quiet) {
    const bool onNetif = ifindex == recvsock_.ifindex();
    DecodedFrame f = decode_received_frame(ByteView(buf, std::min(length, RECV_BUFFER)), length, relay, onNetif, src, dst);
    if (quiet) return f;
    switch (f.verdict) {
        case FrameVerdict::accepted:
            break;
        case FrameVerdict::bad_relay:
            logger->debug("Received a bad RLAY packet");
            break;
        case FrameVerdict::other_interface:
            logger->debug("Received a packet not for the specific interface");
            break;
        case FrameVerdict::other_connection:
            logger->debug("Received a packet not for this connection");
            break;
        case FrameVerdict::too_long:
            if (logger->isEnabledFor(DEBUG))
                logger->debug(fmt::format("Dropped a frame of {} bytes, longer than {}", length, RECV_BUFFER));
            break;
    }
    return f;
}

std::optional<DecodedFrame> rawlink::readOne(const SharedSocket::Use& use, std::uint8_t* buf, bool relay,
                                             bool quiet) {
    PacketSocket::FrameInfo info;
    if (recvsock_.read(use, buf, RECV_BUFFER, 1, &info) == 0) return std::nullopt;
    return decodeRead(buf, info.length, info.ifindex, relay, quiet);
}

std::optional<RawFrame> rawlink::recv() {
    const auto use = recvsock_.use();
    const bool relay = transparency;
    std::uint8_t buf[RECV_BUFFER];
    for (;;) {
        if (auto f = readOne(use, buf, relay)) {
            if (f->verdict != FrameVerdict::accepted) return std::nullopt;
            return RawFrame{Bytes(f->payload.begin(), f->payload.end()), Bytes(f->length.begin(), f->length.end())};
        }
        recvsock_.waitReadable(use, LinkClock::time_point::max());
    }
}

std::size_t rawlink::discard_by_type(std::size_t type_len) {
    const auto use = recvsock_.use();  // first: a closed link says so, whatever it is asked
    if (type_len > 0xFFFF) return 0;   // no frame carries such a length (its receive refuses it)
    const bool relay = transparency;
    const auto wanted = uto2bBE(type_len);
    std::uint8_t buf[RECV_BUFFER];
    std::size_t dropped = 0, read = 0;  // logs nothing: its caller may hold a lock of its own
    for (; read < DISCARD_LIMIT; ++read) {
        const auto f = readOne(use, buf, relay, true);
        if (!f) break;
        if (f->verdict == FrameVerdict::accepted && sameBytes(f->length, wanted)) ++dropped;
    }
    return dropped;
}

void rawlink::logTimeout(double seconds) { logger->warning(fmt::format("recvByType timeout: {}s", timeoutText(seconds))); }

std::optional<Bytes> rawlink::recv_by_type(std::size_t pkt_type, std::optional<double> timeout_) {
    // Held from the first step to the last, log lines included: close() returns
    // only once this call has left the link.
    const auto use = recvsock_.use();
    // The call is served as it was made: a relay switch flipped meanwhile
    // changes later calls, not the reply this one waits for.
    const bool relay = transparency;
    const double t = waitSeconds(timeout_, timeout);
    const auto wanted = uto2bBE(pkt_type);
    const auto deadline = deadlineAfter(LinkClock::now(), t);
    std::uint8_t buf[RECV_BUFFER];
    // Queued frames are read first; the wait comes only when none is left.
    for (bool first = true;; first = false) {
        if (!first && LinkClock::now() > deadline) break;
        const auto f = readOne(use, buf, relay);
        if (!f) {
            if (!recvsock_.waitReadable(use, deadline)) break;
            continue;
        }
        if (f->verdict != FrameVerdict::accepted) continue;
        if (!sameBytes(f->length, wanted)) {
            logger->debug("The received packet has a wrong packet type, continue");
            continue;
        }
        logger->debug("The given type packet is captured");
        return Bytes(f->payload.begin(), f->payload.end());
    }
    logTimeout(t);
    return std::nullopt;
}

std::optional<BatchResult> rawlink::recv_batch_by_type(std::size_t type_len, int batch_size,
                                                       std::optional<double> timeout_) {
    const auto use = recvsock_.use();  // for the whole call, as in recv_by_type
    const bool relay = transparency;   // read once: the batch is served as it was asked for
    const double t = waitSeconds(timeout_, timeout);
    const auto wanted = uto2bBE(type_len);
    BatchResult result;
    auto& [packets, count] = result;
    count = 0;
    if (batch_size < 1) return result;
    packets.reserve(static_cast<std::size_t>(std::min(batch_size, 1 << 16)));
    // Queued frames are read several at a time, never more than the batch still
    // lacks, so no frame that a later call wants is taken.
    constexpr std::size_t kChunk = 32;
    thread_local std::vector<std::uint8_t> store(kChunk * RECV_BUFFER);
    PacketSocket::FrameInfo info[kChunk];
    auto deadline = deadlineAfter(LinkClock::now(), t);
    for (bool first = true;; first = false) {
        if (!first && LinkClock::now() > deadline) {
            logTimeout(t);
            break;
        }
        const std::size_t lacking = static_cast<std::size_t>(batch_size - count);
        const std::size_t n = recvsock_.read(use, store.data(), RECV_BUFFER, std::min(kChunk, lacking), info);
        if (n == 0) {
            if (!recvsock_.waitReadable(use, deadline)) {
                logTimeout(t);
                break;
            }
            continue;
        }
        bool matched = false;
        for (std::size_t i = 0; i < n; ++i) {
            const auto f = decodeRead(store.data() + i * RECV_BUFFER, info[i].length, info[i].ifindex, relay);
            if (f.verdict != FrameVerdict::accepted || !sameBytes(f.length, wanted)) continue;
            packets.emplace_back(f.payload.begin(), f.payload.end());
            ++count;
            matched = true;
        }
        if (count >= batch_size) break;
        if (matched) deadline = deadlineAfter(LinkClock::now(), t);
    }
    if (count != batch_size)
        logger->warning(fmt::format("{} pkts should be captured, but only {} captured", batch_size, count));
    return result;
}

}  // namespace selka::infrastructure
