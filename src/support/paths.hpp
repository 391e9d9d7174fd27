#pragma once
// File names read from description files that must name a file beside the
// description (the image a description pairs with), never elsewhere on the
// disk; and the real place of a file that a description records.
#include <filesystem>
#include <string_view>

namespace selka {

/// Path of the file `name` inside `folder`. `name` must be a bare file name:
/// not empty, no folder part, not "." or "..". An absolute path, a name with
/// a folder part or ".." fails with ValueError; nothing is opened.
std::filesystem::path resolveInFolder(const std::filesystem::path& folder, std::string_view name);

/// Where `path` really is: absolute (a relative path from the current
/// folder), with symbolic links, "." and ".." resolved as the file system
/// resolves them, as far as the path exists; the rest is joined lexically.
/// Raises nothing: when the current folder cannot be had, the path in normal
/// form.
std::filesystem::path realPath(const std::filesystem::path& path);

}  // namespace selka
