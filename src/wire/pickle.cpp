/*
 * Reads and writes a subset of the pickle format as Value trees. loads runs a Reader in two
 * phases: step() executes opcodes onto a stack of Node indices, with memo gets sharing nodes by
 * index, and build() then expands the root into Values. Every growth of the reader's vectors and
 * every built byte is charged against the result bound before it is allocated, and cycles and deep
 * nesting are refused. Callables never run: GLOBAL, REDUCE, NEWOBJ and BUILD produce inert Record
 * values, except two forms that decode to byte strings. The writer emits protocol 3 with the
 * shortest integer opcode, batched list and dict items, and GLOBAL plus REDUCE for records.
 */
#include "wire/pickle.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "support/errors.hpp"
#include "support/pyfmt.hpp"
#include "support/utf8.hpp"

namespace selka::wire::pickle {

bool Tuple::operator==(const Tuple& o) const { return items == o.items; }
bool List::operator==(const List& o) const { return items == o.items; }
bool Dict::operator==(const Dict& o) const { return items == o.items; }
// Every field takes part, so two records that differ only in called or in state are unequal.
bool Record::operator==(const Record& o) const {
    return module == o.module && name == o.name && called == o.called && args == o.args && kwargs == o.kwargs &&
           state == o.state;
}

Value tuple(std::vector<Value> items) { return Value(Tuple{std::move(items)}); }
Value list(std::vector<Value> items) { return Value(List{std::move(items)}); }

// Records report their "module.name", for example builtins.KeyError; the other kinds report fixed
// type names.
std::string Value::kindName() const {
    struct Visitor {
        std::string operator()(const None&) const { return "NoneType"; }
        std::string operator()(bool) const { return "bool"; }
        std::string operator()(std::int64_t) const { return "int"; }
        std::string operator()(double) const { return "float"; }
        std::string operator()(const std::string&) const { return "str"; }
        std::string operator()(const Bytes&) const { return "bytes"; }
        std::string operator()(const Tuple&) const { return "tuple"; }
        std::string operator()(const List&) const { return "list"; }
        std::string operator()(const Dict&) const { return "dict"; }
        std::string operator()(const Record& r) const { return r.module + "." + r.name; }
    };
    return std::visit(Visitor{}, v);
}

namespace {
// Accessors share this, so a wrong kind throws TypeError naming both, e.g. "expected str, got
// int".
[[noreturn]] void wrongKind(const Value& value, const char* want) {
    throw TypeError(fmt::format("expected {}, got {}", want, value.kindName()));
}

std::string quoteText(std::string_view s, bool bytesForm) {
    // Double quotes are used only when the text holds a single quote and no double quote: it's
    // gives "it's", while text holding both keeps single quotes and escapes the single one.
    const bool dq = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
    const char q = dq ? '"' : '\'';
    std::string out = bytesForm ? "b" : "";
    out += q;
    for (unsigned char c : s) {
        if (c == '\\' || c == static_cast<unsigned char>(q)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f || (bytesForm && c >= 0x80)) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += q;
    return out;
}

std::string joinRepr(const std::vector<Value>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i].repr();
    }
    return out;
}
}  // namespace

const std::string& Value::str() const {
    if (auto p = get_if<std::string>()) return *p;
    wrongKind(*this, "str");
}
const Bytes& Value::bytes() const {
    if (auto p = get_if<Bytes>()) return *p;
    wrongKind(*this, "bytes");
}
std::int64_t Value::integer() const {
    if (auto p = get_if<std::int64_t>()) return *p;
    wrongKind(*this, "int");
}
const std::vector<Value>& Value::tupleItems() const {
    if (auto p = get_if<Tuple>()) return p->items;
    wrongKind(*this, "tuple");
}
const std::vector<Value>& Value::listItems() const {
    if (auto p = get_if<List>()) return p->items;
    wrongKind(*this, "list");
}

std::string Value::repr() const {
    struct Visitor {
        std::string operator()(const None&) const { return "None"; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return floatRepr(d); }
        std::string operator()(const std::string& s) const { return quoteText(s, false); }
        std::string operator()(const Bytes& b) const {
            return quoteText(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), true);
        }
        std::string operator()(const Tuple& t) const {
            // A one-item tuple gets a trailing comma, (1,), so it does not read as a parenthesised
            // value.
            return "(" + joinRepr(t.items) + (t.items.size() == 1 ? ",)" : ")");
        }
        std::string operator()(const List& l) const { return "[" + joinRepr(l.items) + "]"; }
        std::string operator()(const Dict& d) const {
            std::string out = "{";
            for (std::size_t i = 0; i < d.items.size(); ++i) {
                if (i) out += ", ";
                out += d.items[i].first.repr() + ": " + d.items[i].second.repr();
            }
            return out + "}";
        }
        std::string operator()(const Record& r) const {
            std::string out = r.module + "." + r.name;
            // Example: builtins.range called with args (1, 2) and keyword step=3 gives
            // builtins.range(1, 2, step=3); keys that are not text are shown by their repr, and an
            // uncalled global is just module.name.
            if (r.called) {
                out += "(" + joinRepr(r.args);
                for (std::size_t i = 0; i < r.kwargs.size(); ++i) {
                    if (i || !r.args.empty()) out += ", ";
                    const auto* key = r.kwargs[i].first.get_if<std::string>();
                    out += (key ? *key : r.kwargs[i].first.repr()) + "=" + r.kwargs[i].second.repr();
                }
                out += ")";
            }
            // Only the first state entry is shown.
            if (!r.state.empty()) out += "{state: " + r.state.front().repr() + "}";
            return out;
        }
    };
    return std::visit(Visitor{}, v);
}

