#pragma once
// The bias DAC reset and readback command of the current protocol (7 bytes).
#include "infrastructure/builderargs.hpp"
#include "infrastructure/generator.hpp"

namespace selka::bdac {

namespace bdac_reset {
inline constexpr int RESET = 0;        ///< reset flag, 1 byte
inline constexpr int NUMOFCYCLES = 1;  ///< trigger count before a mode-3 reply, 2 bytes
inline constexpr int READBACK = 3;     ///< readback mode, 1 byte
}  // namespace bdac_reset

/// Builder of the 7-byte reset and readback command. Readback mode 1 asks for
/// the status reply at once; 3 makes the board reply after NUMOFCYCLES triggers.
class BDACReset : public infrastructure::Generator {
public:
    using FieldValue = infrastructure::FieldValue;

    /// A zero-filled 7-byte command; logger as Generator takes it.
    explicit BDACReset(const infrastructure::BoardOptions& kwargs = {});

    /// Sets the reset flag (byte 0 = 1).
    void setReset();
    /// Readback mode (byte 3), 0..255.
    void setReadback(const FieldValue& readback_mode);
    /// Cycle count (bytes 1..2, little-endian): 0..65535, or -32768..-1 as two's complement.
    void setNumofcycles(const FieldValue& numofcycles);
};

}  // namespace selka::bdac
