// The check that a range of downloaded bytes belongs to the file it is written to, shared by the
// records of the content cache and of the background cache.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "tarnel/cache/cachefile/cacheexceptions.h"
#include "tarnel/util/inodeid.h"

namespace kiv {

// How far past everything known of a file a received range may end. A download of a file that
// grew on the server meanwhile may run past the size we expect, in chunks of a few MiB arriving
// in any order; a range ending further out than this is no byte of the file.
inline constexpr std::uint64_t kMaxRemoteDataPastKnownEnd = 64ULL * 1024 * 1024;

// Returns the range's end, [offset, offset + length). Throws RemoteDataRangeNotValidException
// for a range that overflows, lies beyond the largest file offset (a negative offset on the
// wire) or ends more than kMaxRemoteDataPastKnownEnd past the larger of the expected size and
// the end of the downloaded data.
inline std::uint64_t checkRemoteDataRange(InodeId inodeId, std::uint64_t offset, std::uint64_t length,
                                          std::uint64_t expectedSize, std::uint64_t downloadedExtent) {
  constexpr auto kLargestFileOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t end = offset + length;
  const std::uint64_t known = std::max(expectedSize, downloadedExtent);
  if (end < offset || end > kLargestFileOffset || (end > known && end - known > kMaxRemoteDataPastKnownEnd)) {
    KIV_THROW(RemoteDataRangeNotValidException()
              << exceptionExceptionMessage("Received data lies outside the file: offset " +
                                           std::to_string(offset) + ", length " + std::to_string(length) +
                                           ", expected size " + std::to_string(expectedSize))
              << exceptionInodeIdObject(inodeId.get()));
  }
  return end;
}

}  // namespace kiv
