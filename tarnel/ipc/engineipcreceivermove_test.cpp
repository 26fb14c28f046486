// Moves, renames and the recoveries of refused edits and moves, served by the File Provider
// receiver over a real tarnelfs.db and real cache files: what the tree, the cache, the database
// and the file-level events hold afterwards, and which folders' enumerators are signalled.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/chrono/duration.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/domain/fpedomainbasetestsupport.h"
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Records the system evictions it is asked for and whether the engine mutex was taken
// meanwhile; every eviction fails.
class FailingEvictionDomain : public test::NullFpeDomain {
 public:
  // The inode is noted before the throw, so a caller that retries leaves one entry per try. The
  // two vectors grow together: the n-th mutex reading belongs to the n-th eviction.
  void evictItemFromSystemCache(InodeId inodeId, std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> guard(mutex_);
    evictions_.push_back(inodeId);
    mutexTaken_.push_back(engineMutex != nullptr && test::isTaken(*engineMutex));
    KIV_THROW(FpeFailedToEvictFileException() << exceptionInodeIdObject(inodeId.get()));
  }
  std::vector<InodeId> evictions() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return evictions_;
  }
  // Also false when no eviction was recorded, so it means something only next to a check of
  // evictions().
  bool mutexEverTaken() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::find(mutexTaken_.begin(), mutexTaken_.end(), true) != mutexTaken_.end();
  }

  // Not owned. While it is null an eviction is recorded as made without the mutex, so the fixture
  // sets it before it builds the engine.
  CheckableMutex* engineMutex = nullptr;

 private:
  mutable std::mutex mutex_;  // guards the vectors
  std::vector<InodeId> evictions_;
  std::vector<bool> mutexTaken_;
};

// The helpers cachedContents, pathOf and childrenOf take the engine mutex themselves, so the tests
// call them outside their own locked blocks. The tests hold the mutex just for direct reads of the
// tree, the cache and the nodes, and release it before the next engine call.
class MoveAndRecoveryTest : public ::testing::Test, protected test::FpeEngineIpcReceiverFixture {
 protected:
  MoveAndRecoveryTest() {
    domain.engineMutex = &engineMutex;
    buildEngine(&domain);
    // The extension has enumerated: moves find the system-cache tracker ready.
    CheckableMutexLock lock(engineMutex);
    cache->updateMaterializedItemsTracker({}, {}, true);
  }

  // A file whose cache holds `contents` completely, dirty: a local edit not yet uploaded.
  FSFilePtr editedFile(const std::string& name, const FSFolderPtr& parent, const std::string& contents) {
    // A null parent puts the file in the root: the G Suite test passes nullptr and then expects
    // the path /Budget.xlsx.
    const FSFilePtr file = extension().addFile(name, parent);
    writeEdit(file, contents);
    return file;
  }
  void writeEdit(const FSFilePtr& file, const std::string& contents) {
    test::writeDirtyContents(*cache, engineMutex, file, contents);
  }
  // Reads the bytes from the cache file on disk instead of asking the cache for them, so a test
  // sees what was really written. The mutex covers both the path lookup and the read.
  std::string cachedContents(const FSFilePtr& file) {
    CheckableMutexLock lock(engineMutex);
    return test::readFile(std::filesystem::path(cache->getCacheFilePath(*file).string()));
  }

  // A record as the sync application would send it: name, path, inode and parent are the file's
  // present ones, so only the size and the times carry news.
  static NodeMetadata cloudMetadata(const FSFilePtr& file, std::int64_t size, std::int64_t modified) {
    NodeMetadata metadata;
    metadata.__set_name(file->getName().string());
    metadata.__set_vpath(file->getLocalPath().string());
    metadata.__set_type(ItemType::FILE);
    metadata.__set_inodeId(file->getInodeId().toIpc());
    metadata.__set_parentId(file->getParent()->getInodeId().toIpc());
    metadata.__set_size(size);
    // Kept 100 below the modification time, so the two differ: 1700000000 gives 1699999900.
    metadata.__set_createdAtTimestamp(modified - 100);
    metadata.__set_modifiedAtTimestamp(modified);
    metadata.__set_isLocked(false);
    return metadata;
  }

