// Reading the small files of the anchors folder and of the keychain: regular files only, links
// never followed, with a size limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kiv::platform::security {

inline constexpr std::size_t kMaxSecurityFileBytes = 1u << 20;

struct SmallFile {
  std::string bytes;
  unsigned mode = 0;  // the permission bits
  unsigned uid = 0;
};

// The file `name` in the open folder `folder`; none when it is no regular file, a link, larger
// than `maxBytes` or unreadable.
std::optional<SmallFile> readSmallFileWithOwner(int folder, const char* name, std::size_t maxBytes);
inline std::optional<std::string> readSmallFile(int folder, const char* name, std::size_t maxBytes) {
  auto file = readSmallFileWithOwner(folder, name, maxBytes);
  return file ? std::optional<std::string>(std::move(file->bytes)) : std::nullopt;
}

}  // namespace kiv::platform::security
