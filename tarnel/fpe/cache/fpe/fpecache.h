// The content cache the engine builds in File Provider mode: the record store of CoreCache with
// the cache policy, content files taken in from the extension, copies, hand-overs of data files
// to the system with their undo, lazy clearing, tracked asynchronous downloads and the link to
// the system's materialized set.
#pragma once

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tarnel/cache/cachetypes.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/fpe/cache/basecache.h"
#include "tarnel/fpe/cache/fpe/fpedownloadtracker.h"
#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

class CacheOnDiskSizeProvider;
class DiskUtils;
class EnumeratorTracker;
class FlushUnwrittenDBChanges;
class FpeDatabase;
class FpeDomainBase;
class IpcSender;
class ItemTracker;
class IsMarkedForOffline;
class StatWrapperInterface;
class SystemClock;
struct CachePolicyOptions;
enum class TarnelDownloadError : std::uint8_t;

// A content file could not be renamed into the cache directory; carries the rename's errno.
KIV_DECLARE_EXCEPTION(UnableToMoveExistingFileException, BaseException);

// A data file handed over to the system: the path the system now owns and what the undo needs.
struct GiveUpOwnershipResult {
  boost::filesystem::path handedOverPath;
  GiveUpOwnershipInfo info;
};

// Every operation runs with the engine-wide mutex held; the callbacks are called with it held.
class FpeCache : public BaseCache {
 public:
  // Called once per tracked download, at its completion, error or remote deletion.
  using DownloadResultCallback = std::function<void(InodeId, TarnelDownloadError, CheckableMutexLock&)>;
  // The inode, its cached bytes and its file size.
  using DownloadProgressCallback = std::function<void(InodeId, std::uint64_t, std::uint64_t)>;

  // Builds and installs the FpeCachePolicy. Every reference must outlive the cache.
  FpeCache(const std::shared_ptr<CacheFileDependencies>& dependencies, InodeIdToCacheFileMap& cacheFiles,
           const DiskUtils& diskUtils, CheckableMutex& mutex, FpeDatabase& database,
           IsMarkedForOffline& isMarkedForOffline, SystemClock& clock, IpcSender& ipcSender,
           FlushUnwrittenDBChanges& flushUnwrittenDBChanges, const CachePolicyOptions& options,
           ItemTracker& itemTracker, FpeDomainBase& domain, StatWrapperInterface& statWrapper,
           EnumeratorTracker& enumeratorTracker);
  // Stops the policy's evictions first, waiting for a running pass: never with the engine-wide
  // mutex held.
  ~FpeCache() override;

  std::int64_t receiveRemoteData(const MacFSFile& file, ConstBuffer data, std::uint64_t offset,
                                 CheckableMutexLock& lock) override;
  void reportDownloadComplete(const MacFSFile& file, CheckableMutexLock& lock) override;
  // Contents handed over to the system (the inode is materialized) count as present.
  bool hasNonEmptyOnDiskContents(const MacFSFile& file) const override;
  // A tracked fetch learns of the deletion (ReadWriteFailure) before the record goes; failures
  // of the deletion reach the caller unchanged.
  bool deleteCacheFileRemotely(const MacFSFile& file, CheckableMutexLock& lock) override;
  // Waits, releasing the engine mutex, until the materialized set is known, the exit signal
  // fires or `timeout` passes.
  CacheReadyResult checkCacheReady(CheckableMutexLock& lock, std::chrono::seconds timeout) override;
  void reportDownloadError(const MacFSFile& file, const FullDownloadError& error,
                           CheckableMutexLock& lock) override;
  // As deleteCacheFileRemotely, except that the record is detached as detachCacheFile does.
  std::shared_ptr<FpeCacheFile> detachCacheFileRemotely(const MacFSFile& file, CheckableMutexLock& lock);

