/*
 * Exercises the tombstone manager by direct calls and through the Tx classes, over a small tree
 * with two folders and one file. A unit of work is a TransactionsOnThread scope on the SQLite
 * file: leaving it without commit() must undo the changes added to it, and commit() must keep
 * them. The tests of undoing compare whole states, read by snapshot() as a pair of maps before and
 * after the scope. The fixture holds the engine-wide mutex throughout, because the manager's
 * methods assert it.
 */
#include "tarnel/fpe/domain/deletetombstonemanager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/database/sqlite.h"
#include "tarnel/fpe/domain/deletetombstoneadddeleteditemforfoldertx.h"
#include "tarnel/fpe/domain/deletetombstonecleardeleteditemstx.h"
#include "tarnel/fpe/domain/deletetombstonemanagerregisterenumeratortx.h"
#include "tarnel/fpe/domain/deletetombstonemanagerunregisterenumeratortx.h"
#include "tarnel/fpe/domain/deletetombstoneresetenumeratormapstx.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/transaction.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

// The units of work run over a real SQLite file, as the engine's do.
struct SqliteFile {
  explicit SqliteFile(const std::string& path) : db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {}
  class Transaction {
   public:
    explicit Transaction(SqliteFile& file) : transaction_(file.db) {}
    void commit() { transaction_.commit(); }

   private:
    io::sqlite::transaction transaction_;
  };
  io::sqlite::db db;
};

using TreeManager = FileTreeManager;

using Snapshot = std::pair<FolderToEnumerators, EnumeratorToDeletedItems>;

// Both maps, read through a reset and its undo.
Snapshot snapshot(DeleteTombstoneManager& manager) {
  // The reset empties the manager, so the maps go back to it before it is used again. An
  // enumerator with nothing to report shows with an empty set, while one that lost its set is
  // missing from the second map, so a comparison tells the two apart.
  Snapshot maps;
  manager.resetEnumeratorMaps(maps.first, maps.second);
  manager.undoResetEnumeratorMaps(maps.first, maps.second);
  return maps;
}

class DeleteTombstoneManagerTest : public ::testing::Test {
 protected:
  // The manager and the tree are used under the engine-wide mutex, held for the whole test.
  CheckableMutex engineMutex;
  // Its place among the members matters: it is taken before the constructor builds the tree, and
  // released after the members below are gone but before the mutex is destroyed.
  CheckableMutexLock engineLock{engineMutex};

  // Docs and Photos take enumerators; the file is there to be refused. The ids are read before the
  // tree moves into the FileTreeManager, as `tree` is null from then on.
  DeleteTombstoneManagerTest() {
    InodeIdToFSNodeMap nodes{{FileTree::getRootFolderInodeId(), FileTree::generateRootFolder()}};
    auto tree = std::make_unique<FileTree>(std::make_shared<MacCounterMaintainer>(), nodes);
    const auto root = tree->getRootFolder();
    docs = tree->addFolder(root, "Docs", {})->getInodeId();
    photos = tree->addFolder(root, "Photos", {})->getInodeId();
    file = tree->addFile(root, "notes.txt", {})->getInodeId();
    trees = std::make_unique<TreeManager>(std::move(tree));
  }

  // Returned as a temporary, which needs no copy of the NonCopyable manager. It refers to the
  // fixture's tree manager and must not outlive it.
  DeleteTombstoneManager makeManager(const FolderToEnumerators& folders = {},
                                     const EnumeratorToDeletedItems& enumerators = {}) {
    return DeleteTombstoneManager(*trees, folders, enumerators);
  }

  // Stands before `database` so that the file is closed before the directory object is destroyed.
  test::TempDir dir;
  SqliteFile database{(dir / "tombstones.db").string()};
  std::unique_ptr<TreeManager> trees;
  InodeId docs, photos, file;
  // The manager stores deleted ids without asking the tree, so these need no node in it.
  const InodeId gone1{InodeId(900)}, gone2{InodeId(901)};
};