// ---------------------------------------------------------------- reader

namespace {

namespace op {
// Opcode bytes of the pickle format; step() refuses any byte not handled there.
constexpr std::uint8_t MARK = '(', STOP = '.', POP = '0', POP_MARK = '1', DUP = '2', BINFLOAT = 'G',
                       BININT = 'J', BININT1 = 'K', BININT2 = 'M', NONE = 'N', REDUCE = 'R', BINUNICODE = 'X',
                       APPEND = 'a', BUILD = 'b', GLOBAL = 'c', DICT = 'd', EMPTY_DICT = '}', APPENDS = 'e',
                       BINGET = 'h', LONG_BINGET = 'j', LIST = 'l', EMPTY_LIST = ']', BINPUT = 'q',
                       LONG_BINPUT = 'r', SETITEM = 's', TUPLE = 't', EMPTY_TUPLE = ')', SETITEMS = 'u',
                       BINBYTES = 'B', SHORT_BINBYTES = 'C', PROTO = 0x80, NEWOBJ = 0x81, TUPLE1 = 0x85,
                       TUPLE2 = 0x86, TUPLE3 = 0x87, NEWTRUE = 0x88, NEWFALSE = 0x89, LONG1 = 0x8a, LONG4 = 0x8b,
                       SHORT_BINUNICODE = 0x8c, BINUNICODE8 = 0x8d, BINBYTES8 = 0x8e, NEWOBJ_EX = 0x92,
                       STACK_GLOBAL = 0x93, MEMOIZE = 0x94, FRAME = 0x95;
}

// Every refusal of the reader is a ValueError with this prefix.
[[noreturn]] void refuse(const std::string& why) { throw ValueError("pickle refused: " + why); }

enum class Kind { None, Bool, Int, Float, Str, Bytes, Tuple, List, Dict, Global, Record };

// Marks an absent args or kwargs link of a node.
constexpr std::size_t kNoNode = std::numeric_limits<std::size_t>::max();

// What the input describes, before it becomes values. Nodes refer to each
// other and to the input rather than copy: a part the memo hands out many
// times is held once, so this stays linear in the input.
struct Node {
    Kind kind = Kind::None;
    bool b = false;
    std::int64_t i = 0;
    double d = 0;
    // Str or bytes, in the input or in the reader's own store; module of a Global or Record.
    std::string_view text;
    std::string_view name;  // name of a Global or Record
    std::vector<std::size_t> items;  // tuple/list items, dict keys and values alternating
    std::size_t args = kNoNode;      // record: its argument tuple
    std::size_t kwargs = kNoNode;    // record: its keyword dict ...
    std::size_t kwargsUsed = 0;      // ... of which the entries set before the call
    // Node index of the BUILD state; meaningful only when hasState is set.
    std::size_t state = 0;
    bool hasState = false;
};

// Rough cost of one memo entry in the hash table.
constexpr std::size_t kMemoEntry = 48;

// Walks the text one code point at a time with nextCodePoint; any sequence it rejects makes the
// whole text invalid.
bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        if (!nextCodePoint(s, i, cp)) return false;
    }
    return true;
}

class Reader {
public:
    // The input is only viewed, never copied; nodes keep views into it until build() has copied
    // their text.
    Reader(ByteView in, const ReadLimits& limits) : in_(in), limits_(limits) {}

