// The layer of the content cache between file nodes and the download and upload bookkeeping
// of their records: blocking and eager downloads, upload reports and download errors.
#pragma once

#include <cstdint>

#include "tarnel/cache/cachetypes.h"
#include "tarnel/fpe/cache/corecache.h"

namespace kiv {

struct FullDownloadError;

// Callers hold the engine-wide mutex, as for CoreCache.
class BaseCache : public CoreCache {
 public:
  using CoreCache::CoreCache;

  // The record's upload success, with the file's syncability deciding whether it turns clean.
  virtual void reportUploadSucceeded(const MacFSFile& file, std::uint64_t size);
  // Records the error on the record and wakes its waiters.
  virtual void reportDownloadError(const MacFSFile& file, const FullDownloadError& error,
                                   CheckableMutexLock& lock);

  // Waits (releasing the engine mutex meanwhile) until the whole file is cached or the
  // download fails; the failure is the record's exception.
  void downloadData(const MacFSFile& file, CheckableMutexLock& lock);
  void eagerlyCacheIfNecessary(const MacFSFile& file, const NativeString& processName);
  void reportUploadStarted(const MacFSFile& file, std::uint64_t size);
  bool isCompletelyDownloaded(const MacFSFile& file) const;
  std::uint64_t getOnDiskContentsSize(const MacFSFile& file) const;
};

}  // namespace kiv
