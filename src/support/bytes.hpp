#pragma once
// Byte-string types and small byte helpers shared by every package.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace selka {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MacBytes = std::array<std::uint8_t, 6>;

/// Bytes of a text, unchanged.
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

/// Parses hexadecimal text into bytes: two digits per byte, either case,
/// ASCII whitespace between bytes skipped. Throws ValueError on bad text.
Bytes fromHex(std::string_view text);

/// Lower-case hexadecimal text of bytes, no separators.
std::string toHex(ByteView data);

/// Concatenates byte ranges.
inline void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace selka
