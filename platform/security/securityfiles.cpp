/*
 * Reads one small file whole, checking type and size on the opened descriptor, so that what was
 * checked is also what is read.
 */
#include "platform/security/securityfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/foundation/uniquefd.h"

namespace kiv::platform::security {

std::optional<SmallFile> readSmallFileWithOwner(int folder, const char* name, std::size_t maxBytes) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check below then
  // turns it away.
  kiv::platform::UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return std::nullopt;
  }
  SmallFile file;
  file.mode = st.st_mode & 07777;
  file.uid = st.st_uid;
  file.bytes.assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < file.bytes.size()) {
    const auto got = ::read(fd.get(), file.bytes.data() + done, file.bytes.size() - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // An end of file before the size fstat gave means the file shrank: no partial text is
    // returned.
    if (got <= 0) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(got);
  }
  return file;
}

}  // namespace kiv::platform::security
