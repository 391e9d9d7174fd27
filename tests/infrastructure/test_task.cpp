// Capture task tables of both capture back ends: keys, filling, collecting,
// refusals, which frames count, replies kept for later requests, failure.
#include <atomic>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "infrastructure/myri_job.hpp"
#include "infrastructure/task.hpp"
#include "fixtures/errors.hpp"

using namespace selka;
using namespace selka::infrastructure;
using selka::testing::errorOf;

namespace {

const MacBytes kBoard = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const MacBytes kHost = {0x02, 0x00, 0x00, 0x00, 0x00, 0xaa};
const MacBytes kOther = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
const MacBytes kNode = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const MacBytes kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

Bytes head(const MacBytes& dst, const MacBytes& src) {
    Bytes f(dst.begin(), dst.end());
    f.insert(f.end(), src.begin(), src.end());
    return f;
}

// A reply that transit node `node` relays to `dst`: outer header (length + 34),
// relay header, the inner frame from `inner_src` to `inner_dst`.
Bytes relayedReply(const MacBytes& dst, const MacBytes& node, const MacBytes& inner_dst, const MacBytes& inner_src,
                   std::uint16_t length, const char* tag = "RLAY") {
    Bytes f = head(dst, node);
    f.push_back((length + 34) >> 8);
    f.push_back((length + 34) & 0xFF);
    f.insert(f.end(), tag, tag + 4);
    f.resize(14 + 20, 0);
    const Bytes inner = head(inner_dst, inner_src);
    f.insert(f.end(), inner.begin(), inner.end());
    f.push_back(length >> 8);
    f.push_back(length & 0xFF);
    f.resize(f.size() + length, 1);
    return f;
}

// Both tables, with a frame builder that puts the key where each one reads it.
struct Ethernet {
    using Task = CaptureTask;
    using Table = TaskScheduler;
    static constexpr std::size_t kOffset = 14;
    static Bytes frame(const MacBytes& dst, const MacBytes& src, std::uint16_t length, const Bytes& payload) {
        Bytes f = head(dst, src);
        f.push_back(length >> 8);
        f.push_back(length & 0xFF);
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }
};
struct Udp {
    using Task = CaptureTaskMyri;
    using Table = TaskSchedulerMyri;
    static constexpr std::size_t kOffset = 42;
    // EtherType IPv4, a 20-byte IPv4 header carrying UDP, the UDP header with length + 8.
    static Bytes frame(const MacBytes& dst, const MacBytes& src, std::uint16_t length, const Bytes& payload) {
        Bytes f = head(dst, src);
        f.insert(f.end(), {0x08, 0x00, 0x45, 0x00});
        f.resize(14 + 20, 0);
        f[14 + 9] = 17;
        f.insert(f.end(), {0x30, 0x39, 0x30, 0x39});
        const std::uint16_t udp = static_cast<std::uint16_t>(length + 8);
        f.insert(f.end(), {static_cast<std::uint8_t>(udp >> 8), static_cast<std::uint8_t>(udp & 0xFF), 0, 0});
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }
};

template <class T>
class TaskTable : public ::testing::Test {
protected:
    using Task = typename T::Task;
    using Table = typename T::Table;
    static Bytes reply(std::uint16_t length, std::uint8_t fill, const MacBytes& src = kBoard,
                       const MacBytes& dst = kHost) {
        return T::frame(dst, src, length, Bytes(length, fill));
    }
    static std::shared_ptr<Task> task(std::int64_t length, std::int64_t cnt, std::shared_ptr<TokenQueue> q = nullptr) {
        if (!q) q = std::make_shared<TokenQueue>(cnt);
        return std::make_shared<Task>(kBoard, length, cnt, q);
    }
};
using Twins = ::testing::Types<Ethernet, Udp>;
TYPED_TEST_SUITE(TaskTable, Twins);

TEST(CaptureKey, BytesAndRangePerTable) {
    auto q = std::make_shared<TokenQueue>(1);
    EXPECT_EQ(toHex(CaptureTask(kBoard, 1024, 1, q).key), "0011223344550400");
    EXPECT_EQ(toHex(CaptureTask(kBoard, 65535, 1, q).key), "001122334455ffff");
    EXPECT_EQ(toHex(CaptureTaskMyri(kBoard, 1024, 1, q).key), "0011223344550408");
    EXPECT_EQ(toHex(CaptureTaskMyri(kBoard, 65527, 1, q).key), "001122334455ffff");
    EXPECT_EQ(toHex(CaptureTaskMyri(kBoard, -8, 1, q).key), "0011223344550000");
    struct Case {
        std::int64_t length;
        bool myri;
        const char* error;
    } cases[] = {
        {65536, false, "int too big to convert"},
        {-1, false, "can't convert negative int to unsigned"},
        {65528, true, "int too big to convert"},
        {-9, true, "can't convert negative int to unsigned"},
        {INT64_MAX, false, "int too big to convert"},
        {INT64_MAX, true, "int too big to convert"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(errorOf<OverflowError>([&] {
                      if (c.myri) CaptureTaskMyri(kBoard, c.length, 1, q);
                      else CaptureTask(kBoard, c.length, 1, q);
                  }),
                  c.error);
    }
}

TYPED_TEST(TaskTable, FillsInOrderThenLetsGo) {
    typename TestFixture::Table table;
    auto q = std::make_shared<TokenQueue>(3);
    auto t = this->task(70, 3, q);
    ASSERT_TRUE(table.registry(t));
    for (std::uint8_t i = 1; i <= 4; ++i) table.process(this->reply(70, i));
    EXPECT_EQ(q->size(), 3);
    EXPECT_EQ(t->get_size(), 3);
    const auto got = t->get_cache();
    ASSERT_EQ(got.size(), 3u);
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], Bytes(70, i + 1));  // the fourth reached nobody
    EXPECT_TRUE(t->is_terminated());
    EXPECT_TRUE(table.registry(this->task(70, 1)));  // the full task's entry was emptied
}

