/*
 * Checks that a path lies strictly below a base directory, first by comparing components alone,
 * then by opening each folder from the base down. The regular-file check and the removal share one
 * helper that yields an open parent folder and a last name. Both then work on that pair instead of
 * the full path, so a folder renamed or replaced after the walk does not change where they act.
 */
#include "FileProviderExt/temporarypaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "platform/foundation/uniquefd.h"

namespace kiv::extension {

namespace fs = std::filesystem;

namespace {

using Descriptor = platform::UniqueFd;

std::string failure(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// The folder that holds the last component of `path`, opened from `base` without following a
// link; -1 with errno set when there is none. `name` gets the last component.
int openParentInside(const fs::path& base, const fs::path& path, std::string& name, bool& outside) {
  const auto components = componentsInside(base, path);
  // Tells a path that was refused from a folder that could not be opened, since both return -1;
  // removeInside words its message by it.
  outside = !components;
  if (!components) {
    errno = EINVAL;
    return -1;
  }
  Descriptor folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    return -1;
  }
  // Stops one short of the end: for c/d/e below the base it opens c, then d, and leaves e as the
  // name. With a single component the loop does not run and the base itself is the parent.
  for (std::size_t i = 0; i + 1 < components->size(); ++i) {
    const int next =
        ::openat(folder.get(), (*components)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      return -1;
    }
    folder.reset(next);
  }
  name = components->back();
  return folder.release();
}

// Removes the folder `name` of `parent` and everything in it; errno of the first failure.
int removeFolder(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  // On success the listing owns fd, so closedir closes it; the calls relative to fd must come
  // before that.
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return error;
  }
  int error = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string child = entry->d_name;
    if (child == "." || child == "..") {
      continue;
    }
    struct stat status {};
    if (::fstatat(fd, child.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      error = errno;
      break;
    }
    if (S_ISDIR(status.st_mode)) {
      error = removeFolder(fd, child);
    } else if (::unlinkat(fd, child.c_str(), 0) != 0) {
      error = errno;
    }
    if (error != 0) {
      break;
    }
  }
  ::closedir(listing);
  // The folder can go only once it is empty, so this is skipped after a failure, which leaves the
  // remaining entries in place.
  if (error == 0 && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    error = errno;
  }
  return error;
}

}  // namespace

std::optional<std::vector<std::string>> componentsInside(const fs::path& base, const fs::path& path) {
  if (!base.is_absolute() || !path.is_absolute()) {
    return std::nullopt;
  }
  std::vector<std::string> below;
  auto b = base.begin();
  auto p = path.begin();
  // Compares whole components, so /a/bc is not inside /a/b. A base of /a/b/ ends in an empty
  // component, where the loop stops; /a/b/c/d/ then yields c and d.
  for (; b != base.end() && !b->empty(); ++b, ++p) {
    if (p == path.end() || *b != *p) {
      return std::nullopt;
    }
  }
  for (; p != path.end(); ++p) {
    const std::string component = p->string();
    if (component.empty() && std::next(p) == path.end()) {
      break;  // a trailing separator
    }
    if (component.empty() || component == "." || component == ".." || component == "/") {
      return std::nullopt;
    }
    below.push_back(component);
  }
  // The base itself, with or without a trailing separator, ends here.
  if (below.empty()) {
    return std::nullopt;
  }
  return below;
}

bool isRegularFileInside(const fs::path& base, const fs::path& path) {
  std::string name;
  bool outside = false;
  const Descriptor parent(openParentInside(base, path, name, outside));
  if (parent.get() < 0) {
    return false;
  }
  struct stat status {};
  return ::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

std::optional<std::string> removeInside(const fs::path& base, const fs::path& path) {
  std::string name;
  bool outside = false;
  const Descriptor parent(openParentInside(base, path, name, outside));
  if (outside) {
    return "not inside " + base.string();
  }
  if (parent.get() < 0) {
    return failure("the folder on the way cannot be opened without following a link", errno);
  }
  struct stat status {};
  if (::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return failure("nothing to remove", errno);
  }
  // The status is that of the entry itself, so a link to a folder takes the unlink branch and its
  // target stays.
  if (S_ISDIR(status.st_mode)) {
    if (const int error = removeFolder(parent.get(), name); error != 0) {
      return failure("the folder cannot be removed", error);
    }
  } else if (::unlinkat(parent.get(), name.c_str(), 0) != 0) {
    return failure("the file cannot be removed", errno);
  }
  return std::nullopt;
}

}  // namespace kiv::extension
