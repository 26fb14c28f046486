/*
 * Keeps the files and folders under one replica root, addressed by paths relative to it. placeOf
 * first turns a path into an open parent folder and a last name, and the calls that follow act on
 * that pair without following a link at that name. A placeholder is an empty file or folder
 * carrying kDatalessAttribute; writeFile clears the mark, and adopt moves or copies real contents
 * into its place. Methods that change the replica report through replicaChanged to the one
 * listener kept for that root in a process-wide map under a mutex. Most failures are thrown as
 * std::system_error, while setModified and the lookups answer with false and readFile with
 * nothing.
 */
#include "platform/fileprovider/host/replica.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/fileprovider/itempath.h"
#include "platform/foundation/copyfile.h"
#include "platform/foundation/foldernames.h"
#include "platform/foundation/uniquefd.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::host {

namespace {

using Fd = platform::UniqueFd;

// The error comes in as an argument because cleanup between the failing call and the throw, such
// as an unlink, may overwrite errno.
[[noreturn]] void fail(int error, const fs::path& root, const std::string& relative) {
  throw std::system_error(error, std::generic_category(), (root / relative).string());
}

using itempath::Place;

// Without `create`, callers still have to test place.parent: a negative descriptor there means the
// parent folder could not be reached, which move, for one, reports as ENOENT.
Place placeOf(const fs::path& root, const std::string& relative, bool create) {
  return itempath::placeOf(root, relative, create, 0755, [&](int error) { fail(error, root, relative); });
}

// The descriptor may be negative, and each caller decides what that means: readFile returns
// nothing, others throw with errno.
Fd openFile(const Place& place, int flags) {
  return itempath::openRegularFile(place, flags, 0644);
}

// Removes the entry `name` of the folder `parent`, and everything in it when it is a folder.
void removeEntry(int parent, const std::string& name) {
  // With AT_SYMLINK_NOFOLLOW a link is seen as itself, so the link is unlinked and what it points
  // to is left alone.
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry already gone counts as removed, which lets callers clear leftovers without asking
    // first whether there are some.
    if (errno == ENOENT) {
      return;
    }
    throw std::system_error(errno, std::generic_category(), "cannot remove " + name);
  }
  if (S_ISDIR(st.st_mode)) {
    // The entry may have changed since the stat, so the open insists again on a real folder; a
    // link put there in between makes it fail.
    const Fd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot open " + name);
    }
    const auto names = platform::folderNames(folder.get());
    if (!names) {
      throw std::system_error(errno, std::generic_category(), "cannot list " + name);
    }
    // The children go first because AT_REMOVEDIR below takes away empty folders only. One
    // descriptor stays open for each level of the recursion.
    for (const auto& child : *names) {
      removeEntry(folder.get(), child);
    }
  }
  if (::unlinkat(parent, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "cannot remove " + name);
  }
}

// For example, 5 s and 250000000 ns give 5.25.
double secondsOf(const statx_timestamp& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

FileTimes timesOf(int fd, const fs::path& root, const std::string& relative) {
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH asks about the open descriptor itself, so a rename in the
  // meantime cannot make the times those of another file.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MTIME | STATX_BTIME, &sx) != 0) {
    fail(errno, root, relative);
  }
  FileTimes times;
  times.modified = secondsOf(sx.stx_mtime);
  // Not every file system records a birth time; the returned mask tells whether it was filled in.
  // Without it, `created` keeps its default.
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    times.created = secondsOf(sx.stx_btime);
  }
  return times;
}

// The listeners, by their replica's folder.
std::mutex& listenersMutex() {
  // Made on first use, so the mutex and the map below are ready even for a caller that runs during
  // static initialisation.
  static std::mutex mutex;
  return mutex;
}
std::map<fs::path, ReplicaChanged>& listeners() {
  static std::map<fs::path, ReplicaChanged> all;
  return all;
}

}  // namespace

// The root must compare equal to the path given to listenToReplica. The listener runs with a
// non-recursive mutex held, so on the same thread it must neither call listenToReplica nor change
// a replica through methods that report here.
void replicaChanged(const fs::path& root, const std::string& relative) {
  // Called under the lock, so that a listener ended is called no more once listenToReplica returns.
  std::lock_guard<std::mutex> lock(listenersMutex());
  if (listeners().empty()) {
    return;
  }
  if (const auto found = listeners().find(root); found != listeners().end()) {
    found->second(relative);
  }
}

// A root has one listener: registering again replaces it, and an empty function ends it.
void listenToReplica(const fs::path& root, ReplicaChanged listener) {
  std::lock_guard<std::mutex> lock(listenersMutex());
  if (listener) {
    listeners()[root] = std::move(listener);
  } else {
    listeners().erase(root);
  }
}

