#include "tarnel/database/basedatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <boost/chrono/duration.hpp>
#include <boost/filesystem/operations.hpp>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include "shared/logging/log.h"
#include "shared/logging/logtime.h"
#include "sync_types.h"
#include "tarnel/cache/backgroundcachefile.h"
#include "tarnel/cache/backgroundcachefileinfo.h"
#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/cache/prefetchingcacheondisksizeprovider.h"
#include "tarnel/database/cachedstatement.h"
#include "tarnel/database/databaseflefactory.h"
#include "tarnel/database/databaseintegritychecker.h"
#include "tarnel/database/fpemigrationmanager.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/syncablenames.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"

namespace kiv {

namespace {

constexpr std::int64_t kBusyWaitMicroseconds = 30000000;
// "true" from the opening of the file by a run to its close.
constexpr char kOpenPreference[] = "databaseOpenByARun";
constexpr int kChunkSizeBytes = 1048576;

// The folder must exist before SQLite can create the file in it. A missing file is a new
// database at version 0: where none may appear it is refused before a folder or file is made.
std::string createFolderFor(const boost::filesystem::path& databasePath, bool freshInstallAllowed) {
  if (!boost::filesystem::exists(databasePath)) {
    MigrationManager::refuseUnusableVersion(0, freshInstallAllowed);
  }
  if (databasePath.has_parent_path()) {
    boost::filesystem::create_directories(databasePath.parent_path());
  }
  return databasePath.string();
}

// Runs `attempt` again while the file is locked by another connection: on the first busy
// failure of the set-up the clock's time is remembered in `firstBusySeconds`, and the busy
// error is rethrown once more than 30 s have passed since then or the exit signal has fired;
// in between the thread sleeps 100 ms per attempt. Returns false when the file turned out
// damaged and `leaveDamageToIntegrityCheck` is set.
bool setUpDbWithWait(const SystemClock& clock, const ExitSignal& exitSignal,
                     std::optional<std::int64_t>& firstBusySeconds, bool leaveDamageToIntegrityCheck,
                     const std::function<void()>& attempt) {
  for (;;) {
    try {
      attempt();
      return true;
    } catch (const io::sqlite::error& e) {
      if (leaveDamageToIntegrityCheck && (e.code == SQLITE_CORRUPT || e.code == SQLITE_NOTADB)) {
        // A damaged file is the integrity check's to judge (and to refuse as corrupt).
        KIV_LOG_WARNING << "Database set-up failed with " << e.what() << "; checking integrity first";
        return false;
      }
      if (e.code != SQLITE_BUSY) {
        throw;
      }
      const std::int64_t now = clock.now();
      if (!firstBusySeconds) {
        firstBusySeconds = now;
      }
      if ((now - *firstBusySeconds) * 1000000 > kBusyWaitMicroseconds || exitSignal.isExitTriggered()) {
        throw;
      }
      clock.sleepFor(boost::chrono::milliseconds(100));
    }
  }
}

// The repair (a rebuild of the indexes) is kept only when it heals the file: a file that
// stays damaged is refused as it was found.
void ensureIntegrity(io::sqlite::db& db) {
  io::sqlite::transaction repair(db);
  DatabaseIntegrityChecker(db).ensureIntegrity();
  // A failing rebuild may have ended the transaction already.
  if (sqlite3_get_autocommit(db.handle()) == 0) {
    repair.commit();
  }
}

void refuseUnusableVersion(io::sqlite::db& db, bool freshInstallAllowed) {
  MigrationManager::refuseUnusableVersion(MigrationManager::peekStoredVersion(db), freshInstallAllowed);
}

// The tree refuses a parent chain that loops when it links the loaded nodes, which comes after
// the switch to write-ahead logging and the migrations: it is refused here already, before
// anything writes. Every version keeps the nodes' parents in fsnodes.
void refuseLoopingParentChains(io::sqlite::db& db) {
  {
    io::sqlite::stmt table(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'fsnodes'");
    if (!table.step()) {
      return;
    }
  }
  std::unordered_map<InodeId, InodeId> parentOf;
  io::sqlite::stmt rows(db, "SELECT inodeId, parentInodeId FROM fsnodes WHERE parentInodeId != 0");
  while (rows.step()) {
    auto row = rows.read();
    parentOf.emplace(InodeId(row.int64(0)), InodeId(row.int64(1)));
  }
  FileTree::checkParentChainsEnd(parentOf);
}

// A cache data id names one file inside its folder; an id that is empty or a path would make
// the removal reach another file or the folder itself.
bool isSingleFileName(const std::string& cacheDataId) {
  return !cacheDataId.empty() && cacheDataId != "." && cacheDataId != ".." &&
         cacheDataId.find('/') == std::string::npos && cacheDataId.find('\0') == std::string::npos;
}

}  // namespace

const int BaseDatabase::kConnectionFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

BaseDatabase::BaseDatabase(std::shared_ptr<MacCounterMaintainer> counterMaintainer,
                           const boost::filesystem::path& databasePath,
                           const boost::filesystem::path& logsPath, const SystemClock& clock,
                           bool freshInstallAllowed, const ExitSignal& exitSignal,
                           CheckableMutex& engineMutex)
    : db_(createFolderFor(databasePath, freshInstallAllowed), kConnectionFlags),
      databasePath_(setUp(databasePath, logsPath, clock, freshInstallAllowed, exitSignal)),
      engineMutex_(engineMutex),
      counters_(db_),
      nodes_(db_),
      cacheFiles_(db_),
      backgroundCacheFiles_(db_),
      fles_(db_),
      blockedProcesses_(db_),
      preferences_(db_),
      counterMaintainer_(std::move(counterMaintainer)) {
  recordOpening();
}

BaseDatabase::~BaseDatabase() {
  close();
}

std::string BaseDatabase::setUp(const boost::filesystem::path& databasePath,
                                const boost::filesystem::path& logsPath, const SystemClock& clock,
                                bool freshInstallAllowed, const ExitSignal& exitSignal) {
  // Statements that bind a list of values bind at most this many at once. At SQLite's own
  // ceiling (32766) one statement's parse takes some fifty megabytes, which the allocator keeps
  // once the statement is gone; far fewer values make removing a long working-set log slow, as
  // each statement scans the whole table.
  sqlite3_limit(db_.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, kBoundValuesPerStatement);
  std::optional<std::int64_t> firstBusySeconds;
  const boost::filesystem::path writeAheadLog(databasePath.string() + "-wal");
  boost::system::error_code ignored;
  const bool hadWriteAheadLog =
      boost::filesystem::symlink_status(writeAheadLog, ignored).type() != boost::filesystem::file_not_found;
  // Nothing is written before the file is known to be usable, so that a refused file stays
  // as it was found: its version is read and its integrity and parent chains checked first, and only then is
  // it switched to write-ahead logging (which rewrites its header).
  try {
    const bool readable = setUpDbWithWait(clock, exitSignal, firstBusySeconds, true, [&] {
      db_.exec("PRAGMA locking_mode=EXCLUSIVE");
      refuseUnusableVersion(db_, freshInstallAllowed);
    });
    ensureIntegrity(db_);
    if (!readable) {
      refuseUnusableVersion(db_, freshInstallAllowed);
    }
    refuseLoopingParentChains(db_);
  } catch (...) {
    // Not even a write-ahead log that another program left beside the file is folded into it.
    sqlite3_db_config(db_.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
    // Reading a file in write-ahead mode made an empty log beside it. It goes while this
    // connection still holds the file's exclusive lock, so that no other connection uses it yet.
    if (!hadWriteAheadLog) {
      const auto status = boost::filesystem::symlink_status(writeAheadLog, ignored);
      if (status.type() == boost::filesystem::regular_file &&
          boost::filesystem::file_size(writeAheadLog, ignored) == 0) {
        boost::filesystem::remove(writeAheadLog, ignored);
      }
    }
    throw;
  }
  setUpDbWithWait(clock, exitSignal, firstBusySeconds, false, [&] {
    db_.exec("PRAGMA journal_mode = WAL");
    db_.exec("PRAGMA synchronous = FULL");
    int chunkSize = kChunkSizeBytes;
    const int result = sqlite3_file_control(db_.handle(), "main", SQLITE_FCNTL_CHUNK_SIZE, &chunkSize);
    if (result != SQLITE_OK) {
      KIV_LOG_WARNING << "Failed to set chunk size with error: " << result;
    }
  });
  MigrationManager(db_, logsPath, freshInstallAllowed);
  db_.exec("PRAGMA wal_checkpoint(FULL)");
  return databasePath.string();
}

void BaseDatabase::recordOpening() {
  io::sqlite::transaction opening(db_);
  if (preferences_.getValue(kOpenPreference, "") == "true") {
    // The last run may have given the sync application inodes whose deferred creations a loss of
    // power took back: at most one for each commit that did not wait for the disk.
    const InodeId next = counters_.getNextInodeId();
    counters_.updateNextInodeId(InodeId(next.get() + kMostDeferredCommits));
    KIV_LOG_WARNING << "The last run did not close the database: inode ids " << next << " to "
                    << next.get() + kMostDeferredCommits - 1 << " are not given out";
  }
  preferences_.setKeyValue(kOpenPreference, "true");
  opening.commit();
}

void BaseDatabase::close() {
  if (db_.handle() == nullptr) {
    return;
  }
  try {
    preferences_.setKeyValue(kOpenPreference, "false");
    db_.exec("PRAGMA checkpoint_fullfsync=1");
    db_.exec("PRAGMA wal_checkpoint(FULL)");
  } catch (const io::sqlite::error&) {
    KIV_LOG_WARNING << "Database flush failed with " << currentExceptionDiagnosticInformation();
  }
  CachedStatement::releaseAll(db_);
  db_.close();
  deferredCommits_.store(0, std::memory_order_relaxed);
}

// Once kMostDeferredCommits commits wait for a sync that failed, the next ones wait for the disk
// themselves: the span a loss of power may take back stays bounded.
BaseDatabase::Transaction::SyncLevel::SyncLevel(BaseDatabase& database)
    : db_(database.db_),
      deferred_(std::find(database.deferringThreads_.begin(), database.deferringThreads_.end(),
                          std::this_thread::get_id()) != database.deferringThreads_.end() &&
                database.deferredCommits_.load(std::memory_order_relaxed) < kMostDeferredCommits) {
  if (deferred_) {
    db_.exec("PRAGMA synchronous = NORMAL");
  }
}

BaseDatabase::Transaction::SyncLevel::~SyncLevel() {
  if (!deferred_) {
    return;
  }
  try {
    db_.exec("PRAGMA synchronous = FULL");
  } catch (const io::sqlite::error&) {
    KIV_LOG_ERROR << "Could not set synchronous commits again: " << currentExceptionDiagnosticInformation();
  }
}

BaseDatabase::Transaction::Transaction(BaseDatabase& database)
    : database_(database),
      level_(database),
      transaction_(database.db_),
      changesAtBegin_(sqlite3_total_changes64(database.db_.handle())) {}

void BaseDatabase::Transaction::commit() {
  const bool changedRows = sqlite3_total_changes64(database_.db_.handle()) != changesAtBegin_;
  transaction_.commit();
  if (!changedRows) {
    return;
  }
  if (!level_.deferred()) {
    // It waited for the disk, and so brought every commit before it there too.
    database_.deferredCommits_.store(0, std::memory_order_relaxed);
    return;
  }
  if (database_.deferredCommits_.fetch_add(1, std::memory_order_relaxed) + 1 >= kMostDeferredCommits) {
    database_.syncDeferredCommits();
  }
}

void BaseDatabase::syncDeferredCommits() noexcept {
  if (deferredCommits_.load(std::memory_order_relaxed) == 0 || db_.handle() == nullptr) {
    return;
  }
  // In write-ahead mode the journal is the log; one sync of it makes every commit in it durable.
  sqlite3_file* log = nullptr;
  int result = sqlite3_file_control(db_.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (result == SQLITE_OK) {
    result = log != nullptr && log->pMethods != nullptr ? log->pMethods->xSync(log, SQLITE_SYNC_NORMAL)
                                                        : SQLITE_MISUSE;
  }
  if (result != SQLITE_OK) {
    KIV_LOG_WARNING << "Could not sync the database's log: " << sqlite3_errstr(result);
    return;
  }
  deferredCommits_.store(0, std::memory_order_relaxed);
}

void BaseDatabase::setPreference(std::string_view key, std::string_view value) {
  preferences_.setKeyValue(key, value);
}

void BaseDatabase::setPreference(std::string_view key, bool value) {
  preferences_.setKeyValue(key, value);
}

std::string BaseDatabase::getPreference(std::string_view key, std::string_view defaultValue) const {
  return preferences_.getValue(key, defaultValue);
}

bool BaseDatabase::getPreference(std::string_view key, bool defaultValue) const {
  return preferences_.getValue(key, defaultValue);
}

std::optional<bool> BaseDatabase::getPreference(std::string_view key) const {
  return preferences_.getValue(key);
}

int BaseDatabase::getSQLiteRuntimeLimit(int limitId) const {
  // sqlite3_limit does not check its handle: a closed connection would be read through null.
  if (db_.handle() == nullptr) {
    throw io::sqlite::make_error(SQLITE_MISUSE, nullptr);
  }
  return sqlite3_limit(db_.handle(), limitId, -1);
}

void BaseDatabase::insert(const MacFSNode& node, const std::shared_ptr<FpeCacheFile>& cacheFile) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  nodes_.insert(node);
  counters_.updateNextInodeId(InodeId(counterMaintainer_->nextInodeId));
  if (cacheFile) {
    cacheFiles_.insert(*cacheFile);
  }
}

void BaseDatabase::update(const MacFSNode& node, const std::shared_ptr<FpeCacheFile>& cacheFile) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  nodes_.update(node);
  if (cacheFile) {
    cacheFiles_.update(*cacheFile);
  }
}

void BaseDatabase::update(const FpeCacheFile& cacheFile) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  cacheFiles_.update(cacheFile);
}

void BaseDatabase::updateLastUsedTime(const MacFSFolder& folder) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  nodes_.updateLastUsedTime(folder);
}