  // Each event as "old name>new name", oldest first.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // An added item reads ">new" and a removed one "old>". In SQL, joining with NULL gives NULL,
    // so these strings also show that the absent name is stored as empty text. The order by
    // eventId matters, since the tests compare whole sequences.
    for (const auto& row : dbtest::query(database->connection(),
                                         "SELECT oldName || '>' || newName FROM fles ORDER BY eventId")) {
      out.push_back(row[0]);
    }
    return out;
  }
  std::string value(const std::string& sql) { return dbtest::scalar(database->connection(), sql); }
  std::string nameInDatabase(const FSNodePtr& node) {
    return value("SELECT name FROM fsnodes WHERE inodeId=" + std::to_string(node->getInodeId().get()));
  }
  // The list grows through the whole test and reading does not reset it, so later expectations
  // repeat the earlier entries.
  std::vector<std::uint64_t> signalled() { return extension().domain->signalledInodes(); }
  static std::int64_t id(const FSNodePtr& node) { return node->getInodeId().toIpc(); }
  std::string pathOf(const FSNodePtr& node) {
    CheckableMutexLock lock(engineMutex);
    return node->getLocalPath().string();
  }
  // The names of the folder's children, in the folder's order.
  std::vector<std::string> childrenOf(const FSFolderPtr& folder) {
    CheckableMutexLock lock(engineMutex);
    std::vector<std::string> names;
    for (const FSNodePtr& child : folder->getChildrenNodes()) {
      names.push_back(child->getName().string());
    }
    return names;
  }

  FailingEvictionDomain domain;
};

TEST_F(MoveAndRecoveryTest, RenamesAcrossLetterCaseAndMovesWithoutAnEvent) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFolderPtr archive = extension().addFolder("archive");
  const FSFilePtr file = extension().addFile("Report.txt", docs);

  NodeMetadata renamed;
  // A parent of 0 leaves the folder as it is. Ignoring letter case, the new name equals the file's
  // own, so the check for a name in use must not count the file against itself.
  engine().moveItem(renamed, id(file), 0, 0, "report.txt", "Report.txt");
  EXPECT_EQ(renamed.vpath, "/docs/report.txt");
  EXPECT_EQ(renamed.parentId, id(docs));
  EXPECT_EQ(nameInDatabase(file), "report.txt");
  EXPECT_EQ(signalled(), std::vector<std::uint64_t>{docs->getInodeId().get()}) << "one folder involved";

  // An empty name keeps the name and is not compared.
  NodeMetadata moved;
  // The file is now called report.txt, so "stale.txt" would be refused as a conflict if it were
  // compared.
  engine().moveItem(moved, id(file), id(archive), id(docs), "", "stale.txt");
  EXPECT_EQ(moved.vpath, "/archive/report.txt");
  EXPECT_EQ(moved.parentId, id(archive));
  EXPECT_EQ(pathOf(file), "/archive/report.txt");
  {
    CheckableMutexLock lock(engineMutex);
    // A move asked for by the sync application counts as remote, which goes with the empty event
    // list checked below.
    EXPECT_TRUE(file->getIsLastRenameOrMoveRemote());
  }
  EXPECT_EQ(value("SELECT parentInodeId FROM fsnodes WHERE inodeId=" + std::to_string(id(file))),
            std::to_string(id(archive)));
  // The first entry is left from the rename. The move then adds two, the old parent before the new
  // one.
  EXPECT_EQ(signalled(), (std::vector<std::uint64_t>{docs->getInodeId().get(), docs->getInodeId().get(),
                                                     archive->getInodeId().get()}));
  EXPECT_TRUE(events().empty());
}