TYPED_TEST(TaskTable, CollectedEarlyTakesNoMore) {
    typename TestFixture::Table table;
    auto t = this->task(70, 3);
    ASSERT_TRUE(table.registry(t));
    auto second = this->task(70, 1);
    EXPECT_FALSE(table.registry(second));  // a live task holds the key
    table.process(this->reply(70, 1));
    table.process(this->reply(70, 2));
    EXPECT_EQ(t->get_cache().size(), 2u);
    table.process(this->reply(70, 3));
    EXPECT_EQ(t->get_size(), 2);
    EXPECT_EQ(t->get_cache().size(), 2u);
    EXPECT_EQ(second->get_size(), 0);  // the refused task never sees a frame
    EXPECT_TRUE(table.registry(this->task(70, 1)));
}

TYPED_TEST(TaskTable, OnlyTheKeyMattersToABareTable) {
    using F = TypeParam;
    struct Case {
        const char* what;
        Bytes frame;
        std::optional<Bytes> payload;
    };
    Bytes longer = this->reply(10, 7);
    longer.insert(longer.end(), 30, 0xEE);  // fill bytes travel with the payload
    Bytes tail(longer.begin() + F::kOffset, longer.end());
    const Bytes exact = F::frame(kHost, kBoard, 10, {});
    std::vector<Case> cases = {
        {"matching", this->reply(10, 7), Bytes(10, 7)},
        {"with fill", longer, tail},
        {"key only", exact, Bytes{}},
        {"one byte short of a key", Bytes(exact.begin(), exact.end() - (F::kOffset == 14 ? 1 : 3)), std::nullopt},
        {"other length", this->reply(11, 7), std::nullopt},
        {"other sender", this->reply(10, 7, kOther), std::nullopt},
        {"to anyone", this->reply(10, 7, kBoard, kOther), Bytes(10, 7)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        typename TestFixture::Table table;
        auto t = this->task(10, 1);
        ASSERT_TRUE(table.registry(t));
        table.process(c.frame);
        const auto got = t->get_cache();
        if (c.payload) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], *c.payload);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
}

TYPED_TEST(TaskTable, TaskWithoutSlotsRefusesPayload) {
    typename TestFixture::Table table;
    auto t = this->task(10, 0);
    ASSERT_TRUE(table.registry(t));
    EXPECT_EQ(errorOf<IndexError>([&] { table.process(this->reply(10, 1)); }), "list assignment index out of range");
    EXPECT_EQ(t->get_size(), 0);
    // A link's request for nothing leaves kept replies alone.
    typename TestFixture::Table kept;
    kept.configure({.host = kHost, .board = kBoard}, {});
    kept.process(this->reply(10, 1));
    EXPECT_TRUE(kept.registry(this->task(10, 0)));
    EXPECT_EQ(kept.unclaimed(), 1u);
}

