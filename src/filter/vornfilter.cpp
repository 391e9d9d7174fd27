/*
 * Fits and builds correction filters for a step response. exp_fit fits A + B·exp(-t/tao), switched
 * on at t = 0, to a slice of samples with Eigen's Levenberg-Marquardt solver over numeric
 * differences. iir_coe_cal turns A, B, tao and a sample period Ts into first-order IIR
 * coefficients, which the soft filter applies sample by sample and the hard simulation applies
 * with an eight-sample recurrence lag. fir_coe_cal instead derives FIR taps by regularized
 * least-squares inversion of a measured step response. The methods share no state.
 */
#include "filter/vornfilter.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <Eigen/Dense>
#include <fmt/format.h>
#include <unsupported/Eigen/NonLinearOptimization>
#include <unsupported/Eigen/NumericalDiff>

#include "support/pyfmt.hpp"

namespace selka::filter {

namespace {

/// [begin, end) of a slice of a sequence of n elements, by the host's slice rules.
std::pair<std::size_t, std::size_t> sliceBounds(std::size_t n, std::optional<std::int64_t> start,
                                                std::optional<std::int64_t> stop) {
    // Step-1 slicing: a missing bound takes the open end, a negative one counts from the end and
    // floors at 0, and each clamps to n; an end below the begin gives an empty range. For n = 10,
    // start = -3 and no stop give [7, 10); start = 8, stop = 2 give [8, 8).
    const auto len = static_cast<std::int64_t>(n);
    const auto bound = [len](std::optional<std::int64_t> v, std::int64_t open) {
        if (!v) return open;
        std::int64_t x = *v;
        if (x < 0) x = std::max<std::int64_t>(x + len, 0);
        return std::min(x, len);
    };
    const std::int64_t b = bound(start, 0);
    const std::int64_t e = std::max(bound(stop, len), b);
    return {static_cast<std::size_t>(b), static_cast<std::size_t>(e)};
}

/// Residuals model - samples, for the Levenberg-Marquardt solver.
struct ExpResiduals {
    using Scalar = double;
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };
    using InputType = Eigen::VectorXd;
    using ValueType = Eigen::VectorXd;
    using JacobianType = Eigen::MatrixXd;

    const vornfilter* model;
    std::span<const double> t;
    std::span<const double> y;

    int inputs() const { return 3; }
    int values() const { return static_cast<int>(y.size()); }
    // Fills f with model minus sample at each time, with p = (A, B, tao); a model result of
    // another length raises instead of writing out of range.
    int operator()(const Eigen::VectorXd& p, Eigen::VectorXd& f) const {
        const std::vector<double> v = model->func_exp(t, p[0], p[1], p[2]);
        if (v.size() != y.size()) throw ValueError("the model gave a value per time of another length");
        for (std::size_t i = 0; i < y.size(); ++i) f[static_cast<Eigen::Index>(i)] = v[i] - y[i];
        return 0;
    }
};

// fitFailure quotes these limits in its messages, so its texts must change with them.
constexpr int kMaxfev = 800;
constexpr double kTol = 1.49012e-08;

// Names Eigen's LevenbergMarquardt stop statuses 5 to 8; any other failing number is reported as
// is.
std::string fitFailure(int status) {
    switch (status) {
        case 5:
            return fmt::format("Number of calls to function has reached maxfev = {}.", kMaxfev);
        case 6:
            return "ftol=1.490120e-08 is too small, no further reduction in the sum of squares\n  is possible.";
        case 7:
            return "xtol=1.490120e-08 is too small, no further improvement in the approximate\n  solution is possible.";
        case 8:
            return "gtol=0.000000 is too small, func(x) is orthogonal to the columns of\n  the Jacobian to machine precision.";
        default:
            return fmt::format("the solver stopped with status {}.", status);
    }
}

bool allFinite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

std::vector<double> vornfilter::func_exp(std::span<const double> x, double A, double B, double tao) const {
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The step factor zeroes every x below 0: with A = 1, B = 2, tao = 1, x = 0 gives 3 and x
        // = -1 gives 0.
        const double bracket = A + B * std::exp(-x[i] / tao);
        out[i] = bracket * (x[i] >= 0 ? 1.0 : 0.0);
    }
    return out;
}

