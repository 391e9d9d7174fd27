/*
 * Reads JSON text into nlohmann json or ordered_json values and writes short descriptions of such
 * values. Reader::run first requires the whole text to be UTF-8, then walks it with a single
 * cursor i_ and no recursion. It keeps a stack of open containers and a slot pointer where the
 * next value lands, so nesting is bounded by kJsonMaxDepth. Every failure is a ValueError whose
 * text ends in line, column and character position. For ordered objects, a hash index of member
 * positions per open object lets a repeated key overwrite the first one in place. describeJson
 * prefixes a value's type name to a length- and depth-limited excerpt.
 */
#include "support/jsonread.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "support/errors.hpp"
#include "support/utf8.hpp"

namespace selka::support {

namespace {

// Floats are read in the C locale whatever the process's locale is.
double toDouble(const std::string& token) {
    // Created once on first use and kept for the life of the process; no end pointer is needed
    // because number() has already delimited the token.
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    return ::strtod_l(token.c_str(), nullptr, c);
}

// Encodes a code point as one to four bytes; example: U+00E9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80
// | 0x29). text() never passes more than 0x10FFFF.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The host reads the file as UTF-8 text before it parses anything, and names
// the longest start of a valid sequence that the bad byte cut short.
void requireUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        std::uint32_t cp;
        // The code below always throws, so the first bad sequence ends the check.
        if (nextCodePoint(s, i, cp)) continue;
        const auto b = static_cast<unsigned char>(s[at]);
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        const char* why = "invalid start byte";
        std::size_t valid = 0;  // continuation bytes that fit the sequence
        // Only lead bytes 0xC2 to 0xF4 can start a sequence; any other byte is an invalid start
        // byte. need is the count of continuation bytes, from 1 to 3.
        if (b >= 0xC2 && b <= 0xF4) {
            const std::size_t need = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
            // The narrowed second-byte ranges follow the UTF-8 standard: they refuse overlong
            // forms after E0 and F0, surrogates after ED, and code points above U+10FFFF after F4.
            unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
            while (valid < need && at + 1 + valid < s.size()) {
                const unsigned char c = byte(at + 1 + valid);
                if (valid == 0 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) break;
                ++valid;
            }
            // Example: text ending in 0xE2 0x82 gives valid = 1 and reaches the end, so the error
            // reads "bytes in position at-at+1: unexpected end of data".
            why = at + 1 + valid >= s.size() ? "unexpected end of data" : "invalid continuation byte";
        }
        if (valid == 0) {
            throw ValueError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}", b, at, why));
        }
        throw ValueError(fmt::format("'utf-8' codec can't decode bytes in position {}-{}: {}", at, at + valid, why));
    }
}

// The members of an object being read, by key: a member finds an earlier one
// with its key by the key's hash, not by a walk over every member before it
// (an ordered object looks its keys up one by one). Held as positions, which
// stay valid while the object grows.
template <class Object>
struct MemberHash {
    const Object* object;
    // Looks the key up through the object by position, which needs random-access iterators on the
    // object.
    std::size_t operator()(std::size_t at) const { return std::hash<std::string>{}((object->begin() + at)->first); }
};
template <class Object>
struct SameMember {
    const Object* object;
    bool operator()(std::size_t a, std::size_t b) const {
        return (object->begin() + a)->first == (object->begin() + b)->first;
    }
};
// A set of member positions whose hash and equality look through to the keys, so inserting a new
// position finds an earlier one with the same key.
template <class Json>
using MemberIndex = std::unordered_set<std::size_t, MemberHash<typename Json::object_t>,
                                       SameMember<typename Json::object_t>>;
