/*
 * Default behaviour of the link contract: recv_send is refused by name, discard drops nothing, and
 * BaseLink works out its source MAC, time-out and logger while sending and receiving nothing.
 */
#include "infrastructure/baselink.hpp"

#include <fmt/format.h>

#include "support/errors.hpp"
#include "infrastructure/netif.hpp"

namespace selka::infrastructure {

BatchResult Link::recv_send(ByteView, std::size_t, int, std::optional<double>, int) {
    throw AttributeError(fmt::format("'{}' object has no attribute 'recv_send'", link_name()));
}

std::size_t Link::discard_by_type(std::size_t) { return 0; }

BaseLink::BaseLink(const MacBytes& dst_, std::optional<std::string> netif_, const BoardOptions& kwargs,
                   std::string_view class_name)
    : dst(dst_), netif(std::move(netif_)), src{}, class_name_(class_name) {
    // Looked up first, so a bad interface fails before any other member is set.
    const auto mac = QueryMAC(netif);
    if (!mac) throw ValueError("网络设备状态异常");
    src = Mac2Byte(*mac);
    transparency = false;
    // An engaged keyword time-out wins, even 0; otherwise 3 seconds.
    timeout = kwargs.timeout ? kwargs.timeout : std::optional<double>(3.0);
    logger = kwargs.logger;
    // A logger named after the link's class; only the logger half of the pair is kept.
    if (!logger) logger = getLogger(class_name_, kwargs.log_level.value_or(LogLevel("INFO"))).second;
}

void BaseLink::send(ByteView, const SendArgs&) {}
std::optional<Bytes> BaseLink::recv_by_type(std::size_t, std::optional<double>) { return std::nullopt; }
std::optional<BatchResult> BaseLink::recv_batch_by_type(std::size_t, int, std::optional<double>) { return std::nullopt; }
void BaseLink::open() {}
void BaseLink::close() {}

}  // namespace selka::infrastructure
