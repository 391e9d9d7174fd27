#include "wire/rpyc6.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "support/pyfmt.hpp"
#include "support/utf8.hpp"

namespace selka::wire::rpyc6 {

// ---------------------------------------------------------------- values

bool PyTuple::operator==(const PyTuple& o) const { return items == o.items; }
bool PyFrozenset::operator==(const PyFrozenset& o) const { return items == o.items; }
bool PySlice::operator==(const PySlice& o) const { return parts == o.parts; }
bool PyList::operator==(const PyList& o) const { return items == o.items; }
bool PyDict::operator==(const PyDict& o) const { return items == o.items && ordered == o.ordered; }
const PyValue* PyDict::find(const PyValue& key) const {
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}
std::size_t PyDtype::itemsize() const {
    if (descr.size() < 2) return 0;
    try {
        return static_cast<std::size_t>(std::stoul(descr.substr(2)));
    } catch (...) {
        return 0;
    }
}

const PyList* PyValue::list() const {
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
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

std::string reprText(const std::string& s) {
    bool sq = s.find('\'') != std::string::npos, dq = s.find('"') != std::string::npos;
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
                return fmt::format("({}{}{}j)", floatRepr(c.real()), c.imag() < 0 ? "" : "+", floatRepr(c.imag()));
            },
            [](const std::string& s) -> std::string { return reprText(s); },
            [](const Bytes& b) -> std::string { return reprBytes(b); },
            [](const PyTuple& t) -> std::string {
                return "(" + joinRepr(t.items) + (t.items.size() == 1 ? ",)" : ")");
            },
            [](const PyFrozenset& t) -> std::string {
                return t.items.empty() ? "frozenset()" : "frozenset({" + joinRepr(t.items) + "})";
            },
            [](const PySlice& t) -> std::string { return "slice(" + joinRepr(t.parts) + ")"; },
            [](const std::shared_ptr<const PyList>& l) -> std::string { return "[" + joinRepr(l->items) + "]"; },
            [](const std::shared_ptr<const PyDict>& d) -> std::string {
                std::string out;
                for (std::size_t i = 0; i < d->items.size(); ++i) {
                    if (i) out += ", ";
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

PyValue tuple(std::vector<PyValue> items) { return PyTuple{std::move(items)}; }
PyValue list(std::vector<PyValue> items) { return PyList{std::move(items)}; }
PyValue dict(std::vector<std::pair<PyValue, PyValue>> items, bool ordered) {
    return PyDict{std::move(items), ordered};
}

ServiceError::ServiceError(std::string module, std::string name, std::vector<PyValue> args, std::string traceback)
    : RemoteError([&] {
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

// ---------------------------------------------------------------- brine

namespace brine {
namespace tag {
constexpr std::uint8_t NONE = 0x00, EMPTY_STR = 0x01, EMPTY_TUPLE = 0x02, TRUE_ = 0x03, FALSE_ = 0x04,
                       NOT_IMPLEMENTED = 0x05, ELLIPSIS = 0x06, UNICODE = 0x08, STR1 = 0x0a, STR_L1 = 0x0e,
                       STR_L4 = 0x0f, TUP1 = 0x10, TUP_L1 = 0x14, TUP_L4 = 0x15, INT_L1 = 0x16, INT_L4 = 0x17,
                       FLOAT = 0x18, SLICE = 0x19, FSET = 0x1a, COMPLEX = 0x1b;
}

bool dumpable(const PyValue& v) {
    return std::visit(overloaded{
                          [](const PyTuple& t) {
                              return std::all_of(t.items.begin(), t.items.end(), [](auto& x) { return dumpable(x); });
                          },
                          [](const PyFrozenset& t) {
                              return std::all_of(t.items.begin(), t.items.end(), [](auto& x) { return dumpable(x); });
                          },
                          [](const PySlice& t) {
                              return std::all_of(t.parts.begin(), t.parts.end(), [](auto& x) { return dumpable(x); });
                          },
                          [](const std::shared_ptr<const PyList>&) { return false; },
                          [](const std::shared_ptr<const PyDict>&) { return false; },
                          [](const std::shared_ptr<const PyArray>&) { return false; },
                          [](const PyDtype&) { return false; },
                          [](const PyRecord&) { return false; },
                          [](const std::shared_ptr<RemoteRef>&) { return false; },
                          [](const auto&) { return true; },
                      },
                      v.v);
}

namespace {
void putU32(Bytes& out, std::uint32_t n) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
}
void putDouble(Bytes& out, double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, 8);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(u >> s));
}
void dumpBytes(Bytes& out, const std::uint8_t* p, std::size_t n) {
    if (n == 0) {
        out.push_back(tag::EMPTY_STR);
        return;
    }
    if (n <= 4)
        out.push_back(static_cast<std::uint8_t>(tag::STR1 + n - 1));
    else if (n < 256) {
        out.push_back(tag::STR_L1);
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(tag::STR_L4);
        putU32(out, static_cast<std::uint32_t>(n));
    }
    out.insert(out.end(), p, p + n);
}
void dumpIntText(Bytes& out, const std::string& text) {
    if (text.size() < 256) {
        out.push_back(tag::INT_L1);
        out.push_back(static_cast<std::uint8_t>(text.size()));
    } else {
        out.push_back(tag::INT_L4);
        putU32(out, static_cast<std::uint32_t>(text.size()));
    }
    out.insert(out.end(), text.begin(), text.end());
}
void dumpSeq(Bytes& out, const std::vector<PyValue>& items) {
    std::size_t n = items.size();
    if (n == 0)
        out.push_back(tag::EMPTY_TUPLE);
    else if (n <= 4)
        out.push_back(static_cast<std::uint8_t>(tag::TUP1 + n - 1));
    else if (n < 256) {
        out.push_back(tag::TUP_L1);
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(tag::TUP_L4);
        putU32(out, static_cast<std::uint32_t>(n));
    }
    for (auto& x : items) dumpInto(out, x);
}
}  // namespace

void dumpInto(Bytes& out, const PyValue& v) {
    std::visit(overloaded{
                   [&](const PyNone&) { out.push_back(tag::NONE); },
                   [&](const PySingleton& s) { out.push_back(s.not_implemented ? tag::NOT_IMPLEMENTED : tag::ELLIPSIS); },
                   [&](bool b) { out.push_back(b ? tag::TRUE_ : tag::FALSE_); },
                   [&](std::int64_t i) {
                       if (i >= -0x30 && i < 0xa0)
                           out.push_back(static_cast<std::uint8_t>(i + 0x50));
                       else
                           dumpIntText(out, std::to_string(i));
                   },
                   [&](const PyBigInt& b) { dumpIntText(out, b.digits); },
                   [&](double d) {
                       out.push_back(tag::FLOAT);
                       putDouble(out, d);
                   },
                   [&](const std::complex<double>& c) {
                       out.push_back(tag::COMPLEX);
                       putDouble(out, c.real());
                       putDouble(out, c.imag());
                   },
                   [&](const std::string& s) {
                       out.push_back(tag::UNICODE);
                       dumpBytes(out, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
                   },
                   [&](const Bytes& b) { dumpBytes(out, b.data(), b.size()); },
                   [&](const PyTuple& t) { dumpSeq(out, t.items); },
                   [&](const PyFrozenset& t) {
                       out.push_back(tag::FSET);
                       dumpSeq(out, t.items);
                   },
                   [&](const PySlice& t) {
                       out.push_back(tag::SLICE);
                       dumpSeq(out, t.parts);
                   },
                   [&](const auto&) { throw TypeError("cannot dump " + v.repr()); },
               },
               v.v);
}

Bytes dump(const PyValue& v) {
    Bytes out;
    dumpInto(out, v);
    return out;
}

namespace {
struct Reader {
    ByteView in;
    std::size_t pos = 0;
    std::size_t max_depth, max_digits;
    std::size_t memory_left;  // bytes the value may still take in memory

    /// Counts `n` things of `size` bytes against the memory bound.
    void charge(std::size_t n, std::size_t size = 1) {
        if (n > memory_left / size)
            throw ValueError(fmt::format("brine data at byte {} would take more memory than allowed", pos));
        memory_left -= n * size;
    }

    [[noreturn]] void bad(const std::string& what) const {
        throw ValueError(fmt::format("malformed brine data at byte {}: {}", pos, what));
    }
    std::uint8_t u8() {
        if (pos >= in.size()) bad("truncated");
        return in[pos++];
    }
    std::uint32_t u32() {
        if (in.size() - pos < 4) bad("truncated");
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n = (n << 8) | in[pos++];
        return n;
    }
    double f64() {
        if (in.size() - pos < 8) bad("truncated");
        std::uint64_t u = 0;
        for (int i = 0; i < 8; ++i) u = (u << 8) | in[pos++];
        double d;
        std::memcpy(&d, &u, 8);
        return d;
    }
    ByteView take(std::size_t n) {
        if (in.size() - pos < n) bad("truncated");
        auto s = in.subspan(pos, n);
        pos += n;
        return s;
    }
    PyValue intText(std::size_t n) {
        if (n > max_digits + 1) bad("integer too long");
        charge(n);
        auto s = take(n);
        std::string text(s.begin(), s.end());
        std::size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
        if (i == text.size()) bad("invalid integer");
        for (std::size_t j = i; j < text.size(); ++j)
            if (text[j] < '0' || text[j] > '9') bad("invalid integer");
        std::size_t k = i;
        while (k + 1 < text.size() && text[k] == '0') ++k;  // leading zeros
        std::string norm = (i ? "-" : "") + text.substr(k);
        if (norm == "-0") norm = "0";
        if (norm.size() - i <= 18) return static_cast<std::int64_t>(std::stoll(norm));
        try {
            std::size_t used = 0;
            long long x = std::stoll(norm, &used);
            if (used == norm.size()) return static_cast<std::int64_t>(x);
        } catch (const std::out_of_range&) {
        }
        return PyBigInt{norm};
    }
    ByteView bytesOf(std::uint8_t t) {
        std::size_t n;
        if (t == tag::EMPTY_STR) return {};
        if (t >= tag::STR1 && t <= tag::STR1 + 3) n = t - tag::STR1 + 1u;
        else if (t == tag::STR_L1) n = u8();
        else if (t == tag::STR_L4) n = u32();
        else bad("a byte string expected");
        auto s = take(n);
        charge(n);
        return s;
    }
    std::vector<PyValue> seqOf(std::uint8_t t, std::size_t depth) {
        std::size_t n;
        if (t == tag::EMPTY_TUPLE) return {};
        if (t >= tag::TUP1 && t <= tag::TUP1 + 3) n = t - tag::TUP1 + 1u;
        else if (t == tag::TUP_L1) n = u8();
        else if (t == tag::TUP_L4) n = u32();
        else bad("a tuple expected");
        if (n > in.size() - pos) bad("truncated");
        if (depth >= max_depth) bad("nested too deeply");
        // The items' room is counted when the length is read, so a short
        // input claiming long tuples is refused before any room is taken.
        charge(n, sizeof(PyValue));
        std::vector<PyValue> items;
        items.reserve(n);
        for (std::size_t i = 0; i < n; ++i) items.push_back(value(depth + 1));
        return items;
    }
    PyValue value(std::size_t depth) {
        std::uint8_t t = u8();
        switch (t) {
            case tag::NONE: return PyNone{};
            case tag::TRUE_: return true;
            case tag::FALSE_: return false;
            case tag::NOT_IMPLEMENTED: return PySingleton{true};
            case tag::ELLIPSIS: return PySingleton{false};
            case tag::FLOAT: return f64();
            case tag::COMPLEX: {
                double re = f64();
                return std::complex<double>(re, f64());
            }
            case tag::INT_L1: return intText(u8());
            case tag::INT_L4: return intText(u32());
            case tag::UNICODE: {
                ByteView b = bytesOf(u8());
                std::string s(b.begin(), b.end());
                if (!validUtf8(s)) bad("invalid UTF-8 text");
                return s;
            }
            case tag::SLICE: {
                auto parts = seqOf(u8(), depth);
                if (parts.size() != 3) bad("a slice needs three parts");
                return PySlice{std::move(parts)};
            }
            case tag::FSET: return PyFrozenset{seqOf(u8(), depth)};
            default: break;
        }
        if (t >= 0x20 && t < 0xf0) return static_cast<std::int64_t>(t) - 0x50;
        if (t == tag::EMPTY_STR || (t >= tag::STR1 && t <= tag::STR_L4)) {
            ByteView b = bytesOf(t);
            return Bytes(b.begin(), b.end());
        }
        if (t == tag::EMPTY_TUPLE || (t >= tag::TUP1 && t <= tag::TUP_L4)) return PyTuple{seqOf(t, depth)};
        bad(fmt::format("unknown tag {:#04x}", t));
    }
    static bool validUtf8(const std::string& s) {
        std::size_t i = 0;
        std::uint32_t cp;
        while (i < s.size())
            if (!nextCodePoint(s, i, cp)) return false;
        return true;
    }
};
}  // namespace

PyValue load(ByteView data, std::size_t max_depth, std::size_t max_digits, std::size_t max_memory) {
    Reader r{data, 0, max_depth, max_digits, max_memory};
    r.charge(1, sizeof(PyValue));
    PyValue v = r.value(0);
    if (r.pos != data.size()) r.bad("trailing bytes");
    return v;
}
}  // namespace brine

// ---------------------------------------------------------------- frames

Bytes frame(ByteView data, bool compress) {
    Bytes body;
    std::uint8_t flag = 0;
    if (compress) {
        uLongf n = compressBound(static_cast<uLong>(data.size()));
        body.resize(n);
        if (compress2(body.data(), &n, data.data(), static_cast<uLong>(data.size()), 1) != Z_OK)
            throw ValueError("compression failed");
        body.resize(n);
        flag = 1;
    } else {
        body.assign(data.begin(), data.end());
    }
    Bytes out;
    out.reserve(body.size() + 6);
    brine::putU32(out, static_cast<std::uint32_t>(body.size()));
    out.push_back(flag);
    out.insert(out.end(), body.begin(), body.end());
    out.push_back('\n');
    return out;
}

namespace {
Bytes inflateBounded(ByteView in, std::size_t limit) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw ValueError("zlib unavailable");
    Bytes out;
    std::uint8_t chunk[16384];
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    int rc;
    do {
        zs.next_out = chunk;
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            throw ValueError("invalid compressed frame");
        }
        std::size_t got = sizeof chunk - zs.avail_out;
        if (out.size() + got > limit) {
            inflateEnd(&zs);
            throw ValueError("compressed frame too large once decompressed");
        }
        out.insert(out.end(), chunk, chunk + got);
        if (rc == Z_OK && zs.avail_in == 0 && got == 0) {
            inflateEnd(&zs);
            throw ValueError("truncated compressed frame");
        }
    } while (rc != Z_STREAM_END);
    bool trailing = zs.avail_in != 0;
    inflateEnd(&zs);
    if (trailing) throw ValueError("data after the compressed stream");
    return out;
}
}  // namespace

bool unframe(Bytes& buf, Bytes& data, const Config& bounds) {
    if (buf.size() < 5) return false;
    std::size_t len = (std::size_t{buf[0]} << 24) | (std::size_t{buf[1]} << 16) | (std::size_t{buf[2]} << 8) | buf[3];
    std::uint8_t flag = buf[4];
    if (len > bounds.max_frame) throw ValueError(fmt::format("frame of {} bytes exceeds the limit", len));
    if (flag > 1) throw ValueError("invalid compression flag");
    if (buf.size() < len + 6) return false;
    if (buf[5 + len] != '\n') throw ValueError("frame does not end with a line feed");
    ByteView body(buf.data() + 5, len);
    if (flag)
        data = inflateBounded(body, bounds.max_decompressed);
    else
        data.assign(body.begin(), body.end());
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len + 6));
    return true;
}

