#pragma once
// NDArray: the one strided N-dimensional array of shaped results (captured
// data, IQ tables). It behaves like a numpy array of one element type:
// indexes count from the end when negative, slices follow Python's rules,
// transposes and moved axes are views, and an index past an extent raises
// IndexError with numpy's text.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "support/errors.hpp"

namespace selka::support {

/// A Python slice: `start` and `stop` absent mean "from the first" and "to the
/// last" element in the direction of `step`; negative values count from the end.
struct Slice {
    std::optional<std::ptrdiff_t> start;
    std::optional<std::ptrdiff_t> stop;
    std::ptrdiff_t step = 1;
};

/// The first index, step and element count that a slice selects from `length`
/// elements, as Python's slice.indices gives them. A step of 0 is a ValueError.
struct SliceRange {
    std::ptrdiff_t start = 0;
    std::ptrdiff_t step = 1;
    std::ptrdiff_t count = 0;
};
inline SliceRange sliceIndices(const Slice& s, std::ptrdiff_t length) {
    if (s.step == 0) throw ValueError("slice step cannot be zero");
    const bool up = s.step > 0;
    const std::ptrdiff_t lower = up ? 0 : -1;
    const std::ptrdiff_t upper = up ? length : length - 1;
    auto clampEnd = [&](std::optional<std::ptrdiff_t> v, std::ptrdiff_t absent) {
        if (!v) return absent;
        std::ptrdiff_t x = *v;
        if (x < 0) {
            x = x < -length ? lower : x + length;  // x + length cannot overflow here
            return std::max(x, lower);
        }
        return std::min(x, upper);
    };
    SliceRange r;
    r.step = s.step;
    r.start = clampEnd(s.start, up ? lower : upper);
    const std::ptrdiff_t stop = clampEnd(s.stop, up ? upper : lower);
    // Counts in unsigned arithmetic: a step of PTRDIFF_MIN has no positive negation.
    if (up && stop > r.start)
        r.count = static_cast<std::ptrdiff_t>((static_cast<std::size_t>(stop - r.start) - 1) /
                                                  static_cast<std::size_t>(s.step) +
                                              1);
    else if (!up && r.start > stop)
        r.count = static_cast<std::ptrdiff_t>((static_cast<std::size_t>(r.start - stop) - 1) /
                                                  (std::size_t{0} - static_cast<std::size_t>(s.step)) +
                                              1);
    return r;
}

namespace detail {
/// Arrays from this size on are laid out for huge pages.
inline constexpr std::size_t kLargeArrayBytes = std::size_t{4} << 20;
/// Raw storage of `bytes` bytes (std::bad_alloc when there is none), released by freeElements.
void* allocateElements(std::size_t bytes);
void freeElements(void* p) noexcept;
}  // namespace detail

/// A list of indexes along one axis (numpy's integer-array index).
using IndexList = std::vector<std::ptrdiff_t>;

/// One index of an indexing expression: an integer takes one element of its
/// axis and removes the axis; a slice keeps the axis with the chosen elements;
/// index lists (with the integers beside them) broadcast against each other
/// position by position, as numpy's integer-array indexing does.
using Index = std::variant<std::ptrdiff_t, Slice, IndexList>;

/// A strided N-dimensional array of T.
///
/// An NDArray is a handle, like std::span: copies and views (`operator[]`,
/// `index`, `slice`, `transpose`, `moveaxis`, a `reshape` of a C-contiguous
/// array) share their elements, and writing through one shows in all of them;
/// `copy` gives new storage. Strides count elements, not bytes. A shape holds
/// no negative extent, and the product of its non-zero extents times
/// sizeof(T) fits in std::ptrdiff_t ("array is too big" otherwise).
template <class T>
class NDArray {
public:
    using Shape = std::vector<std::ptrdiff_t>;

    /// An empty one-dimensional array, shape (0).
    NDArray() : NDArray(Shape{0}) {}

    /// Value-initialised elements (zeros for numbers).
    static NDArray zeros(Shape shape) {
        NDArray a(std::move(shape));
        std::fill_n(a.storage_.get(), a.size(), T{});
        return a;
    }
    /// Elements left uninitialised, for a caller that writes every one of them.
    static NDArray empty(Shape shape) { return NDArray(std::move(shape)); }
    /// The values in C order, laid out as `shape`; the counts must agree (ValueError).
    static NDArray fromVector(const std::vector<T>& values, Shape shape) {
        NDArray a(std::move(shape));
        if (static_cast<std::ptrdiff_t>(values.size()) != a.size())
            throw mismatch(static_cast<std::ptrdiff_t>(values.size()), a.shape_);
        std::copy(values.begin(), values.end(), a.storage_.get());
        return a;
    }

