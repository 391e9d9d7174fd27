/*
 * Tests the strided array type. Views built by integer and slice indexing, transpose, moveaxis and
 * reshape are compared line by line with numpy, run in a subprocess on the same 0..59 ramp. Writes
 * through views must reach the base array while copies stay separate. Refusals must carry numpy's
 * error texts, and lists of indices must broadcast and place their axes as numpy does. Because
 * ramp makes each element's value equal its C-order position, the printed values show exactly
 * which elements a view selected.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "support/ndarray.hpp"
#include "support/subprocess.hpp"
#include "fixtures/errors.hpp"

using namespace selka;
using namespace selka::support;
using selka::testing::errorOf;
using A = NDArray<double>;

namespace {

// The extreme ptrdiff_t values are used as slice bounds and steps to show that clamping and step
// arithmetic do not overflow.
constexpr auto kMaxIdx = std::numeric_limits<std::ptrdiff_t>::max();
constexpr auto kMinIdx = std::numeric_limits<std::ptrdiff_t>::min();

// 0..59 laid out as (3, 4, 5): every element names its own C-order position.
A ramp() {
    std::vector<double> v(60);
    for (int i = 0; i < 60; ++i) v[i] = i;
    // fromVector fills in C order, so element (i,j,k) holds 20*i + 5*j + k; for example a(1,2,3)
    // is 33.
    return A::fromVector(v, {3, 4, 5});
}

// "shape|values" as the oracle prints it.
std::string describe(const A& a) {
    std::ostringstream os;
    for (const auto d : a.shape()) os << d << ',';
    os << '|';
    // Every value is a whole number, so casting to long long prints it as numpy's int(x) does, and
    // the two lines compare as plain text.
    for (const double x : a.toVector()) os << static_cast<long long>(x) << ',';
    return os.str();
}

}  // namespace

// Every view is checked against numpy evaluating the same expression.
TEST(NDArray, ViewsMatchNumpy) {
    struct Case {
        const char* numpy;
        std::function<A(const A&)> view;
    };
    // A step of ptrdiff_t max keeps one element per axis, a step of ptrdiff_t min keeps only the
    // last one, and bounds far outside the extent clamp. A reshape extent of -3 counts as unknown
    // like -1. A full integer index yields a zero-dimensional array, printed as |33,.
    const Case cases[] = {
        {"a", [](const A& a) { return a; }},
        {"a[1]", [](const A& a) { return a[1]; }},
        {"a[-1][-4]", [](const A& a) { return a[-1][-4]; }},
        {"a[1,:,-2]", [](const A& a) { return a.index({1, Slice{}, -2}); }},
        {"a[::-1]", [](const A& a) { return a.index({Slice{{}, {}, -1}}); }},
        {"a[-2:,1:-1:2,::-2]", [](const A& a) { return a.index({Slice{-2}, Slice{1, -1, 2}, Slice{{}, {}, -2}}); }},
        {"a[5:1:-1]", [](const A& a) { return a.index({Slice{5, 1, -1}}); }},
        {"a[2:2]", [](const A& a) { return a.index({Slice{2, 2}}); }},
        {"a[2:2].T", [](const A& a) { return a.index({Slice{2, 2}}).transpose(); }},
        {"a[:, -100:100, ::9223372036854775807]",
         [](const A& a) { return a.index({Slice{}, Slice{-100, 100}, Slice{{}, {}, kMaxIdx}}); }},
        {"a[::-9223372036854775808]", [](const A& a) { return a.index({Slice{{}, {}, kMinIdx}}); }},
        {"a[-9223372036854775808:9223372036854775807]",
         [](const A& a) { return a.index({Slice{kMinIdx, kMaxIdx}}); }},
        {"a[:,:,4:-9223372036854775808:-2]", [](const A& a) { return a.slice(-1, Slice{4, kMinIdx, -2}); }},
        {"a.T", [](const A& a) { return a.transpose(); }},
        {"a.transpose(1,0,2)", [](const A& a) { return a.transpose({1, 0, 2}); }},
        {"np.moveaxis(a,0,-1)", [](const A& a) { return a.moveaxis(0, -1); }},
        {"np.moveaxis(a,-1,0)[::-3]", [](const A& a) { return a.moveaxis(-1, 0).index({Slice{{}, {}, -3}}); }},
        {"a.reshape(-1,6)", [](const A& a) { return a.reshape({-1, 6}); }},
        {"np.moveaxis(a,0,-1).reshape(5,-1)", [](const A& a) { return a.moveaxis(0, -1).reshape({5, -1}); }},
        {"a[1].reshape(2,-1).T", [](const A& a) { return a[1].reshape({2, -1}).transpose(); }},
        {"a[::-1][0].T.reshape(-1)", [](const A& a) { return a.index({Slice{{}, {}, -1}})[0].transpose().reshape({-1}); }},
        {"a[:,1:2].reshape(3,5)[::2,::-2]",
         [](const A& a) { return a.index({Slice{}, Slice{1, 2}}).reshape({3, 5}).index({Slice{{}, {}, 2}, Slice{{}, {}, -2}}); }},
        {"a[1,2,3].reshape(())", [](const A& a) { return a.index({1, 2, 3}); }},
        {"a[:0].reshape(-3,2)", [](const A& a) { return a.index({Slice{{}, 0}}).reshape({-3, 2}); }},
        {"a[:0].reshape(-1,8)", [](const A& a) { return a.index({Slice{{}, 0}}).reshape({-1, 8}); }},
    };
    std::string script =
        "import numpy as np\n"
        "a = np.arange(60).reshape(3, 4, 5)\n"
        "def show(v):\n"
        "    v = np.asarray(v)\n"
        "    print(''.join(f'{d},' for d in v.shape) + '|' + ''.join(f'{int(x)},' for x in v.ravel()))\n";
    // Each case adds one show call, so the output has one line per case in the order of the array,
    // which is how the getline below pairs them.
    for (const auto& c : cases) script += std::string("show(") + c.numpy + ")\n";
    // All cases run in a single Python process; a nonzero exit stops the test before any line is
    // compared.
    const auto r = run_capture({"/usr/bin/python3", "-c", script});
    ASSERT_EQ(r.returncode, 0) << r.output;
    std::istringstream lines(r.output);
    const A a = ramp();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.numpy);
        std::string want;
        std::getline(lines, want);
        EXPECT_EQ(describe(c.view(a)), want);
    }
}

TEST(NDArray, ElementsAreSharedByViewsAndNotByCopies) {
    const A a = ramp();
    const A moved = a.moveaxis(0, -1);
    // moved has shape (4,5,3) with moved(i,j,k) equal to a(k,i,j), so moved(3,4,2) is a(2,3,4),
    // the last element, which a(-1,-1,-1) also reaches. Writing through a const view changes the
    // shared elements.
    moved(3, 4, 2) = -1;
    EXPECT_EQ(a(2, 3, 4), -1);
    EXPECT_EQ(a(-1, -1, -1), -1);
    const A flipped = a.index({Slice{{}, {}, -1}, 0});  // (3, 5): a[::-1, 0]
    // flipped(0,1) is row 0 of the reversed first axis, so it writes a(2,0,1).
    flipped(0, 1) = -2;
    EXPECT_EQ(a(2, 0, 1), -2);
    const A c = a.copy();
    c(0, 0, 0) = 99;
    EXPECT_EQ(a(0, 0, 0), 0);
    EXPECT_TRUE(c.isCContiguous());
    EXPECT_FALSE(moved.isCContiguous());
    // Equality follows the logical elements, not the layout: the strided view equals its
    // contiguous copy, but not a, which has another shape.
    EXPECT_TRUE(moved == a.moveaxis(0, -1).copy());
    EXPECT_FALSE(moved == a);

    const A big = A::zeros({1 << 20, 2});  // large arrays take another allocation path
    big(-1, -1) = 5;
    EXPECT_EQ(big.copy()(-1, 1), 5);
    EXPECT_EQ(big(0, 0), 0);
    // Complex elements go through the same zeros, element access and toVector paths.
    const auto iq = NDArray<std::complex<double>>::zeros({2});
    iq(1) = {1, -1};
    EXPECT_EQ(iq.toVector(), (std::vector<std::complex<double>>{{0, 0}, {1, -1}}));
}

TEST(NDArray, RefusalsCarryNumpysTexts) {
    struct Case {
        const char* what;
        std::function<void()> call;
        std::function<std::string(const std::function<void()>&)> error;
        std::string message;
    };
    const A a = ramp();
    // Bounds and index-count refusals raise IndexError; steps, shapes, axes and sizes raise
    // ValueError, so each case carries its own extractor.
    const auto index = [](const std::function<void()>& f) { return errorOf<IndexError>(f); };
    const auto value = [](const std::function<void()>& f) { return errorOf<ValueError>(f); };
    // In the overflow case 2^62 times 2^62 exceeds 64 bits, yet the refusal must still report the
    // size mismatch with the shape printed as given.
    const Case cases[] = {
        {"past the end", [&] { (void)a(3, 0, 0); }, index, "index 3 is out of bounds for axis 0 with size 3"},
        {"past the start", [&] { (void)a(0, -5, 0); }, index, "index -5 is out of bounds for axis 1 with size 4"},
        {"a view's extent", [&] { (void)a.index({Slice{1}})[2]; }, index,
         "index 2 is out of bounds for axis 0 with size 2"},
        {"an index per axis", [&] { (void)a(0, 0); }, index, "array is 3-dimensional, but 2 were indexed"},
        {"too many", [&] { (void)a.index({0, 0, 0, 0}); }, index,
         "too many indices for array: array is 3-dimensional, but 4 were indexed"},
        {"step 0", [&] { (void)a.index({Slice{{}, {}, 0}}); }, value, "slice step cannot be zero"},
        {"reshape size", [&] { (void)a.reshape({7, -1}); }, value,
         "cannot reshape array of size 60 into shape (7,newaxis)"},
        {"reshape exact size", [&] { (void)a.reshape({4, 16}); }, value,
         "cannot reshape array of size 60 into shape (4,16)"},
        {"reshape overflow", [&] { (void)a.reshape({1LL << 62, 1LL << 62}); }, value,
         "cannot reshape array of size 60 into shape (4611686018427387904,4611686018427387904)"},
        {"unknown beside 0", [&] { (void)a.index({Slice{{}, 0}}).reshape({0, -3}); }, value,
         "cannot reshape array of size 0 into shape (0,newaxis)"},
        {"two unknowns", [&] { (void)a.reshape({-1, -1}); }, value, "can only specify one unknown dimension"},
        {"repeated axis", [&] { (void)a.transpose({0, 0, 1}); }, value, "repeated axis in transpose"},
        {"short axes", [&] { (void)a.transpose({0, 1}); }, value, "axes don't match array"},
        {"moveaxis", [&] { (void)a.moveaxis(3, 0); }, index, "source: axis 3 is out of bounds for array of dimension 3"},
        {"negative extent", [] { (void)A::zeros({2, -1}); }, value, "negative dimensions are not allowed"},
        {"too big", [] { (void)A::zeros({0, 1LL << 40, 1LL << 40}); }, value,
         "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size."},
        {"fromVector count", [] { (void)A::fromVector({1, 2, 3}, {2, 2}); }, value,
         "cannot reshape array of size 3 into shape (2,2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error(c.call), c.message);
    }
    // The zero extent makes the size 0 and this array is accepted, yet {0, 2^40, 2^40} was refused
    // above, so the size limit is not judged by the element count alone.
    EXPECT_EQ(A::zeros({0, 1LL << 40}).size(), 0);  // an empty array may have huge extents
}

TEST(NDArrayIndexListTest, ListsBroadcastPositionByPositionAsNumpyDoes) {
    using A = NDArray<double>;
    // The values are 0..23 in C order, so a(i,j,k) is 12*i + 4*j + k.
    std::vector<double> v(2 * 3 * 4);
    std::iota(v.begin(), v.end(), 0.0);
    const A a = A::fromVector(v, {2, 3, 4});
    struct Case {
        const char* what;
        std::vector<Index> idx;
        A::Shape shape;
        std::vector<double> values;
    };
    // Lists pair up position by position: [0,1] with [2,0] takes a(0,2,:) and a(1,0,:), which are
    // values 8..15. When a slice separates the lists, the broadcast axis moves first, so shape
    // (2,3) holds a(0,:,3) and then a(1,:,0). Lists that sit next to each other after a slice stay
    // in place, giving rows 9,10 and 21,22.
    const Case cases[] = {
        {"one list on the first axis", {IndexList{1, 0, -1}}, {3, 3, 4}, {}},
        {"lists pair up", {IndexList{0, 1}, IndexList{2, 0}}, {2, 4}, {8, 9, 10, 11, 12, 13, 14, 15}},
        {"a one-element list and an integer broadcast", {IndexList{1}, 2, IndexList{0, 3}}, {2}, {20, 23}},
        {"slice between lists: the list axis goes first", {IndexList{0, 1}, Slice{}, IndexList{3, 0}}, {2, 3},
         {3, 7, 11, 12, 16, 20}},
        {"slice in front of adjacent lists stays in front", {Slice{}, IndexList{2}, IndexList{1, 2}}, {2, 2},
         {9, 10, 21, 22}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const A r = a.index(std::span<const Index>(c.idx));
        EXPECT_EQ(r.shape(), c.shape);
        if (!c.values.empty()) {
            EXPECT_EQ(r.toVector(), c.values);
        }
    }
    // A single list keeps the other axes: result(0,2,3) is a(1,2,3) = 12 + 8 + 3 = 23.
    EXPECT_EQ(a.index({IndexList{1, 0, -1}})(0, 2, 3), 23);
    // Lists of lengths 3 and 2 cannot be paired, and each list entry is checked against its own
    // axis, which has size 3 for axis 1.
    EXPECT_EQ(selka::testing::errorOf<IndexError>([&] { a.index({IndexList{0, 1, 0}, IndexList{0, 1}}); }),
              "shape mismatch: indexing arrays could not be broadcast together with shapes (3,) (2,) ");
    EXPECT_EQ(selka::testing::errorOf<IndexError>([&] { a.index({Slice{}, IndexList{3}}); }),
              "index 3 is out of bounds for axis 1 with size 3");
    // Unlike a slice, a list index yields a new array, so writing to it leaves a unchanged.
    const A copy = a.index({IndexList{0}});
    copy(0, 0, 0) = 99;
    EXPECT_EQ(a(0, 0, 0), 0) << "a list index copies";
}
