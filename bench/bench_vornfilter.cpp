// Filter design against its references in the same run, on the same input:
// exp_fit on 10^4 points against scipy's curve_fit, fir_coe_cal on 65 samples
// against numpy solving the same normal equations with whole-array operations,
// the software filter on 10^6 samples against scipy's lfilter (all three
// timed in a child /usr/bin/python3, best of several repeats), and the lane
// model on 10^6 samples against a memcpy of the same samples. The counter
// "ratio" is our time per call / the reference's time per call.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "filter/vornfilter.hpp"
#include "support/subprocess.hpp"

using namespace selka;
using Clock = std::chrono::steady_clock;

namespace {

// The sizes and filter parameters below feed both the C++ calls and the Python reference through
// its arguments, so both sides work on the same problem sizes and coefficients.
constexpr std::size_t kFitPoints = 10000;
constexpr std::size_t kFirSamples = 65;
constexpr std::size_t kFilterSamples = 1000000;
// The script passes these to lfilter([b0, b1], [1, -a1]), so the reference computes y[n] = b0·x[n]
// + b1·x[n-1] + a1·y[n-1].
constexpr double kB0 = 1.02, kB1 = -0.98, kA1 = 0.96;
constexpr double kAlpha = 2.0;
constexpr std::int64_t kPosition = 40;

// Deterministic noise in [-0.5, 0.5).
struct Noise {
    // A fixed starting state, so every run builds the same inputs.
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    double operator()() {
        // A 64-bit linear congruential step; the multiplication and addition wrap modulo 2^64.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Shifting by 11 keeps the top 53 bits, which a double holds exactly; the division scales
        // them into [0, 1), and subtracting 0.5 centres the range.
        return static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5;
    }
};

struct Inputs {
    std::vector<double> fit_t, fit_data, fir_step, samples;
};

// Built once, on first use, and shared by every benchmark and by the reference run, so C++ and
// Python see identical data.
const Inputs& inputs() {
    static const Inputs in = [] {
        Inputs r;
        Noise noise;
        for (std::size_t i = 0; i < kFitPoints; ++i) {
            const double t = static_cast<double>(i);
            r.fit_t.push_back(t);
            // A rising exponential with small noise: about 0.7 at t = 0 and approaching 1.0 for
            // large t.
            r.fit_data.push_back(1.0 - 0.3 * std::exp(-t / 2000.0) + 2e-3 * noise());
        }
        for (std::size_t i = 0; i < kFirSamples; ++i) {
            // The step begins at index 20. Earlier samples hold only noise; index 20 is about 0.8.
            const double t = static_cast<double>(i) - 20.0;
            r.fir_step.push_back((t >= 0 ? 1.0 - 0.2 * std::exp(-t / 6.0) : 0.0) + 1e-3 * noise());
        }
        for (std::size_t i = 0; i < kFilterSamples; ++i) r.samples.push_back(noise());
        return r;
    }();
    return in;
}

// Writes the doubles in native byte order with no header, which is the layout np.fromfile reads
// back by default. The caller removes the returned file.
std::string writeRaw(const std::vector<double>& v) {
    char name[] = "/tmp/bench_vornfilter_XXXXXX";
    const int fd = ::mkstemp(name);
    ::close(fd);
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(double)));
    return name;
}

// Reads the four files and the scalar arguments, times each reference with timeit, keeps the best
// of 7 repeats per call, and prints JSON with the keys "fit", "fir" and "soft" that timed() looks
// up.
const char* kReferenceScript = R"(
import json, sys, timeit
import numpy as np
from scipy.optimize import curve_fit
from scipy.signal import lfilter
t = np.fromfile(sys.argv[1]); d = np.fromfile(sys.argv[2]); x = np.fromfile(sys.argv[3]); s = np.fromfile(sys.argv[4])
alpha, pos = float(sys.argv[5]), int(sys.argv[6])
b0, b1, a1 = (float(v) for v in sys.argv[7:10])
def func_exp(x, A, B, tao):
    return (A + B * np.exp(-x / tao)) * np.heaviside(x, 1)
def fit():
    p0 = np.array([np.min(d), np.max(d) - np.min(d), t[int(round(len(t) * 0.5))]])
    return curve_fit(func_exp, t, d, p0=p0)[0]