    Value run() {
        // The input size is checked before any parsing, so an oversized message costs no work.
        if (in_.size() > limits_.max_input)
            refuse(fmt::format("{} bytes exceed the limit of {}", in_.size(), limits_.max_input));
        // PROTO must be the first opcode, and protocols 2 through 5 are accepted.
        if (in_.size() < 2 || in_[0] != op::PROTO) refuse("no protocol header");
        pos_ = 1;
        proto_ = u8();
        if (proto_ < 2 || proto_ > 5) refuse(fmt::format("protocol {}", proto_));
        for (;;) {
            const std::uint8_t code = u8();
            if (code == op::STOP) break;
            step(code);
        }
        // STOP must be the last byte; anything after it is refused.
        if (pos_ != in_.size()) refuse("data after the end");
        // Exactly one value must remain, with no open MARK.
        if (!marks_.empty() || stack_.size() != 1) refuse("unbalanced stack at the end");
        // One byte per node is charged for inProgress_ before it is allocated, then one Value for
        // the root.
        charge(nodes_.size());
        inProgress_.assign(nodes_.size(), 0);
        charge(1, sizeof(Value));
        return build(stack_.back(), 0);
    }

private:
    // -- input
    std::uint8_t u8() {
        need(1);
        return in_[pos_++];
    }
    std::uint64_t uintLE(std::size_t n) {
        need(n);
        std::uint64_t v = 0;
        // Little-endian: the bytes 01 02 give 0x0201, that is 513.
        for (std::size_t k = 0; k < n; ++k) v |= static_cast<std::uint64_t>(in_[pos_ + k]) << (8 * k);
        pos_ += n;
        return v;
    }
    void need(std::uint64_t n) const {
        // Compared against what remains rather than adding to pos_, so a huge 64-bit length cannot
        // overflow.
        if (n > in_.size() - pos_) refuse("truncated input");
    }
    ByteView take(std::uint64_t n) {
        need(n);
        // Returns a view into the input, not a copy.
        ByteView v = in_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return v;
    }
    static std::string_view textOf(ByteView raw) {
        return {reinterpret_cast<const char*>(raw.data()), raw.size()};
    }
    std::string_view line() {
        // Scans at most 256 bytes, so a GLOBAL name line holds at most 255 bytes before its
        // newline.
        const std::size_t limit = std::min<std::size_t>(in_.size() - pos_, 256);
        for (std::size_t k = 0; k < limit; ++k) {
            if (in_[pos_ + k] == '\n') {
                const std::string_view s = textOf(in_.subspan(pos_, k));
                pos_ += k + 1;
                return s;
            }
        }
        refuse("name line without end");
    }

    // -- what is built, counted in bytes of memory against the result bound
    // before it is allocated: `n` things of `size` bytes.
    void charge(std::size_t n, std::size_t size = 1) {
        // Dividing instead of multiplying keeps n * size from overflowing, and used_ never passes
        // max_result.
        if (n > (limits_.max_result - used_) / size) refuse("result exceeds the size limit");
        used_ += n * size;
    }
    // Room for `more` elements in one of the reader's own vectors. Growth
    // doubles, as the vector would, and the new room is charged before it is
    // taken; what the old room held is given back by the vector itself.
    template <class T>
    void room(std::vector<T>& v, std::size_t more) {
        const std::size_t want = v.size() + more;  // sizes are bounded by the input
        if (want <= v.capacity()) return;
        // Example: capacity 4 and want 5 give capacity 8, and 4 * sizeof(T) is charged.
        const std::size_t cap = std::max(want, 2 * v.capacity());
        charge(cap - v.capacity(), sizeof(T));
        v.reserve(cap);
    }
    void pushSlot(std::vector<std::size_t>& v, std::size_t id) {
        room(v, 1);
        v.push_back(id);
    }
    void addItems(std::vector<std::size_t>& to, std::span<const std::size_t> items) {
        room(to, items.size());
        to.insert(to.end(), items.begin(), items.end());
    }

    // -- stack
    std::size_t push(Node n) {
        room(nodes_, 1);
        nodes_.push_back(std::move(n));
        pushSlot(stack_, nodes_.size() - 1);
        return nodes_.size() - 1;
    }
    void pushShared(std::size_t id) { pushSlot(stack_, id); }
    // Stack index of the innermost MARK; pop() and top() refuse to cross it.
    std::size_t frameStart() const { return marks_.empty() ? 0 : marks_.back(); }
    std::size_t pop() {
        if (stack_.size() <= frameStart()) refuse("stack underflow");
        const std::size_t n = stack_.back();
        stack_.pop_back();
        return n;
    }
    std::size_t top() const {
        if (stack_.size() <= frameStart()) refuse("stack underflow");
        return stack_.back();
    }
    std::vector<std::size_t> popMark() {
        if (marks_.empty()) refuse("no mark");
        const std::size_t start = marks_.back();
        marks_.pop_back();
        // Items come back in push order, the first pushed after the mark first.
        std::vector<std::size_t> items(stack_.begin() + static_cast<std::ptrdiff_t>(start), stack_.end());
        stack_.resize(start);
        return items;
    }
    Node& at(std::size_t n) { return nodes_[n]; }
    // Returns the same index so a check can be nested inside at() or nodes_[].
    std::size_t expect(std::size_t n, Kind k, const char* what) {
        if (nodes_[n].kind != k) refuse(what);
        return n;
    }

