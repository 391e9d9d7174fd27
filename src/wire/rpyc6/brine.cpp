// Brine: dumping the values that travel by value, and reading them back under
// bounds on depth, integer digits and the memory a value builds.
#include "wire/rpyc6/brine.hpp"

#include <algorithm>
#include <complex>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "support/utf8.hpp"
#include "wire/rpyc6/detail.hpp"

namespace selka::wire::rpyc6 {

using namespace detail;

// Writes `n` big-endian, most significant byte first: 0x01020304 gives 01 02 03 04, the order
// Reader::u32 reads back.
void detail::putU32(Bytes& out, std::uint32_t n) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
}

namespace brine {
namespace tag {
// Byte tags of the encoding. Lengths one to four of byte strings and tuples are folded into the
// tag, counted from STR1 and TUP1. Bytes not claimed by a tag are read as one-byte integers (see
// value) or refused.
constexpr std::uint8_t NONE = 0x00, EMPTY_STR = 0x01, EMPTY_TUPLE = 0x02, TRUE_ = 0x03, FALSE_ = 0x04,
                       NOT_IMPLEMENTED = 0x05, ELLIPSIS = 0x06, UNICODE = 0x08, STR1 = 0x0a, STR_L1 = 0x0e,
                       STR_L4 = 0x0f, TUP1 = 0x10, TUP_L1 = 0x14, TUP_L4 = 0x15, INT_L1 = 0x16, INT_L4 = 0x17,
                       FLOAT = 0x18, SLICE = 0x19, FSET = 0x1a, COMPLEX = 0x1b;
}

// True when `v` and everything inside it can be written by dumpInto. Values that travel by
// reference (lists, dicts, arrays, dtypes, records, remote handles) make it false at any depth of
// a tuple, frozenset or slice.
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
// Raw IEEE bits of `d`, big-endian, the layout Reader::f64 reassembles.
void putDouble(Bytes& out, double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, 8);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(u >> s));
}
// Byte-string form, with the bytes last. The empty string is one tag. Lengths 1 to 4 fold into the
// tag, so 3 bytes give STR1 + 2. Below 256 a one-byte length follows STR_L1; longer strings take a
// 4-byte length after STR_L4.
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
// Integers outside the one-byte range go as their decimal text. The length is one byte below 256
// characters and four bytes otherwise. The reader accepts at most max_digits digits plus a sign.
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
// Tuple form, using the same length scheme as dumpBytes, followed by each item's own encoding.
// Frozensets and slices reuse it after their own tag.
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