def fir():
    n = x.shape[0]
    g = np.zeros(n)
    g[:-1] = np.diff(x)
    g = g / g.sum()
    idx = np.subtract.outer(np.arange(n), np.arange(n))
    H = np.where(idx >= 0, g[np.clip(idx, 0, None)], 0.0)
    D = (np.eye(n - 1, n) - np.eye(n - 1, n, 1)) * np.sqrt(alpha)
    A = np.vstack([H, D])
    B = np.zeros(2 * n - 1)
    B[pos] = 1
    h = np.linalg.inv(A.T @ A) @ A.T @ B
    return h / h.sum()
def soft():
    return lfilter([b0, b1], [1, -a1], s)
def best(f, number):
    return min(timeit.repeat(f, number=number, repeat=7)) / number
print(json.dumps({"fit": best(fit, 5), "fir": best(fir, 200), "soft": best(soft, 5)}))
)";

// Runs Python once per process and caches the parsed timings for every benchmark that reads them.
const nlohmann::json& reference() {
    static const nlohmann::json ref = [] {
        const Inputs& in = inputs();
        const std::vector<std::string> files{writeRaw(in.fit_t), writeRaw(in.fit_data), writeRaw(in.fir_step),
                                             writeRaw(in.samples)};
        std::vector<std::string> argv{"/usr/bin/python3", "-c", kReferenceScript};
        argv.insert(argv.end(), files.begin(), files.end());
        for (double v : {kAlpha, kB0, kB1, kA1}) argv.push_back(fmt::format("{}", v));
        // Argument order is fixed by the script. With -c, vector index 3 becomes sys.argv[1], so
        // the files land at 1–4 and alpha at 5. Inserting at index 8 puts the position at 6, ahead
        // of b0, b1 and a1 at 7–9.
        argv.insert(argv.begin() + 8, std::to_string(kPosition));
        const auto run = support::run_capture(argv);
        // The temporary files are removed before the return code is checked, so a failed run does
        // not leave them behind.
        for (const auto& f : files) std::remove(f.c_str());
        if (run.returncode != 0) throw std::runtime_error("the reference run failed");
        return nlohmann::json::parse(run.output);
    }();
    return ref;
}

template <class F>
void timed(benchmark::State& state, const char* key, F&& body) {
    // The reference time is already a per-call value, so it is compared directly with our mean per
    // iteration. A ratio above 1 means ours is slower.
    const double ref = reference()[key].get<double>();
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        body();
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const double ours = seconds / static_cast<double>(state.iterations());
    state.counters["ours_us"] = ours * 1e6;
    state.counters["reference_us"] = ref * 1e6;
    state.counters["ratio"] = ours / ref;
}

void BM_ExpFit_VsCurveFit(benchmark::State& state) {
    const Inputs& in = inputs();
    const filter::vornfilter f;
    timed(state, "fit", [&] { benchmark::DoNotOptimize(f.exp_fit(in.fit_data, in.fit_t, std::nullopt, std::nullopt)); });
}

void BM_FirCoeCal_VsNumpyNormalEquations(benchmark::State& state) {
    const Inputs& in = inputs();
    const filter::vornfilter f;
    timed(state, "fir", [&] { benchmark::DoNotOptimize(f.fir_coe_cal(in.fir_step, kAlpha, kPosition)); });
}

void BM_SoftFilter_VsLfilter(benchmark::State& state) {
    const Inputs& in = inputs();
    const filter::vornfilter f;
    timed(state, "soft", [&] { benchmark::DoNotOptimize(f.first_order_IIR_filter_soft(kB0, kB1, kA1, in.samples)); });
}

// No Python reference here. The lane model is timed against a plain memcpy of the same samples in
// the same iteration, and only the ratio is reported.
void BM_LaneModel_VsMemcpy(benchmark::State& state) {
    const Inputs& in = inputs();
    const filter::vornfilter f;
    double ours = 0, bare = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto y = f.first_order_IIR_filter_hard_simulation(kB0, kB1, kA1, in.samples);
        benchmark::DoNotOptimize(y.data());
        const auto t1 = Clock::now();
        std::vector<double> out(in.samples.size());  // the copy gets fresh storage too
        std::memcpy(out.data(), in.samples.data(), in.samples.size() * sizeof(double));
        benchmark::DoNotOptimize(out.data());
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        bare += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ratio"] = ours / bare;
}

}  // namespace

// Each benchmark gets a display unit suited to its expected duration.
BENCHMARK(BM_ExpFit_VsCurveFit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirCoeCal_VsNumpyNormalEquations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoftFilter_VsLfilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaneModel_VsMemcpy)->Unit(benchmark::kMillisecond);
