// Moves the contents of a created or modified item out of the framework's hands into the domain's
// temporary folder, where the engine takes them from; and the two facts the engine is told of
// them (folder or file, size).
#pragma once

#include <cstdint>
#include <filesystem>

namespace kiv::extension {

// Moves `source` (a file, a folder or a link, never followed) to `tempDir` / its last component.
// Never replaces an existing entry: that, a missing or invalid name, or a failed move throws
// FpeError (NSCocoaErrorDomain; 516 when the target exists). Across file systems a regular file
// is copied and the source removed; anything else fails there.
std::filesystem::path moveFileToTempFolder(const std::filesystem::path& source,
                                           const std::filesystem::path& tempDir);

// The facts below read the entry itself, not what a link points to, and throw FpeError
// NSCocoaErrorDomain 256 when it cannot be read.
bool isDirectory(const std::filesystem::path& path);
std::int64_t getContentSize(const std::filesystem::path& path);

// Both facts from one look at the entry.
struct ContentFacts {
  bool directory = false;
  std::int64_t size = 0;
};
ContentFacts readContentFacts(const std::filesystem::path& path);

}  // namespace kiv::extension
