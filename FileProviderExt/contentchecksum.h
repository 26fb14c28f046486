// The checksum the engine compares new files by: the SHA-1 of the file's bytes as 40 lower-case
// hexadecimal digits.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace kiv::extension {

// Read in pieces of this size; no more of the file is held at once.
inline constexpr std::size_t kChecksumReadSize = 0x10000;

// Opens the path without following a link at its end. Throws FpeError (NSCocoaErrorDomain, with
// the system's reason in its description) when the file cannot be opened or read.
std::string calculateSha1(const std::filesystem::path& filePath);

}  // namespace kiv::extension
