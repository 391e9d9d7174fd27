// The remote service's callbacks into values the client passed by reference.
// The client passes a list, an ordered dict and an array; the input is a
// script of the service's requests on them and on what they hand back
// (iterators, bound methods, slices): indexes, slices, keys, iteration,
// lengths, texts, comparisons, pickles and releases, with fuzzed arguments.
// Every request must be answered (a value or the protocol's exception) and
// leave the connection open, and a slice of the list must hold what the
// host's slice arithmetic selects. The client keeps the shipped bounds.
//
// Input: the list's length (1 byte), the array's shape (1 byte), then
// requests: an operation byte, a target byte and the operation's arguments.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "harness.hpp"
#include "wire/rpyc6.hpp"

namespace {

using namespace selka;
namespace r6 = selka::wire::rpyc6;
using r6::PyValue;

constexpr std::int64_t VALUE = 1, TUPLE = 2, LOCAL_REF = 3, REMOTE_REF = 4;

/// The service's end of the connection; the client is served on this thread.
class Service {
public:
    Service(std::shared_ptr<r6::Connection> conn, int fd) : conn_(std::move(conn)), fd_(fd) {}

    /// Reads the next whole message the client sent, serving the client until
    /// one arrives. The client must not close the connection.
    r6::Message next() {
        Bytes frame;
        for (int i = 0; i < 100; ++i) {
            if (r6::unframe(buf_, frame, {})) return r6::parseMessage(frame, {});
            std::uint8_t tmp[65536];
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
            if (n > 0) {
                buf_.insert(buf_.end(), tmp, tmp + n);
                continue;
            }
            try {
                conn_->serve(0.0);
            } catch (const ConnectionError& e) {
                std::fprintf(stderr, "a well-formed request closed the connection: %s\n", e.what());
                std::abort();
            }
        }
        std::abort();  // no answer
    }

    /// Sends a request and returns the client's answer to it.
    r6::Message request(int handler, const std::vector<PyValue>& boxedArgs) {
        const std::int64_t seq = seq_++;
        Bytes data{static_cast<std::uint8_t>(r6::msg::REQUEST)};
        r6::brine::dumpInto(data, r6::tuple({seq, r6::tuple({handler, r6::tuple({TUPLE, r6::PyTuple{boxedArgs}})})}));
        Bytes f = r6::frame(data, false);
        if (::send(fd_, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) std::abort();
        r6::Message m = next();
        if (m.seq != seq || (m.type != r6::msg::REPLY && m.type != r6::msg::EXCEPTION)) std::abort();
        return m;
    }

private:
    std::shared_ptr<r6::Connection> conn_;
    int fd_;
    Bytes buf_;
    std::int64_t seq_ = 1000;
};

/// A reference the service holds: (LOCAL_REF, id_pack) as it names it.
PyValue refOf(const PyValue& idPack) { return r6::tuple({LOCAL_REF, idPack}); }
PyValue boxed(const PyValue& v) { return r6::tuple({VALUE, v}); }

/// The id pack in a reply that hands back a reference, if any.
const PyValue* handedBack(const r6::Message& m) {
    auto t = m.payload.get_if<r6::PyTuple>();
    if (m.type != r6::msg::REPLY || !t || t->items.size() != 2) return nullptr;
    auto label = t->items[0].get_if<std::int64_t>();
    return label && *label == REMOTE_REF ? &t->items[1] : nullptr;
}

/// Text the host could send (its str is always valid UTF-8).
std::string fuzzedText(FuzzedDataProvider& in, std::size_t most) {
    std::string t = in.ConsumeRandomLengthString(most);
    for (auto& c : t) c = static_cast<char>(c & 0x7f);
    return t;
}

/// An integer for an index or a slice part: small, at the 64-bit edges, or
/// beyond them.
PyValue fuzzedInt(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: return in.ConsumeIntegralInRange<std::int64_t>(-20, 20);
        case 1: return in.ConsumeIntegral<std::int64_t>();
        case 2: return in.PickValueInArray({std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::min() + 1,
                                            std::numeric_limits<std::int64_t>::max(),
                                            std::numeric_limits<std::int64_t>::max() - 1});
        case 3: return r6::PyBigInt{in.ConsumeBool() ? "-18446744073709551616" : "1267650600228229401496703205376"};
        case 4: return in.ConsumeBool();
        default: return PyValue();
    }
}

/// An argument of any kind the service may send.
PyValue fuzzedValue(FuzzedDataProvider& in, int depth = 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return fuzzedInt(in);
        case 1: return r6::PySlice{{fuzzedInt(in), fuzzedInt(in), fuzzedInt(in)}};
        case 2: return in.ConsumeFloatingPoint<double>();
        case 3: return fuzzedText(in, 16);
        case 4: {
            std::string b = in.ConsumeRandomLengthString(8);
            return Bytes(b.begin(), b.end());
        }
        case 5:
            if (depth < 3) return r6::tuple({fuzzedValue(in, depth + 1), fuzzedValue(in, depth + 1)});
            return PyValue();
        case 6: return PyValue(r6::PySingleton{in.ConsumeBool()});
        default: return in.PickValueInArray({"a", "b", "z"});  // keys of the dict
    }
}

