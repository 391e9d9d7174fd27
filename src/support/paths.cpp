/*
 * Checks that a name read from a description is a bare file name before joining it to its folder,
 * and finds where a path really lies, falling back to lexical normal form when the file system
 * cannot answer.
 */
#include "support/paths.hpp"

#include <fmt/format.h>

#include "support/errors.hpp"

namespace selka {

std::filesystem::path resolveInFolder(const std::filesystem::path& folder, std::string_view name) {
    // Refusing any '/' also refuses absolute paths and folder parts, so "a/b" and "/etc" both
    // fail; a NUL byte fails too.
    const bool bare = !name.empty() && name != "." && name != ".." &&
                      name.find('/') == std::string_view::npos &&
                      name.find('\0') == std::string_view::npos;
    if (!bare) {
        throw ValueError(fmt::format("'{}' is not a bare file name inside the folder '{}'", name,
                                     folder.string()));
    }
    return folder / std::filesystem::path(name);
}

std::filesystem::path realPath(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return path.lexically_normal();
    std::filesystem::path real = std::filesystem::weakly_canonical(absolute, ec);
    if (ec) return absolute.lexically_normal();
    return real;
}

}  // namespace selka
