/*
 * Serializes an ordered_json value to text by recursive descent: dump writes scalars directly,
 * strings through escapeString, and containers with separators, putting one member per line
 * indented indent*level spaces when indent is non-negative. Nesting depth travels in level and is
 * checked against kJsonMaxDepth before each array or object, so over-deep input raises ValueError
 * through tooDeep. Strings come out ASCII only, with code points above U+FFFF written as UTF-16
 * surrogate pairs. Everything is appended into the single string that pyJsonDumps creates and
 * returns.
 */
#include "support/pyjson.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "support/errors.hpp"
#include "support/jsonread.hpp"
#include "support/pyfmt.hpp"
#include "support/utf8.hpp"

namespace selka {

namespace {

// Appends s as a quoted literal, decoding one code point at a time with nextCodePoint, which
// advances i. Bytes that fail to decode raise ValueError instead of being copied through. Each
// `continue` in the switch restarts the for loop, skipping the general path below.
void escapeString(const std::string& s, std::string& out) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp;
        if (!nextCodePoint(s, i, cp)) throw ValueError("invalid UTF-8 in JSON text");
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp >= 0x20 && cp < 0x7F) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x10000) {
            out += fmt::format("\\u{:04x}", cp);
        } else {
            // For example, U+1F600 gives v = 0xF600, a high half of 0xD800 + 0x3D = 0xD83D and a
            // low half of 0xDC00 + 0x200 = 0xDE00.
            const std::uint32_t v = cp - 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        }
    }
    out.push_back('"');
}

[[noreturn]] void tooDeep() {
    throw ValueError(fmt::format("JSON value nested deeper than {} levels", support::kJsonMaxDepth));
}

// Appends v at depth level, where level is the number of enclosing containers; indent < 0 selects
// the compact one-line form.
void dump(const nlohmann::ordered_json& v, int indent, int level, std::string& out) {
    using t = nlohmann::ordered_json::value_t;
    const bool pretty = indent >= 0;
    auto newline = [&](int lvl) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent * lvl), ' ');
    };
    switch (v.type()) {
        case t::null: out += "null"; return;
        case t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        case t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case t::number_float: {
            const double d = v.get<double>();
            // Non-finite floats are written as the bare words NaN, Infinity and -Infinity rather
            // than raising.
            if (std::isnan(d)) out += "NaN";
            else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
            else out += floatRepr(d);
            return;
        }
        case t::string: escapeString(v.get_ref<const std::string&>(), out); return;
        case t::array: {
            // The check comes before the empty case, so even [] at the limit depth throws.
            if (static_cast<std::size_t>(level) >= support::kJsonMaxDepth) tooDeep();
            if (v.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                // In the pretty form the comma ends the line because a newline follows; the
                // compact form uses ", " instead.
                if (!first) out += pretty ? "," : ", ";
                first = false;
                // Each element is indented one level deeper than its bracket, e.g. indent 4 at
                // level 0 puts elements 4 spaces in.
                if (pretty) newline(level + 1);
                dump(e, indent, level + 1, out);
            }
            // The closing bracket goes back to the container's own indentation.
            if (pretty) newline(level);
            out.push_back(']');
            return;
        }
        case t::object: {
            if (static_cast<std::size_t>(level) >= support::kJsonMaxDepth) tooDeep();
            if (v.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += pretty ? "," : ", ";
                first = false;
                if (pretty) newline(level + 1);
                // Keys are escaped like any string, and ordered_json yields them in insertion
                // order.
                escapeString(it.key(), out);
                out += ": ";
                dump(it.value(), indent, level + 1, out);
            }
            if (pretty) newline(level);
            out.push_back('}');
            return;
        }
        // Reached for value types with no JSON text, such as the binary type.
        default: throw TypeError("Object of this type is not JSON serializable");
    }
}

}  // namespace

// Serialization starts at depth 0 on an empty buffer.
std::string pyJsonDumps(const nlohmann::ordered_json& value, int indent) {
    std::string out;
    dump(value, indent, 0, out);
    return out;
}

}  // namespace selka
