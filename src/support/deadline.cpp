/*
 * Turns time-outs into steady-clock deadlines without overflow: addTicks does the sum in long
 * double, maps anything at or past the clock's largest count to kNever and clamps the low end.
 * deadlineIn refuses negative and NaN time-outs before adding, and leftUntil turns a deadline back
 * into a bounded wait.
 */
#include "support/deadline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "support/errors.hpp"

namespace selka::support {

namespace {
[[noreturn]] void refuseNaN() { throw ValueError("Invalid value NaN (not a number)"); }
}  // namespace

Deadline detail::addTicks(Deadline from, long double ticks) {
    if (std::isnan(ticks)) refuseNaN();
    using Rep = DeadlineClock::rep;
    static_assert(std::numeric_limits<long double>::digits >= std::numeric_limits<Rep>::digits,
                  "the sum is worked out exactly in long double");
    const Rep start = from.time_since_epoch().count();
    const long double sum = static_cast<long double>(start) + ticks;
    // An infinite tick count or any sum reaching the largest count yields kNever here, before the
    // cast below could overflow.
    if (sum >= static_cast<long double>(std::numeric_limits<Rep>::max())) return kNever;
    // Not before the clock's start (nor before `from`, were that earlier):
    // what is left until such a deadline is still a count the clock holds.
    const long double earliest = static_cast<long double>(std::min<Rep>(start, 0));
    // Example: from at count 5 plus -10 ticks gives sum -5, earliest min(5, 0) = 0, so the
    // deadline is count 0.
    return Deadline(DeadlineClock::duration(static_cast<Rep>(std::max(sum, earliest))));
}

void detail::refuseTimeout(double seconds, std::string_view what) {
    if (std::isnan(seconds)) refuseNaN();
    throw ValueError(fmt::format("'{}' must be a non-negative number", what));
}

Deadline deadlineAfter(Deadline from, double seconds) {
    return deadlineAfter(from, std::chrono::duration<double>(seconds));
}

Deadline deadlineIn(double seconds, std::string_view what) {
    // Written as !(seconds >= 0) so NaN fails too; refuseTimeout then picks the NaN message.
    if (!(seconds >= 0)) detail::refuseTimeout(seconds, what);
    return deadlineAfter(DeadlineClock::now(), seconds);
}

std::chrono::milliseconds leftUntil(Deadline deadline, std::chrono::milliseconds cap) {
    const auto now = DeadlineClock::now();
    // Rounding up keeps a wait from ending just short of the deadline: 1.2 ms left becomes 2 ms.
    if (deadline <= now) return std::chrono::milliseconds::zero();
    return std::min(cap, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
}

}  // namespace selka::support
