#pragma once
// Minimal UTF-8 decoding for the text writers.
#include <cstdint>
#include <string_view>

namespace selka {

/// Decodes the code point starting at s[i] and advances i past it. Returns
/// false (advancing i by one byte) for a byte that starts no valid sequence:
/// a stray continuation byte, a sequence cut short or broken by a byte that
/// is no continuation byte, an overlong form, a surrogate or a value above
/// U+10FFFF.
inline bool nextCodePoint(std::string_view s, std::size_t& i, std::uint32_t& cp) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t min;
    if (c < 0x80) {
        cp = c;
        ++i;
        return true;
    } else if ((c >> 5) == 0x6) {
        cp = c & 0x1F;
        len = 2;
        min = 0x80;
    } else if ((c >> 4) == 0xE) {
        cp = c & 0x0F;
        len = 3;
        min = 0x800;
    } else if ((c >> 3) == 0x1E) {
        cp = c & 0x07;
        len = 4;
        min = 0x10000;
    } else {
        ++i;
        return false;
    }
    if (len > s.size() - i) {
        ++i;
        return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        cp = (cp << 6) | (cont & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += len;
    return true;
}

}  // namespace selka