// Only ordered_json needs the index; for plain json, operator[] on its map finds a repeated key
// itself.
template <class Json>
constexpr bool kOrderedObjects = std::is_same_v<Json, nlohmann::ordered_json>;

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    template <class Json>
    Json run() {
        // The encoding is checked before anything else, so bad UTF-8 is reported ahead of any
        // syntax error.
        requireUtf8(s_);
        // A BOM is valid UTF-8, so it gets past requireUtf8 and is refused here, at position 0.
        if (s_.starts_with("\xEF\xBB\xBF")) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        Json root;
        // Containers still open, innermost last; `slot` is where the next value goes.
        std::vector<Json*> open;
        // The members of each open ordered object (nothing for an array).
        std::vector<MemberIndex<Json>> members;
        // Only the innermost open container ever grows, and only after every deeper one has
        // closed. So the pointers in open and slot never point into storage that a push_back or
        // emplace_back moves.
        Json* slot = &root;
        skipSpace();
        for (;;) {
            // A value into *slot.
            const char c = at(i_);
            if (c == '[' || c == '{') {
                // open holds the containers around this one; with a limit of D, D levels are read
                // and bracket D+1 fails at its own position.
                if (open.size() >= kJsonMaxDepth) {
                    fail(fmt::format("Nesting deeper than {} levels", kJsonMaxDepth).c_str(), i_);
                }
                *slot = c == '[' ? Json::array() : Json::object();
                open.push_back(slot);
                if constexpr (kOrderedObjects<Json>) {
                    // Null for an array: its index stays empty and unused, which keeps members
                    // aligned one to one with open.
                    const auto* object = c == '{' ? &slot->template get_ref<typename Json::object_t&>() : nullptr;
                    members.emplace_back(0, MemberHash<typename Json::object_t>{object},
                                         SameMember<typename Json::object_t>{object});
                }
                ++i_;
                skipSpace();
                if (c == '[') {
                    // A non-empty array gets a null element at once as the slot for its first
                    // value.
                    if (at(i_) != ']') {
                        slot->push_back(nullptr);
                        slot = &slot->back();
                        continue;
                    }
                } else if (at(i_) != '}') {
                    slot = &member(*slot, members);
                    continue;
                }
                // Empty container: its closer is consumed, and it then counts as a finished value
                // below.
                ++i_;
                closeContainer(open, members);
            } else {
                scalar(*slot);
            }
            // After a value: the next element or member, or the end of containers.
            for (;;) {
                skipSpace();
                // Once every container is closed, only whitespace may follow the root value.
                if (open.empty()) {
                    if (i_ != s_.size()) fail("Extra data", i_);
                    return root;
                }
                Json& top = *open.back();
                const char close = top.is_array() ? ']' : '}';
                if (at(i_) == close) {
                    ++i_;
                    closeContainer(open, members);
                    continue;
                }
                // After a comma the loop needs a value or a key, so a trailing comma fails in
                // scalar() or member().
                if (at(i_) != ',') fail("Expecting ',' delimiter", i_);
                ++i_;
                skipSpace();
                if (top.is_array()) {
                    top.push_back(nullptr);
                    slot = &top.back();
                } else {
                    slot = &member(top, members);
                }
                break;
            }
        }
    }