// A link's table takes frames to the host from the board, and in relay mode the
// replies that the transit node relays from this board (not from another board
// behind the same node). The second back end takes only whole IPv4/UDP datagrams.
TYPED_TEST(TaskTable, LinkTableTakesOnlyFramesForTheHostFromTheBoard) {
    using F = TypeParam;
    const bool myri = F::kOffset == 42;
    struct Case {
        const char* what;
        Bytes frame;
        bool relay, taken;
    };
    Bytes notIpv4 = this->reply(10, 1);
    Bytes withOptions = this->reply(10, 1);
    Bytes notUdp = this->reply(10, 1);
    Bytes laterFragment = this->reply(10, 1);
    Bytes firstFragment = this->reply(10, 1);
    Bytes unfragmented = this->reply(10, 1);
    if (myri) {
        notIpv4[13] = 0x06;
        withOptions[14] = 0x46;
        notUdp[23] = 6;
        laterFragment[21] = 0xB9;  // offset 185 x 8 bytes: bytes 34-41 are data, not a UDP header
        firstFragment[20] = 0x20;  // more fragments follow: not the whole datagram
        unfragmented[20] = 0x40;   // "don't fragment" is a whole datagram
    }
    std::vector<Case> cases = {
        {"to the host", this->reply(10, 1), false, true},
        {"broadcast", this->reply(10, 1, kBoard, kBroadcast), false, true},
        {"to another host", this->reply(10, 1, kBoard, kOther), false, false},
        {"from a stranger", this->reply(10, 1, kOther), false, false},
        {"from the transit node, not relaying", this->reply(10, 1, kNode), false, false},
        {"relayed, not relaying", relayedReply(kHost, kNode, kHost, kBoard, 10), false, false},
        {"relayed from the board", relayedReply(kHost, kNode, kHost, kBoard, 10), true, !myri},
        {"relayed by broadcast", relayedReply(kBroadcast, kNode, kHost, kBoard, 10), true, !myri},
        {"relayed from another board", relayedReply(kHost, kNode, kHost, kOther, 10), true, false},
        {"relayed to another host", relayedReply(kHost, kNode, kOther, kBoard, 10), true, false},
        {"relayed without the tag", relayedReply(kHost, kNode, kHost, kBoard, 10, "XLAY"), true, false},
        {"plain frame of the transit node, relaying", this->reply(44, 1, kNode), true, false},
        {"not IPv4", notIpv4, false, !myri},
        {"IPv4 options", withOptions, false, !myri},
        {"not UDP", notUdp, false, !myri},
        {"later fragment", laterFragment, false, !myri},
        {"first fragment", firstFragment, false, !myri},
        {"don't fragment", unfragmented, false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        typename TestFixture::Table table;
        table.configure({.host = kHost, .board = kBoard}, {.seconds = 1, .frames = 0});
        if (c.relay) table.set_relay(kNode);
        auto t = this->task(10, 1);
        auto fromNode = std::make_shared<typename TestFixture::Task>(kNode, 44, 1, std::make_shared<TokenQueue>(1));
        ASSERT_TRUE(table.registry(t));
        ASSERT_TRUE(table.registry(fromNode));
        table.process(c.frame);
        EXPECT_EQ(t->get_size() + fromNode->get_size(), c.taken ? 1 : 0);
    }
    // A request that holds the node takes only this board's relayed replies too.
    typename TestFixture::Table table;
    table.configure({.host = kHost, .board = kBoard}, {.seconds = 1, .frames = 0});
    auto hold = table.hold_relay(kNode);
    auto fromNode = std::make_shared<typename TestFixture::Task>(kNode, 44, 2, std::make_shared<TokenQueue>(2));
    ASSERT_TRUE(table.registry(fromNode));
    table.process(relayedReply(kHost, kNode, kHost, kOther, 10));
    table.process(relayedReply(kHost, kNode, kHost, kBoard, 10));
    EXPECT_EQ(fromNode->get_size(), myri ? 0 : 1);
}

TYPED_TEST(TaskTable, RepliesBeforeTheirRequestAreKeptBoundedInAgeCountAndBytes) {
    typename TestFixture::Table table;
    table.configure({.host = kHost, .board = kBoard}, {.seconds = 60, .frames = 3});
    for (std::uint8_t i = 1; i <= 5; ++i) table.process(this->reply(10, i));
    table.process(this->reply(20, 9));  // at most three kept, the oldest dropped first
    EXPECT_EQ(table.unclaimed(), 3u);
    auto t = this->task(10, 5);
    ASSERT_TRUE(table.registry(t));
    table.process(this->reply(10, 6));
    const auto got = t->get_cache();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], Bytes(10, 4));
    EXPECT_EQ(got[1], Bytes(10, 5));
    EXPECT_EQ(got[2], Bytes(10, 6));
    auto other = this->task(20, 1);
    ASSERT_TRUE(table.registry(other));  // full at once: taken from what was kept
    EXPECT_EQ(other->get_cache(), std::vector<Bytes>{Bytes(20, 9)});

    // A full request leaves the rest for the next one; too old is gone.
    typename TestFixture::Table aged;
    constexpr double kAge = 0.5;  // long enough that a loaded machine still asks in time
    aged.configure({.host = kHost, .board = kBoard}, {.seconds = kAge, .frames = 100});
    for (std::uint8_t i = 1; i <= 3; ++i) aged.process(this->reply(10, i));
    auto one = this->task(10, 1);
    ASSERT_TRUE(aged.registry(one));
    EXPECT_EQ(one->get_cache(), std::vector<Bytes>{Bytes(10, 1)});
    EXPECT_EQ(aged.unclaimed(), 2u);
    std::this_thread::sleep_for(std::chrono::duration<double>(kAge + 0.1));
    EXPECT_EQ(aged.unclaimed(), 0u);
    auto late = this->task(10, 1);
    ASSERT_TRUE(aged.registry(late));
    EXPECT_EQ(late->get_size(), 0);

    // Bytes are bounded too: the oldest go to make room, and a frame larger
    // than the whole bound is not kept at all.
    const std::size_t small = this->reply(10, 1).size();
    typename TestFixture::Table sized;
    sized.configure({.host = kHost, .board = kBoard},
                    {.seconds = 60, .frames = 100, .bytes = static_cast<std::int64_t>(3 * small)});
    for (std::uint8_t i = 1; i <= 5; ++i) sized.process(this->reply(10, i));
    EXPECT_EQ(sized.unclaimed(), 3u);
    EXPECT_EQ(sized.unclaimed_bytes(), 3 * small);
    sized.process(this->reply(static_cast<std::uint16_t>(10 + small), 6));  // twice a small one: two make room
    EXPECT_EQ(sized.unclaimed(), 2u);
    EXPECT_EQ(sized.unclaimed_bytes(), 3 * small);
    sized.process(this->reply(static_cast<std::uint16_t>(10 + 3 * small), 7));  // larger than the bound
    EXPECT_EQ(sized.unclaimed(), 2u);
    auto five = this->task(10, 5);
    ASSERT_TRUE(sized.registry(five));
    EXPECT_EQ(five->get_cache(), std::vector<Bytes>{Bytes(10, 5)});
    EXPECT_EQ(sized.unclaimed_bytes(), 2 * small);
}