// The cases run one after another on the same tree without a reset, which works because a refused
// move leaves the tree as it was.
TEST_F(MoveAndRecoveryTest, RefusedMovesChangeNothing) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFolderPtr target = extension().addFolder("target");
  const FSFolderPtr inner = extension().addFolder("inner", docs);
  const FSFolderPtr innermost = extension().addFolder("innermost", inner);
  const FSFilePtr file = extension().addFile("report.txt", docs);
  extension().addFile("REPORT.TXT", target);
  // The length is given because a string built from the bare literal would end at the NUL and
  // become "a", a valid name.
  const std::string withNul("a\0b", 3);
  const std::int64_t root = id(docs->getParent());
  // Zero parents and empty names stand for values not given. Some rows pin the order of the
  // checks: "no-op before stale" passes a wrong old name, yet gets SUCCESS_NOOP because the file
  // already has the name asked for. "stale name" has the same wrong old name but a real change,
  // and gets ITEM_CONFLICT.
  const struct {
    const char* what;
    std::int64_t item, newParent, oldParent;
    std::string newName, oldName;
    FSErrorCode::type code;
  } cases[] = {
      {"held ignoring case", id(file), id(target), id(docs), "", "", FSErrorCode::ITEM_NAME_IN_USE},
      {"into a descendant", id(docs), id(innermost), root, "", "", FSErrorCode::ILLEGAL_PARENT},
      {"into itself", id(docs), id(docs), root, "", "", FSErrorCode::ILLEGAL_PARENT},
      {"already there", id(file), id(docs), id(docs), "report.txt", "report.txt", FSErrorCode::SUCCESS_NOOP},
      {"no-op before stale", id(file), 0, 0, "report.txt", "old.txt", FSErrorCode::SUCCESS_NOOP},
      {"stale name", id(file), id(target), id(docs), "new.txt", "old.txt", FSErrorCode::ITEM_CONFLICT},
      {"stale parent", id(file), id(target), id(inner), "", "", FSErrorCode::PARENT_CONFLICT},
      {"missing parent", id(file), 999999, id(docs), "", "", FSErrorCode::NEW_PARENT_DOESNT_EXIST},
      {"file as parent", id(docs), id(file), root, "", "", FSErrorCode::NOT_A_FOLDER},
      {"slash in name", id(file), 0, 0, "a/b", "report.txt", FSErrorCode::ITEM_NAME_NOT_VALID},
      {"NUL in name", id(file), 0, 0, withNul, "report.txt", FSErrorCode::ITEM_NAME_NOT_VALID},
      {"dot-dot", id(file), 0, 0, "..", "report.txt", FSErrorCode::ITEM_NAME_NOT_VALID},
      {"unknown item", 999999, 0, 0, "x", "y", FSErrorCode::ITEM_DOESNT_EXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeMetadata out;
    EXPECT_EQ(test::fsErrorCodeOf(
                  [&] { engine().moveItem(out, c.item, c.newParent, c.oldParent, c.newName, c.oldName); }),
              c.code);
    // The recovery validates alike.
    if (c.code != FSErrorCode::ITEM_NAME_IN_USE) {
      // A name in use is left out because the recovery does not refuse it: it renames the holder
      // and goes on, as the forbidden move tests below show.
      EXPECT_EQ(test::fsErrorCodeOf([&] {
                  engine().forbiddenMoveRecovery(c.item, c.newParent, c.oldParent, c.newName, c.oldName,
                                                 "moved");
                }),
                c.code);
    }
    // Checked inside the loop, so that the trace names the case that moved something. The
    // innermost folder's path would also change if docs or inner had been moved.
    EXPECT_EQ(pathOf(file), "/docs/report.txt");
    EXPECT_EQ(pathOf(innermost), "/docs/inner/innermost");
  }
  EXPECT_EQ(childrenOf(target), std::vector<std::string>{"REPORT.TXT"});
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(signalled().empty());
}

