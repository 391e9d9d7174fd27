/*
 * Sends board payloads through the capture link and waits for replies, either directly or through
 * a transit node when transparency is on. Each request registers a CaptureTask with the scheduler,
 * waits on its token queue, then collects the payloads. Relayed replies carry Transparent's
 * prefix, which is counted in the expected length and stripped after collection. Every public call
 * holds enter() for its whole run.
 */
#include "infrastructure/pcaplink.hpp"

#include <iostream>

#include "infrastructure/config.hpp"
#include "infrastructure/transparent.hpp"

namespace selka::infrastructure {

namespace {

// Looks up the board's transit node. When there is none, it raises the TypeError the host raises
// when given none.
MacBytes transitNode(const MacBytes& board) {
    const auto node = QueryTransparent(MacFromBytes(board));
    if (!node) throw TypeError("type of argument \"mac\" must be str; got NoneType instead");
    return MacToBytes(*node);
}
}  // namespace

pcaplink::pcaplink(const MacBytes& dst_, std::optional<std::string> netif_, const BoardOptions& kwargs,
                   const std::string& system)
    : CaptureLinkCore(dst_, std::move(netif_), kwargs, "pcaplink", system) {}

pcaplink::~pcaplink() { close(); }

std::optional<std::size_t> pcaplink::longest_reply() const {
    // The longest payload the default capture keeps: its snap length minus the bytes that come
    // before the payload.
    return static_cast<std::size_t>(CaptureOpenSettings{}.snap_length) - EthernetFrameLayout::PAYLOAD_OFFSET;
}

void pcaplink::send(ByteView payload, const SendArgs& args) {
    const auto call = enter();
    if (payload.empty()) return;
    Bytes frame = ethernet_frame(dst, src, payload);
    // When relayed, the frame is wrapped for the transit node and the scheduler is told to accept
    // replies from that node. Otherwise no relay is accepted.
    if (transparency) {
        frame = Transparent::pack(dst, src, frame, args.timeout.value_or(0));
        task_scheduler.set_relay(transitNode(dst));
    } else {
        task_scheduler.set_relay(std::nullopt);
    }
    inject(frame);
}

std::optional<BatchResult> pcaplink::recv_batch_by_type(std::size_t pkt_type, int batch_size,
                                                        std::optional<double> timeout) {
    const auto call = enter();  // first: the request and its hold go before the call leaves the link
    std::shared_ptr<TokenQueue> q;
    std::shared_ptr<CaptureTask> task;
    TaskScheduler::RelayHold hold;  // the transit node stays accepted until this request is collected
    bool relayed = false, installed = false;
    try {
        checkOpen();
        MacBytes sender = dst;
        // The expected length is capped at 2^30. Relayed replies also carry the prefix, so
        // pkt_type 64 expects 64 + PREFIX_LEN bytes.
        std::int64_t length = static_cast<std::int64_t>(std::min<std::size_t>(pkt_type, 1u << 30));
        q = std::make_shared<TokenQueue>(batch_size);
        relayed = transparency;  // read once: the request strips what it was built for
        if (relayed) {
            sender = transitNode(dst);
            length += static_cast<std::int64_t>(Transparent::PREFIX_LEN);
        }
        task = std::make_shared<CaptureTask>(sender, length, batch_size, q);
        if (relayed) hold = task_scheduler.hold_relay(sender);
        task_scheduler.set_relay(relayed ? std::optional<MacBytes>(sender) : std::nullopt);
        installed = registerTask(task);
    } catch (const ConnectionError&) {
        throw;
    } catch (const std::exception& e) {
        std::cout << e.what() << '\n';
        return std::nullopt;
    }
    awaitTokens(*q, batch_size, timeout, installed);
    auto payloads = task->collect();
    // The hold is released only after collection, so the transit node stays accepted while replies
    // can still arrive.
    hold.release();
    if (relayed) payloads = Transparent::unpack(payloads);
    const auto size = task->get_size();
    checkCutShort(size, batch_size);
    warnShort(batch_size, size);
    return BatchResult{std::move(payloads), static_cast<int>(size)};
}

std::optional<Bytes> pcaplink::recv_by_type(std::size_t type, std::optional<double> timeout) {
    const auto call = enter();
    // The qualified call runs this class's batch read even where a subclass overrides it.
    auto result = pcaplink::recv_batch_by_type(type, 1, timeout);
    // A none from the batch read raises the host's unpacking TypeError.
    if (!result) throw TypeError("cannot unpack non-iterable NoneType object");
    if (!result->first.empty()) return std::move(result->first.front());
    warnTimeout(timeout);
    return std::nullopt;
}

std::size_t pcaplink::discard_by_type(std::size_t type) {
    const auto call = enter();  // a call like the others: close() returns only once it has left
    const auto length = static_cast<std::int64_t>(std::min<std::size_t>(type, 1u << 30));
    std::size_t n = task_scheduler.discard(dst, length);
    // Replies from a transit node are discarded too, with the prefix added to the length, and the
    // count covers both.
    if (const auto node = QueryTransparent(MacFromBytes(dst)))
        n += task_scheduler.discard(MacToBytes(*node), length + static_cast<std::int64_t>(Transparent::PREFIX_LEN));
    return n;
}

Bytes pcaplink::recv_any(ExactInt pkt_len, std::optional<double> timeout) {
    const auto call = enter();
    auto q = std::make_shared<TokenQueue>(1);
    auto task = std::make_shared<CaptureTask>(dst, pkt_len, 1, q);
    const bool installed = registerTask(task);
    awaitTokens(*q, 1, timeout, installed);
    auto payloads = task->collect();  // collected on every exit: a later reply is kept for the next request
    // checkOpen runs first, so a closed link raises its own error before TimeoutError.
    if (payloads.empty()) {
        checkOpen();
        throw TimeoutError("");
    }
    return std::move(payloads.front());
}

}  // namespace selka::infrastructure
