#pragma once
// The connector's values: PyValue with the host's types it holds, their texts
// and equality, and ServiceError, an exception the service reported.
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/bytes.hpp"
#include "support/errors.hpp"
#include "wire/pickle.hpp"

namespace selka::wire::rpyc6 {

class PyValue;
class RemoteRef;

struct PyNone {
    bool operator==(const PyNone&) const = default;
};
/// Ellipsis and NotImplemented.
struct PySingleton {
    bool not_implemented = false;
    bool operator==(const PySingleton&) const = default;
};
/// An integer beyond 64 bits, as its decimal text ("-123...").
struct PyBigInt {
    std::string digits;
    bool operator==(const PyBigInt&) const = default;
};
struct PyTuple {
    std::vector<PyValue> items;
    bool operator==(const PyTuple&) const;
};
struct PyFrozenset {
    std::vector<PyValue> items;
    bool operator==(const PyFrozenset&) const;
};
struct PySlice {
    std::vector<PyValue> parts;  // start, stop, step
    bool operator==(const PySlice&) const;
};
struct PyList {
    std::vector<PyValue> items;
    bool operator==(const PyList&) const;
};
/// A dict as its pairs in insertion order; `ordered` marks an OrderedDict.
struct PyDict {
    std::vector<std::pair<PyValue, PyValue>> items;
    bool ordered = false;
    bool operator==(const PyDict&) const;
    const PyValue* find(const PyValue& key) const;
};
/// A numpy dtype by its array-protocol text ("<f8", "|b1", "<i4", ...).
struct PyDtype {
    std::string descr;
    bool operator==(const PyDtype&) const = default;
    std::size_t itemsize() const;
};
/// Most dimensions an array may have, as in the host's array library. An
/// array from the service with more is refused as malformed.
inline constexpr std::size_t kMaxArrayDims = 64;
/// A C-ordered numpy array: dtype, shape and the raw element bytes.
struct PyArray {
    PyDtype dtype;
    std::vector<std::int64_t> shape;
    Bytes data;
    bool operator==(const PyArray&) const = default;
};
/// A pickled object of any other class, kept as inert data.
struct PyRecord {
    pickle::Record record;
    bool operator==(const PyRecord&) const = default;
};

/// One value. Containers passed by reference are shared and never changed
/// once built (the service reads them while the caller may keep them).
class PyValue {
public:
    using Variant = std::variant<PyNone, PySingleton, bool, std::int64_t, PyBigInt, double, std::complex<double>,
                                 std::string, Bytes, PyTuple, PyFrozenset, PySlice, std::shared_ptr<const PyList>,
                                 std::shared_ptr<const PyDict>, std::shared_ptr<const PyArray>, PyDtype, PyRecord,
                                 std::shared_ptr<RemoteRef>>;
    PyValue() = default;
    PyValue(PyNone) {}
    PyValue(std::nullptr_t) {}
    PyValue(bool b) : v(b) {}
    PyValue(int i) : v(static_cast<std::int64_t>(i)) {}
    PyValue(long i) : v(static_cast<std::int64_t>(i)) {}
    PyValue(long long i) : v(static_cast<std::int64_t>(i)) {}
    PyValue(double d) : v(d) {}
    PyValue(std::complex<double> c) : v(c) {}
    PyValue(std::string s) : v(std::move(s)) {}
    PyValue(const char* s) : v(std::string(s)) {}
    PyValue(Bytes b) : v(std::move(b)) {}
    PyValue(PySingleton s) : v(s) {}
    PyValue(PyBigInt b) : v(std::move(b)) {}
    PyValue(PyTuple t) : v(std::move(t)) {}
    PyValue(PyFrozenset t) : v(std::move(t)) {}
    PyValue(PySlice t) : v(std::move(t)) {}
    PyValue(PyList l) : v(std::make_shared<const PyList>(std::move(l))) {}
    PyValue(PyDict d) : v(std::make_shared<const PyDict>(std::move(d))) {}
    PyValue(PyArray a) : v(std::make_shared<const PyArray>(std::move(a))) {}
    PyValue(PyDtype d) : v(std::move(d)) {}
    PyValue(PyRecord r) : v(std::move(r)) {}
    PyValue(std::shared_ptr<RemoteRef> r) : v(std::move(r)) {}

    bool isNone() const { return std::holds_alternative<PyNone>(v); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v);
    }
    const PyList* list() const;
    const PyDict* dict() const;
    const PyArray* array() const;
    RemoteRef* ref() const;
    /// The host's qualified type name ("builtins.list", "numpy.ndarray", ...).
    std::string typeName() const;
    /// The host's short type name ("list", "OrderedDict", ...).
    std::string shortTypeName() const;
    /// repr() of the value as the host would write it (service objects as
    /// "<remote module.type>").
    std::string repr() const;
    /// Equality of the data (service objects by identity).
    bool operator==(const PyValue& o) const;

    Variant v;
};

/// A hash that agrees with PyValue's equality: numbers equal across kinds
/// (True, 1, 1.0) hash alike; service objects by their id.
std::size_t hashOf(const PyValue& v);

PyValue tuple(std::vector<PyValue> items);
PyValue list(std::vector<PyValue> items);
/// A dict from pairs; `ordered` gives an OrderedDict.
PyValue dict(std::vector<std::pair<PyValue, PyValue>> items, bool ordered = false);

/// Keyword arguments, in the caller's order.
using Kwargs = std::vector<std::pair<std::string, PyValue>>;

/// An exception the service reported: its class as names and its arguments
/// and traceback as data.
class ServiceError : public RemoteError {
public:
    ServiceError(std::string module, std::string name, std::vector<PyValue> args, std::string traceback);
    const std::string& module() const { return module_; }
    const std::string& name() const { return name_; }
    const std::vector<PyValue>& args() const { return args_; }
    const std::string& traceback() const { return traceback_; }

private:
    std::string module_, name_;
    std::vector<PyValue> args_;
    std::string traceback_;
};

}  // namespace selka::wire::rpyc6