void BaseDatabase::updateForRenameOverwrite(const MacFSNode& node,
                                            const std::shared_ptr<FpeCacheFile>& cacheFile,
                                            const MacFSNode& overwrittenNode,
                                            std::optional<InodeId> overwrittenCacheInode,
                                            bool hasBackgroundCacheRow) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  nodes_.update(node);
  if (cacheFile) {
    cacheFiles_.update(*cacheFile);
  }
  nodes_.remove(overwrittenNode);
  if (overwrittenCacheInode) {
    cacheFiles_.remove(*overwrittenCacheInode);
    if (hasBackgroundCacheRow) {
      backgroundCacheFiles_.remove(*overwrittenCacheInode);
    }
  }
}

void BaseDatabase::remove(const MacFSNode& node) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  nodes_.remove(node);
}

void BaseDatabase::removeCacheFile(InodeId inodeId) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  cacheFiles_.remove(inodeId);
}

void BaseDatabase::insert(const FileLevelEvent& event) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  fles_.insert(event);
  counters_.updateNextFileLevelEventId(counterMaintainer_->nextFileLevelEventId);
}

void BaseDatabase::removeFles(std::uint64_t eventId) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  fles_.remove(eventId);
}

void BaseDatabase::insertBackgroundCacheFile(InodeId inodeId, std::string_view cacheDataId) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  backgroundCacheFiles_.insert(inodeId, cacheDataId);
}

