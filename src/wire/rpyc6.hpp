#pragma once
// Connector to an RPyC 6.x service over TCP.
//
// Wire: every frame is a 4-byte big-endian length, a compression byte (1 for
// zlib), the data and "\n". The data of a message is its type byte (1 request,
// 2 reply, 3 exception) followed by the brine encoding of (seq, payload).
// Requests are matched to replies by their sequence number; any thread may
// send, and the thread that waits reads for every waiter (no reader thread),
// serving the service's callbacks on the values this side passed by reference.
//
// Values are one PyValue type. Lists, dicts, arrays and dtypes travel by
// reference and are served read-only: reads, iteration, length, text, hashing,
// comparison and copies (pickles) are answered; writes, deletes and any other
// method get the protocol's exception reply. Service objects arrive as
// RemoteRef handles, released with a DEL request when the last handle goes.
//
// Everything the service sends is bounded (frame length, decompressed size,
// nesting depth, integer digits, memory a message builds); a frame that
// breaks a bound or does not decode, or whose reading runs out of memory,
// closes the connection, and every waiter gets ConnectionError. An
// exception the service reports becomes ServiceError with its module, name,
// arguments and traceback text as data: no class is looked up by name.
//
// The protocol has no authentication or encryption: use it on a trusted
// network only.
#include <complex>
#include <cstdint>
#include <functional>
#include <map>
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
class Connection;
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

/// Connection options and bounds on what the service may send.
struct Config {
    bool allow_public_attrs = true;
    bool allow_pickle = true;
    /// Seconds a synchronous request waits for its reply.
    double sync_request_timeout = 30.0;
    /// Largest frame length accepted, and largest size a compressed frame may
    /// decompress to.
    std::size_t max_frame = 64u << 20;
    std::size_t max_decompressed = 256u << 20;
    /// Deepest nesting of tuples in a message, and most digits of an integer.
    std::size_t max_depth = 64;
    std::size_t max_int_digits = 4300;
    /// Most memory one message may build once read, in bytes: every value at
    /// its size in memory (a tuple's items counted when its length is read,
    /// before any item), text, bytes and digits at their length. A few
    /// compressed kilobytes may claim millions of values; past this bound the
    /// message is refused (the connection closes with ConnectionError). The
    /// default matches the largest frame and the pickle reader's bound.
    std::size_t max_message_memory = 64u << 20;
    /// Frames longer than this are sent compressed.
    std::size_t compression_threshold = 3000;
};

/// A handle on an object of the service; it keeps the connection open. The
/// last handle to go sends DEL.
class RemoteRef : public std::enable_shared_from_this<RemoteRef> {
public:
    RemoteRef(std::shared_ptr<Connection> conn, PyTuple id_pack);
    ~RemoteRef();
    RemoteRef(const RemoteRef&) = delete;
    RemoteRef& operator=(const RemoteRef&) = delete;

    /// The service's qualified type name of the object.
    const std::string& typeName() const { return type_; }
    const PyTuple& idPack() const { return id_; }
    /// True for a dict (or a type derived from dict the host names).
    bool isMapping() const;

    PyValue getattr(const std::string& name);
    PyValue call(const std::vector<PyValue>& args = {}, const Kwargs& kwargs = {});
    PyValue callattr(const std::string& name, const std::vector<PyValue>& args = {}, const Kwargs& kwargs = {});
    std::string repr();
    std::string str();
    /// Copies the object by pickle and reads it with the data-only reader.
    PyValue obtain();

    std::shared_ptr<Connection> connection() const;

private:
    std::shared_ptr<Connection> conn_;
    PyTuple id_;
    std::string type_;
};

/// One connection to a service. Shared by every thread and every RemoteRef.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    /// Opens a TCP connection (trusted network only: no authentication).
    static std::shared_ptr<Connection> open(const std::string& host, int port, const Config& config);
    /// Takes over a connected socket.
    static std::shared_ptr<Connection> adopt(int fd, const Config& config);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Sends a request and waits for its reply (TimeoutError after the
    /// configured time; ServiceError for the service's exception).
    PyValue syncRequest(int handler, const PyTuple& args);
    /// Sends a request whose reply is not awaited (read and dropped later).
    void asyncRequest(int handler, const PyTuple& args);
    /// Reads and handles what arrives within `seconds` (replies for waiters,
    /// requests of the service). ConnectionError once the connection is closed.
    void serve(double seconds);
    /// Closes the socket; later and pending requests fail with ConnectionError.
    void close();
    bool closed() const;
    const Config& config() const { return config_; }
    /// Number of local values the service still holds by reference.
    std::size_t localObjects() const;

    struct Impl;

private:
    Connection(int fd, const Config& config);
    std::unique_ptr<Impl> impl_;
    Config config_;
    friend class RemoteRef;
};

/// What `connect` hands back: the connection and its root.
struct Connected {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<RemoteRef> root;
};

/// Connection options as mapping text keys to values (see the remote client).
using Options = std::vector<std::pair<std::string, PyValue>>;
/// Opens a connection to host:port with the given options ("allow_public_attrs",
/// "allow_pickle", "sync_request_timeout"; unknown keys are refused).
Connected connect(const std::string& host, int port, const Options& config);

/// Message kinds and request handlers of the protocol.
namespace msg {
inline constexpr int REQUEST = 1, REPLY = 2, EXCEPTION = 3;
}
namespace handle {
inline constexpr int PING = 1, CLOSE = 2, GETROOT = 3, GETATTR = 4, DELATTR = 5, SETATTR = 6, CALL = 7,
                     CALLATTR = 8, REPR = 9, STR = 10, CMP = 11, HASH = 12, DIR = 13, PICKLE = 14, DEL = 15,
                     INSPECT = 16, BUFFITER = 17, OLDSLICING = 18, CTXEXIT = 19, INSTANCECHECK = 20;
}

/// Brine codec of by-value data (None, bools, ints, floats, complex, bytes,
/// str, tuples, frozensets, slices, Ellipsis, NotImplemented).
namespace brine {
bool dumpable(const PyValue& v);
void dumpInto(Bytes& out, const PyValue& v);
Bytes dump(const PyValue& v);
/// Reads one value that must fill `data` exactly; ValueError on malformed
/// input, on nesting deeper than `max_depth`, integers longer than
/// `max_digits` or a value that would take more than `max_memory` bytes.
PyValue load(ByteView data, std::size_t max_depth = 64, std::size_t max_digits = 4300,
             std::size_t max_memory = 64u << 20);
}  // namespace brine

/// One frame: header, data and "\n". `compress` zlib-compresses the data.
Bytes frame(ByteView data, bool compress);
/// Splits the first whole frame off `buf` (nullopt-like: false when more bytes
/// are needed), decompressing it. ValueError on a malformed frame or one
/// beyond the bounds.
bool unframe(Bytes& buf, Bytes& data, const Config& bounds);
/// Splits one message into its type and (seq, payload); ValueError when malformed.
struct Message {
    int type = 0;
    std::int64_t seq = 0;
    PyValue payload;
};
Message parseMessage(ByteView data, const Config& bounds);

/// Pickle bridge: numpy arrays, dtypes and scalars become data, any other
/// class an inert PyRecord; nothing is imported or run.
PyValue fromPickle(const pickle::Value& v);
PyValue loadsData(ByteView data);
pickle::Value toPickle(const PyValue& v);
Bytes dumps(const PyValue& v);

}  // namespace selka::wire::rpyc6