Message parseMessage(ByteView data, const Config& bounds) {
    if (data.empty()) throw ValueError("empty message");
    Message m;
    m.type = data[0];
    if (m.type < msg::REQUEST || m.type > msg::EXCEPTION) throw ValueError(fmt::format("invalid message type {}", m.type));
    PyValue body = brine::load(data.subspan(1), bounds.max_depth, bounds.max_int_digits, bounds.max_message_memory);
    auto t = std::get_if<PyTuple>(&body.v);
    if (!t || t->items.size() != 2 || !t->items[0].get_if<std::int64_t>())
        throw ValueError("a message must hold (seq, payload)");
    m.seq = *t->items[0].get_if<std::int64_t>();
    m.payload = std::move(t->items[1]);  // no second copy of what the message built
    return m;
}

// ---------------------------------------------------------------- pickle bridge

namespace {
const char* const kMultiarray[] = {"numpy.core.multiarray", "numpy._core.multiarray"};
bool isMultiarray(const std::string& m) { return m == kMultiarray[0] || m == kMultiarray[1]; }

std::optional<PyDtype> dtypeOf(const pickle::Value& v) {
    auto r = v.get_if<pickle::Record>();
    if (!r || r->module != "numpy" || r->name != "dtype" || !r->called || r->args.empty()) return std::nullopt;
    auto code = r->args[0].get_if<std::string>();
    if (!code || code->size() < 2) return std::nullopt;
    char kind = (*code)[0];
    if (std::string("biufcSUV").find(kind) == std::string::npos) return std::nullopt;
    std::size_t size;
    try {
        std::size_t used = 0;
        size = std::stoul(code->substr(1), &used);
        if (used != code->size() - 1 || size == 0 || size > (1u << 20)) return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    char order = '|';
    if (!r->state.empty())
        if (auto st = r->state[0].get_if<pickle::Tuple>(); st && st->items.size() > 1)
            if (auto o = st->items[1].get_if<std::string>(); o && o->size() == 1) order = (*o)[0];
    if (order == '=') order = '<';
    if (kind == 'U') size *= 4;
    if (size == 1 || kind == 'S' || kind == 'V' || kind == 'b') order = '|';
    if (order != '<' && order != '>' && order != '|') return std::nullopt;
    return PyDtype{fmt::format("{}{}{}", order, kind, size)};
}

PyValue scalarOf(const PyDtype& dt, ByteView raw) {
    char order = dt.descr[0], kind = dt.descr[1];
    std::size_t n = dt.itemsize();
    if (raw.size() != n) return PyNone{};
    Bytes b(raw.begin(), raw.end());
    if (order == '>') std::reverse(b.begin(), b.end());
    auto le = [&](std::size_t off, std::size_t len) {
        std::uint64_t u = 0;
        for (std::size_t i = len; i-- > 0;) u = (u << 8) | b[off + i];
        return u;
    };
    switch (kind) {
        case 'b': return b[0] != 0;
        case 'i':
            if (n == 1 || n == 2 || n == 4 || n == 8) {
                std::uint64_t u = le(0, n);
                int shift = 64 - static_cast<int>(8 * n);
                return static_cast<std::int64_t>(u << shift) >> shift;
            }
            break;
        case 'u':
            if (n == 1 || n == 2 || n == 4 || n == 8) {
                std::uint64_t u = le(0, n);
                if (u > static_cast<std::uint64_t>(INT64_MAX)) return PyBigInt{std::to_string(u)};
                return static_cast<std::int64_t>(u);
            }
            break;
        case 'f':
            if (n == 8) {
                std::uint64_t u = le(0, 8);
                double d;
                std::memcpy(&d, &u, 8);
                return d;
            }
            if (n == 4) {
                auto u = static_cast<std::uint32_t>(le(0, 4));
                float f;
                std::memcpy(&f, &u, 4);
                return static_cast<double>(f);
            }
            break;
        case 'c':
            if (n == 16) {
                std::uint64_t a = le(0, 8), c = le(8, 8);
                double re, im;
                std::memcpy(&re, &a, 8);
                std::memcpy(&im, &c, 8);
                return std::complex<double>(re, im);
            }
            break;
        default: break;
    }
    return PyNone{};
}
}  // namespace

PyValue fromPickle(const pickle::Value& v) {
    return std::visit(
        overloaded{
            [](const pickle::None&) -> PyValue { return PyNone{}; },
            [](bool b) -> PyValue { return b; },
            [](std::int64_t i) -> PyValue { return i; },
            [](double d) -> PyValue { return d; },
            [](const std::string& s) -> PyValue { return s; },
            [](const Bytes& b) -> PyValue { return b; },
            [](const pickle::Tuple& t) -> PyValue {
                PyTuple out;
                for (auto& x : t.items) out.items.push_back(fromPickle(x));
                return out;
            },
            [](const pickle::List& t) -> PyValue {
                PyList out;
                for (auto& x : t.items) out.items.push_back(fromPickle(x));
                return out;
            },
            [](const pickle::Dict& t) -> PyValue {
                PyDict out;
                for (auto& [k, x] : t.items) out.items.emplace_back(fromPickle(k), fromPickle(x));
                return out;
            },
            [&](const pickle::Record& r) -> PyValue {
                if (auto dt = dtypeOf(v)) return *dt;
                if (isMultiarray(r.module) && r.name == "scalar" && r.called && r.args.size() == 2) {
                    auto dt = dtypeOf(r.args[0]);
                    auto raw = r.args[1].get_if<Bytes>();
                    if (dt && raw) {
                        PyValue s = scalarOf(*dt, *raw);
                        if (!s.isNone()) return s;
                    }
                }
                if (isMultiarray(r.module) && r.name == "_reconstruct" && r.called && r.state.size() == 1) {
                    auto st = r.state[0].get_if<pickle::Tuple>();
                    if (st && st->items.size() == 5) {
                        auto shape = st->items[1].get_if<pickle::Tuple>();
                        auto dt = dtypeOf(st->items[2]);
                        auto fortran = st->items[3].get_if<bool>();
                        auto raw = st->items[4].get_if<Bytes>();
                        if (shape && dt && fortran && raw) {
                            PyArray a;
                            a.dtype = *dt;
                            std::size_t count = 1;
                            bool ok = true;
                            for (auto& e : shape->items) {
                                auto n = e.get_if<std::int64_t>();
                                if (!n || *n < 0 || (*n > 0 && count > (std::size_t{1} << 40) / static_cast<std::size_t>(*n))) {
                                    ok = false;
                                    break;
                                }
                                a.shape.push_back(*n);
                                count *= static_cast<std::size_t>(*n);
                            }
                            std::size_t isz = dt->itemsize();
                            if (ok && isz && raw->size() == count * isz) {
                                if (*fortran && a.shape.size() > 1) {
                                    // Lay the elements out in C order.
                                    a.data.resize(raw->size());
                                    std::size_t nd = a.shape.size();
                                    std::vector<std::size_t> idx(nd, 0);
                                    for (std::size_t c = 0; c < count; ++c) {
                                        std::size_t f = 0, mul = 1;
                                        for (std::size_t d = 0; d < nd; ++d) {
                                            f += idx[d] * mul;
                                            mul *= static_cast<std::size_t>(a.shape[d]);
                                        }
                                        std::memcpy(a.data.data() + c * isz, raw->data() + f * isz, isz);
                                        for (std::size_t d = nd; d-- > 0;) {
                                            if (++idx[d] < static_cast<std::size_t>(a.shape[d])) break;
                                            idx[d] = 0;
                                        }
                                    }
                                } else {
                                    a.data = *raw;
                                }
                                return a;
                            }
                        }
                    }
                }
                return PyRecord{r};
            },
        },
        v.v);
}

PyValue loadsData(ByteView data) { return fromPickle(pickle::loads(data)); }

namespace {
pickle::Value dtypeRecord(const PyDtype& d) {
    pickle::Record r;
    r.module = "numpy";
    r.name = "dtype";
    r.called = true;
    std::string code = d.descr.substr(1);
    if (code.size() > 1 && code[0] == 'U') code = "U" + std::to_string(d.itemsize() / 4);
    r.args = {code, false, true};
    std::string order(1, d.descr[0]);
    r.state = {pickle::tuple({3, order, pickle::None{}, pickle::None{}, pickle::None{}, -1, -1, 0})};
    return r;
}
pickle::Value global(const std::string& m, const std::string& n) {
    pickle::Record r;
    r.module = m;
    r.name = n;
    return r;
}
pickle::Value callOf(const std::string& m, const std::string& n, std::vector<pickle::Value> args) {
    pickle::Record r;
    r.module = m;
    r.name = n;
    r.called = true;
    r.args = std::move(args);
    return r;
}
}  // namespace

pickle::Value toPickle(const PyValue& v) {
    return std::visit(
        overloaded{
            [](const PyNone&) -> pickle::Value { return pickle::None{}; },
            [](const PySingleton& s) -> pickle::Value {
                return global("builtins", s.not_implemented ? "NotImplemented" : "Ellipsis");
            },
            [](bool b) -> pickle::Value { return b; },
            [](std::int64_t i) -> pickle::Value { return i; },
            [](const PyBigInt& b) -> pickle::Value { return callOf("builtins", "int", {b.digits}); },
            [](double d) -> pickle::Value { return d; },
            [](const std::complex<double>& c) -> pickle::Value {
                return callOf("builtins", "complex", {c.real(), c.imag()});
            },
            [](const std::string& s) -> pickle::Value { return s; },
            [](const Bytes& b) -> pickle::Value { return b; },
            [](const PyTuple& t) -> pickle::Value {
                pickle::Tuple out;
                for (auto& x : t.items) out.items.push_back(toPickle(x));
                return out;
            },
            [](const PyFrozenset& t) -> pickle::Value {
                pickle::List l;
                for (auto& x : t.items) l.items.push_back(toPickle(x));
                return callOf("builtins", "frozenset", {l});
            },
            [](const PySlice& t) -> pickle::Value {
                std::vector<pickle::Value> parts;
                for (auto& x : t.parts) parts.push_back(toPickle(x));
                return callOf("builtins", "slice", std::move(parts));
            },
            [](const std::shared_ptr<const PyList>& l) -> pickle::Value {
                pickle::List out;
                for (auto& x : l->items) out.items.push_back(toPickle(x));
                return out;
            },
            [](const std::shared_ptr<const PyDict>& d) -> pickle::Value {
                if (d->ordered) {
                    pickle::List pairs;
                    for (auto& [k, x] : d->items) pairs.items.push_back(pickle::tuple({toPickle(k), toPickle(x)}));
                    return callOf("collections", "OrderedDict", {pairs});
                }
                pickle::Dict out;
                for (auto& [k, x] : d->items) out.items.emplace_back(toPickle(k), toPickle(x));
                return out;
            },
            [](const std::shared_ptr<const PyArray>& a) -> pickle::Value {
                pickle::Record r;
                r.module = "numpy.core.multiarray";
                r.name = "_reconstruct";
                r.called = true;
                r.args = {global("numpy", "ndarray"), pickle::tuple({0}), Bytes{'b'}};
                pickle::Tuple shape;
                for (auto n : a->shape) shape.items.push_back(n);
                r.state = {pickle::tuple({1, shape, dtypeRecord(a->dtype), false, a->data})};
                return r;
            },
            [](const PyDtype& d) -> pickle::Value { return dtypeRecord(d); },
            [](const PyRecord& r) -> pickle::Value { return r.record; },
            [](const std::shared_ptr<RemoteRef>& r) -> pickle::Value {
                throw TypeError("cannot pickle a remote " + r->typeName() + " object");
            },
        },
        v.v);
}

Bytes dumps(const PyValue& v) { return pickle::dumps(toPickle(v)); }

}  // namespace selka::wire::rpyc6

