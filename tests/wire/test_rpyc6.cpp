// The connector's sharing between threads, against an in-process peer that
// echoes each request's arguments and, before some replies, calls back into
// a value passed by reference.
#include "wire/rpyc6.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/address_space.hpp"
#include "fixtures/rpyc6_service.hpp"

namespace {

namespace r6 = selka::wire::rpyc6;
using r6::PyValue;
using selka::Bytes;

void sendFrame(int fd, int type, std::int64_t seq, const PyValue& payload) {
    Bytes data{static_cast<std::uint8_t>(type)};
    r6::brine::dumpInto(data, r6::tuple({seq, payload}));
    Bytes f = r6::frame(data, false);
    ASSERT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
}

/// Echoes (LABEL_VALUE, args) for CALL requests; for a request whose first
/// argument is a reference of the client, first asks the client for its
/// length (CALLATTR __len__) and answers with that.
void peer(int fd) {
    Bytes buf, frame;
    std::uint8_t tmp[4096];
    std::int64_t mySeq = 1000;
    std::vector<std::pair<std::int64_t, PyValue>> waiting;  // client seq, reference id
    for (;;) {
        while (!r6::unframe(buf, frame, {})) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            buf.insert(buf.end(), tmp, tmp + n);
        }
        r6::Message m = r6::parseMessage(frame, {});
        if (m.type == r6::msg::REPLY) {  // the length the client served
            auto [seq, id] = waiting.front();
            waiting.erase(waiting.begin());
            sendFrame(fd, r6::msg::REPLY, seq, m.payload);
            continue;
        }
        auto& req = m.payload.get_if<r6::PyTuple>()->items;
        auto handler = *req[0].get_if<std::int64_t>();
        if (handler == r6::handle::DEL) continue;
        auto& boxed = req[1].get_if<r6::PyTuple>()->items;
        if (*boxed[0].get_if<std::int64_t>() == 2) {  // a tuple holding references
            auto& items = boxed[1].get_if<r6::PyTuple>()->items;
            auto& ref = items[0].get_if<r6::PyTuple>()->items;  // (4, id_pack)
            waiting.emplace_back(m.seq, ref[1]);
            PyValue local = r6::tuple({3, ref[1]});
            sendFrame(fd, r6::msg::REQUEST, mySeq++,
                      r6::tuple({r6::handle::CALLATTR,
                                 r6::tuple({2, r6::tuple({local, r6::tuple({1, "__len__"}), r6::tuple({1, r6::tuple({})}),
                                                          r6::tuple({1, r6::tuple({})})})})}));
            continue;
        }
        sendFrame(fd, r6::msg::REPLY, m.seq, boxed.size() == 2 ? r6::tuple({1, boxed[1]}) : r6::tuple({1, PyValue()}));
    }
}

TEST(Rpyc6Threads, RepliesReachTheirOwnCallersWhileCallbacksAreServed) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread p(peer, sv[1]);
    {
        auto conn = r6::Connection::adopt(sv[0], {});
        std::atomic<int> wrong{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; ++t)
            ts.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) {
                    if (i % 5 == 0) {
                        // A list of t + i items, passed by reference: the peer asks its length.
                        PyValue l = r6::list(std::vector<PyValue>(static_cast<std::size_t>(t + i), PyValue(1)));
                        if (!(conn->syncRequest(r6::handle::CALL, r6::PyTuple{{l}}) == PyValue(t + i))) ++wrong;
                    } else if (!(conn->syncRequest(r6::handle::CALL, r6::PyTuple{{t, i}}) == r6::tuple({t, i}))) {
                        ++wrong;
                    }
                }
            });
        for (auto& t : ts) t.join();
        EXPECT_EQ(wrong.load(), 0);
        conn->close();
        EXPECT_THROW(conn->syncRequest(r6::handle::PING, {}), selka::ConnectionError);
    }
    p.join();
    ::close(sv[1]);
}

// ---------------------------------------------------------------- callbacks

