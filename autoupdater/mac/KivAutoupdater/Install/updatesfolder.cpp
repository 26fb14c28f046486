/*
 * Walks to a folder one component at a time through directory descriptors, and empties a folder in
 * the same manner, so that a check and the change after it concern the folder that was opened and
 * not a path that could be swapped in between. openUpdatesFolder carries the descriptor from step
 * to step and hands the last one to the caller; emptyFolder works on such a descriptor.
 */
#include "autoupdater/mac/KivAutoupdater/Install/updatesfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/foundation/foldernames.h"
#include "platform/foundation/paths.h"

namespace kiv::autoupdater {

namespace {

// O_NOFOLLOW refuses a link only in the last component, which is enough for the walks below, as
// each openat names a single component.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Examines the open descriptor, so the answer holds for the folder used next: mode 0755 passes,
// 0775 fails on the group's write bit.
bool safe(int fd, const std::string& name, std::string& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = name + ": " + std::strerror(errno);
    return false;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = name + " belongs to another user or may be written by others";
    return false;
  }
  return true;
}

}  // namespace

bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

kp::UniqueFd openUpdatesFolder(const std::string& folder, std::string& error) {
  const auto root = kp::sysPath("/");
  kp::UniqueFd current(::open(root.c_str(), kDirectoryFlags));
  if (current.get() < 0) {
    error = root.string() + ": " + std::strerror(errno);
    return kp::UniqueFd();
  }
  if (!safe(current.get(), root.string(), error)) {
    return kp::UniqueFd();
  }
  std::string walked;
  std::size_t at = 0;
  while (at < folder.size()) {
    const auto slash = folder.find('/', at);
    const auto end = slash == std::string::npos ? folder.size() : slash;
    const std::string name = folder.substr(at, end - at);
    at = end + 1;
    // Leading, doubled and trailing slashes give empty names: "/a//b/" walks "a", then "b".
    if (name.empty()) {
      continue;
    }
    if (!isPlainFileName(name)) {
      error = "invalid folder name " + name;
      return kp::UniqueFd();
    }
    walked += "/" + name;
    // EEXIST is accepted whatever the existing entry is; the openat below turns away links and
    // files.
    if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      error = walked + ": " + std::strerror(errno);
      return kp::UniqueFd();
    }
    kp::UniqueFd next(::openat(current.get(), name.c_str(), kDirectoryFlags));
    if (next.get() < 0) {
      error = walked + (errno == ELOOP || errno == ENOTDIR ? " is not a folder"
                                                           : std::string(": ") + std::strerror(errno));
      return kp::UniqueFd();
    }
    if (!safe(next.get(), walked, error)) {
      return kp::UniqueFd();
    }
    current = std::move(next);
  }
  // An empty `folder` or "/" skips the loop's checks and gives the root itself.
  return current;
}

bool emptyFolder(int folder, std::string& error) {
  const auto names = kp::folderNames(folder);
  if (!names) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = true;
  for (const auto& name : *names) {
    struct stat st {};
    // A link to a folder is not S_ISDIR here, so it is unlinked below and its target stays
    // untouched.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      kp::UniqueFd inner(::openat(folder, name.c_str(), kDirectoryFlags));
      std::string innerError;
      if (inner.get() < 0 || !emptyFolder(inner.get(), innerError)) {
        // Only the first failure is kept, with the path built on the way out, such as "a: b:
        // Permission denied". innerError is empty when the open itself failed.
        if (ok) {
          error = name + ": " + (innerError.empty() ? std::strerror(errno) : innerError);
        }
        ok = false;
        continue;
      }
      inner.reset();
      if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) {
        if (ok) {
          error = name + ": " + std::strerror(errno);
        }
        ok = false;
      }
      continue;
    }
    if (::unlinkat(folder, name.c_str(), 0) != 0) {
      if (ok) {
        error = name + ": " + std::strerror(errno);
      }
      ok = false;
    }
  }
  return ok;
}

}  // namespace kiv::autoupdater
