// Measures item creation through FpeLocalDataManager::itemCreated (tree, creation record, cache
// record with the content moved in, node and cache rows, the Create event and its tracking, all
// in one unit of work per item) against the raw limit in the same run: renaming the same staged
// content files into a folder and writing the same rows into tables of the same shape, one
// SQLite transaction (one durable commit) per item.
// Prints both rates and their ratio.
//
//   fpelocaldatamanager_bench [files, default 10000] [bytes per file, default 4096]
#include <stdlib.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/fpe/cache/basecachepolicy.h"
#include "tarnel/fpe/cache/cachefreespacecheckerforwarder.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/fpecache_benchsupport.h"
#include "tarnel/fpe/cache/fpe/fpeshielddisableddownloadstracker.h"
#include "tarnel/fpe/domain/deletetombstonemanager.h"
#include "tarnel/fpe/domain/itemtracker.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesender.h"
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/folderfetch/folderfetcher.h"
#include "tarnel/fpe/manager/basefolderpruner.h"
#include "tarnel/fpe/manager/folderprunerconfiguration.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/fpe/fpemarkforofflinehandler.h"
#include "tarnel/fpe/manager/fpe/fpereuploadeditemstracker.h"
#include "tarnel/fpe/manager/fpe/reimporttracker.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/fpe/manager/lastusedtimehandler.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanager.h"
#include "tarnel/fpe/process/processaggregatortestsupport.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/ports/ipcsendertestsupport.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;

// Overrides both pruning entry points with empty bodies. The manager's constructor needs a pruner
// reference, and this one adds no pruning work to the timed creations.
class IdlePruner : public BaseFolderPruner {
 public:
  using BaseFolderPruner::BaseFolderPruner;
  void startFolderPruning() override {}
  void pruneFolders() override {}
};

// Returns the paths in index order, so element i is the content of item i in the timed loops. Both
// callers run it outside the timed sections, which keeps the cost of writing the content out of
// both rates.
std::vector<fs::path> stage(const fs::path& folder, const std::string& prefix, int files,
                            const std::string& bytes) {
  fs::create_directories(folder);
  std::vector<fs::path> paths;
  for (int i = 0; i < files; ++i) {
    paths.push_back(folder / (prefix + std::to_string(i)));
    // The stream is a temporary that is destroyed at the end of this statement, so each file is
    // flushed and closed before anything renames it.
    std::ofstream(paths.back().string(), std::ios::binary) << bytes;
  }
  return paths;
}

// Creates bench_<name> beside each named table, with the same columns, keys and indexes.
void mirrorTables(io::sqlite::db& connection, const std::vector<std::string>& names) {
  // The optional quotes sit outside the capture group, so the copy's name comes out unquoted:
  // CREATE TABLE "fles" (...) becomes CREATE TABLE bench_fles (...). The pattern is anchored at
  // the start, so the column list and its constraints are carried over unchanged.
  const std::regex table("^CREATE TABLE \"?(\\w+)\"?");
  // Both names have to change. Index names are unique within a SQLite schema, and the copy must
  // index the bench_ table, not the engine's own.
  const std::regex index("^CREATE INDEX (\\w+) ON \"?(\\w+)\"?");
  // The statements are gathered first and run only after the reads are done, so no table is
  // created while a query on sqlite_master is still being stepped.
  std::vector<std::string> statements;
  for (const std::string& name : names) {
    // For an index row tbl_name is the table it belongs to, so one query finds a table together
    // with its indexes. Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE constraints
    // have a NULL sql; they are left out here and come back with the copied CREATE TABLE.
    // Descending order puts 'table' before 'index', as an index can't be created before its table.
    io::sqlite::stmt schema(connection,
                            "SELECT type, sql FROM sqlite_master WHERE tbl_name = ? AND sql IS NOT NULL "
                            "AND type IN ('table', 'index') ORDER BY type DESC");
    schema.bind().text(1, name);
    while (schema.step()) {
      const std::string sql = schema.read().text(1);
      statements.push_back(schema.read().text(0) == "table"
                               ? std::regex_replace(sql, table, "CREATE TABLE bench_$1")
                               : std::regex_replace(sql, index, "CREATE INDEX bench_$1 ON bench_$2"));
    }
  }
  for (const std::string& sql : statements) {
    io::sqlite::stmt(connection, sql).step();
  }
}

