/*
 * Builds the host's textual forms of JSON values: type names, str() and repr() texts, len(), and
 * the argument TypeError built from a type name. pyStr and pyRepr recurse into each other, because
 * containers show their elements through pyRepr. A top-level string from pyStr is therefore
 * unquoted, while strings nested in lists or dicts appear quoted.
 */
#include "support/pyvalue.hpp"

#include <fmt/format.h>

#include "support/pyfmt.hpp"

namespace selka {

std::string pyTypeName(const nlohmann::ordered_json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "NoneType";
        case nlohmann::json::value_t::boolean: return "bool";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "int";
        case nlohmann::json::value_t::number_float: return "float";
        case nlohmann::json::value_t::string: return "str";
        case nlohmann::json::value_t::array: return "list";
        case nlohmann::json::value_t::object: return "dict";
        // Reached for the remaining nlohmann value types, such as binary.
        default: return "bytes";
    }
}

std::string pyStr(const nlohmann::ordered_json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "None";
        case nlohmann::json::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case nlohmann::json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        // Floats share floatRepr with the JSON writer, so both print a value the same way.
        case nlohmann::json::value_t::number_float: return floatRepr(v.get<double>());
        case nlohmann::json::value_t::string: return v.get<std::string>();
        case nlohmann::json::value_t::array: {
            std::string out = "[";
            // Elements go through pyRepr, e.g. [1, "a"] gives [1, 'a'].
            for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + pyRepr(v[i]);
            return out + "]";
        }
        case nlohmann::json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, x] : v.items()) {
                // Keys are wrapped in single quotes and values go through pyRepr, e.g. {"k": true}
                // gives {'k': True}.
                out += (first ? "'" : ", '") + k + "': " + pyRepr(x);
                first = false;
            }
            return out + "}";
        }
        default: return v.dump();
    }
}

std::string pyRepr(const nlohmann::ordered_json& v) {
    // Only strings differ from pyStr; they are wrapped in single quotes with their content
    // unchanged.
    return v.is_string() ? "'" + v.get<std::string>() + "'" : pyStr(v);
}

std::int64_t pyLen(const nlohmann::ordered_json& v) {
    if (v.is_array() || v.is_object()) return static_cast<std::int64_t>(v.size());
    if (v.is_string()) {
        std::int64_t n = 0;  // code points
        // Counts every byte that is not a continuation byte (10xxxxxx), so "é", two bytes, has
        // length 1.
        for (const unsigned char c : v.get_ref<const std::string&>()) n += (c & 0xC0) != 0x80;
        return n;
    }
    // Every scalar type, null included, reaches this error.
    throw TypeError(fmt::format("object of type '{}' has no len()", pyTypeName(v)));
}

TypeError argTypeError(const std::string& name, const std::string& expected, const nlohmann::ordered_json& given) {
    return TypeError(fmt::format("Argument '{}' has incorrect type (expected {}, got {})", name, expected, pyTypeName(given)));
}

}  // namespace selka
