#include "wire/zerorpc.hpp"

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>
#include <zmq.hpp>

#include <bit>
#include <cerrno>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <random>

#include <fmt/format.h>

#include "support/errors.hpp"

namespace selka::wire::zerorpc {

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

void packValue(Packer& pk, msgpack::sbuffer& buf, const pickle::Value& value, int depth) {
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
            const auto bits = std::bit_cast<std::uint64_t>(d);
            char raw[9];
            raw[0] = static_cast<char>(0xcb);
            for (int k = 0; k < 8; ++k) raw[1 + k] = static_cast<char>(bits >> (56 - 8 * k));
            buf.write(raw, sizeof raw);
        }
        void operator()(const std::string& s) const {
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
            throw ValueError("RPC arguments cannot hold " + r.module + "." + r.name);
        }
    };
    std::visit(Visitor{pk, buf, depth}, value.v);
}

void packStr(Packer& pk, std::string_view s) {
    pk.pack_str(static_cast<std::uint32_t>(s.size()));
    pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

pickle::Value toValue(const msgpack::object& o) {
    switch (o.type) {
        case msgpack::type::NIL: return pickle::None{};
        case msgpack::type::BOOLEAN: return o.via.boolean;
        case msgpack::type::POSITIVE_INTEGER:
            if (o.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw ValueError("RPC event: integer does not fit 64 bits");
            return static_cast<std::int64_t>(o.via.u64);
        case msgpack::type::NEGATIVE_INTEGER: return o.via.i64;
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64: return o.via.f64;
        case msgpack::type::STR: return std::string(o.via.str.ptr, o.via.str.size);
        case msgpack::type::BIN:
            return Bytes(reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr),
                         reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr) + o.via.bin.size);
        case msgpack::type::ARRAY: {
            std::vector<pickle::Value> items;
            items.reserve(o.via.array.size);
            for (std::uint32_t i = 0; i < o.via.array.size; ++i) items.push_back(toValue(o.via.array.ptr[i]));
            return pickle::list(std::move(items));
        }
        case msgpack::type::MAP: {
            pickle::Dict d;
            d.items.reserve(o.via.map.size);
            for (std::uint32_t i = 0; i < o.via.map.size; ++i)
                d.items.emplace_back(toValue(o.via.map.ptr[i].key), toValue(o.via.map.ptr[i].val));
            return pickle::Value(std::move(d));
        }
        default: throw ValueError("RPC event: extension types are not accepted");
    }
}

std::optional<Bytes> rawId(const msgpack::object& o) {
    if (o.type == msgpack::type::STR)
        return Bytes(reinterpret_cast<const std::uint8_t*>(o.via.str.ptr),
                     reinterpret_cast<const std::uint8_t*>(o.via.str.ptr) + o.via.str.size);
    if (o.type == msgpack::type::BIN)
        return Bytes(reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr),
                     reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr) + o.via.bin.size);
    return std::nullopt;
}

}  // namespace

Bytes encodeEvent(std::string_view message_id, const std::optional<std::string>& response_to, std::string_view name,
                  const pickle::Value& args) {
    msgpack::sbuffer buf;
    Packer pk(buf);
    pk.pack_array(3);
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
    return encodeEvent(message_id, std::nullopt, name, pickle::Value(pickle::Tuple{args}));
}

Event decodeEvent(ByteView data) {
    if (data.size() > kMaxEvent) throw ValueError(fmt::format("RPC event of {} bytes exceeds the limit", data.size()));
    msgpack::object_handle handle;
    try {
        std::size_t offset = 0;
        // Counts are bounded before anything is allocated for them.
        const msgpack::unpack_limit limits(4096, 256, kMaxEvent, kMaxEvent, 0, 16);
        handle = msgpack::unpack(reinterpret_cast<const char*>(data.data()), data.size(), offset, nullptr, nullptr,
                                 limits);
        if (offset != data.size()) throw ValueError("RPC event: data after the event");
    } catch (const ValueError&) {
        throw;
    } catch (const std::exception& e) {
        throw ValueError(std::string("RPC event: ") + e.what());
    }
    const msgpack::object& o = handle.get();
    if (o.type != msgpack::type::ARRAY || o.via.array.size != 3)
        throw ValueError("RPC event: not an array of header, name and arguments");
    const msgpack::object& header = o.via.array.ptr[0];
    const msgpack::object& name = o.via.array.ptr[1];
    if (header.type != msgpack::type::MAP) throw ValueError("RPC event: the header is not a map");
    if (name.type != msgpack::type::STR) throw ValueError("RPC event: the name is not text");
    Event ev;
    bool haveId = false;
    for (std::uint32_t i = 0; i < header.via.map.size; ++i) {
        const auto& kv = header.via.map.ptr[i];
        if (kv.key.type != msgpack::type::STR) continue;
        const std::string_view key(kv.key.via.str.ptr, kv.key.via.str.size);
        if (key == "message_id") {
            auto id = rawId(kv.val);
            if (!id) throw ValueError("RPC event: message_id is neither text nor bytes");
            ev.message_id = std::move(*id);
            haveId = true;
        } else if (key == "response_to") {
            ev.response_to = rawId(kv.val);
            if (!ev.response_to) throw ValueError("RPC event: response_to is neither text nor bytes");
        }
    }
    if (!haveId) throw ValueError("RPC event: no message_id");
    ev.name.assign(name.via.str.ptr, name.via.str.size);
    ev.args = toValue(o.via.array.ptr[2]);
    return ev;
}