// ---------------------------------------------------------------- connection

namespace selka::wire::rpyc6 {
namespace {
constexpr int LABEL_VALUE = 1, LABEL_TUPLE = 2, LABEL_LOCAL_REF = 3, LABEL_REMOTE_REF = 4;
constexpr std::int64_t EXC_STOP_ITERATION = 1;

/// A value of this side that the service holds by reference.
struct LocalObj {
    enum Kind { Value, Iter, Method } kind = Value;
    PyValue value;                // the value; the iterated items; the method's target
    std::string method;           // bound method name
    PyValue source;               // what an iterator walks (shared, not copied)
    std::size_t length = 0;       // items it gives
    bool backwards = false;       // from the end (reversed)
    std::size_t pos = 0;          // iterator position (under the table lock)
    std::string type;             // qualified type name
    std::int64_t refs = 0;
    std::int64_t key = 0;         // id in the table
    std::shared_ptr<LocalObj> target;  // a bound method's object
};

std::int64_t typeId(const std::string& name) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    return static_cast<std::int64_t>(h >> 2);
}

/// Raised by a handler: sent to the service as that exception.
struct Refusal {
    std::string kind;
    std::string text;
    std::optional<PyValue> arg;  // the exception's argument when not the text
};
struct StopIter {};

const std::vector<std::string>& readMethods(const std::string& type) {
    static const std::vector<std::string> seq = {"__len__", "__getitem__", "__iter__", "__contains__", "__reversed__",
                                                 "count", "index", "copy", "__repr__", "__str__", "__eq__", "__ne__"};
    static const std::vector<std::string> map = {"__len__", "__getitem__", "__iter__", "__contains__", "keys",
                                                 "values", "items", "get", "copy", "__repr__", "__str__", "__eq__",
                                                 "__ne__"};
    static const std::vector<std::string> arr = {"__len__", "__getitem__", "__iter__", "tolist", "tobytes", "copy",
                                                 "__repr__", "__str__"};
    static const std::vector<std::string> it = {"__iter__", "__next__", "__length_hint__"};
    static const std::vector<std::string> none;
    if (type == "builtins.list") return seq;
    if (type == "builtins.dict" || type == "collections.OrderedDict") return map;
    if (type == "numpy.ndarray") return arr;
    if (type == "builtins.list_iterator") return it;
    return none;
}
bool isWriteMethod(const std::string& n) {
    static const char* const names[] = {"__setitem__", "__delitem__", "append", "extend", "insert", "pop", "remove",
                                        "clear", "update", "setdefault", "sort", "reverse", "popitem", "__iadd__",
                                        "__imul__", "move_to_end", "fill", "resize", "itemset", "__setattr__",
                                        "__delattr__", "__ior__", "byteswap", "put", "setflags", "setfield"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* x) { return n == x; });
}
[[noreturn]] void readOnly(const LocalObj& o, const std::string& name) {
    throw Refusal{"TypeError", fmt::format("'{}' object passed by reference is read-only ({} refused)",
                                            PyValue(o.value).shortTypeName(), name)};
}
std::int64_t normIndex(const PyValue& i, std::size_t n) {
    auto k = i.get_if<std::int64_t>();
    if (!k) throw Refusal{"TypeError", "indices must be integers, not " + i.shortTypeName()};
    std::int64_t j = *k < 0 ? *k + static_cast<std::int64_t>(n) : *k;
    if (j < 0 || j >= static_cast<std::int64_t>(n)) throw Refusal{"IndexError", "index out of range"};
    return j;
}
/// A slice bound or step as the host reads it: an integer (bools included),
/// clipped to the 64-bit range, or nullopt for None.
std::optional<std::int64_t> sliceIndex(const PyValue& v) {
    if (v.isNone()) return std::nullopt;
    if (auto i = v.get_if<std::int64_t>()) return *i;
    if (auto b = v.get_if<bool>()) return *b ? 1 : 0;
    if (auto big = v.get_if<PyBigInt>())
        return big->digits.starts_with('-') ? std::numeric_limits<std::int64_t>::min()
                                            : std::numeric_limits<std::int64_t>::max();
    throw Refusal{"TypeError", "slice indices must be integers or None or have an __index__ method"};
}
/// The host's slice arithmetic (slice.indices): bounds clipped to the list,
/// the length computed once, so no index is formed beyond the list.
std::vector<PyValue> sliceOf(const std::vector<PyValue>& items, const PySlice& s) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    auto startV = sliceIndex(s.parts[0]), stopV = sliceIndex(s.parts[1]), stepV = sliceIndex(s.parts[2]);
    std::int64_t step = stepV.value_or(1);
    if (step == 0) throw Refusal{"ValueError", "slice step cannot be zero"};
    if (step < -kMax) step = -kMax;  // so that -step exists
    const auto n = static_cast<std::int64_t>(items.size());
    auto adjust = [&](std::optional<std::int64_t> x, std::int64_t dflt) {
        if (!x) return dflt;
        std::int64_t v = *x;
        if (v < 0) {
            v = v < -n ? -1 : v + n;  // no sum below the range
            if (v < 0) v = step < 0 ? -1 : 0;
        } else if (v >= n) {
            v = step < 0 ? n - 1 : n;
        }
        return v;
    };
    std::int64_t start = adjust(startV, step < 0 ? n - 1 : 0);
    std::int64_t stop = adjust(stopV, step < 0 ? -1 : n);
    std::int64_t count = 0;
    if (step < 0 && stop < start) count = (start - stop - 1) / -step + 1;
    else if (step > 0 && start < stop) count = (stop - start - 1) / step + 1;
    std::vector<PyValue> out;
    out.reserve(static_cast<std::size_t>(count));
    // start + k * step stays inside the list for every k below count.
    for (std::int64_t k = 0; k < count; ++k) out.push_back(items[static_cast<std::size_t>(start + k * step)]);
    return out;
}
PyValue arrayItem(const PyArray& a, std::size_t i) {
    std::size_t isz = a.dtype.itemsize();
    if (a.shape.size() == 1) return scalarOf(a.dtype, ByteView(a.data.data() + i * isz, isz));
    PyArray sub;
    sub.dtype = a.dtype;
    sub.shape.assign(a.shape.begin() + 1, a.shape.end());
    std::size_t count = 1;
    for (auto n : sub.shape) count *= static_cast<std::size_t>(n);
    sub.data.assign(a.data.begin() + static_cast<std::ptrdiff_t>(i * count * isz),
                    a.data.begin() + static_cast<std::ptrdiff_t>((i + 1) * count * isz));
    return sub;
}
std::vector<PyValue> arrayItems(const PyArray& a) {
    std::vector<PyValue> out;
    if (a.shape.empty()) return out;
    for (std::int64_t i = 0; i < a.shape[0]; ++i) out.push_back(arrayItem(a, static_cast<std::size_t>(i)));
    return out;
}
PyValue toList(const PyValue& v) {
    if (auto a = v.array()) {
        if (a->shape.empty()) return scalarOf(a->dtype, a->data);
        std::vector<PyValue> items;
        for (auto& x : arrayItems(*a)) items.push_back(x.array() ? toList(x) : x);
        return PyList{std::move(items)};
    }
    return v;
}
/// How many items iterating `v` gives: a list's items, a dict's keys, an
/// array's rows.
std::size_t iterLength(const PyValue& v) {
    if (auto l = v.list()) return l->items.size();
    if (auto d = v.dict()) return d->items.size();
    if (auto a = v.array()) {
        if (a->shape.empty()) throw Refusal{"TypeError", "iteration over a 0-d array"};
        return static_cast<std::size_t>(a->shape[0]);
    }
    throw Refusal{"TypeError", "'" + v.shortTypeName() + "' object is not iterable"};
}
PyValue iterItem(const PyValue& v, std::size_t i) {
    if (auto l = v.list()) return l->items[i];
    if (auto d = v.dict()) return d->items[i].first;
    return arrayItem(*v.array(), i);
}
}  // namespace

