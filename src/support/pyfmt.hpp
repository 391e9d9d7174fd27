#pragma once
// Number helpers that behave like the host arithmetic the system was written
// against: shortest round-trip float text, floor division, half-to-even rounding.
#include <cstdint>
#include <string>
#include <string_view>

namespace selka {

/// Float text as the host writes it: shortest digits that read back to the
/// same double, ".0" on whole values, fixed notation from 1e-4 to below 1e16,
/// otherwise "d.ddde+XX"; "inf", "-inf", "nan".
std::string floatRepr(double v);

/// Floor division and modulo (result takes the sign of the divisor).
/// Throws ZeroDivisionError for a zero divisor, and OverflowError for the one
/// integer quotient that does not fit (-2^63 // -1).
std::int64_t floor_div(std::int64_t a, std::int64_t b);
std::int64_t floor_mod(std::int64_t a, std::int64_t b);
double floor_div(double a, double b);
double floor_mod(double a, double b);

/// round() of the host: half to even, to an integer. Throws ValueError for
/// NaN and OverflowError for infinities or values outside int64.
std::int64_t roundHalfEven(double v);

/// int(text, base) of the host for base 10 or 16: surrounding ASCII blanks,
/// a sign, a "0x" prefix in base 16 and single underscores between digits are
/// allowed. Magnitudes past 2^62 saturate there (far past any range callers
/// accept). Throws ValueError "invalid literal for int() with base B: 'text'".
std::int64_t parseIntText(std::string_view text, int base);

/// int() of the host: truncation toward zero, with the same checks.
std::int64_t truncToInt(double v);

}  // namespace selka
