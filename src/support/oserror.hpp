#pragma once
// File errors with the host's "[Errno N] text: 'path'" message.
#include <filesystem>
#include <string>

namespace selka {

/// Throws the error kind for `err` (FileNotFoundError for ENOENT,
/// FileExistsError for EEXIST, Error otherwise) naming `path`.
[[noreturn]] void raiseOsError(int err, const std::filesystem::path& path);

/// The whole content of the file at `path`; the error of raiseOsError when it
/// cannot be opened or read (a folder included).
std::string readFileText(const std::filesystem::path& path);

}  // namespace selka
