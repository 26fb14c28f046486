// Security-scoped bookmarks: a folder the user once granted, kept as data that resolves back to
// its path and tells whether it is still the same place. The data is a property list
// {path, volumeUUID}; access is the file system's own check of the current user.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kiv::platform::url {

// The UUID text of the volume that holds a path, or nothing (the volumes layer answers it).
using VolumeUUIDLookup = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// Bookmark data (a binary property list) of the absolute, lexically normal form of `path` (without
// a trailing separator) on the volume `volumeUUID`. Throws std::system_error when it cannot be encoded.
std::string bookmark(const std::filesystem::path& path, const std::optional<std::string>& volumeUUID);

struct ResolvedBookmark {
  std::filesystem::path path;
  // The path no longer exists, or the volume there is not the one the bookmark was made on
  // (UUIDs compared without regard to letter case).
  bool stale = false;
};

// Nothing, with `error` (when given) saying why, for data that is no bookmark.
std::optional<ResolvedBookmark> resolve(const std::string& data, const VolumeUUIDLookup& volumeUUIDAt,
                                        std::string* error = nullptr);

// Whether the current user may read and search the path (access(R_OK | X_OK)). Nothing is held:
// there is nothing to stop.
bool startAccessing(const std::filesystem::path& path);

}  // namespace kiv::platform::url

namespace kp = kiv::platform;
