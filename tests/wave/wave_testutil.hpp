#pragma once
// Small helpers shared by the waveform tests.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "fixtures/tempdir.hpp"

namespace selka::wave::testutil {

using selka::testing::TempDir;

/// Little-endian 16-bit words of a content byte string.
inline std::vector<std::int16_t> words(ByteView content) {
    std::vector<std::int16_t> out(content.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(content[2 * i] | (content[2 * i + 1] << 8));
    }
    return out;
}

}  // namespace selka::wave::testutil
