// The checks that a range of downloaded bytes belongs to the file it is written to, shared by the
// records of the content cache and of the background cache and by the receiver of the bytes.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

namespace remotedatarange {

[[noreturn]] inline void refuse(InodeId inodeId, std::uint64_t offset, std::uint64_t length,
                                std::uint64_t size) {
  KIV_THROW(RemoteDataRangeNotValidException()
            << exceptionExceptionMessage("Received data lies outside the file: offset " +
                                         std::to_string(offset) + ", length " + std::to_string(length) +
                                         ", size " + std::to_string(size))
            << exceptionInodeIdObject(inodeId.get()));
}

}  // namespace remotedatarange

// Returns the range's end, [offset, offset + length). Throws RemoteDataRangeNotValidException for
// a range that overflows or lies beyond the largest file offset (a negative offset on the wire).
// `size` only names the file's size in the exception.
inline std::uint64_t checkRemoteDataRange(InodeId inodeId, std::uint64_t offset, std::uint64_t length,
                                          std::uint64_t size) {
  constexpr auto kLargestFileOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t end = offset + length;
  if (end < offset || end > kLargestFileOffset) {
    remotedatarange::refuse(inodeId, offset, length, size);
  }
  return end;
}

// The same, and the range must end within `size`, the size known for the download: the bytes the
// sync application delivers are the file's, and a file has none past its end.
inline std::uint64_t checkRemoteDataRangeWithin(InodeId inodeId, std::uint64_t offset, std::uint64_t length,
                                                std::uint64_t size) {
  const std::uint64_t end = checkRemoteDataRange(inodeId, offset, length, size);
  if (end > size) {
    remotedatarange::refuse(inodeId, offset, length, size);
  }
  return end;
}

}  // namespace kiv