// ------------------------------------------------------------ Client

struct Client::Impl {
    zmq::context_t ctx;
    zmq::socket_t sock;
    // Signalled by close(); every wait of a call watches it beside the socket.
    int wake = -1;
    explicit Impl(const std::string& endpoint) : ctx(1), sock(ctx, zmq::socket_type::dealer) {
        sock.set(zmq::sockopt::linger, 0);
        sock.set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(kMaxEvent));
        sock.connect(endpoint);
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
    idPrefix_ = fmt::format("{:08x}{:08x}", rd(), rd());
}

Client::~Client() { close(); }

void Client::close() {
    gate_.close(
        [this] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(impl_->wake, &one, sizeof one);
        },
        [this] { impl_.reset(); });
}

pickle::Value Client::call(std::string_view name, const std::vector<pickle::Value>& args,
                           std::chrono::milliseconds timeout) {
    const auto inside = gate_.enter();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto expired = [&] {
        return TimeoutError(fmt::format("no answer to the RPC call {} within {}s", name, timeout.count() / 1000.0));
    };
    // Calls take turns on the socket; the wait for the turn counts against the call's time.
    const auto turn = turn_.take(deadline);
    if (!turn) throw expired();
    const std::string id = fmt::format("{}{:016x}", idPrefix_, ++counter_);
    const Bytes event = encodeEvent(id, name, args);
    auto& sock = impl_->sock;
    const auto wait = [&](short events) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                gate_.check();
                throw expired();
            }
            zmq::pollitem_t items[] = {{sock.handle(), 0, events, 0}, {nullptr, impl_->wake, ZMQ_POLLIN, 0}};
            zmq::poll(items, 2, left);
            if (items[1].revents) gate_.raiseClosed();
            if (items[0].revents) return;
        }
    };
    try {
        // The parts of one message go together once the first has been taken.
        for (;;) {
            wait(ZMQ_POLLOUT);
            if (sock.send(zmq::const_buffer(nullptr, 0), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) break;
        }
        if (!sock.send(zmq::const_buffer(event.data(), event.size()), zmq::send_flags::dontwait))
            throw ConnectionError(fmt::format("RPC call {}: the request could not be queued whole", name));
        for (;;) {
            wait(ZMQ_POLLIN);
            std::vector<zmq::message_t> parts;
            for (;;) {
                zmq::message_t part;
                if (!sock.recv(part, zmq::recv_flags::dontwait)) break;
                const bool more = part.more();
                if (parts.size() < 3) parts.push_back(std::move(part));
                if (!more) break;
            }
            if (parts.size() != 2 || parts[0].size() != 0) continue;
            Event ev;
            try {
                ev = decodeEvent(ByteView(static_cast<const std::uint8_t*>(parts[1].data()), parts[1].size()));
            } catch (const ValueError&) {
                continue;  // nothing in it can be matched to the call
            }
            if (!ev.response_to || *ev.response_to != toBytes(id)) continue;
            if (ev.name == "_zpc_hb") continue;
            const auto* items = ev.args.get_if<pickle::List>();
            if (ev.name == "OK") return items && !items->items.empty() ? items->items.front() : pickle::Value{};
            if (ev.name == "ERR") {
                std::string kind = "RemoteError", text;
                if (items && !items->items.empty() && items->items[0].get_if<std::string>()) kind = items->items[0].str();
                if (items && items->items.size() > 1 && items->items[1].get_if<std::string>()) text = items->items[1].str();
                throw RemoteError(text.empty() ? kind : kind + ": " + text);
            }
            throw RemoteError(fmt::format("unexpected answer '{}' to the RPC call {}", ev.name, name));
        }
    } catch (const zmq::error_t& e) {
        gate_.check();
        throw ConnectionError(fmt::format("RPC call {} failed: {}", name, e.what()));
    }
}

}  // namespace selka::wire::zerorpc
