// Filter design against scipy and numpy run in a child /usr/bin/python3 on the
// same numbers, and against the worked examples of the FIR design.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "filter/vornfilter.hpp"
#include "support/errors.hpp"
#include "support/subprocess.hpp"
#include "fixtures/errors.hpp"

using namespace selka;
using namespace selka::filter;
using selka::testing::errorOf;
using json = nlohmann::json;

namespace {

// Runs the reference script with python3 and parses its standard output as JSON. A nonzero exit is
// recorded as a failure, but the output is still parsed.
json reference(const std::string& kind, const json& args) {
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "filter_reference.py").string();
    const auto run = support::run_capture({"/usr/bin/python3", script, kind, args.dump()});
    EXPECT_EQ(run.returncode, 0);
    return json::parse(run.output);
}

// nlohmann throws if the JSON value is not an array of numbers.
std::vector<double> vec(const json& j) { return j.get<std::vector<double>>(); }

// Tolerance is relative above a magnitude of 1 and absolute below it. With rtol 1e-6, a wanted 20
// allows 2e-5, and a wanted 0.3 allows 1e-6.
void expectNear(double got, double want, double rtol, const char* what) {
    EXPECT_NEAR(got, want, rtol * std::max(1.0, std::abs(want))) << what;
}

// A model that counts its calls and remembers the first parameters it was given.
struct Recording : vornfilter {
    // mutable because func_exp is const and is called through a const object inside the fit.
    mutable int calls = 0;
    mutable std::vector<double> first;
    std::vector<double> func_exp(std::span<const double> x, double A, double B, double tao) const override {
        // The post-increment compares the old count, so only the very first call stores its
        // parameters.
        if (calls++ == 0) first = {A, B, tao};
        return vornfilter::func_exp(x, A, B, tao);
    }
    using vornfilter::func_exp;
};

// Asserted values: at x=0 with A=1, B=-0.3 the result is exactly 0.7 (A+B). Any negative x, even
// -1e-300, gives 0. A large x leaves only A. At x=tao=20 with A=2, B=1 the result is 2+exp(-1).
TEST(VornfilterModel, StepResponseValues) {
    const vornfilter f;
    EXPECT_EQ(f.func_exp(0.0, 1.0, -0.3, 20.0), 0.7);
    EXPECT_EQ(f.func_exp(-1.0, 1.0, -0.3, 20.0), 0.0);
    EXPECT_EQ(f.func_exp(-1e-300, 1.0, 5.0, 2.0), 0.0);
    EXPECT_NEAR(f.func_exp(1e4, 1.0, -0.3, 20.0), 1.0, 1e-15);
    EXPECT_EQ(f.func_exp(std::vector<double>{-2, 0, 20}, 2.0, 1.0, 20.0),
              (std::vector<double>{0.0, 3.0, 2.0 + std::exp(-1.0)}));
}

