/*
 * Keeps the account of one file's local copy in step with the data file that holds its bytes.
 * Received bytes go to the data file first, then their range joins the interval set, then waiting
 * threads wake and test the set or the recorded error again. The interval set and the waiting
 * state share one heap block that is created when either is needed; a record without it reads as
 * empty and free of errors. At start-up the record is compared with the size found on disk, and
 * the dirty flag decides which side gives way.
 */
#include "tarnel/cache/corecachefile.h"

#include <algorithm>
#include <boost/archive/archive_exception.hpp>
#include <boost/archive/binary_iarchive.hpp>
#include <condition_variable>
#include <optional>

#include "shared/logging/log.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/cache/cachefreespacechecker.h"
#include "tarnel/cache/cacheondisksizeprovider.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/cache/tarneldownloaderror.h"
#include "tarnel/runtime/fmt.h"
#include "tarnel/runtime/serialization.h"
#include "tarnel/runtime/serializationintervalset.h"
#include "tarnel/runtime/systemclock.h"

namespace kiv {

namespace {

constexpr std::uint64_t kUncheckedDownloadSize = 1048576;  // 1 MiB

}  // namespace

// pendingUploadSize means something only while uploadInProgress is set; when an upload ends the
// old value stays behind and is ignored.
struct CoreCacheFile::LazyInitData {
  bool uploadInProgress = false;
  std::uint64_t pendingUploadSize = 0;
  TarnelDownloadError downloadError = TarnelDownloadError::None;
  // Waits with any lock; notified whenever data arrives or an error is recorded.
  std::condition_variable_any downloadCondition;
};

// The waiting state is lazy within the block too, so a record loaded with intervals builds no
// condition variable until something asks for it.
struct CoreCacheFile::Extras {
  IntervalSet intervals;
  LazyInit<LazyInitData> state;
};

// Members are initialised in the order of their declaration, so dependencies_ must stay declared
// before cacheData_, which reads it. The parameter has been moved from by then and cannot be used
// in its place.
CoreCacheFile::CoreCacheFile(std::shared_ptr<CacheFileDependencies> dependencies, InodeId inodeId,
                             std::string cacheDataId, std::uint64_t size, IntervalSet intervals)
    : dependencies_(std::move(dependencies)),
      sizeAtLastConsistentState_(size),
      inodeId_(inodeId),
      size_(size),
      // The record owns the dependencies, which never change, and outlives its cache data.
      cacheData_(dependencies_->getCacheDir(), std::move(cacheDataId)) {
  // Goes through setIntervals so that an empty set allocates no Extras.
  setIntervals(std::move(intervals));
}

// Defined here because Extras is an incomplete type in the header, where the unique_ptr could not
// delete it.
CoreCacheFile::~CoreCacheFile() = default;

// Reading does not allocate. The reference is good only until the intervals are next cleared,
// since clearIntervals may free the block it points into.
const IntervalSet& CoreCacheFile::intervals() const {
  static const IntervalSet empty;
  return extras_ ? extras_->intervals : empty;
}

IntervalSet& CoreCacheFile::mutableIntervals() {
  if (!extras_) {
    extras_ = std::make_unique<Extras>();
  }
  return extras_->intervals;
}

// Const, yet it may allocate, which is why extras_ is mutable. Code that merely asks should test
// isInitialized() first, as getDownloadError does.
CoreCacheFile::LazyInitData& CoreCacheFile::state() const {
  if (!extras_) {
    extras_ = std::make_unique<Extras>();
  }
  return *extras_->state.get();
}

void CoreCacheFile::clearIntervals() {
  if (!extras_) {
    return;
  }
  // Once the state exists the block must stay where it is: a thread inside waitForDownloadProgress
  // has released the mutex but still uses the condition variable in it.
  if (extras_->state.isInitialized()) {
    extras_->intervals.clear();
  } else {
    extras_.reset();
  }
}

void CoreCacheFile::setIntervals(IntervalSet intervals) {
  if (intervals.empty()) {
    clearIntervals();
  } else {
    mutableIntervals() = std::move(intervals);
  }
}

void CoreCacheFile::reportDownloadError(const FullDownloadError& error, CheckableMutexLock& /*lock*/) {
  // The error is stored before the wake-up, so a woken waiter finds it. It stays until
  // setDownloadError replaces it.
  setDownloadError(error.error);
  notifyDownloadWaiters();
}

void CoreCacheFile::reportDownloadStarted(std::uint64_t size) {
  // The comparison is strict: 1048576 bytes start without a question, 1048577 are checked against
  // the free space.
  if (size > kUncheckedDownloadSize && !hasFreeSpaceForDownload(size)) {
    KIV_THROW(CacheOutOfSpaceException() << exceptionInodeIdObject(inodeId_.get()));
  }
}

void CoreCacheFile::setInodeId(InodeId inodeId) {
  if (inodeId == inodeId_) {
    return;
  }
  KIV_LOG_INFO << "Changing inodeId from " << inodeId_ << " to " << inodeId << "(" << inodeId << " <--> "
               << getCacheFilePath().filename() << ")";
  inodeId_ = inodeId;
}

void CoreCacheFile::updateAge() {
  age_ = dependencies_->getSystemClock().now();
}

std::uint64_t CoreCacheFile::clearData() {
  KIV_LOG_DEBUG << "Clearing data for cache file: " << inodeId_;
  // Taken first, because the extent reads 0 once the intervals are gone. If removing the file
  // throws, the dirty flag is still set.
  const std::uint64_t freed = getCachedSizeFromIntervals();
  clearIntervals();
  deleteCacheFileOnDisk();
  dirtyData_ = false;
  return freed;
}

std::uint64_t CoreCacheFile::invalidateDataAndSetSize(std::uint64_t size) {
  // Runs before the sizes are set, so both keep their old values if it throws.
  const std::uint64_t freed = clearData();
  size_ = size;
  sizeAtLastConsistentState_ = size;
  return freed;
}

void CoreCacheFile::deleteCacheFileOnDisk() {
  KIV_LOG_DEBUG << "Deleting cache file on disk: " << inodeId_;
  cacheData_.clear();
}

void CoreCacheFile::reportUploadStarted(std::uint64_t size) {
  LazyInitData& state = this->state();
  // With 100 pending, a start of 50 is ignored and one of 120 replaces it. Once that upload has
  // ended, a start of 50 is accepted although the old size is still stored.
  if (state.uploadInProgress && state.pendingUploadSize >= size) {
    return;
  }
  state.pendingUploadSize = size;
  state.uploadInProgress = true;
}

void CoreCacheFile::reportUploadSucceeded(std::uint64_t size, const std::function<bool()>& isSyncedFile) {
  LazyInitData& state = this->state();
  if (!state.uploadInProgress || state.pendingUploadSize != size) {
    return;
  }
  // Asked only for a matching success. When the answer is no the upload still ends, but the record
  // stays dirty.
  if (isSyncedFile()) {
    dirtyData_ = false;
  }
  state.uploadInProgress = false;
}

bool CoreCacheFile::isCompletelyDownloaded() const {
  // A file of size 0 needs no intervals, because the empty range [0, 0) is contained in any set.
  return boost::icl::contains(intervals(), Interval::right_open(0, size_)) &&
         !dependencies_->getDownloader().isNonMfoUpdateDownloadInProgress(inodeId_);
}

bool CoreCacheFile::isCurrentlyBeingDownloaded() const {
  return dependencies_->getDownloader().isNonMfoUpdateDownloadInProgress(inodeId_);
}

bool CoreCacheFile::cancelDownload(bool cancelMFODownloadsOnly) {
  return dependencies_->getDownloader().cancelDownload(inodeId_, cancelMFODownloadsOnly);
}

void CoreCacheFile::throwIfNotASyncableFile(const std::function<bool()>& isSyncedFile) const {
  if (!isSyncedFile()) {
    KIV_LOG_ERROR << "inodeId: " << inodeId_ << " is not a syncable file, cannot be downloaded";
    KIV_THROW(FileIsNotASyncableFileException() << exceptionInodeIdObject(inodeId_.get()));
  }
}

// Clamping both bounds makes a range past the end empty instead of inverted: with size 100, [200,
// 500) becomes [100, 100). The bound types of the input are ignored, so a closed [0, 9] would lose
// byte 9.
Interval CoreCacheFile::getSizeLimitedInterval(const Interval& interval) const {
  return Interval::right_open(std::min(interval.lower(), size_), std::min(interval.upper(), size_));
}

// An empty interval counts as completed at once, so a request that getSizeLimitedInterval cut to
// nothing need not wait.
bool CoreCacheFile::downloadCompletedOrFailed(const Interval& interval) const {
  return boost::icl::contains(intervals(), interval) || getDownloadError() != TarnelDownloadError::None;
}

bool CoreCacheFile::downloadProgressedOrFailed(const IntervalSet& previous, const Interval& interval) const {
  // The first differing pair decides. From {[0, 10), [20, 30)} to {[0, 30)} the upper ends 10 < 30
  // show growth, though there are fewer intervals. From {[50, 60)} to {[0, 10), [50, 60)} the
  // lower ends 50 and 0 show none. When one set is a prefix of the other, the longer is greater.
  const bool grew = std::lexicographical_compare(previous.begin(), previous.end(), intervals().begin(),
                                                 intervals().end(), [](const Interval& a, const Interval& b) {
                                                   return a.lower() < b.lower() ||
                                                          (a.lower() == b.lower() && a.upper() < b.upper());
                                                 });
  return grew || getDownloadError() != TarnelDownloadError::None ||
         boost::icl::contains(intervals(), interval);
}

TarnelDownloadError CoreCacheFile::getDownloadError() const {
  // A record that never waited nor failed has no state to ask.
  return extras_ && extras_->state.isInitialized() ? extras_->state.get()->downloadError
                                                   : TarnelDownloadError::None;
}

void CoreCacheFile::setDownloadError(TarnelDownloadError error) {
  state().downloadError = error;
}

void CoreCacheFile::notifyDownloadWaiters() {
  // Wakes everyone, because waiters share this one condition and may want different ranges; each
  // has to test its own again.
  state().downloadCondition.notify_all();
}

void CoreCacheFile::writeData(const ConstBuffer& bytes, const Interval& interval, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Must come before the interval is added: if the write throws, the record does not claim bytes
  // it lacks.
  cacheData_.write(bytes, interval, lock);
  mutableIntervals().add(interval);
  notifyDownloadWaiters();
}

std::cv_status CoreCacheFile::waitForDownloadProgress(CheckableMutexLock& lock,
                                                      const std::chrono::steady_clock::time_point& deadline) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Returns on a notification, at the deadline or spuriously, so a caller has to test its
  // condition again. The intervals may change while the mutex is released, so comparing them needs
  // a copy taken before the wait.
  return state().downloadCondition.wait_until(lock, deadline);
}

