// The folder of downloaded packages, reached without following links: every folder from the
// platform root down to it must belong to us (root) and be writable by no one else.
#pragma once

#include <string>

#include "platform/foundation/uniquefd.h"

namespace kiv::autoupdater {

// Opens the folder at the macOS path `folder` (relocated under sysPath), making the missing
// folders on the way (0755). An invalid descriptor with `error` set when a folder on the way is a
// link, is not ours, may be written by others, or cannot be made.
platform::UniqueFd openUpdatesFolder(const std::string& folder, std::string& error);

// Removes everything inside the folder without following links; goes on past failures, and gives
// the first one in `error`.
bool emptyFolder(int folder, std::string& error);

// A single path component that names a file (not empty, ".", ".." and without "/" or NUL).
bool isPlainFileName(const std::string& name);

}  // namespace kiv::autoupdater
