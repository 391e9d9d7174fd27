#pragma once
// Argument types shared by the command builders: "exactly an integer", "any
// value a payload setter takes", the direct byte store, and dropping a command
// whose building failed.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/bytes.hpp"
#include "support/errors.hpp"
#include "infrastructure/exactint.hpp"
#include "infrastructure/generator.hpp"
#include "infrastructure/transcoding.hpp"

namespace selka::infrastructure {

namespace detail {
// Unsigned values above the int64 range saturate; every use range-checks far below that.
template <Integer T>
constexpr std::int64_t saturatedInt64(T v) {
    if (std::cmp_greater(v, std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
}
}  // namespace detail

/// A field value in any form the Generator setters take: an integer, a byte
/// string, or hexadecimal text. Truth values and floating point do not convert.
class FieldValue {
public:
    template <Integer T>
    FieldValue(T v) : v_(detail::saturatedInt64(v)) {}  // NOLINT
    FieldValue(ByteView bytes) : v_(Bytes(bytes.begin(), bytes.end())) {}  // NOLINT
    FieldValue(const Bytes& bytes) : v_(bytes) {}                          // NOLINT
    FieldValue(std::string_view hex) : v_(std::string(hex)) {}             // NOLINT
    FieldValue(const std::string& hex) : v_(hex) {}                        // NOLINT
    FieldValue(const char* hex) : v_(std::string(hex)) {}                  // NOLINT
    FieldValue(bool) = delete;
    FieldValue(float) = delete;
    FieldValue(double) = delete;
    FieldValue(long double) = delete;

    /// Calls `f` with the value as std::int64_t, ByteView or std::string_view.
    template <class F>
    decltype(auto) visit(F&& f) const {
        if (const auto* i = std::get_if<std::int64_t>(&v_)) return f(*i);
        if (const auto* b = std::get_if<Bytes>(&v_)) return f(ByteView(*b));
        return f(std::string_view(std::get<std::string>(v_)));
    }

private:
    std::variant<std::int64_t, Bytes, std::string> v_;
};

/// Stores one byte straight into a payload, as a byte array store does:
/// 0..255 only, else ValueError; a bad value changes nothing.
inline void storeByte(Bytes& payload, std::size_t index, ExactInt value) {
    if (value.value() < 0 || value.value() > 255) throw ValueError("byte must be in range(0, 256)");
    if (index >= payload.size()) throw IndexError("bytearray index out of range");
    payload[index] = static_cast<std::uint8_t>(value.value());
}

/// Runs one command-building step; when it fails, the builder is cleared so
/// that no field of the failed command reaches the next one, and the error
/// propagates unchanged.
template <class F>
decltype(auto) dropOnFailure(Generator& builder, F&& step) {
    try {
        return step();
    } catch (...) {
        builder.clear();
        throw;
    }
}

}  // namespace selka::infrastructure
