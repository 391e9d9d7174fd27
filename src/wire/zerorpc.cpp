/*
 * Encodes RPC events as msgpack arrays of header map, name and arguments, decodes incoming events
 * under fixed memory and shape bounds, and makes blocking calls over a ZeroMQ dealer socket. A
 * call waits for its turn on the socket, sends an empty delimiter frame and the encoded event,
 * then reads messages until one answers its own message id, skipping heartbeats and anything
 * malformed. close() writes to an eventfd that every poll of a call watches, so a waiting call is
 * woken and ends with the gate's closed error rather than its timeout.
 */
#include "wire/zerorpc.hpp"

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>
#include <zmq.hpp>

#include <bit>
#include <cerrno>
#include <limits>
#include <new>
#include <random>
#include <string_view>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "support/deadline.hpp"
#include "support/errors.hpp"

namespace selka::wire::zerorpc {

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

void packValue(Packer& pk, msgpack::sbuffer& buf, const pickle::Value& value, int depth) {
    // The check runs before the value is packed, so at most 33 levels below the top are accepted.
    if (depth > 32) throw ValueError("RPC argument nested too deeply");
    struct Visitor {
        Packer& pk;
        msgpack::sbuffer& buf;
        int depth;
        void operator()(const pickle::None&) const { pk.pack_nil(); }
        void operator()(bool b) const { b ? pk.pack_true() : pk.pack_false(); }
        void operator()(std::int64_t i) const { pk.pack_int64(i); }
        // Always as float 64: the packer would turn whole values into integers.
        void operator()(double d) const {
            // The double is written by hand as the float 64 marker 0xcb and its eight bytes, most
            // significant first.
            const auto bits = std::bit_cast<std::uint64_t>(d);
            char raw[9];
            raw[0] = static_cast<char>(0xcb);
            for (int k = 0; k < 8; ++k) raw[1 + k] = static_cast<char>(bits >> (56 - 8 * k));
            buf.write(raw, sizeof raw);
        }
        void operator()(const std::string& s) const {
            // Lengths are cast to 32 bits, as msgpack length fields allow no more.
            pk.pack_str(static_cast<std::uint32_t>(s.size()));
            pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
        }
        void operator()(const Bytes& b) const {
            pk.pack_bin(static_cast<std::uint32_t>(b.size()));
            pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<std::uint32_t>(b.size()));
        }
        void items(const std::vector<pickle::Value>& v) const {
            pk.pack_array(static_cast<std::uint32_t>(v.size()));
            for (const auto& x : v) packValue(pk, buf, x, depth + 1);
        }
        void operator()(const pickle::Tuple& t) const { items(t.items); }
        void operator()(const pickle::List& l) const { items(l.items); }
        void operator()(const pickle::Dict& d) const {
            pk.pack_map(static_cast<std::uint32_t>(d.items.size()));
            for (const auto& [k, v] : d.items) {
                packValue(pk, buf, k, depth + 1);
                packValue(pk, buf, v, depth + 1);
            }
        }
        void operator()(const pickle::Record& r) const {
            // Only plain data can be sent; a record anywhere in the arguments refuses the whole
            // call.
            throw ValueError("RPC arguments cannot hold " + r.module + "." + r.name);
        }
    };
    std::visit(Visitor{pk, buf, depth}, value.v);
}

