#pragma once
// A pickle codec for exchanging plain data with Python peers.
//
// The reader is a data decoder, not an unpickler: it knows None, bool, int,
// float, str, bytes, tuple, list and dict, and turns a named class or function
// applied to arguments into an inert Record that the caller may interpret.
// It imports nothing and calls nothing; the one call it evaluates is
// `_codecs.encode(text, 'latin1')` (and the empty `bytes()`), the form in which
// protocol 2 writes byte strings, as a data conversion. Every length is checked
// against the input; other opcodes, recursive structures, and inputs or
// results beyond the limits are refused with ValueError.
//
// The writer emits protocol 3.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/bytes.hpp"

namespace selka::wire::pickle {

class Value;

/// Python's None.
struct None {
    bool operator==(const None&) const = default;
};
/// A tuple.
struct Tuple {
    std::vector<Value> items;
    bool operator==(const Tuple&) const;
};
/// A list.
struct List {
    std::vector<Value> items;
    bool operator==(const List&) const;
};
/// A dict as its pairs, in the order they were set (a repeated key is kept twice).
struct Dict {
    std::vector<std::pair<Value, Value>> items;
    bool operator==(const Dict&) const;
};
/// A named class or function, and what it was applied to. Nothing is looked
/// up: the reader keeps the names, the arguments and the state as data.
struct Record {
    std::string module;
    std::string name;
    /// False for a bare reference to the name.
    bool called = false;
    std::vector<Value> args;
    /// Keyword arguments (`__new__` with keywords); pairs of str and value.
    std::vector<std::pair<Value, Value>> kwargs;
    /// The state given to it after construction, as zero or one value.
    std::vector<Value> state;
    bool operator==(const Record&) const;
};

/// One decoded value. Integers are kept as 64-bit; str is UTF-8 text.
class Value {
public:
    using Variant =
        std::variant<None, bool, std::int64_t, double, std::string, Bytes, Tuple, List, Dict, Record>;

    Value() = default;
    Value(None) {}
    Value(bool b) : v(b) {}
    Value(int i) : v(static_cast<std::int64_t>(i)) {}
    Value(std::int64_t i) : v(i) {}
    Value(double d) : v(d) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(Bytes b) : v(std::move(b)) {}
    Value(Tuple t) : v(std::move(t)) {}
    Value(List l) : v(std::move(l)) {}
    Value(Dict d) : v(std::move(d)) {}
    Value(Record r) : v(std::move(r)) {}

    bool isNone() const { return std::holds_alternative<None>(v); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v);
    }
    /// The str, the bytes, the int, the tuple's or list's items; TypeError
    /// naming the kind found otherwise.
    const std::string& str() const;
    const Bytes& bytes() const;
    std::int64_t integer() const;
    const std::vector<Value>& tupleItems() const;
    const std::vector<Value>& listItems() const;
    /// Python's name of the value's kind ("NoneType", "int", "bytes", "_queue.Empty", ...).
    std::string kindName() const;
    /// Python-style display of the value (repr), for messages and tests.
    std::string repr() const;
    bool operator==(const Value& other) const { return v == other.v; }

    Variant v;
};

/// Convenience builders.
Value tuple(std::vector<Value> items);
Value list(std::vector<Value> items);

/// Bounds of the reader.
struct ReadLimits {
    /// Longest accepted input.
    std::size_t max_input = 64u << 20;
    /// Deepest nesting of containers.
    std::size_t max_depth = 200;
    /// Most bytes of memory the read may build: the result (each value's own
    /// size, its text and bytes) and the reader's working copy of the input's
    /// structure. A value the input shares (DUP, memo) is a copy at every
    /// place it appears and counts there. Everything is counted before it is
    /// allocated (a container's items before their room is reserved). The
    /// default matches `max_input`.
    std::size_t max_result = 64u << 20;
};

/// Decodes one pickle (protocols 2 to 5) that must fill `data` exactly.
/// ValueError on anything it does not know, on a truncated or malformed
/// input, on a structure that contains itself, on inputs or results beyond
/// `limits`, and when memory runs out within them.
Value loads(ByteView data, const ReadLimits& limits = {});

/// Encodes a value as a protocol 3 pickle. Records are written as the named
/// callable applied to their arguments (and their state); a peer loading them
/// imports and calls that name. Text must be valid UTF-8, and records named
/// `_codecs.encode` or `builtins.bytes` are refused (ValueError).
Bytes dumps(const Value& value);
/// Appends the encoding of `value` (without the protocol header and STOP) to `out`.
void dumpInto(Bytes& out, const Value& value);
/// Appends the encoding of the tuple of `items` to `out`, without copying them.
void dumpTupleInto(Bytes& out, std::initializer_list<const Value*> items);

}  // namespace selka::wire::pickle