// A file and an unknown id fail the same check, before an entry is made for them; the empty
// snapshots show that a refused registration leaves no trace.
TEST_F(DeleteTombstoneManagerTest, OnlyFoldersOfTheTreeTakeEnumerators) {
  auto manager = makeManager();
  EXPECT_FALSE(manager.registerEnumerator("e", file));
  EXPECT_FALSE(manager.registerEnumerator("e", InodeId(12345)));
  EXPECT_TRUE(snapshot(manager).first.empty());
  EXPECT_TRUE(snapshot(manager).second.empty());

  EXPECT_TRUE(manager.registerEnumerator("e", docs));
  EXPECT_TRUE(manager.isEnumeratorRegisteredForParentFolder("e", docs));
  EXPECT_TRUE(manager.getDeletedItemsForEnumerator("e", docs).empty());
  EXPECT_EQ(manager.getEnumeratorsForParentFolder(docs), std::unordered_set<EnumeratorId>{"e"});
}

TEST_F(DeleteTombstoneManagerTest, DeletionsReachEveryEnumeratorOfTheFolderUntilCleared) {
  auto manager = makeManager();
  ASSERT_TRUE(manager.registerEnumerator("a", docs));
  ASSERT_TRUE(manager.registerEnumerator("b", docs));
  manager.addDeletedItemForFolder(docs, gone1);
  manager.addDeletedItemForFolder(photos, gone2);  // nobody enumerates it: nothing, no failure
  EXPECT_EQ(manager.getDeletedItemsForEnumerator("a", docs), std::unordered_set<InodeId>{gone1});
  EXPECT_EQ(manager.getDeletedItemsForEnumerator("b", docs), std::unordered_set<InodeId>{gone1});
  EXPECT_THROW(manager.getEnumeratorsForParentFolder(photos), FolderNotRegisteredException);

  std::unordered_set<InodeId> cleared;
  EXPECT_TRUE(manager.clearDeletedItemsForEnumerator("a", docs, cleared));
  EXPECT_EQ(cleared, std::unordered_set<InodeId>{gone1});
  EXPECT_TRUE(manager.getDeletedItemsForEnumerator("a", docs).empty());
  EXPECT_EQ(manager.getDeletedItemsForEnumerator("b", docs), std::unordered_set<InodeId>{gone1});
  EXPECT_FALSE(manager.clearDeletedItemsForEnumerator("a", photos, cleared));

  // Registering the same pair again forgets what was collected.
  manager.addDeletedItemForFolder(docs, gone2);
  // b holds gone1 and gone2 by now; the second registration drops both.
  ASSERT_TRUE(manager.registerEnumerator("b", docs));
  EXPECT_TRUE(manager.getDeletedItemsForEnumerator("b", docs).empty());
}

// A folder's enumerators come and go in any order, the first registered one included, and each
// keeps its own tombstones meanwhile.
TEST_F(DeleteTombstoneManagerTest, AFolderKeepsItsOtherEnumeratorsWhicheverOneLeaves) {
  // The steps move ids between the two storage places. After four registrations a is held in place
  // with b, c, d beside it; removing a gives d, [b, c], removing c gives d, [b], and a comes back
  // as d, [b, a].
  auto manager = makeManager();
  for (const char* id : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(manager.registerEnumerator(id, docs));
  }
  // Must add no second b, or b would still be on the folder after its one removal below.
  ASSERT_TRUE(manager.registerEnumerator("b", docs));
  manager.addDeletedItemForFolder(docs, gone1);
  using Ids = std::unordered_set<EnumeratorId>;
  manager.handleUnregisterEnumerator("a", docs);
  EXPECT_EQ(manager.getEnumeratorsForParentFolder(docs), (Ids{"b", "c", "d"}));
  manager.handleUnregisterEnumerator("c", docs);
  EXPECT_EQ(manager.getEnumeratorsForParentFolder(docs), (Ids{"b", "d"}));
  ASSERT_TRUE(manager.registerEnumerator("a", docs));
  EXPECT_EQ(manager.getEnumeratorsForParentFolder(docs), (Ids{"a", "b", "d"}));
  // a left while holding gone1 and must not find it again, while d keeps its set although its id
  // moved to the first place.
  EXPECT_TRUE(manager.getDeletedItemsForEnumerator("a", docs).empty());
  EXPECT_EQ(manager.getDeletedItemsForEnumerator("d", docs), std::unordered_set<InodeId>{gone1});
  // Removes d from the first place while others remain, then b as the only other, then a as the
  // last one, which takes the folder's entry with it.
  for (const char* id : {"d", "b", "a"}) {
    EXPECT_TRUE(manager.isEnumeratorRegisteredForParentFolder(id, docs));
    manager.handleUnregisterEnumerator(id, docs);
    EXPECT_FALSE(manager.isEnumeratorRegisteredForParentFolder(id, docs));
  }
  EXPECT_THROW(manager.getEnumeratorsForParentFolder(docs), FolderNotRegisteredException);
}

