#include "platform/fileprovider/host/replica.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/fileprovider/itempath.h"
#include "platform/foundation/uniquefd.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::host {

namespace {

using Fd = platform::UniqueFd;

[[noreturn]] void fail(int error, const fs::path& root, const std::string& relative) {
  throw std::system_error(error, std::generic_category(), (root / relative).string());
}

using itempath::Place;

Place placeOf(const fs::path& root, const std::string& relative, bool create) {
  return itempath::placeOf(root, relative, create, 0755, [&](int error) { fail(error, root, relative); });
}

Fd openFile(const Place& place, int flags) {
  return itempath::openRegularFile(place, flags, 0644);
}

// Removes the entry `name` of the folder `parent`, and everything in it when it is a folder.
void removeEntry(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return;
    }
    throw std::system_error(errno, std::generic_category(), "cannot remove " + name);
  }
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot open " + name);
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      throw std::system_error(errno, std::generic_category(), "cannot list " + name);
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string child = entry->d_name;
      if (child != "." && child != "..") {
        names.push_back(child);
      }
    }
    try {
      for (const auto& child : names) {
        removeEntry(::dirfd(dir), child);
      }
    } catch (...) {
      ::closedir(dir);
      throw;
    }
    ::closedir(dir);
  }
  if (::unlinkat(parent, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "cannot remove " + name);
  }
}

}  // namespace

void Replica::makeFolder(const std::string& relative) const {
  const Place place = placeOf(root_, relative, true);
  if (::mkdirat(place.parent.get(), place.name.c_str(), 0755) != 0 && errno != EEXIST) {
    fail(errno, root_, relative);
  }
  Fd check(::openat(place.parent.get(), place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (check.get() < 0) {
    fail(errno, root_, relative);
  }
}

void Replica::makePlaceholder(const std::string& relative) const {
  const Place place = placeOf(root_, relative, true);
  const Fd file = openFile(place, O_WRONLY | O_CREAT);
  if (file.get() < 0 || ::ftruncate(file.get(), 0) != 0) {
    fail(errno, root_, relative);
  }
  if (::fsetxattr(file.get(), kDatalessAttribute, "1", 1, 0) != 0) {
    fail(errno, root_, relative);
  }
}

void Replica::writeFile(const std::string& relative, const std::string& bytes) const {
  const Place place = placeOf(root_, relative, true);
  const Fd file = openFile(place, O_WRONLY | O_CREAT);
  if (file.get() < 0 || ::ftruncate(file.get(), 0) != 0) {
    fail(errno, root_, relative);
  }
  itempath::writeAll(file.get(), bytes, "cannot write a replica file");
  if (::fremovexattr(file.get(), kDatalessAttribute) != 0 && errno != ENODATA) {
    fail(errno, root_, relative);
  }
}

std::optional<std::string> Replica::readFile(const std::string& relative) const {
  const Fd file = openFile(placeOf(root_, relative, false), O_RDONLY);
  if (file.get() < 0) {
    return std::nullopt;
  }
  return itempath::readAll(file.get(), (root_ / relative).c_str());
}

bool Replica::isDataless(const std::string& relative) const {
  const Fd file = openFile(placeOf(root_, relative, false), O_RDONLY);
  char value[8];
  return file.get() >= 0 && ::fgetxattr(file.get(), kDatalessAttribute, value, sizeof value) >= 0;
}

bool Replica::exists(const std::string& relative) const {
  const Place place = placeOf(root_, relative, false);
  struct stat st {};
  return place.parent.get() >= 0 &&
         ::fstatat(place.parent.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void Replica::move(const std::string& from, const std::string& to) const {
  const Place source = placeOf(root_, from, false);
  if (source.parent.get() < 0) {
    fail(ENOENT, root_, from);
  }
  const Place target = placeOf(root_, to, true);
  if (::renameat(source.parent.get(), source.name.c_str(), target.parent.get(), target.name.c_str()) != 0) {
    fail(errno, root_, from);
  }
}

void Replica::removeTree(const std::string& relative) const {
  const Place place = placeOf(root_, relative, false);
  if (place.parent.get() >= 0) {
    removeEntry(place.parent.get(), place.name);
  }
}

}  // namespace kiv::platform::fileprovider::host