TYPED_TEST(TaskTable, DiscardDropsOnlyTheKeptFramesOfItsKey) {
    typename TestFixture::Table table;
    table.configure({.host = kHost, .board = kBoard}, {.seconds = 60, .frames = 100});
    table.process(this->reply(10, 1));
    table.process(this->reply(20, 2));              // another kind
    table.process(this->reply(10, 3, kOther));      // another sender
    table.process(this->reply(10, 4));
    auto waiting = this->task(30, 2);
    ASSERT_TRUE(table.registry(waiting));
    table.process(this->reply(30, 5));              // an installed request's reply is its own
    EXPECT_EQ(table.discard(kBoard, 10), 2u);
    EXPECT_EQ(table.discard(kBoard, 10), 0u);
    EXPECT_EQ(table.discard(kBoard, 30), 0u);
    EXPECT_EQ(table.discard(kBoard, 70000), 0u) << "no frame carries that length";
    EXPECT_EQ(table.discard(kBoard, INT64_MAX), 0u) << "no frame carries that length";
    EXPECT_EQ(waiting->get_cache(), std::vector<Bytes>{Bytes(30, 5)});
    auto later = this->task(10, 1);
    ASSERT_TRUE(table.registry(later));
    EXPECT_EQ(later->get_size(), 0) << "nothing of the dropped kind is left";
    auto other = this->task(20, 1);
    ASSERT_TRUE(table.registry(other));
    EXPECT_EQ(other->get_cache(), std::vector<Bytes>{Bytes(20, 2)}) << "another kind stays kept";
}

TYPED_TEST(TaskTable, DiscardGivesBackTheRoomOfWhatItDrops) {
    // The byte bound holds three frames; after three are discarded, three more fit.
    const std::size_t small = this->reply(10, 1).size();
    typename TestFixture::Table table;
    table.configure({.host = kHost, .board = kBoard},
                    {.seconds = 60, .frames = 100, .bytes = static_cast<std::int64_t>(3 * small)});
    for (std::uint8_t i = 1; i <= 3; ++i) table.process(this->reply(10, i));
    ASSERT_EQ(table.discard(kBoard, 10), 3u);
    EXPECT_EQ(table.unclaimed_bytes(), 0u);
    for (std::uint8_t i = 4; i <= 6; ++i) table.process(this->reply(10, i));
    EXPECT_EQ(table.unclaimed(), 3u) << "no kept frame goes to make room for dropped ones";
    EXPECT_EQ(table.unclaimed_bytes(), 3 * small);
}

