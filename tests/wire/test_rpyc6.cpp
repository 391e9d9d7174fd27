// The connector's sharing between threads, against an in-process peer that
// echoes each request's arguments and, before some replies, calls back into
// a value passed by reference.
#include "wire/rpyc6.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