TEST_F(MoveAndRecoveryTest, AGSuiteRenameClearsTheCacheAndEvictsOutsideTheMutex) {
  const FSFilePtr budget = editedFile("Budget.gsheet", nullptr, "sheet");
  {
    CheckableMutexLock lock(engineMutex);
    // Budget keeps its contents but has no edit waiting for upload. The file a.txt below stays
    // dirty.
    cache->unmarkCacheFileDirty(*budget);
  }
  const FSFilePtr plain = editedFile("a.txt", nullptr, "text");

  const auto start = clock.steadyNow();
  NodeMetadata out;
  // The extension changes from .gsheet to .xlsx, and the cached contents go with the old one. The
  // call still succeeds although each eviction throws.
  engine().moveItem(out, id(budget), 0, 0, "Budget.xlsx", "Budget.gsheet");
  EXPECT_EQ(out.vpath, "/Budget.xlsx");
  {
    CheckableMutexLock lock(engineMutex);
    EXPECT_FALSE(cache->hasNonEmptyOnDiskContents(*budget));
  }
  EXPECT_EQ(domain.evictions(), std::vector<InodeId>(3, budget->getInodeId())) << "three tries";
  EXPECT_FALSE(domain.mutexEverTaken());
  // Three tries have two gaps between them, which add up to 1000 ms on the fixture's clock. A
  // pause after the last try would make the sum larger.
  EXPECT_EQ(clock.steadyNow() - start, boost::chrono::milliseconds(1000)) << "two pauses of the clock";
  // The sender collects other messages too, so they are filtered by metric name and inode. Three
  // failed tries must give one report, not three.
  int failures = 0;
  for (const auto& sent : ipcSender.sent()) {
    if (sent.metricName == "FPE_SYSTEM_FILE_EVICTION_ERROR" && sent.inodeId == budget->getInodeId()) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 1);

  engine().moveItem(out, id(plain), 0, 0, "b.txt", "a.txt");
  // Still the three from Budget: a rename from .txt to .txt evicts nothing and, as the next line
  // shows, keeps the cached text.
  EXPECT_EQ(domain.evictions().size(), 3u);
  EXPECT_EQ(cachedContents(plain), "text");
}

TEST_F(MoveAndRecoveryTest, ReadOnlyEditRecoveryKeepsTheEditInAConflictCopyAndReplacesItNextTime) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr file = editedFile("report.txt", docs, "my edit");
  // An ordinary file holding the first candidate is never replaced.
  const FSFilePtr ordinary = extension().addFile("report (conflict).txt", docs);

  // The metadata is what the file goes back to, and "conflict" is the word put in brackets in the
  // copy's name. As "report (conflict).txt" is taken by an ordinary file, the copy becomes "report
  // (conflict 2).txt".
  engine().readOnlyEditRecovery(id(file), cloudMetadata(file, 42, 1700000000), "conflict");

  // The lambda holds the mutex for the lookup alone, so that cachedContents can take it
  // afterwards.
  const FSNodePtr copy = [&] {
    CheckableMutexLock lock(engineMutex);
    return tree->getNode(boost::filesystem::path("/docs/report (conflict 2).txt"));
  }();
  const auto copyFile = std::static_pointer_cast<MacFSFile>(copy);
  EXPECT_EQ(cachedContents(copyFile), "my edit");
  {
    CheckableMutexLock lock(engineMutex);
    EXPECT_TRUE(copyFile->isConflictCopy());
    EXPECT_TRUE(cache->hasDirtyData(*copyFile));
    // The file already has the cloud's size while none of its bytes are cached: 42 with no
    // intervals. The edit's 7 bytes now belong to the copy.
    EXPECT_EQ(cache->getSize(*file), 42u);
    EXPECT_TRUE(cache->getCacheFile(*file).getIntervals().empty());
    EXPECT_FALSE(cache->hasDirtyData(*file));
    EXPECT_TRUE(file->getIsLastContentChangeRemote());
  }
  EXPECT_EQ(value("SELECT modifiedAtTimestamp FROM fsnodes WHERE inodeId=" + std::to_string(id(file))),
            "1700000000");
  // "my edit" is 7 bytes long, so the copy's row holds the size of the edit and not the 42 sent
  // for the original.
  EXPECT_EQ(value("SELECT size FROM cachefiles WHERE inodeId=" + std::to_string(id(copy))), "7");
  // Only the new copy makes an event. Setting the original back to the cloud's state makes none.
  EXPECT_EQ(events(), std::vector<std::string>{">report (conflict 2).txt"});
  EXPECT_EQ(signalled(), std::vector<std::uint64_t>(2, docs->getInodeId().get()));

  // The second recovery takes the earlier copy's name and removes it.
  writeEdit(file, "second edit");
  engine().readOnlyEditRecovery(id(file), cloudMetadata(file, 42, 1700000100), "conflict");
  const FSNodePtr second = [&] {
    CheckableMutexLock lock(engineMutex);
    return tree->getNode(boost::filesystem::path("/docs/report (conflict 2).txt"));
  }();
  // Both copies have the same path, so the inode is what tells a new item from a reused one.
  EXPECT_NE(second->getInodeId(), copy->getInodeId());
  EXPECT_EQ(cachedContents(std::static_pointer_cast<MacFSFile>(second)), "second edit");
  // There are still three children: the copy was replaced and no "(conflict 3)" was added.
  EXPECT_EQ(childrenOf(docs),
            (std::vector<std::string>{"report (conflict 2).txt", "report (conflict).txt", "report.txt"}));
  {
    CheckableMutexLock lock(engineMutex);
    // Asked by inode because the first copy has left the tree. The test's own pointer keeps the
    // node object alive, so its id can still be read.
    EXPECT_FALSE(cache->hasCacheFile(copy->getInodeId()));
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM fsnodes WHERE inodeId=" + std::to_string(id(copy))), "0");
  // The earlier copy's removal comes before the new copy's creation, since both use the same name.
  EXPECT_EQ(events(), (std::vector<std::string>{">report (conflict 2).txt", "report (conflict 2).txt>",
                                                ">report (conflict 2).txt"}));
  // The second recovery adds three signals to the first one's two, which had no earlier copy to
  // remove.
  EXPECT_EQ(signalled(), std::vector<std::uint64_t>(5, docs->getInodeId().get()));
  EXPECT_EQ(pathOf(ordinary), "/docs/report (conflict).txt");
}

