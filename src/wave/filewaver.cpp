#include "wave/filewaver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/oserror.hpp"
#include "support/paths.hpp"

namespace selka::wave {

namespace {

std::filesystem::path dataPath(const std::string& data_file, const std::filesystem::path& folder) {
    // The name would be cut at the NUL and another file opened.
    if (data_file.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    if (folder.empty()) return std::filesystem::path(data_file);
    // Joining keeps an absolute data_file as it stands.
    return folder / std::filesystem::path(data_file);
}

[[noreturn]] void refuseIrregular(mode_t mode, const std::filesystem::path& path) {
    if (S_ISDIR(mode)) selka::raiseOsError(EISDIR, path);
    throw ValueError(fmt::format("'{}' is not a regular file", path.string()));
}

// Opens a file that a description names. Only a regular file is opened: a
// pipe could wait for ever, a device never end, and opening some devices
// does something. The type is looked at before the open, so that no device
// is opened, and again on what was opened, which cannot block.
int openRegular(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) selka::raiseOsError(errno, path);
    if (!S_ISREG(st.st_mode)) refuseIrregular(st.st_mode, path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) selka::raiseOsError(errno, path);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        const mode_t mode = st.st_mode;
        ::close(fd);
        if (S_ISREG(mode)) selka::raiseOsError(err, path);
        refuseIrregular(mode, path);
    }
    return fd;
}

std::vector<double> parseLevels(std::istream& in) {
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

std::vector<double> readLevels(const std::filesystem::path& path, bool regularOnly) {
    if (regularOnly) {
        const int fd = openRegular(path);
        __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in | std::ios::binary);
        if (!file.is_open()) {
            const int err = errno;
            ::close(fd);
            selka::raiseOsError(err, path);
        }
        std::istream in(&file);
        return parseLevels(in);
    }
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno != 0 ? errno : ENOENT;
        selka::raiseOsError(err, path);
    }
    return parseLevels(in);
}

}  // namespace

FileWaver::FileWaver(std::string name, std::string data_file, const std::filesystem::path& folder)
    : Waver(std::move(name)), path_(dataPath(data_file, folder)), location_(realPath(path_)) {
    data_file_ = std::move(data_file);
}

const WaverClass& FileWaver::staticClass() {
    static const WaverClass cls("FileWaver", &Waver::staticClass(), {}, 2);
    return cls;
}

NumpyTxtWaver::NumpyTxtWaver(std::string name, std::string data_file,
                             const std::filesystem::path& folder)
    : FileWaver(name, std::move(data_file), folder),
      samples_(readLevels(path(), !folder.empty()), {.name = std::move(name)}) {}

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
