#pragma once
// The one reader of JSON text that comes from outside the process: description
// files, the configuration file, and any later file or peer message in JSON.
// Every reader of outside JSON goes through readJson; none calls
// nlohmann's parser itself.
//
// What it reads is what the host's JSON reader reads:
//   - the text must be UTF-8; a byte order mark at its start is refused;
//   - the bare constants NaN, Infinity and -Infinity are the non-finite
//     floats (a text "NaN" in quotes stays a text);
//   - a float too large for a double is an infinity of its sign, one too
//     small is rounded to zero, as the host's float conversion does;
//   - an integer is kept exact when it fits 64 bits (signed, or unsigned when
//     positive); a larger one becomes the nearest double, and one past the
//     double range (which the host would keep as an exact integer we cannot
//     hold) is refused;
//   - of duplicate keys in an object the last value counts, at the place of
//     the first key;
//   - an escaped surrogate without its partner (which the host would keep as
//     a lone surrogate) is refused.
//
// Arrays and objects may nest kJsonMaxDepth levels deep; deeper text is
// refused while it is read, before any value of that depth exists, so no
// later walk over a parsed value goes deeper than that. pyJsonDumps refuses
// to write deeper values with the same bound.
//
// Every refusal is a selka::ValueError whose text is the host reader's:
// "<what>: line L column C (char N)", C and N counted in characters, or for
// bytes that are no UTF-8 the host decoder's "'utf-8' codec can't decode
// byte 0x.. in position N: <why>". The refusals the host does not have read
// "Nesting deeper than 500 levels", "Integer too large for a double" and
// "Unpaired surrogate in \uXXXX escape". A reader that wraps the text
// (naming its file) catches ValueError.
//
// Usage: `auto doc = readJson<nlohmann::ordered_json>(readFileText(path));`
// (ordered_json where member order matters, as in every file the system
// writes); complain about a value of the wrong type with describeJson(v).
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace selka::support {

/// Deepest nesting of arrays and objects read or written; no file or message
/// of the system comes near it.
inline constexpr std::size_t kJsonMaxDepth = 500;

/// Parses the whole of `text` as one JSON value (whitespace around it
/// allowed). Throws ValueError as described above. Instantiated for
/// nlohmann::json and nlohmann::ordered_json.
template <class Json>
Json readJson(std::string_view text);

/// The type of `value` and a short, depth-limited excerpt of it, for error
/// messages about a value of the wrong type: "array [[1, 2], [...], ...]".
/// At most about a hundred characters, whatever the value.
template <class Json>
std::string describeJson(const Json& value);

}  // namespace selka::support