TEST_F(DeleteTombstoneManagerTest, ReadsForAnUnregisteredPairThrowWithTheirMessage) {
  auto manager = makeManager();
  ASSERT_TRUE(manager.registerEnumerator("e", docs));
  // e is registered on docs, so it is the pair that is refused, and the message must name the
  // folder asked for.
  try {
    manager.getDeletedItemsForEnumerator("e", photos);
    FAIL() << "e is registered on another folder";
  } catch (const EnumeratorNotRegisteredException& e) {
    EXPECT_EQ(exceptionMessage(e),
              "for parent folder InodeId: " + std::to_string(photos.get()) + " enumerator: e");
  }
  try {
    manager.getEnumeratorsForParentFolder(photos);
    FAIL() << "nothing is registered on the folder";
  } catch (const FolderNotRegisteredException& e) {
    EXPECT_EQ(exceptionMessage(e), "for parent folder InodeId: " + std::to_string(photos.get()));
  }
}

// Only enumerators with tombstone rows are loaded with a set; the others must still count as
// registered after a restart, or their change enumerations fail until the next deletion.
TEST_F(DeleteTombstoneManagerTest, ARegistrationLoadedWithoutTombstonesIsRegisteredWithNothingToReport) {
  auto manager = makeManager({{docs, {"e"}}}, {});
  EXPECT_TRUE(manager.isEnumeratorRegisteredForParentFolder("e", docs));
  EXPECT_TRUE(manager.getDeletedItemsForEnumerator("e", docs).empty());
  EXPECT_FALSE(manager.isEnumeratorRegisteredForParentFolder("e", photos));
  std::unordered_set<InodeId> cleared;
  EXPECT_TRUE(manager.clearDeletedItemsForEnumerator("e", docs, cleared));
  manager.addDeletedItemForFolder(docs, gone1);
  EXPECT_EQ(manager.getDeletedItemsForEnumerator("e", docs), std::unordered_set<InodeId>{gone1});

  // Loaded tombstones are kept as they were stored.
  auto loaded = makeManager({{docs, {"e"}}, {photos, {}}}, {{"e", {gone1, gone2}}});
  // photos was loaded with no ids, so the constructor made no entry for it and the read below
  // throws.
  EXPECT_EQ(loaded.getDeletedItemsForEnumerator("e", docs), (std::unordered_set<InodeId>{gone1, gone2}));
  EXPECT_THROW(loaded.getEnumeratorsForParentFolder(photos), FolderNotRegisteredException)
      << "a folder without enumerators is not kept";
}

