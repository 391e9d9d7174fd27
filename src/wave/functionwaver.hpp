#pragma once
// Function waveforms: a sine given by frequency, sample rate, amplitude,
// phase and bias, rebuilt from those five numbers.
#include <memory>
#include <string>

#include "wave/waver.hpp"

namespace selka::wave {

/// Sine waveform. Sample k is
///   amplitude * sin(2 pi (freq * k / samplerate + phasePercentage / 100)) + bias
/// in codes, clipped to the 16-bit range and truncated toward zero. One cycle
/// is one period: getTicks(cycle) = trunc(cycle * samplerate / freq).
class FunctionWaver : public Waver {
public:
    /// The numbers are kept as given (an integer stays an integer). TypeError
    /// for a value that is not a number; ValueError unless freq and
    /// samplerate are finite and positive.
    FunctionWaver(std::string name, Json freq, Json samplerate, Json amplitude, Json phase, Json bias);

    static const WaverClass& staticClass();
    const WaverClass& waverClass() const override { return staticClass(); }
    /// Makers that rebuild the kind T (FunctionWaver or a kind derived from
    /// it, constructible like FunctionWaver) from a description record.
    template <class T>
    static WaverClass::Makers makers();

    const Json& freq() const { return freq_; }
    const Json& samplerate() const { return samplerate_; }
    const Json& amplitude() const { return amplitude_; }
    /// The phase in percent of a period; recorded under "phase".
    const Json& phasePercentage() const { return phasePercentage_; }
    const Json& bias() const { return bias_; }

    std::int64_t getTicks(Cycle cycle) const override;
    /// ValueError for a negative cycle count.
    std::vector<std::int16_t> getArray(Cycle cycle = 1) const override;
    Bytes getContent(Cycle cycle = 1) const override;

private:
    std::vector<double> levels(Cycle cycle) const;

    Json freq_;
    Json samplerate_;
    Json amplitude_;
    Json phasePercentage_;
    Json bias_;
};

template <class T>
WaverClass::Makers FunctionWaver::makers() {
    WaverClass::Makers m;
    m.function = [](const std::string& name, const Json& freq, const Json& samplerate,
                    const Json& amplitude, const Json& phase,
                    const Json& bias) -> std::shared_ptr<Waver> {
        return std::make_shared<T>(name, freq, samplerate, amplitude, phase, bias);
    };
    return m;
}

}  // namespace selka::wave
