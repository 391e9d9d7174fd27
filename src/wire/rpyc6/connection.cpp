// A connection's own side: the socket, sending, the boxing of values that
// cross, matching replies to waiting requests and the reading every waiter
// shares.
#include "wire/rpyc6/connection.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "wire/rpyc6/brine.hpp"
#include "wire/rpyc6/connectionimpl.hpp"
#include "wire/rpyc6/frames.hpp"
#include "wire/rpyc6/remoteref.hpp"

namespace selka::wire::rpyc6 {

using namespace detail;

std::int64_t detail::typeId(const std::string& name) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    return static_cast<std::int64_t>(h >> 2);
}

Connection::Impl::~Impl() {
    if (fd >= 0) ::close(fd);
}

// -------- sending
void Connection::Impl::sendMessage(int type, std::int64_t s, const PyValue& payload) {
    Bytes data;
    data.push_back(static_cast<std::uint8_t>(type));
    brine::dumpInto(data, tuple({s, payload}));
    Bytes f = frame(data, data.size() > cfg.compression_threshold);
    std::lock_guard lk(send_m);
    {
        std::lock_guard l2(m);
        if (closed) throw ConnectionError("connection closed: " + close_reason);
    }
    std::size_t off = 0;
    while (off < f.size()) {
        ssize_t n = ::send(fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string why = std::strerror(errno);
            shutdownWith("send failed: " + why);
            throw ConnectionError("connection lost: " + why);
        }
        off += static_cast<std::size_t>(n);
    }
}

void Connection::Impl::shutdownWith(const std::string& reason) {
    std::lock_guard l(m);
    if (!closed) {
        closed = true;
        close_reason = reason;
        ::shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
}

// -------- boxing
void Connection::Impl::addRef(LocalObj& o) {
    if (o.refs < std::numeric_limits<std::int64_t>::max()) ++o.refs;
}
std::int64_t Connection::Impl::keep(const std::shared_ptr<LocalObj>& o, std::int64_t key) {
    std::lock_guard l(objs_m);
    auto [it, fresh] = objs.emplace(key, o);
    addRef(*it->second);
    return key;
}
PyValue Connection::Impl::idPack(const std::string& type, std::int64_t key) { return tuple({type, typeId(type), key}); }
PyValue Connection::Impl::boxLocal(const std::shared_ptr<LocalObj>& o) {
    auto key = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(o.get()));
    o->key = key;
    keep(o, key);
    return tuple({LABEL_REMOTE_REF, idPack(o->type, key)});
}
PyValue Connection::Impl::box(const PyValue& v) {
    if (brine::dumpable(v)) return tuple({LABEL_VALUE, v});
    if (auto t = v.get_if<PyTuple>()) {
        std::vector<PyValue> items;
        items.reserve(t->items.size());
        for (auto& x : t->items) items.push_back(box(x));
        return tuple({LABEL_TUPLE, PyTuple{std::move(items)}});
    }
    if (auto r = v.ref()) {
        if (r->connection().get() == self.lock().get()) return tuple({LABEL_LOCAL_REF, r->idPack()});
        throw TypeError("a remote object of another connection cannot be passed");
    }
    // Lists, dicts and arrays keep their identity: one id per shared object.
    const void* shared = nullptr;
    if (auto l = v.list()) shared = l;
    else if (auto d = v.dict()) shared = d;
    else if (auto a = v.array()) shared = a;
    std::string type = v.typeName();
    if (shared) {
        auto key = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(shared));
        std::lock_guard l(objs_m);
        auto it = objs.find(key);
        if (it == objs.end()) {
            auto o = std::make_shared<LocalObj>();
            o->value = v;
            o->type = type;
            o->key = key;
            it = objs.emplace(key, o).first;
        }
        addRef(*it->second);
        return tuple({LABEL_REMOTE_REF, idPack(type, key)});
    }
    auto o = std::make_shared<LocalObj>();
    o->value = v;
    o->type = type;
    return boxLocal(o);
}

std::shared_ptr<LocalObj> Connection::Impl::localOf(const PyValue& id_pack) {
    auto t = id_pack.get_if<PyTuple>();
    if (!t || t->items.size() != 3 || !t->items[2].get_if<std::int64_t>())
        throw ValueError("invalid object reference");
    std::lock_guard l(objs_m);
    auto it = objs.find(*t->items[2].get_if<std::int64_t>());
    if (it == objs.end()) throw Refusal{"KeyError", "unknown object " + id_pack.repr()};
    return it->second;
}

