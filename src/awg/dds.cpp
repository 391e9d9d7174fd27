/*
 * Builds the DDS table command. After the channel field at 0, entry i puts its phase word at 2+8i,
 * its frequency word at 5+8i and its entry index at 9+8i. Both set_params forms loop over the
 * frequencies, get each word from frequencyWord, and pass it to writeEntry with the matching entry
 * index and phase. The dynamic form type-checks each JSON value first. entry_list and dds_phases
 * are read through element, so a list shorter than dds_list raises IndexError at its first missing
 * position.
 */
#include "awg/dds.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "support/pyfmt.hpp"

namespace selka::awg {

using namespace dds;
using infrastructure::dropOnFailure;
using nlohmann::ordered_json;

namespace {
constexpr std::int64_t kLen = 962;
constexpr std::size_t kEntryStride = 8;
// A frequency of srate/4 scales to 0.25 * 2^24 = 4194304 with rfsoc.
constexpr double kWordScale = 16777216.0;  // 2^24
// Phase words wrap modulo this value, which keeps them inside the 3-byte phase field.
constexpr std::int64_t kPhaseWords = 16777216;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

template <class V>
const auto& element(const V& list, std::size_t i) {
    if (i >= list.size()) throw IndexError("list index out of range");
    return list[i];
}

void requireArray(const ordered_json& v) {
    if (!v.is_array()) throw TypeError("DDS settings must be lists");
}

// An integer value; unsigned values beyond int64 saturate, so the range checks still refuse them.
std::int64_t intOf(const ordered_json& v) {
    // Checked first because get<int64_t> on an unsigned value above the int64 maximum would not
    // keep its value; 2^63 comes back as kInt64Max instead.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(kInt64Max)) return kInt64Max;
    return v.get<std::int64_t>();
}
}  // namespace

Dds::Dds(double srate_, const infrastructure::BoardOptions& kwargs) : Generator(kLen, kwargs), srate(srate_) {}

void Dds::set_channel(ExactInt channel) { setDoubleBytes(CHANNEL, channel.value()); }

// A finite word beyond int64 saturates, so that setWord refuses it by range
// like any other word too large for the field; NaN and infinity fail here.
std::int64_t Dds::frequencyWord(double freq, bool rfsoc) const {
    double word = freq;
    if (rfsoc) {
        if (srate == 0) throw ZeroDivisionError("float division by zero");
        // Example: 100e6 Hz at srate 2e9 gives 0.05 * 16777216 = 838860.8, truncated to 838860.
        word = freq / srate * kWordScale;
    }
    if (std::isfinite(word) && std::fabs(word) >= 9223372036854775808.0)
        return word > 0 ? kInt64Max : std::numeric_limits<std::int64_t>::min();
    return truncToInt(word);
}

void Dds::writeEntry(std::size_t i, std::int64_t entry, std::int64_t freqWord, std::int64_t phase) {
    // Checked before anything is written, so a refused phase touches none of entry i's three
    // fields.
    if (phase < 0 || phase > 360) throw ValueError("相位设置错误，值需为0-360的整型");
    // 360 degrees is the phase of 0 degrees; its word 2^24 would not fit the 3-byte field.
    const std::int64_t phaseWord = truncToInt(static_cast<double>(phase) / 360.0 * kWordScale) % kPhaseWords;
    // Example: phase 90 gives 0.25 * 2^24 = 4194304, and entry 3 starts 24 bytes in, so its
    // frequency word goes to offset 29.
    const auto base = static_cast<std::int64_t>(kEntryStride * i);
    setWord(DDS + base, freqWord);
    setThreeBytes(PHASE + base, phaseWord);
    setField(ENTRY + base, entry);
}

void Dds::set_params(const std::vector<std::int64_t>& entry_list, const std::vector<double>& dds_list,
                     const std::vector<std::int64_t>& dds_phases, bool rfsoc) {
    dropOnFailure(*this, [&] {
        for (std::size_t i = 0; i < dds_list.size(); ++i) {
            const std::int64_t entry = element(entry_list, i);
            const std::int64_t word = frequencyWord(dds_list[i], rfsoc);
            writeEntry(i, entry, word, element(dds_phases, i));
        }
    });
}

void Dds::setParamsDynamic(const ordered_json& entry_list, const ordered_json& dds_list,
                           const ordered_json& dds_phases, bool rfsoc) {
    requireArray(entry_list);
    requireArray(dds_list);
    requireArray(dds_phases);
    dropOnFailure(*this, [&] {
        // The loop runs to dds_list's length, so elements of entry_list or dds_phases beyond it
        // are ignored.
        for (std::size_t i = 0; i < dds_list.size(); ++i) {
            const auto& entry = element(entry_list, i);
            // A float entry such as 3.0 fails this check rather than being truncated.
            check(entry.is_number_integer(), "entry序号仅限使用整型");
            const auto& freq = dds_list[i];
            if (!freq.is_number()) throw TypeError("DDS frequency must be a number");
            // An integer frequency word is taken exactly, not through a double.
            const std::int64_t word = (!rfsoc && freq.is_number_integer()) ? intOf(freq)
                                                                           : frequencyWord(freq.get<double>(), rfsoc);
            const auto& phase = element(dds_phases, i);
            check(phase.is_number_integer(), "phase仅限使用整型");
            writeEntry(i, intOf(entry), word, intOf(phase));
        }
    });
}

}  // namespace selka::awg
