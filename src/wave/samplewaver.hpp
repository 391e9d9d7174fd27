#pragma once
// Sample-array waveforms: samples in units of full scale, scaled to signed
// 16-bit codes, with an optional marker in bit 0 of each played sample.
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "wave/waver.hpp"

namespace selka::wave {

/// Settings of a SampleWaver besides its samples.
struct SampleWaverOptions {
    std::string name = "array_waver";
    Json amplitude = 32767;  ///< multiplier from full scale to codes; a number
    Json offset = 0;         ///< added to every scaled sample, in codes; a number
    Json phase = 0;          ///< recorded only; does not change the samples
    std::optional<std::vector<double>> marker = std::nullopt;  ///< per played sample, bit 0
    double rfsoc_flag = 0;   ///< non-zero: codes shifted right by 2 bits (14-bit boards)
};

/// Waveform made from an array of samples in units of full scale. It keeps
/// its own copy of the samples, so its tick count always matches its content.
class SampleWaver : public Waver {
public:
    /// TypeError when amplitude, offset or phase is not a number.
    explicit SampleWaver(std::vector<double> wave, SampleWaverOptions options = {});
    explicit SampleWaver(std::span<const double> wave, SampleWaverOptions options = {})
        : SampleWaver(std::vector<double>(wave.begin(), wave.end()), std::move(options)) {}

    static const WaverClass& staticClass();
    const WaverClass& waverClass() const override { return staticClass(); }
    /// Makers that rebuild the kind T (SampleWaver or a kind derived from
    /// it, constructible like SampleWaver) from a description record.
    template <class T>
    static WaverClass::Makers makers();

    /// The waveform's name.
    const std::string& getName() const { return name(); }
    /// The samples, in units of full scale.
    const std::vector<double>& getWave() const { return wave_; }
    const std::vector<double>& wave() const { return wave_; }
    /// Replaces the samples; the tick count follows them.
    void setWave(std::vector<double> wave) { wave_ = std::move(wave); }
    /// Number of samples of one repetition.
    std::size_t len() const { return wave_.size(); }

    /// As given to the constructor (an integer stays an integer), or the
    /// double stored by the setter.
    const Json& amplitude() const { return amplitude_; }
    const Json& offset() const { return offset_; }
    const Json& phase() const { return phase_; }
    void setAmplitude(double amplitude);
    void setOffset(double offset);
    void setPhase(double phase);

    double rfsoc_flag() const { return rfsoc_flag_; }
    const std::optional<std::vector<double>>& marker() const { return marker_; }

    /// Repetition count; kept for experiment scripts, it changes no sample.
    std::int64_t cnt() const { return cnt_; }
    /// Multiplies cnt by `cnt`, an integer (a flag or a double is refused).
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    void setCount(T cnt) {
        if (!std::in_range<std::int64_t>(cnt)) throw OverflowError("cnt out of range");
        multiplyCount(static_cast<std::int64_t>(cnt));
    }

    /// trunc(cycle x len()).
    std::int64_t getTicks(Cycle cycle) const override;
    /// The samples repeated and cut to getTicks(cycle), times amplitude plus
    /// offset, clipped to the 16-bit range, truncated toward zero and, with
    /// rfsoc_flag, shifted right by 2 bits. ValueError for a negative cycle
    /// count or a value that is not a number.
    std::vector<std::int16_t> getArray(Cycle cycle = 1) const override;
    /// getArray(cycle) as little-endian words; with a marker, bit 0 of
    /// played sample i is set when marker element i is non-zero and cleared
    /// otherwise (also past the marker's end). Other bits are never touched.
    Bytes getContent(Cycle cycle = 1) const override;
    /// getContent(cycle) converted straight onto the end of `out`; `out` is
    /// left as it was when the conversion fails.
    void appendContent(Bytes& out, Cycle cycle = 1) const override;

    /// "SampleWaver" followed by the object's identity in decimal.
    std::string repr() const;

private:
    void multiplyCount(std::int64_t cnt);

    std::vector<double> wave_;
    Json amplitude_;
    Json offset_;
    Json phase_;
    double rfsoc_flag_;
    std::int64_t cnt_ = 1;
    std::optional<std::vector<double>> marker_;
    std::vector<std::int16_t> markBits_;  // marker_ as 0/1 words
    double amp_ = 0.0;  // amplitude_ and offset_ as doubles for the conversion
    double off_ = 0.0;
};

/// A record of a sum of sample waveforms with a repetition count; nothing in
/// the system evaluates it.
class SampleWaverFormular {
public:
    /// A term: a waveform or an operator text such as "+".
    using Term = std::variant<std::shared_ptr<SampleWaver>, std::string>;

    explicit SampleWaverFormular(std::vector<Term> formular) : formular_(std::move(formular)) {}

    const std::vector<Term>& terms() const { return formular_; }
    std::int64_t cnt() const { return cnt_; }

    /// The terms' text forms joined by single blanks.
    std::string repr() const;

    /// A new formula: these terms, "+", then the waveform or the other terms.
    SampleWaverFormular operator+(const std::shared_ptr<SampleWaver>& other) const;
    SampleWaverFormular operator+(const SampleWaverFormular& other) const;

    /// Multiplies cnt in place and yields this formula. Only integers (a
    /// flag counts as one) scale a formula; anything else does not compile.
    template <std::integral T>
    SampleWaverFormular& operator*=(T n) {
        if constexpr (std::is_unsigned_v<T>) {
            if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(INT64_MAX)) {
                throw OverflowError("cnt out of range");
            }
        }
        multiplyCount(static_cast<std::int64_t>(n));
        return *this;
    }

private:
    void multiplyCount(std::int64_t n);

    std::vector<Term> formular_;
    std::int64_t cnt_ = 1;
};

/// a + b: the formula a "+" b.
SampleWaverFormular operator+(const std::shared_ptr<SampleWaver>& a,
                              const std::shared_ptr<SampleWaver>& b);
/// w + f: f's terms, "+", w.
SampleWaverFormular operator+(const std::shared_ptr<SampleWaver>& w, const SampleWaverFormular& f);
/// f * n and n * f multiply f's cnt in place and yield f itself.
template <std::integral T>
SampleWaverFormular& operator*(SampleWaverFormular& f, T n) {
    return f *= n;
}
template <std::integral T>
SampleWaverFormular& operator*(T n, SampleWaverFormular& f) {
    return f *= n;
}

template <class T>
WaverClass::Makers SampleWaver::makers() {
    WaverClass::Makers m;
    m.sample = [](std::vector<double> wave, const std::string& name, const Json& amplitude,
                  const Json& offset, const Json& phase) -> std::shared_ptr<Waver> {
        return std::make_shared<T>(std::move(wave), SampleWaverOptions{.name = name,
                                                                      .amplitude = amplitude,
                                                                      .offset = offset,
                                                                      .phase = phase});
    };
    return m;
}

/// The samples of a description record's "data": a flat JSON list of
/// numbers. TypeError for anything else.
std::vector<double> waveFromJson(const Json& data);

}  // namespace selka::wave