TYPED_TEST(TaskTable, FailureWakesWaitersAndRefusesNewRequests) {
    typename TestFixture::Table table;
    auto q = std::make_shared<TokenQueue>(3);
    auto t = this->task(10, 3, q);
    ASSERT_TRUE(table.registry(t));
    table.process(this->reply(10, 1));
    std::atomic<std::int64_t> taken{-1};
    std::jthread waiter([&] {
        std::int64_t n = 0;
        for (std::int64_t k; (k = q->take(3 - n, 30.0)) > 0;) n += k;
        taken = n;
    });
    table.fail("capture on x ended: gone");
    waiter.join();
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(errorOf<ConnectionError>([&] { table.registry(this->task(10, 1)); }), "capture on x ended: gone");
    EXPECT_EQ(table.failure(), "capture on x ended: gone");
}

TYPED_TEST(TaskTable, ConcurrentRequestsEachGetTheirOwnReplies) {
    // Callers register, wait and collect while the capture thread feeds frames;
    // every payload is counted exactly once and one key has one winner.
    typename TestFixture::Table table;
    constexpr int kKinds = 8, kRounds = 40;
    std::atomic<int> wins{0};
    std::vector<std::jthread> callers;
    std::atomic<bool> go{false};
    for (int k = 0; k < kKinds; ++k)
        callers.emplace_back([&, k] {
            while (!go) std::this_thread::yield();
            for (int r = 0; r < kRounds; ++r) {
                auto q = std::make_shared<TokenQueue>(2);
                auto t = this->task(100 + k, 2, q);
                if (!table.registry(t)) continue;
                std::int64_t n = 0;
                for (std::int64_t got; n < 2 && (got = q->take(2 - n, 0.2)) > 0;) n += got;
                const auto payloads = t->get_cache();
                EXPECT_EQ(static_cast<std::int64_t>(payloads.size()), t->get_size());
                EXPECT_GE(static_cast<std::int64_t>(payloads.size()), n);
                for (const auto& p : payloads) EXPECT_EQ(p.size(), static_cast<std::size_t>(100 + k));
            }
        });
    std::jthread rival([&] {
        while (!go) std::this_thread::yield();
        for (int r = 0; r < 200; ++r)
            if (table.registry(this->task(999, 1))) ++wins;
    });
    go = true;
    for (int i = 0; i < 4000; ++i) table.process(this->reply(static_cast<std::uint16_t>(100 + i % kKinds), 1));
    callers.clear();
    rival.join();
    EXPECT_EQ(wins, 1);  // nothing collected the first, so no later one got in
}

TEST(TokenQueue, WaitsAsAskedAndCountsTokens) {
    TokenQueue q(2);
    EXPECT_FALSE(q.get(0.0));
    EXPECT_FALSE(q.get(-1.0));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.get(0.05));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    q.put();
    q.put();
    EXPECT_EQ(q.take(5, 0.0), 2);
    std::jthread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        q.put();
    });
    EXPECT_TRUE(q.get(std::nullopt));
}

TEST(TokenQueue, AwaitRestartsItsTimeOutOnEveryToken) {
    // Four tokens 0.5 s apart take 2 s in all, longer than the 1.5 s time-out,
    // which each token restarts: the wait ends at the last token. The tokens
    // are put at fixed times from the start, so that a late one does not make
    // the next later still; a gap stays below the time-out unless a put is
    // held up for a whole second.
    using Clock = std::chrono::steady_clock;
    constexpr auto kGap = std::chrono::milliseconds(500);
    constexpr double kTimeOut = 1.5;
    TokenQueue q(4);
    Clock::time_point lastPut;
    const auto t0 = Clock::now();
    std::jthread producer([&] {
        for (int i = 1; i <= 4; ++i) {
            std::this_thread::sleep_until(t0 + i * kGap);
            lastPut = Clock::now();
            q.put();
        }
    });
    EXPECT_EQ(q.await(4, kTimeOut), 4);
    const auto back = Clock::now();
    producer.join();
    EXPECT_GE(back - t0, 4 * kGap);  // longer than one time-out in all
    // Back at the last token, not a time-out after it.
    EXPECT_LT(back - lastPut, std::chrono::duration<double>(kTimeOut));
    // Two of three, then a whole time-out without a token.
    q.put();
    q.put();
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(q.await(3, 0.05), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(50));
    EXPECT_EQ(q.await(3, -1.0), 0);
    q.shut();
    EXPECT_EQ(q.await(3, std::nullopt), 0);
}

}  // namespace