// The row writes of one file creation, on the bench_ tables, with values of the same sizes.
class RawCreation {
 public:
  // Preparing resolves the table names, so mirrorTables must have run on this connection first.
  // The literal 2 in the SQL is the parent inode, the same parent that the itemCreated requests
  // name.
  explicit RawCreation(io::sqlite::db& connection)
      : tracker_(
            connection,
            "REPLACE INTO bench_createItemTracker (fpeId, inode, parentInodeId, name) VALUES (?, ?, 2, ?)"),
        event_(
            connection,
            "INSERT INTO bench_fles (eventId, oldName, oldVPath, oldType, oldId, oldParentId, oldSize, "
            "oldCreatedTimestamp, oldModifiedTimestamp, oldIsLocked, oldAncestorIds, newName, newVPath, "
            "newType, newId, newParentId, newSize, newCreatedTimestamp, newModifiedTimestamp, newIsLocked, "
            "newAncestorIds, processName) VALUES (?, '', '', 0, 0, 0, 0, 0, 0, 0, '', ?, ?, 0, ?, 2, ?, "
            "1000, 0, 0, '', NULL)"),
        eventCounter_(connection, "UPDATE bench_counters SET value=? WHERE key='nextFileLevelEventId'"),
        mapping_(
            connection,
            "INSERT INTO bench_itemChangeFLEMapping (inodeId, fleEventId, fleProcessedInEngine, fleInodeId, "
            "operationType, oldParentInodeId, processingDone) VALUES (?, ?, 0, ?, 0, NULL, 0)"),
        operation_(
            connection,
            "INSERT OR REPLACE INTO bench_itemChangeFPEOperationType (inodeId, operationType, systemId) "
            "VALUES (?, 1, ?)"),
        node_(
            connection,
            "INSERT INTO bench_fsnodes (isFile, parentInodeId, permissionBits, name, createdAtTimestamp, "
            "modifiedAtTimestamp, accessedAtTimestamp, uid, gid, xattrs, fileAttributes, folderFetchState, "
            "conflictCopy, lastUsedTime, markForOffline, folderFetchTimestamp, packageRoot, inodeId) VALUES "
            "(1, 2, 384, ?, 1000, 1000, 1000, 0, 0, '', 0, 0, 0, NULL, 0, 0, 0, ?)"),
        extensionNode_(
            connection,
            "INSERT INTO bench_fpefsnodes (syncAnchor, contentVersion, metadataVersion, isPackageNode, "
            "isLastContentChangeRemote, isLastRenameOrMoveRemote, isExtensionHidden, isSymlinkNode, "
            "uploadingError, inodeId) VALUES (0, 0, 0, 0, 0, 0, 1, 0, 0, ?)"),
        inodeCounter_(connection, "UPDATE bench_counters SET value=? WHERE key='nextInodeId'"),
        cacheRecord_(
            connection,
            "INSERT INTO bench_cachefiles (touchSequence, cacheDataId, dirtyData, size, "
            "sizeAtLastConsistentState, intervals, age, inodeId) VALUES (?, ?, 1, ?, ?, '', 1700000000, "
            "?)"),
        instance_(connection,
                  "REPLACE INTO bench_itemChangeFPEInstanceId (inodeId, fpeInstanceId) VALUES (?, ?)") {}

  // Runs ten single-row statements and opens no transaction itself. The caller must hold one open
  // around the call, or SQLite would commit each statement separately and the limit would no
  // longer be one commit per item.
  void write(int item, const std::string& cacheDataId, std::int64_t size) {
    // Inode 2 is the parent folder, so items start at 3: item 0 gets inode 3 and item 9999 gets
    // 10002. This agrees with the nextInodeId value that main seeds.
    const std::int64_t inode = item + 3;
    const std::string systemId = "sys-" + std::to_string(item);
    const std::string name = "file-" + std::to_string(item);
    const std::string vpath = "/" + name;
    run(tracker_).text(1, systemId).int64(2, inode).text(3, name);
    step(tracker_);
    run(event_).int64(1, item).text(2, name).text(3, vpath).int64(4, inode).int64(5, size);
    step(event_);
    // The counter holds the next free id, not the last used one: item 0 is written as event 0 and
    // leaves 1 here. The inode counter below works the same way, going to 4 after inode 3.
    run(eventCounter_).int64(1, item + 1);
    step(eventCounter_);
    run(mapping_).int64(1, inode).int64(2, item).int64(3, inode);
    step(mapping_);
    run(operation_).int64(1, inode).text(2, systemId);
    step(operation_);
    run(node_).text(1, name).int64(2, inode);
    step(node_);
    run(extensionNode_).int64(1, inode);
    step(extensionNode_);
    run(inodeCounter_).int64(1, inode + 1);
    step(inodeCounter_);
    // As long as the engine's record names: a UUID's 36 characters.
    const std::string dataId = (cacheDataId + std::string(36, '0')).substr(0, 36);
    run(cacheRecord_).int64(1, item + 1).text(2, dataId).int64(3, size).int64(4, size).int64(5, inode);
    step(cacheRecord_);
    run(instance_).int64(1, inode).text(2, "instance");
    step(instance_);
  }

