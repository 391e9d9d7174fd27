#pragma once
// File errors with the host's "[Errno N] text: 'path'" message.
#include <filesystem>

namespace selka {

/// Throws the error kind for `err` (FileNotFoundError for ENOENT,
/// FileExistsError for EEXIST, Error otherwise) naming `path`.
[[noreturn]] void raiseOsError(int err, const std::filesystem::path& path);

}  // namespace selka
