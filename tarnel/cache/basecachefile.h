// A cache file record that can be filled: eager downloads, on-demand downloads whose caller
// waits for the bytes it needs, and the writes of the bytes the sync application delivers.
#pragma once

#include <cstdint>
#include <functional>

#include "tarnel/cache/corecachefile.h"

namespace kiv {

// Every operation runs with the engine mutex held.
class BaseCacheFile : public CoreCacheFile {
 public:
  using CoreCacheFile::CoreCacheFile;

  bool hasFreeSpaceForDownload(std::uint64_t size) const override;

  // Asks for the whole file ahead of need, unless it is complete; does not wait. Throws
  // FileIsNotASyncableFileException for a file the drive does not sync.
  virtual void scheduleEagerDownload(const std::function<bool()>& isSyncedFile, const NativeString& cookie);
  // Waits for the whole file.
  virtual void downloadData(const std::function<bool()>& isSyncedFile, CheckableMutexLock& lock);
  // Writes the delivered bytes at `offset`; returns how much the downloaded extent grew. Bytes
  // past the size grow the size: the receiver of the sync application's chunks refuses those
  // before they get here. Throws CacheOutOfSpaceException, writing nothing, when the cache may
  // not grow by that, and RemoteDataRangeNotValidException for a range no file can hold.
  virtual std::uint64_t writeRemoteData(const ConstBuffer& bytes, std::uint64_t offset,
                                        CheckableMutexLock& lock);

  // Returns once `wanted` is here; requests it first when it is not. The engine mutex is
  // released only while waiting. Throws FSTimeoutException after the download wait without
  // any progress, and the exception of a recorded download error (ExitSignalledException when
  // the engine stops meanwhile).
  void waitForInterval(const Interval& wanted, const std::function<bool()>& isSyncedFile,
                       CheckableMutexLock& lock, const NativeString& processName);
};

}  // namespace kiv
