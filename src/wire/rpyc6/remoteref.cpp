// Handles on the service's objects, released with DEL when the last goes, and
// connect(), which opens a connection with its options and fetches the root.
#include "wire/rpyc6/remoteref.hpp"

#include <cstdint>

#include "wire/rpyc6/connection.hpp"
#include "wire/rpyc6/connectionimpl.hpp"
#include "wire/rpyc6/picklebridge.hpp"

namespace selka::wire::rpyc6 {

using namespace detail;

// The type name is the id pack's first item when that item is text; an empty pack or a non-text
// first item leaves it empty, so typeName() returns "" and isMapping() is false.
RemoteRef::RemoteRef(std::shared_ptr<Connection> conn, PyTuple id_pack) : conn_(std::move(conn)), id_(std::move(id_pack)) {
    if (!id_.items.empty())
        if (auto s = id_.items[0].get_if<std::string>()) type_ = *s;
}
RemoteRef::~RemoteRef() {
    // A handle built with a null connection sends nothing; otherwise its id pack goes to the
    // connection's release.
    if (conn_) conn_->impl_->release(id_);
}
bool RemoteRef::isMapping() const {
    // The names must match exactly, so a dict subclass under any other qualified name is not taken
    // as a mapping.
    return type_ == "builtins.dict" || type_ == "collections.OrderedDict" || type_ == "collections.defaultdict";
}
PyValue RemoteRef::getattr(const std::string& name) {
    // Every request passes this handle as its first argument through shared_from_this(), so the
    // handle must already be owned by a shared_ptr before any request method is called.
    return conn_->syncRequest(handle::GETATTR, PyTuple{{shared_from_this(), name}});
}
namespace {
PyValue kwTuple(const Kwargs& kwargs) {
    PyTuple kw;
    // Each keyword becomes a two-item tuple, in the caller's order; {{"a", 1}} is sent as (("a",
    // 1),).
    for (auto& [k, x] : kwargs) kw.items.push_back(tuple({k, x}));
    return kw;
}
/// The request's arguments, taking each over (a braced list would copy the
/// caller's arguments once more).
template <class... V>
PyTuple argsOf(V&&... parts) {
    std::vector<PyValue> items;
    // The reserve is exact, so adding the parts never reallocates; rvalue parts are moved in, and
    // lvalue parts are copied.
    items.reserve(sizeof...(parts));
    (items.emplace_back(std::forward<V>(parts)), ...);
    return PyTuple{std::move(items)};
}
}  // namespace
PyValue RemoteRef::call(const std::vector<PyValue>& args, const Kwargs& kwargs) {
    // CALL takes (handle, positional tuple, keyword pairs); the positional vector is copied into
    // the tuple.
    return conn_->syncRequest(handle::CALL, argsOf(shared_from_this(), PyTuple{args}, kwTuple(kwargs)));
}
PyValue RemoteRef::callattr(const std::string& name, const std::vector<PyValue>& args, const Kwargs& kwargs) {
    // CALLATTR puts the attribute name between the handle and the positional tuple.
    return conn_->syncRequest(handle::CALLATTR, argsOf(shared_from_this(), name, PyTuple{args}, kwTuple(kwargs)));
}
std::string RemoteRef::repr() {
    PyValue r = conn_->syncRequest(handle::REPR, PyTuple{{shared_from_this()}});
    // A reply of any type other than text becomes a TypeError, not an empty string.
    if (auto s = r.get_if<std::string>()) return *s;
    throw TypeError("__repr__ returned non-string");
}
std::string RemoteRef::str() {
    PyValue r = conn_->syncRequest(handle::STR, PyTuple{{shared_from_this()}});
    if (auto s = r.get_if<std::string>()) return *s;
    throw TypeError("__str__ returned non-string");
}
PyValue RemoteRef::obtain() {
    // The reply must be the pickle's bytes, which loadsData reads as data.
    PyValue r = conn_->syncRequest(handle::PICKLE, PyTuple{{shared_from_this(), 4}});
    auto b = r.get_if<Bytes>();
    if (!b) throw TypeError("a pickle reply must be bytes");
    return loadsData(*b);
}
std::shared_ptr<Connection> RemoteRef::connection() const { return conn_; }

// ---------------------------------------------------------------- connect

Connected connect(const std::string& host, int port, const Options& options) {
    Config cfg;
    // Options are applied in the caller's order, so a repeated key ends with its last value; a
    // non-bool value for the two flags is passed over without error, but a timeout of any
    // non-number type throws.
    for (auto& [k, v] : options) {
        if (k == "allow_public_attrs") {
            if (auto b = v.get_if<bool>()) cfg.allow_public_attrs = *b;
        } else if (k == "allow_pickle") {
            if (auto b = v.get_if<bool>()) cfg.allow_pickle = *b;
        } else if (k == "sync_request_timeout") {
            // An integer timeout such as 5 becomes 5.0 seconds.
            if (auto i = v.get_if<std::int64_t>()) cfg.sync_request_timeout = static_cast<double>(*i);
            else if (auto d = v.get_if<double>()) cfg.sync_request_timeout = *d;
            else throw TypeError("sync_request_timeout must be a number");
        } else {
            throw ValueError("unknown connection option '" + k + "'");
        }
    }
    auto c = Connection::open(host, port, cfg);
    // GETROOT takes no arguments; the reply must be a service object, or the connection is refused
    // as having no root.
    PyValue root = c->syncRequest(handle::GETROOT, PyTuple{});
    auto ref = root.get_if<std::shared_ptr<RemoteRef>>();
    if (!ref) throw ConnectionError("the service sent no root object");
    return {c, *ref};
}

}  // namespace selka::wire::rpyc6
