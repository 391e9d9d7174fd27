/*
 * Lays out the demodulation windows of one channel. packSeats sorts the readout windows by start,
 * merges overlapping or touching ones into seats, and records which seat each window landed in.
 * fillSeats then pads a seat list with evenly spaced filler seats up to a fixed count.
 * complexColumns separately turns 2-row I/Q blocks into complex columns of an output array,
 * walking every array through its strides.
 */
#include "readoutseats.hpp"

#include <algorithm>
#include <numeric>
#include <span>

#include <fmt/format.h>

#include "support/errors.hpp"

namespace selka {

// Worked example: windows (0,10), (11,5) and (30,2). The second starts at 11, which is last + 1,
// so it joins the first and last becomes 16; the third starts at 30, past 17, so it closes seat
// (0,16). The result is seats (0,16) and (30,2), with seatOf {0, 0, 1}.
ChannelSeats packSeats(std::span<const ReadoutSpan> windows) {
    ChannelSeats out;
    const std::size_t n = windows.size();
    out.seatOf.assign(n, 0);
    if (n == 0) return out;
    // Window order by start; a channel carries few windows, so insertion sort.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    for (std::size_t i = 1; i < n; ++i) {
        const std::size_t w = order[i];
        std::size_t j = i;
        // The comparison is strict, so windows with equal starts keep their input order.
        for (; j > 0 && windows[order[j - 1]].start > windows[w].start; --j) order[j] = order[j - 1];
        order[j] = w;
    }
    out.seats.reserve(n);
    std::int64_t first = windows[order[0]].start;
    std::int64_t last = first + windows[order[0]].width;
    std::int64_t seat = 0;
    out.seatOf[order[0]] = 0;
    for (std::size_t i = 1; i < n; ++i) {
        const ReadoutSpan& w = windows[order[i]];
        // A window starting exactly at last + 1 leaves no uncovered position between the two, so
        // it still joins the open seat.
        if (w.start > last + 1) {  // an uncovered position closes the seat
            out.seats.emplace_back(static_cast<double>(first), static_cast<double>(last - first));
            ++seat;
            first = w.start;
            last = w.start + w.width;
        } else {
            last = std::max(last, w.start + w.width);
        }
        out.seatOf[order[i]] = seat;
    }
    // The seat still open after the loop is closed here; the early return guarantees at least one
    // window.
    out.seats.emplace_back(static_cast<double>(first), static_cast<double>(last - first));
    return out;
}

void fillSeats(adc::DmoSettings& seats, std::int64_t win_count) {
    if (seats.empty()) return;
    // When win_count is not above the current size, fillers is zero or negative, the loop does
    // nothing, and no seats are removed.
    const std::int64_t fillers = win_count - static_cast<std::int64_t>(seats.size());
    for (std::int64_t w = 0; w < fillers; ++w) {
        const auto [start, length] = seats.back();
        // back() is the filler just added once w is at least 1. From a real seat (100,10), w=0
        // starts at 110+80=190; w=1 starts at 190+20+160+20=390, which is 110+280.
        seats.emplace_back(start + length + static_cast<double>(kFillerMargin * (w + 1) + kFillerWidth * w),
                           static_cast<double>(kFillerWidth));
    }
}

void complexColumns(std::span<const support::NDArray<double>> blocks,
                    support::NDArray<std::complex<double>>& out) {
    struct Source {
        const double* re;
        std::ptrdiff_t im, step;
    };
    std::vector<Source> from;
    from.reserve(blocks.size());
    for (const auto& iq : blocks) {
        // Both checks run for every block before anything is written, so a bad block leaves `out`
        // untouched.
        if (iq.ndim() < 2) throw IndexError("tuple index out of range");
        if (iq.shape()[0] < 2)
            throw IndexError(fmt::format("index 1 is out of bounds for axis 0 with size {}", iq.shape()[0]));
        // `im` is the axis-0 stride (row 0 to row 1 of one trigger) and `step` is the axis-1
        // stride (the next trigger); both are used as element counts on a double pointer.
        from.push_back({iq.data(), iq.strides()[0], iq.strides()[1]});
    }
    const std::ptrdiff_t rows = out.shape()[0];
    // For a 1-D `out`, `across` is 0, so every block writes the same column and later blocks
    // overwrite earlier ones.
    const std::ptrdiff_t down = out.strides()[0], across = out.ndim() > 1 ? out.strides()[1] : 0;
    // Triggers a tile at a time: each block's values for the tile are read in
    // one run, while the tile's output rows stay in the first cache level.
    constexpr std::ptrdiff_t kTile = 32;
    // The trigger count comes from `out`; the blocks are not checked against it.
    for (std::ptrdiff_t t0 = 0; t0 < rows; t0 += kTile) {
        const std::ptrdiff_t t1 = std::min(rows, t0 + kTile);
        for (std::size_t k = 0; k < from.size(); ++k) {
            const Source& s = from[k];
            std::complex<double>* col = out.data() + static_cast<std::ptrdiff_t>(k) * across;
            for (std::ptrdiff_t t = t0; t < t1; ++t) {
                const double* at = s.re + t * s.step;
                col[t * down] = {at[0], at[s.im]};
            }
        }
    }
}

}  // namespace selka