    // Text is checked as UTF-8 when read, so later decoding of a Str node cannot fail.
    void pushText(ByteView raw) {
        const std::string_view s = textOf(raw);
        if (!validUtf8(s)) refuse("text is not valid UTF-8");
        Node n;
        n.kind = Kind::Str;
        n.text = s;
        push(std::move(n));
    }
    void pushBytes(std::string_view raw) {
        Node n;
        n.kind = Kind::Bytes;
        n.text = raw;
        push(std::move(n));
    }
    void pushInt(std::int64_t v) {
        Node n;
        n.kind = Kind::Int;
        n.i = v;
        push(std::move(n));
    }
    void pushLong(ByteView raw) {
        // Little-endian two's complement; it must fit 64 bits.
        std::int64_t v = 0;
        // An empty LONG1 payload means zero.
        if (!raw.empty()) {
            // Example: 00 80 is negative, so the upper bytes are filled with 0xff, giving -32768;
            // ff 00 is positive, giving 255.
            const bool negative = (raw.back() & 0x80) != 0;
            const std::uint8_t ext = negative ? 0xff : 0x00;
            for (std::size_t k = 8; k < raw.size(); ++k)
                if (raw[k] != ext) refuse("integer does not fit 64 bits");
            // A ninth byte may only repeat the sign: 00 00 00 00 00 00 00 80 00 is the positive
            // value 2^63 and is refused, since bit 63 would read as negative.
            if (raw.size() > 8 && ((raw[7] & 0x80) != 0) != negative) refuse("integer does not fit 64 bits");
            std::uint64_t u = negative ? ~std::uint64_t{0} : 0;
            for (std::size_t k = 0; k < std::min<std::size_t>(raw.size(), 8); ++k) {
                u &= ~(std::uint64_t{0xff} << (8 * k));
                u |= static_cast<std::uint64_t>(raw[k]) << (8 * k);
            }
            v = static_cast<std::int64_t>(u);
        }
        pushInt(v);
    }
    void pushTuple(std::vector<std::size_t> items) {
        // The vector was filled outside room(), so its memory is charged here.
        charge(items.size(), sizeof(std::size_t));
        Node n;
        n.kind = Kind::Tuple;
        n.items = std::move(items);
        push(std::move(n));
    }
    // The names are text already checked, or of the input's own lines.
    void pushGlobal(std::string_view module, std::string_view name) {
        // Empty names are refused whether they come from a line or from STACK_GLOBAL text.
        if (module.empty() || name.empty()) refuse("empty global name");
        // Names that protocol 2 writes in their older spelling.
        if (proto_ < 3 && (module == "__builtin__" || module == "exceptions")) module = "builtins";
        // Example: under protocol 2, __builtin__ set becomes builtins.set.
        Node n;
        n.kind = Kind::Global;
        n.text = module;
        n.name = name;
        push(std::move(n));
    }
    void memoPut(std::uint64_t index) {
        // insert_or_assign reuses an existing index, so only new indices are charged; MEMOIZE uses
        // memo_.size() as the next index.
        if (memo_.insert_or_assign(index, top()).second) charge(kMemoEntry);
    }
    void memoGet(std::uint64_t index) {
        auto it = memo_.find(index);
        // A get of an index never put is refused rather than pushing nothing.
        if (it == memo_.end()) refuse(fmt::format("memo {} was never set", index));
        pushShared(it->second);
    }

    // A named callable applied to arguments: an inert record that refers to
    // its argument tuple and keyword dict, except the byte-string forms that
    // protocol 2 writes. `keywords` is the dict of NEWOBJ_EX; `newObject`
    // marks the NEWOBJ forms, which are never byte strings.
    void call(std::size_t callable, std::size_t args, bool newObject, std::size_t keywords = kNoNode) {
        // These references into nodes_ stay valid because nothing is pushed while they are in use.
        const Node& g = nodes_[expect(callable, Kind::Global, "only a named class or function can be applied")];
        const Node& a = nodes_[expect(args, Kind::Tuple, "arguments are not a tuple")];
        if (!newObject) {
            // Example: _codecs.encode("ÿ", "latin1") becomes the single byte 0xFF; the arguments
            // must be exactly two texts with "latin1" second.
            if (g.text == "_codecs" && g.name == "encode" && a.items.size() == 2 &&
                nodes_[a.items[0]].kind == Kind::Str && nodes_[a.items[1]].kind == Kind::Str &&
                nodes_[a.items[1]].text == "latin1") {
                const std::string_view s = nodes_[a.items[0]].text;
                charge(s.size());  // each call makes bytes of its own
                std::string out;
                out.reserve(s.size());
                for (std::size_t k = 0; k < s.size();) {
                    std::uint32_t cp = 0;
                    // The text passed pushText's UTF-8 check, so decoding cannot fail here.
                    nextCodePoint(s, k, cp);
                    if (cp > 0xff) refuse("latin1 text holds a character above U+00FF");
                    out.push_back(static_cast<char>(cp));
                }
                // store_ is a deque, so adding a string never moves earlier ones and views into
                // them stay valid.
                pushBytes(store_.emplace_back(std::move(out)));
                return;
            }
            // builtins.bytes with no arguments becomes an empty byte string; with arguments it
            // stays a record.
            if (g.text == "builtins" && g.name == "bytes" && a.items.empty()) {
                pushBytes({});
                return;
            }
        }
        Node n;
        n.kind = Kind::Record;
        n.text = g.text;
        n.name = g.name;
        n.args = args;
        if (keywords != kNoNode) {
            n.kwargs = keywords;
            // Example: a keyword dict of 2 entries at NEWOBJ_EX keeps kwargsUsed 2 even if a later
            // SETITEM on the memoized dict grows the shared node to 3.
            n.kwargsUsed = nodes_[keywords].items.size();
        }
        push(std::move(n));
    }