FixMetadataResult CoreCacheFile::fixMetadataFromCacheFile(const CacheOnDiskSizeProvider& provider) {
  const std::optional<std::uint64_t> onDisk = cacheData_.getCachedSizeFromDiskIfExists(provider);
  if (onDisk) {
    // A clean record keeps its size and fits the intervals or the file to it; a dirty one takes
    // the size of the file, which holds changes not uploaded yet.
    if (!dirtyData_) {
      if (*onDisk < size_) {
        KIV_LOG_INFO << "Size of Cache File " << inodeId_ << " is > cached size on disk ("
                     << fmt::prettySize(size_) << " > " << fmt::prettySize(*onDisk) << "), fixing size";
        // Only what lies beyond the file's end is lost; a hole below it was never downloaded
        // and must not be reported as present.
        setIntervals(intervals() & Interval::right_open(0, *onDisk));
      } else if (*onDisk > size_) {
        KIV_LOG_INFO << "Size of Cache File " << inodeId_ << " is < cached size on disk ("
                     << fmt::prettySize(size_) << " < " << fmt::prettySize(*onDisk)
                     << "), resizing cache file";
        cacheData_.resizeImpl(size_);
      }
      return FixMetadataResult::None;
    }
    if (*onDisk != size_) {
      KIV_LOG_INFO << "Size of Cache File " << inodeId_ << " is != cached size on disk ("
                   << fmt::prettySize(size_) << " != " << fmt::prettySize(*onDisk)
                   << "), and has dirty data.";
      // The whole file now counts as present, whatever the intervals said: 160 bytes on disk give
      // size 160 and {[0, 160)}. The size at the last consistent state is left alone. An empty
      // file ends with an empty set, as adding [0, 0) changes nothing.
      size_ = *onDisk;
      IntervalSet whole;
      whole.add(Interval::right_open(0, *onDisk));
      setIntervals(std::move(whole));
      return FixMetadataResult::DirtySizeChanged;
    }
    return FixMetadataResult::None;
  }
  // Intervals, size and dirty flag stay as they are here; acting on the loss is left to the
  // caller.
  if (dirtyData_) {
    KIV_LOG_INFO << "Cache Data for Cache File " << inodeId_
                 << " doesn't exist and file is dirty, marking as deleted";
    return FixMetadataResult::DirtyDataMissing;
  }
  if (!intervals().empty()) {
    KIV_LOG_INFO << "Cache Data for Cache File " << inodeId_ << " doesn't exist, resetting intervals";
    clearIntervals();
  }
  return FixMetadataResult::None;
}