double vornfilter::func_exp(double x, double A, double B, double tao) const {
    return func_exp(std::span<const double>(&x, 1), A, B, tao).at(0);
}

std::tuple<double, double, double> vornfilter::iir_coe_cal(double A, double B, double tao, double Ts) const {
    // For A = 1, B = 0, tao = 1, Ts = 1: lamda = 3, a1 = 1/3, b0 = 1, b1 = -1/3. The result comes
    // back as b0, b1, a1, the order both filter methods take.
    const double lamda = 2 * A * tao + 2 * B * tao + A * Ts;
    if (lamda == 0) throw ZeroDivisionError("float division by zero");
    const double a1 = (2 * A * tao + 2 * B * tao - A * Ts) / lamda;
    const double b0 = (2 * A * tao + A * Ts) / lamda;
    const double b1 = (-2 * A * tao + A * Ts) / lamda;
    return {b0, b1, a1};
}

std::tuple<double, double, double> vornfilter::exp_fit(std::span<const double> data, std::span<const double> tlist,
                                                       std::optional<std::int64_t> start_index,
                                                       std::optional<std::int64_t> stop_index) const {
    // Both spans are sliced by the same bounds; a length mismatch between them is refused below,
    // after the start guess is formed.
    const auto [db, de] = sliceBounds(data.size(), start_index, stop_index);
    const auto [tb, te] = sliceBounds(tlist.size(), start_index, stop_index);
    const std::span<const double> data_fit = data.subspan(db, de - db);
    const std::span<const double> tlist_fit = tlist.subspan(tb, te - tb);
    if (data_fit.empty()) throw ValueError("zero-size array to reduction operation minimum which has no identity");

    const auto [lo, hi] = std::minmax_element(data_fit.begin(), data_fit.end());
    // Start guess: A is the smallest sample, B the range, tao the time at the middle index rounded
    // half to even; 5 samples give k = round(2.5) = 2.
    const std::int64_t k = selka::roundHalfEven(static_cast<double>(tlist_fit.size()) * 0.5);
    if (k >= static_cast<std::int64_t>(tlist_fit.size()))
        throw IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", k, tlist_fit.size()));
    Eigen::VectorXd p(3);
    p << *lo, *hi - *lo, tlist_fit[static_cast<std::size_t>(k)];

    if (data_fit.size() < 3)
        throw TypeError(fmt::format("The number of func parameters=3 must not exceed the number of data points={}",
                                    data_fit.size()));
    if (!allFinite(data_fit) || !allFinite(tlist_fit)) throw ValueError("array must not contain infs or NaNs");
    if (tlist_fit.size() != data_fit.size())
        throw ValueError(fmt::format("operands could not be broadcast together with shapes ({},) ({},)",
                                     tlist_fit.size(), data_fit.size()));

    ExpResiduals residuals{this, tlist_fit, data_fit};
    Eigen::NumericalDiff<ExpResiduals> diff(residuals);
    Eigen::LevenbergMarquardt<Eigen::NumericalDiff<ExpResiduals>> lm(diff);
    lm.parameters.maxfev = kMaxfev;
    lm.parameters.ftol = kTol;
    lm.parameters.xtol = kTol;
    lm.parameters.gtol = 0;
    lm.parameters.factor = 100;
    const int status = static_cast<int>(lm.minimize(p));
    // Statuses 1 to 4 are convergence stops; any other raises with fitFailure's text, so p is
    // returned only after convergence.
    if (status < 1 || status > 4) throw RuntimeError("Optimal parameters not found: " + fitFailure(status));
    return {p[0], p[1], p[2]};
}

std::vector<double> vornfilter::first_order_IIR_filter_soft(double b0, double b1, double a1,
                                                            std::span<const double> data) const {
    std::vector<double> y(data.size());
    double state = 0;  // b1*x[n-1] + a1*y[n-1]
    for (std::size_t i = 0; i < data.size(); ++i) {
        const double x = data[i];
        // Transposed direct form of y[n] = b0·x[n] + b1·x[n-1] + a1·y[n-1] from zero history. For
        // b0 = 1, b1 = 0, a1 = 0.5 and input 1, 0, 0 the output is 1, 0.5, 0.25.
        const double out = state + b0 * x;
        y[i] = out;
        state = b1 * x + a1 * out;
    }
    return y;
}

