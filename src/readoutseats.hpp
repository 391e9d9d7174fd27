#pragma once
// Readout seats: the board demodulates each channel in a fixed number of
// hardware windows (seats). The readout windows of a channel are laid on the
// integer grid of nanoseconds after the trigger, each covering the positions
// start .. start + width inclusive; a seat is a maximal run of covered
// positions, so windows that overlap or touch share one. A seat is stored as
// (first position, last position - first position).
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "adc/adc_settings.hpp"
#include "support/ndarray.hpp"

namespace selka {

/// One readout window on the grid: it covers start .. start + width (width >= 0).
struct ReadoutSpan {
    std::int64_t start = 0;
    std::int64_t width = 0;
};

/// The seats of one channel and the seat of each of its readout windows.
struct ChannelSeats {
    /// The seats in time order, (start, length).
    adc::DmoSettings seats;
    /// seatOf[i]: the number of the seat that holds readout window i.
    std::vector<std::int64_t> seatOf;
};

/// Gap in front of every filler seat, and a filler seat's length (grid positions).
inline constexpr std::int64_t kFillerMargin = 80;
inline constexpr std::int64_t kFillerWidth = 20;

/// Packs the windows of one channel into seats, numbered 0, 1, ... in time
/// order. Every width must be >= 0 (callers refuse the others).
ChannelSeats packSeats(std::span<const ReadoutSpan> windows);

/// Appends filler seats until `seats` holds `win_count` of them: filler w sits
/// kFillerMargin × (w + 1) + kFillerWidth × w after the end (start + length)
/// of the seat before it and is kFillerWidth long, so behind a last real seat
/// (s, l) they start at s + l + 80, s + l + 280, s + l + 580, ... An empty list
/// stays empty.
void fillSeats(adc::DmoSettings& seats, std::int64_t win_count);

/// Row 0 + j × row 1 of each 2 × M block (at least two rows and two axes;
/// else IndexError), block k written down column k of `out` (M rows, at least
/// as many columns as blocks). The blocks are read through their strides, so
/// views into a capture's result need no copy; a tile of triggers at a time,
/// each block's stretch of it in one run.
void complexColumns(std::span<const support::NDArray<double>> blocks,
                    support::NDArray<std::complex<double>>& out);

}  // namespace selka