    std::size_t ndim() const { return shape_.size(); }
    const Shape& shape() const { return shape_; }
    /// Steps between neighbours along each axis, in elements (may be 0 or negative).
    const Shape& strides() const { return strides_; }
    /// Number of elements: the product of the extents.
    std::ptrdiff_t size() const {
        std::ptrdiff_t n = 1;
        for (const auto d : shape_) n *= d;
        return n;
    }
    /// Where the element at index 0 of every axis lies; with the strides it
    /// locates every element (for bulk readers and writers).
    T* data() const { return storage_.get() + offset_; }

    /// The element at one index per axis; a negative index counts from the end.
    /// A wrong number of indexes or an index past its extent is an IndexError.
    template <class... I>
        requires(std::is_integral_v<I> && ...)
    T& operator()(I... idx) const {
        const std::array<std::ptrdiff_t, sizeof...(I)> list = {static_cast<std::ptrdiff_t>(idx)...};
        return at(std::span<const std::ptrdiff_t>(list.data(), list.size()));
    }
    T& at(std::span<const std::ptrdiff_t> idx) const {
        if (idx.size() != ndim())
            throw IndexError(fmt::format("array is {}-dimensional, but {} were indexed", ndim(), idx.size()));
        std::ptrdiff_t off = offset_;
        for (std::size_t ax = 0; ax < idx.size(); ++ax) off += normalise(idx[ax], ax) * strides_[ax];
        return storage_[off];
    }
    /// The only element of a zero-dimensional array.
    T& item() const { return at({}); }

    /// The sub-array at `i` of the first axis (numpy `a[i]`), a view.
    NDArray operator[](std::ptrdiff_t i) const { return index({Index(i)}); }

    /// Basic indexing (numpy `a[i, j:k, ...]`): one entry per leading axis,
    /// the remaining axes taken whole. Returns a view.
    NDArray index(std::initializer_list<Index> idx) const {
        return index(std::span<const Index>(idx.begin(), idx.size()));
    }
    NDArray index(std::span<const Index> idx) const {
        for (const auto& i : idx)
            if (std::holds_alternative<IndexList>(i)) return fancyIndex(idx);
        if (idx.size() > ndim())
            throw IndexError(fmt::format("too many indices for array: array is {}-dimensional, but {} were indexed",
                                         ndim(), idx.size()));
        NDArray v = *this;
        v.shape_.clear();
        v.strides_.clear();
        for (std::size_t ax = 0; ax < ndim(); ++ax) {
            if (ax < idx.size() && std::holds_alternative<std::ptrdiff_t>(idx[ax])) {
                v.offset_ += normalise(std::get<std::ptrdiff_t>(idx[ax]), ax) * strides_[ax];
                continue;
            }
            const SliceRange r = sliceIndices(ax < idx.size() ? std::get<Slice>(idx[ax]) : Slice{}, shape_[ax]);
            if (r.count > 0) v.offset_ += r.start * strides_[ax];
            v.shape_.push_back(r.count);
            v.strides_.push_back(r.count > 1 ? r.step * strides_[ax] : strides_[ax]);
        }
        return v;
    }
    /// A slice of one axis (numpy `a[..., start:stop:step, ...]`), a view.
    NDArray slice(std::ptrdiff_t axis, const Slice& s) const {
        const std::size_t ax = normaliseAxis(axis, "axis");
        std::vector<Index> idx(ax + 1, Index(Slice{}));
        idx[ax] = s;
        return index(std::span<const Index>(idx));
    }

    /// The axes in the order `axes` names them (a permutation, else ValueError
    /// "axes don't match array"); a view.
    NDArray transpose(const std::vector<std::ptrdiff_t>& axes) const {
        if (axes.size() != ndim()) throw ValueError("axes don't match array");
        std::vector<bool> seen(ndim(), false);
        NDArray v = *this;
        for (std::size_t i = 0; i < axes.size(); ++i) {
            const std::size_t ax = normaliseAxis(axes[i], "axis");
            if (seen[ax]) throw ValueError("repeated axis in transpose");
            seen[ax] = true;
            v.shape_[i] = shape_[ax];
            v.strides_[i] = strides_[ax];
        }
        return v;
    }
    /// The axes reversed (numpy `a.T`).
    NDArray transpose() const {
        std::vector<std::ptrdiff_t> axes(ndim());
        std::iota(axes.rbegin(), axes.rend(), 0);
        return transpose(axes);
    }
    /// Axis `source` moved to position `destination`, the others keeping their
    /// order (numpy `moveaxis`); a view.
    NDArray moveaxis(std::ptrdiff_t source, std::ptrdiff_t destination) const {
        const std::size_t s = normaliseAxis(source, "source");
        const std::size_t d = normaliseAxis(destination, "destination");
        std::vector<std::ptrdiff_t> order;
        for (std::size_t ax = 0; ax < ndim(); ++ax)
            if (ax != s) order.push_back(static_cast<std::ptrdiff_t>(ax));
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(d), static_cast<std::ptrdiff_t>(s));
        return transpose(order);
    }

