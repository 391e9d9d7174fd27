#pragma once
// vornfilter: design of the AWG output-path correction filters from a measured
// step response. The step response is modelled as (A + B*exp(-t/tao)) for
// t >= 0; exp_fit fits the model, iir_coe_cal turns it into the first-order
// IIR section that corrects it, the two simulations run that section, and
// fir_coe_cal designs the FIR taps by regularised least squares. Nothing is
// kept between calls and nothing is logged; any thread may call.
//
// IIR sections (b0, b1, a1) follow y[n] = b0*x[n] + b1*x[n-1] + a1*y[n-1]
// (the feedback term added), as the board's IIR load takes them.
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "support/errors.hpp"

namespace selka::filter {

/// The linear-algebra error of a singular matrix ("Singular matrix").
class LinAlgError : public ValueError {
public:
    using ValueError::ValueError;
};

class vornfilter {
public:
    virtual ~vornfilter() = default;

    /// The step-response model at each time of `x`: (A + B*exp(-x/tao)) * H(x),
    /// H the unit step with H(0) = 1. The one operation a derived class may
    /// replace; exp_fit fits through it.
    virtual std::vector<double> func_exp(std::span<const double> x, double A, double B, double tao) const;
    /// The model at one time.
    double func_exp(double x, double A, double B, double tao) const;

    /// The IIR section (b0, b1, a1) that corrects the model (A, B, tao) at
    /// sampling period `Ts` (bilinear transform of A*(tao*s + 1)/((A + B)*tao*s + A)).
    /// ZeroDivisionError "float division by zero" when A*(2*tao + Ts) + 2*B*tao is 0.
    std::tuple<double, double, double> iir_coe_cal(double A, double B, double tao, double Ts) const;

    /// Fits (A, B, tao) to the samples `data` at times `tlist`, both cut to the
    /// slice [start_index, stop_index) by the host's slice rules (none: open
    /// side), by Levenberg-Marquardt from the guess (min, max - min, tlist at
    /// the half-to-even middle index of the window). Raises ValueError for an
    /// empty window or for non-finite values, TypeError for fewer than three
    /// points, RuntimeError when the fit does not converge within 800 evaluations.
    std::tuple<double, double, double> exp_fit(std::span<const double> data, std::span<const double> tlist,
                                               std::optional<std::int64_t> start_index,
                                               std::optional<std::int64_t> stop_index) const;

    /// `data` through the section from a zero state.
    std::vector<double> first_order_IIR_filter_soft(double b0, double b1, double a1,
                                                    std::span<const double> data) const;
    /// `data` through the section on eight interleaved lanes: each sample's
    /// predecessor is the sample 8 places earlier.
    std::vector<double> first_order_IIR_filter_hard_simulation(double b0, double b1, double a1,
                                                               std::span<const double> data) const;

    /// FIR参数计算: the n taps (n = samples of the step response) that, with the
    /// measured impulse response, come closest to a unit impulse at
    /// `ideal_impulse_position` (negative counts from the end) with `alpha`
    /// times the squared differences of neighbouring taps as penalty, scaled to
    /// sum 1. Refuses with ValueError an empty response, a negative alpha, a
    /// response whose last sample equals its first and taps that sum to zero;
    /// IndexError for a position outside the response; LinAlgError "Singular
    /// matrix" when the normal equations are singular (alpha 0 and equal first samples).
    std::vector<double> fir_coe_cal(std::span<const double> step_response_data, double alpha,
                                    std::int64_t ideal_impulse_position) const;
};

}  // namespace selka::filter
