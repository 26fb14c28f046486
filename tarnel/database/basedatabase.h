// Owns the engine's single connection to `tarnelfs.db`: brings the file into a usable state
// (folder, PRAGMAs while waiting out a locked file, integrity, migration, checkpoint), serves
// the table accessors and the preference store, and checkpoints the file when it closes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "tarnel/database/deserializeddata.h"
#include "tarnel/database/preferences.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/database/tables/backgroundcachefilestable.h"
#include "tarnel/database/tables/blockedprocesstable.h"
#include "tarnel/database/tables/cachefilestable.h"
#include "tarnel/database/tables/counterstable.h"
#include "tarnel/database/tables/macflestable.h"
#include "tarnel/database/tables/macfsnodestable.h"
#include "tarnel/database/tables/preferencestable.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class CacheFileDependencies;
class CacheFreeSpaceChecker;
class DatabaseFleFactory;
class Downloader;
class ExitSignal;
class FileLevelEvent;
class FpeCacheFile;
class NodeMetadata;
class SystemClock;

// An event was to be made before the application gave the database its event factory.
KIV_DECLARE_EXCEPTION(FleFactoryNotSetException, BaseException);

// Not synchronised: every caller holds the engine-wide mutex while it uses the database, and
// writers group their changes in a TransactionsOnThread scope.
class BaseDatabase : public Preferences, public NonCopyable {
 public:
  static constexpr const char* kDatabaseFileName = "tarnelfs.db";
  // Read-write, created when missing, and without SQLite's own mutex, which would be taken and
  // released on every call (each column of each row read): the engine-wide mutex already
  // serializes every use of the connection. Only the start-up thread uses it unlocked, before
  // any other thread does, and the last use, the checkpoint at close, comes after the others
  // have stopped.
  static const int kConnectionFlags;
  // The connection's limit on the values one statement binds.
  static constexpr int kBoundValuesPerStatement = 4096;

  // The SQL transaction of one outermost TransactionsOnThread scope: begins when made, rolls
  // back when destroyed uncommitted. A commit that changed rows while a DeferredSync lives
  // does not wait for the disk (see DeferredSync).
  class Transaction {
   public:
    explicit Transaction(BaseDatabase& database);
    void commit();

   private:
    // SQLite takes the level of syncing only between transactions: this one's is set before it
    // begins and set back after it ended, committed or rolled back.
    class SyncLevel {
     public:
      explicit SyncLevel(BaseDatabase& database);
      ~SyncLevel();
      bool deferred() const { return deferred_; }

     private:
      io::sqlite::db& db_;
      bool deferred_;
    };

    BaseDatabase& database_;
    SyncLevel level_;  // before transaction_, so that it is set back after the transaction ends
    io::sqlite::transaction transaction_;
    std::int64_t changesAtBegin_;
  };

  // Made on the stack, under the engine-wide mutex, around work that commits many small units in
  // a burst and that the sync application makes again should a loss of power take it back (its
  // creations in a folder the engine has not listed yet, which it lists again when next asked).
  // Their commits are written to the write-ahead log without waiting for the disk; the log reaches
  // the disk, and with it every such commit before, with the next commit that waits, after
  // kMostDeferredCommits of them, or when syncDeferredCommits runs, which the application calls
  // every kDeferredSyncInterval. A crash of the process loses none of them and the file stays
  // whole; a loss of power may take back only the commits of that last short span, and the inodes
  // they took are not given again (see the constructor). Only the commits of the thread that made
  // the scope are deferred: another thread that commits while this one has the mutex released
  // waits for the disk as it would without the scope.
  class DeferredSync : public NonCopyable {
   public:
    explicit DeferredSync(BaseDatabase& database) : database_(database) {
      database_.deferringThreads_.push_back(std::this_thread::get_id());
    }
    ~DeferredSync() {
      auto& threads = database_.deferringThreads_;
      threads.erase(std::find(threads.begin(), threads.end(), std::this_thread::get_id()));
    }

   private:
    BaseDatabase& database_;
  };
  static constexpr int kMostDeferredCommits = 512;
  static constexpr std::chrono::milliseconds kDeferredSyncInterval{250};

