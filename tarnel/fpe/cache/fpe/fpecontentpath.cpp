/*
 * Takes a path apart lexically against a base folder, then walks it from an open descriptor of
 * that base, one openat with O_NOFOLLOW per component, so that a link below the base ends the
 * walk. The constructor keeps the descriptor of the last folder and the file's name, and renaming,
 * opening and removing work on that pair rather than on the path. The two static checks make the
 * same kind of walk but keep nothing open and answer with a bool. The constructor's failures leave
 * through refuse, which logs and throws.
 */
#include "tarnel/fpe/cache/fpe/fpecontentpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <optional>
#include <vector>

#include "shared/logging/log.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"

namespace kiv {

namespace fs = boost::filesystem;

namespace {

// A file that is not there (ENOENT) is missing content; anything else is a path that may not be
// taken.
[[noreturn]] void refuse(const fs::path& contentPath, const std::string& reason, int error = 0) {
  // The errno arrives by value, so the logging cannot overwrite it before it is tested and
  // attached below.
  KIV_LOG_ERROR << "Refusing content path " << contentPath << ": " << reason;
  const std::string message = "Content path " + reason;
  if (error == ENOENT) {
    KIV_THROW(NodeMissingContentPathException() << exceptionExceptionMessage(message)
                                                << exceptionPathObject(contentPath) << errinfo_errno(error));
  }
  auto exception = ContentPathRefusedException()
                   << exceptionExceptionMessage(message) << exceptionPathObject(contentPath);
  if (error != 0) {
    KIV_THROW(exception << errinfo_errno(error));
  }
  KIV_THROW(exception);
}

// The components below `base` of the normalised path: none when it names `base` itself, nothing
// when it lies outside. A trailing separator or "." names the folder it follows.
std::optional<std::vector<std::string>> componentsFrom(const fs::path& base, const fs::path& path) {
  // Text only, no file system access: with base /t/dom, "/t/dom/x/../f" gives "f" without x being
  // looked at, and "/t/other/f" gives "../other/f", which the loop turns into nothing.
  const fs::path relative = path.lexically_normal().lexically_relative(base.lexically_normal());
  if (relative.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> components;
  for (const fs::path& component : relative) {
    const std::string name = component.string();
    // Equal paths compare as ".", so skipping it leaves an empty list, which locateBelow tells
    // apart from no list.
    if (name.empty() || name == ".") {
      continue;
    }
    if (name == ".." || name == "/") {
      return std::nullopt;
    }
    components.push_back(name);
  }
  return components;
}

// The base itself may be reached through links of the system (such as /var); below it, nothing
// may be a link. Sets `base` to the form of the base that the components are below.
std::optional<std::vector<std::string>> locateFrom(const fs::path& given, const fs::path& path,
                                                   fs::path& base) {
  std::optional<std::vector<std::string>> components = componentsFrom(given, path);
  base = given;
  // With the base given as /var/d and the path as /private/var/d/f, the texts differ until the
  // base is resolved. Only the base is resolved: resolving `path` too would hide the links below
  // the base that the walk has to find.
  if (!components) {
    boost::system::error_code error;
    const fs::path canonical = fs::canonical(given, error);
    if (!error) {
      components = componentsFrom(canonical, path);
      base = canonical;
    }
  }
  return components;
}

// As locateFrom, for a path strictly inside the base.
std::optional<std::vector<std::string>> locateBelow(const fs::path& given, const fs::path& path,
                                                    fs::path& base) {
  std::optional<std::vector<std::string>> components = locateFrom(given, path, base);
  // The callers take components->back() as the file name, so an empty list must not get through.
  if (components && components->empty()) {
    return std::nullopt;
  }
  return components;
}

// Owns one descriptor and closes it when the scope ends, also when refuse throws. Copying is
// deleted because two owners would close the same number twice. A negative value means that
// nothing is held.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it from then on; the -1 keeps the
  // destructor from doing so.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held folder first, so a child must already have been opened relative to it.
  void reset(int fd) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

// The destructor does not run when a constructor throws, so the walk keeps its folder in a
// Descriptor and sets folder_ only as the last step.
FpeContentPath::FpeContentPath(const FpeDomainBase& domain, const fs::path& contentPath)
    : contentPath_(contentPath) {
  const std::optional<fs::path> temporaryDirectory = domain.getTemporaryDirectory();
  if (!temporaryDirectory || temporaryDirectory->empty()) {
    refuse(contentPath, "has no temporary directory of the domain to lie in");
  }
  if (!contentPath.is_absolute()) {
    refuse(contentPath, "is not absolute");
  }
  fs::path base;
  const std::optional<std::vector<std::string>> components =
      locateBelow(*temporaryDirectory, contentPath, base);
  if (!components) {
    refuse(contentPath, "is not inside the domain's temporary directory " + temporaryDirectory->string());
  }

  // No O_NOFOLLOW here, as the base itself may be a link.
  Descriptor folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    refuse(contentPath, "has a temporary directory that cannot be opened", errno);
  }
  // O_NOFOLLOW guards just the last name of a path, hence one openat for each folder. For x/y/f
  // the loop opens x and then y and leaves f; for a lone f it does not run and the base is the
  // folder.
  for (std::size_t i = 0; i + 1 < components->size(); ++i) {
    const int next =
        ::openat(folder.get(), (*components)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      refuse(contentPath, "has a component that is missing, a link or not a folder: " + (*components)[i],
             errno);
    }
    folder.reset(next);
  }
  name_ = components->back();
  struct stat status {};
  // A link is described itself instead of what it points to, so it fails the regular file test
  // below.
  if (::fstatat(folder.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    refuse(contentPath, "names no file", errno);
  }
  if (!S_ISREG(status.st_mode)) {
    refuse(contentPath, "is not a regular file");
  }
  // From here the object's destructor closes the folder.
  folder_ = folder.release();
}

bool FpeContentPath::isReachableInside(const fs::path& base, const fs::path& path) {
  if (base.empty() || !path.is_absolute()) {
    return false;
  }
  fs::path located;
  const std::optional<std::vector<std::string>> components = locateBelow(base, path, located);
  if (!components) {
    return false;
  }
  Descriptor folder(::open(located.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    return false;
  }
  // A missing folder on the way fails here; just the last component may be absent.
  for (std::size_t i = 0; i + 1 < components->size(); ++i) {
    const int next =
        ::openat(folder.get(), (*components)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      return false;
    }
    folder.reset(next);
  }
  struct stat status {};
  if (::fstatat(folder.get(), components->back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // Nothing there yet is accepted, as for an archive still to be written. Other errors count as
    // a failed rule.
    return errno == ENOENT;
  }
  return !S_ISLNK(status.st_mode);
}

bool FpeContentPath::isFolderAtOrInside(const fs::path& base, const fs::path& path) {
  if (base.empty() || !path.is_absolute()) {
    return false;
  }
  fs::path located;
  // Unlike the other check this one accepts the base itself, which gives an empty list.
  const std::optional<std::vector<std::string>> components = locateFrom(base, path, located);
  if (!components) {
    return false;
  }
  Descriptor folder(::open(located.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    return false;
  }
  // The last component is opened too, since it must be a folder. With an empty list, opening the
  // base has already given the answer.
  for (const std::string& component : *components) {
    const int next =
        ::openat(folder.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      return false;
    }
    folder.reset(next);
  }
  return true;
}

FpeContentPath::~FpeContentPath() {
  if (folder_ >= 0) {
    ::close(folder_);
  }
}

int FpeContentPath::renameTo(const fs::path& target) const {
  if (::renameat(folder_, name_.c_str(), AT_FDCWD, target.c_str()) != 0) {
    return errno;
  }
  // The name was checked before the rename; what it named may have been replaced since.
  struct stat status {};
  // A target that cannot be examined is treated like one of the wrong type.
  if (::fstatat(AT_FDCWD, target.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
    // A failed move back is only logged; the refusal below is thrown either way.
    if (::renameat(AT_FDCWD, target.c_str(), folder_, name_.c_str()) != 0) {
      KIV_LOG_ERROR << "Unable to move " << target << " back to " << contentPath_ << ", errno " << errno;
    }
    refuse(contentPath_, "changed into something other than a regular file");
  }
  return 0;
}

int FpeContentPath::openForReading() const {
  const int fd = ::openat(folder_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // ENOENT becomes NodeMissingContentPathException; another errno, such as that for a link now
    // under the name, becomes ContentPathRefusedException.
    refuse(contentPath_, "cannot be opened", errno);
  }
  return fd;
}

int FpeContentPath::remove() const {
  // With flags 0 a folder is not removed, and a link would be removed itself, not its target.
  return ::unlinkat(folder_, name_.c_str(), 0) != 0 ? errno : 0;
}

}  // namespace kiv
