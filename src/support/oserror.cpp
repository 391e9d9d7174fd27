/*
 * Maps an errno value to the matching error kind with the host's "[Errno N] text: 'path'" message,
 * and reads a whole file through stdio, raising that error when opening or reading fails.
 */
#include "support/oserror.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "support/errors.hpp"

namespace selka {

void raiseOsError(int err, const std::filesystem::path& path) {
    const std::string what = fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path.string());
    if (err == ENOENT) throw FileNotFoundError(what);
    if (err == EEXIST) throw FileExistsError(what);
    throw Error(what);
}

std::string readFileText(const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) raiseOsError(errno, path);
    std::string text;
    char buf[1 << 14];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    // errno is taken before fclose, which may change it; a read error that left errno at 0 is
    // reported as EIO.
    const int err = errno;
    std::fclose(f);
    if (failed) raiseOsError(err == 0 ? EIO : err, path);
    return text;
}

}  // namespace selka