 private:
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
  // comes first. A reset keeps the old bindings, so write() binds each placeholder again for every
  // item. Parameter numbers start at 1.
  static io::sqlite::stmt::binder run(io::sqlite::stmt& statement) {
    statement.reset();
    return statement.bind();
  }
  // One step is enough because these statements return no rows: the first step runs the whole
  // write.
  static void step(io::sqlite::stmt& statement) { statement.step(); }

  io::sqlite::stmt tracker_, event_, eventCounter_, mapping_, operation_, node_, extensionNode_,
      inodeCounter_, cacheRecord_, instance_;
};

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  using namespace kiv;
  namespace fs = boost::filesystem;
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t bytesPerFile = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096;
  const std::string bytes(bytesPerFile, 'k');

  // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char pattern[] = "/tmp/fpelocaldatamanager_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  // Staged content, rename targets and the background cache all live below this one folder, so the
  // raw renames stay on one file system and copy no data.
  const fs::path root(pattern);
  const fs::path temporary = root / "tmp";

  test::QuietIpcSender ipc;
  test::FpeCacheBench bench(root, ipc);
  bench.domain.setTemporaryDirectory(temporary);
  ExitSignal& exitSignal = bench.exitSignal;
  ManualSystemClock& clock = bench.clock;
  CheckableMutex& engineMutex = bench.engineMutex;
  test::RecordingDownloader& downloader = bench.downloader;
  CacheFreeSpaceCheckerForwarder& forwarder = bench.forwarder;
  const std::shared_ptr<MacCounterMaintainer>& counters = bench.counters;
  // The set-up below runs with this lock held. It is released before the manager is built and
  // taken again for each later direct use of the database or the tree.
  CheckableMutexLock& lock = bench.lock;
  FpeDatabase& database = bench.database;
  FileTreeManager& tree = bench.tree;
  IsMarkedForOffline& isMarkedForOffline = bench.isMarkedForOffline;
  ItemTracker& itemTracker = bench.itemTracker;
  auto& cache = bench.cache;
  FpeShieldDisabledDownloadsTracker shieldTracker;
  FpeFleFactory factory(*cache, counters, isMarkedForOffline, shieldTracker);
  FpeFleSender fleSender(factory, *cache, database, ipc);
  FpeDataModificationHandler handler(database, *cache, tree, factory, fleSender, ipc, exitSignal, engineMutex,
                                     clock, "instance");
  test::IdleProcessAggregator processes;
  FolderFetcher folderFetcher(ipc, 0, exitSignal, clock, processes, tree, boost::chrono::seconds(300));
  LastUsedTimeHandler lastUsedTimeHandler(database, clock, tree, engineMutex, exitSignal);
  BackgroundCache backgroundCache(root / "background", downloader, forwarder);
  WorkingSetChangeTracker workingSetChangeTracker(counters, {});
  // This object, the pruner, the reuploaded-items tracker and the manager are held by pointer so
  // that the end of main can destroy them in a chosen order before the folder is deleted.
  auto markForOfflineHandler = std::make_unique<FpeMarkForOfflineHandler>(
      database, tree, folderFetcher, downloader, *cache, backgroundCache, ipc, engineMutex, exitSignal,
      isMarkedForOffline, handler, workingSetChangeTracker, itemTracker);
  auto pruner = std::make_unique<IdlePruner>(ipc, database, clock, lastUsedTimeHandler, tree, handler,
                                             engineMutex, exitSignal, FolderPrunerConfiguration{});
  DeleteTombstoneManager deleteTombstoneManager(tree, {}, {});
  auto reuploadedItemsTracker = std::make_unique<FpeReuploadedItemsTracker>(
      database, AdditionalReuploaderHeuristicData{}, exitSignal, ipc, clock);
  ReimportTracker reimportTracker(database, clock, ipc);
  // The raw loop and itemCreated each take the engine mutex themselves on this same thread, so it
  // must be free by then.
  lock.unlock();
  auto manager = std::make_unique<FpeLocalDataManager>(
      ipc, *cache, tree, factory, fleSender, engineMutex, folderFetcher, handler, database, clock, exitSignal,
      lastUsedTimeHandler, *markForOfflineHandler, *pruner, backgroundCache, nullptr, workingSetChangeTracker,
      deleteTombstoneManager, counters, isMarkedForOffline, *reuploadedItemsTracker, reimportTracker);

  // The raw limit: the same renames, and per item one transaction writing the rows a creation
  // writes, into copies of the engine's tables that keep their keys and indexes: the creation
  // record, the event, its item mapping and operation type, the node and its extension row, the
  // cache record, the instance row, and the two counters (next event id, next inode id). Its
  // statements are prepared once; a creation also reads (the creation record, the item's
  // mappings), which the limit leaves out.
  lock.lock();
  // Nine tables serve the ten statements of RawCreation, because both counters are rows of one
  // table.
  mirrorTables(database.connection(),
               {"createItemTracker", "fles", "itemChangeFLEMapping", "itemChangeFPEOperationType", "fsnodes",
                "fpefsnodes", "cachefiles", "itemChangeFPEInstanceId", "counters"});
  // RawCreation only updates the counters, and an UPDATE that matches no row writes nothing. These
  // rows must therefore exist, with the values the first item uses: event 0 and inode 3.
  database.connection().exec(
      "INSERT INTO bench_counters (key, value) VALUES ('nextFileLevelEventId', 0), ('nextInodeId', 3)");
  lock.unlock();
  const std::vector<fs::path> rawStaged = stage(temporary / "raw", "raw-", files, bytes);
  // A rename does not create the target's parent folder.
  fs::create_directories(root / "renamed");
  const double raw = test::seconds([&] {
    // Taken once for the whole loop, whereas itemCreated takes the mutex on every call, so that
    // locking counts towards the engine's time only.
    CheckableMutexLock rawLock(engineMutex);
    RawCreation creation(database.connection());
    for (int i = 0; i < files; ++i) {
      const fs::path target = root / "renamed" / std::to_string(i);
      fs::rename(rawStaged[static_cast<std::size_t>(i)], target);
      TransactionsOnThread transaction(database);
      creation.write(i, target.filename().string(), static_cast<std::int64_t>(bytesPerFile));
      // Committing inside the loop gives one durable commit per item. A single commit around the
      // loop would batch the writes and make the limit incomparable with itemCreated.
      transaction.commit();
    }
  });

  // The raw run has renamed its own files away, so this run needs a fresh set of the same number
  // and size.
  const std::vector<fs::path> staged = stage(temporary / "items", "item-", files, bytes);
  const double created = test::seconds([&] {
    for (int i = 0; i < files; ++i) {
      FpeNodeMetadata request;
      request.__set_inodeId(0);
      request.__set_systemId("sys-" + std::to_string(i));
      request.__set_type(ItemType::FILE);
      request.__set_name("file-" + std::to_string(i));
      // The root folder, whose children are counted after the loop to check the run.
      request.__set_parentId(2);
      request.__set_createdAtTimestamp(1000);
      request.__set_modifiedAtTimestamp(1000);
      request.__set_size(static_cast<std::int64_t>(bytesPerFile));
      request.__set_contentPath(staged[static_cast<std::size_t>(i)].string());
      manager->itemCreated(request);
    }
  });

  lock.lock();
  // The tree is read under the engine lock. The raw run wrote only to bench_ tables and to its own
  // folder, so it adds nothing to this count.
  const std::size_t children = tree.getFileTree().getRootFolder()->getChildrenCount();
  lock.unlock();
  // The results of itemCreated are dropped in the loop, so this count is what shows that each
  // request made its own item. Otherwise no rates are printed.
  if (children != static_cast<std::size_t>(files)) {
    std::fprintf(stderr, "created %zu items instead of %d\n", children, files);
    return 1;
  }
  std::printf("%d files of %zu bytes\n", files, bytesPerFile);
  std::printf("raw rename + same-row commit:   %9.0f items/s\n", files / raw);
  std::printf("itemCreated:                    %9.0f items/s\n", files / created);
  // The ratio divides times, not rates, so higher means slower. With 10000 files, 2 s raw and 5 s
  // created print 5000 and 2000 items/s and a ratio of 2.50.
  std::printf("ratio (itemCreated / raw): %.2f\n", created / raw);

  // The manager goes first because it keeps references to the objects destroyed after it. The
  // cache follows its users, and the folder is removed only once they are gone.
  manager.reset();
  reuploadedItemsTracker.reset();
  pruner.reset();
  markForOfflineHandler.reset();
  cache.reset();
  fs::remove_all(root);
  return 0;
}
