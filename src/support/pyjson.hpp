#pragma once
// JSON text laid out the way the host's JSON writer lays it out with an
// indent: ": " after keys, "," at line ends, one member or element per line,
// "[]"/"{}" for empty containers, ASCII only (\uXXXX escapes, UTF-16 pairs),
// floats in shortest round-trip form with ".0" on whole values.
#include <string>

#include <nlohmann/json.hpp>

namespace selka {

/// Dumps `value` with `indent` spaces per level; no trailing line end.
/// indent < 0 writes the compact one-line form (", " and ": " separators).
/// ValueError for arrays and objects nested deeper than kJsonMaxDepth
/// (support/jsonread.hpp), the bound the reader keeps to.
std::string pyJsonDumps(const nlohmann::ordered_json& value, int indent = 4);

}  // namespace selka
