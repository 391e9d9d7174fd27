// The pickle bridge: numpy arrays, dtypes and scalars read from a pickle as
// data and any other class as an inert record, and values written as pickles.
#include "wire/rpyc6/picklebridge.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "wire/rpyc6/detail.hpp"
#include "wire/rpyc6/remoteref.hpp"

namespace selka::wire::rpyc6 {

using namespace detail;

namespace {
// Turns values read from a pickle into this side's values and back. fromPickle() walks the pickle
// tree recursively. Records shaped like a numpy dtype, scalar or _reconstruct call become PyDtype,
// scalar or PyArray values through dtypeOf(), scalarOf() and arrayOf(), and a record that does not
// match exactly stays an inert PyRecord. toPickle() goes the other way, writing big ints, complex
// numbers, frozensets and slices as calls of the matching builtins; a RemoteRef is refused. Both
// multiarray module names are accepted when reading.
const char* const kMultiarray[] = {"numpy.core.multiarray", "numpy._core.multiarray"};
bool isMultiarray(const std::string& m) { return m == kMultiarray[0] || m == kMultiarray[1]; }

// Accepts only a called numpy.dtype record whose first argument is a kind from "biufcSUV" followed
// by a size from 1 to 2^20. The order comes from the second item of the state tuple, when present.
// Example: "i4" with order '>' gives ">i4". '=' is read as '<', and one-byte, bool, bytes and void
// types get '|'.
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
        // `used` must cover every character after the kind, so "f8x" is refused.
        if (used != code->size() - 1 || size == 0 || size > (1u << 20)) return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    char order = '|';
    if (!r->state.empty())
        if (auto st = r->state[0].get_if<pickle::Tuple>(); st && st->items.size() > 1)
            if (auto o = st->items[1].get_if<std::string>(); o && o->size() == 1) order = (*o)[0];
    if (order == '=') order = '<';
    // The descr counts unicode in bytes, four per character, so "U3" becomes "<U12"; dtypeRecord
    // divides it back.
    if (kind == 'U') size *= 4;
    if (size == 1 || kind == 'S' || kind == 'V' || kind == 'b') order = '|';
    if (order != '<' && order != '>' && order != '|') return std::nullopt;
    return PyDtype{fmt::format("{}{}{}", order, kind, size)};
}
/// The array of `shape` whose elements are `raw` in C or Fortran order, laid
/// out in C order; nullopt when the shape or the length does not fit.
/// ValueError for more dimensions than an array may have.
std::optional<PyArray> arrayOf(const std::vector<pickle::Value>& shape, const PyDtype& dt, bool fortran,
                               const Bytes& raw) {
    if (shape.size() > kMaxArrayDims)
        throw ValueError(fmt::format("malformed array: {} dimensions, at most {}", shape.size(), kMaxArrayDims));
    PyArray a;
    a.dtype = dt;
    // As the host counts: the extents other than zero must multiply within
    // the bound, so an empty array cannot claim any extent it likes.
    constexpr std::size_t kMaxElements = std::size_t{1} << 40;
    // Example: shape (3, 0, 4) gives nonzero 12 and count 0, while (0, 2^41) is refused because
    // the extent alone passes the bound, though the array is empty.
    std::size_t nonzero = 1;
    bool empty = false;
    for (auto& e : shape) {
        auto n = e.get_if<std::int64_t>();
        if (!n || *n < 0) return std::nullopt;
        a.shape.push_back(*n);
        if (*n == 0) {
            empty = true;
            continue;
        }
        // Checked as a division before multiplying, so the product cannot overflow size_t.
        if (nonzero > kMaxElements / static_cast<std::size_t>(*n)) return std::nullopt;
        nonzero *= static_cast<std::size_t>(*n);
    }
    const std::size_t count = empty ? 0 : nonzero;
    const std::size_t isz = dt.itemsize();
    // `raw` must hold exactly `count` whole elements; for example, shape (2, 3) of "<i4" needs 24
    // bytes.
    if (!isz || raw.size() / isz != count || raw.size() % isz) return std::nullopt;
    // Unit extents change nothing in the layout; with at most one other
    // extent both orders are the same.
    std::vector<std::size_t> ext, fstride;  // the other extents, and their steps in `raw`, in elements
    std::size_t step = 1;
    // fstride is each kept extent's Fortran-order step, the product of the extents before it.
    // Example: shape (2, 1, 3) gives ext (2, 3) and fstride (1, 2).
    for (auto n : a.shape) {
        if (n != 1) {
            ext.push_back(static_cast<std::size_t>(n));
            fstride.push_back(step);
        }
        step *= static_cast<std::size_t>(n);
    }
    if (!fortran || ext.size() < 2 || count == 0) {
        a.data = raw;
        return a;
    }
    // Walk the elements in C order, the last index fastest, and follow the
    // position in `raw`. Every extent here is at least 2, so an index carries
    // to the next one at most every other element: the work is linear.
    a.data.resize(raw.size());
    std::vector<std::size_t> idx(ext.size(), 0);
    std::size_t f = 0;
    // Example: ext (2, 3), fstride (1, 2). The last index adds 2 to f, and its wrap takes back
    // (3-1)*2 = 4 while the first index adds 1. C positions 0..5 thus read raw elements 0, 2, 4,
    // 1, 3, 5.
    for (std::size_t c = 0; c < count; ++c) {
        std::memcpy(a.data.data() + c * isz, raw.data() + f * isz, isz);
        for (std::size_t d = ext.size(); d-- > 0;) {
            if (++idx[d] < ext[d]) {
                f += fstride[d];
                break;
            }
            f -= (ext[d] - 1) * fstride[d];
            idx[d] = 0;
        }
    }
    return a;
}
}  // namespace

