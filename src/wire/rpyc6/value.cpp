// The connector's values: the containers' equality and lookups, PyValue's
// accessors, type names, repr() and equality, and ServiceError's text.
#include "wire/rpyc6/value.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "support/pyfmt.hpp"
#include "wire/rpyc6/detail.hpp"
#include "wire/rpyc6/remoteref.hpp"

namespace selka::wire::rpyc6 {

using namespace detail;

// Items compare in order, so two frozensets with the same members in different orders are unequal.
bool PyTuple::operator==(const PyTuple& o) const { return items == o.items; }
bool PyFrozenset::operator==(const PyFrozenset& o) const { return items == o.items; }
bool PySlice::operator==(const PySlice& o) const { return parts == o.parts; }
bool PyList::operator==(const PyList& o) const { return items == o.items; }
// Dicts are equal only with the same pairs in the same order and the same ordered flag, so a dict
// never equals an OrderedDict with the same pairs.
bool PyDict::operator==(const PyDict& o) const { return items == o.items && ordered == o.ordered; }
// The scan runs from the last pair backwards, so with duplicate keys the newest pair wins. It is
// linear in the number of pairs and uses PyValue equality, so a key of 1 also finds a pair stored
// under True or 1.0.
const PyValue* PyDict::find(const PyValue& key) const {
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}
std::size_t PyDtype::itemsize() const {
    // The size is the number after the two-character prefix: "<f8" gives 8. A descr shorter than
    // three characters, or one with a tail that does not start with digits, gives 0 because stoul
    // throws.
    if (descr.size() < 2) return 0;
    try {
        return static_cast<std::size_t>(std::stoul(descr.substr(2)));
    } catch (...) {
        return 0;
    }
}

const PyList* PyValue::list() const {
    // Each accessor returns null when v holds any other alternative; the pointer borrows from the
    // shared_ptr in v and stays valid only while that value keeps it.
    auto p = std::get_if<std::shared_ptr<const PyList>>(&v);
    return p ? p->get() : nullptr;
}
const PyDict* PyValue::dict() const {
    auto p = std::get_if<std::shared_ptr<const PyDict>>(&v);
    return p ? p->get() : nullptr;
}
const PyArray* PyValue::array() const {
    auto p = std::get_if<std::shared_ptr<const PyArray>>(&v);
    return p ? p->get() : nullptr;
}
RemoteRef* PyValue::ref() const {
    auto p = std::get_if<std::shared_ptr<RemoteRef>>(&v);
    return p ? p->get() : nullptr;
}

namespace {
std::string reprText(const std::string& s) {
    bool sq = s.find('\'') != std::string::npos, dq = s.find('"') != std::string::npos;
    // Single quotes are used unless the text has a single quote and no double quote: it's is
    // written as "it's". When the text has both kinds, single quotes are kept and the inner ones
    // escaped.
    char q = (sq && !dq) ? '"' : '\'';
    std::string out(1, q);
    for (unsigned char c : s) {
        if (c == static_cast<unsigned char>(q) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
    return out + q;
}
std::string reprBytes(const Bytes& b) {
    std::string out = "b'";
    for (unsigned char c : b) {
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c >= 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
    return out + "'";
}
std::string joinRepr(const std::vector<PyValue>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i].repr();
    }
    return out;
}
}  // namespace

std::string PyValue::typeName() const {
    // Both int64 and big integers report builtins.int, a dict's name follows its ordered flag, and
    // a record or service object gives the name it carries.
    return std::visit(overloaded{
                          [](const PyNone&) -> std::string { return "builtins.NoneType"; },
                          [](const PySingleton& s) -> std::string {
                              return s.not_implemented ? "builtins.NotImplementedType" : "builtins.ellipsis";
                          },
                          [](bool) -> std::string { return "builtins.bool"; },
                          [](std::int64_t) -> std::string { return "builtins.int"; },
                          [](const PyBigInt&) -> std::string { return "builtins.int"; },
                          [](double) -> std::string { return "builtins.float"; },
                          [](const std::complex<double>&) -> std::string { return "builtins.complex"; },
                          [](const std::string&) -> std::string { return "builtins.str"; },
                          [](const Bytes&) -> std::string { return "builtins.bytes"; },
                          [](const PyTuple&) -> std::string { return "builtins.tuple"; },
                          [](const PyFrozenset&) -> std::string { return "builtins.frozenset"; },
                          [](const PySlice&) -> std::string { return "builtins.slice"; },
                          [](const std::shared_ptr<const PyList>&) -> std::string { return "builtins.list"; },
                          [](const std::shared_ptr<const PyDict>& d) -> std::string {
                              return d->ordered ? "collections.OrderedDict" : "builtins.dict";
                          },
                          [](const std::shared_ptr<const PyArray>&) -> std::string { return "numpy.ndarray"; },
                          [](const PyDtype&) -> std::string { return "numpy.dtype"; },
                          [](const PyRecord& r) -> std::string { return r.record.module + "." + r.record.name; },
                          [](const std::shared_ptr<RemoteRef>& r) -> std::string { return r->typeName(); },
                      },
                      v);
}
std::string PyValue::shortTypeName() const {
    auto t = typeName();
    auto dot = t.rfind('.');
    // The short name is the text after the last dot: "collections.OrderedDict" gives
    // "OrderedDict"; a name with no dot is returned whole.
    return dot == std::string::npos ? t : t.substr(dot + 1);
}

std::string PyValue::repr() const {
    return std::visit(
        overloaded{
            [](const PyNone&) -> std::string { return "None"; },
            [](const PySingleton& s) -> std::string { return s.not_implemented ? "NotImplemented" : "Ellipsis"; },
            [](bool b) -> std::string { return b ? "True" : "False"; },
            [](std::int64_t i) -> std::string { return std::to_string(i); },
            [](const PyBigInt& b) -> std::string { return b.digits; },
            [](double d) -> std::string { return floatRepr(d); },
            [](const std::complex<double>& c) -> std::string {
                // The "+" is added only for an imaginary part that is not below zero, because
                // floatRepr writes the minus sign of a negative part itself.
                return fmt::format("({}{}{}j)", floatRepr(c.real()), c.imag() < 0 ? "" : "+", floatRepr(c.imag()));
            },
            [](const std::string& s) -> std::string { return reprText(s); },
            [](const Bytes& b) -> std::string { return reprBytes(b); },
            [](const PyTuple& t) -> std::string {
                // A one-item tuple gets the trailing comma, as in (1,); an empty one is "()".
                return "(" + joinRepr(t.items) + (t.items.size() == 1 ? ",)" : ")");
            },
            [](const PyFrozenset& t) -> std::string {
                // An empty frozenset is written "frozenset()", since "{}" would read as a dict.
                return t.items.empty() ? "frozenset()" : "frozenset({" + joinRepr(t.items) + "})";
            },
            [](const PySlice& t) -> std::string { return "slice(" + joinRepr(t.parts) + ")"; },
            [](const std::shared_ptr<const PyList>& l) -> std::string { return "[" + joinRepr(l->items) + "]"; },
            [](const std::shared_ptr<const PyDict>& d) -> std::string {
                std::string out;
                for (std::size_t i = 0; i < d->items.size(); ++i) {
                    if (i) out += ", ";
                    // An OrderedDict lists its pairs as tuples inside OrderedDict([...]); a plain
                    // dict uses key: value inside braces.
                    if (d->ordered)
                        out += "(" + d->items[i].first.repr() + ", " + d->items[i].second.repr() + ")";
                    else
                        out += d->items[i].first.repr() + ": " + d->items[i].second.repr();
                }
                return d->ordered ? (d->items.empty() ? "OrderedDict()" : "OrderedDict([" + out + "])")
                                  : "{" + out + "}";
            },
            [](const std::shared_ptr<const PyArray>& a) -> std::string {
                std::string shape;
                for (std::size_t i = 0; i < a->shape.size(); ++i) shape += (i ? ", " : "") + std::to_string(a->shape[i]);
                // A one-dimensional shape gets a trailing comma, so shape [3] shows as (3,).
                if (a->shape.size() == 1) shape += ",";
                return fmt::format("array(shape=({}), dtype='{}')", shape, a->dtype.descr);
            },
            [](const PyDtype& d) -> std::string { return "dtype('" + d.descr + "')"; },
            [](const PyRecord& r) -> std::string { return "<" + r.record.module + "." + r.record.name + " object>"; },
            [](const std::shared_ptr<RemoteRef>& r) -> std::string { return "<remote " + r->typeName() + ">"; },
        },
        v);
}

bool PyValue::operator==(const PyValue& o) const {
    // When the alternatives differ, only bool, int64 and double compare, by their value as double:
    // True == 1 == 1.0. A big integer never equals an int64, and two int64 values never meet in
    // this branch.
    if (v.index() != o.v.index()) {
        // Numbers compare across kinds as the host compares them.
        auto num = [](const PyValue& x) -> std::optional<double> {
            if (auto b = x.get_if<bool>()) return *b ? 1.0 : 0.0;
            if (auto i = x.get_if<std::int64_t>()) return static_cast<double>(*i);
            if (auto d = x.get_if<double>()) return *d;
            return std::nullopt;
        };
        auto a = num(*this), b = num(o);
        return a && b && *a == *b;
    }
    return std::visit(
        [&](const auto& a) -> bool {
            using T = std::decay_t<decltype(a)>;
            // Both sides hold the same alternative here, so get<T> cannot throw.
            const auto& b = std::get<T>(o.v);
            if constexpr (std::is_same_v<T, std::shared_ptr<const PyList>> ||
                          std::is_same_v<T, std::shared_ptr<const PyDict>> ||
                          std::is_same_v<T, std::shared_ptr<const PyArray>>)
                return a == b || *a == *b;
            else if constexpr (std::is_same_v<T, std::shared_ptr<RemoteRef>>)
                return a == b || a->idPack() == b->idPack();
            else
                return a == b;
        },
        v);
}

std::size_t hashOf(const PyValue& v) {
    // mix folds x into h with shifts, so the order of the values matters.
    auto mix = [](std::size_t h, std::size_t x) { return h ^ (x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)); };
    auto num = [](double d) -> std::size_t {
        // 0.0 and -0.0 hash to 0, so False, 0, 0.0 and -0.0 agree, as they compare equal; every
        // NaN hashes to 1.
        if (d == 0) return 0;  // -0.0 too
        if (std::isnan(d)) return 1;
        return std::hash<double>{}(d);
    };
    auto items = [&](std::size_t h, const std::vector<PyValue>& xs) {
        for (auto& x : xs) h = mix(h, hashOf(x));
        return h;
    };
    // bool, int64 and double all go through num, so True, 1 and 1.0 give one hash, matching the
    // cross-kind equality above.
    if (auto b = v.get_if<bool>()) return num(*b ? 1.0 : 0.0);
    if (auto i = v.get_if<std::int64_t>()) return num(static_cast<double>(*i));
    if (auto d = v.get_if<double>()) return num(*d);
    if (auto s = v.get_if<std::string>()) return std::hash<std::string>{}(*s);
    // The alternative's index seeds the hashes below, so an empty tuple and an empty list hash
    // differently.
    const std::size_t kind = v.v.index();
    if (auto b = v.get_if<Bytes>())
        return mix(kind, std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b->data()), b->size())));
    if (auto t = v.get_if<PyTuple>()) return items(kind, t->items);
    if (auto t = v.get_if<PyFrozenset>()) return items(kind, t->items);
    if (auto t = v.get_if<PySlice>()) return items(kind, t->parts);
    if (auto l = v.list()) return items(kind, l->items);
    if (auto d = v.dict()) {
        std::size_t h = kind;
        // Keys and values are mixed in pair order, which matches dict equality being
        // order-sensitive.
        for (auto& [k, x] : d->items) h = mix(mix(h, hashOf(k)), hashOf(x));
        return h;
    }
    if (auto b = v.get_if<PyBigInt>()) return mix(kind, std::hash<std::string>{}(b->digits));
    if (auto c = v.get_if<std::complex<double>>()) return mix(mix(kind, num(c->real())), num(c->imag()));
    if (auto a = v.array())
        return mix(mix(kind, std::hash<std::string>{}(a->dtype.descr)), a->data.size());
    if (auto d = v.get_if<PyDtype>()) return mix(kind, std::hash<std::string>{}(d->descr));
    if (auto r = v.ref()) return items(kind, r->idPack().items);
    // A record hashes by its class name alone, which equal records share.
    if (auto r = v.get_if<PyRecord>()) return mix(kind, std::hash<std::string>{}(r->record.name));
    // None, Ellipsis and NotImplemented hash to their alternative's index.
    return kind;  // None, Ellipsis, NotImplemented
}

PyValue tuple(std::vector<PyValue> items) { return PyTuple{std::move(items)}; }
PyValue list(std::vector<PyValue> items) { return PyList{std::move(items)}; }
PyValue dict(std::vector<std::pair<PyValue, PyValue>> items, bool ordered) {
    return PyDict{std::move(items), ordered};
}

ServiceError::ServiceError(std::string module, std::string name, std::vector<PyValue> args, std::string traceback)
    : RemoteError([&] {
          // The class is named without "builtins.": ("builtins", "ValueError", ["bad"]) gives
          // "ValueError: bad". A single text argument is appended as it is; any other arguments
          // are shown as a tuple's repr, so [5] gives ": (5,)" and ["a", 1] gives ": ('a', 1)".
          std::string text = (module == "builtins" ? name : module + "." + name);
          if (args.size() == 1 && args[0].get_if<std::string>())
              text += ": " + *args[0].get_if<std::string>();
          else if (!args.empty())
              text += ": " + PyValue(PyTuple{args}).repr();
          return text;
      }()),
      module_(std::move(module)),
      name_(std::move(name)),
      args_(std::move(args)),
      traceback_(std::move(traceback)) {}

}  // namespace selka::wire::rpyc6