// Unregistering an enumerator from one folder takes its set on every folder it is on; however many
// enumerators come and go afterwards, it stays so until a deletion or a registration gives it one.
TEST_F(DeleteTombstoneManagerTest, AnEnumeratorUnregisteredElsewhereStaysWithoutASetOnItsOtherFolders) {
  auto manager = makeManager();
  ASSERT_TRUE(manager.registerEnumerator("e", docs));
  ASSERT_TRUE(manager.registerEnumerator("e", photos));
  // Gives the set something to lose: gone2 must not come back when gone1 starts a new set later.
  manager.addDeletedItemForFolder(docs, gone2);
  ASSERT_EQ(manager.handleUnregisterEnumerator("e", photos), photos);
  // Makes pruneWithoutSet run several times. e is in withoutSet_ already, so the 64th x makes 65
  // ids, above the limit of 64; the pass keeps e alone, because it is still on docs, and the limit
  // stays at max(64, 2 * 1 + 1) = 64. If e were pruned as well, it would count as registered on
  // docs again.
  for (int i = 0; i < 1000; ++i) {
    const EnumeratorId id = "x" + std::to_string(i);
    ASSERT_TRUE(manager.registerEnumerator(id, photos));
    manager.handleUnregisterEnumerator(id, photos);
  }
  EXPECT_FALSE(manager.isEnumeratorRegisteredForParentFolder("e", docs));
  EXPECT_THROW(manager.getDeletedItemsForEnumerator("e", docs), EnumeratorNotRegisteredException);
  EXPECT_EQ(snapshot(manager), (Snapshot{{{docs, {"e"}}}, {}}));

  manager.addDeletedItemForFolder(docs, gone1);
  EXPECT_EQ(manager.getDeletedItemsForEnumerator("e", docs), std::unordered_set<InodeId>{gone1});
  // photos has no enumerators by now, yet the call still takes e's set. The registration that
  // follows gives e an empty one, which counts on docs too.
  manager.handleUnregisterEnumerator("e", photos);
  ASSERT_TRUE(manager.registerEnumerator("e", photos));
  EXPECT_TRUE(manager.getDeletedItemsForEnumerator("e", docs).empty());
  EXPECT_EQ(snapshot(manager), (Snapshot{{{docs, {"e"}}, {photos, {"e"}}}, {{"e", {}}}}));
}

TEST_F(DeleteTombstoneManagerTest, UnitsOfWorkThatDoNotCommitUndoEveryChangeExactly) {
  auto manager = makeManager();
  ASSERT_TRUE(manager.registerEnumerator("only", docs));
  ASSERT_TRUE(manager.registerEnumerator("a", photos));
  ASSERT_TRUE(manager.registerEnumerator("b", photos));
  manager.addDeletedItemForFolder(docs, gone1);
  manager.addDeletedItemForFolder(photos, gone2);
  const Snapshot before = snapshot(manager);

  {
    // Each change in this unit works on what the ones before it left, so the rollback has to
    // unwind them as a chain.
    TransactionsOnThread unit(database);
    TransactionsOnThread::add<DeleteTombstoneManagerUnregisterEnumeratorTx>(manager).unregisterEnumerator(
        "only", docs);
    EXPECT_THROW(manager.getEnumeratorsForParentFolder(docs), FolderNotRegisteredException)
        << "the last enumerator takes its folder's entry with it";
    // The refused registration leaves its record in the unit; rolling that back must change
    // nothing.
    EXPECT_FALSE(
        TransactionsOnThread::add<DeleteTombstoneManagerRegisterEnumeratorTx>(manager).registerEnumerator(
            "x", file));
    EXPECT_TRUE(
        TransactionsOnThread::add<DeleteTombstoneManagerRegisterEnumeratorTx>(manager).registerEnumerator(
            "c", photos));
    // a, b and the new c all get gone1, so a holds gone1 and gone2 when it is cleared next.
    TransactionsOnThread::add<DeleteTombstoneAddDeletedItemForFolderTx>(manager, photos, gone1);
    EXPECT_TRUE(
        TransactionsOnThread::add<DeleteTombstoneClearDeletedItemsTx>(manager).clearDeletedItemsForEnumerator(
            "a", photos));
    EXPECT_TRUE(manager.getDeletedItemsForEnumerator("a", photos).empty());
    EXPECT_EQ(manager.getDeletedItemsForEnumerator("c", photos), std::unordered_set<InodeId>{gone1});
  }
  // a is back at {gone2} only if the clearing is undone before the addition: {gone1, gone2}
  // returns, then gone1 is taken out. In the other order gone1 would stay.
  EXPECT_EQ(snapshot(manager), before);

  {
    TransactionsOnThread unit(database);
    // Adding the record performs the reset, with no further call.
    TransactionsOnThread::add<DeleteTombstoneResetEnumeratorMapsTx>(manager);
    // These snapshots reset and refill a manager that is already empty, so it is still empty when
    // the rollback comes.
    EXPECT_TRUE(snapshot(manager).first.empty());
    EXPECT_TRUE(snapshot(manager).second.empty());
  }
  EXPECT_EQ(snapshot(manager), before);
}

