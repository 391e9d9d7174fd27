#pragma once
// Small helpers shared by the waveform tests.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "infrastructure/bytes.hpp"

namespace selka::wave::testutil {

/// A fresh folder under the system temp folder, removed with the object.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("selka-wave-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    /// Writes `text` to `name` inside the folder (sub-folders made as needed).
    std::filesystem::path write(const std::filesystem::path& name, const std::string& text) const {
        const auto p = path_ / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

private:
    std::filesystem::path path_;
};

/// Little-endian 16-bit words of a content byte string.
inline std::vector<std::int16_t> words(const Bytes& content) {
    std::vector<std::int16_t> out(content.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(content[2 * i] | (content[2 * i + 1] << 8));
    }
    return out;
}

}  // namespace selka::wave::testutil