TEST_F(MoveAndRecoveryTest, AReadOnlyEditRecoveryToANegativeSizeIsRefusedWithTheEditKept) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr file = editedFile("report.txt", docs, "my edit");
  EXPECT_EQ(
      test::fsErrorCodeOf([&] { engine().readOnlyEditRecovery(id(file), cloudMetadata(file, -1, 1), "c"); }),
      FSErrorCode::ITEM_CONFLICT);
  // This variant takes no word for a conflict copy, but must refuse the size of -1 just the same.
  EXPECT_EQ(
      test::fsErrorCodeOf([&] { engine().fpeReadOnlyEditRecovery(id(file), cloudMetadata(file, -1, 1)); }),
      FSErrorCode::ITEM_CONFLICT);
  // No conflict copy is left behind by either refused call.
  EXPECT_EQ(childrenOf(docs), std::vector<std::string>{"report.txt"});
  EXPECT_EQ(cachedContents(file), "my edit");
  CheckableMutexLock lock(engineMutex);
  EXPECT_TRUE(cache->hasDirtyData(*file));
}

TEST_F(MoveAndRecoveryTest, AReadOnlyEditRecoveryThatFailsLateKeepsTheEditAndTheEarlierCopy) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr file = editedFile("report.txt", docs, "first");
  // Here no ordinary file holds the first candidate, so the copy gets the plain "report
  // (conflict).txt". The second recovery will want that same name.
  engine().readOnlyEditRecovery(id(file), cloudMetadata(file, 42, 1700000000), "conflict");
  const FSNodePtr earlier = [&] {
    CheckableMutexLock lock(engineMutex);
    return tree->getNode(boost::filesystem::path("/docs/report (conflict).txt"));
  }();
  writeEdit(file, "second");
  // Read after the second edit and just before the failing call, so that a difference can come
  // only from the failed recovery.
  const std::string modifiedBefore =
      value("SELECT modifiedAtTimestamp FROM fsnodes WHERE inodeId=" + std::to_string(id(file)));
  const std::size_t eventsBefore = events().size();

  // The database refuses the new copy's row, one of the last steps before the commit.
  dbtest::execScript(
      database->connection(),
      "CREATE TRIGGER refuse BEFORE INSERT ON fsnodes BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger stops inserts into fsnodes alone. Updates and deletes still pass, so whatever the
  // recovery did before the insert has to be undone.
  EXPECT_ANY_THROW(engine().readOnlyEditRecovery(id(file), cloudMetadata(file, 50, 1700000100), "conflict"));
  // Dropped before the retry at the end, which has to insert the same kind of row.
  dbtest::execScript(database->connection(), "DROP TRIGGER refuse");

  EXPECT_EQ(cachedContents(file), "second");
  EXPECT_EQ(cachedContents(std::static_pointer_cast<MacFSFile>(earlier)), "first");
  {
    CheckableMutexLock lock(engineMutex);
    EXPECT_TRUE(cache->hasDirtyData(*file));
    // "second" is 6 bytes long. A size of 50 here would mean that the cloud's state had been
    // applied in spite of the failure.
    EXPECT_EQ(cache->getSize(*file), 6u);
    // The inode must still lead to the very same node object, not to one rebuilt after the
    // failure.
    EXPECT_EQ(tree->getNode(earlier->getInodeId()), earlier);
  }
  EXPECT_EQ(childrenOf(docs), (std::vector<std::string>{"report (conflict).txt", "report.txt"}));
  EXPECT_EQ(value("SELECT modifiedAtTimestamp FROM fsnodes WHERE inodeId=" + std::to_string(id(file))),
            modifiedBefore);
  EXPECT_EQ(value("SELECT COUNT(*) FROM fsnodes WHERE inodeId=" + std::to_string(id(earlier))), "1");
  EXPECT_EQ(events().size(), eventsBefore);

  // Nothing was left half-done: the same recovery succeeds afterwards.
  engine().readOnlyEditRecovery(id(file), cloudMetadata(file, 50, 1700000100), "conflict");
  CheckableMutexLock lock(engineMutex);
  EXPECT_EQ(cache->getSize(*file), 50u);
  EXPECT_FALSE(cache->hasDirtyData(*file));
}

