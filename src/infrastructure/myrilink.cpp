/*
 * Binds the capture core to the UDP frame layout. send wraps a payload in one Ethernet frame. A
 * receive registers a CaptureTaskMyri keyed by board MAC and payload length, waits on its token
 * queue and then collects the payloads. Each send, receive and discard call first takes enter(),
 * so close() waits for it.
 */
#include "infrastructure/myrilink.hpp"

#include "infrastructure/transparent.hpp"

namespace selka::infrastructure {

Myrilink::Myrilink(const MacBytes& dst_, std::optional<std::string> netif_, const BoardOptions& kwargs,
                   const std::string& system)
    : CaptureLinkCore(dst_, std::move(netif_), kwargs, "Myrilink", system) {}

Myrilink::~Myrilink() { close(); }

// With the default snap length of 65535, this gives 65535 - 42 = 65493.
std::optional<std::size_t> Myrilink::longest_reply() const {
    return static_cast<std::size_t>(CaptureOpenSettings{}.snap_length) - UdpFrameLayout::PAYLOAD_OFFSET;
}

void Myrilink::send(ByteView payload, const SendArgs&) {
    const auto call = enter();
    if (payload.empty()) return;
    inject(ethernet_frame(dst, src, payload));
}

std::optional<BatchResult> Myrilink::recv_batch_by_type(std::size_t pkt_type, int batch_size,
                                                        std::optional<double> timeout) {
    const auto call = enter();
    auto q = std::make_shared<TokenQueue>(batch_size);
    // Clamping to 2^30 keeps the int64 cast bounded. Any clamped length still exceeds 65535 - 8,
    // so it is refused as the unclamped value would be.
    auto task = std::make_shared<CaptureTaskMyri>(
        dst, static_cast<std::int64_t>(std::min<std::size_t>(pkt_type, 1u << 30)), batch_size, q);
    const bool installed = registerTask(task);
    awaitTokens(*q, batch_size, timeout, installed);
    // Payloads are collected whether the wait ended by tokens or by timeout. checkCutShort raises
    // when the link was closed or failed before every datagram came, and warnShort logs a short
    // batch.
    auto payloads = task->collect();
    const auto size = task->get_size();
    checkCutShort(size, batch_size);
    warnShort(batch_size, size);
    return BatchResult{std::move(payloads), static_cast<int>(size)};
}

std::size_t Myrilink::discard_by_type(std::size_t type) {
    const auto call = enter();  // a call like the others: close() returns only once it has left
    return task_scheduler.discard(dst, static_cast<std::int64_t>(std::min<std::size_t>(type, 1u << 30)));
}

std::optional<Bytes> Myrilink::recv_by_type(std::size_t type, std::optional<double> timeout) {
    const auto call = enter();
    // The class-qualified call keeps Myrilink's own batch receive even in a derived class. The
    // optional is read directly because recv_batch_by_type either returns a value or throws.
    auto result = Myrilink::recv_batch_by_type(type, 1, timeout);
    if (!result->first.empty()) return std::move(result->first.front());
    warnTimeout(timeout);
    return std::nullopt;
}

}  // namespace selka::infrastructure