private:
    // Past the end, at() gives '\0', so lookahead needs no bounds checks; atEnd tells the true end
    // from a NUL byte in the text.
    char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
    bool atEnd(std::size_t i) const { return i >= s_.size(); }

    void skipSpace() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    // The host's position text: line, column and index counted in characters.
    [[noreturn]] void fail(const char* what, std::size_t pos) const {
        std::size_t line = 1, col = 1, chars = 0;
        for (std::size_t k = 0; k < pos && k < s_.size(); ++k) {
            if ((static_cast<unsigned char>(s_[k]) & 0xC0) == 0x80) continue;
            ++chars;
            if (s_[k] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        throw ValueError(fmt::format("{}: line {} column {} (char {})", what, line, col, chars));
    }

    template <class Json>
    static void closeContainer(std::vector<Json*>& open, std::vector<MemberIndex<Json>>& members) {
        // The two stacks are popped together so members keeps matching open.
        open.pop_back();
        if constexpr (kOrderedObjects<Json>) members.pop_back();
    }

    // A key and its ':' at i_; the member's value slot, emptied (the last of
    // duplicate keys counts, at the place of the first). `members` indexes
    // the innermost open object.
    template <class Json>
    Json& member(Json& object, std::vector<MemberIndex<Json>>& members) {
        if (at(i_) != '"' || atEnd(i_)) fail("Expecting property name enclosed in double quotes", i_);
        std::string key = text();
        skipSpace();
        if (at(i_) != ':' || atEnd(i_)) fail("Expecting ':' delimiter", i_);
        ++i_;
        skipSpace();
        if constexpr (kOrderedObjects<Json>) {
            // Appended, and taken back when the key was there before.
            auto& items = object.template get_ref<typename Json::object_t&>();
            // Example: {"a":1,"b":2,"a":3}. The third insert finds position 0, so the appended
            // entry is popped and position 0's value is reset to take 3, giving a:3, b:2.
            items.emplace_back(std::move(key), nullptr);
            const auto [where, fresh] = members.back().insert(items.size() - 1);
            if (!fresh) items.pop_back();
            Json& v = (items.begin() + static_cast<std::ptrdiff_t>(*where))->second;
            v = nullptr;
            return v;
        } else {
            // For a repeated key, operator[] returns the existing member; resetting it to null
            // lets the later value replace it.
            Json& v = object[std::move(key)];
            v = nullptr;
            return v;
        }
    }

    // substr stops at the end of the text, so a truncated word compares unequal and falls through
    // to number(), which fails.
    bool word(std::string_view w) const { return s_.substr(i_, w.size()) == w; }

    template <class Json>
    void scalar(Json& out) {
        const char c = at(i_);
        // At the end, c is '\0', which matches no branch; this check turns that case into
        // "Expecting value".
        if (atEnd(i_)) fail("Expecting value", i_);
        if (c == '"') {
            out = text();
        } else if (c == 'n' && word("null")) {
            out = nullptr;
            i_ += 4;
        } else if (c == 't' && word("true")) {
            out = true;
            i_ += 4;
        } else if (c == 'f' && word("false")) {
            out = false;
            i_ += 5;
        } else if (c == 'N' && word("NaN")) {
            out = std::numeric_limits<double>::quiet_NaN();
            i_ += 3;
        } else if (c == 'I' && word("Infinity")) {
            out = std::numeric_limits<double>::infinity();
            i_ += 8;
        } else if (c == '-' && word("-Infinity")) {
            out = -std::numeric_limits<double>::infinity();
            i_ += 9;
        } else {
            number(out);
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? ; a '.' or exponent
    // without digits after it ends the number before it.
    template <class Json>
    void number(Json& out) {
        const std::size_t start = i_;
        std::size_t k = i_;
        if (at(k) == '-') ++k;
        // A leading zero takes no more digits: "01" reads 0 and stops at the '1', which then fails
        // as a missing delimiter or extra data.
        if (at(k) == '0') {
            ++k;
        } else if (at(k) >= '1' && at(k) <= '9') {
            while (digit(at(k))) ++k;
        } else {
            fail("Expecting value", start);
        }
        bool isFloat = false;
        // A '.' with no digit after it is left unread, so "1." reads 1 and then fails at the '.'.
        if (at(k) == '.' && digit(at(k + 1))) {
            k += 2;
            while (digit(at(k))) ++k;
            isFloat = true;
        }
        if (at(k) == 'e' || at(k) == 'E') {
            std::size_t e = k + 1;
            if (at(e) == '+' || at(e) == '-') ++e;
            // Likewise "1e" or "1e+" stops before the 'e'.
            if (digit(at(e))) {
                while (digit(at(e))) ++e;
                k = e;
                isFloat = true;
            }
        }
        const std::string_view token = s_.substr(start, k - start);
        i_ = k;
        if (isFloat) {
            out = toDouble(std::string(token));
            return;
        }
        // Integers try int64 first, then uint64 for positive values up to 2^64-1, and only then a
        // double. Example: 18446744073709551616 becomes the double 1.8446744073709552e19.
        std::int64_t si = 0;
        if (std::from_chars(token.data(), token.data() + token.size(), si).ec == std::errc{}) {
            out = si;
            return;
        }
        std::uint64_t ui = 0;
        if (token[0] != '-' && std::from_chars(token.data(), token.data() + token.size(), ui).ec == std::errc{}) {
            out = ui;
            return;
        }
        const double d = toDouble(std::string(token));
        // The double is infinite only for integers beyond the double range, which is more than
        // about 309 digits.
        if (!std::isfinite(d)) fail("Integer too large for a double", start);
        out = d;
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hexadecimal digits at k, or -1.
    long hex4(std::size_t k) const {
        // A long result leaves -1 free as the failure mark, apart from every value 0 to 0xFFFF.
        if (k + 4 > s_.size()) return -1;
        long v = 0;
        for (std::size_t j = k; j < k + 4; ++j) {
            const int h = hexValue(s_[j]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        return v;
    }

    // The string starting with the '"' at i_; i_ moves past its closing quote.
    std::string text() {
        const std::size_t begin = i_;
        std::string out;
        std::size_t k = i_ + 1;
        for (;;) {
            const std::size_t runStart = k;
            while (k < s_.size() && s_[k] != '"' && s_[k] != '\\' && static_cast<unsigned char>(s_[k]) >= 0x20) ++k;
            out.append(s_, runStart, k - runStart);
            if (k >= s_.size()) fail("Unterminated string starting at", begin);
            const char c = s_[k];
            if (c == '"') {
                i_ = k + 1;
                return out;
            }
            // Raw bytes below 0x20 are refused inside strings; they may appear only as escapes.
            if (c != '\\') fail("Invalid control character at", k);
            if (k + 1 >= s_.size()) fail("Unterminated string starting at", begin);
            const char e = s_[k + 1];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    // Four digits and at least one character after them.
                    long cp = k + 6 < s_.size() ? hex4(k + 2) : -1;
                    if (cp < 0) fail("Invalid \\uXXXX escape", k + 1);
                    std::size_t next = k + 6;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        long low = -1;
                        if (next + 6 < s_.size() && s_.substr(next, 2) == "\\u") {
                            low = hex4(next + 2);
                            if (low < 0) fail("Invalid \\uXXXX escape", next + 1);
                        }
                        if (low < 0xDC00 || low > 0xDFFF) fail("Unpaired surrogate in \\uXXXX escape", k);
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        next += 6;
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        fail("Unpaired surrogate in \\uXXXX escape", k);
                    }
                    appendUtf8(out, static_cast<std::uint32_t>(cp));
                    k = next;
                    // k already points past the whole escape, so the k += 2 below is skipped.
                    continue;
                }
                default: fail("Invalid \\escape", k);
            }
            // Every other escape is two characters long.
            k += 2;
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// ---------------------------------------------------------------- excerpts

constexpr std::size_t kExcerptChars = 40;
// Containers nested this deep are shown as [...] or {...}, not expanded.
constexpr int kExcerptDepth = 2;

template <class Json>
void excerpt(const Json& v, int depth, std::string& out) {
    // The limit is checked before each part is added, so the excerpt can run somewhat past 40
    // characters.
    if (out.size() > kExcerptChars) return;
    if (v.is_array() || v.is_object()) {
        const bool array = v.is_array();
        if (v.empty()) {
            out += array ? "[]" : "{}";
            return;
        }
        if (depth >= kExcerptDepth) {
            out += array ? "[...]" : "{...}";
            return;
        }
        out.push_back(array ? '[' : '{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            // Example: once the limit is passed, the next element adds ", ..." and the container
            // is closed.
            if (out.size() > kExcerptChars) {
                out += "...";
                break;
            }
            if (!array) {
                // The key is wrapped in a Json value so that it is dumped quoted, like a string
                // value.
                excerpt(Json(it.key()), depth + 1, out);
                out += ": ";
            }
            excerpt(*it, depth + 1, out);
        }
        out.push_back(array ? ']' : '}');
        return;
    }
    std::string scalar;
    // dump would write non-finite floats as null; here they are spelled the way the reader accepts
    // them.
    if (v.is_number_float() && !std::isfinite(v.template get<double>())) {
        const double d = v.template get<double>();
        scalar = std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
    } else {
        // With the replace handler, invalid UTF-8 in a string is replaced rather than thrown on.
        scalar = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (scalar.size() > kExcerptChars) {
        // Cut on a character boundary.
        std::size_t cut = kExcerptChars;
        while (cut > 0 && (static_cast<unsigned char>(scalar[cut]) & 0xC0) == 0x80) --cut;
        scalar.resize(cut);
        scalar += "...";
    }
    out += scalar;
}

}  // namespace

template <class Json>
Json readJson(std::string_view text) {
    return Reader(text).run<Json>();
}

template <class Json>
std::string describeJson(const Json& value) {
    // Example: [[1,[2]]] gives "array [[1, [...]]]".
    std::string out = value.type_name();
    out.push_back(' ');
    excerpt(value, 0, out);
    return out;
}

// Only these two value types are instantiated, so readJson and describeJson exist only for json
// and ordered_json.
template nlohmann::json readJson<nlohmann::json>(std::string_view);
template nlohmann::ordered_json readJson<nlohmann::ordered_json>(std::string_view);
template std::string describeJson<nlohmann::json>(const nlohmann::json&);
template std::string describeJson<nlohmann::ordered_json>(const nlohmann::ordered_json&);

}  // namespace selka::support
