/*
 * Owns the map from inode to cache record and carries out the operations on it. Code that needs a
 * record goes through getCacheFilePtr(), which throws when there is none, so callers need no null
 * test. Records are shared: a transaction can hold one that has left the map, then return it
 * through undoDeleteCacheFile() or finish it with deleteOrphanCacheFile(). Received and deleted
 * bytes are passed on to the policy, which setPolicy() installs after construction. Changes to the
 * map expect the engine-wide mutex to be held.
 */
#include "tarnel/fpe/cache/corecache.h"

#include <sys/stat.h>

#include <cerrno>

#include <boost/filesystem/operations.hpp>
#include <gsl/gsl>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/cache/cachedatacore.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/cache/filenotdownloadedexception.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/fpe/cache/basecachepolicy.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/syncablenames.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/poolallocator.h"

namespace kiv {

namespace fs = boost::filesystem;

namespace {

// Creates the folder and its missing parents; the folder itself is the owner's only, since it
// holds the contents of the user's files.
void createCacheDirectory(const fs::path& directory) {
  // An existing directory is taken as it is; its permissions are not changed.
  if (fs::is_directory(directory)) {
    return;
  }
  if (directory.has_parent_path()) {
    fs::create_directories(directory.parent_path());
  }
  // Made owner-only from the start, not narrowed afterwards.
  if (::mkdir(directory.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("mkdir", directory,
                               boost::system::error_code(errno, boost::system::system_category()));
  }
  if (!fs::is_directory(directory)) {
    throw fs::filesystem_error("mkdir", directory,
                               boost::system::error_code(ENOTDIR, boost::system::system_category()));
  }
}

[[noreturn]] void throwNotFound(InodeId inodeId) {
  KIV_THROW(CacheFileNotFoundException() << exceptionInodeIdObject(inodeId.get()));
}

}  // namespace

CoreCache::CoreCache(std::shared_ptr<CacheFileDependencies> dependencies, InodeIdToCacheFileMap& cacheFiles)
    : dependencies_(std::move(dependencies)), cacheFiles_(std::move(cacheFiles)) {
  // A moved-from map is valid but its contents are unspecified; clearing it makes sure that the
  // caller's map is empty.
  cacheFiles.clear();
  // Goes through the member: the parameter has been moved from and is null by now.
  createCacheDirectory(dependencies_->getCacheDir());
}

// Defined where BaseCachePolicy is a complete type, which a unique_ptr needs in order to delete
// it.
CoreCache::~CoreCache() = default;

// The returned pointer shares ownership, so the record outlives its removal from the map for as
// long as the caller holds it.
std::shared_ptr<FpeCacheFile> CoreCache::getCacheFilePtr(InodeId inodeId) const {
  const auto found = cacheFiles_.find(inodeId);
  if (found == cacheFiles_.end()) {
    throwNotFound(inodeId);
  }
  return found->second;
}

std::shared_ptr<FpeCacheFile> CoreCache::getCacheFilePtr(const MacFSFile& file) const {
  return getCacheFilePtr(file.getInodeId());
}

// The temporary pointer is gone on return, and the map's own pointer keeps the record alive. The
// reference must therefore not be used after the record is erased or replaced, unless someone else
// holds it; take getCacheFilePtr() for that.
const FpeCacheFile& CoreCache::getCacheFile(InodeId inodeId) const {
  return *getCacheFilePtr(inodeId);
}

const FpeCacheFile& CoreCache::getCacheFile(const MacFSFile& file) const {
  return *getCacheFilePtr(file.getInodeId());
}

FpeCacheFile& CoreCache::getCacheFileImpl(InodeId inodeId) {
  return *getCacheFilePtr(inodeId);
}

FpeCacheFile& CoreCache::getCacheFileImpl(const MacFSFile& file) {
  return *getCacheFilePtr(file.getInodeId());
}

bool CoreCache::hasCacheFile(InodeId inodeId) const {
  return cacheFiles_.count(inodeId) != 0;
}

fs::path CoreCache::getCacheFilePath(const MacFSFile& file) const {
  return getCacheFile(file).getCacheFilePath();
}

fs::path CoreCache::getCacheDir() const {
  return dependencies_->getCacheDir();
}

std::uint64_t CoreCache::getSize(const MacFSFile& file) const {
  return getCacheFile(file).getSize();
}

std::uint64_t CoreCache::getSizeAtLastConsistentState(const MacFSFile& file) const {
  return getCacheFile(file).getSizeAtLastConsistentState();
}

void CoreCache::updateSizeAtLastConsistentStateToCurrentSize(const MacFSFile& file) {
  FpeCacheFile& record = getCacheFileImpl(file);
  record.setSizeAtLastConsistentState(record.getSize());
}

bool CoreCache::hasDirtyData(const MacFSFile& file) const {
  return getCacheFile(file).hasDirtyData();
}

bool CoreCache::isCurrentlyBeingDownloaded(const MacFSFile& file) const {
  return getCacheFile(file).isCurrentlyBeingDownloaded();
}

// Stops at the first record for which the predicate returns false. The predicate must not erase
// the record it is given, as that would invalidate the iteration.
void CoreCache::forEachCacheFile(const std::function<bool(FpeCacheFile&)>& predicate) const {
  for (const auto& [inodeId, record] : cacheFiles_) {
    if (!predicate(*record)) {
      return;
    }
  }
}

// Needs setPolicy() to have run, as the pointer is dereferenced without a test;
// applyFreeSpaceDelta() and triggerEvictCacheIfNecessary() do allow for its absence.
BaseCachePolicy& CoreCache::getPolicy() const {
  return *policy_;
}

void CoreCache::setPolicy(std::unique_ptr<BaseCachePolicy> policy) {
  policy_ = std::move(policy);
}

// The policy takes a reference to the cache and so is made after it; deltas that arrive before
// then are dropped.
void CoreCache::applyFreeSpaceDelta(std::int64_t delta) {
  if (policy_) {
    policy_->applyFreeSpaceDelta(delta);
  }
}

void CoreCache::createCacheFile(const MacFSFile& file, std::uint64_t size) {
  KIV_ASSERT_ENGINE_LOCKED();
  std::string cacheDataId = CacheDataCore::createCacheId();
  KIV_LOG_DEBUG << "Creating cache file with inodeId to cacheDataID: " << fmt::log(file) << " <--> "
                << cacheDataId;
  // The empty interval set means that no byte is cached yet, though the record already has its
  // full size.
  auto record = util::makePooledShared<FpeCacheFile>(dependencies_, file.getInodeId(), std::move(cacheDataId),
                                                     size, IntervalSet());
  cacheFiles_.emplace(file.getInodeId(), std::move(record));
}

std::int64_t CoreCache::receiveRemoteData(const MacFSFile& file, ConstBuffer data, std::uint64_t offset,
                                          CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Receiving 1 MiB into an empty record gives 1048576, which the policy takes off its free-space
  // figure. gsl::narrow throws when the count does not fit the signed type, where a plain cast
  // could make growth look like released space.
  const auto grown = gsl::narrow<std::int64_t>(getCacheFileImpl(file).writeRemoteData(data, offset, lock));
  applyFreeSpaceDelta(grown);
  return grown;
}

bool CoreCache::deleteCacheFile(const MacFSFile& file) {
  return deleteCacheFileOfInode(file.getInodeId());
}

bool CoreCache::deleteCacheFileOfInode(InodeId inodeId) {
  KIV_ASSERT_ENGINE_LOCKED();
  // Shares ownership, so that the record is not destroyed when it is erased from the map.
  const std::shared_ptr<FpeCacheFile> record = getCacheFilePtr(inodeId);
  // Clears the data while the record is still in the map: if this throws, the record stays
  // reachable. The released bytes go to the policy as a negative delta, so 4096 freed bytes are
  // passed as -4096.
  const std::uint64_t freed = record->clearData();
  applyFreeSpaceDelta(-gsl::narrow<std::int64_t>(freed));
  cacheFiles_.erase(inodeId);
  dependencies_->getDownloader().cancelDownload(inodeId, false);
  return true;
}

// Unlike deleteCacheFileOfInode(), leaves the data file alone and reports no released bytes, as
// they still take up disk space. They are counted when deleteOrphanCacheFile() clears the record,
// or not at all if undoDeleteCacheFile() stores it again.
std::shared_ptr<FpeCacheFile> CoreCache::detachCacheFile(const MacFSFile& file) {
  KIV_ASSERT_ENGINE_LOCKED();
  std::shared_ptr<FpeCacheFile> record = getCacheFilePtr(file);
  cacheFiles_.erase(file.getInodeId());
  dependencies_->getDownloader().cancelDownload(file.getInodeId(), false);
  return record;
}

bool CoreCache::deleteCacheFileLocally(const MacFSFile& file) {
  return deleteCacheFile(file);
}

bool CoreCache::deleteCacheFileRemotely(const MacFSFile& file, [[maybe_unused]] CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Stands outside the try block so that a refusal reaches the caller with its own type; only a
  // failure of the delete itself becomes CacheFileOperationFailedException.
  verifyCanDeleteRemotely(file);
  try {
    return deleteCacheFile(file);
  } catch (...) {
    KIV_LOG_WARNING << "Unable to delete cache file with inodeId " << fmt::log(file) << ". Failed with "
                    << currentExceptionDiagnosticInformation();
    KIV_THROW(CacheFileOperationFailedException() << exceptionInodeIdObject(file.getInodeId().get()));
  }
}

std::uint64_t CoreCache::editCacheFileRemotely(const MacFSFile& file, std::uint64_t newSize, bool flag) {
  KIV_ASSERT_ENGINE_LOCKED();
  FpeCacheFile& record = getCacheFileImpl(file);
  // Checked before the try block, so a refusal keeps its own exception type and the data is still
  // whole.
  record.verifyCanDiscardCacheFile(CoreCacheFile::FileOperationType::Edit, flag);
  try {
    return record.invalidateDataAndSetSize(newSize);
  } catch (...) {
    KIV_LOG_WARNING << "Unable to edit cache file with inodeId " << fmt::log(file) << ". Failed with "
                    << currentExceptionDiagnosticInformation();
    KIV_THROW(CacheFileOperationFailedException() << exceptionInodeIdObject(file.getInodeId().get()));
  }
}

void CoreCache::moveData(const MacFSFile& source, const MacFSFile& target) {
  KIV_ASSERT_ENGINE_LOCKED();
  KIV_LOG_INFO << "Move data from " << fmt::log(source) << " to " << fmt::log(target);
  std::shared_ptr<FpeCacheFile> record = getCacheFilePtr(source);
  // Tested before anything changes, so a partly downloaded source leaves both files' records as
  // they were.
  if (!record->isCompletelyDownloaded()) {
    KIV_THROW(FileNotDownloadedException() << exceptionInodeIdObject(source.getInodeId().get()));
  }
  record->markCacheFileDirty();
  linkCacheFileToFile(target, record);
  // When both are the same inode, the entry just linked is the source's own, and erasing it would
  // lose the record.
  if (source.getInodeId() != target.getInodeId()) {
    cacheFiles_.erase(source.getInodeId());
  }
}

// Sets the record's own inode id together with its map key, as the two must agree. A record
// already stored under that inode is displaced without its data being cleared; a caller that still
// needs it must take a pointer beforehand, as the replace transactions do.
void CoreCache::linkCacheFileToFile(const MacFSFile& file, std::shared_ptr<FpeCacheFile> record) {
  KIV_ASSERT_ENGINE_LOCKED();
  record->setInodeId(file.getInodeId());
  cacheFiles_[file.getInodeId()] = std::move(record);
}

std::shared_ptr<FpeCacheFile> CoreCache::replaceCacheFile(const MacFSFile& file, const fs::path& dataPath,
                                                          std::uint64_t size) {
  KIV_ASSERT_ENGINE_LOCKED();
  IntervalSet intervals;
  // The new data file counts as fully cached: a size of 4096 gives the interval [0, 4096). An
  // empty file gets no interval, since [0, 0) covers nothing.
  if (size != 0) {
    intervals.add(Interval::right_open(0, size));
  }
  // Only the last path component is kept, as the record's data id: a path ending in "dir/abc"
  // gives "abc".
  auto record = util::makePooledShared<FpeCacheFile>(
      dependencies_, file.getInodeId(), dataPath.filename().string(), size, std::move(intervals));
  record->updateAge();
  linkCacheFileToFile(file, record);
  return record;
}

std::shared_ptr<FpeCacheFile> CoreCache::replaceCacheFileRemotely(const MacFSFile& file,
                                                                  const fs::path& dataPath,
                                                                  std::uint64_t size) {
  // Throws before the new record is made, so a refused replacement leaves the old one in the map.
  getCacheFile(file).verifyCanDiscardCacheFile(CoreCacheFile::FileOperationType::Edit, true);
  return replaceCacheFile(file, dataPath, size);
}

// Overwrites whatever is stored under the inode by now, such as the record of an abandoned
// replacement. The inode id is set again because the record may have been linked to another file
// meanwhile. No delta is reported, since detaching the record reported none.
void CoreCache::undoDeleteCacheFile(InodeId inodeId, std::shared_ptr<FpeCacheFile> record) {
  KIV_ASSERT_ENGINE_LOCKED();
  record->setInodeId(inodeId);
  cacheFiles_[inodeId] = std::move(record);
}

void CoreCache::undoDeleteCacheFile(const MacFSFile& file, std::shared_ptr<FpeCacheFile> record) {
  undoDeleteCacheFile(file.getInodeId(), std::move(record));
}

// For a record that is no longer in the map: clears its data and reports the released bytes, and
// leaves the map alone, where the inode may have a newer record.
void CoreCache::deleteOrphanCacheFile(FpeCacheFile& record) {
  KIV_ASSERT_ENGINE_LOCKED();
  const std::uint64_t freed = record.clearData();
  applyFreeSpaceDelta(-gsl::narrow<std::int64_t>(freed));
}

bool CoreCache::clearCacheFile(const MacFSFile& file) {
  KIV_ASSERT_ENGINE_LOCKED();
  getCacheFileImpl(file).clearData();
  return true;
}

void CoreCache::markCacheFileDirty(const MacFSFile& file) {
  KIV_ASSERT_ENGINE_LOCKED();
  getCacheFileImpl(file).markCacheFileDirty();
}

void CoreCache::unmarkCacheFileDirty(const MacFSFile& file) {
  KIV_ASSERT_ENGINE_LOCKED();
  getCacheFileImpl(file).unmarkCacheFileDirty();
}

// Records are keyed by inode, so a new path changes nothing here.
void CoreCache::rename(const MacFSFile& /*file*/, const fs::path& /*newPath*/) {}

void CoreCache::verifyEditItemRemotely(const MacFSFile& file, bool flag) const {
  getCacheFile(file).verifyCanDiscardCacheFile(CoreCacheFile::FileOperationType::Edit, flag);
}

void CoreCache::verifyCanDeleteRemotely(const MacFSFile& file) const {
  getCacheFile(file).verifyCanDiscardCacheFile(CoreCacheFile::FileOperationType::Delete, true);
}

void CoreCache::verifyMoveItemRemotely(const MacFSFile& file) const {
  getCacheFile(file).verifyCanDiscardCacheFile(CoreCacheFile::FileOperationType::Move, true);
}

void CoreCache::verifyCreateConflictCopyRemotely(const MacFSFile& file) const {
  getCacheFile(file).verifyCanDiscardCacheFile(CoreCacheFile::FileOperationType::CreateConflictCopy, true);
}

void CoreCache::reportDownloadStarted(const MacFSFile& file) {
  FpeCacheFile& record = getCacheFileImpl(file);
  // Passes the size at the last consistent state, which can differ from getSize() until
  // updateSizeAtLastConsistentStateToCurrentSize() brings them together.
  record.reportDownloadStarted(record.getSizeAtLastConsistentState());
}

void CoreCache::reportDownloadComplete(const MacFSFile& file, [[maybe_unused]] CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  getCacheFileImpl(file).reportDownloadComplete();
}

bool CoreCache::cancelDownload(const MacFSFile& file, bool cancelMFODownloadsOnly) {
  return getCacheFileImpl(file).cancelDownload(cancelMFODownloadsOnly);
}

// Judges by the record's intervals and does not look at the data file itself.
bool CoreCache::hasNonEmptyOnDiskContents(const MacFSFile& file) const {
  return getCacheFile(file).getCachedSizeFromIntervals() != 0;
}

// Answers at once, without using the lock or waiting for the timeout.
CacheReadyResult CoreCache::checkCacheReady(CheckableMutexLock& /*lock*/, std::chrono::seconds /*timeout*/) {
  return CacheReadyResult::Ready;
}

void CoreCache::triggerEvictCacheIfNecessary() {
  if (policy_) {
    policy_->triggerEvictIfNecessary();
  }
}

// The returned function holds a reference, so the file must outlive it. It reads the path and
// attributes on each call and so follows a later rename. It gives false if the name is ignorable
// or the path lies in a filtered folder.
std::function<bool()> CoreCache::getIsSyncedFile(const MacFSFile& file) const {
  return [&file] {
    const fs::path localPath = file.getLocalPath();
    const bool ignorable = isIgnorable(localPath.filename(), file.isFile(),
                                       PlatformSpecificData{file.getXattrs(), file.getIsSymlinkNode()}) ||
                           isInFilteredFolder(localPath);
    return !ignorable;
  };
}

}  // namespace kiv
