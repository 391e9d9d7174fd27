// A connection's own side: the socket, sending, the boxing of values that
// cross, matching replies to waiting requests and the reading every waiter
// shares.
#include "wire/rpyc6/connection.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "support/deadline.hpp"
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

namespace {
/// (a, b) taking both over: a tuple built from a braced list would copy them.
PyValue pairOf(PyValue a, PyValue b) {
    std::vector<PyValue> items;
    items.reserve(2);
    items.push_back(std::move(a));
    items.push_back(std::move(b));
    return PyTuple{std::move(items)};
}
}  // namespace

// -------- calls inside
namespace {
/// The connections the current thread is inside, innermost last.
thread_local std::vector<const Connection::Impl*> tl_inside;
}  // namespace

Connection::Impl::Inside::Inside(Impl& c) : c_(c) {
    if (!c_.tryEnter()) {
        // Refused, but inside until the error is made: no destructor runs
        // for an Inside whose construction throws, so leave here.
        struct Leave {
            Impl& c;
            ~Leave() { c.leave(); }
        } leave{c_};
        std::lock_guard l(c_.m);
        throw c_.closedError();
    }
}
Connection::Impl::Inside::~Inside() { c_.leave(); }

bool Connection::Impl::tryEnter() {
    tl_inside.push_back(this);
    std::lock_guard l(m);
    ++calls;  // counted either way: close() waits for a refused call too
    return !closed;
}
void Connection::Impl::awaitLeaving(std::unique_lock<std::mutex>& lk, std::size_t mine) {
    cv.wait(lk, [&] { return calls <= mine; });
}
void Connection::Impl::leave() {
    for (auto it = tl_inside.rbegin(); it != tl_inside.rend(); ++it)
        if (*it == this) {
            tl_inside.erase(std::next(it).base());
            break;
        }
    std::lock_guard l(m);
    if (--calls == 0) {
        // The last call out of a connection closed from inside a call
        // releases the descriptor.
        if (closed && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        cv.notify_all();
    }
}
ConnectionError Connection::Impl::closedError() const {
    return ConnectionError(name + " is closed: " + close_reason);
}

// -------- sending
Connection::Impl::Deadline Connection::Impl::defaultDeadline() const {
    return support::deadlineIn(cfg.sync_request_timeout, "sync_request_timeout");
}

void Connection::Impl::sendMessage(int type, std::int64_t s, PyValue payload, Deadline deadline) {
    Bytes data;
    data.push_back(static_cast<std::uint8_t>(type));
    brine::dumpInto(data, pairOf(s, std::move(payload)));
    Bytes f = frame(data, data.size() > cfg.compression_threshold);
    {
        std::unique_lock lk(m);
        while (sending && !closed)
            if (cv.wait_until(lk, deadline) == std::cv_status::timeout && sending && !closed)
                throw TimeoutError("result expired");
        if (closed) throw closedError();
        sending = true;
    }
    struct Sent {
        Impl& c;
        ~Sent() {
            std::lock_guard l(c.m);
            c.sending = false;
            c.cv.notify_all();
        }
    } sent{*this};
    // The socket is never waited on without the deadline: a service that
    // stops reading holds the send no longer than the request may take, and
    // close() (a shutdown of the socket) wakes it at once.
    std::size_t off = 0;
    while (off < f.size()) {
        ssize_t n = ::send(fd, f.data() + off, f.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) fail(std::string("send failed: ") + std::strerror(errno));
        const auto left = support::leftUntil(deadline, std::chrono::seconds(1000));
        if (left.count() <= 0) {
            if (off == 0) throw TimeoutError("result expired");
            fail("a frame was only partly sent within the time-out");
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            fail(std::string("poll failed: ") + std::strerror(errno));
    }
}

void Connection::Impl::shutdownWith(const std::string& reason) {
    // What the connection held for the service leaves the tables under their
    // locks and is destroyed after them: the values passed by reference may
    // hold service handles, whose release takes the connection's lock (and
    // such a value holding a handle of this connection is a cycle that would
    // keep it alive). Calls still inside keep what they use by their own
    // shared pointers.
    decltype(pending) replies;
    decltype(objs) held;
    bool first = false;
    {
        std::lock_guard l(m);
        if (!closed) {
            first = true;
            closed = true;
            close_reason = reason;
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            replies.swap(pending);
            abandoned.clear();
        }
        cv.notify_all();
    }
    if (first) {
        std::lock_guard l(objs_m);
        held.swap(objs);
    }
}
void Connection::Impl::fail(const std::string& reason) {
    shutdownWith(reason);
    std::lock_guard l(m);
    throw closedError();
}

std::int64_t Connection::Impl::expect(bool awaited) {
    std::int64_t s = seq.fetch_add(1);
    std::lock_guard l(m);
    pending.emplace(s, Slot{awaited, std::nullopt});
    if (!awaited) abandon(s);
    return s;
}
void Connection::Impl::abandon(std::int64_t s) {
    if (auto it = pending.find(s); it != pending.end()) it->second.awaited = false;
    abandoned.insert(s);
    while (abandoned.size() > kMaxAbandoned) {
        // Slots nobody waits for hold no reply: nothing of the service's is destroyed here.
        const std::int64_t oldest = *abandoned.begin();
        abandoned.erase(abandoned.begin());
        pending.erase(oldest);
        forgotten = std::max(forgotten, oldest);
    }
}
void Connection::Impl::forget(std::int64_t s) {
    std::optional<Slot> gone;  // destroyed after the lock is released
    std::lock_guard l(m);
    abandoned.erase(s);
    if (auto it = pending.find(s); it != pending.end()) {
        gone.emplace(std::move(it->second));
        pending.erase(it);
    }
}

void Connection::Impl::release(const PyTuple& id_pack) noexcept {
    try {
        if (!tryEnter()) {
            leave();
            return;
        }
    } catch (...) {
        return;  // not entered: no room to note the thread inside
    }
    std::int64_t s = -1;
    try {
        s = expect(false);
        // The reference itself goes as (LOCAL_REF, id_pack) for the service.
        PyValue boxed = tuple({LABEL_TUPLE, tuple({tuple({LABEL_LOCAL_REF, id_pack}), tuple({LABEL_VALUE, 1})})});
        sendMessage(msg::REQUEST, s, tuple({handle::DEL, std::move(boxed)}), defaultDeadline());
    } catch (...) {
        if (s >= 0) forget(s);  // never sent: no reply comes (a broken stream closed the connection)
    }
    leave();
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
PyValue Connection::Impl::box(PyValue v) {
    if (brine::dumpable(v)) return pairOf(LABEL_VALUE, std::move(v));
    if (auto t = std::get_if<PyTuple>(&v.v)) {
        for (auto& x : t->items) x = box(std::move(x));
        return pairOf(LABEL_TUPLE, std::move(v));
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
            sendMessage(type, mm.seq, std::move(payload), defaultDeadline());
        } catch (const TimeoutError&) {
            // The service waits for this answer and is not reading: it
            // would wait for ever.
            shutdownWith("an answer to the service could not be sent within the time-out");
        } catch (const ConnectionError&) {
        }
        return;
    }
    // Declared before the lock: a reply that is dropped, with the service
    // handles it holds, is destroyed once the lock is released.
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
    std::optional<Slot> dropped;
    bool unexpected = false;
    {
        std::lock_guard l(m);
        auto it = pending.find(mm.seq);
        if (it == pending.end() && mm.seq >= 0 && mm.seq <= forgotten) {
            // The late reply of a request whose slot was given up: dropped after the lock.
        } else if (it == pending.end() || it->second.reply) {
            unexpected = true;  // never asked, answered already, or answered twice
        } else if (!it->second.awaited) {
            dropped.emplace(std::move(it->second));  // nobody waits any more
            pending.erase(it);
            abandoned.erase(mm.seq);
        } else {
            it->second.reply = std::move(r);
            cv.notify_all();
        }
    }
    if (unexpected)
        fail(fmt::format("the service sent a reply to request {} that no request of this side owes", mm.seq));
}

Connection::Impl::Reply Connection::Impl::wait(std::int64_t s, Deadline deadline) {
    std::unique_lock lk(m);
    for (;;) {
        auto it = pending.find(s);
        if (it != pending.end() && it->second.reply) {
            Reply r = std::move(*it->second.reply);
            pending.erase(it);
            return r;
        }
        if (closed) {
            if (it != pending.end()) pending.erase(it);  // holds no reply
            throw closedError();
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            // The late reply is read and dropped, not taken for another request.
            if (it != pending.end()) abandon(s);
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

void Connection::Impl::readSome(Deadline deadline) {
    try {
        readFrames(deadline);
    } catch (const std::bad_alloc&) {
        fail("out of memory reading a message of the service");
    } catch (const std::length_error&) {
        fail("out of memory reading a message of the service");
    }
}
void Connection::Impl::readFrames(Deadline deadline) {
    // Handles the whole frames in the buffer. Answering the service may take
    // up to the send time-out per answer, so once the reader's deadline has
    // passed the service's requests wait for the next reader: a caller
    // overruns its deadline by one message at most, however many the service
    // queued. The replies already here are no such work: they still go to
    // their waiters, ahead of the requests left (a reply cannot name what an
    // unanswered request of the service would make), so that a reply that
    // came in time is not lost to the time spent on a request before it.
    const auto handleBuffered = [&] {
        bool any = false;
        try {
            Bytes data;
            while (!(any && std::chrono::steady_clock::now() >= deadline) && unframe(rbuf, data, cfg)) {
                any = true;
                dispatch(data);
            }
            int type = -1;
            for (std::size_t at = 0, size; any && (size = peekFrame(rbuf, at, type, cfg)) != 0;) {
                if (type == msg::REQUEST) {
                    at += size;
                    continue;
                }
                const auto first = rbuf.begin() + static_cast<std::ptrdiff_t>(at);
                Bytes one(first, first + static_cast<std::ptrdiff_t>(size));
                rbuf.erase(first, first + static_cast<std::ptrdiff_t>(size));
                unframe(one, data, cfg);
                dispatch(data);
            }
        } catch (const ValueError& e) {
            fail(std::string("malformed frame from the service: ") + e.what());
        }
        return any;
    };
    if (handleBuffered()) return;
    // One blocking receive; the socket's receive time-out (a short slice,
    // set once) brings the caller back to check its deadline.
    std::uint8_t buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) fail(n == 0 ? "closed by the service" : std::string("connection lost: ") + std::strerror(errno));
    rbuf.insert(rbuf.end(), buf, buf + n);
    if (rbuf.size() >= 5) {
        std::size_t len = (std::size_t{rbuf[0]} << 24) | (std::size_t{rbuf[1]} << 16) | (std::size_t{rbuf[2]} << 8) | rbuf[3];
        if (len > cfg.max_frame || rbuf[4] > 1) fail("malformed frame from the service: bad header");
    }
    handleBuffered();
}

namespace {
/// ValueError for options no request could keep to.
void checkConfig(const Config& config) { support::deadlineIn(config.sync_request_timeout, "sync_request_timeout"); }
}  // namespace

Connection::Connection(int fd, const Config& config) : impl_(std::make_unique<Impl>()), config_(config) {
    impl_->fd = fd;  // closed with impl_ when the options are refused
    impl_->cfg = config;
    checkConfig(config);
}

Connection::~Connection() = default;

namespace {
/// The innermost OpenWatch of the current thread.
thread_local OpenWatch* tl_watch = nullptr;
}  // namespace

OpenWatch::OpenWatch(std::function<void(const std::shared_ptr<Connection>&)> seen, std::function<bool()> cut)
    : seen_(std::move(seen)), cut_(std::move(cut)), outer_(tl_watch) {
    tl_watch = this;
}
OpenWatch::~OpenWatch() { tl_watch = outer_; }

std::shared_ptr<Connection> Connection::adopt(int fd, const Config& config, const std::string& name) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval slice{0, 20000};  // waits re-check their deadline every 20 ms
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    std::shared_ptr<Connection> c(new Connection(fd, config));
    c->impl_->name = name;
    c->impl_->self = c;
    if (tl_watch && tl_watch->seen_) tl_watch->seen_(c);
    return c;
}

std::shared_ptr<Connection> Connection::open(const std::string& host, int port, const Config& config) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) throw ConnectionError(fmt::format("[Errno {}] {}", rc, gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> held(res, &::freeaddrinfo);
    const std::string name = fmt::format("rpyc6 connection to {}:{}", host, port);
    // The handshake, every address tried included, keeps to the request time-out.
    checkConfig(config);
    const auto deadline = support::deadlineIn(config.sync_request_timeout, "sync_request_timeout");
    // The handshake waits in slices when a watch may give it up: a service
    // that never completes it would otherwise hold the thread for the
    // kernel's whole retry time, whatever its owner does meanwhile.
    const auto watched = [](bool ask) {
        for (const OpenWatch* w = tl_watch; w; w = w->outer_)
            if (w->cut_ && (!ask || w->cut_())) return true;
        return false;
    };
    const auto slice = watched(false) ? std::chrono::milliseconds(20) : std::chrono::milliseconds(1000 * 1000);
    int err = 0;
    for (addrinfo* a = res; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        while (err == EINPROGRESS || err == EINTR) {
            if (watched(true)) {
                ::close(fd);
                throw ConnectionError(name + " is closed: closed by this side");
            }
            const auto left = support::leftUntil(deadline, slice);
            if (left.count() <= 0) {
                ::close(fd);
                throw TimeoutError("timed out");
            }
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno != EINTR) {
                err = errno;
            } else if (n > 0) {
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
        if (err == 0) {
            // Blocking again: receives rely on the socket's receive time-out.
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return adopt(fd, config, name);
        }
        ::close(fd);
    }
    throw ConnectionError(fmt::format("[Errno {}] {}", err, std::strerror(err)));
}

PyValue Connection::syncRequest(int handler, const PyTuple& args) {
    Impl::Inside inside(*impl_);
    auto deadline = impl_->defaultDeadline();
    PyValue boxed = impl_->box(PyValue(args));
    std::int64_t s = impl_->expect(true);
    try {
        impl_->sendMessage(msg::REQUEST, s, pairOf(handler, std::move(boxed)), deadline);
    } catch (...) {
        impl_->forget(s);
        throw;
    }
    Impl::Reply r = impl_->wait(s, deadline);
    if (r.is_exc) throw *r.error;
    return std::move(r.value);
}

void Connection::asyncRequest(int handler, const PyTuple& args) {
    Impl::Inside inside(*impl_);
    PyValue boxed = impl_->box(PyValue(args));
    std::int64_t s = impl_->expect(false);
    try {
        impl_->sendMessage(msg::REQUEST, s, pairOf(handler, std::move(boxed)), impl_->defaultDeadline());
    } catch (...) {
        impl_->forget(s);
        throw;
    }
}

void Connection::serve(double seconds) {
    Impl::Inside inside(*impl_);
    const auto deadline = support::deadlineIn(seconds);
    std::unique_lock lk(impl_->m);
    if (impl_->closed) throw impl_->closedError();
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
    Impl& c = *impl_;
    // The values let go of below may hold the last other handle of this
    // connection: it lives until close() is done with it.
    const auto alive = c.self.lock();
    c.shutdownWith("closed by this side");
    const auto mine = static_cast<std::size_t>(std::count(tl_inside.begin(), tl_inside.end(), &c));
    // Whatever a call that was inside put in the tables meanwhile goes too,
    // destroyed after the locks (see shutdownWith).
    decltype(c.pending) replies;
    decltype(c.objs) held;
    Bytes rbuf;
    {
        std::unique_lock lk(c.m);
        c.awaitLeaving(lk, mine);
        replies.swap(c.pending);
        c.abandoned.clear();
        if (c.calls == 0) {
            rbuf.swap(c.rbuf);
            if (c.fd >= 0) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
    }
    {
        std::lock_guard l(c.objs_m);
        held.swap(c.objs);
    }
    // Their destruction may take a while (a handle of another connection
    // sends its release); calls refused meanwhile have left before close()
    // returns.
    held.clear();
    replies.clear();
    std::unique_lock lk(c.m);
    c.awaitLeaving(lk, mine);
}
namespace {
/// A look at the connection's state, inside it like a call (close() waits
/// for it too), whether or not the connection is closed.
class Look {
public:
    explicit Look(Connection::Impl& c) : c_(c) { c_.tryEnter(); }
    ~Look() { c_.leave(); }
    Look(const Look&) = delete;
    Look& operator=(const Look&) = delete;

private:
    Connection::Impl& c_;
};
}  // namespace

bool Connection::closed() const {
    Impl& c = *impl_;
    const Look look(c);
    std::lock_guard l(c.m);
    return c.closed;
}
std::size_t Connection::localObjects() const {
    Impl& c = *impl_;
    const Look look(c);
    std::lock_guard l(c.objs_m);
    return c.objs.size();
}
std::size_t Connection::pendingRequests() const {
    Impl& c = *impl_;
    const Look look(c);
    std::lock_guard l(c.m);
    return c.pending.size();
}

}  // namespace selka::wire::rpyc6