const char* const kNames[] = {"__getitem__", "__len__", "__iter__", "__next__", "__reversed__", "__contains__",
                              "index", "count", "get", "keys", "values", "items", "copy", "tolist", "tobytes",
                              "__length_hint__", "__eq__", "__ne__", "__repr__", "__str__", "__hash__", "shape",
                              "ndim", "size", "dtype", "nbytes", "append", "pop", "__setitem__", "fill", "nothing"};

/// What the host's slicing selects from range(n), written out step by step.
std::string slicedRepr(std::int64_t n, const r6::PySlice& s) {
    using I = __int128;
    auto part = [](const PyValue& v, bool& none) -> I {
        none = v.isNone();
        if (auto i = v.get_if<std::int64_t>()) return *i;
        if (auto b = v.get_if<bool>()) return *b;
        if (auto big = v.get_if<r6::PyBigInt>()) return big->digits[0] == '-' ? -(I{1} << 70) : (I{1} << 70);
        return 0;
    };
    bool noStart, noStop, noStep;
    I start = part(s.parts[0], noStart), stop = part(s.parts[1], noStop), step = part(s.parts[2], noStep);
    if (noStep) step = 1;
    std::vector<I> picked;
    if (step > 0) {
        start = noStart ? 0 : start < 0 ? std::max<I>(start + n, 0) : std::min<I>(start, n);
        stop = noStop ? n : stop < 0 ? std::max<I>(stop + n, 0) : std::min<I>(stop, n);
        for (I i = start; i < stop; i += step) picked.push_back(i);
    } else {
        start = noStart ? n - 1 : start < 0 ? std::max<I>(start + n, -1) : std::min<I>(start, n - 1);
        stop = noStop ? -1 : stop < 0 ? std::max<I>(stop + n, -1) : std::min<I>(stop, n - 1);
        for (I i = start; i > stop; i += step) picked.push_back(i);
    }
    std::string out = "[";
    for (std::size_t k = 0; k < picked.size(); ++k) out += (k ? ", " : "") + std::to_string(static_cast<long>(picked[k]));
    return out + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto n = in.ConsumeIntegralInRange<std::int64_t>(0, 12);
    std::vector<PyValue> items;
    for (std::int64_t i = 0; i < n; ++i) items.push_back(i);
    const PyValue list = r6::list(items);
    const PyValue dict = r6::dict({{"a", 1}, {"b", r6::list({2, "x"})}, {3, PyValue()}}, true);
    r6::PyArray a;
    a.dtype.descr = "<i4";
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: a.shape = {}; break;
        case 1: a.shape = {0}; break;
        case 2: a.shape = {4}; break;
        default: a.shape = {2, 3}; break;
    }
    std::size_t count = 1;
    for (auto e : a.shape) count *= static_cast<std::size_t>(e);
    for (std::size_t i = 0; i < count * 4; ++i) a.data.push_back(static_cast<std::uint8_t>(i % 4 == 0 ? i / 4 : 0));
    const PyValue array = a;

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    {
        auto conn = r6::Connection::adopt(sv[0], {});
        Service service(conn, sv[1]);
        // The client passes the three values by reference.
        conn->asyncRequest(r6::handle::CALL, r6::PyTuple{{list, dict, array}});
        r6::Message call = service.next();
        std::vector<PyValue> targets;  // id packs the service may name
        for (auto& b : call.payload.get_if<r6::PyTuple>()->items[1].get_if<r6::PyTuple>()->items[1]
                           .get_if<r6::PyTuple>()->items)
            targets.push_back(b.get_if<r6::PyTuple>()->items[1]);

        bool listHeld = true;  // until the service releases it, the list answers the checks
        for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
            const int op = in.ConsumeIntegralInRange<int>(0, 10);
            const PyValue target = targets[in.ConsumeIntegral<std::uint8_t>() % targets.size()];
            const std::string name = in.ConsumeBool() ? in.PickValueInArray(kNames) : fuzzedText(in, 12);
            std::vector<PyValue> args;
            for (int k = in.ConsumeIntegralInRange<int>(0, 2); k > 0; --k)
                args.push_back(in.ConsumeIntegralInRange<int>(0, 7) == 0
                                   ? refOf(targets[in.ConsumeIntegral<std::uint8_t>() % targets.size()])
                                   : boxed(fuzzedValue(in)));
            r6::Message m;
            switch (op) {
                case 0:
                case 1: {  // a method by name, with arguments
                    m = service.request(r6::handle::CALLATTR,
                                        {refOf(target), boxed(name), r6::tuple({TUPLE, r6::PyTuple{args}}),
                                         boxed(r6::tuple({}))});
                    break;
                }
                case 2: m = service.request(r6::handle::GETATTR, {refOf(target), boxed(name)}); break;
                case 3: {  // a bound method (or anything else) called
                    std::vector<PyValue> all{refOf(target), r6::tuple({TUPLE, r6::PyTuple{args}}), boxed(r6::tuple({}))};
                    m = service.request(r6::handle::CALL, all);
                    break;
                }
                case 4: {
                    int h = in.PickValueInArray({r6::handle::REPR, r6::handle::STR, r6::handle::HASH, r6::handle::DIR,
                                                 r6::handle::PICKLE, r6::handle::SETATTR, r6::handle::DELATTR,
                                                 r6::handle::INSPECT, r6::handle::PING});
                    std::vector<PyValue> all{refOf(target)};
                    all.insert(all.end(), args.begin(), args.end());
                    m = service.request(h, all);
                    break;
                }
                case 5: {  // a comparison
                    std::vector<PyValue> all{refOf(target), args.empty() ? boxed(PyValue()) : args[0],
                                             boxed(in.PickValueInArray({"__eq__", "__ne__", "__lt__"}))};
                    m = service.request(r6::handle::CMP, all);
                    break;
                }
                case 6:  // a release, of any count
                    if (target == targets[0]) listHeld = false;
                    m = service.request(r6::handle::DEL, {refOf(target), boxed(fuzzedInt(in))});
                    break;
                case 7: {  // an index of the list
                    PyValue i = fuzzedInt(in);
                    m = service.request(r6::handle::CALLATTR, {refOf(targets[0]), boxed("__getitem__"),
                                                               r6::tuple({VALUE, r6::tuple({i})}), boxed(r6::tuple({}))});
                    auto k = i.get_if<std::int64_t>();
                    if (listHeld && k && *k >= -n && *k < n) {
                        auto t = m.payload.get_if<r6::PyTuple>();
                        if (m.type != r6::msg::REPLY || !(t->items[1] == PyValue(*k < 0 ? *k + n : *k))) std::abort();
                    }
                    break;
                }
                default: {  // a slice of the list, checked against the host's selection
                    r6::PySlice s{{fuzzedInt(in), fuzzedInt(in), fuzzedInt(in)}};
                    m = service.request(r6::handle::CALLATTR, {refOf(targets[0]), boxed("__getitem__"),
                                                               r6::tuple({VALUE, r6::tuple({s})}), boxed(r6::tuple({}))});
                    if (!listHeld) break;
                    if (s.parts[2] == PyValue(0)) {
                        if (m.type != r6::msg::EXCEPTION) std::abort();
                        break;
                    }
                    const PyValue* got = handedBack(m);
                    if (!got) std::abort();
                    r6::Message text = service.request(r6::handle::REPR, {refOf(*got)});
                    auto t = text.payload.get_if<r6::PyTuple>();
                    if (text.type != r6::msg::REPLY || !(t->items[1] == PyValue(slicedRepr(n, s)))) std::abort();
                    break;
                }
            }
            if (const PyValue* back = handedBack(m); back && targets.size() < 32) targets.push_back(*back);
        }
        conn->close();
    }
    ::close(sv[1]);
    return 0;
}
