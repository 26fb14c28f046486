/*
 * Keeps the records of cached files for File Provider mode and moves their data between the
 * extension, the cache directory and the system. Content enters by rename or copy and gets a
 * record whose file name in the cache directory is its data id; it leaves by handing the data
 * file, or a copy of it, to the system. Asynchronous downloads are marked as tracked when
 * scheduled, report progress as data arrives, and end through one shared routine on completion,
 * error or remote deletion. Readiness depends on the enumerator tracker: reports from the
 * extension update it and wake the threads waiting for it. All of this state relies on the engine
 * mutex.
 */
#include "tarnel/fpe/cache/fpe/fpecache.h"

#include <boost/filesystem/operations.hpp>
#include <gsl/gsl>
#include <string>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/cache/cachedatacore.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/cache/filenotdownloadedexception.h"
#include "tarnel/cache/tarneldownloaderror.h"
#include "tarnel/fpe/cache/fpe/fpecachepolicy.h"
#include "tarnel/fpe/cache/fpe/fpecontentpath.h"
#include "tarnel/fpe/domain/enumeratortracker.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/domain/itemtracker.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/platformutils.h"
#include "tarnel/runtime/poolallocator.h"
#include "tarnel/wire/metrics.h"

namespace kiv {

namespace fs = boost::filesystem;

namespace {

// The intervals of a complete file: size 100 gives [0, 100). An empty file gets an empty set,
// since [0, 0) holds no bytes to record.
IntervalSet wholeFile(std::uint64_t size) {
  IntervalSet intervals;
  if (size != 0) {
    intervals.add(Interval::right_open(0, size));
  }
  return intervals;
}

}  // namespace

FpeCache::FpeCache(const std::shared_ptr<CacheFileDependencies>& dependencies,
                   InodeIdToCacheFileMap& cacheFiles, const DiskUtils& diskUtils, CheckableMutex& mutex,
                   FpeDatabase& database, IsMarkedForOffline& isMarkedForOffline, SystemClock& clock,
                   IpcSender& ipcSender, FlushUnwrittenDBChanges& flushUnwrittenDBChanges,
                   const CachePolicyOptions& options, ItemTracker& itemTracker, FpeDomainBase& domain,
                   StatWrapperInterface& statWrapper, EnumeratorTracker& enumeratorTracker)
    : BaseCache(dependencies, cacheFiles),
      itemTracker_(itemTracker),
      isMarkedForOffline_(isMarkedForOffline),
      domain_(domain),
      statWrapper_(statWrapper),
      enumeratorTracker_(enumeratorTracker),
      ipcSender_(ipcSender) {
  // Installed in the body because the policy takes this cache as an argument; by now the base
  // class and the members above are initialised.
  setPolicy(std::make_unique<FpeCachePolicy>(dependencies->getExitSignal(), *this, diskUtils, mutex, database,
                                             isMarkedForOffline, clock, ipcSender, flushUnwrittenDBChanges,
                                             options, domain));
}

FpeCache::~FpeCache() {
  // Done in this body, while the members still exist: the policy was given a reference to this
  // cache, and a pass running later would reach a partly destroyed object.
  getPolicy().stopEvictions();
}

fs::path FpeCache::moveContentIntoCache(const fs::path& contentPath) {
  // The rename below goes through this checked object and not through the bare path, so check and
  // move concern the same file.
  const FpeContentPath checked(domain_, contentPath);
  const fs::path target = getCacheDir() / CacheDataCore::createCacheId();
  // A rename moves the file without copying its bytes, and it cannot cross file systems, so the
  // content path and the cache directory have to be on the same volume.
  if (const int error = checked.renameTo(target); error != 0) {
    KIV_THROW(UnableToMoveExistingFileException()
              << exceptionExceptionMessage("File: " + contentPath.string() +
                                           " Boost error code: " + std::to_string(error))
              << exceptionPathObject(contentPath) << errinfo_errno(error));
  }
  return target;
}

void FpeCache::createCacheFile(const MacFSFile& file, const fs::path& contentPath, std::uint64_t size,
                               bool isSymlink) {
  KIV_ASSERT_ENGINE_LOCKED();
  if (isSymlink) {
    KIV_LOG_DEBUG << "Creating blank cache file for symlink with inodeId: " << fmt::log(file);
    CoreCache::createCacheFile(file, 0);
    return;
  }
  // The move comes before the record is built, so a refused path or failed rename throws with no
  // record added. The new file name then serves as the data id.
  const fs::path dataPath = moveContentIntoCache(contentPath);
  std::string cacheDataId = dataPath.filename().string();
  KIV_LOG_DEBUG << "Creating cache file with inodeId to cacheDataID: " << fmt::log(file) << " <--> "
                << cacheDataId;
  // The intervals cover the whole size, which makes the record complete at once with no download.
  // The id is moved from here, so it has to be logged before.
  auto record = util::makePooledShared<FpeCacheFile>(getDependencies(), file.getInodeId(),
                                                     std::move(cacheDataId), size, wholeFile(size));
  record->updateAge();
  getCacheFiles().emplace(file.getInodeId(), std::move(record));
}

void FpeCache::copyCacheFile(const MacFSFile& source, const MacFSFile& target) {
  KIV_ASSERT_ENGINE_LOCKED();
  KIV_LOG_INFO << "Copying Cache File from " << fmt::log(source) << " to " << fmt::log(target);
  const std::shared_ptr<FpeCacheFile> sourceRecord = getCacheFilePtr(source);
  // The copy is recorded below as holding the whole file, so a source with gaps would pass missing
  // bytes off as real data.
  if (!sourceRecord->isCompletelyDownloaded()) {
    KIV_THROW(FileNotDownloadedException() << exceptionInodeIdObject(source.getInodeId().get()));
  }
  // A copy for a target that keeps its record would lie in the cache directory with no record
  // naming it.
  if (hasCacheFile(target.getInodeId())) {
    KIV_LOG_WARNING << "Not copying cache file: " << fmt::log(target) << " already has one";
    return;
  }
  std::string cacheDataId = CacheDataCore::createCacheId();
  // The file is copied before the record exists; if copying throws, no record points at a missing
  // or partial file.
  util::copyFile(sourceRecord->getCacheFilePath(), getCacheDir() / cacheDataId);
  const std::uint64_t size = sourceRecord->getSize();
  auto copy = util::makePooledShared<FpeCacheFile>(getDependencies(), target.getInodeId(),
                                                   std::move(cacheDataId), size, wholeFile(size));
  // Being dirty affects a later handover: giveUpOwnershipOfCacheFileSysPath then passes on a copy
  // and leaves this data file in the cache.
  copy->markCacheFileDirty();
  getCacheFiles().emplace(target.getInodeId(), std::move(copy));
  // Copying takes up new disk space, so the size is reported as a positive change: a 4096-byte
  // file gives +4096. The narrowing throws if the size does not fit a signed 64-bit value.
  applyFreeSpaceDelta(gsl::narrow<std::int64_t>(size));
}

bool FpeCache::undoCopyCacheFile(const MacFSFile& target) {
  // The undo is a plain deletion of the target's record, so it belongs after a copyCacheFile that
  // really created one.
  return deleteCacheFile(target);
}

bool FpeCache::undoCopyCacheFile(InodeId target) {
  return deleteCacheFileOfInode(target);
}

std::optional<GiveUpOwnershipResult> FpeCache::giveUpOwnershipOfCacheFileSysPath(const MacFSFile& file,
                                                                                 CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  FpeCacheFile& record = getCacheFileImpl(file);
  if (!record.isCompletelyDownloaded()) {
    KIV_THROW(FileNotDownloadedException() << exceptionInodeIdObject(file.getInodeId().get()));
  }
  // Read before the handover, because a clean record takes a new identity there and its path would
  // no longer name the file being handed over.
  const fs::path sysPath = record.getCacheFilePath();
  KIV_LOG_DEBUG << fmt::log(file) << ", sysPath = " << sysPath;
  // Dirty data must stay in the cache, so the system gets a copy and the record is left untouched.
  // Without a temporary directory nothing is handed over, and the caller sees an empty result.
  if (record.hasDirtyData()) {
    const std::optional<fs::path> temporaryDirectory = domain_.getTemporaryDirectory();
    if (!temporaryDirectory || temporaryDirectory->empty()) {
      return std::nullopt;
    }
    const fs::path copy = *temporaryDirectory / sysPath.filename();
    util::copyFile(sysPath, copy);
    // The record has not changed on this path, so the undo information is its current id and
    // intervals together with the path of the copy.
    return GiveUpOwnershipResult{copy,
                                 GiveUpOwnershipInfo{record.getCacheDataId(), record.getIntervals(), copy}};
  }
  GiveUpOwnershipInfo info = record.giveUpOwnershipOfCacheFileSysPath(lock);
  return GiveUpOwnershipResult{sysPath, std::move(info)};
}

void FpeCache::undoGiveUpOwnershipOfCacheFileSysPath(InodeId inodeId, const GiveUpOwnershipInfo& info) {
  KIV_ASSERT_ENGINE_LOCKED();
  getCacheFileImpl(inodeId).undoGiveUpOwnershipOfCacheFileSysPath(info);
}

void FpeCache::undoGiveUpOwnershipOfCacheFileSysPath(const MacFSFile& file, const GiveUpOwnershipInfo& info) {
  undoGiveUpOwnershipOfCacheFileSysPath(file.getInodeId(), info);
}

CacheDataIdAndIntervals FpeCache::resetCacheDataIdAndIntervals(const std::shared_ptr<FpeCacheFile>& record) {
  KIV_ASSERT_ENGINE_LOCKED();
  // Measured before the reset, which empties the intervals; afterwards the size would read 0. A
  // record with 300 cached bytes gives a change of -300, even if the file itself is larger.
  const std::uint64_t cachedSize = record->getCachedSizeFromIntervals();
  CacheDataIdAndIntervals old = record->resetCacheDataIdAndIntervals();
  applyFreeSpaceDelta(-gsl::narrow<std::int64_t>(cachedSize));
  return old;
}

void FpeCache::undoResetCacheDataIdAndIntervals(const std::shared_ptr<FpeCacheFile>& record,
                                                const CacheDataIdAndIntervals& old) {
  record->undoResetCacheDataIdAndIntervals(old.cacheDataId, old.intervals);
}

void FpeCache::setDownloadDataCallbacks(DownloadResultCallback result, DownloadProgressCallback progress) {
  // Either callback may be empty: both are tested before they are called.
  downloadResultCallback_ = std::move(result);
  downloadProgressCallback_ = std::move(progress);
}

bool FpeCache::downloadDataAsync(const MacFSFile& file, const NativeString& processName) {
  KIV_ASSERT_ENGINE_LOCKED();
  FpeCacheFile& record = getCacheFileImpl(file);
  const bool scheduled =
      record.scheduleDownloadIfNeeded(getIsSyncedFile(file), file.getIsPackageNode(), processName);
  // Tracking starts just for a download that was really scheduled, so a complete file produces no
  // callback. The engine mutex is held across both steps, so no completion can slip in between
  // them.
  if (scheduled) {
    downloadTracker_.startTracking(file.getInodeId());
  }
  return scheduled;
}

std::int64_t FpeCache::receiveRemoteData(const MacFSFile& file, ConstBuffer data, std::uint64_t offset,
                                         CheckableMutexLock& lock) {
  // The base stores the bytes first, so the progress reported below already includes them. Data
  // for an untracked download is stored in the same way but reports nothing.
  const std::int64_t grown = CoreCache::receiveRemoteData(file, data, offset, lock);
  if (downloadTracker_.isTracked(file.getInodeId()) && downloadProgressCallback_) {
    const FpeCacheFile& record = getCacheFile(file);
    downloadProgressCallback_(file.getInodeId(), record.getCachedSizeFromIntervals(), record.getSize());
  }
  return grown;
}

void FpeCache::reportDownloadComplete(const MacFSFile& file, CheckableMutexLock& lock) {
  // The base finishes the record before the result callback runs, so the callback finds the
  // completed state. If the base throws, the download stays tracked.
  CoreCache::reportDownloadComplete(file, lock);
  stopTrackedDownloadIfNeeded(file, TarnelDownloadError::None, lock);
  // Applies to untracked downloads too: what counts is that the file is marked for offline use,
  // not who asked for the data.
  if (isMarkedForOffline_(file)) {
    itemTracker_.startTracking(file.getInodeId());
  }
}

void FpeCache::reportDownloadError(const MacFSFile& file, const FullDownloadError& error,
                                   CheckableMutexLock& lock) {
  BaseCache::reportDownloadError(file, error, lock);
  stopTrackedDownloadIfNeeded(file, error.error, lock);
}

bool FpeCache::deleteCacheFileRemotely(const MacFSFile& file, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Comes first so that a refused deletion leaves the tracked download running. Once this passes,
  // the waiting fetch is told before the record goes.
  verifyCanDeleteRemotely(file);
  stopTrackedDownloadIfNeeded(file, TarnelDownloadError::ReadWriteFailure, lock);
  return deleteCacheFile(file);
}

std::shared_ptr<FpeCacheFile> FpeCache::detachCacheFileRemotely(const MacFSFile& file,
                                                                CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // The same order as in deleteCacheFileRemotely, and both must keep it: verify, end the tracked
  // download, then let go of the record.
  verifyCanDeleteRemotely(file);
  stopTrackedDownloadIfNeeded(file, TarnelDownloadError::ReadWriteFailure, lock);
  return detachCacheFile(file);
}

bool FpeCache::stopTrackedDownloadIfNeeded(const MacFSFile& file, TarnelDownloadError error,
                                           CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  if (!downloadTracker_.isTracked(file.getInodeId())) {
    return false;
  }
  // Tracking ends before the callback runs, so a second report for the same inode, even one made
  // from inside the callback, finds nothing tracked and one download gives one result.
  downloadTracker_.stopTracking(file.getInodeId());
  if (downloadResultCallback_) {
    downloadResultCallback_(file.getInodeId(), error, lock);
  }
  return true;
}

bool FpeCache::hasNonEmptyOnDiskContents(const MacFSFile& file) const {
  // A clean file that was handed over has zero cached bytes in its record, and the second test
  // still finds its contents with the system.
  return getCacheFile(file).getCachedSizeFromIntervals() != 0 || isMaterializedItem(file.getInodeId());
}

bool FpeCache::doesCacheFileExistInTarnelCacheFolder(const MacFSFile& file,
                                                     const CacheOnDiskSizeProvider& provider) const {
  return getCacheFile(file).doesCacheFileExistInTarnelCacheFolder(provider);
}

bool FpeCache::isMaterializedItem(InodeId inodeId) const {
  return enumeratorTracker_.isPresent(inodeId);
}

std::vector<InodeId> FpeCache::getRandomSampleFromMaterializedSet(int sampleSize, int windowSize) const {
  return enumeratorTracker_.getRandomSampleFromMaterializedSet(sampleSize, windowSize);
}

bool FpeCache::isSystemCacheTrackerReady() const {
  return enumeratorTracker_.isReady();
}

void FpeCache::updateMaterializedItemsTracker(const std::vector<InodeId>& added,
                                              const std::vector<InodeId>& removed,
                                              bool enumeratedFromScratch) {
  KIV_ASSERT_ENGINE_LOCKED();
  // Sampled before the update so that the callback runs on the change from not ready to ready, and
  // not again for later reports while the tracker stays ready.
  const bool wasReady = enumeratorTracker_.isReady();
  enumeratorTracker_.update(added, removed, enumeratedFromScratch);
  // Waiters are woken after any report; they check readiness again themselves, so a report that
  // does not complete the set just sends them back to waiting.
  trackerReadyCondition_.notify_all();
  if (!wasReady && enumeratorTracker_.isReady() && onTrackerReadyCallback_) {
    KIV_LOG_INFO << "Materialized set tracker became ready, invoking tracker-ready callback";
    onTrackerReadyCallback_();
  }
}

void FpeCache::setOnTrackerReadyCallback(std::function<void()> callback) {
  // Merely stores the callback. If the tracker is already ready, installing it does not run it, so
  // it has to be set before the report that makes the tracker ready.
  onTrackerReadyCallback_ = std::move(callback);
}

CacheReadyResult FpeCache::checkCacheReady(CheckableMutexLock& lock, std::chrono::seconds timeout) {
  KIV_ASSERT_LOCK_HELD(lock);
  if (enumeratorTracker_.isReady()) {
    return CacheReadyResult::Ready;
  }
  ExitSignal& exitSignal = getDependencies()->getExitSignal();
  if (exitSignal.isExitTriggered()) {
    return CacheReadyResult::Exiting;
  }
  // The handler only wakes the waiter, which then reads the signal itself. The connection is
  // scoped, so the handler, which uses this object, is disconnected on all returns below.
  const ScopedExitSignalConnection exitConnection(exitSignal.connect(
      [this] {
        KIV_LOG_INFO << "No longer waiting for SystemCacheTracker to be ready. Exit signal received";
        trackerReadyCondition_.notify_all();
      },
      lock.mutex()));
  KIV_LOG_INFO << "Waiting for the SystemCacheTracker to be ready";
  // One fixed deadline on a steady clock: repeated wake-ups do not lengthen the wait, and changes
  // to the system time do not affect it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!enumeratorTracker_.isReady() && !exitSignal.isExitTriggered()) {
    // Waiting releases the engine mutex, without which updateMaterializedItemsTracker could not
    // run and the tracker could not become ready.
    if (trackerReadyCondition_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // The state can change between the deadline passing and the mutex being taken again, so it
      // is checked once more. A report that lands just then counts as ready, not as a timeout.
      if (enumeratorTracker_.isReady() || exitSignal.isExitTriggered()) {
        break;
      }
      KIV_LOG_WARNING << "SystemCacheTracker is not initialized after a long wait";
      metrics::sendCheckCacheReadyTimeoutMetrics(ipcSender_);
      return CacheReadyResult::TimedOut;
    }
  }
  // After a wait, exit takes precedence even if the tracker became ready as well; on entry it is
  // the other way round, and a ready tracker is reported first.
  if (exitSignal.isExitTriggered()) {
    return CacheReadyResult::Exiting;
  }
  KIV_LOG_INFO << "SystemCacheTracker is ready";
  return CacheReadyResult::Ready;
}

}  // namespace kiv
