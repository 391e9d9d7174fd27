#pragma once
// The bias DAC registry command of the older protocol (86 bytes): run modes and
// bias codes of all eight channels, readback mode, memory address, delay,
// readback cycle count and reset flag in one command.
#include "infrastructure/builderargs.hpp"
#include "infrastructure/generator.hpp"

namespace selka::bdac {

namespace bdac_regbank_old {
inline constexpr int MODEBASE = 0;   ///< run mode of channel index ch at MODEBASE + ch
inline constexpr int READBACK = 8;   ///< readback mode, 1 byte
inline constexpr int ADRMEM = 9;     ///< memory address, 1 byte
inline constexpr int DELAY = 10;     ///< delay, 1 byte
inline constexpr int BIASBASE = 11;  ///< bias code of channel index ch at BIASBASE + 3 * ch, 3 bytes
inline constexpr int CYCLES = 35;    ///< readback cycle count, 2 bytes
inline constexpr int RESET = 37;     ///< reset flag, 1 byte
}  // namespace bdac_regbank_old

/// Builder of the 86-byte registry command of the older protocol. Channels are
/// 0-based indexes here; an index is not compared with the eight channels, only
/// the resulting offset with the payload ("字段超出范围").
class BDACRegbank_OLD : public infrastructure::Generator {
public:
    using ExactInt = infrastructure::ExactInt;
    using FieldValue = infrastructure::FieldValue;

    /// A zero-filled 86-byte command; logger as Generator takes it.
    explicit BDACRegbank_OLD(const infrastructure::BoardOptions& kwargs = {});

    /// Run mode of channel index `ch` (byte MODEBASE + ch), 0..255.
    void setMode(ExactInt ch, const FieldValue& mode);
    /// Bias code of channel index `ch` (bytes BIASBASE + 3 * ch .. + 2, little-endian).
    void setBias(ExactInt ch, const FieldValue& bias);
    /// Sets readback mode 1 and takes the whole command; the builder is zero afterwards.
    Bytes Readback();
    /// Sets the reset flag and takes the whole command; the builder is zero afterwards.
    Bytes reset();
};

}  // namespace selka::bdac