PyValue Connection::Impl::unbox(PyValue package, std::shared_ptr<LocalObj>* obj) {
    auto t = std::get_if<PyTuple>(&package.v);
    if (!t || t->items.size() != 2 || !t->items[0].get_if<std::int64_t>())
        throw ValueError("invalid boxed value");
    auto label = *t->items[0].get_if<std::int64_t>();
    PyValue& val = t->items[1];
    switch (label) {
        case LABEL_VALUE: return std::move(val);
        case LABEL_TUPLE: {
            auto items = std::get_if<PyTuple>(&val.v);
            if (!items) throw ValueError("invalid boxed tuple");
            for (auto& x : items->items) x = unbox(std::move(x));
            return std::move(val);
        }
        case LABEL_LOCAL_REF: {
            auto o = localOf(val);
            if (obj) *obj = o;
            return o->value;
        }
        case LABEL_REMOTE_REF: {
            auto id = val.get_if<PyTuple>();
            if (!id || id->items.size() != 3 || !id->items[0].get_if<std::string>())
                throw ValueError("invalid remote reference");
            auto c = self.lock();
            if (!c) throw ConnectionError("connection closed");
            return std::make_shared<RemoteRef>(c, *id);
        }
        default: throw ValueError(fmt::format("invalid label {}", label));
    }
}

Connection::Impl::Reply Connection::Impl::excReply(const PyValue& raw) {
    Reply r;
    r.is_exc = true;
    if (auto i = raw.get_if<std::int64_t>(); i && *i == EXC_STOP_ITERATION) {
        r.stop_iteration = true;
        r.error.emplace("builtins", "StopIteration", std::vector<PyValue>{}, "");
        return r;
    }
    auto t = raw.get_if<PyTuple>();
    if (t && t->items.size() == 4) {
        auto names = t->items[0].get_if<PyTuple>();
        auto args = t->items[1].get_if<PyTuple>();
        auto tb = t->items[3].get_if<std::string>();
        if (names && names->items.size() == 2 && names->items[0].get_if<std::string>() &&
            names->items[1].get_if<std::string>() && args) {
            r.error.emplace(*names->items[0].get_if<std::string>(), *names->items[1].get_if<std::string>(),
                            args->items, tb ? *tb : "");
            return r;
        }
    }
    if (auto s = raw.get_if<std::string>()) {
        r.error.emplace("builtins", *s, std::vector<PyValue>{}, "");
        return r;
    }
    throw ValueError("invalid exception reply");
}

// -------- receiving
void Connection::Impl::dispatch(const Bytes& data) {
    Message mm = parseMessage(data, cfg);
    if (mm.type == msg::REQUEST) {
        auto [type, payload] = serve(std::move(mm.payload));
        try {
            sendMessage(type, mm.seq, payload);
        } catch (const ConnectionError&) {
        }
        return;
    }
    Reply r;
    if (mm.type == msg::REPLY) {
        try {
            r.value = unbox(std::move(mm.payload));
        } catch (const Refusal&) {
            throw ValueError("a reply names an object this side does not hold");
        }
    } else {
        r = excReply(mm.payload);
    }
    std::lock_guard l(m);
    auto it = pending.find(mm.seq);
    if (it != pending.end()) {
        it->second = std::move(r);
        cv.notify_all();
    }
}

Connection::Impl::Reply Connection::Impl::wait(std::int64_t s, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(m);
    for (;;) {
        auto it = pending.find(s);
        if (it != pending.end() && it->second) {
            Reply r = std::move(*it->second);
            pending.erase(it);
            return r;
        }
        if (closed) {
            pending.erase(s);
            throw ConnectionError("connection closed: " + close_reason);
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            pending.erase(s);
            throw TimeoutError("result expired");
        }
        if (!reading) {
            reading = true;
            lk.unlock();
            try {
                readSome(deadline);
            } catch (...) {
                lk.lock();
                reading = false;
                cv.notify_all();
                throw;
            }
            lk.lock();
            reading = false;
            cv.notify_all();
            continue;
        }
        cv.wait_until(lk, deadline);
    }
}