  // Creates the folder, opens or creates the file and waits up to 30 s (on `clock`, cut short
  // by `exitSignal`) while another process holds it locked; then checks integrity and migrates.
  // `freshInstallAllowed` false refuses to create a new database. Throws io::sqlite::error,
  // DatabaseCorruptException, the migration exceptions or a file-system error. A file that is
  // refused (newer, damaged, new where none may appear, its parent chains looping) is left as it
  // was found; neither folder nor file is created for a new database that may not appear. When the
  // last run did not close the file, the inode counter skips the inodes that deferred commits a
  // loss of power took back may have given out.
  BaseDatabase(std::shared_ptr<MacCounterMaintainer> counterMaintainer,
               const boost::filesystem::path& databasePath, const boost::filesystem::path& logsPath,
               const SystemClock& clock, bool freshInstallAllowed, const ExitSignal& exitSignal,
               CheckableMutex& engineMutex);
  ~BaseDatabase() override;

  // Marks the file closed, final checkpoint (best effort) and close; a no-op once closed.
  void close();

  // Under the engine-wide mutex: brings the commits that did not wait to the disk. Never throws;
  // a failure is logged and those commits wait for the next commit that syncs.
  void syncDeferredCommits() noexcept;
  // Any thread, without the mutex: whether commits wait for syncDeferredCommits.
  bool hasDeferredCommits() const { return deferredCommits_.load(std::memory_order_relaxed) > 0; }

  using Preferences::getPreference;
  using Preferences::setPreference;
  void setPreference(std::string_view key, std::string_view value) override;
  void setPreference(std::string_view key, bool value) override;
  std::string getPreference(std::string_view key, std::string_view defaultValue) const override;
  bool getPreference(std::string_view key, bool defaultValue) const override;
  std::optional<bool> getPreference(std::string_view key) const override;

  // The connection's current value of an SQLite run-time limit (for example 9, the most
  // parameters one statement may bind).
  int getSQLiteRuntimeLimit(int limitId) const;

  // Row operations. None opens a transaction: writers call them inside their thread's
  // TransactionsOnThread scope, under the engine-wide mutex, and SQLite errors propagate so
  // that the scope rolls back.

  // Also writes the next-inode counter; the cache file's row only when one is given.
  void insert(const MacFSNode& node, const std::shared_ptr<FpeCacheFile>& cacheFile);
  void update(const MacFSNode& node, const std::shared_ptr<FpeCacheFile>& cacheFile);
  void update(const FpeCacheFile& cacheFile);
  void updateLastUsedTime(const MacFSFolder& folder);
  // Writes the renamed node (and its cache file) and removes the overwritten node's row; with
  // `overwrittenCacheInode` also that cache row and, when `hasBackgroundCacheRow`, the
  // background row.
  void updateForRenameOverwrite(const MacFSNode& node, const std::shared_ptr<FpeCacheFile>& cacheFile,
                                const MacFSNode& overwrittenNode,
                                std::optional<InodeId> overwrittenCacheInode, bool hasBackgroundCacheRow);
  void remove(const MacFSNode& node);
  void removeCacheFile(InodeId inodeId);
  // Also writes the next-event counter.
  void insert(const FileLevelEvent& event);
  // Removes every stored event up to and including `eventId`.
  void removeFles(std::uint64_t eventId);
  void insertBackgroundCacheFile(InodeId inodeId, std::string_view cacheDataId);
  void updateBackgroundCacheFile(InodeId inodeId, std::string_view cacheDataId);
  void removeBackgroundCacheFile(InodeId inodeId);
  void insertBlockedProcess(std::string_view processName);
  std::vector<std::string> getBlockedProcesses() const;
  // Folders used before `time`, least recently used first; consumed under the engine mutex.
  InodeIdResultIterator getFoldersWithOlderLastUsedTime(std::chrono::sys_seconds time);

  // Marked-for-offline counts; only direct children of a marked folder count as marked files.
  std::int64_t getNumMFOedFolders();
  virtual std::int64_t getNumMFOedFiles();
  virtual std::int64_t getTotalSizeOfMFOedFiles();

  // The factory with which maybeCreateFle builds events; given by the application before the
  // start-up load.
  void setFleFactory(std::shared_ptr<const DatabaseFleFactory> fleFactory);

  // Makes and stores the event of a change of `node` from `before` to `after`: the next event
  // id, the `fles` row and the next-event counter, in the caller's SQL transaction. None, with
  // the counter untouched, when events of the node's path are ignored. Throws
  // FleFactoryNotSetException without a factory. After the start-up load the caller holds the
  // engine-wide mutex and has a TransactionsOnThread scope open.
  std::optional<FileLevelEvent> maybeCreateFle(const MacFSNode& node, const NodeMetadata& before,
                                               const NodeMetadata& after);
  // Appends the event, when one is made, to `events`.
  void maybeCreateFle(const MacFSNode& node, const NodeMetadata& before, const NodeMetadata& after,
                      std::vector<FileLevelEvent>& events);