using ServiceSide = selka::testing::Rpyc6ServiceSide;

/// The value of a reply, or the exception's name.
std::string answer(const r6::Message& m) {
    auto& items = m.payload.get_if<r6::PyTuple>()->items;
    if (m.type == r6::msg::EXCEPTION) return *items[0].get_if<r6::PyTuple>()->items[1].get_if<std::string>();
    return items[1].repr();
}

TEST(Rpyc6Callbacks, AReleaseOfAnyCountKeepsOrDropsTheObject) {
    const std::int64_t lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    struct Case {
        PyValue count;
        const char* len;  // what a later length request gets
    } cases[] = {{lo, "3"}, {-1, "3"}, {0, "3"}, {1, "KeyError"}, {hi, "KeyError"}};
    for (auto& k : cases) {
        SCOPED_TRACE(k.count.repr());
        ServiceSide svc;
        PyValue list = r6::list({1, 2, 3});
        auto ids = svc.pass({list});
        EXPECT_EQ(answer(svc.request(r6::handle::DEL, ids[0], {k.count})), "None");
        svc.request(r6::handle::PING, ids[0]);  // hands the list back: one more reference when held
        EXPECT_EQ(answer(svc.method(ids[0], "__len__")), k.len);
    }
}

TEST(Rpyc6Callbacks, AnExceptionAboutAValueByReferenceCarriesItsText) {
    ServiceSide svc;
    auto ids = svc.pass({r6::dict({{"k", 1}}), r6::list({1, 2, 3})});
    // The service looks the client's own list up in the client's dict.
    r6::Message m = svc.requestBoxed(r6::handle::CALLATTR,
                                     {r6::tuple({3, ids[0]}), r6::tuple({1, "__getitem__"}),
                                      r6::tuple({2, r6::tuple({r6::tuple({3, ids[1]})})}), r6::tuple({1, r6::tuple({})})});
    EXPECT_EQ(answer(m), "KeyError");
    EXPECT_EQ(m.payload.get_if<r6::PyTuple>()->items[1], r6::tuple({"[1, 2, 3]"}));
    EXPECT_EQ(answer(svc.method(ids[1], "__len__")), "3");  // and the connection serves on
}

// ---------------------------------------------------------------- memory

/// A reply message around brine `payload` bytes.
Bytes replyData(const Bytes& payload) {
    Bytes data{static_cast<std::uint8_t>(r6::msg::REPLY), 0x11, 0x50, 0x11, 0x51};  // (seq 0, (VALUE, ...
    data.insert(data.end(), payload.begin(), payload.end());
    return data;
}
void putU32(Bytes& out, std::size_t n) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
}
/// Tuples nested `levels` deep, each claiming as many items as bytes remain,
/// then None bytes up to `size`: a few kilobytes once compressed.
Bytes nestedClaims(int levels, std::size_t size) {
    Bytes p;
    for (int i = 0; i < levels; ++i) {
        p.push_back(0x15);
        putU32(p, size - p.size() - 4 - 5);
    }
    p.resize(size - 5, 0x00);
    return replyData(p);
}
/// A flat tuple of `n` small integers.
Bytes flatTuple(std::size_t n) {
    Bytes p{0x15};
    putU32(p, n);
    p.resize(p.size() + n, 0x51);
    return replyData(p);
}

/// A byte string of `n` bytes.
Bytes bytesOf(std::size_t n) {
    Bytes p{0x0f};
    putU32(p, n);
    p.resize(p.size() + n, 'b');
    return replyData(p);
}

/// Sends `wire` as the service and asks for the root: the value, or the
/// error's kind.
std::string outcome(const Bytes& wire, const r6::Config& cfg) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "no socketpair";
    auto conn = r6::Connection::adopt(sv[0], cfg);
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < wire.size()) {
            ssize_t n = ::send(sv[1], wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
    });
    std::string what;
    try {
        PyValue v = conn->syncRequest(r6::handle::GETROOT, {});
        what = "value";
    } catch (const selka::ConnectionError&) {
        what = conn->closed() ? "ConnectionError" : "ConnectionError, left open";
    } catch (const std::bad_alloc&) {
        what = "bad_alloc";
    } catch (const std::exception& e) {
        what = std::string("other: ") + e.what();
    }
    ::shutdown(sv[1], SHUT_RDWR);
    writer.join();
    ::close(sv[1]);
    return what;
}

