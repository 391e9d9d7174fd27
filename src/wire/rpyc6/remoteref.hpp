#pragma once
// Handles on the service's objects (RemoteRef), and connect(), which opens a
// connection and hands back its root.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wire/rpyc6/connection.hpp"
#include "wire/rpyc6/protocol.hpp"
#include "wire/rpyc6/value.hpp"

namespace selka::wire::rpyc6 {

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

}  // namespace selka::wire::rpyc6
