// The shared operations of the local data manager over a real tarnelfs.db, the engine's caches
// and event sender: what each leaves in the tree, the rows, the caches and the events, and that a
// refused or failed operation leaves all of them as they were.
#include "tarnel/fpe/manager/localdatamanager/baselocaldatamanager.h"

#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sync_types.h"
#include "tarnel/database/databasetestsupport.h"
#include "tarnel/fpe/manager/localdatamanager/localdatamanagertestsupport.h"
#include "tarnel/fpe/manager/treedatabasetestsupport.h"
#include "tarnel/model/filetree/nodename.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/metrics.h"

namespace kiv {
namespace {

using test::secondsAt;
using QueuedOperations = std::vector<std::pair<InodeId, FleOperationType>>;

// Results are read back through the tree and through SQL on the same database, not from what the
// manager returns, so a test sees what was really left behind. The fixture's engine lock is held
// while a test runs; a call that must be made without it has to release it first.
class BaseLocalDataManagerTest : public ::testing::Test {
 protected:
  std::string sql(const std::string& query) { return dbtest::scalar(f.database->connection(), query); }
  // Counts by inode id, which the test's own node pointer still gives after the node has left the
  // tree, so this also works for deleted nodes.
  int rowsOf(const std::string& table, const MacFSNode& node) {
    return std::stoi(
        sql("SELECT count(*) FROM " + table + " WHERE inodeId=" + std::to_string(node.getInodeId().get())));
  }
  std::string storedName(const MacFSNode& node) {
    return sql("SELECT name FROM fsnodes WHERE inodeId=" + std::to_string(node.getInodeId().get()));
  }
  // Gives null for a path that names nothing, so a test can compare with nullptr instead of
  // catching an exception.
  FSNodePtr at(const std::string& path) { return f.tree->maybeGetNode(boost::filesystem::path(path)); }
  void rename(const std::string& from, const std::string& to) {
    f.manager.renameImpl(from, to, AdditionalFSRenameData());
  }

