// What the remote client reads from the service's values: arrays from
// pickles, and the lists that tolist builds from an array passed by
// reference. An array has at most 64 dimensions; below that, laying it out
// and converting it is linear in its elements.
#include "wire/rpyc6.hpp"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/errors.hpp"
#include "fixtures/rpyc6_service.hpp"
#include "support/subprocess.hpp"

namespace {

namespace r6 = selka::wire::rpyc6;
using r6::PyValue;
using selka::Bytes;
using selka::testing::errorOf;

void putLE32(Bytes& out, std::uint32_t n) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
}
/// Appends the bytes of a literal (which may hold zero bytes), without its end.
template <std::size_t N>
void putText(Bytes& out, const char (&s)[N]) {
    out.insert(out.end(), s, s + N - 1);
}

/// An array pickled as the host pickles a numpy array of bytes ("|u1"), its
/// shape given as runs of one extent (written once, then repeated with DUP).
Bytes arrayPickle(const std::vector<std::pair<std::int64_t, std::size_t>>& runs, bool fortran, const Bytes& raw) {
    Bytes p{0x80, 0x03};
    putText(p, "cnumpy.core.multiarray\n_reconstruct\ncnumpy\nndarray\nK\x00\x85" "C\x01" "b\x87R(K\x01(");
    for (auto [extent, times] : runs) {
        p.push_back('J');
        putLE32(p, static_cast<std::uint32_t>(extent));
        p.insert(p.end(), times - 1, '2');
    }
    putText(p, "tcnumpy\ndtype\nX");
    putLE32(p, 2);
    putText(p, "u1\x89\x88\x87R(K\x03X");
    putLE32(p, 1);
    putText(p, "|NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK");
    p.push_back(0);
    p.push_back('t');
    p.push_back('b');
    p.push_back(fortran ? 0x88 : 0x89);
    p.push_back('B');
    putLE32(p, static_cast<std::uint32_t>(raw.size()));
    p.insert(p.end(), raw.begin(), raw.end());
    putText(p, "tb.");
    return p;
}

// numpy's own pickles of Fortran-ordered arrays come back in C order.
TEST(Rpyc6Arrays, FortranOrderedArraysAreLaidOutInCOrder) {
    const std::string script = R"PY(
import numpy as np, pickle
shapes = [(2, 3), (3, 1, 2), (2, 3, 4), (1, 4, 1, 3, 1), (2,) * 10, (2,) + (1,) * 30 + (3,), (0, 3), (4, 1)]
for s in shapes:
    a = np.asfortranarray(np.arange(int(np.prod(s)), dtype=np.uint8).reshape(s))
    print(pickle.dumps(a, 3).hex(), ' '.join(map(str, s)), a.tobytes('C').hex(), sep='|')
)PY";
    const auto r = selka::support::run_capture({"/usr/bin/python3", "-c", script});
    ASSERT_EQ(r.returncode, 0) << r.output;
    std::istringstream lines(r.output);
    int seen = 0;
    for (std::string line; std::getline(lines, line); ++seen) {
        const auto bar = line.find('|'), bar2 = line.rfind('|');
        const std::string pickleHex = line.substr(0, bar), cHex = line.substr(bar2 + 1);
        std::istringstream words(line.substr(bar + 1, bar2 - bar - 1));
        std::vector<std::int64_t> shape;
        for (std::int64_t n; words >> n;) shape.push_back(n);
        SCOPED_TRACE(words.str());
        const PyValue v = r6::loadsData(selka::fromHex(pickleHex));
        ASSERT_NE(v.array(), nullptr) << v.repr();
        EXPECT_EQ(v.array()->shape, shape);
        EXPECT_EQ(selka::toHex(v.array()->data), cHex);
    }
    EXPECT_EQ(seen, 8);
}

TEST(Rpyc6Arrays, MoreDimensionsThanAnArrayMayHaveAreRefused) {
    const struct {
        const char* what;
        Bytes pickle;
        const char* error;
    } cases[] = {
        {"65 unit dimensions", arrayPickle({{1, 65}}, false, Bytes{7}),
         "malformed array: 65 dimensions, at most 64"},
        // 1.6 MB that took minutes when every element walked every dimension.
        {"a million elements, then 300000 unit dimensions, Fortran order",
         arrayPickle({{1000000, 1}, {1, 300000}}, true, Bytes(1000000, 7)),
         "malformed array: 300001 dimensions, at most 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(errorOf<selka::ValueError>([&] { r6::loadsData(c.pickle); }), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    // 64 are fine, in either order.
    for (bool fortran : {false, true}) {
        const PyValue v = r6::loadsData(arrayPickle({{2, 1}, {1, 62}, {3, 1}}, fortran, Bytes{0, 1, 2, 3, 4, 5}));
        ASSERT_NE(v.array(), nullptr);
        EXPECT_EQ(v.array()->shape.size(), 64u);
        EXPECT_EQ(v.array()->data, (fortran ? Bytes{0, 2, 4, 1, 3, 5} : Bytes{0, 1, 2, 3, 4, 5}));
    }
}

/// What the service gets for `tolist()` of `array` passed by reference: the
/// text of the list, or the kind of the exception.
std::string tolistOf(const r6::PyArray& array) {
    selka::testing::Rpyc6ServiceSide svc;
    const auto ids = svc.pass({PyValue(array)});
    const r6::Message m = svc.method(ids[0], "tolist");
    const auto& items = m.payload.get_if<r6::PyTuple>()->items;
    if (m.type == r6::msg::EXCEPTION) return *items[0].get_if<r6::PyTuple>()->items[1].get_if<std::string>();
    if (items[0] != PyValue(4)) return items[1].repr();  // a scalar comes by value
    // A list comes by reference: its text.
    const r6::Message text = svc.request(r6::handle::REPR, items[1]);
    return *text.payload.get_if<r6::PyTuple>()->items[1].get_if<std::string>();
}

TEST(Rpyc6Callbacks, TolistIsBoundedAndLinear) {
    const r6::PyDtype u1{"|u1"};
    const auto nested = [](int levels, const std::string& inner) {
        return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
    };
    const struct {
        const char* what;
        r6::PyArray array;
        std::string expect;
    } cases[] = {
        {"2 x 3", {u1, {2, 3}, {0, 1, 2, 3, 4, 5}}, "[[0, 1, 2], [3, 4, 5]]"},
        {"2 x 0", {u1, {2, 0}, {}}, "[[], []]"},
        {"0-d", {u1, {}, {7}}, "7"},
        {"64 unit dimensions", {u1, std::vector<std::int64_t>(64, 1), {7}}, nested(64, "7")},
        // Recursed once per dimension and copied the rows at each level: the stack overflowed.
        {"200000 unit dimensions", {u1, std::vector<std::int64_t>(200000, 1), {7}}, "ValueError"},
        // No element, yet 2**39 empty rows.
        {"2**39 empty rows", {u1, {std::int64_t{1} << 39, 0}, {}}, "MemoryError"},
        {"a shape its data do not fill", {u1, {2, 3}, {0, 1}}, "ValueError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(tolistOf(c.array), c.expect);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

}  // namespace