    void step(std::uint8_t code) {
        switch (code) {
            // FRAME only checks that the announced length fits in the rest of the input; the
            // framed opcodes are then read as usual.
            case op::FRAME: need(uintLE(8)); break;
            case op::MARK: pushSlot(marks_, stack_.size()); break;
            case op::POP:
                // With nothing above the innermost mark, POP discards the mark itself, as POP_MARK
                // would.
                if (stack_.size() > frameStart())
                    stack_.pop_back();
                else
                    popMark();
                break;
            case op::POP_MARK: popMark(); break;
            // DUP pushes the same node index, not a copy; build() copies it at each place it
            // appears.
            case op::DUP: pushShared(top()); break;
            case op::NONE: push(Node{}); break;
            case op::NEWTRUE:
            case op::NEWFALSE: {
                Node n;
                n.kind = Kind::Bool;
                n.b = code == op::NEWTRUE;
                push(std::move(n));
                break;
            }
            // BININT1 and BININT2 are unsigned, 0 to 255 and 0 to 65535.
            case op::BININT1: pushInt(u8()); break;
            case op::BININT2: pushInt(static_cast<std::int64_t>(uintLE(2))); break;
            // BININT is signed: ff ff ff ff gives -1.
            case op::BININT: pushInt(static_cast<std::int32_t>(static_cast<std::uint32_t>(uintLE(4)))); break;
            case op::LONG1: pushLong(take(u8())); break;
            case op::LONG4: {
                const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(uintLE(4)));
                // The 4-byte length is read as signed, so a length of 2^31 or more is refused.
                if (n < 0) refuse("negative length");
                pushLong(take(static_cast<std::uint64_t>(n)));
                break;
            }
            case op::BINFLOAT: {
                // BINFLOAT is big-endian, so the little-endian read is byte-swapped before the
                // bits become a double.
                const std::uint64_t bits = __builtin_bswap64(uintLE(8));
                Node n;
                n.kind = Kind::Float;
                n.d = std::bit_cast<double>(bits);
                push(std::move(n));
                break;
            }
            case op::SHORT_BINUNICODE: pushText(take(u8())); break;
            case op::BINUNICODE: pushText(take(uintLE(4))); break;
            case op::BINUNICODE8: pushText(take(uintLE(8))); break;
            case op::SHORT_BINBYTES: pushBytes(textOf(take(u8()))); break;
            case op::BINBYTES: pushBytes(textOf(take(uintLE(4)))); break;
            case op::BINBYTES8: pushBytes(textOf(take(uintLE(8)))); break;
            case op::EMPTY_TUPLE: pushTuple({}); break;
            case op::TUPLE1:
            case op::TUPLE2:
            case op::TUPLE3: {
                // TUPLE1 to TUPLE3 are consecutive codes, so the count is code - TUPLE1 + 1; items
                // are popped last first, keeping their order.
                std::vector<std::size_t> items(static_cast<std::size_t>(code - op::TUPLE1 + 1));
                for (auto it = items.rbegin(); it != items.rend(); ++it) *it = pop();
                pushTuple(std::move(items));
                break;
            }
            case op::TUPLE: pushTuple(popMark()); break;
            case op::EMPTY_LIST:
            case op::LIST: {
                Node n;
                n.kind = Kind::List;
                if (code == op::LIST) addItems(n.items, popMark());
                push(std::move(n));
                break;
            }
            case op::APPEND: {
                const std::size_t v = pop();
                // The list stays on the stack; only the appended value is popped.
                addItems(at(expect(top(), Kind::List, "append to a value that is not a list")).items, {&v, 1});
                break;
            }
            case op::APPENDS: {
                const auto items = popMark();
                addItems(at(expect(top(), Kind::List, "append to a value that is not a list")).items, items);
                break;
            }
            case op::EMPTY_DICT:
            case op::DICT: {
                Node n;
                n.kind = Kind::Dict;
                if (code == op::DICT) {
                    const auto items = popMark();
                    // Keys and values alternate, so an odd count leaves a key without a value.
                    if (items.size() % 2) refuse("odd number of dict items");
                    checkKeys(items);
                    addItems(n.items, items);
                }
                push(std::move(n));
                break;
            }
            case op::SETITEM: {
                const std::size_t v = pop();
                const std::size_t k = pop();
                const std::size_t pair[] = {k, v};
                checkKeys(pair);
                addItems(at(expect(top(), Kind::Dict, "set an item on a value that is not a dict")).items, pair);
                break;
            }
            case op::SETITEMS: {
                const auto items = popMark();
                if (items.size() % 2) refuse("odd number of dict items");
                checkKeys(items);
                addItems(at(expect(top(), Kind::Dict, "set an item on a value that is not a dict")).items, items);
                break;
            }
            // BINPUT and LONG_BINPUT name the index explicitly; MEMOIZE takes the next one.
            case op::BINPUT: memoPut(u8()); break;
            case op::LONG_BINPUT: memoPut(uintLE(4)); break;
            case op::MEMOIZE: memoPut(memo_.size()); break;
            case op::BINGET: memoGet(u8()); break;
            case op::LONG_BINGET: memoGet(uintLE(4)); break;
            case op::GLOBAL: {
                const std::string_view module = line();
                const std::string_view name = line();
                // GLOBAL names come from raw lines, so they are checked here, while STACK_GLOBAL
                // names were checked as text when pushed.
                if (!validUtf8(module) || !validUtf8(name)) refuse("global name is not valid UTF-8");
                pushGlobal(module, name);
                break;
            }
            case op::STACK_GLOBAL: {
                // STACK_GLOBAL pops the name first, since the module was pushed before it.
                const std::size_t name = pop();
                const std::size_t module = pop();
                if (nodes_[name].kind != Kind::Str || nodes_[module].kind != Kind::Str)
                    refuse("global names are not text");
                pushGlobal(nodes_[module].text, nodes_[name].text);
                break;
            }
            case op::REDUCE: {
                const std::size_t args = pop();
                const std::size_t callable = pop();
                call(callable, args, false);
                break;
            }
            case op::NEWOBJ: {
                const std::size_t args = pop();
                const std::size_t cls = pop();
                call(cls, args, true);
                break;
            }
            case op::NEWOBJ_EX: {
                const std::size_t kw = pop();
                const std::size_t args = pop();
                const std::size_t cls = pop();
                // NEWOBJ_EX requires its keyword argument to be a dict, while the class and
                // argument tuple are checked in call().
                call(cls, args, true, expect(kw, Kind::Dict, "keywords are not a dict"));
                break;
            }
            case op::BUILD: {
                const std::size_t state = pop();
                Node& r = at(expect(top(), Kind::Record, "state for a value that is not a record"));
                // Each record takes one BUILD; a second is refused.
                if (r.hasState) refuse("state given twice");
                r.state = state;
                r.hasState = true;
                break;
            }
            // pos_ has already moved past the opcode, so pos_ - 1 is its own offset.
            default: refuse(fmt::format("opcode 0x{:02x} at offset {}", code, pos_ - 1));
        }
    }

    // Keys sit at the even positions of the alternating list; list and dict keys are refused.
    void checkKeys(std::span<const std::size_t> pairs) const {
        for (std::size_t k = 0; k < pairs.size(); k += 2) {
            const Kind kind = nodes_[pairs[k]].kind;
            if (kind == Kind::List || kind == Kind::Dict) refuse("unhashable dict key");
        }
    }

    // The room of every item is charged before it is reserved, so an input
    // that repeats one part many times is refused before its copies are laid
    // out. build() charges what each value holds beyond its own room.
    std::vector<Value> buildAll(std::span<const std::size_t> ids, std::size_t depth) {
        // Charged per occurrence, so a part reached through several memo gets pays for each copy
        // before its room is reserved.
        charge(ids.size(), sizeof(Value));
        std::vector<Value> out;
        out.reserve(ids.size());
        for (auto id : ids) out.push_back(build(id, depth));
        return out;
    }
    std::vector<std::pair<Value, Value>> buildPairs(std::span<const std::size_t> ids, std::size_t depth) {
        // Keys and values alternate, so the pair count is half the ids.
        charge(ids.size() / 2, sizeof(std::pair<Value, Value>));
        std::vector<std::pair<Value, Value>> out;
        out.reserve(ids.size() / 2);
        for (std::size_t k = 0; k + 1 < ids.size(); k += 2) out.emplace_back(build(ids[k], depth), build(ids[k + 1], depth));
        return out;
    }

    Value build(std::size_t id, std::size_t depth) {
        // The root is at depth 0 and each container level adds one.
        if (depth > limits_.max_depth) refuse("nesting too deep");
        const Node& n = nodes_[id];
        // A value is a copy at every place it appears; its room was charged by its container.
        charge(n.text.size() + n.name.size());
        // A node met again while its own build is under way is a cycle made through the memo, such
        // as a memoized list fetched back and appended to itself; shared parts that are not cycles
        // are simply built again.
        if (inProgress_[id]) refuse("a structure that contains itself");
        inProgress_[id] = 1;
        Value out;
        switch (n.kind) {
            case Kind::None: break;
            case Kind::Bool: out = Value(n.b); break;
            case Kind::Int: out = Value(n.i); break;
            case Kind::Float: out = Value(n.d); break;
            case Kind::Str: out = Value(std::string(n.text)); break;
            case Kind::Bytes: out = Value(Bytes(n.text.begin(), n.text.end())); break;
            case Kind::Tuple: out = Value(Tuple{buildAll(n.items, depth + 1)}); break;
            case Kind::List: out = Value(List{buildAll(n.items, depth + 1)}); break;
            case Kind::Dict: out = Value(Dict{buildPairs(n.items, depth + 1)}); break;
            case Kind::Global:
            case Kind::Record: {
                Record r;
                r.module = n.text;
                r.name = n.name;
                r.called = n.kind == Kind::Record;
                // An uncalled Global has no args link and builds no arguments.
                if (n.args != kNoNode) r.args = buildAll(nodes_[n.args].items, depth + 1);
                // Only the first kwargsUsed entries are built, the ones present when the record
                // was made.
                if (n.kwargs != kNoNode)
                    r.kwargs = buildPairs(std::span(nodes_[n.kwargs].items).first(n.kwargsUsed), depth + 1);
                if (n.hasState) {
                    charge(1, sizeof(Value));
                    r.state.push_back(build(n.state, depth + 1));
                }
                out = Value(std::move(r));
                break;
            }
        }
        // Reset on the way out, so a node shared without a cycle can be built again elsewhere.
        inProgress_[id] = 0;
        return out;
    }

    ByteView in_;
    ReadLimits limits_;
    std::size_t pos_ = 0;
    int proto_ = 0;
    // Node indices never change, so stack_, marks_, memo_ and node items refer to nodes by index.
    std::vector<Node> nodes_;
    std::vector<std::size_t> stack_;
    // Stack depths at which MARKs were pushed, innermost last.
    std::vector<std::size_t> marks_;
    // Maps a memo index to the node it holds.
    std::unordered_map<std::uint64_t, std::size_t> memo_;
    std::deque<std::string> store_;  // bytes the reader made itself (latin1 text)
    // One flag per node, set while that node's build() is on the call stack.
    std::vector<char> inProgress_;
    // Bytes charged so far against max_result.
    std::size_t used_ = 0;
};

