#include "selkaremote.hpp"

#include <cmath>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"

namespace selka {

using remote::PyValue;

RpycConnect& rpyc_connect() {
    static RpycConnect fn = [](const std::string& h, int p, const remote::Options& c) { return remote::connect(h, p, c); };
    return fn;
}

namespace {
remote::Options connectionOptions() {
    return {{"allow_public_attrs", true}, {"allow_pickle", true}, {"sync_request_timeout", 600}};
}

nlohmann::ordered_json toJson(const PyValue& v) {
    using J = nlohmann::ordered_json;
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

/// OrderedDict(x) of the host for the kinds a segment program may come in.
PyValue orderedOf(const PyValue& v) {
    if (auto d = v.dict()) return remote::PyDict{d->items, true};
    if (auto r = v.ref()) {
        if (r->isMapping()) return orderedOf(r->obtain());
    }
    std::vector<PyValue> elems;
    if (auto l = v.list()) elems = l->items;
    else if (auto t = v.get_if<remote::PyTuple>()) elems = t->items;
    else if (auto s = v.get_if<std::string>()) {
        if (s->empty()) return remote::PyDict{{}, true};
        throw ValueError("dictionary update sequence element #0 has length 1; 2 is required");
    } else
        throw TypeError("'" + v.shortTypeName() + "' object is not iterable");
    remote::PyDict out;
    out.ordered = true;
    for (std::size_t i = 0; i < elems.size(); ++i) {
        const std::vector<PyValue>* pair = nullptr;
        if (auto t = elems[i].get_if<remote::PyTuple>()) pair = &t->items;
        else if (auto l = elems[i].list()) pair = &l->items;
        if (!pair)
            throw TypeError(fmt::format("cannot convert dictionary update sequence element #{} to a sequence", i));
        if (pair->size() != 2)
            throw ValueError(
                fmt::format("dictionary update sequence element #{} has length {}; 2 is required", i, pair->size()));
        bool replaced = false;
        for (auto& kv : out.items)
            if (kv.first == (*pair)[0]) {
                kv.second = (*pair)[1];
                replaced = true;
            }
        if (!replaced) out.items.emplace_back((*pair)[0], (*pair)[1]);
    }
    return out;
}
}  // namespace

std::string jsonText(const PyValue& value) { return pyJsonDumps(toJson(value), -1); }

std::string idelayProgress(const PyValue& f) {
    auto bar = [](std::int64_t pct, std::int64_t eq, std::int64_t under) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "% .0f", static_cast<double>(pct));
        return fmt::format("{}% [{}>{}]", buf,
                           std::string(static_cast<std::size_t>(std::max<std::int64_t>(eq, 0)), '='),
                           std::string(static_cast<std::size_t>(std::max<std::int64_t>(under, 0)), '_'));
    };
    std::optional<std::int64_t> i;
    if (auto b = f.get_if<bool>()) i = *b ? 1 : 0;
    if (auto n = f.get_if<std::int64_t>()) i = *n;
    if (i) {
        if (*i > 1'000'000'000 || *i < -1'000'000'000)
            throw OverflowError("cannot fit 'int' into an index-sized integer");
        return bar(*i * 100, *i * 50, (1 - *i) * 50);
    }
    if (auto d = f.get_if<double>()) {
        double x = *d;
        char buf[512];
        std::snprintf(buf, sizeof buf, "% .0f", x * 100);
        std::string pct = std::isnan(x) ? " nan" : buf;
        std::int64_t eq = truncToInt(x * 50), under = truncToInt((1 - x) * 50);
        if (eq > 1'000'000'000 || under > 1'000'000'000)
            throw OverflowError("the progress bar is too long");
        return pct + "% [" + std::string(static_cast<std::size_t>(std::max<std::int64_t>(eq, 0)), '=') + ">" +
               std::string(static_cast<std::size_t>(std::max<std::int64_t>(under, 0)), '_') + "]";
    }
    if (f.get_if<std::string>()) throw ValueError("Unknown format code 'f' for object of type 'str'");
    throw TypeError("unsupported operand type(s) for *: '" + f.shortTypeName() + "' and 'int'");
}

SelkaRemote::SelkaRemote(std::string host_, infrastructure::ExactInt port_)
    : host(std::move(host_)), port(port_.value()) {
    connect();
}