// The script generates noisy data from the given A, B and tao and fits it itself. exp_fit must
// reproduce that fit to 1e-6 on the same samples and window. The cases cover negative window
// bounds, times before zero, and bounds beyond both ends.
TEST(VornfilterFit, MatchesCurveFitOverWindows) {
    struct Case {
        const char* name;
        json args;
    };
    const std::vector<Case> cases{
        {"whole, settling up", {{"n", 200}, {"A", 1.0}, {"B", -0.3}, {"tao", 20.0}, {"noise", 1e-3}, {"seed", 1}}},
        {"overshoot, from 100", {{"n", 400}, {"A", 0.8}, {"B", 0.25}, {"tao", 60.0}, {"noise", 2e-3}, {"seed", 2},
                                 {"start", 100}}},
        {"negative bounds", {{"n", 300}, {"A", 1.0}, {"B", -0.5}, {"tao", 30.0}, {"noise", 1e-3}, {"seed", 3},
                             {"start", -250}, {"stop", -10}}},
        {"times before the step", {{"n", 300}, {"A", 1.0}, {"B", -0.2}, {"tao", 15.0}, {"noise", 1e-3}, {"seed", 4},
                                   {"t0", -50.0}, {"dt", 0.5}}},
        {"bounds past the ends", {{"n", 120}, {"A", 2.0}, {"B", -1.0}, {"tao", 8.0}, {"noise", 0.0}, {"seed", 5},
                                  {"start", -1000}, {"stop", 1000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json ref = reference("fit", c.args);
        const auto data = vec(ref["data"]);
        const auto t = vec(ref["t"]);
        // A key absent from the case becomes nullopt, so exp_fit applies its own default for that
        // end of the window.
        const auto bound = [&](const char* k) {
            return c.args.contains(k) ? std::optional<std::int64_t>(c.args[k].get<std::int64_t>()) : std::nullopt;
        };
        const auto [A, B, tao] = vornfilter().exp_fit(data, t, bound("start"), bound("stop"));
        expectNear(A, ref["fit"][0], 1e-6, "A");
        expectNear(B, ref["fit"][1], 1e-6, "B");
        expectNear(tao, ref["fit"][2], 1e-6, "tao");
    }
}

// Data is the noise-free curve 1-0.5*exp(-t/300) sampled every 10. Each case fixes the window and
// the tao guess exp_fit is expected to start from. The 100..103 window expects 1020, so the guess
// depends on where the window lies, not only on its length.
TEST(VornfilterFit, GuessAndModelComeFromTheObject) {
    std::vector<double> t, data;
    for (int i = 0; i < 200; ++i) {
        t.push_back(10.0 * i);
        data.push_back(1.0 - 0.5 * std::exp(-t.back() / 300.0));
    }
    struct Case {
        std::int64_t start, stop;
        double tao_guess;
    };
    for (const Case& c : std::vector<Case>{{0, 3, 20}, {0, 5, 20}, {0, 7, 40}, {0, 8, 40}, {100, 103, 1020},
                                           {0, 200, 1000}}) {
        SCOPED_TRACE(c.stop - c.start);
        Recording r;
        try {
            (void)r.exp_fit(data, t, c.start, c.stop);
        } catch (const RuntimeError&) {
            // a window this short may leave the fit without convergence; the guess is what counts here
        }
        // Each fit evaluates the model several times, and the counter only moves if those
        // evaluations reach the override.
        EXPECT_GT(r.calls, 3) << "the fit goes through the object's model";
        ASSERT_EQ(r.first.size(), 3u);
        // lo and hi are taken over the same half-open window [start, stop) that the fit uses. This
        // shows the guess is A=min and B=max-min of that window only.
        const auto lo = *std::min_element(data.begin() + c.start, data.begin() + c.stop);
        const auto hi = *std::max_element(data.begin() + c.start, data.begin() + c.stop);
        // Exact equality: the guess values must reach the model unchanged, with no rounding or
        // scaling.
        EXPECT_EQ(r.first, (std::vector<double>{lo, hi - lo, c.tao_guess}));
    }
}

// Refusals carry numpy/scipy wording. An empty window (3..3) fails in the min reduction. Two
// points are fewer than the three parameters. A NaN in the data is rejected. A 6-long t against 5
// data points reports the shapes with t's first.
TEST(VornfilterFit, Refusals) {
    const vornfilter f;
    const std::vector<double> t{0, 1, 2, 3, 4};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(errorOf<ValueError>([&] { f.exp_fit(t, t, 3, 3); }),
              "zero-size array to reduction operation minimum which has no identity");
    EXPECT_EQ(errorOf<TypeError>([&] { f.exp_fit(t, t, 0, 2); }),
              "The number of func parameters=3 must not exceed the number of data points=2");
    EXPECT_EQ(errorOf<ValueError>([&] { f.exp_fit(std::vector<double>{1, nan, 2, 3}, t, 0, 4); }),
              "array must not contain infs or NaNs");
    EXPECT_EQ(errorOf<ValueError>([&] { f.exp_fit(t, std::vector<double>{0, 1, 2, 3, 4, 5}, {}, {}); }),
              "operands could not be broadcast together with shapes (6,) (5,)");
}

// Coefficients must agree with the script's bilinear transform to 1e-12. Each case must also
// satisfy (b0+b1)/(1-a1)=1, a unit gain at zero frequency.
TEST(VornfilterIir, MatchesTheBilinearTransform) {
    const std::vector<json> cases{
        {{"A", 1.0}, {"B", -0.3}, {"tao", 20.0}, {"Ts", 0.5}},
        {{"A", 0.8}, {"B", 0.25}, {"tao", 300.0}, {"Ts", 0.5}},
        {{"A", 2.0}, {"B", 0.0}, {"tao", 5.0}, {"Ts", 1.0}},
        {{"A", 1.0}, {"B", -0.9}, {"tao", 1e4}, {"Ts", 0.5}},
    };
    for (const json& c : cases) {
        SCOPED_TRACE(c.dump());
        const json ref = reference("iir", c);
        const auto [b0, b1, a1] = vornfilter().iir_coe_cal(c["A"], c["B"], c["tao"], c["Ts"]);
        expectNear(b0, ref["b0"], 1e-12, "b0");
        expectNear(b1, ref["b1"], 1e-12, "b1");
        expectNear(a1, ref["a1"], 1e-12, "a1");
        EXPECT_NEAR((b0 + b1) / (1 - a1), 1.0, 1e-9) << "unit gain at zero frequency";
    }
    // With B=0 the model is flat, so b0=1 and b1=-a1. This gives H(z)=(1-a1 z^-1)/(1-a1 z^-1)=1,
    // which passes every frequency unchanged.
    const auto [b0, b1, a1] = vornfilter().iir_coe_cal(2.0, 0.0, 5.0, 1.0);
    EXPECT_NEAR(b0, 1.0, 1e-15);
    EXPECT_NEAR(b1, -a1, 1e-15);
    // Ts of 0 with B equal to minus A is refused as a division by zero instead of returning
    // infinities.
    EXPECT_EQ(errorOf<ZeroDivisionError>([] { vornfilter().iir_coe_cal(1.0, -1.0, 1.0, 0.0); }),
              "float division by zero");
}

// EXPECT_EQ on the vectors demands bit-identical output to the script's lfilter on the same input,
// not just closeness.
TEST(VornfilterIir, SoftFilterIsLfilterBitForBit) {
    for (const json& c : {json{{"n", 1000}, {"seed", 7}, {"b0", 1.2}, {"b1", -1.1}, {"a1", 0.9}},
                          json{{"n", 257}, {"seed", 8}, {"b0", 0.97}, {"b1", -0.95}, {"a1", 0.999}}}) {
        const json ref = reference("soft", c);
        const auto y = vornfilter().first_order_IIR_filter_soft(c["b0"], c["b1"], c["a1"], vec(ref["x"]));
        EXPECT_EQ(y, vec(ref["y"]));
    }
    // Empty input yields empty output whatever the coefficients are.
    EXPECT_TRUE(vornfilter().first_order_IIR_filter_soft(1, 2, 3, std::vector<double>{}).empty());
}

// The lane model feeds sample i to section i%8. An impulse at 0 therefore reaches lane 0 only, and
// outputs 0, 8, 16… equal the single-section response soft[0], soft[1], soft[2]…, while every
// other output is 0.
TEST(VornfilterIir, LaneModelRunsEightInterleavedSections) {
    const vornfilter f;
    const double b0 = 1.5, b1 = -0.7, a1 = 0.5;
    std::vector<double> impulse(40, 0.0);
    impulse[0] = 1;
    const auto soft = f.first_order_IIR_filter_soft(b0, b1, a1, impulse);
    const auto lanes = f.first_order_IIR_filter_hard_simulation(b0, b1, a1, impulse);
    ASSERT_EQ(lanes.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(lanes[i], i % 8 == 0 ? soft[i / 8] : 0.0) << i;

    const auto constant = f.first_order_IIR_filter_hard_simulation(b0, b1, a1, std::vector<double>(20, 2.0));
    // Each of the first 8 samples is the first sample of its own lane, so it has no history: the
    // output is b0*2=3.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(constant[i], b0 * 2.0);
    // The second sample of each lane adds its lane's previous input and output. The asserted form
    // b0*x + b1*x1 + a1*y1 gives 3-1.4+1.5=3.1 here.
    for (std::size_t i = 8; i < 16; ++i) EXPECT_EQ(constant[i], b0 * 2.0 + b1 * 2.0 + a1 * (b0 * 2.0));
    // Fewer than 8 samples put one sample in each lane, so every output is just b0 times its
    // input.
    EXPECT_EQ(f.first_order_IIR_filter_hard_simulation(b0, b1, a1, std::vector<double>{1, 2, 3}),
              (std::vector<double>{b0, b0 * 2, b0 * 3}));
    EXPECT_TRUE(f.first_order_IIR_filter_hard_simulation(b0, b1, a1, std::vector<double>{}).empty());
}

// The step responses are converted to taps for a given alpha and position. Each expected tap set
// sums to 1, e.g. 5/9+2/9+1/9+1/9. Shifting or scaling the step, even negatively as in 3,3,-1,-1,
// leaves the taps unchanged. A position of -1 on four samples matches 3, so negative positions
// count from the end.
TEST(VornfilterFir, WorkedExamples) {
    struct Case {
        std::vector<double> step;
        double alpha;
        std::int64_t pos;
        std::vector<double> taps;
    };
    const std::vector<Case> cases{
        {{0, 1}, 1, 0, {2.0 / 3, 1.0 / 3}},
        {{0, 1}, 0, 0, {1, 0}},
        {{0, 0, 1, 1}, 1, 1, {5.0 / 9, 2.0 / 9, 1.0 / 9, 1.0 / 9}},
        {{5, 5, 7, 7}, 1, 1, {5.0 / 9, 2.0 / 9, 1.0 / 9, 1.0 / 9}},
        {{3, 3, -1, -1}, 1, 1, {5.0 / 9, 2.0 / 9, 1.0 / 9, 1.0 / 9}},
        {{0, 0, 1, 1}, 1, -1, {1.0 / 13, 2.0 / 13, 5.0 / 13, 5.0 / 13}},
        {{0, 0, 1, 1}, 1, 3, {1.0 / 13, 2.0 / 13, 5.0 / 13, 5.0 / 13}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.step.size() << " samples, alpha " << c.alpha << ", at " << c.pos);
        const auto taps = vornfilter().fir_coe_cal(c.step, c.alpha, c.pos);
        ASSERT_EQ(taps.size(), c.taps.size());
        for (std::size_t i = 0; i < taps.size(); ++i) EXPECT_NEAR(taps[i], c.taps[i], 1e-12) << i;
    }
}

// Taps must match numpy to 1e-9 each and sum to 1 within 1e-12, with and without noise on the
// measured step.
TEST(VornfilterFir, MatchesNumpyOnAMeasuredResponse) {
    for (const json& c : {json{{"n", 65}, {"alpha", 2.0}, {"pos", 40}, {"noise", 1e-3}, {"seed", 3}},
                          json{{"n", 72}, {"alpha", 0.5}, {"pos", 30}, {"noise", 0.0}, {"seed", 4}}}) {
        SCOPED_TRACE(c.dump());
        const json ref = reference("fir", c);
        const auto taps = vornfilter().fir_coe_cal(vec(ref["x"]), c["alpha"], c["pos"]);
        const auto want = vec(ref["taps"]);
        ASSERT_EQ(taps.size(), want.size());
        double sum = 0;
        for (std::size_t i = 0; i < taps.size(); ++i) {
            EXPECT_NEAR(taps[i], want[i], 1e-9) << i;
            sum += taps[i];
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
}

TEST(VornfilterFir, Refusals) {
    const vornfilter f;
    // Alpha 0 at position 1 of this step makes the linear system singular. Alpha 0 works on the
    // two-sample case only.
    EXPECT_EQ(errorOf<LinAlgError>([&] { f.fir_coe_cal(std::vector<double>{0, 0, 1, 1}, 0, 1); }), "Singular matrix");
    EXPECT_THROW(f.fir_coe_cal(std::vector<double>{}, 1, 0), ValueError);
    // Positions are checked against the step length: 4 and -5 both lie outside a four-sample
    // array.
    EXPECT_EQ(errorOf<IndexError>([&] { f.fir_coe_cal(std::vector<double>{0, 0, 1, 1}, 1, 4); }),
              "index 4 is out of bounds for axis 0 with size 4");
    EXPECT_THROW(f.fir_coe_cal(std::vector<double>{0, 0, 1, 1}, 1, -5), IndexError);
    // Non-finite taps are refused instead of returned.
    EXPECT_EQ(errorOf<ValueError>([&] { f.fir_coe_cal(std::vector<double>{0, 0, 1, 1}, -1, 1); }),
              "alpha must be 0 or more, not -1.0");
    // For 1,3,1 the differences (3-1) and (1-3) cancel to 0, so no unit-gain taps exist and the
    // call is refused.
    EXPECT_EQ(errorOf<ValueError>([&] { f.fir_coe_cal(std::vector<double>{1, 3, 1}, 1, 1); }),
              "the step response ends where it starts: its impulse response sums to 0");
}

}  // namespace
