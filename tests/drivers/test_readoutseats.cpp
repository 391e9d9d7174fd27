// Seat packing of readout windows, checked against a literal scan of the grid
// position by position (the way the board's seats are defined) on generated
// layouts, and the filler seats behind the last real seat.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "readoutseats.hpp"

using namespace selka;

namespace {

// The scan and its coverage table stop here, so a seat is recorded only when an uncovered position
// at or before kScanEnd - 1 follows it; the last chosen case ends at 1999998 and is closed by
// 1999999.
constexpr std::int64_t kScanEnd = 2000000;

// The scan's result in the shape packSeats gives: seats as (start, width) pairs, and for each
// window index the number of the seat holding it.
struct Scanned {
    adc::DmoSettings seats;
    std::map<std::int64_t, std::int64_t> seatOf;
};

// Walks every grid position from the earliest start to kScanEnd - 1: an
// uncovered position closes the open seat, a covered one opens or extends it
// and gives its windows the number of seats closed so far.
Scanned literalScan(const std::vector<ReadoutSpan>& windows) {
    Scanned out;
    if (windows.empty()) return out;
    std::int64_t firstwin = windows[0].start;
    for (const auto& w : windows) firstwin = std::min(firstwin, w.start);
    // One bitmask per grid position from the earliest start, with bit i set when window i covers
    // it, so at most 32 windows fit; the layouts here use at most 16.
    std::vector<std::uint32_t> covered(static_cast<std::size_t>(kScanEnd - firstwin), 0);
    // A window covers start through start + width inclusive, so {0, 10} and {11, 5} cover 0 to 16
    // with no gap and become one seat of width 16.
    for (std::size_t i = 0; i < windows.size(); ++i)
        for (std::int64_t p = windows[i].start; p <= windows[i].start + windows[i].width; ++p)
            covered[static_cast<std::size_t>(p - firstwin)] |= 1u << i;
    std::int64_t window_start = firstwin, nwin = 0;
    // flag is true while a seat is open; the first scanned position is always covered, so a seat
    // opens there.
    bool flag = true;
    for (std::int64_t winpt = firstwin; winpt < kScanEnd; ++winpt) {
        const std::uint32_t here = covered[static_cast<std::size_t>(winpt - firstwin)];
        if (here == 0) {
            // Width is the last covered position minus the first: windows {100, 512} and {500,
            // 256} cover 100 to 756, giving the seat {100, 656}.
            const std::int64_t window_end = winpt - 1;
            if (flag) {
                ++nwin;
                out.seats.emplace_back(static_cast<double>(window_start),
                                       static_cast<double>(window_end - window_start));
            }
            flag = false;
            // Reset so that the next covered position becomes the new seat's start through the min
            // below.
            window_start = kScanEnd;
        } else {
            window_start = std::min(winpt, window_start);
            flag = true;
            for (std::size_t i = 0; i < windows.size(); ++i)
                if (here >> i & 1u) out.seatOf[static_cast<std::int64_t>(i)] = nwin;
        }
    }
    return out;
}

void expectSameAsScan(const std::vector<ReadoutSpan>& windows) {
    const Scanned want = literalScan(windows);
    const ChannelSeats got = packSeats(windows);
    EXPECT_EQ(got.seats, want.seats);
    // Every window must have a seat number in both results, and .at fails if the scan gave none.
    ASSERT_EQ(got.seatOf.size(), windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i)
        EXPECT_EQ(got.seatOf[i], want.seatOf.at(static_cast<std::int64_t>(i))) << "window " << i;
}

TEST(ReadoutSeats, ChosenLayoutsAgreeWithTheScan) {
    struct Case {
        const char* what;
        std::vector<ReadoutSpan> windows;
        adc::DmoSettings seats;
        std::vector<std::int64_t> seatOf;
    };
    // Traced by hand: given out of order, {0, 10} and {5, 2} form seat 0 and {300, 10} seat 1;
    // with negative starts, -50 to -40 and -39 touch and make {-50, 11}.
    const Case cases[] = {
        {"overlapping windows share a seat, a gap makes two",
         {{100, 512}, {500, 256}, {1500, 256}},
         {{100, 656}, {1500, 256}},
         {0, 0, 1}},
        {"touching windows share a seat", {{0, 10}, {11, 5}}, {{0, 16}}, {0, 0}},
        {"one uncovered position separates", {{0, 10}, {12, 5}}, {{0, 10}, {12, 5}}, {0, 1}},
        {"windows given out of time order", {{300, 10}, {0, 10}, {5, 2}}, {{0, 10}, {300, 10}}, {1, 0, 0}},
        {"a window inside another", {{0, 100}, {10, 5}, {101, 0}}, {{0, 101}}, {0, 0, 0}},
        {"a window of width 0 covers one position", {{7, 0}}, {{7, 0}}, {0}},
        {"negative starts", {{-50, 10}, {-39, 0}}, {{-50, 11}}, {0, 0}},
        {"the last position before the scan end", {{1999990, 8}}, {{1999990, 8}}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChannelSeats got = packSeats(c.windows);
        EXPECT_EQ(got.seats, c.seats);
        EXPECT_EQ(got.seatOf, c.seatOf);
        expectSameAsScan(c.windows);
    }
    // No windows give no seats.
    EXPECT_TRUE(packSeats({}).seats.empty());
}

TEST(ReadoutSeats, GeneratedLayoutsAgreeWithTheScan) {
    // A fixed seed, so every run sees the same 60 layouts.
    std::mt19937_64 rng(20261214);
    for (int layout = 0; layout < 60; ++layout) {
        SCOPED_TRACE(layout);
        const int n = 1 + static_cast<int>(rng() % 16);
        // Dense layouts of short windows: gaps of 0, 1 and 2 positions all occur.
        const std::int64_t span = 10 + static_cast<std::int64_t>(rng() % 200);
        std::vector<ReadoutSpan> windows;
        for (int i = 0; i < n; ++i)
            windows.push_back({static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span)) - 20,
                               static_cast<std::int64_t>(rng() % 12)});
        expectSameAsScan(windows);
    }
}

TEST(ReadoutSeats, FillerSeatsBehindTheLastRealSeat) {
    struct Case {
        const char* what;
        adc::DmoSettings seats;
        std::int64_t win_count;
        adc::DmoSettings want;
    };
    // Fillers are 20 wide: after {100, 656}, which ends at 756, they start at 836, 1036 and 1336,
    // and after {1500, 256} at 1836 and 2036. A list that already has win_count seats or more, or
    // has none, is left unchanged.
    const Case cases[] = {
        {"three fillers behind one seat", {{100, 656}}, 4, {{100, 656}, {836, 20}, {1036, 20}, {1336, 20}}},
        {"worked layout", {{100, 656}, {1500, 256}}, 4, {{100, 656}, {1500, 256}, {1836, 20}, {2036, 20}}},
        {"already full", {{0, 5}, {10, 5}}, 2, {{0, 5}, {10, 5}}},
        {"more seats than asked", {{0, 5}, {10, 5}}, 1, {{0, 5}, {10, 5}}},
        {"no seat gets no filler", {}, 4, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        adc::DmoSettings seats = c.seats;
        fillSeats(seats, c.win_count);
        EXPECT_EQ(seats, c.want);
    }
}

}  // namespace