struct Connection::Impl {
    int fd = -1;
    Config cfg;
    std::weak_ptr<Connection> self;

    std::mutex send_m;
    std::mutex m;
    std::condition_variable cv;
    bool reading = false;
    bool closed = false;
    std::string close_reason;
    struct Reply {
        bool is_exc = false;
        PyValue value;
        std::optional<ServiceError> error;
        bool stop_iteration = false;
    };
    std::unordered_map<std::int64_t, std::optional<Reply>> pending;
    std::atomic<std::int64_t> seq{0};
    Bytes rbuf;  // used by the reading thread only

    mutable std::mutex objs_m;
    std::unordered_map<std::int64_t, std::shared_ptr<LocalObj>> objs;

    ~Impl() {
        if (fd >= 0) ::close(fd);
    }

    // -------- sending
    void sendMessage(int type, std::int64_t s, const PyValue& payload) {
        Bytes data;
        data.push_back(static_cast<std::uint8_t>(type));
        brine::dumpInto(data, tuple({s, payload}));
        Bytes f = frame(data, data.size() > cfg.compression_threshold);
        std::lock_guard lk(send_m);
        {
            std::lock_guard l2(m);
            if (closed) throw ConnectionError("connection closed: " + close_reason);
        }
        std::size_t off = 0;
        while (off < f.size()) {
            ssize_t n = ::send(fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                std::string why = std::strerror(errno);
                shutdownWith("send failed: " + why);
                throw ConnectionError("connection lost: " + why);
            }
            off += static_cast<std::size_t>(n);
        }
    }

