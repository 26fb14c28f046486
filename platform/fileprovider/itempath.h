// Files of a domain's items at paths relative to its folder, reached one step at a time from the
// folder without following a link, so that nothing outside the folder is read or changed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/foundation/uniquefd.h"

namespace kiv::platform::fileprovider::itempath {

// The folder that holds an item, opened from the root, and the item's name in it.
struct Place {
  platform::UniqueFd parent;  // invalid when a folder on the way is missing
  std::string name;
};

// Called with an errno value when the path cannot be used; it throws. EINVAL: the path is empty or
// absolute, or has an empty, "." or ".." step.
using Failure = std::function<void(int error)>;

// Missing folders on the way are made with `folderMode` when `create`; without, a missing folder
// gives an invalid parent. A link or a file on the way fails (ELOOP, ENOTDIR).
Place placeOf(const std::filesystem::path& root, const std::string& relative, bool create, mode_t folderMode,
              const Failure& fail);

// The regular file at the place, opened with `flags` (never a link, never blocking on a pipe;
// `mode` for a file made by O_CREAT); invalid, with errno ENOENT when there is nothing and EINVAL
// when it is not a regular file.
platform::UniqueFd openRegularFile(const Place& place, int flags, mode_t mode);

// Throw std::system_error naming `what` on failure.
void writeAll(int fd, const std::string& bytes, const char* what);
std::string readAll(int fd, const char* what);

}  // namespace kiv::platform::fileprovider::itempath
