// A connection against services that misbehave: replies nobody owes, a
// service that stops reading, and closing while calls wait or while the
// connection's table holds a handle of the connection itself.
#include "wire/rpyc6.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/loopback_listener.hpp"

namespace {

namespace r6 = selka::wire::rpyc6;
using r6::PyValue;
using selka::Bytes;
using selka::testing::LoopbackListener;
using Clock = std::chrono::steady_clock;

/// Runs `fn` on a thread of its own; a run that has not ended after
/// `seconds` is a hang, which ends the test program with a failure.
void finishesWithin(double seconds, const std::function<void()>& fn, const char* what) {
    std::packaged_task<void()> task(fn);
    auto done = task.get_future();
    std::thread t(std::move(task));
    if (done.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s did not end within %.0f s\n", what, seconds);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    t.join();
    done.get();
}

Bytes frameOf(int type, std::int64_t seq, const PyValue& payload, bool compress = false) {
    Bytes data{static_cast<std::uint8_t>(type)};
    r6::brine::dumpInto(data, r6::tuple({seq, payload}));
    return r6::frame(data, compress);
}
/// A reply holding a handle on a service object.
Bytes objectReply(std::int64_t seq) {
    return frameOf(r6::msg::REPLY, seq, r6::tuple({4, r6::tuple({"__main__.BoardService", 1, 2})}));
}
Bytes exceptionReply(std::int64_t seq) {
    return frameOf(r6::msg::EXCEPTION, seq,
                   r6::tuple({r6::tuple({"builtins", "ValueError"}), r6::tuple({"x"}), r6::tuple({}), "tb"}));
}

/// A connection over a socket pair; the test plays the service on `peer`.
struct Pair {
    explicit Pair(r6::Config cfg = {}) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        fd = sv[0];
        peer = sv[1];
        conn = r6::Connection::adopt(fd, cfg, "rpyc6 connection to the test");
    }
    ~Pair() {
        if (conn) conn->close();
        ::close(peer);
    }
    void put(const Bytes& wire) const {
        ASSERT_EQ(::send(peer, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
    }
    int sv[2];
    int fd, peer;
    std::shared_ptr<r6::Connection> conn;
    Bytes got;  // what the service has received past the messages taken
};

bool descriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Rpyc6Connection, AReplyThatNoRequestOwesClosesTheConnection) {
    // The first request is number 0; its replies are queued before it is sent.
    struct Case {
        const char* name;
        std::vector<Bytes> wire;
    } cases[] = {
        {"two replies to one request, each holding a service object", {objectReply(0), objectReply(0)}},
        {"a reply, then an exception for the same request", {objectReply(0), exceptionReply(0)}},
        {"a reply to a request never sent", {objectReply(7)}},
        {"an exception for a request never sent", {exceptionReply(-1)}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        r6::Config cfg;
        cfg.sync_request_timeout = 2;
        Pair p(cfg);
        for (auto& w : k.wire) p.put(w);
        std::string what;
        finishesWithin(
            20,
            [&] {
                try {
                    p.conn->syncRequest(r6::handle::GETROOT, {});
                    what = "a value";
                } catch (const selka::ConnectionError& e) {
                    what = e.what();
                } catch (const std::exception& e) {
                    what = std::string("other: ") + e.what();
                }
                p.conn->close();  // and a close after it returns
            },
            k.name);
        EXPECT_NE(what.find("rpyc6 connection to the test is closed: the service sent a reply to request"),
                  std::string::npos)
            << what;
        EXPECT_TRUE(p.conn->closed());
        EXPECT_EQ(p.conn->localObjects(), 0u);
    }
}

TEST(Rpyc6Connection, ALateReplyToARequestThatTimedOutIsDropped) {
    r6::Config cfg;
    cfg.sync_request_timeout = 0.5;
    Pair p(cfg);
    EXPECT_THROW(p.conn->syncRequest(r6::handle::GETROOT, {}), selka::TimeoutError);  // request 0
    p.put(objectReply(0));
    p.put(frameOf(r6::msg::REPLY, 1, r6::tuple({1, "second"})));
    EXPECT_EQ(p.conn->syncRequest(r6::handle::PING, {}), PyValue("second"));
    EXPECT_FALSE(p.conn->closed());
}

/// A request of about 16 MB that does not compress.
r6::PyTuple bigArguments() {
    Bytes big(16u << 20);
    std::uint64_t x = 88172645463325252ull;
    for (auto& b : big) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    return r6::PyTuple{{PyValue(std::move(big))}};
}

TEST(Rpyc6Connection, ASendToAServiceThatStopsReadingEndsWithinTheRequestTimeOut) {
    const r6::PyTuple args = bigArguments();
    struct Case {
        const char* name;
        double timeout;
        double closeAfter;  // < 0: nobody closes
    } cases[] = {
        {"the time-out ends the send", 2, -1},
        {"close() ends the send", 60, 0.5},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        r6::Config cfg;
        cfg.sync_request_timeout = k.timeout;
        // Sent as it stands: compressing 16 MB on a loaded machine would take
        // seconds of the time-out before the first byte goes out.
        cfg.compression_threshold = std::numeric_limits<std::size_t>::max();
        Pair p(cfg);  // the service never reads
        std::string what;
        double took = 0;
        std::thread closer;
        Clock::time_point closedAt{};
        std::atomic<bool> ended{false};
        finishesWithin(
            k.timeout + 20,
            [&] {
                if (k.closeAfter >= 0)
                    closer = std::thread([&] {
                        // Close only once the send is under way and blocked.
                        int queued = 0;
                        while (!ended && ::ioctl(p.peer, FIONREAD, &queued) == 0 && queued == 0)
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        std::this_thread::sleep_for(std::chrono::duration<double>(k.closeAfter));
                        closedAt = Clock::now();
                        p.conn->close();
                    });
                auto t0 = Clock::now();
                try {
                    p.conn->syncRequest(r6::handle::CALL, args);
                    what = "a value";
                } catch (const selka::ConnectionError& e) {
                    what = e.what();
                } catch (const std::exception& e) {
                    what = std::string("other: ") + e.what();
                }
                const auto returned = Clock::now();
                ended = true;
                took = std::chrono::duration<double>(returned - t0).count();
                if (closer.joinable()) closer.join();
                // A close ends the blocked send at once: timed from the close.
                if (k.closeAfter >= 0)
                    took = k.closeAfter + std::chrono::duration<double>(returned - closedAt).count();
            },
            k.name);
        // Part of the frame went out: the stream is broken, so the connection closes.
        EXPECT_NE(what.find("rpyc6 connection to the test is closed"), std::string::npos) << what;
        EXPECT_TRUE(p.conn->closed());
        const double bound = k.closeAfter >= 0 ? k.closeAfter : k.timeout;
        EXPECT_LT(took, bound + 5);
        EXPECT_GE(took, bound - 0.1);
    }
}

/// The next message the service receives from the connection.
r6::Message nextMessage(Pair& p) {
    Bytes data;
    while (!r6::unframe(p.got, data, {})) {
        std::uint8_t buf[4096];
        ssize_t n = ::recv(p.peer, buf, sizeof buf, 0);
        if (n <= 0) throw std::runtime_error("the connection sent nothing more");
        p.got.insert(p.got.end(), buf, buf + n);
    }
    return r6::parseMessage(data, {});
}
/// Passes the service a list holding `size` bytes by reference (request 0,
/// its reply not awaited); the list's id as the service sees it.
PyValue passBigList(Pair& p, std::size_t size) {
    p.conn->asyncRequest(r6::handle::CALL, r6::PyTuple{{r6::list({Bytes(size, 0x5a)})}});
    r6::Message call = nextMessage(p);
    return call.payload.get_if<r6::PyTuple>()->items[1].get_if<r6::PyTuple>()->items[1]
        .get_if<r6::PyTuple>()->items[0].get_if<r6::PyTuple>()->items[1];
}
/// The service's request for the first item of the list `id`.
Bytes firstItemRequest(std::int64_t seq, const PyValue& id) {
    return frameOf(r6::msg::REQUEST, seq,
                   r6::tuple({r6::handle::CALLATTR,
                              r6::tuple({2, r6::tuple({r6::tuple({3, id}), r6::tuple({1, "__getitem__"}),
                                                       r6::tuple({1, r6::tuple({0})}), r6::tuple({1, r6::tuple({})})})})}));
}

TEST(Rpyc6Connection, ServingTheServiceKeepsAWaitingRequestToItsTimeOut) {
    // The waiting request reads for everyone and so answers the service's
    // requests. The service queues many small requests with large answers and
    // reads each answer only after a while: every answer is sent within the
    // send time-out, yet the waiting request must still end near its own.
    r6::Config cfg;
    cfg.sync_request_timeout = 3;  // each answer has over a second to spare
    cfg.compression_threshold = std::numeric_limits<std::size_t>::max();
    Pair p(cfg);
    constexpr std::size_t kAnswer = 512u << 10;  // more than the socket holds
    const PyValue id = passBigList(p, kAnswer);
    for (std::int64_t seq = 1000; seq < 1024; ++seq) p.put(firstItemRequest(seq, id));
    std::atomic<bool> ended{false};
    std::thread service([&] {
        // One answer's worth after every pause, until the request has ended.
        while (!ended) {
            for (int i = 0; i < 16 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::size_t taken = 0;
            auto until = Clock::now() + std::chrono::milliseconds(300);
            std::vector<std::uint8_t> buf(65536);
            while (!ended && taken < kAnswer && Clock::now() < until) {
                ssize_t n = ::recv(p.peer, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) taken += static_cast<std::size_t>(n);
                else std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    std::string what;
    double took = 0;
    finishesWithin(
        120,
        [&] {
            auto t0 = Clock::now();
            try {
                p.conn->syncRequest(r6::handle::PING, {});
                what = "a value";
            } catch (const std::exception& e) {
                what = e.what();
            }
            took = std::chrono::duration<double>(Clock::now() - t0).count();
            ended = true;
        },
        "a request while the service is served");
    service.join();
    EXPECT_EQ(what, "result expired");
    // Its time-out, and at most one answer begun before it.
    EXPECT_LT(took, cfg.sync_request_timeout + 4);
}

TEST(Rpyc6Connection, AReplyReceivedInTimeReachesItsRequestThoughServingTheServiceOverran) {
    // The service's requests and the reply come in one piece, the reply last.
    // Answering the first request takes the waiting caller past its deadline
    // (the service reads the large answer only later, within the send
    // time-out); the reply was here long before that deadline and must not be
    // lost to it. The request between them (compressed, as the reply) is
    // still answered, by the next reader.
    r6::Config cfg;
    cfg.sync_request_timeout = 4;
    cfg.compression_threshold = std::numeric_limits<std::size_t>::max();
    Pair p(cfg);
    constexpr std::size_t kAnswer = 512u << 10;  // more than the socket holds
    const PyValue id = passBigList(p, kAnswer);
    std::thread service([&] {
        ASSERT_EQ(nextMessage(p).seq, 1);  // the caller's request, sent at t0 (deadline t0 + 4 s)
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        Bytes wire;
        for (const Bytes& f :
             {firstItemRequest(1000, id),
              frameOf(r6::msg::REQUEST, 1001, r6::tuple({r6::handle::PING, r6::tuple({2, r6::tuple({r6::tuple({1, "again"})})})}), true),
              frameOf(r6::msg::REPLY, 1, r6::tuple({1, "pong"}), true)})
            wire.insert(wire.end(), f.begin(), f.end());
        p.put(wire);
        // The answer may be sent until t0 + 6 s; it is read from t0 + 5 s on.
        std::this_thread::sleep_until(t0 + std::chrono::seconds(5));
        EXPECT_EQ(nextMessage(p).seq, 1000);
    });
    std::string what, then;
    finishesWithin(
        60,
        [&] {
            try {
                what = p.conn->syncRequest(r6::handle::PING, r6::PyTuple{{"pong"}}).repr();
            } catch (const std::exception& e) {
                what = e.what();
            }
            service.join();
            p.conn->serve(1);
            r6::Message answer = nextMessage(p);
            then = std::to_string(answer.seq) + " " + answer.payload.repr();
        },
        "a request whose reply came while the service was served");
    EXPECT_EQ(what, "'pong'");
    EXPECT_EQ(then, "1001 (1, 'again')");
}

TEST(Rpyc6Connection, CloseWaitsForTheCallsInsideThenReleasesTheDescriptor) {
    r6::Config cfg;
    cfg.sync_request_timeout = 60;
    Pair p(cfg);  // the service never answers
    std::vector<std::string> what(3);
    std::vector<std::thread> callers;
    finishesWithin(
        20,
        [&] {
            for (std::size_t i = 0; i < what.size(); ++i)
                callers.emplace_back([&, i] {
                    try {
                        p.conn->syncRequest(r6::handle::PING, r6::PyTuple{{static_cast<int>(i)}});
                        what[i] = "a value";
                    } catch (const selka::ConnectionError& e) {
                        what[i] = e.what();
                    }
                });
            // Every request is sent: each caller waits for its reply.
            for (std::size_t i = 0; i < what.size(); ++i) nextMessage(p);
            p.conn->close();
            // No call is left inside: the descriptor is closed already.
            EXPECT_FALSE(descriptorOpen(p.fd));
            for (auto& t : callers) t.join();
        },
        "closing while calls wait");
    for (auto& w : what) EXPECT_EQ(w, "rpyc6 connection to the test is closed: closed by this side");
    // Later calls are refused the same way.
    try {
        p.conn->asyncRequest(r6::handle::PING, {});
        ADD_FAILURE() << "no error";
    } catch (const selka::ConnectionError& e) {
        EXPECT_STREQ(e.what(), "rpyc6 connection to the test is closed: closed by this side");
    }
}

/// What `fn` raised, as "Kind: text", or "nothing".
template <class Fn>
std::string outcomeOf(Fn&& fn) {
    try {
        fn();
        return "nothing";
    } catch (const selka::ConnectionError& e) {
        return std::string("ConnectionError: ") + e.what();
    } catch (const selka::TimeoutError& e) {
        return std::string("TimeoutError: ") + e.what();
    } catch (const selka::ValueError& e) {
        return std::string("ValueError: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// A request time-out longer than the clock holds waits without end (it is
// not taken for one long over), and close() still ends the wait.
TEST(Rpyc6Connection, ATimeOutLongerThanTheClockHoldsWaitsUntilClose) {
    for (double timeout : {std::numeric_limits<double>::infinity(), 1e10, 1e300}) {
        SCOPED_TRACE(timeout);
        r6::Config cfg;
        cfg.sync_request_timeout = timeout;
        Pair p(cfg);  // the service never answers
        std::string what;
        finishesWithin(
            20,
            [&] {
                std::thread caller([&] { what = outcomeOf([&] { p.conn->syncRequest(r6::handle::PING, {}); }); });
                EXPECT_EQ(nextMessage(p).seq, 0);  // sent: its reply is owed
                p.conn->close();
                caller.join();
            },
            "a request without end");
        EXPECT_EQ(what, "ConnectionError: rpyc6 connection to the test is closed: closed by this side");
    }
}

// A time-out no request could keep to is refused before anything goes out:
// when a connection is made or adopted, and by serve().
TEST(Rpyc6Connection, ANegativeOrNaNTimeOutIsRefused) {
    for (double timeout : {-1.0, -std::numeric_limits<double>::infinity(), std::nan("")}) {
        SCOPED_TRACE(timeout);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        r6::Config cfg;
        cfg.sync_request_timeout = timeout;
        EXPECT_THROW(r6::Connection::adopt(sv[0], cfg), selka::ValueError);
        EXPECT_FALSE(descriptorOpen(sv[0])) << "the socket taken over is closed";
        ::close(sv[1]);
    }
    // Refused before any connection is tried (nothing listens on port 1).
    EXPECT_EQ(outcomeOf([] { r6::connect("127.0.0.1", 1, {{"sync_request_timeout", -5}}); }),
              "ValueError: 'sync_request_timeout' must be a non-negative number");
    Pair p;
    EXPECT_EQ(outcomeOf([&] { p.conn->serve(-0.5); }), "ValueError: 'timeout' must be a non-negative number");
    EXPECT_FALSE(p.conn->closed());
}

// A service whose listening queue is full never completes the handshake;
// the kernel would retry it for minutes. The connect keeps to the request
// time-out.
TEST(Rpyc6Connection, AHandshakeThatNeverCompletesEndsAtTheRequestTimeOut) {
    const LoopbackListener full(LoopbackListener::Full);
    r6::Config cfg;
    cfg.sync_request_timeout = 1;
    std::string what;
    double took = 0;
    finishesWithin(
        60,
        [&] {
            const auto t0 = Clock::now();
            what = outcomeOf([&] { r6::Connection::open("127.0.0.1", full.port(), cfg); });
            took = std::chrono::duration<double>(Clock::now() - t0).count();
        },
        "a connect whose handshake never completes");
    EXPECT_EQ(what, "TimeoutError: timed out");
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 10.0);
}

// Requests that gave up, and requests sent without waiting, to a service
// that never answers: the table of owed replies stays bounded, and a late
// reply to any of them, its slot kept or not, is dropped without closing the
// connection.
TEST(Rpyc6Connection, RequestsTheServiceNeverAnswersKeepBoundedRoom) {
    r6::Config cfg;
    cfg.sync_request_timeout = 0;  // each request gives up as soon as it is sent
    Pair p(cfg);
    std::atomic<bool> done{false};
    std::thread service([&] {  // reads everything, answers nothing
        std::vector<std::uint8_t> buf(65536);
        while (!done)
            if (::recv(p.peer, buf.data(), buf.size(), MSG_DONTWAIT) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    constexpr int kRequests = 3000;
    int expired = 0;
    for (int i = 0; i < kRequests; ++i) {
        try {
            p.conn->syncRequest(r6::handle::PING, {});
        } catch (const selka::TimeoutError&) {
            ++expired;
        }
        p.conn->asyncRequest(r6::handle::PING, {});
    }
    done = true;
    service.join();
    EXPECT_EQ(expired, kRequests);
    EXPECT_LE(p.conn->pendingRequests(), 1100u);
    const std::size_t kept = p.conn->pendingRequests();
    p.put(frameOf(r6::msg::REPLY, 0, r6::tuple({1, "the first, long forgotten"})));
    p.put(frameOf(r6::msg::REPLY, 2 * kRequests - 1, r6::tuple({1, "the last"})));
    for (int i = 0; i < 100 && p.conn->pendingRequests() == kept; ++i) p.conn->serve(0.1);
    EXPECT_EQ(p.conn->pendingRequests(), kept - 1);
    EXPECT_FALSE(p.conn->closed());
}

TEST(Rpyc6Connection, AClosedConnectionWhoseTableHoldsAHandleOfItselfIsFreed) {
    // The service keeps a list holding the root: table -> list -> handle ->
    // connection. Once closed, by this side or by the service, and once the
    // caller lets go, the connection and its descriptor are freed.
    for (bool byService : {false, true}) {
        SCOPED_TRACE(byService ? "closed by the service" : "close()");
        Pair p;
        p.put(objectReply(0));
        auto root = p.conn->syncRequest(r6::handle::GETROOT, {});
        ASSERT_NE(root.ref(), nullptr);
        p.conn->asyncRequest(r6::handle::CALL, r6::PyTuple{{r6::list({root})}});
        root = PyValue();
        ASSERT_EQ(p.conn->localObjects(), 1u);
        if (byService) {
            ::shutdown(p.peer, SHUT_RDWR);
            EXPECT_THROW(p.conn->serve(5.0), selka::ConnectionError);
        } else {
            p.conn->close();
        }
        EXPECT_EQ(p.conn->localObjects(), 0u);
        std::weak_ptr<r6::Connection> watch = p.conn;
        p.conn.reset();
        EXPECT_TRUE(watch.expired());
        EXPECT_FALSE(descriptorOpen(p.fd));
    }
}

}  // namespace
