#pragma once
// Python-style texts of dynamic (JSON) values, for messages that name a
// value or its type the way the host would: None, True, 'text', <class 'list'>.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "support/errors.hpp"

namespace selka {

/// The host's type name of a value: NoneType, bool, int, float, str, list, dict.
std::string pyTypeName(const nlohmann::ordered_json& v);
/// str() of a value: texts as they are, None, True/False, numbers as the host writes them.
std::string pyStr(const nlohmann::ordered_json& v);
/// repr() of a value: texts quoted ('a'), everything else as pyStr.
std::string pyRepr(const nlohmann::ordered_json& v);
/// len() of a value; TypeError "object of type 'int' has no len()" for scalars.
std::int64_t pyLen(const nlohmann::ordered_json& v);
/// True for an integer that is not a boolean.
inline bool isPyInt(const nlohmann::ordered_json& v) { return v.is_number_integer(); }
/// The argument type error: "Argument 'name' has incorrect type (expected E, got T)".
TypeError argTypeError(const std::string& name, const std::string& expected, const nlohmann::ordered_json& given);

}  // namespace selka