// Each change runs once in a unit of work that is dropped and once in one that commits, on the same
// starting state. Dropped, the manager must read exactly as before, whatever the change overwrote;
// committed, it must read as the change left it.
TEST_F(DeleteTombstoneManagerTest, EveryChangeIsUndoneExactlyAndKeptOnCommit) {
  using Setup = std::function<void(DeleteTombstoneManager&)>;
  using Change = std::function<void(DeleteTombstoneManager&)>;
  // The loaded maps go to the manager's constructor. `setup` then runs outside the unit of work,
  // so its effects belong to the starting state; it may be null when the loaded maps are enough.
  struct Row {
    const char* name;
    FolderToEnumerators loadedFolders;
    EnumeratorToDeletedItems loadedEnumerators;
    Setup setup;
    Change change;
    Snapshot committed;
  };
  // Captures id and folder by value, because the returned function runs after this call has ended.
  const auto registerTx = [](const EnumeratorId& id, InodeId folder) {
    return [id, folder](DeleteTombstoneManager& m) {
      EXPECT_TRUE(TransactionsOnThread::add<DeleteTombstoneManagerRegisterEnumeratorTx>(m).registerEnumerator(
          id, folder));
    };
  };
  const auto eOnDocsWithGone1 = [this](DeleteTombstoneManager& m) {
    ASSERT_TRUE(m.registerEnumerator("e", docs));
    m.addDeletedItemForFolder(docs, gone1);
  };
  const std::vector<Row> rows = {
      {"re-register on the same folder",
       {},
       {},
       eOnDocsWithGone1,
       registerTx("e", docs),
       {{{docs, {"e"}}}, {{"e", {}}}}},
      {"re-register on another folder",
       {},
       {},
       eOnDocsWithGone1,
       registerTx("e", photos),
       {{{docs, {"e"}}, {photos, {"e"}}}, {{"e", {}}}}},
      {"add a tombstone one enumerator already holds",
       {},
       {},
       [&](DeleteTombstoneManager& m) {
         // e holds gone1 and b, registered later, holds nothing, so the change reaches b alone. A
         // rollback that took gone1 from e as well would lose a tombstone from before the unit.
         eOnDocsWithGone1(m);
         ASSERT_TRUE(m.registerEnumerator("b", docs));
       },
       [&](DeleteTombstoneManager& m) {
         TransactionsOnThread::add<DeleteTombstoneAddDeletedItemForFolderTx>(m, docs, gone1);
       },
       {{{docs, {"e", "b"}}}, {{"e", {gone1}}, {"b", {gone1}}}}},
      {"add for a pair loaded without tombstones",
       {{docs, {"e"}}},
       {},
       nullptr,
       [&](DeleteTombstoneManager& m) {
         // e has its place on docs but no stored set. After the rollback it must again count as
         // registered with nothing to report, not as having lost its set.
         TransactionsOnThread::add<DeleteTombstoneAddDeletedItemForFolderTx>(m, docs, gone1);
       },
       {{{docs, {"e"}}}, {{"e", {gone1}}}}},
      {"unregister from a folder the enumerator is not on",
       {},
       {},
       [&](DeleteTombstoneManager& m) {
         eOnDocsWithGone1(m);
         // b gives photos an entry, so the unregistration finds the folder without e on it. The
         // rollback must return e's set and must not put e on photos; after a commit e stays on
         // docs without a set, hence its absence from the second map.
         ASSERT_TRUE(m.registerEnumerator("b", photos));
       },
       [&](DeleteTombstoneManager& m) {
         TransactionsOnThread::add<DeleteTombstoneManagerUnregisterEnumeratorTx>(m).unregisterEnumerator(
             "e", photos);
       },
       {{{docs, {"e"}}, {photos, {"b"}}}, {{"b", {}}}}},
      {"one record clearing two enumerators",
       {},
       {},
       [&](DeleteTombstoneManager& m) {
         eOnDocsWithGone1(m);
         ASSERT_TRUE(m.registerEnumerator("b", photos));
         m.addDeletedItemForFolder(photos, gone2);
       },
       [&](DeleteTombstoneManager& m) {
         // One record has to keep both clearings apart, each with its own pair and items, for the
         // undo.
         auto& clear = TransactionsOnThread::add<DeleteTombstoneClearDeletedItemsTx>(m);
         EXPECT_TRUE(clear.clearDeletedItemsForEnumerator("e", docs));
         EXPECT_TRUE(clear.clearDeletedItemsForEnumerator("b", photos));
       },
       {{{docs, {"e"}}, {photos, {"b"}}}, {{"e", {}}, {"b", {}}}}},
  };

  for (const Row& row : rows) {
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (commit ? ", committed" : ", rolled back"));
      auto manager = makeManager(row.loadedFolders, row.loadedEnumerators);
      if (row.setup) {
        row.setup(manager);
      }
      // Taken after the setup, so a rollback is measured against the state the unit of work
      // started from.
      const Snapshot before = snapshot(manager);
      {
        TransactionsOnThread unit(database);
        row.change(manager);
        if (commit) {
          unit.commit();
        }
      }
      EXPECT_EQ(snapshot(manager), commit ? row.committed : before);
    }
  }

  // The case as a change enumeration meets it: the pair stays registered with its tombstones.
  auto manager = makeManager();
  eOnDocsWithGone1(manager);
  {
    TransactionsOnThread unit(database);
    registerTx("e", docs)(manager);
  }
  ASSERT_TRUE(manager.isEnumeratorRegisteredForParentFolder("e", docs));
  EXPECT_EQ(manager.getDeletedItemsForEnumerator("e", docs), std::unordered_set<InodeId>{gone1});
}

