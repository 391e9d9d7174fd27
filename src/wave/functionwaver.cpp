/*
 * Builds a sine waveform from five JSON numbers, checking them once on construction and reading
 * them back as doubles whenever samples are made. levels computes the unscaled sine values for a
 * cycle count. getArray and getContent then hand those values to a temporary SampleWaver, with
 * amplitude as its multiplier and bias as its offset, so clipping, truncation and byte order
 * follow that class.
 */
#include "wave/functionwaver.hpp"

#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "wave/samplewaver.hpp"

namespace selka::wave {

namespace {

double number(const Json& value, const char* field) {
    if (!value.is_number()) {
        throw TypeError(fmt::format("{} must be a number, not {}", field, value.type_name()));
    }
    return value.get<double>();
}

double positive(const Json& value, const char* field) {
    const double v = number(value, field);
    if (!std::isfinite(v) || v <= 0.0) throw ValueError(fmt::format("{} must be positive", field));
    return v;
}

}  // namespace

FunctionWaver::FunctionWaver(std::string name, Json freq, Json samplerate, Json amplitude, Json phase,
                             Json bias)
    : Waver(std::move(name)),
      freq_(std::move(freq)),
      samplerate_(std::move(samplerate)),
      amplitude_(std::move(amplitude)),
      phasePercentage_(std::move(phase)),
      bias_(std::move(bias)) {
    // The return values are dropped: these calls only validate, and later methods call
    // get<double>() unchecked, relying on this.
    positive(freq_, "freq");
    positive(samplerate_, "samplerate");
    number(amplitude_, "amplitude");
    number(phasePercentage_, "phase");
    number(bias_, "bias");
}

const WaverClass& FunctionWaver::staticClass() {
    static const WaverClass cls("FunctionWaver", &Waver::staticClass(), makers<FunctionWaver>(), 1);
    return cls;
}

namespace {
// Defined when the library loads, so lookups by name see the kind.
[[maybe_unused]] const WaverClass& functionWaverDefined = FunctionWaver::staticClass();
}  // namespace

std::int64_t FunctionWaver::getTicks(Cycle cycle) const {
    // Example: samplerate 1000 and freq 3 give 333.33… ticks per period, so one cycle yields 333
    // ticks.
    return cycle.times(samplerate_.get<double>() / freq_.get<double>());
}

std::vector<double> FunctionWaver::levels(Cycle cycle) const {
    if (cycle.negative()) throw ValueError("cycle count must not be negative");
    const auto n = static_cast<std::size_t>(getTicks(cycle));
    const double step = freq_.get<double>() / samplerate_.get<double>();
    // Percent becomes a fraction of a period: 25 shifts the start a quarter period, so sample 0 is
    // sin(pi/2) = 1.
    const double start = phasePercentage_.get<double>() / 100.0;
    std::vector<double> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Each phase is computed from k directly rather than by adding step repeatedly, so
        // rounding error does not pile up over long runs.
        out[k] = std::sin(2.0 * std::numbers::pi * (step * static_cast<double>(k) + start));
    }
    return out;
}

std::vector<std::int16_t> FunctionWaver::getArray(Cycle cycle) const {
    // Cycle 1 is passed because levels already holds every played sample; the temporary has no
    // marker and no rfsoc shift.
    return SampleWaver(levels(cycle), {.amplitude = amplitude_, .offset = bias_}).getArray(1);
}

Bytes FunctionWaver::getContent(Cycle cycle) const {
    return SampleWaver(levels(cycle), {.amplitude = amplitude_, .offset = bias_}).getContent(1);
}

}  // namespace selka::wave
