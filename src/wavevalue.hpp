#pragma once
// The waveform that the AWG driver's `run` takes and a waveform program
// yields: none, samples, a waveform object or a list of them. It stands
// below both, so the program runner needs nothing of the driver.
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "wave/samplewaver.hpp"

namespace selka {

/// A sample array in units of full scale.
using Samples = std::vector<double>;
/// A waveform object handed in or built.
using WaverPtr = std::shared_ptr<wave::SampleWaver>;
/// An element of a waveform list that is neither samples nor a waveform: it
/// carries the text of its type, printed when it is skipped.
struct UnsupportedWave {
    std::string type_text;
};
/// One element of a waveform list.
using WaveElement = std::variant<Samples, WaverPtr, UnsupportedWave>;
/// A waveform list: each element placed in order, named after its position.
using WaveList = std::vector<WaveElement>;
/// What `run` takes as its waveform: none (the 32-sample zero waveform),
/// samples, a waveform object, or a list.
using Wave = std::variant<std::monostate, Samples, WaverPtr, WaveList>;

}  // namespace selka