  // For a symbolic link a blank record (the content path is not touched); otherwise the content
  // file is moved in and becomes the complete data file of a new record, unless the inode has
  // one already. The content path must pass the extension's content-path check.
  void createCacheFile(const MacFSFile& file, const boost::filesystem::path& contentPath, std::uint64_t size,
                       bool isSymlink);
  using CoreCache::createCacheFile;
  // Renames a content file of the extension into the cache directory under a new id and
  // returns its new path. Refuses a path outside the domain's temporary directory, reached
  // through a symbolic link or not a regular file (NodeMissingContentPathException); throws
  // UnableToMoveExistingFileException when the rename fails (the file stays where it was).
  boost::filesystem::path moveContentIntoCache(const boost::filesystem::path& contentPath);
  // A dirty, complete copy of the source's data for the target. A target that has a record
  // keeps it and nothing is copied. Throws FileNotDownloadedException for an incomplete source.
  void copyCacheFile(const MacFSFile& source, const MacFSFile& target);
  bool undoCopyCacheFile(const MacFSFile& target);
  bool undoCopyCacheFile(InodeId target);
  // Hands a completely downloaded file's data to the system: a clean record gives up its data
  // file (and takes a new, empty identity); a dirty one keeps it and hands over a copy in the
  // domain's temporary directory, or nothing when there is none.
  std::optional<GiveUpOwnershipResult> giveUpOwnershipOfCacheFileSysPath(const MacFSFile& file,
                                                                         CheckableMutexLock& lock);
  void undoGiveUpOwnershipOfCacheFileSysPath(const MacFSFile& file, const GiveUpOwnershipInfo& info);
  void undoGiveUpOwnershipOfCacheFileSysPath(InodeId inodeId, const GiveUpOwnershipInfo& info);
  // A new, empty data identity; the old data file stays on disk. Returns the old pair.
  CacheDataIdAndIntervals resetCacheDataIdAndIntervals(const std::shared_ptr<FpeCacheFile>& record);
  void undoResetCacheDataIdAndIntervals(const std::shared_ptr<FpeCacheFile>& record,
                                        const CacheDataIdAndIntervals& old);

  // Installed by the local data manager before any download is tracked.
  void setDownloadDataCallbacks(DownloadResultCallback result, DownloadProgressCallback progress);
  // Schedules an on-demand download of an incomplete file and tracks it; false for a complete
  // file (no callback follows).
  bool downloadDataAsync(const MacFSFile& file, const NativeString& processName);
  // Ends a tracked download with `error` through the result callback; false when untracked.
  bool stopTrackedDownloadIfNeeded(const MacFSFile& file, TarnelDownloadError error,
                                   CheckableMutexLock& lock);
  bool doesCacheFileExistInTarnelCacheFolder(const MacFSFile& file,
                                             const CacheOnDiskSizeProvider& provider) const;

  bool isMaterializedItem(InodeId inodeId) const;
  std::vector<InodeId> getRandomSampleFromMaterializedSet(int sampleSize, int windowSize) const;
  bool isSystemCacheTrackerReady() const;
  // Applies the extension's report and wakes the waiters of checkCacheReady; the first
  // from-scratch report runs the tracker-ready callback.
  void updateMaterializedItemsTracker(const std::vector<InodeId>& added, const std::vector<InodeId>& removed,
                                      bool enumeratedFromScratch);
  void setOnTrackerReadyCallback(std::function<void()> callback);
  // The domain whose temporary directory bounds the extension's content paths.
  const FpeDomainBase& getDomain() const { return domain_; }

 private:
  ItemTracker& itemTracker_;
  IsMarkedForOffline& isMarkedForOffline_;
  FpeDownloadTracker downloadTracker_;
  DownloadResultCallback downloadResultCallback_;
  DownloadProgressCallback downloadProgressCallback_;
  FpeDomainBase& domain_;
  StatWrapperInterface& statWrapper_;
  std::condition_variable_any trackerReadyCondition_;
  EnumeratorTracker& enumeratorTracker_;
  IpcSender& ipcSender_;
  std::function<void()> onTrackerReadyCallback_;
};

}  // namespace kiv