// ---------------------------------------------------------------- writer

void putLE(Bytes& out, std::uint64_t v, std::size_t n) {
    // Writes the low n bytes of v, least significant first.
    for (std::size_t k = 0; k < n; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

void writeInt(Bytes& out, std::int64_t v) {
    // Examples: 200 uses BININT1, 1000 uses BININT2, -5 and 70,000 use BININT.
    if (v >= 0 && v <= 0xff) {
        out.push_back(op::BININT1);
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v >= 0 && v <= 0xffff) {
        out.push_back(op::BININT2);
        putLE(out, static_cast<std::uint64_t>(v), 2);
    } else if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
        out.push_back(op::BININT);
        putLE(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)), 4);
    } else {
        // Shortest little-endian two's complement.
        std::uint8_t raw[8];
        const auto u = static_cast<std::uint64_t>(v);
        for (int k = 0; k < 8; ++k) raw[k] = static_cast<std::uint8_t>(u >> (8 * k));
        std::size_t n = 8;
        while (n > 1) {
            // A top byte can go only when it merely repeats the sign bit of the byte below: 2^31
            // trims to the 5 bytes 00 00 00 80 00, and -2^31-1 to ff ff ff 7f ff.
            const bool signBelow = (raw[n - 2] & 0x80) != 0;
            if ((raw[n - 1] == 0x00 && !signBelow) || (raw[n - 1] == 0xff && signBelow))
                --n;
            else
                break;
        }
        out.push_back(op::LONG1);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), raw, raw + n);
    }
}