void BaseDatabase::updateBackgroundCacheFile(InodeId inodeId, std::string_view cacheDataId) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  backgroundCacheFiles_.update(inodeId, cacheDataId);
}

void BaseDatabase::removeBackgroundCacheFile(InodeId inodeId) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  backgroundCacheFiles_.remove(inodeId);
}

void BaseDatabase::insertBlockedProcess(std::string_view processName) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  blockedProcesses_.insertBlockedProcess(processName);
}

std::vector<std::string> BaseDatabase::getBlockedProcesses() const {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  return blockedProcesses_.getBlockedProcesses();
}

InodeIdResultIterator BaseDatabase::getFoldersWithOlderLastUsedTime(std::chrono::sys_seconds time) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  return nodes_.getFoldersWithOlderLastUsedTime(time);
}

namespace {

// The first column of the single row of a count or sum; a sum over no rows is 0.
template <std::size_t N>
std::int64_t singleNumber(io::sqlite::db& db, const char (&sql)[N]) {
  io::sqlite::stmt statement(db, sql);
  return statement.step() ? statement.read().int64(0) : 0;
}

}  // namespace

std::int64_t BaseDatabase::getNumMFOedFolders() {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  return singleNumber(db_, "SELECT COUNT(*)    FROM fsnodes    WHERE isFile=0 AND markForOffline=1");
}

