#pragma once
// Minimal UTF-8 decoding for the text writers.
#include <cstdint>
#include <string_view>

namespace selka {

/// Decodes the code point starting at s[i] and advances i past it. Returns
/// false (advancing i by one byte) for a byte that starts no valid sequence
/// or a sequence cut short by the end of the text.
inline bool nextCodePoint(std::string_view s, std::size_t& i, std::uint32_t& cp) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    if (c < 0x80) {
        cp = c;
        len = 1;
    } else if ((c >> 5) == 0x6) {
        cp = c & 0x1F;
        len = 2;
    } else if ((c >> 4) == 0xE) {
        cp = c & 0x0F;
        len = 3;
    } else if ((c >> 3) == 0x1E) {
        cp = c & 0x07;
        len = 4;
    } else {
        ++i;
        return false;
    }
    if (i + len > s.size()) {
        ++i;
        return false;
    }
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return true;
}

}  // namespace selka
