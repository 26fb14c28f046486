// The content cache's record store: one cache file record per file node, keyed by the node's
// inode, with the operations that are expressed by file node (create, look up, replace, move,
// delete, remote edit and delete with their checks, dirty marking, the entry points of
// downloads). BaseCache and FpeCache build on it; FpeCache is the one the engine builds.
#pragma once

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "tarnel/cache/cachetypes.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/noncopyable.h"
#include "tarnel/runtime/poolallocator.h"

namespace kiv {

class BaseCachePolicy;
class CacheFileDependencies;
class FpeCacheFile;
class MacFSFile;

// The file's inode has no record; carries the inode id.
KIV_DECLARE_EXCEPTION(CacheFileNotFoundException, BaseException);

// Its entries in pooled memory: one per file of the drive.
using InodeIdToCacheFileMap =
    std::unordered_map<InodeId, std::shared_ptr<FpeCacheFile>, std::hash<InodeId>, std::equal_to<InodeId>,
                       util::PoolAllocator<std::pair<const InodeId, std::shared_ptr<FpeCacheFile>>>>;

// The outcome of waiting for the cache to know the system's materialized set.
enum class CacheReadyResult { Ready = 0, TimedOut = 1, Exiting = 2 };

// Every caller holds the engine-wide mutex; the cache has no lock of its own. The lock
// parameters are the caller's lock on that mutex, handed down so that waits can release it.
// Operations that read a node's record throw CacheFileNotFoundException when it has none.
class CoreCache : private NonCopyable {
 public:
  // Takes the records over (`cacheFiles` is left empty) and creates the cache directory with
  // its missing parents, owner-only; a failure to create it is the filesystem error.
  CoreCache(std::shared_ptr<CacheFileDependencies> dependencies, InodeIdToCacheFileMap& cacheFiles);
  virtual ~CoreCache();

  // Writes delivered bytes into the record's data file; returns how far the cached extent grew.
  virtual std::int64_t receiveRemoteData(const MacFSFile& file, ConstBuffer data, std::uint64_t offset,
                                         CheckableMutexLock& lock);
  virtual void markCacheFileDirty(const MacFSFile& file);
  // Drops the record's data but keeps the record; the accounting is left alone.
  virtual bool clearCacheFile(const MacFSFile& file);
  // Records are keyed by inode and data files named by id, so a rename changes nothing.
  virtual void rename(const MacFSFile& file, const boost::filesystem::path& newPath);
  virtual void reportDownloadComplete(const MacFSFile& file, CheckableMutexLock& lock);
  virtual bool hasNonEmptyOnDiskContents(const MacFSFile& file) const;
  // For a file the cloud deleted: a dirty record refuses (CacheFileHasDirtyDataException);
  // any other failure becomes CacheFileOperationFailedException.
  virtual bool deleteCacheFileRemotely(const MacFSFile& file, CheckableMutexLock& lock);
  // The target takes over the source's record and data file, marked dirty. Throws
  // FileNotDownloadedException, changing nothing, for an incomplete source.
  virtual void moveData(const MacFSFile& source, const MacFSFile& target);
  // Answers Ready at once here.
  virtual CacheReadyResult checkCacheReady(CheckableMutexLock& lock, std::chrono::seconds timeout);
  // Removes the data file and the record and cancels the inode's whole download request.
  virtual bool deleteCacheFile(const MacFSFile& file);
  virtual void unmarkCacheFileDirty(const MacFSFile& file);

  const FpeCacheFile& getCacheFile(const MacFSFile& file) const;
  const FpeCacheFile& getCacheFile(InodeId inodeId) const;
  FpeCacheFile& getCacheFileImpl(const MacFSFile& file);
  FpeCacheFile& getCacheFileImpl(InodeId inodeId);
  std::shared_ptr<FpeCacheFile> getCacheFilePtr(const MacFSFile& file) const;
  std::shared_ptr<FpeCacheFile> getCacheFilePtr(InodeId inodeId) const;
  bool hasCacheFile(InodeId inodeId) const;
  boost::filesystem::path getCacheFilePath(const MacFSFile& file) const;
  boost::filesystem::path getCacheDir() const;
  std::uint64_t getSize(const MacFSFile& file) const;
  std::uint64_t getSizeAtLastConsistentState(const MacFSFile& file) const;
  void updateSizeAtLastConsistentStateToCurrentSize(const MacFSFile& file);
  bool hasDirtyData(const MacFSFile& file) const;
  bool isCurrentlyBeingDownloaded(const MacFSFile& file) const;
  // Visits every record in the map's order until the predicate answers false.
  void forEachCacheFile(const std::function<bool(FpeCacheFile&)>& predicate) const;
  BaseCachePolicy& getPolicy() const;

