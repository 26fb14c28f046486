/*
 * Maps cache records to rows and back. Writes go through two cached statements sharing one binder,
 * and an insert numbers its row from an in-memory counter that the constructor seeds from the
 * table. Both public loads end in one private load, which validates a row, builds the record,
 * optionally compares it with its data file, and then files it in the map, the deleted list, or
 * both the map and the changed list. A bad row throws out of the loop, so the caller may be left
 * with partly filled containers.
 */
#include "tarnel/database/tables/cachefilestable.h"

#include <boost/archive/archive_exception.hpp>
#include <string>
#include <string_view>

#include "shared/logging/log.h"
#include "shared/logging/logtime.h"
#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/cache/intervalsarchive.h"
#include "tarnel/cache/prefetchingcacheondisksizeprovider.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/runtime/exception/databaseexception.h"
#include "tarnel/runtime/poolallocator.h"
#include "tarnel/runtime/serializationintervalset.h"

namespace kiv {

namespace {

// Turns an archive error into the table's own corrupt-row exception, which carries the inode id,
// so callers of the load need not know the archive library.
IntervalSet readIntervals(std::string_view text, InodeId inodeId) {
  try {
    return readIntervalsArchive(text);
  } catch (const boost::archive::archive_exception& e) {
    KIV_THROW(InvalidCacheEntryInDBException()
              << exceptionInodeIdObject(inodeId.get())
              << exceptionExceptionMessage(std::string("intervals field is not readable: ") + e.what()));
  }
}

// A cache data id names one file inside the cache folder. An id that is a path (or "." or
// "..") would make eviction and the start-up check remove or truncate files elsewhere.
bool isSingleFileName(const std::string& cacheDataId) {
  // The zero byte is refused because C file calls end a path there, so the name checked and the
  // file opened would differ. "data-30" passes, "a/b" does not.
  return cacheDataId != "." && cacheDataId != ".." && cacheDataId.find('/') == std::string::npos &&
         cacheDataId.find('\0') == std::string::npos;
}

}  // namespace

// The update's parameters are the insert's without the leading touchSequence, in the same order.
// Changing one list means changing the other and bind().
CacheFilesTable::CacheFilesTable(io::sqlite::db& connection)
    : db_(connection),
      insert_(db_,
              "INSERT INTO cachefiles (touchSequence, cacheDataId, dirtyData, size, "
              "sizeAtLastConsistentState, intervals, age, inodeId) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
      update_(db_,
              "UPDATE cachefiles SET cacheDataId=?, dirtyData=?, size=?, sizeAtLastConsistentState=?, "
              "intervals=?, age=? WHERE inodeId=?") {
  io::sqlite::stmt statement(db_, "SELECT MAX(touchSequence) FROM cachefiles");
  // MAX over an empty table still yields one row, holding NULL, so the null test is what keeps the
  // counter at 1. With a highest value of 7 the next number is 8.
  if (statement.step() && !statement.read().isNull(0)) {
    touchSequence_ = static_cast<std::uint64_t>(statement.read().int64(0)) + 1;
  }
}

void CacheFilesTable::bind(io::sqlite::stmt& statement, const FpeCacheFile& cacheFile,
                           bool withTouchSequence) const {
  // For an insert the sequence takes parameter 1 and the fields run from 2 to 8. For an update
  // they run from 1 to 7, with inodeId last for the WHERE clause.
  const std::uint32_t first = withTouchSequence ? 2 : 1;
  auto binder = statement.bind();
  if (withTouchSequence) {
    binder.int64(1, static_cast<std::int64_t>(touchSequence_));
  }
  binder.text(first, cacheFile.getCacheDataId())
      .int32(first + 1, cacheFile.hasDirtyData() ? 1 : 0)
      .int64(first + 2, static_cast<std::int64_t>(cacheFile.getSize()))
      .int64(first + 3, static_cast<std::int64_t>(cacheFile.getSizeAtLastConsistentState()))
      .text(first + 4, util::serialization::serialize(cacheFile.getIntervals()))
      .int64(first + 5, cacheFile.getAge())
      .int64(first + 6, cacheFile.getInodeId().toIpc());
}

void CacheFilesTable::insert(const FpeCacheFile& cacheFile) {
  auto statement = insert_.use();
  bind(*statement, cacheFile, true);
  statement->step();
  // Advanced only after the step, so an insert that throws does not use up a number.
  ++touchSequence_;
}

void CacheFilesTable::update(const FpeCacheFile& cacheFile) {
  auto statement = update_.use();
  bind(*statement, cacheFile, false);
  statement->step();
}

void CacheFilesTable::remove(InodeId inodeId) {
  io::sqlite::stmt statement(db_, "DELETE FROM cachefiles WHERE inodeId=?");
  statement.bind().int64(1, inodeId.toIpc());
  statement.step();
}

void CacheFilesTable::deserialize(const std::shared_ptr<CacheFileDependencies>& dependencies,
                                  InodeIdToCacheFileMap& cacheFiles,
                                  std::vector<std::shared_ptr<FpeCacheFile>>& changed,
                                  std::vector<std::shared_ptr<FpeCacheFile>>& deleted, bool fixMetadata) {
  if (!fixMetadata) {
    // A null provider is how load() is told to skip the check against data files.
    load(dependencies, cacheFiles, changed, deleted, nullptr);
    return;
  }
  // Lists the cache folder on its own thread while the rows are read; ends with the load.
  const PrefetchingCacheOnDiskSizeProvider sizeProvider(dependencies->getCacheDir(), kPrefetchedEntries);
  load(dependencies, cacheFiles, changed, deleted, &sizeProvider);
}

void CacheFilesTable::deserialize(const std::shared_ptr<CacheFileDependencies>& dependencies,
                                  InodeIdToCacheFileMap& cacheFiles,
                                  std::vector<std::shared_ptr<FpeCacheFile>>& changed,
                                  std::vector<std::shared_ptr<FpeCacheFile>>& deleted,
                                  const CacheOnDiskSizeProvider& sizeProvider) {
  load(dependencies, cacheFiles, changed, deleted, &sizeProvider);
}

void CacheFilesTable::load(const std::shared_ptr<CacheFileDependencies>& dependencies,
                           InodeIdToCacheFileMap& cacheFiles,
                           std::vector<std::shared_ptr<FpeCacheFile>>& changed,
                           std::vector<std::shared_ptr<FpeCacheFile>>& deleted,
                           const CacheOnDiskSizeProvider* sizeProvider) {
  logging::LogTime logTime("deserializing cachefiles table", __FILE__, __func__, __LINE__);
  {
    // Growing the map a million records at a time would rehash it some twenty times.
    io::sqlite::stmt count(db_, "SELECT COUNT(*) FROM cachefiles");
    if (count.step()) {
      cacheFiles.reserve(cacheFiles.size() + static_cast<std::size_t>(count.read().int64(0)));
    }
  }
  // The column order here fixes the indices used below: inodeId is 0, size 3, intervals 5 and age
  // 6.
  io::sqlite::stmt statement(
      db_,
      "SELECT inodeId, cacheDataId, dirtyData, size, sizeAtLastConsistentState, intervals, "
      "age FROM cachefiles order by touchSequence");
  while (statement.step()) {
    auto row = statement.read();
    const InodeId inodeId(row.int64(0));
    std::string cacheDataId = row.text(1);
    // Needs its own test, because isSingleFileName() accepts an empty string.
    if (cacheDataId.empty()) {
      KIV_THROW(InvalidCacheEntryInDBException()
                << exceptionInodeIdObject(inodeId.get()) << exceptionExceptionMessage("Empty cache id"));
    }
    if (!isSingleFileName(cacheDataId)) {
      KIV_THROW(InvalidCacheEntryInDBException()
                << exceptionInodeIdObject(inodeId.get())
                << exceptionExceptionMessage("Cache id is not a file name: " + cacheDataId));
    }
    IntervalSet intervals = readIntervals(row.textView(5), inodeId);
    auto cacheFile =
        util::makePooledShared<FpeCacheFile>(dependencies, inodeId, std::move(cacheDataId),
                                             static_cast<std::uint64_t>(row.int64(3)), std::move(intervals));
    // The dirty flag, consistent size and age are restored before the data file check, so that it
    // works on the complete record.
    if (row.int64(2) != 0) {
      cacheFile->markCacheFileDirty();
    }
    cacheFile->setSizeAtLastConsistentState(static_cast<std::uint64_t>(row.int64(4)));
    cacheFile->setAge(row.int64(6));

    if (sizeProvider != nullptr) {
      // A break leaves only the switch, so a changed record goes on into the map and is shared
      // with the changed list. The continue moves on to the next row, which keeps a deleted record
      // out of the map.
      switch (cacheFile->fixMetadataFromCacheFile(*sizeProvider)) {
        case FixMetadataResult::DirtySizeChanged:
          changed.push_back(cacheFile);
          break;
        case FixMetadataResult::DirtyDataMissing:
          deleted.push_back(cacheFile);
          continue;
        case FixMetadataResult::None:
          break;
      }
    }
    KIV_LOG_DEBUG << "[CacheFile] inodeId: " << inodeId << ", size: " << cacheFile->getSize()
                  << ", cachedSizeFromIntervals: " << cacheFile->getCachedSizeFromIntervals()
                  << ", dirtyData: " << (cacheFile->hasDirtyData() ? 1 : 0)
                  << ", cacheFileName: " << cacheFile->getCacheFilePath().filename();
    // Must stay the last use of the pointer, which is moved from here. If the map already holds
    // this inode, the row read later replaces the earlier record.
    cacheFiles.insert_or_assign(inodeId, std::move(cacheFile));
  }
}

InodeIdResultIterator CacheFilesTable::getCacheFileWithNoSizeConstraintOlderThan(
    std::chrono::sys_seconds time) {
  const std::int64_t seconds = time.time_since_epoch().count();
  // In SQL a comparison with NULL is not true, so rows without an age drop out. The bound is
  // strict, so an age equal to the given time is not returned. The lambda holds its own copy of
  // the seconds and does not depend on this call's locals.
  return InodeIdResultIterator(
      db_, "SELECT inodeId FROM cachefiles WHERE age<? order by age", InodeIdFromFirstColumn(),
      [seconds](io::sqlite::stmt& statement) { statement.bind().int64(1, seconds); });
}

}  // namespace kiv
