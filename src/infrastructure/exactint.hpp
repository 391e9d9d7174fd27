#pragma once
// A parameter type for arguments that must be exactly an integer.
#include <cstdint>
#include <limits>
#include <utility>

#include "infrastructure/transcoding.hpp"

namespace selka::infrastructure {

/// An integer argument. Only integer types convert to it: bool and floating
/// point are refused at compile time. Values beyond the int64 range saturate;
/// every range the system checks lies far inside it, so they are still refused.
class ExactInt {
public:
    template <Integer T>
    constexpr ExactInt(T v) noexcept  // NOLINT: implicit on purpose, it stands for a plain integer
        : value_(std::cmp_greater(v, std::numeric_limits<std::int64_t>::max())
                     ? std::numeric_limits<std::int64_t>::max()
                     : static_cast<std::int64_t>(v)) {}
    ExactInt(bool) = delete;
    ExactInt(float) = delete;
    ExactInt(double) = delete;
    ExactInt(long double) = delete;

    constexpr std::int64_t value() const noexcept { return value_; }
    constexpr operator std::int64_t() const noexcept { return value_; }  // NOLINT

private:
    std::int64_t value_;
};

}  // namespace selka::infrastructure