    /// The elements in C order laid out as `shape`; one negative extent is
    /// inferred from the size. A view of a C-contiguous array, else of a copy.
    NDArray reshape(Shape shape) const {
        const std::ptrdiff_t have = size();
        std::optional<std::size_t> unknown;
        std::ptrdiff_t known = 1;
        bool overflow = false;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            if (shape[i] < 0) {
                if (unknown) throw ValueError("can only specify one unknown dimension");
                unknown = i;
            } else if (__builtin_mul_overflow(known, shape[i], &known)) {
                overflow = true;
            }
        }
        if (unknown) {
            if (overflow || known == 0 || have % known != 0) throw mismatch(have, shape);
            shape[*unknown] = have / known;
        } else if (overflow || known != have) {
            throw mismatch(have, shape);
        }
        const NDArray src = isCContiguous() ? *this : copy();
        NDArray v(std::move(shape), src.storage_);
        v.offset_ = src.offset_;
        return v;
    }

    /// True when the elements lie in C order one after another.
    bool isCContiguous() const {
        if (size() == 0) return true;
        std::ptrdiff_t want = 1;
        for (std::size_t ax = ndim(); ax-- > 0;) {
            if (shape_[ax] != 1 && strides_[ax] != want) return false;
            want *= shape_[ax];
        }
        return true;
    }
    /// A C-contiguous copy in new storage.
    NDArray copy() const {
        NDArray c(shape_);
        T* out = c.storage_.get();
        forEach([&](const T& x) { *out++ = x; });
        return c;
    }
    /// The elements in C order.
    std::vector<T> toVector() const {
        std::vector<T> out;
        out.reserve(static_cast<std::size_t>(size()));
        forEach([&](const T& x) { out.push_back(x); });
        return out;
    }
    /// Calls `f(element)` for every element in C order.
    template <class F>
    void forEach(F&& f) const {
        if (size() == 0) return;
        std::vector<std::ptrdiff_t> pos(ndim(), 0);
        std::ptrdiff_t off = offset_;
        for (;;) {
            f(storage_[off]);
            std::size_t ax = ndim();
            for (;;) {
                if (ax == 0) return;
                --ax;
                if (++pos[ax] < shape_[ax]) {
                    off += strides_[ax];
                    break;
                }
                off -= (shape_[ax] - 1) * strides_[ax];
                pos[ax] = 0;
            }
        }
    }

    /// Same shape and equal elements (numpy `array_equal`).
    friend bool operator==(const NDArray& a, const NDArray& b) {
        if (a.shape_ != b.shape_) return false;
        return a.toVector() == b.toVector();
    }

    /// The extents as numpy writes a shape: "(2, 3)", "(5,)", "()".
    static std::string shapeText(const Shape& shape) {
        if (shape.size() == 1) return fmt::format("({},)", shape[0]);
        return fmt::format("({})", fmt::join(shape, ", "));
    }

    friend std::ostream& operator<<(std::ostream& os, const NDArray& a) {
        os << "array(shape=" << shapeText(a.shape_) << ", [";
        bool first = true;
        a.forEach([&](const T& x) {
            os << (first ? "" : ", ") << x;
            first = false;
        });
        return os << "])";
    }