// Only old schemas hold this form and nothing writes it any more, so every class version it
// was ever written with is read: from version 1 on the record carried its own cache data id,
// before that the id was the inode in decimal. A later version's layout is unknown here and
// is refused rather than read as version 1.
template <class Archive>
void CoreCacheFile::serialize(Archive& archive, unsigned int version) {
  constexpr unsigned int kNewestArchivedVersion = 1;
  // Checked before the first read, so a refused archive leaves the record unchanged.
  if (version > kNewestArchivedVersion) {
    throw boost::archive::archive_exception(boost::archive::archive_exception::unsupported_class_version,
                                            "cache file record");
  }
  // The reads below follow the archived layout, so their order is fixed. The plain number is kept
  // because version 0 also derives the cache data id from it: inode 42 gives "42".
  std::uint64_t inodeId = 0;
  archive >> inodeId;
  IntervalSet intervals;
  archive >> intervals;
  setIntervals(std::move(intervals));
  archive >> size_;
  archive >> sizeAtLastConsistentState_;
  archive >> dirtyData_;
  inodeId_ = InodeId(inodeId);
  if (version >= 1) {
    archive >> cacheData_;
  } else {
    cacheData_.setCacheDataId(std::to_string(inodeId));
  }
}

// The template's body is visible in this file alone, so an archive type without an instantiation
// here would not link.
template void CoreCacheFile::serialize(boost::archive::binary_iarchive&, unsigned int);

}  // namespace kiv
