// The cache file record of one file: which byte ranges of its contents are in its local data
// file, whether they hold changes not uploaded yet, its sizes and the age of its contents.
// It owns its data file and the small state on which downloads wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "tarnel/cache/cachedata.h"
#include "tarnel/cache/cachetypes.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/lazyinit.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class CacheFileDependencies;
class CacheOnDiskSizeProvider;
struct FullDownloadError;
enum class TarnelDownloadError : std::uint8_t;

// What the start-up reconciliation with the data file leaves the caller to do.
enum class FixMetadataResult {
  None = 0,              // nothing
  DirtySizeChanged = 1,  // a dirty record took the size of its data file
  DirtyDataMissing = 2,  // a dirty record has no data file
};

// The record has no lock of its own: every caller holds the engine-wide mutex.
class CoreCacheFile : private NonCopyable {
 public:
  // The remote change for which the cache asks whether the local data may be discarded.
  enum class FileOperationType { Edit = 0, Delete = 1, Move = 2, CreateConflictCopy = 3 };

  // Size and size at last consistent state both take `size`; the record starts clean with
  // age 0.
  CoreCacheFile(std::shared_ptr<CacheFileDependencies> dependencies, InodeId inodeId, std::string cacheDataId,
                std::uint64_t size, IntervalSet intervals);

  virtual ~CoreCacheFile();
  virtual void verifyCanDiscardCacheFile(FileOperationType operation, bool flag) const = 0;
  virtual void reportDownloadComplete() = 0;
  // Records the error and wakes every waiter.
  virtual void reportDownloadError(const FullDownloadError& error, CheckableMutexLock& lock);
  // Refuses a download of more than 1 MiB that the cache has no room for
  // (CacheOutOfSpaceException).
  virtual void reportDownloadStarted(std::uint64_t size);
  virtual bool hasFreeSpaceForDownload(std::uint64_t size) const = 0;

  boost::filesystem::path getCacheFilePath() const { return cacheData_.getCacheFilePath(); }
  std::string getCacheDataId() const { return cacheData_.getCacheDataId(); }

  InodeId getInodeId() const { return inodeId_; }
  // Logs the change of a record that moves to another file.
  void setInodeId(InodeId inodeId);
  IntervalSet getIntervals() const { return intervals(); }
  std::uint64_t getSize() const { return size_; }
  std::uint64_t getSizeAtLastConsistentState() const { return sizeAtLastConsistentState_; }
  void setSizeAtLastConsistentState(std::uint64_t size) { sizeAtLastConsistentState_ = size; }
  bool hasDirtyData() const { return dirtyData_; }
  void markCacheFileDirty() { dirtyData_ = true; }
  void unmarkCacheFileDirty() { dirtyData_ = false; }
  // Seconds since the Unix epoch of the last use of the contents.
  std::int64_t getAge() const { return age_; }
  // For the database's loader, which restores the stored age.
  void setAge(std::int64_t age) { age_ = age; }
  // The age becomes the clock's now.
  void updateAge();

  // The end of the downloaded data: the upper end of the highest interval.
  std::uint64_t getCachedSizeFromIntervals() const { return extentOf(intervals()); }

  // Empties the intervals, removes the data file and clears the dirty flag; returns the
  // extent that was freed. When removing the file fails the intervals are already empty.
  std::uint64_t clearData();
  // clearData(), then both sizes become `size`; for an edit that came from the cloud.
  std::uint64_t invalidateDataAndSetSize(std::uint64_t size);
  // Closes the stream and removes the data file; the record's fields stay.
  void deleteCacheFileOnDisk();

  // The largest pending upload size wins.
  void reportUploadStarted(std::uint64_t size);
  // Only an upload in progress of exactly `size` ends; the dirty flag goes only when the file
  // is one the drive syncs.
  void reportUploadSucceeded(std::uint64_t size, const std::function<bool()>& isSyncedFile);

  // All of [0, size) is here and no download other than a mark-for-offline update runs.
  bool isCompletelyDownloaded() const;
  bool isCurrentlyBeingDownloaded() const;
  // Returns whether the downloader cancelled anything.
  bool cancelDownload(bool cancelMFODownloadsOnly);
  // Throws FileIsNotASyncableFileException when the predicate says no.
  void throwIfNotASyncableFile(const std::function<bool()>& isSyncedFile) const;

  // The right-open interval cut to [0, size).
  Interval getSizeLimitedInterval(const Interval& interval) const;
  bool downloadCompletedOrFailed(const Interval& interval) const;
  // Progress: the intervals now compare greater than `previous` (lexicographically, interval
  // by interval), an error was recorded, or `interval` is here. Data that lands below earlier
  // ranges makes the set smaller and does not count.
  bool downloadProgressedOrFailed(const IntervalSet& previous, const Interval& interval) const;
  // The download error recorded since the last wait started; None when there is none.
  TarnelDownloadError getDownloadError() const;

  // Reconciles the record with its data file, whose size `provider` knows. File-system
  // errors propagate.
  FixMetadataResult fixMetadataFromCacheFile(const CacheOnDiskSizeProvider& provider);

  // Reads the whole-record archive of the oldest schemas; nothing writes it any more.
  template <class Archive>
  void serialize(Archive& archive, unsigned int version);

 protected:
  // The waiting state, created by the first operation that needs it.
  struct LazyInitData;

  const std::shared_ptr<CacheFileDependencies>& getDependencies() const { return dependencies_; }
  CacheData& getCacheData() { return cacheData_; }
  const CacheData& getCacheData() const { return cacheData_; }
  void setIntervals(IntervalSet intervals);
  void setSize(std::uint64_t size) { size_ = size; }
  void setDownloadError(TarnelDownloadError error);

  // Writes the bytes at the interval's lower bound, adds the interval and wakes every
  // waiter. Size and age stay.
  void writeData(const ConstBuffer& bytes, const Interval& interval, CheckableMutexLock& lock);
  // One wait for data or an error, releasing the engine mutex meanwhile; may end early.
  std::cv_status waitForDownloadProgress(CheckableMutexLock& lock,
                                         const std::chrono::steady_clock::time_point& deadline);

 private:
  // The intervals and the waiting state, which most records of a drive never need.
  struct Extras;

  void notifyDownloadWaiters();
  const IntervalSet& intervals() const;
  // Creates the set when the record has none.
  IntervalSet& mutableIntervals();
  LazyInitData& state() const;
  // Empties the intervals, and frees the extras when nothing else is in them: a waiter may hold
  // the waiting state.
  void clearIntervals();

  std::shared_ptr<CacheFileDependencies> dependencies_;
  std::uint64_t sizeAtLastConsistentState_;
  InodeId inodeId_;
  std::uint64_t size_;
  std::int64_t age_ = 0;
  // Null while nothing is downloaded and nobody waited, as for most files of a drive: an empty
  // set would cost every record its full size, and a pointer of its own each one a word.
  mutable std::unique_ptr<Extras> extras_;
  // Every file of the drive has a record: the flag takes the bytes that the cache data leaves
  // free at its end instead of a word of its own.
  [[no_unique_address]] CacheData cacheData_;
  bool dirtyData_ = false;
};

}  // namespace kiv