TEST_F(MoveAndRecoveryTest, ForbiddenMoveRecoveryMovesTheOccupantAsideAndTheItemBack) {
  const FSFolderPtr a = extension().addFolder("a");
  const FSFolderPtr b = extension().addFolder("b");
  const FSFilePtr item = extension().addFile("plan.txt", b);
  const FSFilePtr occupant = extension().addFile("PLAN.txt", a);

  // The item goes from b, the old parent, to a, the new one. Empty names keep plan.txt, which
  // collides with PLAN.txt because names are compared ignoring case.
  engine().forbiddenMoveRecovery(id(item), id(a), id(b), "", "", "moved");

  EXPECT_EQ(pathOf(item), "/a/plan.txt");
  EXPECT_EQ(pathOf(occupant), "/a/PLAN (moved).txt");
  // The occupant is renamed first, so that its name is free when the item arrives. The item's
  // event has the same name on both sides because only its folder changes.
  EXPECT_EQ(events(), (std::vector<std::string>{"PLAN.txt>PLAN (moved).txt", "plan.txt>plan.txt"}));
  EXPECT_EQ(nameInDatabase(occupant), "PLAN (moved).txt");
  // The item's move names both folders; the occupant's only its own.
  EXPECT_EQ(signalled(), (std::vector<std::uint64_t>{b->getInodeId().get(), a->getInodeId().get(),
                                                     a->getInodeId().get()}));
}

// A rename back sends no parent values; the occupant's notification still names its folder.
TEST_F(MoveAndRecoveryTest, ForbiddenRenameRecoverySignalsTheOccupantsFolder) {
  const FSFolderPtr a = extension().addFolder("a");
  const FSFilePtr item = extension().addFile("new name.txt", a);
  const FSFilePtr occupant = extension().addFile("Plan.txt", a);

  // The name to restore differs from the occupant's in letter case only, which is enough to move
  // the occupant aside. The occupant keeps its own spelling, "Plan (moved).txt".
  engine().forbiddenMoveRecovery(id(item), 0, 0, "plan.txt", "new name.txt", "moved");

  EXPECT_EQ(childrenOf(a), (std::vector<std::string>{"Plan (moved).txt", "plan.txt"}));
  // One signal is for the occupant and one for the item, both naming the same folder.
  EXPECT_EQ(signalled(), std::vector<std::uint64_t>(2, a->getInodeId().get()));
}

}  // namespace
}  // namespace kiv