SelkaRemote::~SelkaRemote() {
    if (conn) {
        try {
            conn->connection()->close();
        } catch (...) {
        }
    }
    std::lock_guard l(threads_m_);
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

std::string SelkaRemote::reprWith(const char* head) const { return fmt::format("{}{}:{}]>", head, host, port); }
std::string SelkaRemote::repr() const { return reprWith("<Selka Device ["); }
std::string RemoteDriver::repr() const { return reprWith("<Remote Device ["); }

void SelkaRemote::connect() {
    RpycConnect fn = rpyc_connect();
    remote::Connected c = fn(host, static_cast<int>(port), connectionOptions());
    if (!c.root) throw AttributeError("the connection has no root");
    conn = std::move(c.root);
}

void SelkaRemote::restart_service() {
    auto root = conn;
    PyValue op = root->getattr("restart_service");
    auto ref = std::get_if<std::shared_ptr<remote::RemoteRef>>(&op.v);
    if (!ref) throw TypeError("'" + op.shortTypeName() + "' object is not callable");
    std::lock_guard l(threads_m_);
    threads_.emplace_back([method = *ref]() {
        try {
            method->call();
        } catch (const std::exception& e) {
            std::cerr << "Exception in restart_service thread: " << e.what() << '\n';
        }
    });
}

void SelkaRemote::poweroff() { conn->callattr("poweroff"); }
void SelkaRemote::reboot() { conn->callattr("reboot"); }

SelkaRemote::Value SelkaRemote::numpy() const { return conn->getattr("numpy"); }
SelkaRemote::Value SelkaRemote::waveforms() const { return conn->getattr("waveforms"); }

SelkaRemote::Value SelkaRemote::forward(const char* name, const Args& args, const Kwargs& kwargs) {
    auto root = conn;
    return root->callattr(name, args, kwargs);
}

SelkaRemote::Value SelkaRemote::readback(const Args& a, const Kwargs& k) { return forward("readback", a, k); }
SelkaRemote::Value SelkaRemote::read(const Args& a, const Kwargs& k) { return forward("read", a, k); }
SelkaRemote::Value SelkaRemote::waveform(const Args& a, const Kwargs& k) { return forward("waveform", a, k); }
SelkaRemote::Value SelkaRemote::adcread(const Args& a, const Kwargs& k) { return forward("adcread", a, k); }
SelkaRemote::Value SelkaRemote::adcrun(const Args& a, const Kwargs& k) { return forward("adcrun", a, k); }
SelkaRemote::Value SelkaRemote::dcread(const Args& a, const Kwargs& k) { return forward("dcread", a, k); }

SelkaRemote::Value SelkaRemote::write(const std::string& name, const Value& value, const Kwargs& kwargs) {
    Value sent = (name == "IIR_FILTER_COE" || name == "IIR") ? Value(jsonText(value)) : value;
    return forward("write", {name, sent}, kwargs);
}

SelkaRemote::Value SelkaRemote::dcwrite(const std::string& name, const Value& value, const Kwargs& kwargs) {
    return forward("dcwrite", {name, value}, kwargs);
}

SelkaRemote::Value SelkaRemote::run(const Args& args, const Kwargs& kwargs) {
    Kwargs sent = kwargs;
    for (auto& [k, v] : sent)
        if (k == "jt_settings" && !v.isNone()) v = orderedOf(v);
    return forward("run", args, sent);
}

SelkaRemote::Value SelkaRemote::adcwrite(const std::string& name, const Args& args, const Kwargs& kwargs) {
    Args sent{name};
    for (auto& a : args) sent.emplace_back(remote::dumps(a));
    Value answer = forward("adcwrite", sent, kwargs);
    if (answer.isNone()) return answer;
    auto b = answer.get_if<Bytes>();
    if (!b) throw TypeError("a bytes-like object is required, not '" + answer.shortTypeName() + "'");
    return remote::loadsData(*b);
}

SelkaRemote::Value SelkaRemote::idelay(const Args& args, const Kwargs& kwargs) {
    Value answer = forward("idelay", args, kwargs);
    bool query = false;
    for (auto& [k, v] : kwargs)
        if (k == "name" && isText(v, "query")) query = true;
    for (auto& a : args)
        if (isText(a, "query")) query = true;
    if (!query) return answer;
    if (answer.dict()) return answer;
    if (auto r = answer.ref(); r && r->isMapping()) return answer;
    return idelayProgress(answer);
}

}  // namespace selka