// Appends `v` to `out`. Any value dumpable rejects reaches the last case and throws TypeError; by
// then `out` may already hold the bytes of earlier items of an enclosing tuple.
void dumpInto(Bytes& out, const PyValue& v) {
    std::visit(overloaded{
                   [&](const PyNone&) { out.push_back(tag::NONE); },
                   [&](const PySingleton& s) { out.push_back(s.not_implemented ? tag::NOT_IMPLEMENTED : tag::ELLIPSIS); },
                   [&](bool b) { out.push_back(b ? tag::TRUE_ : tag::FALSE_); },
                   [&](std::int64_t i) {
                       // Integers from -0x30 up to 0x9f take one byte, the value plus 0x50, so 5
                       // becomes 0x55 and -0x30 becomes 0x20. value() maps bytes 0x20 to 0xef back
                       // by subtracting 0x50.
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
                       // Text is its UTF-8 bytes in byte-string form after the UNICODE tag; load
                       // checks that the bytes are valid UTF-8 before accepting them.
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

// dumpInto into a fresh buffer; it throws TypeError on the same values.
Bytes dump(const PyValue& v) {
    Bytes out;
    dumpInto(out, v);
    return out;
}

namespace {
// Cursor over one brine input. pos only moves forward and never passes in.size(), so the
// `in.size() - pos` tests below cannot wrap. memory_left only falls as a value is built.
struct Reader {
    ByteView in;
    std::size_t pos = 0;
    std::size_t max_depth, max_digits;
    std::size_t memory_left;  // bytes the value may still take in memory

    /// Counts `n` things of `size` bytes against the memory bound.
    void charge(std::size_t n, std::size_t size = 1) {
        // Divides instead of multiplying, so n * size cannot overflow. With 100 bytes left and
        // size 16, n = 7 is refused, since 7 > 100 / 16 = 6.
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
    // Returns a view into the input without copying; callers that keep the bytes copy them.
    ByteView take(std::size_t n) {
        if (in.size() - pos < n) bad("truncated");
        auto s = in.subspan(pos, n);
        pos += n;
        return s;
    }
    PyValue intText(std::size_t n) {
        // The digit bound is checked before anything is read or charged; the extra one allows a
        // minus sign.
        if (n > max_digits + 1) bad("integer too long");
        charge(n);
        auto s = take(n);
        std::string text(s.begin(), s.end());
        std::size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
        if (i == text.size()) bad("invalid integer");
        for (std::size_t j = i; j < text.size(); ++j)
            if (text[j] < '0' || text[j] > '9') bad("invalid integer");
        // Leading zeros are dropped but the last digit is kept, so "-007" becomes "-7" and "000"
        // becomes "0"; the next lines turn "-0" into "0".
        std::size_t k = i;
        while (k + 1 < text.size() && text[k] == '0') ++k;  // leading zeros
        std::string norm = (i ? "-" : "") + text.substr(k);
        if (norm == "-0") norm = "0";
        // Up to 18 digits always fit in a signed 64-bit integer. Longer texts try stoll and fall
        // back to PyBigInt when out of range, so 9223372036854775807 stays an int64 and
        // 9223372036854775808 becomes a PyBigInt.
        if (norm.size() - i <= 18) return static_cast<std::int64_t>(std::stoll(norm));
        try {
            std::size_t used = 0;
            long long x = std::stoll(norm, &used);
            if (used == norm.size()) return static_cast<std::int64_t>(x);
        } catch (const std::out_of_range&) {
        }
        return PyBigInt{norm};
    }
    // `t` is the byte-string tag already read. take runs before charge, so a length larger than
    // the input is reported as truncation, not as memory.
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
        // Every item takes at least one byte, so a count larger than the bytes left cannot be met
        // and is refused before any reserve.
        if (n > in.size() - pos) bad("truncated");
        // The root is at depth 0 and items are read at depth + 1, so at most max_depth tuples,
        // frozensets or slices nest.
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
            // The real part is read in its own statement; inside one call expression the order of
            // the two reads would be unspecified.
            case tag::COMPLEX: {
                double re = f64();
                return std::complex<double>(re, f64());
            }
            case tag::INT_L1: return intText(u8());
            case tag::INT_L4: return intText(u32());
            case tag::UNICODE: {
                // The tag after UNICODE must be a byte-string tag; bytesOf refuses any other.
                ByteView b = bytesOf(u8());
                std::string s(b.begin(), b.end());
                if (!validUtf8(s)) bad("invalid UTF-8 text");
                return s;
            }
            case tag::SLICE: {
                // A slice is its tag followed by a tuple tag and exactly three items: start, stop
                // and step.
                auto parts = seqOf(u8(), depth);
                if (parts.size() != 3) bad("a slice needs three parts");
                return PySlice{std::move(parts)};
            }
            case tag::FSET: return PyFrozenset{seqOf(u8(), depth)};
            default: break;
        }
        // Bytes 0x20 to 0xef that no case above took are one-byte integers, the inverse of
        // dumpInto's +0x50. This range lies above every listed tag.
        if (t >= 0x20 && t < 0xf0) return static_cast<std::int64_t>(t) - 0x50;
        if (t == tag::EMPTY_STR || (t >= tag::STR1 && t <= tag::STR_L4)) {
            ByteView b = bytesOf(t);
            return Bytes(b.begin(), b.end());
        }
        if (t == tag::EMPTY_TUPLE || (t >= tag::TUP1 && t <= tag::TUP_L4)) return PyTuple{seqOf(t, depth)};
        bad(fmt::format("unknown tag {:#04x}", t));
    }
    // Walks the text one code point at a time with nextCodePoint; one failure rejects the whole
    // string.
    static bool validUtf8(const std::string& s) {
        std::size_t i = 0;
        std::uint32_t cp;
        while (i < s.size())
            if (!nextCodePoint(s, i, cp)) return false;
        return true;
    }
};
}  // namespace

// The root's own room is charged before reading. A bad_alloc during reading becomes ValueError,
// like every other refusal of the input.
PyValue load(ByteView data, std::size_t max_depth, std::size_t max_digits, std::size_t max_memory) {
    Reader r{data, 0, max_depth, max_digits, max_memory};
    r.charge(1, sizeof(PyValue));
    try {
        PyValue v = r.value(0);
        // A valid value followed by extra bytes is refused, so one call reads exactly one value.
        if (r.pos != data.size()) r.bad("trailing bytes");
        return v;
    } catch (const std::bad_alloc&) {
        // Within the bound, yet more than the process may take.
        throw ValueError(fmt::format("brine data at byte {} would take more memory than the process may take", r.pos));
    }
}
}  // namespace brine

}  // namespace selka::wire::rpyc6