    void shutdownWith(const std::string& reason) {
        std::lock_guard l(m);
        if (!closed) {
            closed = true;
            close_reason = reason;
            ::shutdown(fd, SHUT_RDWR);
        }
        cv.notify_all();
    }

    // -------- boxing
    /// One more reference the service holds (the count saturates: the service
    /// may have added any number by releasing a negative count).
    static void addRef(LocalObj& o) {
        if (o.refs < std::numeric_limits<std::int64_t>::max()) ++o.refs;
    }
    std::int64_t keep(const std::shared_ptr<LocalObj>& o, std::int64_t key) {
        std::lock_guard l(objs_m);
        auto [it, fresh] = objs.emplace(key, o);
        addRef(*it->second);
        return key;
    }
    PyValue idPack(const std::string& type, std::int64_t key) { return tuple({type, typeId(type), key}); }
    PyValue boxLocal(const std::shared_ptr<LocalObj>& o) {
        auto key = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(o.get()));
        o->key = key;
        keep(o, key);
        return tuple({LABEL_REMOTE_REF, idPack(o->type, key)});
    }
    PyValue box(const PyValue& v) {
        if (brine::dumpable(v)) return tuple({LABEL_VALUE, v});
        if (auto t = v.get_if<PyTuple>()) {
            std::vector<PyValue> items;
            items.reserve(t->items.size());
            for (auto& x : t->items) items.push_back(box(x));
            return tuple({LABEL_TUPLE, PyTuple{std::move(items)}});
        }
        if (auto r = v.ref()) {
            if (r->connection().get() == self.lock().get()) return tuple({LABEL_LOCAL_REF, r->idPack()});
            throw TypeError("a remote object of another connection cannot be passed");
        }
        // Lists, dicts and arrays keep their identity: one id per shared object.
        const void* shared = nullptr;
        if (auto l = v.list()) shared = l;
        else if (auto d = v.dict()) shared = d;
        else if (auto a = v.array()) shared = a;
        std::string type = v.typeName();
        if (shared) {
            auto key = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(shared));
            std::lock_guard l(objs_m);
            auto it = objs.find(key);
            if (it == objs.end()) {
                auto o = std::make_shared<LocalObj>();
                o->value = v;
                o->type = type;
                o->key = key;
                it = objs.emplace(key, o).first;
            }
            addRef(*it->second);
            return tuple({LABEL_REMOTE_REF, idPack(type, key)});
        }
        auto o = std::make_shared<LocalObj>();
        o->value = v;
        o->type = type;
        return boxLocal(o);
    }

    std::shared_ptr<LocalObj> localOf(const PyValue& id_pack) {
        auto t = id_pack.get_if<PyTuple>();
        if (!t || t->items.size() != 3 || !t->items[2].get_if<std::int64_t>())
            throw ValueError("invalid object reference");
        std::lock_guard l(objs_m);
        auto it = objs.find(*t->items[2].get_if<std::int64_t>());
        if (it == objs.end()) throw Refusal{"KeyError", "unknown object " + id_pack.repr()};
        return it->second;
    }

    /// Unboxes a value the service sent, taking it over (nothing the
    /// message built is copied). Local references become the held value (or
    /// the local object when `obj` is given).
    PyValue unbox(PyValue package, std::shared_ptr<LocalObj>* obj = nullptr) {
        auto t = std::get_if<PyTuple>(&package.v);
        if (!t || t->items.size() != 2 || !t->items[0].get_if<std::int64_t>())
            throw ValueError("invalid boxed value");
        auto label = *t->items[0].get_if<std::int64_t>();
        PyValue& val = t->items[1];
        switch (label) {
            case LABEL_VALUE: return std::move(val);
            case LABEL_TUPLE: {
                auto items = std::get_if<PyTuple>(&val.v);
                if (!items) throw ValueError("invalid boxed tuple");
                for (auto& x : items->items) x = unbox(std::move(x));
                return std::move(val);
            }
            case LABEL_LOCAL_REF: {
                auto o = localOf(val);
                if (obj) *obj = o;
                return o->value;
            }
            case LABEL_REMOTE_REF: {
                auto id = val.get_if<PyTuple>();
                if (!id || id->items.size() != 3 || !id->items[0].get_if<std::string>())
                    throw ValueError("invalid remote reference");
                auto c = self.lock();
                if (!c) throw ConnectionError("connection closed");
                return std::make_shared<RemoteRef>(c, *id);
            }
            default: throw ValueError(fmt::format("invalid label {}", label));
        }
    }

    Reply excReply(const PyValue& raw) {
        Reply r;
        r.is_exc = true;
        if (auto i = raw.get_if<std::int64_t>(); i && *i == EXC_STOP_ITERATION) {
            r.stop_iteration = true;
            r.error.emplace("builtins", "StopIteration", std::vector<PyValue>{}, "");
            return r;
        }
        auto t = raw.get_if<PyTuple>();
        if (t && t->items.size() == 4) {
            auto names = t->items[0].get_if<PyTuple>();
            auto args = t->items[1].get_if<PyTuple>();
            auto tb = t->items[3].get_if<std::string>();
            if (names && names->items.size() == 2 && names->items[0].get_if<std::string>() &&
                names->items[1].get_if<std::string>() && args) {
                r.error.emplace(*names->items[0].get_if<std::string>(), *names->items[1].get_if<std::string>(),
                                args->items, tb ? *tb : "");
                return r;
            }
        }
        if (auto s = raw.get_if<std::string>()) {
            r.error.emplace("builtins", *s, std::vector<PyValue>{}, "");
            return r;
        }
        throw ValueError("invalid exception reply");
    }

    // -------- serving the service's callbacks
    PyValue callMethod(const std::shared_ptr<LocalObj>& o, const std::string& name, const std::vector<PyValue>& args,
                       const std::vector<std::pair<PyValue, PyValue>>& kwargs) {
        if (o->kind == LocalObj::Method) return callMethod(o->target, o->method, args, kwargs);
        if (o->kind == LocalObj::Iter) {
            if (name == "__next__") {
                std::size_t i;
                {
                    std::lock_guard l(objs_m);
                    if (o->pos >= o->length) throw StopIter{};
                    i = o->pos++;
                }
                return iterItem(o->source, o->backwards ? o->length - 1 - i : i);
            }
            if (name == "__length_hint__") {
                std::lock_guard l(objs_m);
                return static_cast<std::int64_t>(o->length - o->pos);
            }
            if (name == "__iter__") return PyNone{};  // handled by the caller (returns itself)
            throw Refusal{"AttributeError", "'list_iterator' object has no attribute '" + name + "'"};
        }
        if (isWriteMethod(name)) readOnly(*o, name);
        const PyValue& v = o->value;
        auto need = [&](std::size_t n) {
            if (args.size() < n || !kwargs.empty())
                throw Refusal{"TypeError", fmt::format("{}() takes {} arguments", name, n)};
        };
        auto& methods = readMethods(o->type);
        bool known = std::find(methods.begin(), methods.end(), name) != methods.end();
        if (!known) {
            if (name == "__hash__") throw Refusal{"TypeError", "unhashable type: '" + v.shortTypeName() + "'"};
            throw Refusal{"AttributeError", "'" + v.shortTypeName() + "' object has no attribute '" + name + "'"};
        }
        if (name == "__iter__" || name == "__reversed__") return PyNone{};  // the caller makes the iterator
        if (name == "__repr__" || name == "__str__") return v.repr();
        if (name == "__eq__" || name == "__ne__") {
            need(1);
            bool eq = v == args[0];
            return name == "__eq__" ? eq : !eq;
        }
        if (auto l = v.list()) {
            if (name == "__len__") return static_cast<std::int64_t>(l->items.size());
            if (name == "__getitem__") {
                need(1);
                if (auto s = args[0].get_if<PySlice>()) return PyList{sliceOf(l->items, *s)};
                return l->items[static_cast<std::size_t>(normIndex(args[0], l->items.size()))];
            }
            if (name == "__contains__") {
                need(1);
                return std::find(l->items.begin(), l->items.end(), args[0]) != l->items.end();
            }
            if (name == "count") {
                need(1);
                return static_cast<std::int64_t>(std::count(l->items.begin(), l->items.end(), args[0]));
            }
            if (name == "index") {
                need(1);
                auto it = std::find(l->items.begin(), l->items.end(), args[0]);
                if (it == l->items.end()) throw Refusal{"ValueError", args[0].repr() + " is not in list"};
                return static_cast<std::int64_t>(it - l->items.begin());
            }
            if (name == "copy") return PyList{l->items};
        }
        if (auto d = v.dict()) {
            if (name == "__len__") return static_cast<std::int64_t>(d->items.size());
            if (name == "__getitem__" || name == "get") {
                need(1);
                if (auto x = d->find(args[0])) return *x;
                if (name == "get") return args.size() > 1 ? args[1] : PyValue{};
                throw Refusal{"KeyError", args[0].repr(), args[0]};
            }
            if (name == "__contains__") {
                need(1);
                return d->find(args[0]) != nullptr;
            }
            if (name == "keys" || name == "values" || name == "items") {
                std::vector<PyValue> out;
                for (auto& [k, x] : d->items)
                    out.push_back(name == "keys" ? k : name == "values" ? x : tuple({k, x}));
                return PyList{std::move(out)};
            }
            if (name == "copy") return PyDict{d->items, d->ordered};
        }
        if (auto a = v.array()) {
            if (name == "__len__") {
                if (a->shape.empty()) throw Refusal{"TypeError", "len() of unsized object"};
                return a->shape[0];
            }
            if (name == "__getitem__") {
                need(1);
                if (a->shape.empty()) throw Refusal{"IndexError", "too many indices for array"};
                return arrayItem(*a, static_cast<std::size_t>(normIndex(args[0], static_cast<std::size_t>(a->shape[0]))));
            }
            if (name == "tolist") return toList(v);
            if (name == "tobytes") return a->data;
            if (name == "copy") return PyArray{*a};
        }
        throw Refusal{"AttributeError", "'" + v.shortTypeName() + "' object has no attribute '" + name + "'"};
    }

    /// A data attribute, or nullopt for a method of the object.
    std::optional<PyValue> getAttr(const std::shared_ptr<LocalObj>& o, const std::string& name) {
        if (o->kind == LocalObj::Value) {
            if (auto a = o->value.array()) {
                std::vector<PyValue> shape(a->shape.begin(), a->shape.end());
                if (name == "shape") return PyTuple{shape};
                if (name == "ndim") return static_cast<std::int64_t>(a->shape.size());
                if (name == "size") {
                    std::int64_t n = 1;
                    for (auto x : a->shape) n *= x;
                    return n;
                }
                if (name == "dtype") return a->dtype;
                if (name == "nbytes") return static_cast<std::int64_t>(a->data.size());
            }
            if (auto d = o->value.get_if<PyDtype>()) {
                if (name == "str") return d->descr;
                if (name == "itemsize") return static_cast<std::int64_t>(d->itemsize());
                if (name == "kind") return std::string(1, d->descr[1]);
            }
        }
        if (o->kind == LocalObj::Method) throw Refusal{"AttributeError", "'builtin_function_or_method' object has no attribute '" + name + "'"};
        auto& methods = readMethods(o->type);
        if (isWriteMethod(name)) readOnly(*o, name);
        if (std::find(methods.begin(), methods.end(), name) != methods.end()) return std::nullopt;
        throw Refusal{"AttributeError",
                      "'" + PyValue(o->value).shortTypeName() + "' object has no attribute '" + name + "'"};
    }

    /// Runs one request of the service and returns its boxed reply payload.
    std::pair<int, PyValue> serve(PyValue payload) {
        try {
            auto t = std::get_if<PyTuple>(&payload.v);
            if (!t || t->items.size() != 2 || !t->items[0].get_if<std::int64_t>())
                throw ValueError("invalid request");
            int handler = static_cast<int>(*t->items[0].get_if<std::int64_t>());
            // Arguments: the first may be one of our objects.
            auto boxed = std::get_if<PyTuple>(&t->items[1].v);
            if (!boxed || boxed->items.size() != 2) throw ValueError("invalid request arguments");
            std::shared_ptr<LocalObj> obj;
            std::vector<PyValue> args;
            auto lbl = boxed->items[0].get_if<std::int64_t>();
            if (lbl && *lbl == LABEL_TUPLE) {
                auto items = std::get_if<PyTuple>(&boxed->items[1].v);
                if (!items) throw ValueError("invalid request arguments");
                for (std::size_t i = 0; i < items->items.size(); ++i)
                    args.push_back(unbox(std::move(items->items[i]), i == 0 ? &obj : nullptr));
            } else {
                PyValue all = unbox(std::move(t->items[1]));
                auto items = std::get_if<PyTuple>(&all.v);
                if (!items) throw ValueError("invalid request arguments");
                args = std::move(items->items);
            }
            auto needObj = [&] {
                if (!obj) throw Refusal{"TypeError", "no object of this side named"};
            };
            auto text = [&](std::size_t i) -> std::string {
                if (args.size() <= i || !args[i].get_if<std::string>()) throw Refusal{"TypeError", "name must be a str"};
                return *args[i].get_if<std::string>();
            };
            auto kwargsOf = [&](std::size_t i) {
                std::vector<std::pair<PyValue, PyValue>> kw;
                if (args.size() > i)
                    if (auto kt = args[i].get_if<PyTuple>())
                        for (auto& p : kt->items)
                            if (auto pt = p.get_if<PyTuple>(); pt && pt->items.size() == 2)
                                kw.emplace_back(pt->items[0], pt->items[1]);
                return kw;
            };
            auto argsOf = [&](std::size_t i) {
                if (args.size() > i)
                    if (auto at = args[i].get_if<PyTuple>()) return at->items;
                return std::vector<PyValue>{};
            };
            auto methodResult = [&](const std::string& name, const PyValue& res) -> PyValue {
                if (name == "__iter__" || name == "__reversed__") {
                    if (obj->kind == LocalObj::Iter) return boxLocal(obj);
                    auto it = std::make_shared<LocalObj>();
                    it->kind = LocalObj::Iter;
                    it->type = "builtins.list_iterator";
                    // The iterator walks the shared value itself: values passed
                    // by reference never change, so no copy is needed.
                    it->source = obj->value;
                    it->length = iterLength(obj->value);
                    it->backwards = name == "__reversed__";
                    return boxLocal(it);
                }
                return box(res);
            };
            switch (handler) {
                case handle::PING: return {msg::REPLY, box(args.empty() ? PyValue{} : args[0])};
                case handle::CLOSE: shutdownWith("closed by the service"); return {msg::REPLY, box(PyNone{})};
                case handle::INSPECT: {
                    auto o = localOf(args.empty() ? PyValue{} : args[0]);
                    std::vector<PyValue> pairs;
                    for (auto& n : readMethods(o->type)) pairs.push_back(tuple({n, ""}));
                    return {msg::REPLY, box(PyTuple{pairs})};
                }
                case handle::GETATTR: {
                    needObj();
                    std::string name = text(1);
                    if (auto r = getAttr(obj, name)) return {msg::REPLY, box(*r)};
                    auto m = std::make_shared<LocalObj>();
                    m->kind = LocalObj::Method;
                    m->method = name;
                    m->type = "builtins.builtin_function_or_method";
                    m->target = obj;
                    m->value = obj->value;
                    return {msg::REPLY, boxLocal(m)};
                }
                case handle::CALLATTR: {
                    needObj();
                    std::string name = text(1);
                    PyValue r = callMethod(obj, name, argsOf(2), kwargsOf(3));
                    return {msg::REPLY, methodResult(name, r)};
                }
                case handle::CALL: {
                    needObj();
                    if (obj->kind != LocalObj::Method)
                        throw Refusal{"TypeError", "'" + PyValue(obj->value).shortTypeName() + "' object is not callable"};
                    std::string name = obj->method;
                    PyValue r = callMethod(obj, name, argsOf(1), kwargsOf(2));
                    obj = obj->target;
                    return {msg::REPLY, methodResult(name, r)};
                }
                case handle::REPR:
                case handle::STR:
                    needObj();
                    if (obj->kind == LocalObj::Iter) return {msg::REPLY, box(std::string("<list_iterator object>"))};
                    if (obj->kind == LocalObj::Method)
                        return {msg::REPLY, box("<built-in method " + obj->method + ">")};
                    return {msg::REPLY, box(obj->value.repr())};
                case handle::HASH:
                    needObj();
                    if (obj->kind == LocalObj::Value && !obj->value.get_if<PyDtype>())
                        throw Refusal{"TypeError", "unhashable type: '" + obj->value.shortTypeName() + "'"};
                    return {msg::REPLY, box(typeId(obj->value.repr()))};
                case handle::CMP: {
                    needObj();
                    std::string op = args.size() > 2 && args[2].get_if<std::string>() ? *args[2].get_if<std::string>() : "__eq__";
                    if (args.size() < 2) throw Refusal{"TypeError", "comparison needs two values"};
                    if (op == "__eq__") return {msg::REPLY, box(obj->value == args[1])};
                    if (op == "__ne__") return {msg::REPLY, box(!(obj->value == args[1]))};
                    return {msg::REPLY, box(PySingleton{true})};
                }
                case handle::PICKLE: {
                    needObj();
                    if (obj->kind != LocalObj::Value)
                        throw Refusal{"TypeError", "cannot pickle '" + obj->type + "' object"};
                    return {msg::REPLY, box(dumps(obj->value))};
                }
                case handle::DEL: {
                    needObj();
                    std::int64_t count = 1;
                    if (args.size() > 1)
                        if (auto c = args[1].get_if<std::int64_t>()) count = *c;
                    std::shared_ptr<LocalObj> gone;  // freed outside the lock
                    {
                        std::lock_guard l(objs_m);
                        auto it = objs.find(obj->key);
                        if (it != objs.end() && it->second == obj) {
                            // Any count the service names: a negative one adds
                            // references, as the host's counting does.
                            std::int64_t& refs = it->second->refs;
                            if (__builtin_sub_overflow(refs, count, &refs))
                                refs = count < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
                            if (refs <= 0) {
                                gone = it->second;
                                objs.erase(it);
                            }
                        }
                    }
                    return {msg::REPLY, box(PyNone{})};
                }
                case handle::DIR: {
                    needObj();
                    std::vector<PyValue> names;
                    for (auto& n : readMethods(obj->type)) names.push_back(n);
                    return {msg::REPLY, box(PyTuple{names})};
                }
                case handle::SETATTR:
                case handle::DELATTR:
                    needObj();
                    readOnly(*obj, handler == handle::SETATTR ? "__setattr__" : "__delattr__");
                default:
                    throw Refusal{"ValueError", fmt::format("request {} is not served here", handler)};
            }
        } catch (const StopIter&) {
            return {msg::EXCEPTION, EXC_STOP_ITERATION};
        } catch (const Refusal& r) {
            return {msg::EXCEPTION, excPayload(r.kind, r.arg ? *r.arg : PyValue(r.text))};
        } catch (const ValueError& e) {
            return {msg::EXCEPTION, excPayload("ValueError", e.what())};
        } catch (const TypeError& e) {
            return {msg::EXCEPTION, excPayload("TypeError", e.what())};
        } catch (const Error& e) {
            return {msg::EXCEPTION, excPayload("RuntimeError", e.what())};
        }
    }
    static PyValue excPayload(const std::string& kind, const PyValue& arg) {
        // An argument that cannot travel by value travels as its text, as the host sends it.
        PyValue sent = brine::dumpable(arg) ? arg : PyValue(arg.repr());
        return tuple({tuple({"builtins", kind}), tuple({sent}), tuple({tuple({"_remote_version", "<version denied>"})}),
                      "<traceback denied>"});
    }

    // -------- receiving
    /// Reads and dispatches frames until `until` returns true or the deadline
    /// passes (false). Only one thread reads at a time.
    void dispatch(const Bytes& data) {
        Message mm = parseMessage(data, cfg);
        if (mm.type == msg::REQUEST) {
            auto [type, payload] = serve(std::move(mm.payload));
            try {
                sendMessage(type, mm.seq, payload);
            } catch (const ConnectionError&) {
            }
            return;
        }
        Reply r;
        if (mm.type == msg::REPLY) {
            try {
                r.value = unbox(std::move(mm.payload));
            } catch (const Refusal&) {
                throw ValueError("a reply names an object this side does not hold");
            }
        } else {
            r = excReply(mm.payload);
        }
        std::lock_guard l(m);
        auto it = pending.find(mm.seq);
        if (it != pending.end()) {
            it->second = std::move(r);
            cv.notify_all();
        }
    }

    Reply wait(std::int64_t s, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lk(m);
        for (;;) {
            auto it = pending.find(s);
            if (it != pending.end() && it->second) {
                Reply r = std::move(*it->second);
                pending.erase(it);
                return r;
            }
            if (closed) {
                pending.erase(s);
                throw ConnectionError("connection closed: " + close_reason);
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                pending.erase(s);
                throw TimeoutError("result expired");
            }
            if (!reading) {
                reading = true;
                lk.unlock();
                try {
                    readSome(deadline);
                } catch (...) {
                    lk.lock();
                    reading = false;
                    cv.notify_all();
                    throw;
                }
                lk.lock();
                reading = false;
                cv.notify_all();
                continue;
            }
            cv.wait_until(lk, deadline);
        }
    }

    /// Handles every whole frame in the buffer, or waits for more bytes. A
    /// message that cannot be held in memory ends the connection like a
    /// malformed one.
    void readSome(std::chrono::steady_clock::time_point deadline) {
        try {
            readFrames(deadline);
        } catch (const std::bad_alloc&) {
            shutdownWith("out of memory");
            throw ConnectionError("connection lost: out of memory reading a message of the service");
        } catch (const std::length_error&) {
            shutdownWith("out of memory");
            throw ConnectionError("connection lost: out of memory reading a message of the service");
        }
    }
    void readFrames(std::chrono::steady_clock::time_point /*deadline: see the receive slice*/) {
        try {
            Bytes data;
            bool any = false;
            while (unframe(rbuf, data, cfg)) {
                any = true;
                dispatch(data);
            }
            if (any) return;
        } catch (const ValueError& e) {
            shutdownWith(std::string("malformed frame: ") + e.what());
            throw ConnectionError(std::string("malformed frame from the service: ") + e.what());
        }
        // One blocking receive; the socket's receive time-out (a short slice,
        // set once) brings the caller back to check its deadline.
        std::uint8_t buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            shutdownWith(n == 0 ? "closed by the service" : std::strerror(errno));
            throw ConnectionError(n == 0 ? "connection closed by the service" : "connection lost");
        }
        rbuf.insert(rbuf.end(), buf, buf + n);
        if (rbuf.size() >= 5) {
            std::size_t len = (std::size_t{rbuf[0]} << 24) | (std::size_t{rbuf[1]} << 16) | (std::size_t{rbuf[2]} << 8) | rbuf[3];
            if (len > cfg.max_frame || rbuf[4] > 1) {
                shutdownWith("malformed frame header");
                throw ConnectionError("malformed frame from the service: bad header");
            }
        }
        try {
            Bytes data;
            while (unframe(rbuf, data, cfg)) dispatch(data);
        } catch (const ValueError& e) {
            shutdownWith(std::string("malformed frame: ") + e.what());
            throw ConnectionError(std::string("malformed frame from the service: ") + e.what());
        }
    }
};