// Big-endian bytes are reversed into a copy so that le() assembles every field the same way; '<'
// and '|' keep the bytes as they are.
PyValue detail::scalarOf(const PyDtype& dt, ByteView raw) {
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
                // Sign-extends by moving the value to the top of 64 bits and shifting back.
                // Example: for i2 bytes ff ff, u is 0xffff, shift is 48, and the result is -1.
                int shift = 64 - static_cast<int>(8 * n);
                return static_cast<std::int64_t>(u << shift) >> shift;
            }
            break;
        case 'u':
            if (n == 1 || n == 2 || n == 4 || n == 8) {
                std::uint64_t u = le(0, n);
                // Only a u8 can pass INT64_MAX; such a value travels as its decimal digits.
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
    // Kinds and sizes not read here give None, which fromPickle takes as "no scalar", not as a
    // value.
    return PyNone{};
}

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
                // The checks run in order: a dtype, a scalar(dtype, bytes) call, then an array
                // whose state is (_, shape, dtype, fortran flag, bytes). When any part fails
                // (unknown dtype, wrong length), the record falls through and is kept whole as a
                // PyRecord.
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
                        if (shape && dt && fortran && raw)
                            if (auto a = arrayOf(shape->items, *dt, *fortran, *raw)) return std::move(*a);
                    }
                }
                return PyRecord{r};
            },
        },
        v.v);
}

// Only the conversion's bad_alloc becomes ValueError; an allocation failure inside pickle::loads
// itself propagates as it is.
PyValue loadsData(ByteView data) {
    const pickle::Value v = pickle::loads(data);
    try {
        return fromPickle(v);
    } catch (const std::bad_alloc&) {
        // Within the reader's bounds, yet more than the process may take.
        throw ValueError("pickle refused: out of memory");
    }
}

namespace {
// The inverse of dtypeOf: the code loses its order character, and unicode turns bytes back into
// characters ("<U12" gives "U3"). The order goes into the second state item, where dtypeOf reads
// it.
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
// `called` stays false, so the record names the global without calling it.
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
                // An ordered dict becomes a call of OrderedDict on a list of (key, value) pairs,
                // which keeps the ordered flag.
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
                // Written with the older module name only. The fourth state item, the fortran flag
                // fromPickle reads, is false because PyArray data is laid out in C order, as
                // arrayOf leaves it.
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

// The whole value is converted first, so a TypeError for a RemoteRef anywhere inside comes before
// pickle::dumps writes anything.
Bytes dumps(const PyValue& v) { return pickle::dumps(toPickle(v)); }

}  // namespace selka::wire::rpyc6
