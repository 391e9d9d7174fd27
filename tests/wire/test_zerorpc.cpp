// The RPC event reader: every msgpack form an event may hold, and the bounds
// on what an event may build, checked before it is built; and what a service
// sending events nobody asked for can make the client hold.
#include "wire/zerorpc.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <zmq.hpp>

#include <gtest/gtest.h>

#include "fixtures/errors.hpp"
#include "support/errors.hpp"

namespace {

using selka::Bytes;
namespace zr = selka::wire::zerorpc;
using selka::testing::errorOf;

/// An "OK" event answering "m1", whose arguments are the msgpack bytes `args`.
Bytes event(const Bytes& args) {
    Bytes e = selka::fromHex("93"                       // [header, name, args]
                             "82"                       // {
                             "aa6d6573736167655f6964"   //   "message_id":
                             "a26d31"                   //   "m1",
                             "a176"                     //   "v":
                             "03"                       //   3}
                             "a24f4b");                 // "OK"
    e.insert(e.end(), args.begin(), args.end());
    return e;
}
Bytes event(const std::string& argsHex) { return event(selka::fromHex(argsHex)); }

/// `n` copies of the hex text `hex`.
std::string times(const std::string& hex, std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += hex;
    return out;
}
/// `n` copies of the bytes `hex`, behind the msgpack `head`.
Bytes repeated(const std::string& head, const std::string& hex, std::size_t n) {
    Bytes out = selka::fromHex(head);
    const Bytes one = selka::fromHex(hex);
    for (std::size_t k = 0; k < n; ++k) out.insert(out.end(), one.begin(), one.end());
    return out;
}

TEST(ZerorpcEvents, EveryFormReadsAsItsValue) {
    const struct {
        const char* hex;
        const char* repr;
    } cases[] = {
        {"c0", "None"},
        {"c2", "False"},
        {"c3", "True"},
        {"00", "0"},
        {"7f", "127"},
        {"e0", "-32"},
        {"ff", "-1"},
        {"cc ff", "255"},
        {"cd ffff", "65535"},
        {"ce ffffffff", "4294967295"},
        {"cf 7fffffffffffffff", "9223372036854775807"},
        {"d0 80", "-128"},
        {"d1 8000", "-32768"},
        {"d2 80000000", "-2147483648"},
        {"d3 8000000000000000", "-9223372036854775808"},
        {"d0 05", "5"},
        {"ca 3fc00000", "1.5"},
        {"cb bff8000000000000", "-1.5"},
        {"a0", "''"},
        {"a3 616263", "'abc'"},
        {"d9 03 616263", "'abc'"},
        {"da 0003 616263", "'abc'"},
        {"db 00000003 616263", "'abc'"},
        {"c4 02 00ff", "b'\\x00\\xff'"},
        {"c5 0001 61", "b'a'"},
        {"c6 00000001 61", "b'a'"},
        {"90", "[]"},
        {"92 01 a178", "[1, 'x']"},
        {"dc 0002 01 02", "[1, 2]"},
        {"dd 00000001 c0", "[None]"},
        {"80", "{}"},
        {"81 a16b 01", "{'k': 1}"},
        {"de 0001 01 02", "{1: 2}"},
        {"df 00000001 c0 c0", "{None: None}"},
        {"91 91 91 c0", "[[[None]]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        std::string hex = c.hex;
        std::erase(hex, ' ');
        const zr::Event ev = zr::decodeEvent(event(hex));
        EXPECT_EQ(ev.args.repr(), c.repr);
        EXPECT_EQ(ev.name, "OK");
        EXPECT_EQ(ev.message_id, (Bytes{'m', '1'}));
    }
    // What the writer writes reads back the same.
    const selka::wire::pickle::Value args = selka::wire::pickle::tuple(
        {1, -70000, 2.5, "text", Bytes{0, 1}, selka::wire::pickle::list({true, selka::wire::pickle::None{}})});
    const zr::Event ev = zr::decodeEvent(zr::encodeEvent("id7", std::string("id3"), "OK", args));
    EXPECT_EQ(ev.args.repr(), "[1, -70000, 2.5, 'text', b'\\x00\\x01', [True, None]]");
    EXPECT_EQ(ev.response_to, (Bytes{'i', 'd', '3'}));
}

TEST(ZerorpcEvents, WhatAnEventBuildsIsBoundedBeforeItIsBuilt) {
    const std::string tooMuch = "RPC event: it would take more than 8388608 bytes of memory";
    const struct {
        const char* what;
        Bytes input;
        std::string error;  // empty: read
    } cases[] = {
        // A megabyte of nils in 255 arrays of 4096: about 150 MB of values.
        {"a megabyte of small items", event(repeated("dc00ff", "dc1000" + times("c0", 4096), 255)),
         tooMuch},
        {"4096 small items", event(repeated("dc1000", "01", 4096)), ""},
        {"a megabyte of bytes", event(repeated("c6000f0000", "61", 0xf0000)), ""},
        {"an array claiming more items than bytes follow", event("dc0fff01"), "RPC event: truncated"},
        {"4097 items", event(repeated("dc1001", "01", 4097)), "RPC event: an array of 4097 items, at most 4096"},
        {"257 pairs", event(repeated("de0101", "0101", 257)), "RPC event: a map of 257 pairs, at most 256"},
        // The event's own array is the first of 16 containers that may nest.
        {"15 nested arrays of arguments", event(times("91", 15) + "c0"), ""},
        {"16 nested arrays of arguments", event(times("91", 16) + "c0"), "RPC event: nested too deeply"},
        {"an extension", event("d40100"), "RPC event: extension types are not accepted"},
        {"the unused byte", event("c1"), "RPC event: byte 0xc1 is not msgpack"},
        {"an unsigned integer past 63 bits", event("cf8000000000000000"), "RPC event: integer does not fit 64 bits"},
        {"data after the event", event("c0c0"), "RPC event: data after the event"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.error.empty())
            EXPECT_NO_THROW(zr::decodeEvent(c.input));
        else
            EXPECT_EQ(errorOf<selka::ValueError>([&] { zr::decodeEvent(c.input); }), c.error);
    }
}

/// Resident memory of this process, in bytes.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ZerorpcClient, EventsNobodyAskedForTakeBoundedMemory) {
    using namespace std::chrono_literals;
    zmq::context_t ctx(1);
    zmq::socket_t service(ctx, zmq::socket_type::router);
    service.set(zmq::sockopt::linger, 0);
    service.set(zmq::sockopt::sndhwm, 4);  // what the service cannot hand over it drops
    service.bind("tcp://127.0.0.1:*");
    zr::Client client(service.get(zmq::sockopt::last_endpoint));

    // The service answers a first call, and so learns the client's address.
    zmq::message_t address;
    std::thread answer([&] {
        std::vector<zmq::message_t> parts;
        do {
            parts.emplace_back();
            if (!service.recv(parts.back())) return;
        } while (parts.back().more());
        if (parts.size() != 3) return;
        const auto call = zr::decodeEvent(selka::ByteView(parts[2].data<std::uint8_t>(), parts[2].size()));
        const std::string id(call.message_id.begin(), call.message_id.end());
        const Bytes ok = zr::encodeEvent("a1", id, "OK", selka::wire::pickle::List{{std::int64_t{1}}});
        address.copy(parts[0]);
        service.send(parts[0], zmq::send_flags::sndmore);
        service.send(zmq::message_t(), zmq::send_flags::sndmore);
        service.send(zmq::buffer(ok));
    });
    EXPECT_EQ(client.call("ping", {}, 10s).repr(), "1");
    answer.join();

    // Then 400 events of the largest size the client takes, which nobody asked
    // for and nobody reads. They leave the service without a copy, so what
    // this process holds is what the client keeps.
    static const Bytes junk(zr::kMaxEvent - 64, 0x61);
    const std::size_t before = residentBytes();
    for (int k = 0; k < 400; ++k) {
        zmq::message_t to;
        to.copy(address);
        service.send(to, zmq::send_flags::sndmore | zmq::send_flags::dontwait);
        service.send(zmq::message_t(), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
        service.send(zmq::message_t(const_cast<std::uint8_t*>(junk.data()), junk.size(), nullptr),
                     zmq::send_flags::dontwait);
        std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(2s);
    const std::size_t grown = residentBytes() - std::min(before, residentBytes());
    EXPECT_LT(grown, std::size_t{100} << 20) << "the client kept " << (grown >> 20) << " MiB of unread events";
    client.close();
}

// A time-out longer than the clock holds waits for the answer without end,
// and close() still ends the wait; a negative one is refused at once.
TEST(ZerorpcClient, ATimeOutLongerThanTheClockHoldsWaitsUntilClose) {
    zmq::context_t ctx(1);
    zmq::socket_t service(ctx, zmq::socket_type::router);
    service.set(zmq::sockopt::linger, 0);
    service.set(zmq::sockopt::rcvtimeo, 20000);
    service.bind("tcp://127.0.0.1:*");
    zr::Client client(service.get(zmq::sockopt::last_endpoint));
    EXPECT_EQ(errorOf<selka::ValueError>([&] { client.call("ping", {}, std::chrono::milliseconds(-1)); }),
              "'timeout' must be a non-negative number");
    std::string what;
    std::thread caller([&] {
        try {
            client.call("ping", {}, std::chrono::milliseconds::max());
            what = "an answer";
        } catch (const std::exception& e) {
            what = e.what();
        }
    });
    // The service has the call, which it never answers: the caller waits.
    std::size_t parts = 0;
    for (bool more = true; more; ++parts) {
        zmq::message_t part;
        if (!service.recv(part)) break;
        more = part.more();
    }
    EXPECT_EQ(parts, 3u);
    client.close();
    caller.join();
    EXPECT_EQ(what, "RPC client is closed");
}

}  // namespace