void writeText(Bytes& out, std::string_view s) {
    // The writer refuses invalid UTF-8 as the reader does.
    if (!validUtf8(s)) throw ValueError("pickle: text is not valid UTF-8");
    if (s.size() > 0xffffffffu) throw ValueError("pickle: text too long for protocol 3");
    out.push_back(op::BINUNICODE);
    putLE(out, s.size(), 4);
    out.insert(out.end(), s.begin(), s.end());
}

void writeItems(Bytes& out, const std::vector<Value>& items, std::uint8_t one, std::uint8_t many) {
    // Example: 1001 items are written as MARK, 1000 items, the many-opcode, then the last item
    // with the one-item opcode.
    constexpr std::size_t kBatch = 1000;
    for (std::size_t start = 0; start < items.size(); start += kBatch) {
        const std::size_t end = std::min(items.size(), start + kBatch);
        if (end - start == 1) {
            dumpInto(out, items[start]);
            out.push_back(one);
            continue;
        }
        out.push_back(op::MARK);
        for (std::size_t k = start; k < end; ++k) dumpInto(out, items[k]);
        out.push_back(many);
    }
}

// Every batch uses MARK and SETITEMS, even a single pair; an empty dict writes nothing after
// EMPTY_DICT.
void writePairs(Bytes& out, const std::vector<std::pair<Value, Value>>& pairs) {
    constexpr std::size_t kBatch = 1000;
    for (std::size_t start = 0; start < pairs.size(); start += kBatch) {
        const std::size_t end = std::min(pairs.size(), start + kBatch);
        out.push_back(op::MARK);
        for (std::size_t k = start; k < end; ++k) {
            dumpInto(out, pairs[k].first);
            dumpInto(out, pairs[k].second);
        }
        out.push_back(op::SETITEMS);
    }
}