TEST(Rpyc6Memory, WhatAReplyBuildsIsCountedAgainstTheBound) {
    r6::Config cfg;
    cfg.max_message_memory = 1u << 20;
    const std::size_t each = sizeof(PyValue);
    struct Case {
        const char* name;
        Bytes data;
        const char* expect;
    } cases[] = {
        {"items within the bound", flatTuple((1u << 20) / each - 16), "value"},
        {"items past the bound", flatTuple((1u << 20) / each + 16), "ConnectionError"},
        {"bytes within the bound", bytesOf((1u << 20) - 4096), "value"},
        {"bytes past the bound", bytesOf(1u << 20), "ConnectionError"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(outcome(r6::frame(k.data, true), cfg), k.expect);
    }
}

/// Tests that run the connection in a child process whose address space may
/// grow by a given amount only.
class Rpyc6MemoryLimit : public ::testing::Test {
protected:
    // The child is a new run of this program: no threads of other tests.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    static void limitGrowth(std::size_t extra) { selka::testing::limitAddressSpaceGrowth(extra); }
    /// In the child: the outcome on standard error, exit code 0 when it is `want`.
    static void report(const std::string& got, const std::string& want = "ConnectionError") {
        std::cerr << "outcome: " << got << std::endl;
        std::_Exit(got == want ? 0 : 1);
    }
};

TEST_F(Rpyc6MemoryLimit, AShortReplyClaimingLongTuplesIsRefusedBeforeTheyAreBuilt) {
    // 4 MiB of nested claims compress to a few kilobytes; each claim alone
    // would take hundreds of megabytes.
    const Bytes wire = r6::frame(nestedClaims(8, 4u << 20), true);
    ASSERT_LT(wire.size(), 32u << 10);
    EXPECT_EXIT(
        {
            limitGrowth(std::size_t{1} << 30);
            report(outcome(wire, {}));
        },
        ::testing::ExitedWithCode(0), "outcome: ConnectionError");
}

TEST_F(Rpyc6MemoryLimit, AnAllocationFailureWhileReadingClosesTheConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators end the process instead of throwing std::bad_alloc";
#endif
    // A bound above what the process may allocate: the allocation fails first.
    r6::Config cfg;
    cfg.max_message_memory = std::size_t{16} << 30;
    const Bytes wire = r6::frame(nestedClaims(1, 4u << 20), true);
    EXPECT_EXIT(
        {
            limitGrowth(std::size_t{256} << 20);
            report(outcome(wire, cfg));
        },
        ::testing::ExitedWithCode(0), "outcome: ConnectionError");
}

TEST_F(Rpyc6MemoryLimit, IteratorsOfALargeListCostLittle) {
    // Each request for an iterator is a few dozen bytes; the iterators the
    // service holds must not each hold the list again.
    EXPECT_EXIT(
        {
            ServiceSide svc;
            PyValue list = r6::list(std::vector<PyValue>(100000, PyValue(7)));
            auto ids = svc.pass({list});
            limitGrowth(std::size_t{512} << 20);
            std::vector<PyValue> its;
            for (int i = 0; i < 200; ++i) {
                r6::Message m = svc.method(ids[0], i % 2 ? "__iter__" : "__reversed__");
                its.push_back(m.payload.get_if<r6::PyTuple>()->items[1]);
            }
            // The first item and what is left of the second iterator.
            std::string first = answer(svc.method(its[1], "__next__"));
            report(first + ", " + answer(svc.method(its[1], "__length_hint__")), "7, 99999");
        },
        ::testing::ExitedWithCode(0), "outcome: 7, 99999");
}

}  // namespace
