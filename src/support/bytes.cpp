/*
 * Converts between bytes and hex text. fromHex reads pairs of hex digits in either case, skips
 * whitespace only between pairs, and throws ValueError naming the position of the first bad
 * character; toHex writes two lower-case digits per byte, high digit first.
 */
#include "support/bytes.hpp"

#include <fmt/format.h>

#include "support/errors.hpp"

namespace selka {

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

Bytes fromHex(std::string_view text) {
    Bytes out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (isSpace(text[i])) {
            ++i;
            continue;
        }
        // A lone final digit is reported one past itself: for "abc", i is 2 and position 3 is
        // named.
        if (i + 1 >= text.size()) {
            throw ValueError(fmt::format("non-hexadecimal number found in fromhex() arg at position {}", i + 1));
        }
        const int hi = hexDigit(text[i]);
        const int lo = hexDigit(text[i + 1]);
        // Whitespace inside a pair is an error: for "a b", lo is -1 and position 1 is named.
        if (hi < 0) throw ValueError(fmt::format("non-hexadecimal number found in fromhex() arg at position {}", i));
        if (lo < 0) throw ValueError(fmt::format("non-hexadecimal number found in fromhex() arg at position {}", i + 1));
        // For example "7F" gives 7 * 16 + 15 = 127.
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::string toHex(ByteView data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(data.size() * 2);
    for (auto b : data) {
        // For example 0x3C gives "3c".
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 0xF]);
    }
    return s;
}

}  // namespace selka
