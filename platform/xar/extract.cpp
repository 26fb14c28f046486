// Archive::extract: writing entries below a folder without following links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/xar/xar.h"

namespace kiv::platform::xar {

namespace {

// Gives at least one part, even for an empty string, so parts.back() in extract() has something to
// return. "a/b" gives "a" and "b", and "a/" gives "a" and an empty name.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto end = slash == std::string::npos ? path.size() : slash;
    parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Reads errno, so it has to be called before anything else can change it.
std::string why(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

// Places the entries in the order of entries_ and stops at the first failure, leaving in place
// what was already written. Parent folders are opened but not created, so a folder must exist or
// come before its contents.
bool Archive::extract(const std::string& prefix, const std::filesystem::path& destination,
                      std::string& error) const {
  UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) {
    error = why("cannot open " + destination.string());
    return false;
  }
  static std::atomic<unsigned> counter{0};
  // The slash keeps the prefix "payload" from matching "payload2/x". It also skips the entry
  // "payload" itself.
  const std::string below = prefix + "/";
  for (const auto& entry : entries_) {
    if (entry.path.compare(0, below.size(), below) != 0) {
      continue;
    }
    const auto parts = split(entry.path.substr(below.size()));
    // The folder that holds the entry, reached one name at a time without following a link.
    UniqueFd parent(::dup(root.get()));
    // Stops before the last part: for "a/b/c" it opens a, then b inside it, and leaves c as the
    // name to create.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      UniqueFd next(
          ::openat(parent.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        error = why("cannot open the folder of " + entry.path);
        return false;
      }
      parent = std::move(next);
    }
    const auto& name = parts.back();
    if (entry.type == EntryType::directory) {
      // The folder starts out private, and fchmod() then sets the exact mode, which the umask
      // would have trimmed here.
      if (::mkdirat(parent.get(), name.c_str(), 0700) == 0) {
        UniqueFd made(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.get() < 0 || ::fchmod(made.get(), entry.mode) != 0) {
          error = why("cannot set up the folder " + entry.path);
          return false;
        }
        continue;
      }
      struct stat st {};
      // A folder that already exists is accepted with its mode unchanged. errno is tested first
      // because fstatat() may overwrite it.
      if (errno != EEXIST || ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode)) {
        error = "cannot make the folder " + entry.path + ": something else is in its place";
        return false;
      }
      continue;
    }
    const std::string temporary =
        ".kiv-extract." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    UniqueFd out(::openat(parent.get(), temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      error = why("cannot write " + entry.path);
      return false;
    }
    const auto write = [&](const char* data, std::size_t n) {
      while (n > 0) {
        // May take fewer bytes than asked, so the loop moves on by what was written.
        const auto written = ::write(out.get(), data, n);
        if (written < 0 && errno == EINTR) {
          continue;
        }
        if (written <= 0) {
          return false;
        }
        data += written;
        n -= static_cast<std::size_t>(written);
      }
      return true;
    };
    // The mode is set before the rename, so the file gets its final name only when complete. An
    // old file or link of that name is itself replaced.
    if (!stream(entry, write, error) || ::fchmod(out.get(), entry.mode) != 0 ||
        ::renameat(parent.get(), temporary.c_str(), parent.get(), name.c_str()) != 0) {
      // Any text from stream() is kept. Otherwise errno is read here, before the unlink below can
      // change it.
      if (error.empty()) {
        error = why("cannot put " + entry.path + " in place");
      }
      ::unlinkat(parent.get(), temporary.c_str(), 0);
      return false;
    }
  }
  return true;
}

}  // namespace kiv::platform::xar