  test::LocalDataManagerFixture f;
};

// The source keeps its inode id and its node object and merely takes over the name, while the
// target loses its place in the tree, its rows and the cached data of both caches.
TEST_F(BaseLocalDataManagerTest, RenameOntoAnExistingFileSendsDeleteThenMoveAndDropsTheTargetsCache) {
  const FSFolderPtr docs = f.storedFolder(f.root(), "Docs");
  const FSFilePtr source = f.storedFile(docs, "draft.txt", "new");
  const FSFilePtr target = f.storedFile(docs, "final.txt", "old contents");
  // The background cache entry and its database row are set up separately, because the rename has
  // to remove both.
  f.backgroundCache.createCacheFile(*target, 12);
  f.database->insertBackgroundCacheFile(target->getInodeId(), f.backgroundCache.getCacheDataId(*target));
  // Taken before the rename, because afterwards the cache has no entry for the target from which
  // to get the path.
  const boost::filesystem::path targetData = f.cache->getCacheFilePath(*target);
  ASSERT_TRUE(boost::filesystem::exists(targetData));
  // Discards the events queued by the set-up, so the comparison below sees the rename's alone.
  f.takeQueued();

  rename("/Docs/draft.txt", "/Docs/final.txt");

  // The order is part of the contract: both events concern the name final.txt, and a receiver that
  // saw the Move first would find that name still taken by the target.
  EXPECT_EQ(f.takeQueued(), (QueuedOperations{{target->getInodeId(), FleOperationType::Delete},
                                              {source->getInodeId(), FleOperationType::Move}}));
  EXPECT_EQ(at("/Docs/final.txt"), source);
  EXPECT_EQ(at("/Docs/draft.txt"), nullptr);
  EXPECT_TRUE(target->isDeleted());
  EXPECT_EQ(storedName(*source), "final.txt");
  EXPECT_EQ(rowsOf("fsnodes", *target), 0);
  EXPECT_EQ(rowsOf("cachefiles", *target), 0);
  EXPECT_EQ(rowsOf("backgroundcachefiles", *target), 0);
  EXPECT_FALSE(f.cache->hasCacheFile(target->getInodeId()));
  EXPECT_FALSE(f.backgroundCache.exists(*target));
  EXPECT_FALSE(boost::filesystem::exists(targetData));
  EXPECT_EQ(f.ownIpc.events.size(), 2u);
}

TEST_F(BaseLocalDataManagerTest, RenameOntoANonEmptyFolderIsRefusedAndChangesNothing) {
  const FSFolderPtr from = f.storedFolder(f.root(), "From");
  const FSFolderPtr to = f.storedFolder(f.root(), "To");
  const FSFilePtr inside = f.storedFile(to, "keep.txt");
  f.takeQueued();
  // Written as try and catch instead of EXPECT_THROW because the path attached to the exception is
  // checked too. The ADD_FAILURE covers the case where nothing is thrown.
  try {
    rename("/From", "/To");
    ADD_FAILURE() << "the rename went through";
  } catch (const DirectoryNotEmptyException& e) {
    const boost::filesystem::path* path = boost::get_error_info<exceptionPathObject>(e);
    // get_error_info gives null when no path was attached, so this must stop the test before the
    // pointer is read.
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(*path, boost::filesystem::path("/To"));
  }
  EXPECT_EQ(at("/From"), from);
  EXPECT_EQ(at("/To"), to);
  EXPECT_EQ(at("/To/keep.txt"), inside);
  EXPECT_FALSE(to->isDeleted());
  EXPECT_EQ(rowsOf("fsnodes", *to), 1);
  EXPECT_EQ(storedName(*from), "From");
  EXPECT_TRUE(f.takeQueued().empty());
  EXPECT_TRUE(f.ownIpc.events.empty());
}

// Emptiness decides: the same rename that is refused for a target holding keep.txt replaces a
// target without children, with the same Delete and Move order as for files.
TEST_F(BaseLocalDataManagerTest, RenameOntoAnEmptyFolderReplacesIt) {
  const FSFolderPtr from = f.storedFolder(f.root(), "From");
  const FSFolderPtr to = f.storedFolder(f.root(), "To");
  f.takeQueued();
  rename("/From", "/To");
  EXPECT_EQ(at("/To"), from);
  EXPECT_TRUE(to->isDeleted());
  EXPECT_EQ(rowsOf("fsnodes", *to), 0);
  EXPECT_EQ(f.takeQueued(), (QueuedOperations{{to->getInodeId(), FleOperationType::Delete},
                                              {from->getInodeId(), FleOperationType::Move}}));
}

// Under a lookup that ignores case, the new path finds the very file being renamed. Taking that
// for an existing target would delete the file, so the test asks for a single Move and a node that
// is not deleted.
TEST_F(BaseLocalDataManagerTest, ACaseOnlyRenameIsAPlainRename) {
  const FSFilePtr file = f.storedFile(f.root(), "readme.txt");
  f.takeQueued();
  rename("/readme.txt", "/README.txt");
  EXPECT_EQ(at("/README.txt"), file);
  EXPECT_EQ(file->getName(), "README.txt");
  EXPECT_FALSE(file->isDeleted());
  EXPECT_EQ(rowsOf("fsnodes", *file), 1);
  EXPECT_EQ(storedName(*file), "README.txt");
  EXPECT_EQ(f.takeQueued(), (QueuedOperations{{file->getInodeId(), FleOperationType::Move}}));
}

// A name that would name another item (or none) is refused before anything is looked up or
// changed; on the extension's and the sync application's channels it is ITEM_NAME_NOT_VALID.
TEST_F(BaseLocalDataManagerTest, InvalidNamesAreRefusedBeforeAnythingChanges) {
  const FSFolderPtr docs = f.storedFolder(f.root(), "Docs");
  const FSFilePtr file = f.storedFile(docs, "a.txt");
  f.takeQueued();
  const std::size_t nodes = f.tree->getTotalNodes();
  // The explicit length 3 keeps the NUL inside the string; without it the constructor would stop
  // there and give the valid name "x".
  for (const std::string& name : {std::string(".."), std::string("."), std::string("x\0y", 3)}) {
    SCOPED_TRACE(name);
    // The name holding a NUL goes through addFile and addFolder alone, which here take the bare
    // name. Joining with / does not normalize, so for the other two renameImpl really receives a
    // last component of ".." or ".".
    if (name.find('\0') == std::string::npos) {
      EXPECT_THROW(f.manager.renameImpl("/Docs/a.txt", boost::filesystem::path("/Docs") / name, {}),
                   InvalidNodeNameException);
    }
    EXPECT_THROW(f.manager.addFile(docs, name, AdditionalFSCreateData(), {}, [](const MacFSFile&) {}),
                 InvalidNodeNameException);
    EXPECT_THROW(f.manager.addFolder(docs, name, AdditionalFSCreateData(), {}, {}), InvalidNodeNameException);
  }
  // Kept out of the loop because "a/b" joined to a path would become two valid components instead
  // of one bad name.
  EXPECT_THROW(f.manager.addFile(docs, "a/b", AdditionalFSCreateData(), {}, [](const MacFSFile&) {}),
               InvalidNodeNameException);
  EXPECT_EQ(at("/Docs/a.txt"), file);
  // An unchanged total also rules out a stray node under some other name, which looking up a.txt
  // would not show.
  EXPECT_EQ(f.tree->getTotalNodes(), nodes);
  EXPECT_EQ(f.manager.hooks, 0);
  EXPECT_TRUE(f.takeQueued().empty());
}

// The empty braces passed last make an empty std::function, and calling it throws
// std::bad_function_call. The callback thus runs before the creation hooks, and whatever addFile
// had done by then is taken back.
TEST_F(BaseLocalDataManagerTest, AddingAFileWithoutCallbackFailsBeforeItsHooksAndLeavesNothing) {
  const FSFolderPtr docs = f.storedFolder(f.root(), "Docs");
  const std::size_t nodes = f.tree->getTotalNodes();
  EXPECT_THROW(f.manager.addFile(docs, "x.txt", AdditionalFSCreateData(), {}, {}), std::bad_function_call);
  EXPECT_EQ(at("/Docs/x.txt"), nullptr);
  EXPECT_EQ(f.tree->getTotalNodes(), nodes);
  EXPECT_EQ(f.manager.hooks, 0);
  EXPECT_EQ(sql("SELECT count(*) FROM fsnodes WHERE name='x.txt'"), "0");

  // For a folder the callback is optional: the same empty argument that fails addFile is accepted
  // here.
  const FSFolderPtr folder = f.manager.addFolder(docs, "Sub", AdditionalFSCreateData(), {}, {});
  EXPECT_EQ(at("/Docs/Sub"), folder);
  // A folder made locally starts out as fetched, unlike one that was merely stored, such as Docs
  // in the next test.
  EXPECT_TRUE(folder->wasFetched());
  EXPECT_EQ(rowsOf("fsnodes", *folder), 1);
  EXPECT_EQ(f.ownIpc.events.size(), 1u);
}

// Uses the overload that takes a path and has to find the parent folder itself; the second file
// goes through the overload that takes the folder.
TEST_F(BaseLocalDataManagerTest, AnAddedFileIsStoredAnnouncedAndCountedWhenItsFolderIsNotListed) {
  const FSFolderPtr docs = f.storedFolder(f.root(), "Docs");
  int calls = 0;
  const FSFilePtr file =
      f.manager.addFile("/Docs/new.txt", AdditionalFSCreateData(), {}, [&](const MacFSFile&) { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rowsOf("fsnodes", *file), 1);
  EXPECT_EQ(f.takeQueued(), (QueuedOperations{{file->getInodeId(), FleOperationType::Create}}));
  EXPECT_EQ(f.ownIpc.events.size(), 1u);
  // Docs was never fetched: the system's listing does not show the new file.
  const std::vector<MetricData> invisible = f.ownIpc.metricsNamed("INVISIBLE_ITEM");
  // Must stop the test on a wrong size, since the next line reads the first element.
  ASSERT_EQ(invisible.size(), 1u);
  EXPECT_EQ(invisible[0].keyValuePairs.at(MetricField::SOURCE), "Create");

  // Once the folder counts as fetched, a new file in it is not reported as invisible, so the count
  // stays at the 1 left by new.txt.
  docs->setFetched(secondsAt(f.clock.now()));
  f.manager.addFile(docs, "listed.txt", AdditionalFSCreateData(), {}, [](const MacFSFile&) {});
  EXPECT_EQ(f.ownIpc.count("INVISIBLE_ITEM"), 1);
}

TEST_F(BaseLocalDataManagerTest, OpeningAPrefetchedFolderCountsItOnceAndStoresItAsFetched) {
  // Built by hand so that it can begin as Prefetched. The fixed id 1000 lets the query below name
  // the row directly.
  const auto docs = std::make_shared<MacFSFolder>(f.root(), "Docs", InodeId(std::uint64_t{1000}),
                                                  FolderFetchState::Prefetched);
  f.tree->getFileTree().addNode(f.root(), docs);
  // The row must exist beforehand, because the test reads the new state from the database as well
  // as from the node.
  f.store(docs);
  const auto open = [&] {
    f.manager.tryOpenDirectoryImpl(docs, FolderFetcher::getTarnelFolderFetchAdditionalData(),
                                   std::chrono::milliseconds(0), f.lock);
  };
  // The first call turns Prefetched into Fetched and sends one metric. The second finds the folder
  // already fetched, so the count stays at 1.
  open();
  EXPECT_TRUE(docs->wasFetched());
  EXPECT_EQ(f.ownIpc.count(metrics::FolderFetchTime), 1);
  EXPECT_EQ(sql("SELECT folderFetchState FROM fsnodes WHERE inodeId=1000"),
            std::to_string(static_cast<int>(FolderFetchState::Fetched)));
  open();
  EXPECT_EQ(f.ownIpc.count(metrics::FolderFetchTime), 1);
}

TEST_F(BaseLocalDataManagerTest, DeletingAFileSendsTheEventAndDropsItsRows) {
  const FSFolderPtr docs = f.storedFolder(f.root(), "Docs");
  const FSFilePtr file = f.storedFile(docs, "gone.txt");
  f.takeQueued();
  {
    // deleteNodeImpl runs here inside a unit of work opened by the caller. Without the commit the
    // destructor would take the deletion back, and the checks below would find the file in place.
    TransactionsOnThread transactions(*f.database);
    f.manager.deleteNodeImpl(file, std::string("Finder"));
    transactions.commit();
  }
  EXPECT_TRUE(file->isDeleted());
  EXPECT_EQ(at("/Docs/gone.txt"), nullptr);
  EXPECT_EQ(rowsOf("fsnodes", *file), 0);
  EXPECT_EQ(rowsOf("cachefiles", *file), 0);
  EXPECT_EQ(f.takeQueued(), (QueuedOperations{{file->getInodeId(), FleOperationType::Delete}}));
}

TEST_F(BaseLocalDataManagerTest, AFolderMovedIntoAFilteredFolderBecomesIgnoredBottomUpAndBackTopDown) {
  const FSFolderPtr temporary = f.storedFolder(f.root(), ".TemporaryItems");
  const FSFolderPtr project = f.storedFolder(f.root(), "Project");
  const FSFolderPtr sub = f.storedFolder(project, "Sub");
  const FSFilePtr file = f.storedFile(sub, "plan.txt");
  f.takeQueued();

  rename("/Project", "/.TemporaryItems/Project");
  // Children come before their folder on the way out, and the folder before its children on the
  // way back, so no event concerns a child whose folder is already gone or not yet there.
  EXPECT_EQ(f.takeQueued(), (QueuedOperations{{file->getInodeId(), FleOperationType::BecameIgnored},
                                              {sub->getInodeId(), FleOperationType::BecameIgnored},
                                              {project->getInodeId(), FleOperationType::BecameIgnored}}));

  rename("/.TemporaryItems/Project", "/Project");
  EXPECT_EQ(f.takeQueued(), (QueuedOperations{{project->getInodeId(), FleOperationType::BecameNotIgnored},
                                              {sub->getInodeId(), FleOperationType::BecameNotIgnored},
                                              {file->getInodeId(), FleOperationType::BecameNotIgnored}}));
  // The same node object is found again at the old path: becoming ignored and back does not
  // replace nodes.
  EXPECT_EQ(at("/Project/Sub/plan.txt"), file);
}

TEST_F(BaseLocalDataManagerTest, AFailingUnitOfWorkLeavesTreeRowsAndEventsAsTheyWere) {
  const FSFolderPtr docs = f.storedFolder(f.root(), "Docs");
  const FSFilePtr file = f.storedFile(docs, "a.txt");
  f.takeQueued();
  {
    // The rename's own unit nests in this one, so its success is provisional until the outer unit
    // commits.
    TransactionsOnThread outer(*f.database);
    rename("/Docs/a.txt", "/b.txt");
    // Inside the outer unit the tree already shows the move; the checks after the block show that
    // it is undone.
    EXPECT_EQ(at("/b.txt"), file);
    // The outer unit ends without commit.
  }
  EXPECT_EQ(at("/Docs/a.txt"), file);
  EXPECT_EQ(storedName(*file), "a.txt");
  EXPECT_TRUE(f.ownIpc.events.empty());
}

TEST_F(BaseLocalDataManagerTest, AMoveTakesTheOfflineMarkOfItsNewFolderAndARenameDoesNot) {
  const FSFolderPtr offline = f.storedFolder(f.root(), "Offline");
  offline->setMarkForOffline(true);
  const FSFilePtr moved = f.storedFile(f.root(), "moved.txt");
  // Lies in the marked folder without carrying the mark itself, so a rename that copied the
  // folder's mark would show up below.
  const FSFilePtr renamed = f.storedFile(offline, "renamed.txt");
  rename("/moved.txt", "/Offline/moved.txt");
  rename("/Offline/renamed.txt", "/Offline/other.txt");
  EXPECT_TRUE(moved->getMarkForOffline());
  EXPECT_FALSE(renamed->getMarkForOffline());
}

TEST_F(BaseLocalDataManagerTest, OpeningAFolderInsideAFilteredFolderFetchesNothingButCountsAsUse) {
  f.storedFolder(f.root(), ".TemporaryItems");
  const FSFolderPtr inside =
      f.storedFolder(f.tree->getFolder(boost::filesystem::path("/.TemporaryItems")), "In");
  // Moves the clock away from the time of the set-up, so that a last-used time equal to now can
  // only come from the call under test.
  f.clock.advance(boost::chrono::seconds(100));
  EXPECT_EQ(f.manager.tryOpenDirectoryImpl(inside, FolderFetcher::getTarnelFolderFetchAdditionalData(),
                                           std::chrono::milliseconds(0), f.lock),
            FolderFetchOutcome::Filtered);
  EXPECT_EQ(inside->getLastUsedTime(), secondsAt(f.clock.now()));
  EXPECT_FALSE(inside->wasFetched());
}

TEST_F(BaseLocalDataManagerTest, MountingStartsTheRootsFetchAndTheFolderPruner) {
  // The mount call is made without the engine lock, which is taken back before the tree is read.
  f.lock.unlock();
  f.manager.fileSystemMounted(TarnelInfo());
  f.lock.lock();
  EXPECT_EQ(f.pruner.starts, 1);
  // Opening a folder updates its last-used time, so this value shows that the root was opened.
  EXPECT_EQ(f.root()->getLastUsedTime(), secondsAt(f.clock.now()));
}

TEST_F(BaseLocalDataManagerTest, AFolderHoldingContentNotLocalMayNotMoveWhereItWouldBeIgnored) {
  f.storedFolder(f.root(), ".TemporaryItems");
  const FSFolderPtr project = f.storedFolder(f.root(), "Project");
  // Has a size of 100 but no local contents, which is what makes the move into the filtered folder
  // unacceptable.
  const FSFilePtr remote = f.emptyFile(project, "remote.bin", 100);
  f.store(remote);
  try {
    f.manager.downloadFileIfNeededForRename(*project, "/Project", "/.TemporaryItems/Project", f.lock);
    ADD_FAILURE() << "the move was allowed";
  } catch (const InvalidMoveMakesUncachedFileIgnorableException& e) {
    const boost::filesystem::path* path = boost::get_error_info<exceptionPathObject>(e);
    ASSERT_NE(path, nullptr);
    // The exception names the folder being moved, not the file inside that stands in the way.
    EXPECT_EQ(*path, boost::filesystem::path("/Project"));
  }
  // Elsewhere the contents need not be local.
  f.manager.downloadFileIfNeededForRename(*project, "/Project", "/Elsewhere", f.lock);
  // The call checks and does not rename, so the file is still found under its old path even after
  // the allowed case.
  EXPECT_EQ(at("/Project/remote.bin"), remote);
}

TEST_F(BaseLocalDataManagerTest, NodeInfoGivesTheCachesSizeForAFileAndAFixedSizeForAFolder) {
  const FSFolderPtr docs = f.storedFolder(f.root(), "Docs");
  const FSFilePtr file = f.storedFile(docs, "a.txt", "123456");
  const MacNodeInfo fileInfo = f.manager.getNodeInfo(file);
  EXPECT_EQ(fileInfo.inodeId, file->getInodeId().get());
  EXPECT_TRUE(fileInfo.isFile);
  // The contents "123456" are 6 bytes long.
  EXPECT_EQ(fileInfo.size, 6u);
  const MacNodeInfo folderInfo = f.manager.getNodeInfo(docs);
  EXPECT_TRUE(folderInfo.isFolder);
  // The folder's size is the constant 4096 and does not depend on the 6-byte file inside.
  EXPECT_EQ(folderInfo.size, 4096u);
}

}  // namespace
}  // namespace kiv
