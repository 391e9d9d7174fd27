#pragma once
// Waveform programs: text in the host interpreter's language (Python, with
// numpy as np), run in one process-wide namespace by an interpreter embedded
// in this process. The interpreter starts at the first program and is never
// finalised; every program runs holding its global lock.
//
// The namespace offers the built-ins, np, INFO, WARNING, ERROR and a small
// SampleWaver class (wave, name, amplitude, offset, phase, marker,
// rfsoc_flag) that becomes the driver's waveform when the result is read.
// Names a program assigns stay for every later program of the process.
//
// Program text runs with this process's rights: it is taken only from the
// calling program, never from a board, a link or another peer.
#include <string>

#include "wavevalue.hpp"

namespace selka {

/// Runs `program` in the process-wide namespace and returns the value it
/// leaves under `key` (none when there is no such name), read as `run` takes
/// its waveform: none, a waveform, a list (elements that are neither sample
/// arrays nor waveforms carry their type text), or anything with a length as
/// samples. Python's errors arrive as the matching error kind with Python's
/// message (kinds without a match as Error "Kind: message").
Wave runWaveProgram(const std::string& program, const std::string& key);

}  // namespace selka
