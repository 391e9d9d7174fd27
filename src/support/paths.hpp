#pragma once
// File names read from description files: they name files beside the
// description, never elsewhere on the disk.
#include <filesystem>
#include <string_view>

namespace selka {

/// Path of the file `name` inside `folder`. `name` must be a bare file name:
/// not empty, no folder part, not "." or "..". An absolute path, a name with
/// a folder part or ".." fails with ValueError; nothing is opened.
std::filesystem::path resolveInFolder(const std::filesystem::path& folder, std::string_view name);

}  // namespace selka
