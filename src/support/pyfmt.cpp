/*
 * Gives int64 and double arithmetic the host's number behaviour. It writes float text from the
 * shortest to_chars digits and does floor division and modulo with the remainder taking the
 * divisor's sign. It also parses integer text with underscores and saturation, and rounds or
 * truncates to int64 with range checks. Failures raise the ValueError, ZeroDivisionError and
 * OverflowError types from errors.hpp.
 */
#include "support/pyfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "support/errors.hpp"

namespace selka {

std::string floatRepr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Shortest round-trip digits in scientific form, then lay them out.
    char buf[64];
    // With no precision given, scientific to_chars yields the shortest round-trip digits: 1234.5
    // becomes "1.2345e+03", which splits into digits "12345" and exp 3.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    const int exp = std::atoi(sci.c_str() + epos + 1);
    bool neg = false;
    if (!mant.empty() && mant[0] == '-') {
        neg = true;
        mant.erase(0, 1);
    }
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    std::string out = neg ? "-" : "";
    if (exp >= -5 && exp < 16) {
        // fixed notation (repr switches to exponent form below 1e-4)
        if (exp < -4) goto scientific;
        if (exp < 0) {
            // Example: 0.00123 has exp -3, giving "0." plus two zeros plus "123".
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else {
            const auto intLen = static_cast<std::size_t>(exp + 1);
            // Too few digits are padded with zeros: 1e3 has digits "1" and intLen 4, giving
            // "1000.0". 1234.5 takes the else branch and prints "1234.5".
            if (digits.size() <= intLen) {
                out += digits;
                out.append(intLen - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, intLen);
                out += '.';
                out += digits.substr(intLen);
            }
        }
        return out;
    }
scientific:
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = std::abs(exp);
    // Exponents below ten get a leading zero: 1.5e16 prints "1.5e+16", 1e-7 prints "1e-07".
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    if (b == 0) throw ZeroDivisionError("integer division or modulo by zero");
    // The one quotient that does not fit: -2^63 // -1 is 2^63.
    if (b == -1 && a == std::numeric_limits<std::int64_t>::min()) throw OverflowError("integer out of range");
    std::int64_t q = a / b;
    // C++ truncates toward zero, so an inexact quotient with mixed signs moves down by one: -7 / 2
    // gives -3, then -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    if (b == 0) throw ZeroDivisionError("integer division or modulo by zero");
    if (b == -1) return 0;  // -2^63 % -1 would trap
    std::int64_t m = a % b;
    // A remainder with the wrong sign is shifted by the divisor: -7 % 2 is -1, plus 2 gives 1.
    if (m != 0 && ((m < 0) != (b < 0))) m += b;
    return m;
}

double floor_mod(double a, double b) {
    if (b == 0.0) throw ZeroDivisionError("float modulo");
    double m = std::fmod(a, b);
    if (m != 0.0) {
        if ((b < 0) != (m < 0)) m += b;
    } else {
        // A zero remainder takes the divisor's sign: floor_mod(4.0, -2.0) is -0.0.
        m = std::copysign(0.0, b);
    }
    return m;
}

double floor_div(double a, double b) {
    if (b == 0.0) throw ZeroDivisionError("float divmod()");
    const double m = std::fmod(a, b);
    // (a - m) / b can miss a whole number by rounding, so a nonzero result is snapped to the
    // nearest integer, with exact halves rounding up. A zero result keeps the sign of a / b.
    double div = (a - m) / b;
    if (m != 0.0 && ((b < 0) != (m < 0))) div -= 1.0;
    if (div != 0.0) {
        double fl = std::floor(div);
        if (div - fl > 0.5) fl += 1.0;
        return fl;
    }
    return std::copysign(0.0, a / b);
}

namespace {
std::int64_t checkedToInt(double r) {
    if (std::isnan(r)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(r)) throw OverflowError("cannot convert float infinity to integer");
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (r >= 9223372036854775808.0 || r < -9223372036854775808.0)
        throw OverflowError("integer out of range");
    return static_cast<std::int64_t>(r);
}
}  // namespace

std::int64_t parseIntText(std::string_view text, int base) {
    // Only these six ASCII characters count as blanks; any other whitespace makes the literal
    // invalid.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::string_view s = text;
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    bool prefixed = false;
    if (base == 16 && s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        prefixed = true;  // "0x_ff" is allowed: one underscore may follow the prefix
    }
    constexpr std::int64_t kCap = std::int64_t{1} << 62;
    // A trailing underscore is always invalid, and a leading one only when no 0x prefix comes
    // before it. Repeated underscores are caught in the loop.
    bool ok = !s.empty() && s.back() != '_' && (prefixed || s.front() != '_');
    std::int64_t v = 0;
    char prev = 0;
    for (char c : s) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (c == '_') {
            ok = ok && prev != '_';
        } else if (d < 0) {
            ok = false;
        } else {
            // Once v would pass 2^62 it is pinned there without ever overflowing, while the
            // remaining characters are still checked.
            v = v > kCap / base ? kCap : std::min(v * base + d, kCap);
        }
        prev = c;
    }
    if (!ok) throw ValueError("invalid literal for int() with base " + std::to_string(base) + ": '" + std::string(text) + "'");
    return neg ? -v : v;
}

std::int64_t roundHalfEven(double v) {
    if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
    // nearbyint follows the current rounding mode, which by default is to nearest with ties to
    // even: 2.5 gives 2 and 3.5 gives 4.
    return checkedToInt(std::nearbyint(v));
}

std::int64_t truncToInt(double v) {
    if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
    return checkedToInt(std::trunc(v));
}

}  // namespace selka