  // The start-up load: counters, nodes, cache-file records (checked against their data files,
  // which every loaded record reaches through `dependencies`) and stored events, with the repairs
  // of what an unclean stop left behind. Runs once, before any other thread uses the database,
  // without the engine-wide mutex. Counter rows that are missing or invalid, and rows that cannot
  // become nodes, records or events, throw; repairs already committed stay.
  DeserializedData deserializeAndGenerateFlesIfNecessary(
      const std::shared_ptr<CacheFileDependencies>& dependencies);
  // The steps of the start-up load that repair, each usable on its own at start.
  // Cache-file rows (and records) whose node is gone; no event.
  void removeOrphanedCacheFiles(const InodeIdToFSNodeMap& nodes, InodeIdToCacheFileMap& cacheFiles);
  // Records whose dirty data changed size while the engine was stopped: the row is rewritten and
  // an event reports the change from the size last reported; one SQL transaction per record.
  void handleChangedCacheFiles(const InodeIdToFSNodeMap& nodes, std::vector<FileLevelEvent>& events,
                               const std::vector<std::shared_ptr<FpeCacheFile>>& changed);
  // Records whose dirty data vanished: the cache row and the node's row go, an event reports the
  // deletion and the node leaves its folder and `nodes`; one SQL transaction per record.
  void handleDeletedCacheFiles(InodeIdToFSNodeMap& nodes, std::vector<FileLevelEvent>& events,
                               const std::vector<std::shared_ptr<FpeCacheFile>>& deleted);
  // Removes the data file and the row of every background download an earlier run left; a row
  // whose data cannot be removed is logged and kept.
  void removeBackgroundCacheFilesOnStartup(Downloader& downloader, CacheFreeSpaceChecker& freeSpaceChecker,
                                           const boost::filesystem::path& backgroundCacheFolder);

  // The accessors, for the start-up load and the repairs that bind several tables together.
  MacFSNodesTable& nodesTable() { return nodes_; }
  CacheFilesTable& cacheFilesTable() { return cacheFiles_; }
  BackgroundCacheFilesTable& backgroundCacheFilesTable() { return backgroundCacheFiles_; }
  MacFlesTable& flesTable() { return fles_; }

  io::sqlite::db& connection() { return db_; }
  const std::string& databasePath() const { return databasePath_; }
  CheckableMutex& engineMutex() { return engineMutex_; }
  const std::shared_ptr<MacCounterMaintainer>& counterMaintainer() const { return counterMaintainer_; }
  CountersTable& countersTable() { return counters_; }

 private:
  // Runs the whole set-up on the open connection and returns the path as text; it runs in the
  // initialiser of databasePath_ so that every accessor below is made on a migrated file.
  std::string setUp(const boost::filesystem::path& databasePath, const boost::filesystem::path& logsPath,
                    const SystemClock& clock, bool freshInstallAllowed, const ExitSignal& exitSignal);
  // Notes that a run has the file open, after skipping the inodes that deferred commits of a last
  // run that never closed it may have given out.
  void recordOpening();
  // Throws FleFactoryNotSetException when none was given.
  const DatabaseFleFactory& requireFleFactory() const;
  std::optional<FileLevelEvent> createAndStoreFle(const MacFSNode& node, const NodeMetadata& before,
                                                  const NodeMetadata& after);

  io::sqlite::db db_;
  std::string databasePath_;
  CheckableMutex& engineMutex_;
  CountersTable counters_;
  MacFSNodesTable nodes_;
  CacheFilesTable cacheFiles_;
  BackgroundCacheFilesTable backgroundCacheFiles_;
  MacFlesTable fles_;
  BlockedProcessTable blockedProcesses_;
  PreferencesTable preferences_;
  std::shared_ptr<MacCounterMaintainer> counterMaintainer_;
  std::shared_ptr<const DatabaseFleFactory> fleFactory_;
  // The thread of each live DeferredSync, once per scope; under the engine-wide mutex.
  std::vector<std::thread::id> deferringThreads_;
  std::atomic<int> deferredCommits_{0};  // written under the engine-wide mutex
};

}  // namespace kiv
