#pragma once
// The bias DAC registry command of the current protocol (17 bytes): one
// channel's run mode, static bias code and trigger count.
#include "infrastructure/builderargs.hpp"
#include "infrastructure/generator.hpp"

namespace selka::bdac {

namespace bdac_regbank {
inline constexpr int CHANNELBASE = 0;    ///< channel number, 1 byte
inline constexpr int MODEBASE = 1;       ///< run mode, 1 byte
inline constexpr int BIAS = 2;           ///< static bias code, 3 bytes signed
inline constexpr int TRIGGER_TIMES = 5;  ///< trigger count, 3 bytes
}  // namespace bdac_regbank

/// Builder of the 17-byte registry command. Each setter writes only its own
/// field; a refused value raises the base setter's error and leaves the payload
/// as it was. Bytes 8..16 always go out as zero.
class BDACRegbank : public infrastructure::Generator {
public:
    using FieldValue = infrastructure::FieldValue;

    /// A zero-filled 17-byte command; logger as Generator takes it.
    explicit BDACRegbank(const infrastructure::BoardOptions& kwargs = {});

    /// Channel number (byte 0), 0..255.
    void setChannel(const FieldValue& ch);
    /// Run mode (byte 1): 0 off, 1 trigger, 2 continuous; any 0..255 is stored.
    void setMode(const FieldValue& mode);
    /// Static bias code (bytes 2..4, little-endian two's complement); a code, not volts.
    void setBias(const FieldValue& bias);
    /// Trigger count for trigger mode (bytes 5..7, little-endian).
    void setTriggerTimes(const FieldValue& triggerTimes);
};

}  // namespace selka::bdac
