#include "tarnel/runtime/diskutils.h"

#include <sys/statvfs.h>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <limits>

namespace kiv {

std::uint64_t DefaultDiskUtils::getFreeSpace(const boost::filesystem::path& path) const {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    throw boost::filesystem::filesystem_error(
        "statvfs", path, boost::system::error_code(errno, boost::system::generic_category()));
  }
  // Blocks available to an unprivileged process, in fragment-size units; a product too large
  // for 64 bits is reported as the most there can be.
  const std::uint64_t blocks = info.f_bavail;
  const std::uint64_t blockSize = info.f_frsize;
  if (blockSize != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / blockSize) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * blockSize;
}

}  // namespace kiv
