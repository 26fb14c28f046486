#include "platform/foundation/copyfile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/foundation/uniquefd.h"

namespace kiv::platform {

namespace {

using Fd = platform::UniqueFd;

bool copyByReadWrite(int in, int out) {
  if (::lseek(in, 0, SEEK_SET) < 0 || ::lseek(out, 0, SEEK_SET) < 0 || ::ftruncate(out, 0) != 0) {
    return false;
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) {
      return true;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (!writeAll(out, {buffer.data(), static_cast<std::size_t>(n)})) {
      return false;
    }
  }
}

bool copyFailsOver(int error) {
  return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == EBADF;
}

// Copies [start, end) of `in` to the same offsets of `out` shifted by `shift`, in the kernel where
// it can, else by reading and writing.
bool copyRange(int in, off_t start, off_t end, int out, off_t shift) {
  std::vector<char> buffer;
  for (off_t at = start; at < end;) {
    loff_t from = at;
    loff_t to = at + shift;
    const auto length = static_cast<std::size_t>(std::min<off_t>(end - at, off_t{1} << 30));
    ssize_t n = buffer.empty() ? ::copy_file_range(in, &from, out, &to, length, 0) : -1;
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (!buffer.empty() || copyFailsOver(errno))) {
      buffer.resize(1 << 20);
      n = ::pread(in, buffer.data(), std::min(length, buffer.size()), at);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n > 0 && !pwriteAll(out, {buffer.data(), static_cast<std::size_t>(n)}, at + shift)) {
        return false;
      }
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;  // the source ended early
    }
    at += n;
  }
  return true;
}

// A source with holes (a program wrote far past its end) is copied extent by extent, the holes
// left as holes: copied byte by byte, a file that seems to hold a terabyte fills the disk.
// Nothing is done (false, `done` unset) where the file systems cannot tell holes or the copy
// cannot keep them.
bool copySparse(int in, int out, bool& done) {
  done = false;
  struct stat source {};
  struct stat target {};
  const off_t start = ::lseek(in, 0, SEEK_CUR);
  const off_t outStart = ::lseek(out, 0, SEEK_CUR);
  if (start < 0 || outStart < 0 || ::fstat(in, &source) != 0 || ::fstat(out, &target) != 0 ||
      !S_ISREG(source.st_mode) || !S_ISREG(target.st_mode) || source.st_size <= start ||
      source.st_blocks * 512 >= source.st_size || target.st_size > outStart) {
    return false;
  }
  const off_t end = source.st_size;
  const off_t shift = outStart - start;
  off_t data = ::lseek(in, start, SEEK_DATA);
  if (data < 0 && errno != ENXIO) {
    return false;  // holes cannot be told here
  }
  done = true;
  while (data >= 0 && data < end) {
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) {
      return false;
    }
    hole = std::min(hole, end);
    if (!copyRange(in, data, hole, out, shift)) {
      return false;
    }
    data = hole < end ? ::lseek(in, hole, SEEK_DATA) : -1;
    if (data < 0 && hole < end && errno != ENXIO) {
      return false;
    }
  }
  // The holes at the end; both files then stand where a copy by reads and writes leaves them.
  return ::ftruncate(out, end + shift) == 0 && ::lseek(in, end, SEEK_SET) >= 0 &&
         ::lseek(out, end + shift, SEEK_SET) >= 0;
}

bool copyData(int in, int out, bool clone) {
  if (clone && ::ioctl(out, FICLONE, in) == 0) {
    return true;
  }
  bool sparse = false;
  const bool copied = copySparse(in, out, sparse);
  if (sparse) {
    return copied;
  }
  for (bool first = true;; first = false) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) {
      return true;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Cross-device, unsupported file systems and old kernels: fall back to plain I/O.
      if (first && copyFailsOver(errno)) {
        return copyByReadWrite(in, out);
      }
      return false;
    }
  }
}

// Extended attributes (the access control list included) follow the data on a best-effort
// basis, as on a file system that does not keep some of them.
void copyXattrs(int in, int out) {
  const ssize_t size = ::flistxattr(in, nullptr, 0);
  if (size <= 0) {
    return;
  }
  std::vector<char> names(static_cast<size_t>(size));
  const ssize_t got = ::flistxattr(in, names.data(), names.size());
  if (got <= 0) {
    return;
  }
  for (size_t pos = 0; pos < static_cast<size_t>(got);) {
    const std::string name(names.data() + pos);
    pos += name.size() + 1;
    const ssize_t valueSize = ::fgetxattr(in, name.c_str(), nullptr, 0);
    if (valueSize < 0) {
      continue;
    }
    std::vector<char> value(static_cast<size_t>(valueSize));
    const ssize_t read = ::fgetxattr(in, name.c_str(), value.data(), value.size());
    if (read >= 0) {
      ::fsetxattr(out, name.c_str(), value.data(), static_cast<size_t>(read), 0);
    }
  }
}

}  // namespace

int copyfileData(int in, int out, std::uint32_t flags) {
  return copyData(in, out, (flags & kCopyfileClone) != 0) ? 0 : -1;
}

int copyfile(const char* from, const char* to, std::uint32_t flags) {
  struct stat st {};
  if (::lstat(from, &st) != 0) {
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  const bool exclusive = (flags & kCopyfileExcl) != 0;
  const bool unlinkFirst = !exclusive && (flags & kCopyfileUnlink) != 0;
  if (unlinkFirst && ::unlink(to) != 0 && errno != ENOENT) {
    return -1;
  }

  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(from, target.data(), target.size() - 1);
    if (n < 0) {
      return -1;
    }
    target[static_cast<size_t>(n)] = '\0';
    return ::symlink(target.data(), to) == 0 ? 0 : -1;
  }

  Fd in(::open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) {
    return -1;
  }
  // After the unlink the name must be new: O_EXCL keeps a link planted meanwhile from
  // redirecting the write.
  const bool mustBeNew = unlinkFirst || exclusive;
  const int createFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (mustBeNew ? O_EXCL : O_TRUNC);
  struct stat before {};
  const bool existed = !mustBeNew && ::lstat(to, &before) == 0;
  Fd out(::open(to, createFlags, 0600));
  if (out.get() < 0) {
    return -1;
  }

  bool ok = copyData(in.get(), out.get(), (flags & kCopyfileClone) != 0);
  if (ok) {
    copyXattrs(in.get(), out.get());
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ok = ::fchmod(out.get(), st.st_mode & 07777) == 0 && ::futimens(out.get(), times) == 0;
  }
  if (!ok) {
    const int saved = errno;
    if (!existed) {
      ::unlink(to);
    }
    errno = saved;
    return -1;
  }
  return 0;
}

}  // namespace kiv::platform
