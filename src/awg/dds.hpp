#pragma once
// The AWG DDS table command (962 bytes): a channel and up to 120 entries of
// phase word, frequency word and jump-table entry index.
#include <concepts>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/builderargs.hpp"
#include "infrastructure/generator.hpp"

namespace selka::awg {

namespace dds {
inline constexpr int CHANNEL = 0;
inline constexpr int PHASE = 2;
inline constexpr int DDS = 5;
inline constexpr int ENTRY = 9;
}  // namespace dds

/// Builder of the DDS table command of one channel.
class Dds : public infrastructure::Generator {
public:
    using ExactInt = infrastructure::ExactInt;

    /// A zero-filled 962-byte command for a board sampling at `srate` samples per second.
    explicit Dds(double srate, const infrastructure::BoardOptions& kwargs = {});

    /// Writes the 2-byte channel field.
    void set_channel(ExactInt channel);

    /// Writes table entries 0 .. dds_list.size()-1: element i of each list
    /// belongs to entry i. With `rfsoc` the frequency word is frequency / srate
    /// * 2^24, otherwise the frequency itself, truncated toward zero either way.
    /// Phases are whole degrees 0..360; 360 wraps to the word of 0 degrees.
    /// A failure drops the whole command (the payload is cleared).
    void set_params(const std::vector<std::int64_t>& entry_list, const std::vector<double>& dds_list,
                    const std::vector<std::int64_t>& dds_phases, bool rfsoc);

    /// The same from dynamic values (JSON arrays), as a segment program holds
    /// them: entry indices and phases must be integers, frequencies numbers.
    template <class J>
        requires std::same_as<J, nlohmann::ordered_json>
    void set_params(const J& entry_list, const J& dds_list, const J& dds_phases, bool rfsoc) {
        setParamsDynamic(entry_list, dds_list, dds_phases, rfsoc);
    }

    /// Sample rate in samples per second; scales the frequency words with `rfsoc`.
    double srate;

private:
    void setParamsDynamic(const nlohmann::ordered_json& entry_list, const nlohmann::ordered_json& dds_list,
                          const nlohmann::ordered_json& dds_phases, bool rfsoc);
    std::int64_t frequencyWord(double freq, bool rfsoc) const;
    void writeEntry(std::size_t i, std::int64_t entry, std::int64_t freqWord, std::int64_t phase);
};

}  // namespace selka::awg
