#include "tarnel/cache/basecachefile.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/cache/cachefreespacechecker.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/cache/remotedatarange.h"
#include "tarnel/cache/tarneldownloaderror.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"

namespace kiv {

namespace {

template <class E>
[[noreturn]] void throwWithInode(E&& exception, InodeId inodeId) {
  KIV_THROW(std::forward<E>(exception) << exceptionInodeIdObject(inodeId.get()));
}

}  // namespace

bool BaseCacheFile::hasFreeSpaceForDownload(std::uint64_t size) const {
  return getDependencies()->getFreeSpaceChecker().canWriteToCache(size);
}

void BaseCacheFile::scheduleEagerDownload(const std::function<bool()>& isSyncedFile,
                                          const NativeString& cookie) {
  throwIfNotASyncableFile(isSyncedFile);
  if (!isCompletelyDownloaded()) {
    getDependencies()->getDownloader().scheduleDownload(
        ScheduleDownloadParams{getInodeId(), getSize(), ItemType::FILE, DownloadReason::EAGER, "", cookie});
  }
}

void BaseCacheFile::downloadData(const std::function<bool()>& isSyncedFile, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  waitForInterval(getSizeLimitedInterval(Interval::right_open(0, getSize())), isSyncedFile, lock, "");
}

void BaseCacheFile::waitForInterval(const Interval& wanted, const std::function<bool()>& isSyncedFile,
                                    CheckableMutexLock& lock, const NativeString& processName) {
  KIV_ASSERT_LOCK_HELD(lock);
  if (boost::icl::contains(getIntervals(), wanted)) {
    return;
  }
  throwIfNotASyncableFile(isSyncedFile);
  setDownloadError(TarnelDownloadError::None);
  getDependencies()->getDownloader().scheduleDownload(ScheduleDownloadParams{
      getInodeId(), getSize(), ItemType::FILE, DownloadReason::ON_DEMAND, processName, {}});

  // The exit signal's slot runs with the engine mutex locked, on the firing thread or right
  // here when the signal has already fired. A firing thread that is blocked on the mutex when
  // this wait ends still runs the slot later, so the slot checks, under the mutex, that the
  // wait is still going on before it touches the record.
  auto waiting = std::make_shared<bool>(true);
  CheckableMutex* mutex = lock.mutex();
  struct EndWait {
    std::shared_ptr<bool> waiting;
    CheckableMutexLock& lock;
    ~EndWait() {
      if (lock.owns_lock()) {
        *waiting = false;
      }
    }
  } endWait{waiting, lock};
  ScopedExitSignalConnection exitConnection(getDependencies()->getExitSignal().connect(
      [this, waiting, mutex, wanted] {
        if (!*waiting) {
          return;
        }
        KIV_LOG_INFO << "Exit signalled during interval read for: " << wanted
                     << " for inodeId: " << getInodeId();
        // The mutex is already locked for this slot; the lock object only lends it.
        KIV_ASSERT_MUTEX_HELD(*mutex);
        CheckableMutexLock held(*mutex, std::adopt_lock);
        struct Release {
          CheckableMutexLock& held;
          ~Release() { held.release(); }
        } release{held};
        reportDownloadError(FullDownloadError{TarnelDownloadError::ExitSignalled, std::nullopt}, held);
      },
      mutex));

  const auto window = getDependencies()->getDownloadWait();
  while (!downloadCompletedOrFailed(wanted)) {
    const IntervalSet snapshot = getIntervals();
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (!downloadProgressedOrFailed(snapshot, wanted)) {
      if (waitForDownloadProgress(lock, deadline) == std::cv_status::timeout) {
        if (downloadProgressedOrFailed(snapshot, wanted)) {
          break;
        }
        KIV_LOG_INFO << "Interval timeout for: " << wanted << " for inodeId: " << getInodeId();
        throwWithInode(FSTimeoutException(), getInodeId());
      }
    }
  }

  switch (getDownloadError()) {
    case TarnelDownloadError::None:
      return;
    case TarnelDownloadError::ReadWriteFailure:
      throwWithInode(ReadWriteFailureException(), getInodeId());
    case TarnelDownloadError::InsufficientPermissions:
      throwWithInode(InsufficientPermissionsException(), getInodeId());
    case TarnelDownloadError::VersionMismatch:
      throwWithInode(VersionMismatchException(), getInodeId());
    case TarnelDownloadError::ExitSignalled:
      throwWithInode(ExitSignalledException(), getInodeId());
    case TarnelDownloadError::OutOfSpace:
      throwWithInode(CacheOutOfSpaceException(), getInodeId());
    case TarnelDownloadError::Offline:
      throwWithInode(OfflineException(), getInodeId());
  }
  // A value outside the enumeration is as bad as a failed read.
  throwWithInode(ReadWriteFailureException(), getInodeId());
}

std::uint64_t BaseCacheFile::writeRemoteData(const ConstBuffer& bytes, std::uint64_t offset,
                                             CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  const std::uint64_t before = getCachedSizeFromIntervals();
  const std::uint64_t end = checkRemoteDataRange(getInodeId(), offset, bytes.size(), getSize());
  if (before < end && !getDependencies()->getFreeSpaceChecker().canWriteToCache(end - before)) {
    throwWithInode(CacheOutOfSpaceException(), getInodeId());
  }
  // With the first bytes of a file (downloads fetch whole files), the room for all of it is taken
  // at once, where the cache has it.
  if (before == 0 && getSize() > end && getDependencies()->getFreeSpaceChecker().canWriteToCache(getSize())) {
    getCacheData().reserve(getSize(), lock);
  }
  writeData(bytes, Interval::right_open(offset, end), lock);
  if (getSize() < end) {
    setSize(end);
  }
  updateAge();
  return getCachedSizeFromIntervals() - before;
}

}  // namespace kiv
