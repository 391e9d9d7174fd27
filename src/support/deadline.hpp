#pragma once
// Deadlines made from a caller's time-out. The steady clock counts
// nanoseconds in 64 bits, about 292 years from its start; a time-out that
// reaches past that (an infinite one included) becomes the deadline that
// never comes, so the wait lasts until something else ends it (close()),
// and no sum overflows on the way. Every deadline built from a time-out a
// caller, a setting or a peer gave goes through here.
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>

namespace selka::support {

using DeadlineClock = std::chrono::steady_clock;
using Deadline = DeadlineClock::time_point;

/// The deadline that never comes: a wait until it ends only when woken.
inline constexpr Deadline kNever = Deadline::max();

namespace detail {
/// `from` plus `ticks` clock ticks, saturated (see deadlineAfter).
Deadline addTicks(Deadline from, long double ticks);
/// The ValueError of a time-out that is negative or NaN.
[[noreturn]] void refuseTimeout(double seconds, std::string_view what);
}  // namespace detail

/// `from` plus `span`, saturated at the clock's ends: a span past the last
/// time the clock holds (an infinite one included) gives kNever; a negative
/// one a time already past, never earlier than the clock's start (so that
/// `deadline - now()` stays in range). ValueError "Invalid value NaN (not a
/// number)" for a NaN span. Also adds a grace to a deadline that may be kNever.
template <class Rep, class Period>
Deadline deadlineAfter(Deadline from, std::chrono::duration<Rep, Period> span) {
    return detail::addTicks(from, std::chrono::duration<long double, DeadlineClock::period>(span).count());
}
/// deadlineAfter for a span in seconds.
Deadline deadlineAfter(Deadline from, double seconds);

/// A caller's time-out of `seconds` checked, then made the deadline that
/// far from now (saturated as deadlineAfter). ValueError "'<what>' must be a
/// non-negative number" for a negative time-out, and the NaN error for NaN,
/// where no rule of the call gives either a meaning.
Deadline deadlineIn(double seconds, std::string_view what = "timeout");
template <class Rep, class Period>
Deadline deadlineIn(std::chrono::duration<Rep, Period> span, std::string_view what = "timeout") {
    if (!(span >= span.zero())) detail::refuseTimeout(std::chrono::duration<double>(span).count(), what);
    return deadlineAfter(DeadlineClock::now(), span);
}

/// `seconds` as a span of type D, rounded up to D's unit and saturated at
/// D's ends (an infinite span gives D::max()). ValueError for NaN.
template <class D>
D spanOf(double seconds) {
    const long double units = std::ceil(static_cast<long double>(seconds) * D::period::den / D::period::num);
    if (std::isnan(units)) detail::refuseTimeout(seconds, "");
    using Rep = typename D::rep;
    if (units >= static_cast<long double>(std::numeric_limits<Rep>::max())) return D::max();
    if (units <= static_cast<long double>(std::numeric_limits<Rep>::lowest())) return D::min();
    return D(static_cast<Rep>(units));
}
/// spanOf for a caller's time-out, refused as deadlineIn refuses it.
template <class D>
D timeoutSpan(double seconds, std::string_view what = "timeout") {
    if (!(seconds >= 0)) detail::refuseTimeout(seconds, what);
    return spanOf<D>(seconds);
}

/// What is left until `deadline` in whole milliseconds, rounded up: 0 once it
/// has passed, at most `cap` (a wait of the deadline kNever is a series of
/// waits of `cap` each).
std::chrono::milliseconds leftUntil(Deadline deadline, std::chrono::milliseconds cap);

}  // namespace selka::support
