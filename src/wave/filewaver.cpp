#include "wave/filewaver.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/oserror.hpp"
#include "support/paths.hpp"

namespace selka::wave {

namespace {

std::filesystem::path dataPath(const std::string& data_file, const std::filesystem::path& folder) {
    if (folder.empty()) return std::filesystem::path(data_file);
    return resolveInFolder(folder, data_file);
}

std::vector<double> readLevels(const std::filesystem::path& path) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno != 0 ? errno : ENOENT;
        selka::raiseOsError(err, path);
    }
    std::vector<double> levels;
    std::string line;
    while (std::getline(in, line)) {
        if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            const char* first = word.data();
            const char* last = word.data() + word.size();
            if (first != last && *first == '+') ++first;
            double v = 0.0;
            const auto [end, ec] = std::from_chars(first, last, v);
            if (ec != std::errc() || end != last) {
                throw ValueError(fmt::format("could not convert string to float: '{}'", word));
            }
            levels.push_back(v);
        }
    }
    return levels;
}

}  // namespace

FileWaver::FileWaver(std::string name, std::string data_file, const std::filesystem::path& folder)
    : Waver(std::move(name)), path_(dataPath(data_file, folder)) {
    data_file_ = std::move(data_file);
}

const WaverClass& FileWaver::staticClass() {
    static const WaverClass cls("FileWaver", &Waver::staticClass(), {}, 2);
    return cls;
}

NumpyTxtWaver::NumpyTxtWaver(std::string name, std::string data_file,
                             const std::filesystem::path& folder)
    : FileWaver(name, std::move(data_file), folder),
      samples_(readLevels(path()), {.name = std::move(name)}) {}

const WaverClass& NumpyTxtWaver::staticClass() {
    static const WaverClass cls("NumpyTxtWaver", &FileWaver::staticClass(), makers<NumpyTxtWaver>(), 1);
    return cls;
}

namespace {
// Defined when the library loads, so lookups by name see the kinds.
[[maybe_unused]] const WaverClass& fileWaverDefined = FileWaver::staticClass();
[[maybe_unused]] const WaverClass& numpyTxtWaverDefined = NumpyTxtWaver::staticClass();
}  // namespace

}  // namespace selka::wave
