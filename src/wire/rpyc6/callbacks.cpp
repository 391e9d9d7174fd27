// The service's callbacks into the values this side passed by reference:
// reads, iteration, texts, hashes, comparisons, copies and releases answered,
// writes refused.
#include "wire/rpyc6/connectionimpl.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "wire/rpyc6/brine.hpp"
#include "wire/rpyc6/detail.hpp"
#include "wire/rpyc6/picklebridge.hpp"

namespace selka::wire::rpyc6 {

using namespace detail;

namespace {
// Thrown by an exhausted iterator's __next__; serve turns it into the protocol's StopIteration
// reply.
struct StopIter {};

// Lists the names answered for each type name. Any other type gets the empty list, so every method
// name on it is refused and DIR and INSPECT list nothing. The lists gate callMethod and getAttr,
// which still decide per value what each name does.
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
// Mutating names are refused as read-only before the type's list is consulted. So append on a dict
// is refused as a write, not as a missing attribute.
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
// Host-style index: negatives count from the end. With n = 3, -1 gives 2 and -4 gives -1, which is
// refused as IndexError. An index not held as int64 is a TypeError.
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
    // Big integers clip to the int64 extremes by sign; adjust in sliceOf then clips them to the
    // list.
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
    // INT64_MIN has no positive counterpart; clamping to -INT64_MAX keeps -step defined in the
    // count below.
    if (step < -kMax) step = -kMax;  // so that -step exists
    const auto n = static_cast<std::int64_t>(items.size());
    // Maps a bound into the list the way the host does. Negatives count from the end. Anything
    // still outside is clipped to -1 or n - 1 for negative steps, and to 0 or n for positive ones.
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
    // With five items and slice(None, None, -2): start defaults to 4 and stop to -1, so count = (4
    // - (-1) - 1) / 2 + 1 = 3, giving indices 4, 2, 0.
    std::int64_t start = adjust(startV, step < 0 ? n - 1 : 0);
    std::int64_t stop = adjust(stopV, step < 0 ? -1 : n);
    std::int64_t count = 0;
    // After adjust, start and stop lie within -1..n, so these differences cannot overflow.
    if (step < 0 && stop < start) count = (start - stop - 1) / -step + 1;
    else if (step > 0 && start < stop) count = (stop - start - 1) / step + 1;
    std::vector<PyValue> out;
    out.reserve(static_cast<std::size_t>(count));
    // start + k * step stays inside the list for every k below count.
    for (std::int64_t k = 0; k < count; ++k) out.push_back(items[static_cast<std::size_t>(start + k * step)]);
    return out;
}
// Row i of `a`: a scalar for a 1-d array, otherwise a copy of the row's contiguous block in C
// order. With shape (3, 4) and 8-byte items, i = 1 copies bytes 32 to 64 into a (4,) array.
// Callers check i against shape[0] before the call.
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
/// The nested lists of `a` from dimension `dim` on, its elements taken in C
/// order from `next`. One level of recursion per dimension, at most
/// kMaxArrayDims; every element is read once and nothing is copied per level.
PyValue listOf(const PyArray& a, std::size_t dim, std::size_t& next) {
    const std::size_t isz = a.dtype.itemsize();
    // At the last dimension one element is read at the shared `next` position. That position then
    // advances, so the next leaf takes the following item.
    if (dim == a.shape.size()) {
        const std::size_t at = next++;
        return scalarOf(a.dtype, ByteView(a.data.data() + at * isz, isz));
    }
    std::vector<PyValue> items;
    items.reserve(static_cast<std::size_t>(a.shape[dim]));
    for (std::int64_t i = 0; i < a.shape[dim]; ++i) items.push_back(listOf(a, dim + 1, next));
    return PyList{std::move(items)};
}
/// tolist(): refused for more dimensions than an array may have, for a shape
/// that its data do not fill, and when the lists would take more than
/// `budget` bytes (an empty array may still claim millions of empty rows).
PyValue toList(const PyValue& v, std::size_t budget) {
    const PyArray* a = v.array();
    if (!a) return v;
    const std::size_t nd = a->shape.size();
    if (nd > kMaxArrayDims)
        throw Refusal{"ValueError", fmt::format("array of {} dimensions, at most {}", nd, kMaxArrayDims)};
    // What the result takes: every list at every level, then every element.
    constexpr std::size_t kListCost = sizeof(PyValue) + sizeof(PyList) + 32;  // with the list's shared block
    std::size_t lists = 1, cost = 0, level = 0;  // `lists` ends as the element count
    bool fits = true;
    // For shape (2, 3): level 0 charges one list and level 1 two more, leaving lists = 6 elements.
    // So cost = 3 * kListCost + 6 * sizeof(PyValue). A negative dimension or any overflow makes
    // fits false and the call a MemoryError.
    for (std::size_t d = 0; d < nd && fits; ++d)
        fits = a->shape[d] >= 0 && !__builtin_mul_overflow(lists, kListCost, &level) &&
               !__builtin_add_overflow(cost, level, &cost) &&
               !__builtin_mul_overflow(lists, static_cast<std::size_t>(a->shape[d]), &lists);
    fits = fits && !__builtin_mul_overflow(lists, sizeof(PyValue), &level) && !__builtin_add_overflow(cost, level, &cost);
    if (!fits || cost > budget)
        throw Refusal{"MemoryError", fmt::format("tolist() of {} would take more memory than allowed", v.repr())};
    const std::size_t count = lists;
    const std::size_t isz = a->dtype.itemsize();
    // Checked after the cost: the data must hold exactly count items, so listOf never reads past
    // them. A zero item size is refused before it could divide.
    if (isz == 0 || a->data.size() / isz != count || a->data.size() % isz)
        throw Refusal{"ValueError", "the array's data do not fill its shape"};
    std::size_t next = 0;
    return listOf(*a, 0, next);
}
/// How many items iterating `v` gives: a list's items, a dict's keys, an
/// array's rows.
std::size_t iterLength(const PyValue& v) {
    // Called once when an iterator is made, and the length is then fixed. This holds because
    // values passed by reference never change.
    if (auto l = v.list()) return l->items.size();
    if (auto d = v.dict()) return d->items.size();
    if (auto a = v.array()) {
        if (a->shape.empty()) throw Refusal{"TypeError", "iteration over a 0-d array"};
        return static_cast<std::size_t>(a->shape[0]);
    }
    throw Refusal{"TypeError", "'" + v.shortTypeName() + "' object is not iterable"};
}
// `i` must be below iterLength(v). A dict yields its keys in stored order, and anything that is
// neither a list nor a dict is taken as an array.
PyValue iterItem(const PyValue& v, std::size_t i) {
    if (auto l = v.list()) return l->items[i];
    if (auto d = v.dict()) return d->items[i].first;
    return arrayItem(*v.array(), i);
}
}  // namespace

