/*
 * Reads and changes single keys of per-application property list files. A read takes no lock: it
 * opens the file, checks its owner and mode and parses it afresh, relying on writers to replace
 * the file whole by a rename. A write holds a lock file across reading, changing and replacing, so
 * that concurrent writers do not drop each other's keys. Both paths refuse an application id that
 * could not be a single file name.
 */
#include "platform/defaults/prefs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/foundation/paths.h"
#include "platform/foundation/uniquefd.h"

namespace fs = std::filesystem;

namespace kiv::platform::prefs {

namespace {

// Larger files are not preferences of ours.
constexpr off_t kMaxStoreBytes = 1 << 20;

// The length 2 is given so that the NUL counts as a character to look for. An id such as "../x" is
// refused for its slash, which keeps the path inside the folder.
bool usableApp(std::string_view app) {
  return !app.empty() && app != "." && app != ".." &&
         app.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

fs::path folder(User user) {
  return user == User::any ? kp::sysPath("/Library/Preferences/ByHost")
                           : kp::homeFolder() / "Library" / "Preferences" / "ByHost";
}

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The store's dictionary: only a regular file owned by its writer (root for any user, else this
// process's user), not writable by others, read without following a link.
std::optional<Dict> readStore(const fs::path& path, User user) {
  const uid_t owner = user == User::any ? 0 : ::geteuid();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The checks use the open descriptor, so they hold for the very file that is read below, even if
  // the path is replaced meanwhile.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size > kMaxStoreBytes) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // An end before the size seen by fstat means the file shrank; it counts as no store.
    if (n <= 0) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  return parsePlist(bytes);
}

// Needs the caller's lock, since the temporary name is fixed. The unlink first clears a leftover
// that O_EXCL would refuse.
void writeStore(const fs::path& path, const Dict& dict) {
  const std::string bytes = binaryPlist(dict);
  const fs::path temp = path.string() + ".tmp";
  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    fail("cannot write " + temp.string());
  }
  ::fchmod(fd.get(), 0644);  // whatever the umask
  if (!writeAll(fd.get(), bytes)) {
    // Kept because unlink may change errno.
    const int error = errno;
    ::unlink(temp.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write " + temp.string());
  }
  // Flushed before the rename, so that the store's name does not come to stand for data not yet on
  // disk.
  if (::fsync(fd.get()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw std::system_error(error, std::generic_category(), "cannot replace " + path.string());
  }
}

}  // namespace

std::string storePath(std::string_view app, User user) {
  return (folder(user) / (std::string(app) + ".plist")).string();
}

std::optional<Value> copyValue(std::string_view key, std::string_view app, User user) {
  if (!usableApp(app)) {
    return std::nullopt;
  }
  const auto dict = readStore(storePath(app, user), user);
  if (!dict) {
    return std::nullopt;
  }
  if (auto it = dict->find(key); it != dict->end()) {
    return it->second;
  }
  return std::nullopt;
}

void setValue(std::string_view key, const std::optional<Value>& value, std::string_view app, User user) {
  if (!usableApp(app)) {
    throw std::invalid_argument("not an application id: " + std::string(app));
  }
  const fs::path dir = folder(user);
  std::error_code ec;
  // An error is not reported here; without the folder, opening the lock file below fails and
  // throws.
  fs::create_directories(dir, ec);
  if (user == User::any) {
    ::chmod(dir.c_str(), 0755);
  }
  // The lock is a separate file because the rename gives the store a new inode, and a lock on the
  // old one would not stop the next writer.
  const fs::path lockPath = dir / ("." + std::string(app) + ".plist.lock");
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) {
    fail("cannot open " + lockPath.string());
  }
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      fail("cannot lock " + lockPath.string());
    }
  }
  const fs::path path = storePath(app, user);
  // A store that is missing or refused starts as an empty dictionary.
  Dict dict = readStore(path, user).value_or(Dict{});
  if (value) {
    dict[std::string(key)] = *value;
  } else if (auto it = dict.find(key); it != dict.end()) {
    dict.erase(it);
  } else {
    return;
  }
  writeStore(path, dict);
}

}  // namespace kiv::platform::prefs
