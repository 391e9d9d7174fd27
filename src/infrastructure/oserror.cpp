/*
 * Turns an errno value and a path into a thrown error whose message reads "[Errno N] text:
 * 'path'", choosing the error kind by that value.
 */
#include "infrastructure/oserror.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "infrastructure/errors.hpp"

namespace selka {

void raiseOsError(int err, const std::filesystem::path& path) {
    const std::string what = fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path.string());
    if (err == ENOENT) throw FileNotFoundError(what);
    if (err == EEXIST) throw FileExistsError(what);
    throw Error(what);
}

}  // namespace selka