void packStr(Packer& pk, std::string_view s) {
    pk.pack_str(static_cast<std::uint32_t>(s.size()));
    pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

// The event's msgpack, read into values under bounds that are checked
// before anything is built: at most 4096 items in an array and 256 pairs in a
// map, 16 nested containers, no extension types, and kMaxEventMemory bytes of
// memory for the whole value (each value at its size in memory, counted for a
// container's items when its length is read; text and bytes at their length).
class EventReader {
public:
    explicit EventReader(ByteView in) : in_(in) {}

    pickle::Value run() {
        // The top value itself is charged before it is read.
        charge(1, sizeof(pickle::Value));
        pickle::Value v = value(0);
        // Bytes left after one complete value refuse the event.
        if (pos_ != in_.size()) bad("data after the event");
        return v;
    }

private:
    static constexpr std::size_t kMaxArray = 4096, kMaxMap = 256, kMaxDepth = 16;

    [[noreturn]] static void bad(const std::string& what) { throw ValueError("RPC event: " + what); }
    void charge(std::size_t n, std::size_t size) {
        // Dividing the budget avoids overflowing n * size: with 100 bytes left and size 40, n = 3
        // is refused since 3 > 2.
        if (n > left_ / size) bad(fmt::format("it would take more than {} bytes of memory", kMaxEventMemory));
        left_ -= n * size;
    }
    std::uint64_t be(std::size_t n) {
        // pos_ never passes the input's size, so the subtraction cannot wrap; n is at most 8.
        if (in_.size() - pos_ < n) bad("truncated");
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < n; ++k) v = (v << 8) | in_[pos_++];
        return v;
    }
    ByteView take(std::uint64_t n) {
        if (n > in_.size() - pos_) bad("truncated");
        const ByteView v = in_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return v;
    }
    std::string_view text(std::uint64_t n) {
        const ByteView raw = take(n);
        charge(raw.size(), 1);
        return {reinterpret_cast<const char*>(raw.data()), raw.size()};
    }
    pickle::Value bytes(std::uint64_t n) {
        const ByteView raw = take(n);
        charge(raw.size(), 1);
        return Bytes(raw.begin(), raw.end());
    }
    pickle::Value array(std::uint64_t n, std::size_t depth) {
        if (n > kMaxArray) bad(fmt::format("an array of {} items, at most {}", n, kMaxArray));
        if (depth >= kMaxDepth) bad("nested too deeply");
        // Each item takes at least one byte, so a count of 4096 with ten bytes left is refused
        // before any memory is charged or reserved.
        if (n > in_.size() - pos_) bad("truncated");  // each item takes a byte at least
        charge(static_cast<std::size_t>(n), sizeof(pickle::Value));
        std::vector<pickle::Value> items;
        items.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t k = 0; k < n; ++k) items.push_back(value(depth + 1));
        return pickle::list(std::move(items));
    }
    pickle::Value map(std::uint64_t n, std::size_t depth) {
        if (n > kMaxMap) bad(fmt::format("a map of {} pairs, at most {}", n, kMaxMap));
        if (depth >= kMaxDepth) bad("nested too deeply");
        // Each pair takes at least two bytes, one for its key and one for its value.
        if (n > (in_.size() - pos_) / 2) bad("truncated");
        charge(static_cast<std::size_t>(n), sizeof(std::pair<pickle::Value, pickle::Value>));
        pickle::Dict d;
        d.items.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t k = 0; k < n; ++k) {
            // The key is read into a local first so it is always parsed before its value, whatever
            // the order in which arguments are evaluated.
            pickle::Value key = value(depth + 1);
            d.items.emplace_back(std::move(key), value(depth + 1));
        }
        return pickle::Value(std::move(d));
    }
    static pickle::Value unsignedInt(std::uint64_t u) {
        // Unsigned values above the int64 maximum are refused rather than wrapped.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            bad("integer does not fit 64 bits");
        return static_cast<std::int64_t>(u);
    }
    static std::int64_t signedInt(std::uint64_t u, std::size_t n) {
        const int shift = 64 - static_cast<int>(8 * n);
        // The value is shifted to the top and shifted back arithmetically to extend its sign: n =
        // 1 with u = 0xff gives -1.
        return static_cast<std::int64_t>(u << shift) >> shift;
    }

    pickle::Value value(std::size_t depth) {
        const std::uint8_t t = static_cast<std::uint8_t>(be(1));
        // Positive fixint is 0x00-0x7f and negative fixint 0xe0-0xff; the length of a fixmap,
        // fixarray or fixstr is held in the low bits of its type byte.
        if (t <= 0x7f) return static_cast<std::int64_t>(t);
        if (t >= 0xe0) return static_cast<std::int64_t>(static_cast<std::int8_t>(t));
        if (t <= 0x8f) return map(t & 0x0f, depth);
        if (t <= 0x9f) return array(t & 0x0f, depth);
        if (t <= 0xbf) return std::string(text(t & 0x1f));
        switch (t) {
            case 0xc0: return pickle::None{};
            case 0xc2: return false;
            case 0xc3: return true;
            case 0xc4: return bytes(be(1));
            case 0xc5: return bytes(be(2));
            case 0xc6: return bytes(be(4));
            // A float 32 is widened to double.
            case 0xca: return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(be(4))));
            case 0xcb: return std::bit_cast<double>(be(8));
            case 0xcc: return unsignedInt(be(1));
            case 0xcd: return unsignedInt(be(2));
            case 0xce: return unsignedInt(be(4));
            case 0xcf: return unsignedInt(be(8));
            case 0xd0: return signedInt(be(1), 1);
            case 0xd1: return signedInt(be(2), 2);
            case 0xd2: return signedInt(be(4), 4);
            case 0xd3: return signedInt(be(8), 8);
            case 0xd9: return std::string(text(be(1)));
            case 0xda: return std::string(text(be(2)));
            case 0xdb: return std::string(text(be(4)));
            case 0xdc: return array(be(2), depth);
            case 0xdd: return array(be(4), depth);
            case 0xde: return map(be(2), depth);
            case 0xdf: return map(be(4), depth);
            // bad never returns, so no case falls through.
            case 0xc1: bad("byte 0xc1 is not msgpack");
            default: bad("extension types are not accepted");  // 0xc7-0xc9, 0xd4-0xd8
        }
    }

    ByteView in_;
    std::size_t pos_ = 0;
    std::size_t left_ = kMaxEventMemory;
};

