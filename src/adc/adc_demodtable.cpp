/*
 * Copies one piece of a mixing table into its packet after the 2-byte packet number, which this
 * code never writes.
 */
#include "adc/adc_demodtable.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/errors.hpp"

namespace selka::adc {

using namespace adc_demodtable;

MixTable::MixTable(const infrastructure::BoardOptions& kwargs) : Generator(MIX_TABLE_LEN, kwargs) {}

void MixTable::set_payload(ByteView content) {
    // 1026 − 2 = 1024, so a full piece ends exactly at the packet's last byte.
    constexpr std::size_t room = MIX_TABLE_LEN - 2;
    if (content.size() > room)
        throw ValueError(fmt::format("a mixing-table piece holds at most {} bytes, not {}", room, content.size()));
    std::copy(content.begin(), content.end(), payload.begin() + 2);
}

}  // namespace selka::adc
