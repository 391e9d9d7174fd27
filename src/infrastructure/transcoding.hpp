#pragma once
// Fixed-width integer encoders. Each takes one integer and returns its bytes;
// a value outside the packing range raises PackingError. The 3-byte forms
// pack 32 bits and keep three bytes, so they accept the whole 32-bit range.
#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <utility>

#include "support/errors.hpp"

namespace selka::infrastructure {

/// An integer type other than bool (bool and floating point are refused at compile time).
template <class T>
concept Integer = std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool>;

namespace detail {

template <class T>
[[noreturn]] void packFail(T, const char* fmtChar, const char* range) {
    throw PackingError(std::string("'") + fmtChar + "' format requires " + range);
}

template <std::size_t N>
std::array<std::uint8_t, N> le(std::uint64_t v) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> be(std::uint64_t v) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[N - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

template <class T>
std::uint64_t checkedUnsigned(T value, std::uint64_t hi, const char* fmtChar, const char* range) {
    if (std::cmp_less(value, 0) || std::cmp_greater(value, hi)) packFail(value, fmtChar, range);
    return static_cast<std::uint64_t>(value);
}

template <class T>
std::uint64_t checkedSigned(T value, std::int64_t lo, std::int64_t hi, const char* fmtChar, const char* range) {
    if (std::cmp_less(value, lo) || std::cmp_greater(value, hi)) packFail(value, fmtChar, range);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

}  // namespace detail

/// Unsigned 16-bit, little-endian.
template <Integer T>
std::array<std::uint8_t, 2> uto2bLE(T value) {
    return detail::le<2>(detail::checkedUnsigned(value, 0xFFFF, "H", "0 <= number <= 65535"));
}
/// Unsigned 16-bit, big-endian.
template <Integer T>
std::array<std::uint8_t, 2> uto2bBE(T value) {
    return detail::be<2>(detail::checkedUnsigned(value, 0xFFFF, "H", "0 <= number <= 65535"));
}
/// Signed 16-bit, little-endian.
template <Integer T>
std::array<std::uint8_t, 2> ito2bLE(T value) {
    return detail::le<2>(detail::checkedSigned(value, -32768, 32767, "h", "-32768 <= number <= 32767"));
}
/// Signed 16-bit, big-endian.
template <Integer T>
std::array<std::uint8_t, 2> ito2bBE(T value) {
    return detail::be<2>(detail::checkedSigned(value, -32768, 32767, "h", "-32768 <= number <= 32767"));
}
/// Low three bytes of the signed 32-bit little-endian encoding.
template <Integer T>
std::array<std::uint8_t, 3> ito3bLE(T value) {
    return detail::le<3>(
        detail::checkedSigned(value, -2147483648LL, 2147483647LL, "i", "-2147483648 <= number <= 2147483647"));
}
/// Low three bytes of the unsigned 32-bit little-endian encoding.
template <Integer T>
std::array<std::uint8_t, 3> uto3bLE(T value) {
    return detail::le<3>(detail::checkedUnsigned(value, 0xFFFFFFFFULL, "I", "0 <= number <= 4294967295"));
}
/// Low three bytes of the unsigned 32-bit encoding, big-endian.
template <Integer T>
std::array<std::uint8_t, 3> uto3bBE(T value) {
    return detail::be<3>(detail::checkedUnsigned(value, 0xFFFFFFFFULL, "I", "0 <= number <= 4294967295"));
}
/// Unsigned 32-bit, little-endian.
template <Integer T>
std::array<std::uint8_t, 4> uto4bLE(T value) {
    return detail::le<4>(detail::checkedUnsigned(value, 0xFFFFFFFFULL, "I", "0 <= number <= 4294967295"));
}
/// Unsigned 32-bit, big-endian.
template <Integer T>
std::array<std::uint8_t, 4> uto4bBE(T value) {
    return detail::be<4>(detail::checkedUnsigned(value, 0xFFFFFFFFULL, "I", "0 <= number <= 4294967295"));
}
/// Signed 32-bit, little-endian.
template <Integer T>
std::array<std::uint8_t, 4> ito4bLE(T value) {
    return detail::le<4>(
        detail::checkedSigned(value, -2147483648LL, 2147483647LL, "i", "-2147483648 <= number <= 2147483647"));
}
/// Unsigned 64-bit, little-endian.
template <Integer T>
std::array<std::uint8_t, 8> uto8bLE(T value) {
    return detail::le<8>(
        detail::checkedUnsigned(value, 0xFFFFFFFFFFFFFFFFULL, "Q", "0 <= number <= 18446744073709551615"));
}

}  // namespace selka::infrastructure
