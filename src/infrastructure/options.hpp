#pragma once
// The keyword set a driver hands down to its board object, links and builders.
#include <cstdint>
#include <optional>
#include <string>

#include "infrastructure/VornLogHandlers.hpp"

namespace selka::infrastructure {

/// Settings of the capture links.
struct CaptureSettings {
    /// Kernel capture buffer in bytes.
    std::int64_t buffer_size = std::int64_t{256} << 20;
    /// libpcap's read time-out in milliseconds: the longest a captured reply waits.
    int read_timeout_ms = 1;
    /// How long a reply that no request claimed is kept for a later request, in seconds.
    double unclaimed_seconds = 1.0;
    /// How many such replies are kept at most (the oldest go first); 0 keeps none.
    std::int64_t unclaimed_frames = 4096;
    /// How many bytes of them (whole frames as captured) are kept at most, the
    /// oldest going first; a larger frame is not kept; 0 keeps none.
    std::int64_t unclaimed_bytes = std::int64_t{32} << 20;
};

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
    /// Capture link settings.
    CaptureSettings capture;
};

}  // namespace selka::infrastructure