/// A message id as its raw bytes: text or bytes.
std::optional<Bytes> rawId(const pickle::Value& v) {
    // A message id is compared by its bytes, so text and bytes ids with the same content are one
    // id.
    if (const auto* s = v.get_if<std::string>()) return Bytes(s->begin(), s->end());
    if (const auto* b = v.get_if<Bytes>()) return *b;
    return std::nullopt;
}

}  // namespace

Bytes encodeEvent(std::string_view message_id, const std::optional<std::string>& response_to, std::string_view name,
                  const pickle::Value& args) {
    msgpack::sbuffer buf;
    Packer pk(buf);
    pk.pack_array(3);
    // The header has message_id and v, and response_to only when it is given.
    pk.pack_map(response_to ? 3 : 2);
    packStr(pk, "message_id");
    packStr(pk, message_id);
    if (response_to) {
        packStr(pk, "response_to");
        packStr(pk, *response_to);
    }
    packStr(pk, "v");
    pk.pack_int(3);
    packStr(pk, name);
    packValue(pk, buf, args, 0);
    const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
    return Bytes(p, p + buf.size());
}

Bytes encodeEvent(std::string_view message_id, std::string_view name, const std::vector<pickle::Value>& args) {
    // The positional arguments go out as one tuple, which packs as a msgpack array.
    return encodeEvent(message_id, std::nullopt, name, pickle::Value(pickle::Tuple{args}));
}

Event decodeEvent(ByteView data) {
    // The size limit is checked before any parsing.
    if (data.size() > kMaxEvent) throw ValueError(fmt::format("RPC event of {} bytes exceeds the limit", data.size()));
    pickle::Value whole;
    try {
        whole = EventReader(data).run();
    } catch (const std::bad_alloc&) {
        // A failed allocation becomes a ValueError, which the call loop treats as an event to
        // skip.
        throw ValueError("RPC event: out of memory");
    }
    // msgpack arrays decode as pickle lists, so the top level must be a three-item list.
    auto* top = std::get_if<pickle::List>(&whole.v);
    if (!top || top->items.size() != 3) throw ValueError("RPC event: not an array of header, name and arguments");
    const auto* header = top->items[0].get_if<pickle::Dict>();
    const auto* name = top->items[1].get_if<std::string>();
    if (!header) throw ValueError("RPC event: the header is not a map");
    if (!name) throw ValueError("RPC event: the name is not text");
    Event ev;
    bool haveId = false;
    for (const auto& [k, v] : header->items) {
        const auto* key = k.get_if<std::string>();
        // Keys that are not text, and unknown keys, are ignored; a repeated message_id keeps its
        // last value.
        if (!key) continue;
        if (*key == "message_id") {
            auto id = rawId(v);
            if (!id) throw ValueError("RPC event: message_id is neither text nor bytes");
            ev.message_id = std::move(*id);
            haveId = true;
        } else if (*key == "response_to") {
            ev.response_to = rawId(v);
            if (!ev.response_to) throw ValueError("RPC event: response_to is neither text nor bytes");
        }
    }
    if (!haveId) throw ValueError("RPC event: no message_id");
    ev.name = *name;
    // The arguments may be of any type; call() reads them only as a list.
    ev.args = std::move(top->items[2]);
    return ev;
}

// ------------------------------------------------------------ Client

struct Client::Impl {
    zmq::context_t ctx;
    zmq::socket_t sock;
    // Signalled by close(); every wait of a call watches it beside the socket.
    int wake = -1;
    explicit Impl(const std::string& endpoint) : ctx(1), sock(ctx, zmq::socket_type::dealer) {
        // A linger of zero lets the socket close without waiting on unsent messages; maxmsgsize
        // makes ZeroMQ drop incoming messages longer than an event may be.
        sock.set(zmq::sockopt::linger, 0);
        sock.set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(kMaxEvent));
        sock.set(zmq::sockopt::rcvhwm, kMaxQueuedEvents);
        sock.connect(endpoint);
        // The eventfd is non-blocking, and it is watched only for reading.
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    }
    ~Impl() {
        if (wake >= 0) ::close(wake);
    }
};

Client::Client(const std::string& endpoint) {
    try {
        impl_ = std::make_unique<Impl>(endpoint);
    } catch (const zmq::error_t& e) {
        throw ConnectionError(fmt::format("RPC client cannot connect to {}: {}", endpoint, e.what()));
    }
    std::random_device rd;
    // The prefix is 16 hex digits from two random values; call() appends the 16-digit counter.
    idPrefix_ = fmt::format("{:08x}{:08x}", rd(), rd());
}

Client::~Client() { close(); }