// Answers one method on one of this side's objects. A bound method forwards to its target with its
// stored name, ignoring `name`. Iterators answer only their three names. For values, write names
// are refused first, then names outside the type's list; the rest are answered by the value's
// kind, else AttributeError.
PyValue Connection::Impl::callMethod(const std::shared_ptr<LocalObj>& o, const std::string& name,
                                     const std::vector<PyValue>& args,
                                     const std::vector<std::pair<PyValue, PyValue>>& kwargs) {
    if (o->kind == LocalObj::Method) return callMethod(o->target, o->method, args, kwargs);
    if (o->kind == LocalObj::Iter) {
        if (name == "__next__") {
            std::size_t i;
            {
                // The position is taken and advanced under objs_m, so two concurrent __next__
                // calls get different items. The item itself is read outside the lock, since
                // source never changes.
                std::lock_guard l(objs_m);
                if (o->pos >= o->length) throw StopIter{};
                i = o->pos++;
            }
            // Reversed iteration maps step i to index length - 1 - i.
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
    // need(n) requires at least n positional arguments and no keywords. Extra positional arguments
    // are ignored, except the default that get reads.
    auto need = [&](std::size_t n) {
        if (args.size() < n || !kwargs.empty())
            throw Refusal{"TypeError", fmt::format("{}() takes {} arguments", name, n)};
    };
    auto& methods = readMethods(o->type);
    bool known = std::find(methods.begin(), methods.end(), name) != methods.end();
    if (!known) {
        // Hashing a value whose type does not list __hash__ is reported as an unhashable type.
        if (name == "__hash__") throw Refusal{"TypeError", "unhashable type: '" + v.shortTypeName() + "'"};
        throw Refusal{"AttributeError", "'" + v.shortTypeName() + "' object has no attribute '" + name + "'"};
    }
    // The null result is a placeholder; methodResult in serve builds the iterator object.
    if (name == "__iter__" || name == "__reversed__") return PyNone{};  // the caller makes the iterator
    if (name == "__repr__" || name == "__str__") return v.repr();
    if (name == "__eq__" || name == "__ne__") {
        need(1);
        bool eq = v == args[0];
        // __ne__ is the negation of the same equality test; there is no separate comparison.
        return name == "__eq__" ? eq : !eq;
    }
    if (auto l = v.list()) {
        if (name == "__len__") return static_cast<std::int64_t>(l->items.size());
        if (name == "__getitem__") {
            need(1);
            // A slice index gives a new list of the chosen items, not a view into this one.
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
            // get without a default gives None, as on the host.
            if (name == "get") return args.size() > 1 ? args[1] : PyValue{};
            // The key travels as the exception argument, so excPayload sends the key itself when
            // it can go by value.
            throw Refusal{"KeyError", args[0].repr(), args[0]};
        }
        if (name == "__contains__") {
            need(1);
            return d->find(args[0]) != nullptr;
        }
        // keys, values and items are built as lists, each item a (key, value) tuple.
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
            // A 0-d array has no length; otherwise the first dimension is the length.
            return a->shape[0];
        }
        if (name == "__getitem__") {
            need(1);
            if (a->shape.empty()) throw Refusal{"IndexError", "too many indices for array"};
            return arrayItem(*a, static_cast<std::size_t>(normIndex(args[0], static_cast<std::size_t>(a->shape[0]))));
        }
        // The nested lists may take at most the configured per-message memory bound.
        if (name == "tolist") return toList(v, cfg.max_message_memory);
        if (name == "tobytes") return a->data;
        if (name == "copy") return PyArray{*a};
    }
    throw Refusal{"AttributeError", "'" + v.shortTypeName() + "' object has no attribute '" + name + "'"};
}

// Serves attributes without a call: an array's shape, ndim, size, dtype and nbytes, and a dtype's
// str, itemsize and kind. For a name in the type's read list it returns nullopt, so serve builds a
// bound method. Write names and other names are refused.
std::optional<PyValue> Connection::Impl::getAttr(const std::shared_ptr<LocalObj>& o, const std::string& name) {
    if (o->kind == LocalObj::Value) {
        if (auto a = o->value.array()) {
            std::vector<PyValue> shape(a->shape.begin(), a->shape.end());
            if (name == "shape") return PyTuple{shape};
            if (name == "ndim") return static_cast<std::int64_t>(a->shape.size());
            if (name == "size") {
                std::int64_t n = 1;
                // size is the product of the shape, so a 0-d array gives 1.
                for (auto x : a->shape) n *= x;
                return n;
            }
            if (name == "dtype") return a->dtype;
            if (name == "nbytes") return static_cast<std::int64_t>(a->data.size());
        }
        if (auto d = o->value.get_if<PyDtype>()) {
            if (name == "str") return d->descr;
            if (name == "itemsize") return static_cast<std::int64_t>(d->itemsize());
            // kind is the descr's second character, the one after the byte-order mark, so "<f8"
            // gives "f".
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

// Serves one request and returns the message type with its payload. The result is a reply, or an
// exception payload built from any StopIter, Refusal, ValueError, TypeError or other Error thrown
// while serving. The request payload is (handler, boxed arguments).
std::pair<int, PyValue> Connection::Impl::serve(PyValue payload) {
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
        // With the tuple label, items are unboxed one by one, and only the first may name one of
        // this side's objects, which lands in obj. Otherwise the whole argument is unboxed as a
        // tuple and obj stays null, so every handler that needs an object refuses.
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
        // Keyword arguments come as a tuple of (name, value) pairs. Entries that are not 2-tuples
        // are skipped, and a missing or non-tuple argument gives none.
        auto kwargsOf = [&](std::size_t i) {
            std::vector<std::pair<PyValue, PyValue>> kw;
            if (args.size() > i)
                if (auto kt = args[i].get_if<PyTuple>())
                    for (auto& p : kt->items)
                        if (auto pt = p.get_if<PyTuple>(); pt && pt->items.size() == 2)
                            kw.emplace_back(pt->items[0], pt->items[1]);
            return kw;
        };
        // A missing or non-tuple argument gives no positional arguments.
        auto argsOf = [&](std::size_t i) {
            if (args.size() > i)
                if (auto at = args[i].get_if<PyTuple>()) return at->items;
            return std::vector<PyValue>{};
        };
        // __iter__ and __reversed__ get an iterator object, and an iterator's own __iter__ returns
        // itself. Every other result is boxed as it is.
        auto methodResult = [&](const std::string& name, const PyValue& res) -> PyValue {
            if (name == "__iter__" || name == "__reversed__") {
                if (obj->kind == LocalObj::Iter) return boxLocal(obj);
                auto it = std::make_shared<LocalObj>();
                it->kind = LocalObj::Iter;
                it->type = "builtins.list_iterator";
                // The iterator walks the shared value itself: values passed
                // by reference never change, so no copy is needed.
                it->source = obj->value;
                // iterLength refuses non-iterable values, so the service gets TypeError before any
                // iterator exists.
                it->length = iterLength(obj->value);
                it->backwards = name == "__reversed__";
                return boxLocal(it);
            }
            return box(res);
        };
        switch (handler) {
            // PING echoes its first argument, or None when there is none.
            case handle::PING: return {msg::REPLY, box(args.empty() ? PyValue{} : args[0])};
            // CLOSE starts the shutdown and still answers with None.
            case handle::CLOSE: shutdownWith("closed by the service"); return {msg::REPLY, box(PyNone{})};
            case handle::INSPECT: {
                auto o = localOf(args.empty() ? PyValue{} : args[0]);
                std::vector<PyValue> pairs;
                // Each read method name is paired with an empty text.
                for (auto& n : readMethods(o->type)) pairs.push_back(tuple({n, ""}));
                return {msg::REPLY, box(PyTuple{pairs})};
            }
            case handle::GETATTR: {
                needObj();
                std::string name = text(1);
                // A plain attribute is returned as a value. A known method name gives a bound
                // method object that keeps the target and its value, to be called later through
                // CALL.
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
                // obj becomes the target before methodResult. So iter on a bound method iterates
                // the target's value, or returns the target when it is an iterator.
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
                // Only dtypes, iterators and bound methods hash. The hash is typeId of the repr
                // text, so two objects with equal repr hash alike.
                if (obj->kind == LocalObj::Value && !obj->value.get_if<PyDtype>())
                    throw Refusal{"TypeError", "unhashable type: '" + obj->value.shortTypeName() + "'"};
                return {msg::REPLY, box(typeId(obj->value.repr()))};
            case handle::CMP: {
                needObj();
                // The operator is the optional third argument, __eq__ by default. Any other
                // operator is answered with NotImplemented, the singleton brine loads with
                // not_implemented set.
                std::string op = args.size() > 2 && args[2].get_if<std::string>() ? *args[2].get_if<std::string>() : "__eq__";
                if (args.size() < 2) throw Refusal{"TypeError", "comparison needs two values"};
                if (op == "__eq__") return {msg::REPLY, box(obj->value == args[1])};
                if (op == "__ne__") return {msg::REPLY, box(!(obj->value == args[1]))};
                return {msg::REPLY, box(PySingleton{true})};
            }
            case handle::PICKLE: {
                needObj();
                // Iterators and bound methods are refused; values go through the pickle bridge's
                // dumps.
                if (obj->kind != LocalObj::Value)
                    throw Refusal{"TypeError", "cannot pickle '" + obj->type + "' object"};
                return {msg::REPLY, box(dumps(obj->value))};
            }
            case handle::DEL: {
                needObj();
                // DEL lowers the object's reference count by the named amount, 1 by default.
                std::int64_t count = 1;
                if (args.size() > 1)
                    if (auto c = args[1].get_if<std::int64_t>()) count = *c;
                // Holding the last reference in `gone` delays the object's destruction until
                // objs_m has been released.
                std::shared_ptr<LocalObj> gone;  // freed outside the lock
                {
                    std::lock_guard l(objs_m);
                    auto it = objs.find(obj->key);
                    // Only the object this request named is released; if its key now maps to
                    // another object, nothing changes.
                    if (it != objs.end() && it->second == obj) {
                        // Any count the service names: a negative one adds
                        // references, as the host's counting does.
                        std::int64_t& refs = it->second->refs;
                        // On overflow the count saturates: to the maximum when a negative count
                        // adds references, to zero (so the entry is erased) when removing.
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
                // readOnly always throws, so control never falls into the default case.
                readOnly(*obj, handler == handle::SETATTR ? "__setattr__" : "__delattr__");
            default:
                throw Refusal{"ValueError", fmt::format("request {} is not served here", handler)};
        }
    } catch (const StopIter&) {
        return {msg::EXCEPTION, EXC_STOP_ITERATION};
    } catch (const Refusal& r) {
        // A refusal's own argument, such as KeyError's key, is sent in preference to its text.
        return {msg::EXCEPTION, excPayload(r.kind, r.arg ? *r.arg : PyValue(r.text))};
    } catch (const ValueError& e) {
        return {msg::EXCEPTION, excPayload("ValueError", e.what())};
    } catch (const TypeError& e) {
        return {msg::EXCEPTION, excPayload("TypeError", e.what())};
    } catch (const Error& e) {
        // Any other library Error reaches the service as RuntimeError with its message.
        return {msg::EXCEPTION, excPayload("RuntimeError", e.what())};
    }
}

// Builds ((module, name), args, attributes, traceback text). The version attribute and the
// traceback carry fixed texts, not real data.
PyValue Connection::Impl::excPayload(const std::string& kind, const PyValue& arg) {
    // An argument that cannot travel by value travels as its text, as the host sends it.
    PyValue sent = brine::dumpable(arg) ? arg : PyValue(arg.repr());
    return tuple({tuple({"builtins", kind}), tuple({sent}), tuple({tuple({"_remote_version", "<version denied>"})}),
                  "<traceback denied>"});
}

}  // namespace selka::wire::rpyc6