std::int64_t BaseDatabase::getNumMFOedFiles() {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  return singleNumber(
      db_,
      "SELECT COUNT(*)    FROM fsnodes    WHERE isFile=1 AND          parentInodeId IN (            "
      "SELECT inodeId FROM fsnodes WHERE isFile=0 AND markForOffline=1          )");
}

std::int64_t BaseDatabase::getTotalSizeOfMFOedFiles() {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  return singleNumber(
      db_,
      "SELECT SUM(size) FROM cachefiles    WHERE inodeId IN (        SELECT  inodeId FROM fsnodes  "
      "          WHERE isFile=1 AND parentInodeId IN (                SELECT inodeId FROM fsnodes "
      "WHERE isFile=0 AND markForOffline=1            )    )");
}

void BaseDatabase::setFleFactory(std::shared_ptr<const DatabaseFleFactory> fleFactory) {
  fleFactory_ = std::move(fleFactory);
}

std::optional<FileLevelEvent> BaseDatabase::maybeCreateFle(const MacFSNode& node, const NodeMetadata& before,
                                                           const NodeMetadata& after) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  return createAndStoreFle(node, before, after);
}

void BaseDatabase::maybeCreateFle(const MacFSNode& node, const NodeMetadata& before,
                                  const NodeMetadata& after, std::vector<FileLevelEvent>& events) {
  if (auto event = maybeCreateFle(node, before, after)) {
    events.push_back(std::move(*event));
  }
}