void Replica::makeFolder(const std::string& relative) const {
  const Place place = placeOf(root_, relative, true);
  if (::mkdirat(place.parent.get(), place.name.c_str(), 0755) != 0 && errno != EEXIST) {
    fail(errno, root_, relative);
  }
  // EEXIST says only that the name is in use. Opening it as a folder, without following links,
  // turns a file or a link of that name into a failure.
  Fd check(::openat(place.parent.get(), place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (check.get() < 0) {
    fail(errno, root_, relative);
  }
  replicaChanged(root_, relative);
}

void Replica::makePlaceholder(const std::string& relative, bool package) const {
  const Place place = placeOf(root_, relative, true);
  struct stat there {};
  const bool folderThere =
      ::fstatat(place.parent.get(), place.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(there.st_mode);
  // A folder already in place leads here even when `package` is false, so it is replaced by an
  // empty marked folder, not by a file. With `package` set, a file in place is removed too.
  if (package || folderThere) {
    // A package's placeholder is an empty folder: what a package held goes with its contents.
    removeEntry(place.parent.get(), place.name);
    if (::mkdirat(place.parent.get(), place.name.c_str(), 0755) != 0) {
      fail(errno, root_, relative);
    }
    const Fd folder(
        ::openat(place.parent.get(), place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0 || ::fsetxattr(folder.get(), kDatalessAttribute, "1", 1, 0) != 0) {
      fail(errno, root_, relative);
    }
    replicaChanged(root_, relative);
    return;
  }
  // Without O_EXCL an existing file is reused and emptied, so making a placeholder of a
  // placeholder works as well.
  const Fd file = openFile(place, O_WRONLY | O_CREAT);
  if (file.get() < 0 || ::ftruncate(file.get(), 0) != 0) {
    fail(errno, root_, relative);
  }
  if (::fsetxattr(file.get(), kDatalessAttribute, "1", 1, 0) != 0) {
    fail(errno, root_, relative);
  }
  replicaChanged(root_, relative);
}

void Replica::writeFile(const std::string& relative, const std::string& bytes) const {
  const Place place = placeOf(root_, relative, true);
  const Fd file = openFile(place, O_WRONLY | O_CREAT);
  if (file.get() < 0 || ::ftruncate(file.get(), 0) != 0) {
    fail(errno, root_, relative);
  }
  itempath::writeAll(file.get(), bytes, "cannot write a replica file");
  // The mark goes last: if the write throws, a former placeholder still counts as one and its
  // partial bytes are not taken for the contents. ENODATA means that the file carried no mark.
  if (::fremovexattr(file.get(), kDatalessAttribute) != 0 && errno != ENODATA) {
    fail(errno, root_, relative);
  }
  replicaChanged(root_, relative);
}

// A placeholder opens like any other file, so getting a result does not prove that the contents
// are here; isDataless tells the two apart.
std::optional<std::string> Replica::readFile(const std::string& relative) const {
  const Fd file = openFile(placeOf(root_, relative, false), O_RDONLY);
  if (file.get() < 0) {
    return std::nullopt;
  }
  return itempath::readAll(file.get(), (root_ / relative).c_str());
}

namespace {

// Copies the folder open at `source` into the new folder `name` of the folder open at `parent`
// (0700, never replacing anything): its folders and regular files, each file with its modification
// time; links and other kinds are left out, and nothing is followed.
void copyFolder(int source, int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make " + name);
  }
  const Fd to(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // When `to` did not open, folderNames is not called, so errno still holds the reason for the
  // throw below.
  const auto names = to.get() < 0 ? std::nullopt : platform::folderNames(source);
  if (!names) {
    throw std::system_error(errno, std::generic_category(), "cannot copy a folder into " + name);
  }
  for (const auto& child : *names) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that nobody writes to; the kind is checked
    // only afterwards, on the descriptor.
    const Fd from(::openat(source, child.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (from.get() < 0 || ::fstat(from.get(), &st) != 0) {
      if (errno == ELOOP || errno == ENOENT) {
        continue;  // a link, or gone meanwhile
      }
      throw std::system_error(errno, std::generic_category(), "cannot read " + child);
    }
    if (S_ISDIR(st.st_mode)) {
      copyFolder(from.get(), to.get(), child);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      continue;
    }
    // The mask keeps the permission bits and drops set-user-ID and the like: 04755 becomes 0755,
    // before the umask applies. A read-only mode such as 0444 does not hinder this descriptor,
    // since it creates the file.
    Fd copy(::openat(to.get(), child.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     st.st_mode & 0777));
    if (copy.get() < 0 || platform::copyfileData(from.get(), copy.get(), platform::kCopyfileClone) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot copy " + child + " into " + name);
    }
    // Set after the data, because writing would move the modification time again. UTIME_OMIT
    // leaves the access time as it is.
    const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ::futimens(copy.get(), times);
  }
}

// Removes from the folder open at `folder`, and from the folders in it, whatever is neither a
// folder nor a regular file (links above all): a package taken from the extension holds nothing
// that leads out of the replica.
void removeOddEntries(int folder) {
  const auto names = platform::folderNames(folder);
  if (!names) {
    throw std::system_error(errno, std::generic_category(), "cannot list a package's folder");
  }
  for (const auto& name : *names) {
    struct stat st {};
    // Regular files stay, and an entry that can no longer be examined is passed over.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) {
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const Fd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A folder that does not open, for instance because a link has taken its name, falls through
      // to removeEntry, which looks at the entry afresh.
      if (inner.get() >= 0) {
        removeOddEntries(inner.get());
        continue;
      }
    }
    removeEntry(folder, name);
  }
}

}  // namespace

FileTimes Replica::copyFile(const std::string& relative, const fs::path& to) const {
  const Place place = placeOf(root_, relative, false);
  if (place.parent.get() >= 0) {
    // This open also decides the kind: on a regular file O_DIRECTORY makes it fail, and the code
    // goes on to the single-file copy below.
    const Fd folder(
        ::openat(place.parent.get(), place.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() >= 0) {
      // A package: the folder with everything in it.
      const FileTimes times = timesOf(folder.get(), root_, relative);
      // The destination is a path of the caller's outside the root's resolution, so its parent is
      // opened directly. O_PATH is enough for a descriptor that only serves as the base of the *at
      // calls.
      const Fd toParent(::open(to.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (toParent.get() < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot make " + to.string());
      }
      const std::string toName = to.filename().string();
      try {
        copyFolder(folder.get(), toParent.get(), toName);
      } catch (...) {
        removeEntry(toParent.get(), toName);
        throw;
      }
      return times;
    }
  }
  const Fd source = openFile(place, O_RDONLY);
  if (source.get() < 0) {
    fail(errno, root_, relative);
  }
  // Read from the descriptor that is then copied, so times and bytes belong to the same file even
  // if the path is renamed meanwhile.
  const FileTimes times = timesOf(source.get(), root_, relative);
  // O_EXCL makes an existing destination an error instead of overwriting it.
  Fd copy(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (copy.get() < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make " + to.string());
  }
  if (platform::copyfileData(source.get(), copy.get(), platform::kCopyfileClone) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    throw std::system_error(error, std::generic_category(),
                            "cannot copy " + (root_ / relative).string() + " to " + to.string());
  }
  return times;
}

FileTimes Replica::times(const std::string& relative) const {
  const Fd file = openFile(placeOf(root_, relative, false), O_RDONLY);
  if (file.get() < 0) {
    fail(errno, root_, relative);
  }
  return timesOf(file.get(), root_, relative);
}

bool Replica::setModified(const std::string& relative, double secondsSince1970) const noexcept {
  try {
    // Reading access is enough here: setting explicit times depends on owning the file, not on how
    // it was opened.
    const Fd file = openFile(placeOf(root_, relative, false), O_RDONLY);
    double whole = 0;
    const double fraction = std::modf(secondsSince1970, &whole);
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(whole), static_cast<long>(fraction * 1e9)}};
    // For times before 1970 modf gives a negative fraction, while tv_nsec must lie from 0 to
    // 999999999. So -1.25 splits into -1 s and -250000000 ns, and becomes -2 s and 750000000 ns.
    if (times[1].tv_nsec < 0) {
      times[1].tv_sec -= 1;
      times[1].tv_nsec += 1000000000L;
    }
    if (file.get() < 0 || ::futimens(file.get(), times) != 0) {
      return false;
    }
    replicaChanged(root_, relative);
    return true;
  } catch (const std::exception&) {
    return false;  // a path that cannot be reached keeps its times
  }
}

bool Replica::isDataless(const std::string& relative) const {
  const Place place = placeOf(root_, relative, false);
  if (place.parent.get() < 0) {
    return false;
  }
  // A file or a package's folder; never through a link.
  const Fd item(
      ::openat(place.parent.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  char value[8];
  // Only the presence of the attribute counts, not its value; the small buffer has ample room for
  // the single byte that makePlaceholder stores.
  return item.get() >= 0 && ::fstat(item.get(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
         ::fgetxattr(item.get(), kDatalessAttribute, value, sizeof value) >= 0;
}

// Remembers the last parent folder, so that a run of siblings resolves it once: after "a/b/c",
// asking for "a/b/d" costs one fstatat. An unreachable parent is remembered too. The answers
// concern the folder as it was opened, so a Lookup should not outlive changes to the folders
// above.
bool Replica::Lookup::exists(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  const std::string_view folder(relative.data(), slash == std::string::npos ? 0 : slash);
  const std::string_view name =
      slash == std::string::npos ? std::string_view(relative) : std::string_view(relative).substr(slash + 1);
  // Odd paths, such as an empty one, an absolute one or one ending in "..", skip the remembered
  // folder and go through placeOf each time, so its handling of them applies.
  const bool plain =
      !relative.empty() && relative.front() != '/' && !name.empty() && name != "." && name != "..";
  if (!plain || !folder_ || *folder_ != folder) {
    Place place = placeOf(replica_.root_, relative, false);
    // Assigned only once placeOf has returned: if it throws, the old name and the old descriptor
    // still match.
    folder_ = std::string(folder);
    open_ = std::move(place.parent);
  }
  struct stat st {};
  return open_.get() >= 0 && ::fstatat(open_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A link counts as existing even when its target does not, since the name is taken either way.
bool Replica::exists(const std::string& relative) const {
  const Place place = placeOf(root_, relative, false);
  struct stat st {};
  return place.parent.get() >= 0 &&
         ::fstatat(place.parent.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void Replica::move(const std::string& from, const std::string& to) const {
  const Place source = placeOf(root_, from, false);
  // Checked before the target is resolved with `create`, so that a move of something whose parent
  // is missing makes no folders at the destination.
  if (source.parent.get() < 0) {
    fail(ENOENT, root_, from);
  }
  const Place target = placeOf(root_, to, true);
  // renameat replaces a file already at the target without a word, so a caller that must not lose
  // one has to check beforehand, as with exists.
  if (::renameat(source.parent.get(), source.name.c_str(), target.parent.get(), target.name.c_str()) != 0) {
    fail(errno, root_, from);
  }
  // Both ends are reported, and only after the rename succeeded. For a folder, the items inside it
  // get no report of their own.
  replicaChanged(root_, from);
  replicaChanged(root_, to);
}

namespace {

// Inode numbers repeat across file systems, so the device has to match as well.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Copies what `source` holds into a new file beside the target and renames it over the target.
void copyInto(int source, const Place& target, const fs::path& root, const std::string& relative) {
  // In the target's own folder, so the final rename stays within one file system and readers see
  // the old file or the complete new one. For "a.txt" the name is ".a.txt.kivfpd-taking"; a
  // leftover of that name is unlinked first, or O_EXCL would fail.
  const std::string temporary = "." + target.name + ".kivfpd-taking";
  ::unlinkat(target.parent.get(), temporary.c_str(), 0);
  Fd copy(::openat(target.parent.get(), temporary.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (copy.get() < 0) {
    fail(errno, root, relative);
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int error = errno;
      ::unlinkat(target.parent.get(), temporary.c_str(), 0);
      fail(error, root, relative);
    }
    if (n == 0) {
      break;
    }
    try {
      itempath::writeAll(copy.get(), std::string(buffer.data(), static_cast<std::size_t>(n)),
                         "cannot copy into the replica");
    } catch (const std::system_error&) {
      ::unlinkat(target.parent.get(), temporary.c_str(), 0);
      throw;
    }
  }
  // The data is flushed before the rename, so that after a crash the name does not stand for
  // contents that never reached the disk.
  if (::fsync(copy.get()) != 0 ||
      ::renameat(target.parent.get(), temporary.c_str(), target.parent.get(), target.name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(target.parent.get(), temporary.c_str(), 0);
    fail(error, root, relative);
  }
}

}  // namespace

// Takes the item at `from` into the replica by the cheapest way that works: exchange with what is
// in place, plain rename, or a copy when the two lie on different file systems. `taken` records
// the identity of what was checked, and the later steps compare against it.
void Replica::adopt(const fs::path& from, const std::string& relative, bool package) const {
  if (!from.is_absolute() || !from.has_filename()) {
    throw std::system_error(EINVAL, std::generic_category(), from.string());
  }
  const std::string name = from.filename().string();
  const Fd folder(::open(from.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    throw std::system_error(errno, std::generic_category(), from.string());
  }
  const Fd source(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat taken {};
  if (source.get() < 0 || ::fstat(source.get(), &taken) != 0 ||
      !(package ? S_ISDIR(taken.st_mode) : S_ISREG(taken.st_mode))) {
    // A link (ELOOP) and an item of the wrong kind both come out as EINVAL; other failures to open
    // keep their own error.
    const int error = source.get() < 0 && errno != ELOOP ? errno : EINVAL;
    throw std::system_error(error, std::generic_category(),
                            from.string() + (package ? " is not a folder" : " is not a regular file"));
  }
  ::fchmod(source.get(), package ? 0755 : 0644);
  const Place target = placeOf(root_, relative, true);
  struct stat there {};
  const bool replacing =
      ::fstatat(target.parent.get(), target.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
  // A file takes a file's place, a package's folder a folder's (its placeholder) or a file's.
  if (replacing && !S_ISREG(there.st_mode) && !(package && S_ISDIR(there.st_mode))) {
    fail(EISDIR, root_, relative);
  }
  // What is in place (the placeholder) is swapped out, then removed: renamed over, ext4 would write
  // the whole new file out before the rename returns, and the reader who asked for it waits.
  const bool swapped = replacing && ::renameat2(folder.get(), name.c_str(), target.parent.get(),
                                                target.name.c_str(), RENAME_EXCHANGE) == 0;
  if (swapped) {
    struct stat old {};
    // After the exchange the former occupant lies under the source's name. It is removed only if
    // it is not the adopted item itself, and a folder only when a package was adopted.
    if (::fstatat(folder.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && !sameFile(old, taken) &&
        (!S_ISDIR(old.st_mode) || package)) {
      removeEntry(folder.get(), name);
    }
  }
  // Plain rename serves when nothing was in place or the exchange failed. Its errno decides below
  // whether copying is worth trying.
  if (swapped || ::renameat(folder.get(), name.c_str(), target.parent.get(), target.name.c_str()) == 0) {
    struct stat moved {};
    if (::fstatat(target.parent.get(), target.name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(moved, taken)) {
      // Swapped after the check: whatever came in is not the contents and goes again.
      removeEntry(target.parent.get(), target.name);
      replicaChanged(root_, relative);
      fail(EINVAL, root_, relative);
    }
    if (package) {
      const Fd taken(::openat(target.parent.get(), target.name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (taken.get() >= 0) {
        removeOddEntries(taken.get());
      }
    }
    replicaChanged(root_, relative);
    return;
  }
  // Only EXDEV, source and target on different file systems, is overcome by copying.
  if (errno != EXDEV) {
    fail(errno, root_, relative);
  }
  if (package) {
    // Copied beside its place, then swapped in.
    const std::string temporary = "." + target.name + ".kivfpd-taking";
    // copyFolder refuses an existing name, so a leftover of an earlier attempt has to go first.
    removeEntry(target.parent.get(), temporary);
    try {
      copyFolder(source.get(), target.parent.get(), temporary);
    } catch (...) {
      removeEntry(target.parent.get(), temporary);
      throw;
    }
    ::fchmodat(target.parent.get(), temporary.c_str(), 0755, 0);
    // With nothing in place at the check, RENAME_NOREPLACE makes the call fail if something has
    // appeared since, instead of replacing it.
    if (::renameat2(target.parent.get(), temporary.c_str(), target.parent.get(), target.name.c_str(),
                    replacing ? RENAME_EXCHANGE : RENAME_NOREPLACE) != 0) {
      const int error = errno;
      removeEntry(target.parent.get(), temporary);
      fail(error, root_, relative);
    }
    // After an exchange this name holds the former occupant; after a plain move it holds nothing,
    // which removeEntry accepts.
    removeEntry(target.parent.get(), temporary);
    replicaChanged(root_, relative);
    removeEntry(folder.get(), name);
    return;
  }
  // Reads from the descriptor checked above, so a file put under the source's name since then is
  // not what gets copied.
  copyInto(source.get(), target, root_, relative);
  replicaChanged(root_, relative);
  struct stat still {};
  // The source's name is unlinked only while it still means the file that was copied; a newer file
  // there stays.
  if (::fstatat(folder.get(), name.c_str(), &still, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(still, taken)) {
    ::unlinkat(folder.get(), name.c_str(), 0);
  }
}

// With the parent out of reach there is nothing to remove and nothing is reported. If only the
// entry itself is missing, the listener is still told.
void Replica::removeTree(const std::string& relative) const {
  const Place place = placeOf(root_, relative, false);
  if (place.parent.get() >= 0) {
    try {
      removeEntry(place.parent.get(), place.name);
    } catch (...) {
      replicaChanged(root_, relative);  // some of it may be gone
      throw;
    }
    replicaChanged(root_, relative);
  }
}

}  // namespace kiv::platform::fileprovider::host