std::vector<double> vornfilter::first_order_IIR_filter_hard_simulation(double b0, double b1, double a1,
                                                                       std::span<const double> data) const {
    // Same recurrence as the soft filter but reaching back kLag samples, y[i] = b0·x[i] +
    // b1·x[i-8] + a1·y[i-8]; the first eight outputs are b0·x[i] alone, and input shorter than
    // eight never reaches the second loop.
    constexpr std::size_t kLag = 8;
    const std::size_t n = data.size();
    std::vector<double> y(n);
    const double* x = data.data();
    double* out = y.data();
    const std::size_t head = std::min(n, kLag);
    for (std::size_t i = 0; i < head; ++i) out[i] = b0 * x[i] + b1 * 0.0 + a1 * 0.0;
    for (std::size_t i = kLag; i < n; ++i) out[i] = b0 * x[i] + b1 * x[i - kLag] + a1 * out[i - kLag];
    return y;
}

std::vector<double> vornfilter::fir_coe_cal(std::span<const double> step_response_data, double alpha,
                                            std::int64_t ideal_impulse_position) const {
    using Eigen::Index;
    const auto n = static_cast<Index>(step_response_data.size());
    if (n == 0) throw ValueError("zero-size array: a step response needs at least one sample");
    if (!(alpha >= 0)) throw ValueError(fmt::format("alpha must be 0 or more, not {}", selka::floatRepr(alpha)));
    // Negative positions count from the end: pos = -1 with n = 5 becomes 4.
    std::int64_t pos = ideal_impulse_position;
    if (pos < -n || pos >= n)
        throw IndexError(fmt::format("index {} is out of bounds for axis 0 with size {}", pos, n));
    if (pos < 0) pos += n;

    // The measured impulse response, scaled to unit sum.
    Eigen::VectorXd g = Eigen::VectorXd::Zero(n);
    // g[i] is the step's increment between neighbouring samples; the last entry stays 0, so g
    // keeps n entries for the n-by-n system.
    for (Index i = 0; i + 1 < n; ++i) g[i] = step_response_data[i + 1] - step_response_data[i];
    const double gsum = g.sum();
    if (gsum == 0)
        throw ValueError("the step response ends where it starts: its impulse response sums to 0");
    g /= gsum;

    // Normal equations of [H; sqrt(alpha) D] h = [y; 0], H the convolution
    // matrix of g, D the first differences.
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(n, n);
    // Column j is g shifted down by j, so H(i, j) = g[i - j]: H times the taps is their causal
    // convolution with g, cut at n samples.
    for (Index j = 0; j < n; ++j) H.col(j).tail(n - j) = g.head(n - j);
    Eigen::MatrixXd ata(n, n);
    ata.noalias() = H.transpose() * H;
    const double s = std::sqrt(alpha);
    const double ss = s * s;
    // Adds alpha·DᵀD, D the (n-1)-by-n first-difference matrix, penalizing jumps between
    // neighbouring taps; alpha = 0 leaves plain least squares.
    for (Index i = 0; i + 1 < n; ++i) {
        ata(i, i) += ss;
        ata(i + 1, i + 1) += ss;
        ata(i, i + 1) += -(s * s);
        ata(i + 1, i) += -(s * s);
    }

    // A zero pivot on the LU diagonal is raised as a singular matrix before the inverse is formed.
    const Eigen::PartialPivLU<Eigen::MatrixXd> lu(ata);
    if ((lu.matrixLU().diagonal().array() == 0.0).any()) throw LinAlgError("Singular matrix");
    const Eigen::MatrixXd inv = lu.inverse();
    // A^T B is row `pos` of H.
    const Eigen::VectorXd h = inv * H.row(static_cast<Index>(pos)).transpose();
    // Scaling the taps to unit sum gives the filter a gain of 1 for a constant input; a zero sum
    // raises instead of dividing.
    const double hsum = h.sum();
    if (hsum == 0) throw ValueError("the taps sum to 0: nothing to scale them by");
    std::vector<double> out(static_cast<std::size_t>(n));
    for (Index i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = h[i] / hsum;
    return out;
}

}  // namespace selka::filter
