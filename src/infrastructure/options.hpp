#pragma once
// The keyword set a driver hands down to its board object, links and builders.
#include <optional>
#include <string>

#include "infrastructure/VornLogHandlers.hpp"

namespace selka::infrastructure {

/// Keywords passed down the chain driver -> board object -> link / builders.
/// Absent members are keywords that were not given.
struct BoardOptions {
    /// Logger to use unchanged; null means "use the default logger".
    LoggerPtr logger;
    /// Level for the logger the receiver makes itself.
    std::optional<LogLevel> log_level;
    /// Link time-out in seconds (default 3).
    std::optional<double> timeout;
    /// Host interface name, used where the configuration gives none.
    std::optional<std::string> netif;
    /// Host interface IPv4 address, used where the configuration gives none.
    std::optional<std::string> netif_ip;
    /// Board MAC text handed to the capture link.
    std::optional<std::string> host_mac;
};

}  // namespace selka::infrastructure