void Client::close() {
    gate_.close(
        [this] {
            const std::uint64_t one = 1;
            // Writing 1 makes the eventfd readable for every poll; the result is not checked.
            [[maybe_unused]] const auto n = ::write(impl_->wake, &one, sizeof one);
        },
        [this] { impl_.reset(); });
}

pickle::Value Client::call(std::string_view name, const std::vector<pickle::Value>& args,
                           std::chrono::milliseconds timeout) {
    // The gate is held for the whole call, and close() is run through the same gate.
    const auto inside = gate_.enter();
    // One longer than the clock holds waits until the answer comes or close() ends it.
    const auto deadline = support::deadlineIn(timeout);
    const auto expired = [&] {
        return TimeoutError(fmt::format("no answer to the RPC call {} within {}s", name, timeout.count() / 1000.0));
    };
    // Calls take turns on the socket; the wait for the turn counts against the call's time.
    const auto turn = turn_.take(deadline);
    if (!turn) throw expired();
    // The counter makes each id unique within this client, so answers to earlier calls cannot
    // match a later one.
    const std::string id = fmt::format("{}{:016x}", idPrefix_, ++counter_);
    const Bytes event = encodeEvent(id, name, args);
    auto& sock = impl_->sock;
    const auto wait = [&](short events) {
        for (;;) {
            // Each poll waits at most 1000 seconds and the loop then polls again, so a deadline
            // further off is still kept.
            const auto left = support::leftUntil(deadline, std::chrono::seconds(1000));
            if (left.count() <= 0) {
                // The gate is checked before the timeout is raised.
                gate_.check();
                throw expired();
            }
            zmq::pollitem_t items[] = {{sock.handle(), 0, events, 0}, {nullptr, impl_->wake, ZMQ_POLLIN, 0}};
            zmq::poll(items, 2, left);
            // A readable eventfd means close() was called, so the call ends through the gate.
            if (items[1].revents) gate_.raiseClosed();
            if (items[0].revents) return;
        }
    };
    try {
        // The parts of one message go together once the first has been taken.
        for (;;) {
            wait(ZMQ_POLLOUT);
            // The empty delimiter frame is sent first with sndmore; a send refused under dontwait
            // returns false, and the wait is repeated.
            if (sock.send(zmq::const_buffer(nullptr, 0), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) break;
        }
        // Once the delimiter is queued, the body goes with it; a refusal at this point cannot be
        // retried, so it is reported as a connection error.
        if (!sock.send(zmq::const_buffer(event.data(), event.size()), zmq::send_flags::dontwait))
            throw ConnectionError(fmt::format("RPC call {}: the request could not be queued whole", name));
        for (;;) {
            wait(ZMQ_POLLIN);
            std::vector<zmq::message_t> parts;
            for (;;) {
                zmq::message_t part;
                if (!sock.recv(part, zmq::recv_flags::dontwait)) break;
                const bool more = part.more();
                // At most three frames are kept, but the rest of the message is still drained so
                // its frames do not mix with the next message.
                if (parts.size() < 3) parts.push_back(std::move(part));
                if (!more) break;
            }
            // Only a message of an empty delimiter and one body is read; any other shape is
            // skipped.
            if (parts.size() != 2 || parts[0].size() != 0) continue;
            Event ev;
            try {
                ev = decodeEvent(ByteView(static_cast<const std::uint8_t*>(parts[1].data()), parts[1].size()));
            } catch (const ValueError&) {
                continue;  // nothing in it can be matched to the call
            }
            // Answers to other ids, such as those of earlier calls that timed out, are dropped.
            if (!ev.response_to || *ev.response_to != toBytes(id)) continue;
            // A heartbeat answering this call only keeps the wait going; the deadline is not
            // extended.
            if (ev.name == "_zpc_hb") continue;
            const auto* items = ev.args.get_if<pickle::List>();
            // OK returns the first argument, or None when the arguments are not a list or are
            // empty.
            if (ev.name == "OK") return items && !items->items.empty() ? items->items.front() : pickle::Value{};
            if (ev.name == "ERR") {
                std::string kind = "RemoteError", text;
                // ERR uses its first two arguments as the error's kind and message when they are
                // text; otherwise it keeps "RemoteError" and no message.
                if (items && !items->items.empty() && items->items[0].get_if<std::string>()) kind = items->items[0].str();
                if (items && items->items.size() > 1 && items->items[1].get_if<std::string>()) text = items->items[1].str();
                throw RemoteError(text.empty() ? kind : kind + ": " + text);
            }
            throw RemoteError(fmt::format("unexpected answer '{}' to the RPC call {}", ev.name, name));
        }
    } catch (const zmq::error_t& e) {
        // The gate is checked before a ZeroMQ failure is reported as a connection error.
        gate_.check();
        throw ConnectionError(fmt::format("RPC call {} failed: {}", name, e.what()));
    }
}

}  // namespace selka::wire::zerorpc