  // A new record of `size` with no intervals, unless the inode has one already (it stays).
  void createCacheFile(const MacFSFile& file, std::uint64_t size);
  // A record for a data file already in the cache directory, complete over [0, size) and aged
  // now; it replaces the inode's record, which keeps its data file.
  std::shared_ptr<FpeCacheFile> replaceCacheFile(const MacFSFile& file,
                                                 const boost::filesystem::path& dataPath, std::uint64_t size);
  // replaceCacheFile after the current record's discard check for an edit.
  std::shared_ptr<FpeCacheFile> replaceCacheFileRemotely(const MacFSFile& file,
                                                         const boost::filesystem::path& dataPath,
                                                         std::uint64_t size);
  // Stores the record under the node's inode, giving it that inode; a record there is dropped
  // without touching its data file.
  void linkCacheFileToFile(const MacFSFile& file, std::shared_ptr<FpeCacheFile> record);
  bool deleteCacheFileLocally(const MacFSFile& file);
  // As deleteCacheFileLocally, except that the record keeps its data file, intervals and dirty
  // flag: the caller either clears it (deleteOrphanCacheFile) or puts it back
  // (undoDeleteCacheFile). Returns the record taken out.
  std::shared_ptr<FpeCacheFile> detachCacheFile(const MacFSFile& file);
  // Stores the record under the inode again, replacing any record there.
  void undoDeleteCacheFile(const MacFSFile& file, std::shared_ptr<FpeCacheFile> record);
  void undoDeleteCacheFile(InodeId inodeId, std::shared_ptr<FpeCacheFile> record);
  // Clears the data of a record that is no longer in the map; the freed bytes are credited to
  // the policy's accounting.
  void deleteOrphanCacheFile(FpeCacheFile& record);
  // For a cloud edit: a dirty record refuses (with `flag`, see the record's discard check);
  // returns the cached size dropped. The accounting is not adjusted.
  std::uint64_t editCacheFileRemotely(const MacFSFile& file, std::uint64_t newSize, bool flag);

  // The record's discard checks before remote changes; edit and delete refuse a dirty record.
  void verifyEditItemRemotely(const MacFSFile& file, bool flag) const;
  void verifyCanDeleteRemotely(const MacFSFile& file) const;
  void verifyMoveItemRemotely(const MacFSFile& file) const;
  void verifyCreateConflictCopyRemotely(const MacFSFile& file) const;

  // The record checks that the download may start (CacheOutOfSpaceException for a large one
  // the cache has no room for).
  void reportDownloadStarted(const MacFSFile& file);
  bool cancelDownload(const MacFSFile& file, bool cancelMFODownloadsOnly);
  void triggerEvictCacheIfNecessary();
  // Whether the file is synced, judged from the node's state at each call; keeps a reference
  // to the node, which must outlive the closure.
  std::function<bool()> getIsSyncedFile(const MacFSFile& file) const;

 protected:
  const std::shared_ptr<CacheFileDependencies>& getDependencies() const { return dependencies_; }
  InodeIdToCacheFileMap& getCacheFiles() { return cacheFiles_; }
  // Installed once by the concrete cache's constructor.
  void setPolicy(std::unique_ptr<BaseCachePolicy> policy);
  // The policy's accounting of bytes written (positive) or released (negative).
  void applyFreeSpaceDelta(std::int64_t delta);
  // deleteCacheFile of the record stored under the inode.
  bool deleteCacheFileOfInode(InodeId inodeId);

 private:
  // Destroyed in reverse order: the policy first, then the records, then the dependencies.
  std::shared_ptr<CacheFileDependencies> dependencies_;
  InodeIdToCacheFileMap cacheFiles_;
  std::unique_ptr<BaseCachePolicy> policy_;
};

}  // namespace kiv
