/*
 * Turns a folder path, with an optional volume UUID, into a small property list and back. bookmark
 * tidies the path by its text and encodes it; resolve decodes it, refuses data of the wrong shape,
 * then compares the stored place with what is there now. A place that changed or vanished is still
 * returned, marked stale.
 */
#include "platform/foundation/bookmark.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/foundation/plist.h"

namespace kiv::platform::url {

namespace {

constexpr char kPathKey[] = "path";
constexpr char kVolumeUUIDKey[] = "volumeUUID";

std::string upperText(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

std::string bookmark(const std::filesystem::path& path, const std::optional<std::string>& volumeUUID) {
  Dict dict;
  std::filesystem::path normal = std::filesystem::absolute(path).lexically_normal();
  // A path like /a/x/.. also normalises to /a/. The second condition keeps the root as it is.
  if (!normal.has_filename() && normal.has_relative_path()) {
    normal = normal.parent_path();  // "/a/b/" names the folder "/a/b"
  }
  dict[kPathKey] = normal.string();
  if (volumeUUID) {
    dict[kVolumeUUIDKey] = *volumeUUID;
  }
  return binaryPlist(dict);
}

std::optional<ResolvedBookmark> resolve(const std::string& data, const VolumeUUIDLookup& volumeUUIDAt,
                                        std::string* error) {
  const auto fail = [error](const char* why) {
    if (error) {
      *error = why;
    }
    return std::nullopt;
  };
  const auto dict = parsePlist(data);
  if (!dict) {
    return fail("The bookmark data is not a property list.");
  }
  const auto pathValue = dict->find(kPathKey);
  const std::string* path = pathValue != dict->end() ? pathValue->second.get<std::string>() : nullptr;
  // A NUL byte would end the path early in C calls such as access, which would then test a
  // different place.
  if (!path || path->empty() || path->find('\0') != std::string::npos ||
      !std::filesystem::path(*path).is_absolute()) {
    return fail("The bookmark data holds no absolute path.");
  }
  const auto uuidValue = dict->find(kVolumeUUIDKey);
  const std::string* uuid = uuidValue != dict->end() ? uuidValue->second.get<std::string>() : nullptr;
  if (uuidValue != dict->end() && !uuid) {
    return fail("The bookmark data holds a volume UUID that is not text.");
  }
  ResolvedBookmark resolved;
  resolved.path = *path;
  // A failed check reads as not existing, and so as stale.
  std::error_code ignored;
  if (!std::filesystem::exists(resolved.path, ignored)) {
    resolved.stale = true;
  } else if (uuid) {
    // With a stored UUID, a missing lookup or one without an answer also makes the bookmark stale.
    const auto now = volumeUUIDAt ? volumeUUIDAt(resolved.path) : std::nullopt;
    resolved.stale = !now || upperText(*now) != upperText(*uuid);
  }
  return resolved;
}

bool startAccessing(const std::filesystem::path& path) {
  return ::access(path.c_str(), R_OK | X_OK) == 0;
}

}  // namespace kiv::platform::url
