/*
 * Client side of the remote board service. Each public call enters a CallGate pass (Call), takes
 * the current root under m_ and forwards the call by name, converting some arguments or answers on
 * the way: JSON text, ordered mappings, pickled data and progress text. m_ guards conn, opened_
 * and threads_. Every connection the connector opens is tracked so that destruction can close them
 * all, waking waiting calls before the gate waits for them and the restart threads are joined.
 */
#include "selkaremote.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"

namespace selka {

using remote::PyValue;

// A function-local static, built once; connect copies it before use, so rebinding it affects only
// later connections.
RpycConnect& rpyc_connect() {
    static RpycConnect fn = [](const std::string& h, int p, const remote::Options& c) { return remote::connect(h, p, c); };
    return fn;
}

namespace {
// A fresh options mapping is built for each connection.
remote::Options connectionOptions() {
    return {{"allow_public_attrs", true}, {"allow_pickle", true}, {"sync_request_timeout", 600}};
}

// Follows the host's JSON writer: tuples and lists become arrays, and dict keys become text (true
// gives "true", 3 gives "3", a float goes through floatRepr, None gives "null"). Integers beyond
// int64 raise OverflowError, and any other kind raises TypeError.
nlohmann::ordered_json toJson(const PyValue& v) {
    using J = nlohmann::ordered_json;
    // Declared to return J so that `return refuse()` type-checks; it always throws.
    auto refuse = [&]() -> J {
        throw TypeError("Object of type " + v.shortTypeName() + " is not JSON serializable");
    };
    if (v.isNone()) return nullptr;
    if (auto b = v.get_if<bool>()) return *b;
    if (auto i = v.get_if<std::int64_t>()) return *i;
    if (v.get_if<remote::PyBigInt>()) throw OverflowError("integer too large for the JSON writer");
    if (auto d = v.get_if<double>()) return *d;
    if (auto s = v.get_if<std::string>()) return *s;
    auto seq = [&](const std::vector<PyValue>& items) {
        J a = J::array();
        for (auto& x : items) a.push_back(toJson(x));
        return a;
    };
    if (auto t = v.get_if<remote::PyTuple>()) return seq(t->items);
    if (auto l = v.list()) return seq(l->items);
    if (auto d = v.dict()) {
        J o = J::object();
        for (auto& [k, x] : d->items) {
            std::string key;
            if (auto s = k.get_if<std::string>()) key = *s;
            else if (auto b = k.get_if<bool>()) key = *b ? "true" : "false";
            else if (auto i = k.get_if<std::int64_t>()) key = std::to_string(*i);
            else if (auto f = k.get_if<double>()) key = floatRepr(*f);
            else if (k.isNone()) key = "null";
            else throw TypeError("keys must be str, int, float, bool or None, not " + k.shortTypeName());
            o[key] = toJson(x);
        }
        return o;
    }
    return refuse();
}

bool isText(const PyValue& v, const char* text) {
    auto s = v.get_if<std::string>();
    return s && *s == text;
}

}  // namespace

// A local mapping is copied with the ordered flag set, and a service-side mapping is fetched first
// and then converted the same way. An empty string yields an empty mapping, since it has no
// elements, while a non-empty string fails on its first one-character element.
PyValue orderedOf(const PyValue& v) {
    if (auto d = v.dict()) return remote::PyDict{d->items, true};
    if (auto r = v.ref()) {
        if (r->isMapping()) return orderedOf(r->obtain());
    }
    const std::vector<PyValue>* seq = nullptr;
    if (auto l = v.list()) seq = &l->items;
    else if (auto t = v.get_if<remote::PyTuple>()) seq = &t->items;
    else if (auto s = v.get_if<std::string>()) {
        if (s->empty()) return remote::PyDict{{}, true};
        throw ValueError("dictionary update sequence element #0 has length 1; 2 is required");
    } else
        throw TypeError("'" + v.shortTypeName() + "' object is not iterable");
    const std::vector<PyValue>& elems = *seq;
    remote::PyDict out;
    out.ordered = true;
    // Where each key stands, by hash: a pair finds an equal key in constant
    // time, not by a walk over every key before it.
    std::unordered_multimap<std::size_t, std::size_t> at;
    at.reserve(elems.size());
    for (std::size_t i = 0; i < elems.size(); ++i) {
        const std::vector<PyValue>* pair = nullptr;
        if (auto t = elems[i].get_if<remote::PyTuple>()) pair = &t->items;
        else if (auto l = elems[i].list()) pair = &l->items;
        if (!pair)
            throw TypeError(fmt::format("cannot convert dictionary update sequence element #{} to a sequence", i));
        if (pair->size() != 2)
            throw ValueError(
                fmt::format("dictionary update sequence element #{} has length {}; 2 is required", i, pair->size()));
        const PyValue& key = (*pair)[0];
        const std::size_t h = remote::hashOf(key);
        bool replaced = false;
        // Worked example: [(a,1),(b,2),(a,3)] gives a:3, b:2, with a keeping its first position.
        for (auto [it, end] = at.equal_range(h); it != end; ++it)
            if (out.items[it->second].first == key) {
                out.items[it->second].second = (*pair)[1];
                replaced = true;
                break;
            }
        if (!replaced) {
            at.emplace(h, out.items.size());
            out.items.emplace_back(key, (*pair)[1]);
        }
    }
    return out;
}

std::string jsonText(const PyValue& value) { return pyJsonDumps(toJson(value), -1); }

// Worked example: 0.5 gives " 50% [" + 25 "=" + ">" + 25 "_" + "]", and integer 1 gives " 100% ["
// + 50 "=" + ">]". Negative part lengths are drawn as empty.
std::string idelayProgress(const PyValue& f, std::size_t most) {
    auto bar = [](std::int64_t pct, std::int64_t eq, std::int64_t under) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "% .0f", static_cast<double>(pct));
        return fmt::format("{}% [{}>{}]", buf,
                           std::string(static_cast<std::size_t>(std::max<std::int64_t>(eq, 0)), '='),
                           std::string(static_cast<std::size_t>(std::max<std::int64_t>(under, 0)), '_'));
    };
    // Longest part of the bar: the service's answer decides its length, so
    // it is bounded as everything else a service makes the client build.
    const std::int64_t kMaxBar = static_cast<std::int64_t>(std::min<std::size_t>(most, 1'000'000'000));
    std::optional<std::int64_t> i;
    // A bool counts as the integer 0 or 1, as it does on the host.
    if (auto b = f.get_if<bool>()) i = *b ? 1 : 0;
    if (auto n = f.get_if<std::int64_t>()) i = *n;
    if (i) {
        // Bounding the integer to ±1e9 first keeps the products *50 and *100 inside int64.
        if (*i > 1'000'000'000 || *i < -1'000'000'000)
            throw OverflowError("cannot fit 'int' into an index-sized integer");
        const std::int64_t eq = *i * 50, under = (1 - *i) * 50;
        if (eq > kMaxBar || under > kMaxBar) throw OverflowError("the progress bar is too long");
        return bar(*i * 100, eq, under);
    }
    if (auto d = f.get_if<double>()) {
        double x = *d;
        char buf[512];
        std::snprintf(buf, sizeof buf, "% .0f", x * 100);
        std::string pct = std::isnan(x) ? " nan" : buf;
        std::int64_t eq = truncToInt(x * 50), under = truncToInt((1 - x) * 50);
        if (eq > kMaxBar || under > kMaxBar) throw OverflowError("the progress bar is too long");
        return pct + "% [" + std::string(static_cast<std::size_t>(std::max<std::int64_t>(eq, 0)), '=') + ">" +
               std::string(static_cast<std::size_t>(std::max<std::int64_t>(under, 0)), '_') + "]";
    }
    // A string raises the host's formatting error; every other kind raises the error the host's
    // multiplication gives.
    if (f.get_if<std::string>()) throw ValueError("Unknown format code 'f' for object of type 'str'");
    throw TypeError("unsupported operand type(s) for *: '" + f.shortTypeName() + "' and 'int'");
}

// The pass is held for the Call's lifetime and released when it goes out of scope; once the gate
// is closing, tryEnter yields no pass.
SelkaRemote::Call::Call(const SelkaRemote& c) : pass_(c.gate_.tryEnter()) {
    if (!pass_) throw ConnectionError(c.repr() + " is closed");  // made while still counted
}

SelkaRemote::SelkaRemote(std::string host_, infrastructure::ExactInt port_)
    : host(std::move(host_)), port(port_.value()) {
    connect();
}

// The restart threads are taken out of threads_ under the lock but joined outside it, so waiting
// on them never holds m_.
SelkaRemote::~SelkaRemote() {
    // Closing wakes whatever waits on a connection: calls of other threads
    // and the restart threads, on the current connection or a replaced one.
    // The restart threads are no calls: the connections are closed also when
    // no call is under way (a second close of a connection does nothing).
    gate_.close([this] { closeOpened(); },
                [this] {
                    closeOpened();
                    std::vector<Restart> threads;
                    {
                        std::lock_guard l(m_);
                        threads.swap(threads_);
                    }
                    for (auto& t : threads)
                        if (t.thread.joinable()) t.thread.join();
                });
}

// Live connections are gathered under the lock and closed outside it. Errors from close are
// swallowed, because this runs during destruction and is noexcept.
void SelkaRemote::closeOpened() noexcept {
    std::vector<std::shared_ptr<remote::Connection>> open;
    {
        std::lock_guard l(m_);
        for (auto& w : opened_)
            if (auto c = w.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) {
        try {
            c->close();
        } catch (...) {
        }
    }
}

// For host h and port 9904, repr() gives "<Selka Device [h:9904]>".
std::string SelkaRemote::reprWith(const char* head) const { return fmt::format("{}{}:{}]>", head, host, port); }
std::string SelkaRemote::repr() const { return reprWith("<Selka Device ["); }
std::string RemoteDriver::repr() const { return reprWith("<Remote Device ["); }

// Returns a copy of the pointer taken under the lock, so a concurrent connect swapping conn cannot
// free the root a call is using.
std::shared_ptr<remote::RemoteRef> SelkaRemote::root() const {
    std::lock_guard l(m_);
    return conn;
}

// Expired entries are pruned on each call, so opened_ holds at most the live connections plus the
// new one, and a connection reported twice is stored once.
void SelkaRemote::track(const std::shared_ptr<remote::Connection>& c) {
    if (!c) return;
    {
        std::lock_guard l(m_);
        std::erase_if(opened_, [](const std::weak_ptr<remote::Connection>& w) { return w.expired(); });
        // Compared by owner: a handle taken here could be the last and end
        // the connection under the lock.
        for (auto& w : opened_)
            if (!w.owner_before(c) && !c.owner_before(w)) return;
        opened_.push_back(c);
    }
    // Destruction closed what it had seen before this one came.
    if (gate_.closing()) c->close();
}

// The Call keeps destruction waiting until the new root is installed. The OpenWatch reports the
// connection as soon as it opens, and its second callback lets the connector give up once the gate
// is closing.
void SelkaRemote::connect() {
    Call call(*this);
    RpycConnect fn = rpyc_connect();
    remote::Connected c;
    {
        // The connector's connection is known before it asks for the root, so
        // destruction cuts that wait short too; its handshake is given up
        // once destruction has begun.
        remote::OpenWatch watch([this](const std::shared_ptr<remote::Connection>& opened) { track(opened); },
                                [this] { return gate_.closing(); });
        c = fn(host, static_cast<int>(port), connectionOptions());
    }
    // A connector result without a root is refused before anything in the client changes.
    if (!c.root) throw AttributeError("the connection has no root");
    track(c.root->connection());
    std::shared_ptr<remote::RemoteRef> previous = std::move(c.root);  // released after the lock
    std::lock_guard l(m_);
    conn.swap(previous);
}

void SelkaRemote::restart_service() {
    Call call(*this);
    PyValue op = root()->getattr("restart_service");
    auto ref = std::get_if<std::shared_ptr<remote::RemoteRef>>(&op.v);
    if (!ref) throw TypeError("'" + op.shortTypeName() + "' object is not callable");
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own copy of the remote method and releases it before setting `ended`,
    // so a thread marked ended holds no service reference.
    std::thread t([method = *ref, ended]() mutable {
        try {
            method->call();
        } catch (const std::exception& e) {
            std::cerr << "Exception in restart_service thread: " << e.what() << '\n';
        }
        method.reset();
        *ended = true;
    });
    // The threads that have ended are joined now, so that a client that
    // restarts the service often does not keep one finished thread per restart.
    std::vector<Restart> finished;
    {
        std::lock_guard l(m_);
        // stable_partition keeps the running threads at the front in order; the ended ones are
        // moved out and joined after the lock is released.
        const auto done = std::stable_partition(threads_.begin(), threads_.end(), [](const Restart& r) { return !*r.ended; });
        std::move(done, threads_.end(), std::back_inserter(finished));
        threads_.erase(done, threads_.end());
        threads_.push_back({std::move(t), std::move(ended)});
    }
    for (auto& r : finished) r.thread.join();
}

void SelkaRemote::poweroff() {
    Call call(*this);
    root()->callattr("poweroff");
}
void SelkaRemote::reboot() {
    Call call(*this);
    root()->callattr("reboot");
}

// Each access asks the service again; nothing is cached.
SelkaRemote::Value SelkaRemote::numpy() const {
    Call call(*this);
    return root()->getattr("numpy");
}
SelkaRemote::Value SelkaRemote::waveforms() const {
    Call call(*this);
    return root()->getattr("waveforms");
}

// The root is read once per call, so one call uses one connection even if connect replaces conn
// meanwhile.
SelkaRemote::Value SelkaRemote::forward(const char* name, const Args& args, const Kwargs& kwargs) {
    Call call(*this);
    return root()->callattr(name, args, kwargs);
}

SelkaRemote::Value SelkaRemote::readback(const Args& a, const Kwargs& k) { return forward("readback", a, k); }
SelkaRemote::Value SelkaRemote::read(const Args& a, const Kwargs& k) { return forward("read", a, k); }
SelkaRemote::Value SelkaRemote::waveform(const Args& a, const Kwargs& k) { return forward("waveform", a, k); }
SelkaRemote::Value SelkaRemote::adcread(const Args& a, const Kwargs& k) { return forward("adcread", a, k); }
SelkaRemote::Value SelkaRemote::adcrun(const Args& a, const Kwargs& k) { return forward("adcrun", a, k); }
SelkaRemote::Value SelkaRemote::dcread(const Args& a, const Kwargs& k) { return forward("dcread", a, k); }

SelkaRemote::Value SelkaRemote::write(const std::string& name, const Value& value, const Kwargs& kwargs) {
    Call call(*this);
    // Only those two names are converted to JSON text (see jsonText); every other value travels as
    // given.
    Value sent = (name == "IIR_FILTER_COE" || name == "IIR") ? Value(jsonText(value)) : value;
    return forward("write", {name, sent}, kwargs);
}

SelkaRemote::Value SelkaRemote::dcwrite(const std::string& name, const Value& value, const Kwargs& kwargs) {
    Call call(*this);
    return forward("dcwrite", {name, value}, kwargs);
}

SelkaRemote::Value SelkaRemote::run(const Args& args, const Kwargs& kwargs) {
    Call call(*this);
    // Works on a copy so the caller's kwargs are left unchanged; a none jt_settings is passed
    // through as none.
    Kwargs sent = kwargs;
    for (auto& [k, v] : sent)
        if (k == "jt_settings" && !v.isNone()) v = orderedOf(v);
    return forward("run", args, sent);
}

SelkaRemote::Value SelkaRemote::adcwrite(const std::string& name, const Args& args, const Kwargs& kwargs) {
    Call call(*this);
    Args sent{name};
    // Each further argument is pickled with remote::dumps after the name. A none answer is
    // returned as is, bytes are unpickled with loadsData, and anything else raises TypeError.
    for (auto& a : args) sent.emplace_back(remote::dumps(a));
    Value answer = forward("adcwrite", sent, kwargs);
    if (answer.isNone()) return answer;
    auto b = answer.get_if<Bytes>();
    if (!b) throw TypeError("a bytes-like object is required, not '" + answer.shortTypeName() + "'");
    return remote::loadsData(*b);
}

SelkaRemote::Value SelkaRemote::idelay(const Args& args, const Kwargs& kwargs) {
    Call call(*this);
    // One root serves both the call and the memory bound, so the bound comes from the connection
    // that answered.
    const auto service = root();
    Value answer = service->callattr("idelay", args, kwargs);
    bool query = false;
    for (auto& [k, v] : kwargs)
        if (k == "name" && isText(v, "query")) query = true;
    for (auto& a : args)
        if (isText(a, "query")) query = true;
    if (!query) return answer;
    // Mapping answers, local or service-side, pass through unchanged; only other answers become
    // progress text, bounded by that connection's max_message_memory.
    if (answer.dict()) return answer;
    if (auto r = answer.ref(); r && r->isMapping()) return answer;
    return idelayProgress(answer, service->connection()->config().max_message_memory);
}

}  // namespace selka