// Each step starts from what the one before committed: register and add, clear, unregister, then
// reset.
TEST_F(DeleteTombstoneManagerTest, CommittedUnitsOfWorkKeepTheirChanges) {
  auto manager = makeManager();
  {
    TransactionsOnThread unit(database);
    EXPECT_TRUE(
        TransactionsOnThread::add<DeleteTombstoneManagerRegisterEnumeratorTx>(manager).registerEnumerator(
            "e", docs));
    // Needs the registration made just above: changes reach the manager at once, and the commit
    // decides whether they stay.
    TransactionsOnThread::add<DeleteTombstoneAddDeletedItemForFolderTx>(manager, docs, gone1);
    unit.commit();
  }
  // Read after the scope has ended, so an undo that ignored the commit would show here.
  EXPECT_EQ(manager.getDeletedItemsForEnumerator("e", docs), std::unordered_set<InodeId>{gone1});
  {
    TransactionsOnThread unit(database);
    EXPECT_TRUE(
        TransactionsOnThread::add<DeleteTombstoneClearDeletedItemsTx>(manager).clearDeletedItemsForEnumerator(
            "e", docs));
    unit.commit();
  }
  EXPECT_TRUE(manager.getDeletedItemsForEnumerator("e", docs).empty());
  {
    TransactionsOnThread unit(database);
    TransactionsOnThread::add<DeleteTombstoneManagerUnregisterEnumeratorTx>(manager).unregisterEnumerator(
        "e", docs);
    unit.commit();
  }
  EXPECT_FALSE(manager.isEnumeratorRegisteredForParentFolder("e", docs));
  {
    TransactionsOnThread unit(database);
    // Called directly and so not recorded for undo; it gives the reset something to clear, as e is
    // already unregistered.
    ASSERT_TRUE(manager.registerEnumerator("f", photos));
    TransactionsOnThread::add<DeleteTombstoneResetEnumeratorMapsTx>(manager);
    unit.commit();
  }
  EXPECT_TRUE(snapshot(manager).first.empty());
  EXPECT_TRUE(snapshot(manager).second.empty());
}

}  // namespace
}  // namespace kiv
