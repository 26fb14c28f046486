// For tests of the managers that keep the tree and tarnelfs.db in step: a real database in a
// temporary folder, the tree loaded from it, and helpers that add nodes to both and read the
// stored rows back.
#pragma once

#include <sqlite3.h>

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/transaction.h"
#include "testing/support/testsupport.h"

namespace kiv::test {

// The test holds `lock` (the engine-wide mutex) unless it lets a thread of the code under test
// take it; every helper needs it held.
class TreeDatabase {
 public:
  TreeDatabase()
      : counters(std::make_shared<MacCounterMaintainer>()),
        database(counters, (dir.path() / "tarnelfs.db").string(), (dir.path() / "logs").string(), clock, true,
                 exitSignal, engineMutex),
        lock(engineMutex) {
    database.connection().exec("PRAGMA synchronous = OFF");  // no durability needed; keeps tests quick
    InodeIdToFSNodeMap nodes;
    database.nodesTable().deserialize(nodes);
    manager = std::make_unique<FileTreeManager>(std::make_unique<FileTree>(counters, nodes));
    sqlite3_commit_hook(database.connection().handle(), &TreeDatabase::countCommit, &commits);
  }
  ~TreeDatabase() { sqlite3_commit_hook(database.connection().handle(), nullptr, nullptr); }

  FSFolderPtr root() const { return manager->getFileTree().getRootFolder(); }

  // Adds the node to the tree and its row to the database in one unit of work.
  FSFolderPtr addFolder(const FSFolderPtr& parent, const std::string& name) {
    FSFolderPtr folder = manager->addFolder(parent, name, {});
    store(*folder);
    return folder;
  }
  FSFilePtr addFile(const FSFolderPtr& parent, const std::string& name) {
    FSFilePtr file = manager->addFile(parent, name, {});
    store(*file);
    return file;
  }
  void store(const MacFSNode& node) {
    TransactionsOnThread transactions(database);
    database.insert(node, nullptr);
    transactions.commit();
  }

  // The stored lastUsedTime column of the node's row.
  std::int64_t storedLastUsedTime(InodeId inodeId) {
    return std::stoll(
        dbtest::scalar(database.connection(),
                       "SELECT lastUsedTime FROM fsnodes WHERE inodeId=" + std::to_string(inodeId.get())));
  }
  std::int64_t storedLastUsedTime(const MacFSNode& node) { return storedLastUsedTime(node.getInodeId()); }

  // Committed SQL transactions (and autocommitted statements) since the fixture was made.
  int commits = 0;

  TempDir dir;
  ManualSystemClock clock;
  ExitSignal exitSignal;
  CheckableMutex engineMutex;
  std::shared_ptr<MacCounterMaintainer> counters;
  FpeDatabase database;
  std::unique_ptr<FileTreeManager> manager;
  CheckableMutexLock lock;

 private:
  static int countCommit(void* commits) {
    ++*static_cast<int*>(commits);
    return 0;  // go on committing
  }
};

inline FSTimePoint secondsAt(std::int64_t seconds) {
  return FSTimePoint(std::chrono::seconds(seconds));
}

}  // namespace kiv::test