const DatabaseFleFactory& BaseDatabase::requireFleFactory() const {
  if (!fleFactory_) {
    KIV_THROW(FleFactoryNotSetException()
              << exceptionExceptionMessage("The database was given no file-level event factory"));
  }
  return *fleFactory_;
}

std::optional<FileLevelEvent> BaseDatabase::createAndStoreFle(const MacFSNode& node,
                                                              const NodeMetadata& before,
                                                              const NodeMetadata& after) {
  const DatabaseFleFactory& factory = requireFleFactory();
  if (factory.isFleIgnorable(node.getLocalPath(), node.isFile(),
                             PlatformSpecificData{node.getXattrs(), node.getIsSymlinkNode()})) {
    return std::nullopt;
  }
  const auto eventId = std::make_shared<unsigned long long>(counterMaintainer_->takeNextFileLevelEventId());
  FileLevelEvent event = factory.manufactureFle(eventId, before, after);
  fles_.insert(event);
  counters_.updateNextFileLevelEventId(counterMaintainer_->nextFileLevelEventId);
  return event;
}

DeserializedData BaseDatabase::deserializeAndGenerateFlesIfNecessary(
    const std::shared_ptr<CacheFileDependencies>& dependencies) {
  logging::LogTime logTime("deserializing data", __FILE__, __func__, __LINE__);
  counterMaintainer_->nextInodeId = counters_.getNextInodeId().get();
  counterMaintainer_->nextFileLevelEventId = counters_.getNextFileLevelEventId();

  DeserializedData data;
  std::vector<std::shared_ptr<FpeCacheFile>> changed;
  std::vector<std::shared_ptr<FpeCacheFile>> deleted;
  {
    // The cache folder is listed on its own thread while the nodes load, so that the records
    // find their data files' sizes in the listing rather than on the disk.
    const PrefetchingCacheOnDiskSizeProvider sizeProvider(dependencies->getCacheDir(),
                                                          CacheFilesTable::kPrefetchedEntries);
    nodes_.deserialize(data.nodes);
    cacheFiles_.deserialize(dependencies, data.cacheFiles, changed, deleted, sizeProvider);
  }
  removeOrphanedCacheFiles(data.nodes, data.cacheFiles);
  data.droppedFleIds = fles_.deserialize(data.fles);
  handleChangedCacheFiles(data.nodes, data.fles, changed);
  handleDeletedCacheFiles(data.nodes, data.fles, deleted);
  return data;
}

