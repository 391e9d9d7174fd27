#pragma once
// The AWG parameter command (80 bytes): one setting of one channel per
// command, flagged by a valid bit.
#include <cstdint>
#include <map>
#include <string>

#include "infrastructure/builderargs.hpp"
#include "infrastructure/generator.hpp"

namespace selka::awg {

namespace parameter {
inline constexpr int CHANNEL = 0;
inline constexpr int READBACK = 6;
inline constexpr int AMPLITUDE = 8;
inline constexpr int OFFSET = 10;
inline constexpr int RESET_TRIGGER = 12;
inline constexpr int DDS_FREQ = 14;
inline constexpr int DDS_PHASE = 18;
inline constexpr int OUTPUT_FREQ = 22;
}  // namespace parameter

/// Builder of the 80-byte parameter command.
class Parameter : public infrastructure::Generator {
public:
    using ExactInt = infrastructure::ExactInt;
    using FieldValue = infrastructure::FieldValue;

    /// Field names used in log lines, by field offset.
    static const std::map<std::int64_t, std::string> opt_name_dict;

    /// A zero-filled 80-byte command; logger as Generator takes it.
    explicit Parameter(const infrastructure::BoardOptions& kwargs = {});

    /// Sets the valid bit of the field at even offset `key` (6..79); the whole
    /// valid byte is replaced by that one bit.
    void enable(ExactInt key);
    /// The readback request for `channel`; the payload is cleared afterwards.
    Bytes readback(ExactInt channel = 0);
    /// Writes `value` as a `width`-byte (2, 4 or 8) field at `key`, the channel
    /// byte and the field's valid bit. The caller takes the command with getPayload().
    void setValue(std::int64_t key, const FieldValue& value, ExactInt channel, double width = 2);
    /// The log name of the field at `key`, or "unknown".
    static std::string decodeOptName(std::int64_t key);
};

}  // namespace selka::awg