private:
    // Index lists broadcast with the integers beside them into one axis of
    // length L; it stands where they stand when they are adjacent, else first
    // (numpy's rule). The result is a copy.
    NDArray fancyIndex(std::span<const Index> idx) const {
        if (idx.size() > ndim())
            throw IndexError(fmt::format("too many indices for array: array is {}-dimensional, but {} were indexed",
                                         ndim(), idx.size()));
        std::vector<std::size_t> adv;
        std::ptrdiff_t L = 1;
        std::string shapes;
        for (std::size_t ax = 0; ax < idx.size(); ++ax) {
            if (std::holds_alternative<Slice>(idx[ax])) continue;
            adv.push_back(ax);
            const auto* list = std::get_if<IndexList>(&idx[ax]);
            const auto n = list ? static_cast<std::ptrdiff_t>(list->size()) : std::ptrdiff_t{1};
            shapes += list ? shapeText({n}) + " " : std::string("() ");
            if (list && n != 1) {
                if (L != 1 && L != n) L = -1;
                else if (L != -1) L = n;
            }
        }
        if (L < 0)
            throw IndexError(fmt::format("shape mismatch: indexing arrays could not be broadcast together with shapes {}",
                                         shapes));
        // Each entry checked against its axis before anything is taken.
        const auto entry = [&](std::size_t ax, std::ptrdiff_t l) {
            if (const auto* list = std::get_if<IndexList>(&idx[ax])) return (*list)[list->size() == 1 ? 0 : l];
            return std::get<std::ptrdiff_t>(idx[ax]);
        };
        for (const std::size_t ax : adv) {
            if (const auto* list = std::get_if<IndexList>(&idx[ax])) {
                for (const auto i : *list) normalise(i, ax);
            } else {
                normalise(std::get<std::ptrdiff_t>(idx[ax]), ax);
            }
        }
        const bool adjacent = adv.back() - adv.front() + 1 == adv.size();
        // The basic part: advanced axes kept whole for now.
        std::vector<Index> basic(idx.begin(), idx.end());
        for (const std::size_t ax : adv) basic[ax] = Slice{};
        const NDArray view = index(std::span<const Index>(basic));
        // Basic axes in front of the list axis in the result.
        const auto before = static_cast<std::ptrdiff_t>(adjacent ? adv.front() : 0);
        Shape sub;  // the remaining axes of `view` once the advanced ones are taken
        for (std::size_t ax = 0; ax < view.ndim(); ++ax)
            if (std::find(adv.begin(), adv.end(), ax) == adv.end()) sub.push_back(view.shape_[ax]);
        Shape outShape(sub.begin(), sub.begin() + before);
        outShape.push_back(L);
        outShape.insert(outShape.end(), sub.begin() + before, sub.end());
        NDArray out = zeros(outShape);
        for (std::ptrdiff_t l = 0; l < L; ++l) {
            std::vector<Index> take(view.ndim(), Index(Slice{}));
            for (const std::size_t ax : adv) take[ax] = entry(ax, l);
            const std::vector<T> values = view.index(std::span<const Index>(take)).toVector();
            std::vector<Index> put(static_cast<std::size_t>(before), Index(Slice{}));
            put.push_back(l);
            auto it = values.begin();
            out.index(std::span<const Index>(put)).forEach([&](T& x) { x = *it++; });
        }
        return out;
    }

    explicit NDArray(Shape shape) : NDArray(shape, nullptr) {
        const auto n = static_cast<std::size_t>(std::max<std::ptrdiff_t>(size(), 1));
        if constexpr (std::is_trivially_destructible_v<T>) {
            T* p = static_cast<T*>(detail::allocateElements(n * sizeof(T)));
            // Left unwritten as numpy's empty leaves it: trivially copyable
            // elements (complex numbers too) begin their life in the fresh storage.
            if constexpr (!std::is_trivially_copyable_v<T>) std::uninitialized_default_construct_n(p, n);
            storage_ = std::shared_ptr<T[]>(p, [](T* q) { detail::freeElements(q); });
        } else {
            storage_ = std::shared_ptr<T[]>(new T[n]);
        }
    }
    NDArray(Shape shape, std::shared_ptr<T[]> storage) : storage_(std::move(storage)), shape_(std::move(shape)) {
        std::ptrdiff_t bytes = static_cast<std::ptrdiff_t>(sizeof(T));
        for (const auto d : shape_) {
            if (d < 0) throw ValueError("negative dimensions are not allowed");
            if (d != 0 && __builtin_mul_overflow(bytes, d, &bytes))
                throw ValueError("array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
        }
        // C-order strides; an extent of 0 counts as 1 so that strides stay in range.
        strides_.assign(shape_.size(), 1);
        std::ptrdiff_t step = 1;
        for (std::size_t ax = shape_.size(); ax-- > 0;) {
            strides_[ax] = step;
            step *= std::max<std::ptrdiff_t>(shape_[ax], 1);
        }
    }

    std::ptrdiff_t normalise(std::ptrdiff_t i, std::size_t ax) const {
        const std::ptrdiff_t n = shape_[ax];
        if (i < -n || i >= n)
            throw IndexError(fmt::format("index {} is out of bounds for axis {} with size {}", i, ax, n));
        return i < 0 ? i + n : i;
    }
    std::size_t normaliseAxis(std::ptrdiff_t axis, const char* what) const {
        const auto nd = static_cast<std::ptrdiff_t>(ndim());
        if (axis < -nd || axis >= nd)
            throw IndexError(fmt::format("{}: axis {} is out of bounds for array of dimension {}", what, axis, nd));
        return static_cast<std::size_t>(axis < 0 ? axis + nd : axis);
    }
    static ValueError mismatch(std::ptrdiff_t have, const Shape& shape) {
        std::vector<std::string> dims;
        for (const auto d : shape) dims.push_back(d < 0 ? "newaxis" : std::to_string(d));
        return ValueError(fmt::format("cannot reshape array of size {} into shape ({})", have, fmt::join(dims, ",")));
    }

    std::shared_ptr<T[]> storage_;
    std::ptrdiff_t offset_ = 0;
    Shape shape_;
    Shape strides_;
};

}  // namespace selka::support
