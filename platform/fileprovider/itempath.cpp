/*
 * Opens the folder that holds an item by walking from the root one descriptor at a time, then
 * opens the item itself relative to that folder. Callers use placeOf first and hand its Place to
 * openRegularFile; writeAll and readAll then work on the open descriptor.
 */
#include "platform/fileprovider/itempath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::itempath {

using Fd = platform::UniqueFd;

Place placeOf(const fs::path& root, const std::string& relative, bool create, mode_t folderMode,
              const Failure& fail) {
  const fs::path path(relative);
  std::vector<std::string> steps;
  for (const auto& part : path) {
    steps.push_back(part.string());
  }
  // A trailing slash counts as an empty step: "a/" splits into "a" and "", and is refused.
  if (relative.empty() || path.is_absolute() ||
      std::any_of(steps.begin(), steps.end(),
                  [](const std::string& step) { return step.empty() || step == "." || step == ".."; })) {
    fail(EINVAL);
  }
  Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    fail(errno);
  }
  // Stops short of the last step: for "a/b/c" it opens a, then b inside it, and leaves c as the
  // name.
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    const char* step = steps[i].c_str();
    // EEXIST is no failure, since the openat below still checks that what is there is a real
    // folder.
    if (create && ::mkdirat(folder.get(), step, folderMode) != 0 && errno != EEXIST) {
      fail(errno);
    }
    Fd next(::openat(folder.get(), step, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ENOENT && !create) {
        return Place{Fd(), steps.back()};
      }
      fail(errno);
    }
    folder = std::move(next);
  }
  return Place{std::move(folder), steps.back()};
}

Fd openRegularFile(const Place& place, int flags, mode_t mode) {
  // placeOf reports a missing folder by an invalid parent, which becomes an ordinary "not found"
  // here.
  if (place.parent.get() < 0) {
    errno = ENOENT;
    return Fd();
  }
  // O_NONBLOCK keeps the open from waiting for a pipe's other end; the type is checked afterwards
  // on the open descriptor, not on the name.
  Fd file(
      ::openat(place.parent.get(), place.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  struct stat st {};
  if (file.get() >= 0 && (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    errno = EINVAL;
    return Fd();
  }
  return file;
}

// A short write goes on from where it stopped, and an interrupted one is tried again.
void writeAll(int fd, const std::string& bytes, const char* what) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw std::system_error(errno, std::generic_category(), what);
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string readAll(int fd, const char* what) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw std::system_error(errno, std::generic_category(), what);
    }
    if (n == 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace kiv::platform::fileprovider::itempath
