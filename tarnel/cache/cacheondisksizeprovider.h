// Answers the size of a cache data file on disk, or that it is absent; the start-up checks of
// cache records ask it once per record.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <optional>

namespace kiv {

class CacheOnDiskSizeProvider {
 public:
  virtual ~CacheOnDiskSizeProvider() = default;

  virtual std::optional<std::uint64_t> getSizeIfExists(const boost::filesystem::path& path) const = 0;

  // The size read from the file system, following symbolic links. Absent when nothing is
  // there; throws boost::filesystem::filesystem_error when something is there whose size
  // cannot be read (a folder, a file without access).
  static std::optional<std::uint64_t> getSizeFromDiskIfExists(const boost::filesystem::path& path);
};

}  // namespace kiv