void writeTuple(Bytes& out, const std::vector<Value>& items) {
    if (items.empty()) {
        out.push_back(op::EMPTY_TUPLE);
        return;
    }
    if (items.size() > 3) out.push_back(op::MARK);
    for (const auto& item : items) dumpInto(out, item);
    // Up to three items use TUPLE1 to TUPLE3 without a MARK; more use MARK and TUPLE.
    out.push_back(items.size() > 3 ? op::TUPLE : static_cast<std::uint8_t>(op::TUPLE1 + items.size() - 1));
}

}  // namespace

Value loads(ByteView data, const ReadLimits& limits) {
    try {
        // The reader lives only for this call, and its nodes and memo go with it.
        return Reader(data, limits).run();
    } catch (const std::bad_alloc&) {
        // Within the bounds, yet more than the process may take.
        refuse("out of memory");
    } catch (const std::length_error&) {
        // Allocation failures within the limits are reported as refusals like any other.
        refuse("out of memory");
    }
}

void dumpInto(Bytes& out, const Value& value) {
    struct Visitor {
        Bytes& out;
        void operator()(const None&) const { out.push_back(op::NONE); }
        void operator()(bool b) const { out.push_back(b ? op::NEWTRUE : op::NEWFALSE); }
        void operator()(std::int64_t i) const { writeInt(out, i); }
        void operator()(double d) const {
            out.push_back(op::BINFLOAT);
            // Swapped so that putLE writes the double's bits big-endian, as BINFLOAT needs.
            const std::uint64_t bits = __builtin_bswap64(std::bit_cast<std::uint64_t>(d));
            putLE(out, bits, 8);
        }
        void operator()(const std::string& s) const { writeText(out, s); }
        void operator()(const Bytes& b) const {
            // Under 256 bytes the length fits one byte and SHORT_BINBYTES is used.
            if (b.size() < 256) {
                out.push_back(op::SHORT_BINBYTES);
                out.push_back(static_cast<std::uint8_t>(b.size()));
            } else {
                if (b.size() > 0xffffffffu) throw ValueError("pickle: bytes too long for protocol 3");
                out.push_back(op::BINBYTES);
                putLE(out, b.size(), 4);
            }
            out.insert(out.end(), b.begin(), b.end());
        }
        void operator()(const Tuple& t) const { writeTuple(out, t.items); }
        void operator()(const List& l) const {
            out.push_back(op::EMPTY_LIST);
            writeItems(out, l.items, op::APPEND, op::APPENDS);
        }
        void operator()(const Dict& d) const {
            out.push_back(op::EMPTY_DICT);
            writePairs(out, d.items);
        }
        void operator()(const Record& r) const {
            // Names are written as newline-ended lines after GLOBAL, so line breaks or empty names
            // would not read back.
            if (r.module.find('\n') != std::string::npos || r.name.find('\n') != std::string::npos ||
                r.module.empty() || r.name.empty())
                throw ValueError("pickle: a record needs a module and a name without line breaks");
            // The record is written with REDUCE only, which carries no keyword arguments.
            if (!r.kwargs.empty()) throw ValueError("pickle: protocol 3 cannot apply keyword arguments");
            // These names are read back as byte strings, not as records.
            if ((r.module == "_codecs" && r.name == "encode") || (r.module == "builtins" && r.name == "bytes"))
                throw ValueError("pickle: a record named " + r.module + "." + r.name + " would read back as bytes");
            out.push_back(op::GLOBAL);
            out.insert(out.end(), r.module.begin(), r.module.end());
            out.push_back('\n');
            out.insert(out.end(), r.name.begin(), r.name.end());
            out.push_back('\n');
            // A called record is its global, its argument tuple and REDUCE; an uncalled one is the
            // global alone.
            if (r.called) {
                writeTuple(out, r.args);
                out.push_back(op::REDUCE);
            }
            // Only the first state entry is written, followed by BUILD.
            if (!r.state.empty()) {
                dumpInto(out, r.state.front());
                out.push_back(op::BUILD);
            }
        }
    };
    std::visit(Visitor{out}, value.v);
}

// Same encoding as writeTuple, but over pointers, so the caller's values are not gathered into a
// vector first.
void dumpTupleInto(Bytes& out, std::initializer_list<const Value*> items) {
    if (items.size() == 0) {
        out.push_back(op::EMPTY_TUPLE);
        return;
    }
    if (items.size() > 3) out.push_back(op::MARK);
    for (const Value* item : items) dumpInto(out, *item);
    out.push_back(items.size() > 3 ? op::TUPLE : static_cast<std::uint8_t>(op::TUPLE1 + items.size() - 1));
}

Bytes dumps(const Value& value) {
    // The protocol-3 header and closing STOP; loads accepts protocols 2 to 5, so this output reads
    // back.
    Bytes out{op::PROTO, 3};
    dumpInto(out, value);
    out.push_back(op::STOP);
    return out;
}

}  // namespace selka::wire::pickle