Connection::Connection(int fd, const Config& config) : impl_(std::make_unique<Impl>()), config_(config) {
    impl_->fd = fd;
    impl_->cfg = config;
}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::adopt(int fd, const Config& config) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval slice{0, 20000};  // waits re-check their deadline every 20 ms
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    std::shared_ptr<Connection> c(new Connection(fd, config));
    c->impl_->self = c;
    return c;
}

std::shared_ptr<Connection> Connection::open(const std::string& host, int port, const Config& config) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) throw ConnectionError(fmt::format("[Errno {}] {}", rc, gai_strerror(rc)));
    int err = 0;
    for (addrinfo* a = res; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ::freeaddrinfo(res);
            return adopt(fd, config);
        }
        err = errno;
        ::close(fd);
    }
    ::freeaddrinfo(res);
    throw ConnectionError(fmt::format("[Errno {}] {}", err, std::strerror(err)));
}

PyValue Connection::syncRequest(int handler, const PyTuple& args) {
    std::int64_t s = impl_->seq.fetch_add(1);
    PyValue boxed = impl_->box(PyValue(args));
    {
        std::lock_guard l(impl_->m);
        impl_->pending.emplace(s, std::nullopt);
    }
    try {
        impl_->sendMessage(msg::REQUEST, s, tuple({handler, boxed}));
    } catch (...) {
        std::lock_guard l(impl_->m);
        impl_->pending.erase(s);
        throw;
    }
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(config_.sync_request_timeout));
    Impl::Reply r = impl_->wait(s, deadline);
    if (r.is_exc) throw *r.error;
    return std::move(r.value);
}

