/*
 * Moves an item into a staging folder with a rename that refuses to replace, and falls back to
 * copying and unlinking when source and target lie on different file systems. The size and folder
 * queries share one lstat helper, so they describe a link and not its target. File errors leave as
 * FpeError through one helper that attaches the path and the reason.
 */
#include "FileProviderExt/contentstaging.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fperror.h"
#include "platform/foundation/uniquefd.h"

namespace kiv::extension {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;

namespace {

constexpr std::int64_t kFileReadUnknown = 256;
constexpr std::int64_t kFileWriteUnknown = 512;
constexpr std::int64_t kFileWriteFileExists = 516;

[[noreturn]] void fail(std::int64_t code, const fs::path& path, const std::string& reason) {
  throw FpeError(fp::kCocoaErrorDomain, code,
                 {{"NSFilePath", path.string()}, {"NSLocalizedDescription", reason}});
}

using Fd = platform::UniqueFd;

// A regular file copied byte for byte into a target made new; the target is removed again when
// the copy fails.
void copyRegularFile(const fs::path& source, const fs::path& target) {
  // With O_NOFOLLOW a link fails to open here, so it is never turned into a copy of its target.
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
    fail(kFileWriteUnknown, source, std::strerror(errno));
  }
  // A folder can be opened read-only without error, so the type is tested separately, before the
  // target is made and would need removing.
  if (!S_ISREG(st.st_mode)) {
    fail(kFileWriteUnknown, source, "only a regular file can be moved to another volume");
  }
  // O_EXCL keeps the rename's rule of not replacing an entry. The mode takes over the permission
  // bits only, less the umask: 0666 under umask 022 becomes 0644.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (out.get() < 0) {
    fail(errno == EEXIST ? kFileWriteFileExists : kFileWriteUnknown, target, std::strerror(errno));
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      if (got < 0) {
        // Kept first, because unlink may overwrite errno.
        const int error = errno;
        ::unlink(target.c_str());
        fail(kFileWriteUnknown, source, std::strerror(error));
      }
      // End of the source, reached only after each piece was written in full; the source is
      // removed after this.
      break;
    }
    // write may take less than it is offered: if 40000 of 65536 bytes go out, the next round sends
    // the other 25536 from offset 40000.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.get(), buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        const int error = errno;
        ::unlink(target.c_str());
        fail(kFileWriteUnknown, target, std::strerror(error));
      }
      done += put;
    }
  }
  ::unlink(source.c_str());
}

struct stat entryStatus(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    KIVFP_LOG_ERROR << "Unable to read " << path << ": " << std::strerror(errno);
    fail(kFileReadUnknown, path, std::strerror(errno));
  }
  return st;
}

}  // namespace

fs::path moveFileToTempFolder(const fs::path& source, const fs::path& tempDir) {
  const fs::path name = source.filename();
  const std::string text = name.string();
  // A target ending in ".." would name the parent of tempDir, and a source path ending in a slash
  // has an empty last component.
  if (text.empty() || text == "." || text == "..") {
    fail(kFileWriteUnknown, source, "the contents have no file name");
  }
  const fs::path target = tempDir / name;
  // RENAME_NOREPLACE: an existing entry of that name makes the move fail instead of being
  // replaced; a link is moved as the link.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return target;
  }
  const int error = errno;
  if (error == EXDEV) {
    copyRegularFile(source, target);
    return target;
  }
  fail(error == EEXIST ? kFileWriteFileExists : kFileWriteUnknown, target, std::strerror(error));
}

bool isDirectory(const fs::path& path) {
  return S_ISDIR(entryStatus(path).st_mode);
}

// For a link this is the length of the path it holds, not the size of the file it points to.
std::int64_t getContentSize(const fs::path& path) {
  return static_cast<std::int64_t>(entryStatus(path).st_size);
}

ContentFacts readContentFacts(const fs::path& path) {
  const struct stat st = entryStatus(path);
  return {S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size)};
}

}  // namespace kiv::extension
