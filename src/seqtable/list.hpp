#pragma once
// 单链表: the ordered entry container of a jump table. Despite its name it
// keeps the items in one growable array; indexes follow the host list rules
// (0 first, negative counts from the end, slices read as plain arrays).
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "infrastructure/exactint.hpp"

namespace selka::seqtable {

using infrastructure::ExactInt;

/// A slice of indexes: absent members take the host's defaults.
struct Slice {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> stop;
    std::optional<std::int64_t> step;
};

/// 单链表节点: a list node (kept for scripts; the list itself does not use it).
template <class T>
struct Node {
    explicit Node(T value) : item(std::move(value)) {}
    T item;
    std::shared_ptr<Node> next;
};

/// 单链表: ordered items with host-list index rules.
template <class T>
class SingleLinkList {
public:
    SingleLinkList() : data_(std::make_shared<std::vector<T>>()) {}
    // A copy owns its own items; assignment replaces the array, so a walk over
    // the previous items() keeps seeing the previous items.
    SingleLinkList(const SingleLinkList& o) : data_(std::make_shared<std::vector<T>>(*o.data_)) {}
    SingleLinkList& operator=(const SingleLinkList& o) {
        if (this != &o) data_ = std::make_shared<std::vector<T>>(*o.data_);
        return *this;
    }
    ~SingleLinkList() = default;

    /// The item at `index`; IndexError outside the list.
    T& operator[](ExactInt index) { return (*data_)[at(index, "list index out of range")]; }
    const T& operator[](ExactInt index) const { return (*data_)[at(index, "list index out of range")]; }
    /// The items of a slice, as a plain array.
    std::vector<T> operator[](const Slice& s) const;

    /// Replaces the item at `index`.
    void set(ExactInt index, T value) { (*data_)[at(index, "list assignment index out of range")] = std::move(value); }
    /// Replaces the items of a slice; an extended slice needs as many values as it selects.
    void set(const Slice& s, const std::vector<T>& values);

    /// The number of items.
    std::int64_t length() const { return static_cast<std::int64_t>(data_->size()); }
    /// True when the list holds no items.
    bool empty() const { return length() == 0; }

    class Items;
    /// A lazy walk over the items in order; it reads the item count before
    /// every step, so items appended meanwhile are walked too.
    Items items() const { return Items(data_); }

    /// Makes `item` the first item.
    void add(T item) { insert(0, std::move(item)); }
    /// Makes `item` the last item; returns its index.
    std::int64_t append(T item) {
        data_->push_back(std::move(item));
        return length() - 1;
    }
    /// Places `item` before the item at `index`; out-of-range indexes clamp to the ends.
    void insert(ExactInt index, T item);
    /// Takes out and returns the item at `index`.
    T remove(ExactInt index);
    /// The item at `index` (the same as subscription).
    T& view(ExactInt index) { return (*this)[index]; }
    const T& view(ExactInt index) const { return (*this)[index]; }
    std::vector<T> view(const Slice& s) const { return (*this)[s]; }

private:
    std::size_t at(std::int64_t index, const char* message) const {
        const std::int64_t n = length();
        if (index < 0) index += n;
        if (index < 0 || index >= n) throw IndexError(message);
        return static_cast<std::size_t>(index);
    }
    struct Range {
        std::int64_t start, stop, step, count;
    };
    Range resolve(const Slice& s) const;

    std::shared_ptr<std::vector<T>> data_;
};

template <class T>
class SingleLinkList<T>::Items {
public:
    class iterator {
    public:
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(std::shared_ptr<const std::vector<T>> d) : d_(std::move(d)) {}
        const T& operator*() const { return (*d_)[pos_]; }
        const T* operator->() const { return &(*d_)[pos_]; }
        iterator& operator++() {
            ++pos_;
            return *this;
        }
        void operator++(int) { ++pos_; }
        bool operator==(std::default_sentinel_t) const { return pos_ >= d_->size(); }

    private:
        std::shared_ptr<const std::vector<T>> d_;
        std::size_t pos_ = 0;
    };
    iterator begin() const { return iterator(d_); }
    std::default_sentinel_t end() const { return {}; }

private:
    friend class SingleLinkList;
    explicit Items(std::shared_ptr<const std::vector<T>> d) : d_(std::move(d)) {}
    std::shared_ptr<const std::vector<T>> d_;
};

template <class T>
typename SingleLinkList<T>::Range SingleLinkList<T>::resolve(const Slice& s) const {
    const std::int64_t n = length();
    std::int64_t step = s.step.value_or(1);
    if (step == 0) throw ValueError("slice step cannot be zero");
    // The host clamps the step so that it can always be negated.
    if (step < -std::numeric_limits<std::int64_t>::max()) step = -std::numeric_limits<std::int64_t>::max();
    const std::int64_t lower = step < 0 ? -1 : 0;
    const std::int64_t upper = step < 0 ? n - 1 : n;
    auto bound = [&](const std::optional<std::int64_t>& v, std::int64_t dflt) {
        if (!v) return dflt;
        std::int64_t x = *v < 0 ? *v + n : *v;
        return x < lower ? lower : x > upper ? upper : x;
    };
    const std::int64_t start = bound(s.start, step < 0 ? upper : lower);
    const std::int64_t stop = bound(s.stop, step < 0 ? lower : upper);
    std::int64_t count = 0;
    if (step > 0 && start < stop) count = (stop - start - 1) / step + 1;
    if (step < 0 && stop < start) count = (start - stop - 1) / (-step) + 1;
    return {start, stop, step, count};
}

template <class T>
std::vector<T> SingleLinkList<T>::operator[](const Slice& s) const {
    const Range r = resolve(s);
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(r.count));
    for (std::int64_t i = 0; i < r.count; ++i) out.push_back((*data_)[static_cast<std::size_t>(r.start + i * r.step)]);
    return out;
}

template <class T>
void SingleLinkList<T>::set(const Slice& s, const std::vector<T>& values) {
    const Range r = resolve(s);
    auto& d = *data_;
    if (r.step == 1) {
        const auto first = d.begin() + r.start;
        const auto last = d.begin() + std::max(r.start, r.stop);
        d.insert(d.erase(first, last), values.begin(), values.end());
        return;
    }
    if (static_cast<std::int64_t>(values.size()) != r.count)
        throw ValueError("attempt to assign sequence of size " + std::to_string(values.size()) +
                         " to extended slice of size " + std::to_string(r.count));
    for (std::int64_t i = 0; i < r.count; ++i) d[static_cast<std::size_t>(r.start + i * r.step)] = values[static_cast<std::size_t>(i)];
}

template <class T>
void SingleLinkList<T>::insert(ExactInt index, T item) {
    const std::int64_t n = length();
    std::int64_t i = index;
    if (i < 0) i = std::max<std::int64_t>(i + n, 0);
    if (i > n) i = n;
    data_->insert(data_->begin() + i, std::move(item));
}

template <class T>
T SingleLinkList<T>::remove(ExactInt index) {
    if (empty()) throw IndexError("pop from empty list");
    const std::size_t i = at(index, "pop index out of range");
    T out = std::move((*data_)[i]);
    data_->erase(data_->begin() + static_cast<std::ptrdiff_t>(i));
    return out;
}

// The jump table's entry type is instantiated once, in list.cpp.
extern template class SingleLinkList<std::array<std::uint8_t, 9>>;

}  // namespace selka::seqtable