void Connection::asyncRequest(int handler, const PyTuple& args) {
    std::int64_t s = impl_->seq.fetch_add(1);
    impl_->sendMessage(msg::REQUEST, s, tuple({handler, impl_->box(PyValue(args))}));
}

void Connection::serve(double seconds) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    std::unique_lock lk(impl_->m);
    if (impl_->closed) throw ConnectionError("connection closed: " + impl_->close_reason);
    if (impl_->reading) {
        impl_->cv.wait_until(lk, deadline);  // another thread reads meanwhile
        return;
    }
    impl_->reading = true;
    lk.unlock();
    try {
        impl_->readSome(deadline);
    } catch (...) {
        lk.lock();
        impl_->reading = false;
        impl_->cv.notify_all();
        throw;
    }
    lk.lock();
    impl_->reading = false;
    impl_->cv.notify_all();
}

void Connection::close() {
    impl_->shutdownWith("closed by this side");
}
bool Connection::closed() const {
    std::lock_guard l(impl_->m);
    return impl_->closed;
}
std::size_t Connection::localObjects() const {
    std::lock_guard l(impl_->objs_m);
    return impl_->objs.size();
}

// ---------------------------------------------------------------- remote refs

RemoteRef::RemoteRef(std::shared_ptr<Connection> conn, PyTuple id_pack) : conn_(std::move(conn)), id_(std::move(id_pack)) {
    if (!id_.items.empty())
        if (auto s = id_.items[0].get_if<std::string>()) type_ = *s;
}
RemoteRef::~RemoteRef() {
    try {
        if (conn_ && !conn_->closed()) {
            // The reference itself goes as (LOCAL_REF, id_pack) for the service.
            std::int64_t s = conn_->impl_->seq.fetch_add(1);
            PyValue boxed = tuple({LABEL_TUPLE, tuple({tuple({LABEL_LOCAL_REF, id_}), tuple({LABEL_VALUE, 1})})});
            conn_->impl_->sendMessage(msg::REQUEST, s, tuple({handle::DEL, boxed}));
        }
    } catch (...) {
    }
}
bool RemoteRef::isMapping() const {
    return type_ == "builtins.dict" || type_ == "collections.OrderedDict" || type_ == "collections.defaultdict";
}
PyValue RemoteRef::getattr(const std::string& name) {
    return conn_->syncRequest(handle::GETATTR, PyTuple{{shared_from_this(), name}});
}
namespace {
PyValue kwTuple(const Kwargs& kwargs) {
    PyTuple kw;
    for (auto& [k, x] : kwargs) kw.items.push_back(tuple({k, x}));
    return kw;
}
}  // namespace
PyValue RemoteRef::call(const std::vector<PyValue>& args, const Kwargs& kwargs) {
    return conn_->syncRequest(handle::CALL, PyTuple{{shared_from_this(), PyTuple{args}, kwTuple(kwargs)}});
}
PyValue RemoteRef::callattr(const std::string& name, const std::vector<PyValue>& args, const Kwargs& kwargs) {
    return conn_->syncRequest(handle::CALLATTR, PyTuple{{shared_from_this(), name, PyTuple{args}, kwTuple(kwargs)}});
}
std::string RemoteRef::repr() {
    PyValue r = conn_->syncRequest(handle::REPR, PyTuple{{shared_from_this()}});
    if (auto s = r.get_if<std::string>()) return *s;
    throw TypeError("__repr__ returned non-string");
}
std::string RemoteRef::str() {
    PyValue r = conn_->syncRequest(handle::STR, PyTuple{{shared_from_this()}});
    if (auto s = r.get_if<std::string>()) return *s;
    throw TypeError("__str__ returned non-string");
}
PyValue RemoteRef::obtain() {
    PyValue r = conn_->syncRequest(handle::PICKLE, PyTuple{{shared_from_this(), 4}});
    auto b = r.get_if<Bytes>();
    if (!b) throw TypeError("a pickle reply must be bytes");
    return loadsData(*b);
}
std::shared_ptr<Connection> RemoteRef::connection() const { return conn_; }

// ---------------------------------------------------------------- connect

Connected connect(const std::string& host, int port, const Options& options) {
    Config cfg;
    for (auto& [k, v] : options) {
        if (k == "allow_public_attrs") {
            if (auto b = v.get_if<bool>()) cfg.allow_public_attrs = *b;
        } else if (k == "allow_pickle") {
            if (auto b = v.get_if<bool>()) cfg.allow_pickle = *b;
        } else if (k == "sync_request_timeout") {
            if (auto i = v.get_if<std::int64_t>()) cfg.sync_request_timeout = static_cast<double>(*i);
            else if (auto d = v.get_if<double>()) cfg.sync_request_timeout = *d;
            else throw TypeError("sync_request_timeout must be a number");
        } else {
            throw ValueError("unknown connection option '" + k + "'");
        }
    }
    auto c = Connection::open(host, port, cfg);
    PyValue root = c->syncRequest(handle::GETROOT, PyTuple{});
    auto ref = root.get_if<std::shared_ptr<RemoteRef>>();
    if (!ref) throw ConnectionError("the service sent no root object");
    return {c, *ref};
}

}  // namespace selka::wire::rpyc6
