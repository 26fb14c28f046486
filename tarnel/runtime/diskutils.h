// The engine's question to the disk: how many bytes may still be written on the volume that
// holds a path.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>

namespace kiv {

class DiskUtils {
 public:
  virtual ~DiskUtils() = default;
  // Bytes an unprivileged process may still use on the file system of `path`. Throws
  // boost::filesystem::filesystem_error when the volume cannot be queried.
  virtual std::uint64_t getFreeSpace(const boost::filesystem::path& path) const = 0;
};

// Asks the file system (statvfs); stateless, any thread.
class DefaultDiskUtils : public DiskUtils {
 public:
  std::uint64_t getFreeSpace(const boost::filesystem::path& path) const override;
};

}  // namespace kiv
