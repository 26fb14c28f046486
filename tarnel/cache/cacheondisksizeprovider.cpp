/*
 * Reads the size first and asks for the status only when that fails, so an ordinary file costs one
 * query.
 */
#include "tarnel/cache/cacheondisksizeprovider.h"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

namespace kiv {

std::optional<std::uint64_t> CacheOnDiskSizeProvider::getSizeFromDiskIfExists(
    const boost::filesystem::path& path) {
  boost::system::error_code sizeError;
  const std::uintmax_t size = boost::filesystem::file_size(path, sizeError);
  if (!sizeError) {
    return size;
  }
  boost::system::error_code statusError;
  const auto type = boost::filesystem::status(path, statusError).type();
  if (type != boost::filesystem::status_error && type != boost::filesystem::file_not_found) {
    // Carries sizeError, the reason the size could not be read, since the status query itself
    // succeeded.
    throw boost::filesystem::filesystem_error("boost::fs::file_size", path, sizeError);
  }
  return std::nullopt;
}

}  // namespace kiv
