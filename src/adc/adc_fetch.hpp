#pragma once
// The digitizer's 56-byte requests: status readback, data fetch and reset.
#include <nlohmann/json.hpp>

#include "support/bytes.hpp"
#include "infrastructure/generator.hpp"
#include "infrastructure/options.hpp"

namespace selka::adc {

namespace adc_fetch {
/// Length of every request.
inline constexpr int READBACK_SEND = 56;
/// Status reply on every link type but "udplink".
inline constexpr int READBACK_RECV = 70;
/// Status reply on the "udplink" link.
inline constexpr int READBACK_RECV_UDP = 72;
/// Offset of the request-kind byte, and its two kinds.
inline constexpr int READ = 1;
inline constexpr int READBACK = 0;
inline constexpr int READDATA = 1;
/// Offset of the reset flag.
inline constexpr int RESET = 0;
}  // namespace adc_fetch

/// Builder of the status, fetch and reset requests. Each request operation
/// returns its bytes and leaves the builder zero-filled.
///
/// One builder holds one request: callers on several threads must make each
/// request one unit.
class ADCFetch : public infrastructure::Generator {
public:
    /// A zero-filled 56-byte request; the logger as Generator takes it.
    explicit ADCFetch(const infrastructure::BoardOptions& kwargs = {});

    /// The status request: 56 zero bytes.
    Bytes readback();
    /// The fetch request: byte 1 is 1.
    Bytes readdata();
    /// The reset request: byte 0 is 1.
    Bytes reset();

    /// {"build": the first byte of `payload`}, 0 when it is empty.
    static nlohmann::ordered_json parse_readback(ByteView payload);
};

}  // namespace selka::adc
