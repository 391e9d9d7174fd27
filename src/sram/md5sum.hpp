#pragma once
// MD5 digest of a whole file, as the SRAM description pair records it.
#include <filesystem>
#include <string>

#include "support/bytes.hpp"

namespace selka::sram {

/// MD5 (RFC 1321) of the file's entire content, 32 lower-case hex characters.
/// Throws FileNotFoundError for a missing file, Error for any other read failure.
std::string md5sum(const std::filesystem::path& filename);

/// MD5 of bytes already in memory, 32 lower-case hex characters.
std::string md5hex(ByteView data);

}  // namespace selka::sram
