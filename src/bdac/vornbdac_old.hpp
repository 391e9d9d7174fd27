#pragma once
// vornbdac_old: the board object of a bias DAC board of the older protocol.
// The channel setters only edit the editor; play sends the memory packets of
// the compiled operation table and the 86-byte registry command that carries
// every channel, the delay and the readback and reset requests. Nothing of its
// own is logged.
#include <optional>
#include <string>
#include <vector>

#include "bdac/bdac_editor_old.hpp"
#include "bdac/vornbdac.hpp"
#include "infrastructure/boarddriver.hpp"
#include "infrastructure/builderargs.hpp"
#include "infrastructure/exactint.hpp"
#include "infrastructure/options.hpp"

namespace selka::bdac {

class vornbdac_old : public infrastructure::BoardDriver {
public:
    using ExactInt = infrastructure::ExactInt;
    using FieldValue = infrastructure::FieldValue;

    explicit vornbdac_old(std::string host, const infrastructure::BoardOptions& kwargs = {});

    /// Sends every memory packet of the editor's operation table.
    void memory();
    /// Fills the registry command from every channel's settings and the three
    /// values, then sends it. A refused value (delay or mode outside 0..255:
    /// AssertionError "值超出范围(0~255)"; cycle count outside two bytes:
    /// ValueError "值超出范围(0~65535)") sends nothing and leaves the builder empty.
    void reg(const FieldValue& delay, const FieldValue& readback_mode, const FieldValue& readback_cycles);
    /// Sends the registry command with only the reset flag set.
    void reset();
    /// Sends the registry command with the readback fields and waits 3 s for
    /// the status reply: version as an integer, count as its four bytes; none
    /// without a reply. Refused values send nothing.
    std::optional<BdacReadback> readback(const FieldValue& readback_mode = 1, const FieldValue& readback_cycles = 0);
    /// Compiles and checks the registry values first; then sends the memory
    /// packets (when a table was built) and the registry command. A refused
    /// value sends nothing, memory packets included.
    void play(const FieldValue& delay = 0, const FieldValue& readback_mode = 0, const FieldValue& readback_cycles = 0);
    /// Restores the editor's defaults; sends nothing.
    void resetBDAC();

    void setOutput(ExactInt channel, bool output = true);
    void setBias(ExactInt channel, double bias = 0.0);
    template <std::same_as<bool> B>
    void setBias(ExactInt, B) = delete;  // a flag is not a voltage
    void setDynamicBias(ExactInt channel, const std::vector<double>& biases = {},
                        const std::vector<double>& timeLens = {});
    void setRunMode(ExactInt channel, ExactInt mode);

    BDACEditor_OLD _bdac;
};

}  // namespace selka::bdac
