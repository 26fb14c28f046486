// The cache file record that the File Provider content cache keeps per file: dirty data
// survives remote edits and deletes, finished downloads close the data file, and the data file
// can be handed over to the system by switching to a fresh cache data id.
#pragma once

#include <boost/filesystem/path.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarnel/cache/basecachefile.h"

namespace kiv {

// What resetCacheDataIdAndIntervals takes away and its undo puts back.
struct CacheDataIdAndIntervals {
  std::string cacheDataId;
  IntervalSet intervals;
};

// A data file handed over: the id it had, its intervals, and the path of a data file created
// empty for the hand-over (only when the record had none).
struct GiveUpOwnershipInfo {
  std::string cacheDataId;
  IntervalSet intervals;
  std::optional<boost::filesystem::path> createdEmptyFile;
};

// Every operation runs with the engine mutex held.
class FpeCacheFile : public BaseCacheFile {
 public:
  using BaseCacheFile::BaseCacheFile;

  // A dirty record refuses Edit and Delete (CacheFileHasDirtyDataException); Move and
  // CreateConflictCopy always pass. The flag is not used here.
  void verifyCanDiscardCacheFile(FileOperationType operation, bool flag) const override;
  // Closes the data file's stream.
  void reportDownloadComplete() override;
  // Closes the data file's stream, then records the error and wakes the waiters.
  void reportDownloadError(const FullDownloadError& error, CheckableMutexLock& lock) override;

  // Requests an on-demand download unless the record is complete; returns whether it did.
  // Does not wait. Throws FileIsNotASyncableFileException for an incomplete file that the
  // drive does not sync.
  bool scheduleDownloadIfNeeded(const std::function<bool()>& isSyncedFile, bool isPackage,
                                const NativeString& processName);

  bool doesCacheFileExistInTarnelCacheFolder(const CacheOnDiskSizeProvider& provider) const;

  // Starts a fresh, empty identity under a new id; the old data file stays on disk under its
  // old name. Sizes and the dirty flag stay.
  CacheDataIdAndIntervals resetCacheDataIdAndIntervals();
  void undoResetCacheDataIdAndIntervals(const std::string& cacheDataId, const IntervalSet& intervals);

  // The data file of the returned id now belongs to the caller. A record without a data file
  // hands over an empty one made for it, unless it records downloaded bytes
  // (FpeCacheDataMissingException; nothing changes).
  GiveUpOwnershipInfo giveUpOwnershipOfCacheFileSysPath(CheckableMutexLock& lock);
  // Restores the old identity and removes the empty file made for the hand-over.
  void undoGiveUpOwnershipOfCacheFileSysPath(const GiveUpOwnershipInfo& info);
};

using CacheFile = FpeCacheFile;
using CacheFilePtr = std::shared_ptr<FpeCacheFile>;

}  // namespace kiv