void BaseDatabase::removeOrphanedCacheFiles(const InodeIdToFSNodeMap& nodes,
                                            InodeIdToCacheFileMap& cacheFiles) {
  std::vector<InodeId> orphans;
  for (const auto& [inodeId, cacheFile] : cacheFiles) {
    if (!nodes.contains(inodeId)) {
      orphans.push_back(inodeId);
    }
  }
  std::sort(orphans.begin(), orphans.end());
  for (const InodeId inodeId : orphans) {
    KIV_LOG_INFO << "Deleting orphaned cache file of the deleted file with inodeId: " << inodeId;
    cacheFiles.erase(inodeId);
    cacheFiles_.remove(inodeId);
  }
}

void BaseDatabase::handleChangedCacheFiles(const InodeIdToFSNodeMap& nodes,
                                           std::vector<FileLevelEvent>& events,
                                           const std::vector<std::shared_ptr<FpeCacheFile>>& changed) {
  for (const auto& cacheFile : changed) {
    const std::uint64_t reportedSize = cacheFile->getSizeAtLastConsistentState();
    std::optional<FileLevelEvent> event;
    try {
      io::sqlite::transaction transaction(db_);
      const auto found = nodes.find(cacheFile->getInodeId());
      if (found != nodes.end()) {
        const MacFSNode& node = *found->second;
        const std::uint64_t newSize = cacheFile->getSize();
        const DatabaseFleFactory& factory = requireFleFactory();
        event = createAndStoreFle(node, factory.getNodeMetadata(node, reportedSize),
                                  factory.getNodeMetadata(node, newSize));
        cacheFile->setSizeAtLastConsistentState(newSize);
      }
      // Written after the size was taken as reported, so that a restart before the next
      // write of the row does not report the change again from the older size.
      cacheFiles_.update(*cacheFile);
      transaction.commit();
    } catch (...) {
      cacheFile->setSizeAtLastConsistentState(reportedSize);
      throw;
    }
    if (event) {
      events.push_back(std::move(*event));
    }
  }
}

void BaseDatabase::handleDeletedCacheFiles(InodeIdToFSNodeMap& nodes, std::vector<FileLevelEvent>& events,
                                           const std::vector<std::shared_ptr<FpeCacheFile>>& deleted) {
  for (const auto& cacheFile : deleted) {
    const InodeId inodeId = cacheFile->getInodeId();
    const auto found = nodes.find(inodeId);
    const FSNodePtr node = found != nodes.end() ? found->second : nullptr;
    std::optional<FileLevelEvent> event;
    io::sqlite::transaction transaction(db_);
    cacheFiles_.remove(inodeId);
    if (node) {
      nodes_.remove(*node);
      const DatabaseFleFactory& factory = requireFleFactory();
      event = createAndStoreFle(*node, factory.getNodeMetadata(*node, cacheFile->getSize()),
                                factory.getEmptyNodeMetadata());
    }
    transaction.commit();
    if (node) {
      if (const FSFolderPtr parent = node->getParent()) {
        parent->removeChild(node);
      }
      nodes.erase(inodeId);
    }
    if (event) {
      events.push_back(std::move(*event));
    }
  }
}

void BaseDatabase::removeBackgroundCacheFilesOnStartup(Downloader& downloader,
                                                       CacheFreeSpaceChecker& freeSpaceChecker,
                                                       const boost::filesystem::path& backgroundCacheFolder) {
  for (const auto& info : backgroundCacheFiles_.getBackgroundCacheFiles()) {
    try {
      if (!isSingleFileName(info->getCacheDataId())) {
        // A damaged row must not make the start-up remove a file outside the folder.
        KIV_LOG_WARNING << "Not removing BackgroundCacheData with cacheDataId " << info->getCacheDataId()
                        << ": not a file name";
        backgroundCacheFiles_.remove(info->getInodeId());
        continue;
      }
      BackgroundCacheFile(backgroundCacheFolder, downloader, info->getInodeId(), 0, info->getCacheDataId(),
                          freeSpaceChecker)
          .clearData();
      backgroundCacheFiles_.remove(info->getInodeId());
    } catch (...) {
      KIV_LOG_WARNING << "Unable to remove unnecessary BackgroundCacheData with cacheDataId "
                      << info->getCacheDataId() << ". " << currentExceptionDiagnosticInformation();
    }
  }
}

}  // namespace kiv