void Connection::Impl::readSome(std::chrono::steady_clock::time_point deadline) {
    try {
        readFrames(deadline);
    } catch (const std::bad_alloc&) {
        shutdownWith("out of memory");
        throw ConnectionError("connection lost: out of memory reading a message of the service");
    } catch (const std::length_error&) {
        shutdownWith("out of memory");
        throw ConnectionError("connection lost: out of memory reading a message of the service");
    }
}
void Connection::Impl::readFrames(std::chrono::steady_clock::time_point /*deadline: see the receive slice*/) {
    try {
        Bytes data;
        bool any = false;
        while (unframe(rbuf, data, cfg)) {
            any = true;
            dispatch(data);
        }
        if (any) return;
    } catch (const ValueError& e) {
        shutdownWith(std::string("malformed frame: ") + e.what());
        throw ConnectionError(std::string("malformed frame from the service: ") + e.what());
    }
    // One blocking receive; the socket's receive time-out (a short slice,
    // set once) brings the caller back to check its deadline.
    std::uint8_t buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        shutdownWith(n == 0 ? "closed by the service" : std::strerror(errno));
        throw ConnectionError(n == 0 ? "connection closed by the service" : "connection lost");
    }
    rbuf.insert(rbuf.end(), buf, buf + n);
    if (rbuf.size() >= 5) {
        std::size_t len = (std::size_t{rbuf[0]} << 24) | (std::size_t{rbuf[1]} << 16) | (std::size_t{rbuf[2]} << 8) | rbuf[3];
        if (len > cfg.max_frame || rbuf[4] > 1) {
            shutdownWith("malformed frame header");
            throw ConnectionError("malformed frame from the service: bad header");
        }
    }
    try {
        Bytes data;
        while (unframe(rbuf, data, cfg)) dispatch(data);
    } catch (const ValueError& e) {
        shutdownWith(std::string("malformed frame: ") + e.what());
        throw ConnectionError(std::string("malformed frame from the service: ") + e.what());
    }
}

Connection::Connection(int fd, const Config& config) : impl_(std::make_unique<Impl>()), config_(config) {
    impl_->fd = fd;
    impl_->cfg = config;
}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::adopt(int fd, const Config& config) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval slice{0, 20000};  // waits re-check their deadline every 20 ms
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    std::shared_ptr<Connection> c(new Connection(fd, config));
    c->impl_->self = c;
    return c;
}

std::shared_ptr<Connection> Connection::open(const std::string& host, int port, const Config& config) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) throw ConnectionError(fmt::format("[Errno {}] {}", rc, gai_strerror(rc)));
    int err = 0;
    for (addrinfo* a = res; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ::freeaddrinfo(res);
            return adopt(fd, config);
        }
        err = errno;
        ::close(fd);
    }
    ::freeaddrinfo(res);
    throw ConnectionError(fmt::format("[Errno {}] {}", err, std::strerror(err)));
}

PyValue Connection::syncRequest(int handler, const PyTuple& args) {
    std::int64_t s = impl_->seq.fetch_add(1);
    PyValue boxed = impl_->box(PyValue(args));
    {
        std::lock_guard l(impl_->m);
        impl_->pending.emplace(s, std::nullopt);
    }
    try {
        impl_->sendMessage(msg::REQUEST, s, tuple({handler, boxed}));
    } catch (...) {
        std::lock_guard l(impl_->m);
        impl_->pending.erase(s);
        throw;
    }
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(config_.sync_request_timeout));
    Impl::Reply r = impl_->wait(s, deadline);
    if (r.is_exc) throw *r.error;
    return std::move(r.value);
}

void Connection::asyncRequest(int handler, const PyTuple& args) {
    std::int64_t s = impl_->seq.fetch_add(1);
    impl_->sendMessage(msg::REQUEST, s, tuple({handler, impl_->box(PyValue(args))}));
}

void Connection::serve(double seconds) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    std::unique_lock lk(impl_->m);
    if (impl_->closed) throw ConnectionError("connection closed: " + impl_->close_reason);
    if (impl_->reading) {
        impl_->cv.wait_until(lk, deadline);  // another thread reads meanwhile
        return;
    }
    impl_->reading = true;
    lk.unlock();
    try {
        impl_->readSome(deadline);
    } catch (...) {
        lk.lock();
        impl_->reading = false;
        impl_->cv.notify_all();
        throw;
    }
    lk.lock();
    impl_->reading = false;
    impl_->cv.notify_all();
}

void Connection::close() {
    impl_->shutdownWith("closed by this side");
}
bool Connection::closed() const {
    std::lock_guard l(impl_->m);
    return impl_->closed;
}
std::size_t Connection::localObjects() const {
    std::lock_guard l(impl_->objs_m);
    return impl_->objs.size();
}

}  // namespace selka::wire::rpyc6
