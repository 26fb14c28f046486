/*
 * Works out the folders the platform layer uses, with environment variables taking precedence over
 * the built-in defaults. Only groupContainer creates anything on disk; the other functions just
 * compute a path.
 */
#include "platform/foundation/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace kiv::platform {

namespace {

// A variable set to the empty string counts as unset.
const char* nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

fs::path homeFolder() {
  if (const char* home = nonEmptyEnv("HOME")) {
    return home;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving result null. pw_dir points into
  // buffer, so it is copied into the returned path while buffer still exists.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_dir) {
    return result->pw_dir;
  }
  return "/";
}

fs::path sysPath(std::string_view absolutePath) {
  fs::path root = kDefaultPlatformRoot;
  if (const char* env = nonEmptyEnv("KIV_PLATFORM_ROOT")) {
    root = env;
  }
  // Joining an absolute path onto the root would replace the root, so the leading slashes go
  // first.
  while (!absolutePath.empty() && absolutePath.front() == '/') {
    absolutePath.remove_prefix(1);
  }
  return absolutePath.empty() ? root : root / fs::path(absolutePath);
}

fs::path groupContainer(std::string_view groupId) {
  if (groupId.empty() || groupId == "." || groupId == ".." ||
      groupId.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    throw std::invalid_argument("not an application-group identifier: " + std::string(groupId));
  }
  fs::path container;
  if (const char* env = nonEmptyEnv("KIV_GROUP_CONTAINER")) {
    container = env;
  } else {
    container = homeFolder() / "Library" / "Group Containers" / fs::path(groupId);
  }
  std::error_code ec;
  if (!fs::exists(container, ec)) {
    // Only the leaf is private: the parents are the user's ordinary Library folders.
    fs::create_directories(container.parent_path(), ec);
    // True only when this call made the folder, so an existing one keeps its permissions. Errors
    // are not reported: the path is returned either way.
    if (fs::create_directory(container, ec)) {
      fs::permissions(container, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
  }
  return container;
}

}  // namespace kiv::platform
