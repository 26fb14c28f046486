// Detach, prune and the item queries of the sync application's receiver, over a real
// tarnelfs.db: the rows are read back from the database file.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "SyncToTarnel.h"
#include "shared/IPC/ipctransport.h"
#include "tarnel/database/databasetestsupport.h"
#include "tarnel/ipc/engineipcmanager.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsnode/fmtnode.h"
#include "tarnel_constants.h"

namespace kiv {
namespace {

class EngineIpcReceiverDetachTest : public ::testing::Test, protected test::FpeEngineIpcReceiverFixture {
 protected:
  EngineIpcReceiverDetachTest() { buildEngine(); }

  std::string value(const std::string& sql) { return dbtest::scalar(database->connection(), sql); }
  // The name may be any SQL expression over the row: the tests pass "COUNT(*)" to ask whether the
  // node still has one, which answers "1" or "0".
  std::string column(const std::string& name, const FSNodePtr& node) {
    return value("SELECT " + name +
                 " FROM fsnodes WHERE inodeId=" + std::to_string(node->getInodeId().get()));
  }
  // Compares the node itself and not just its inode, so another node that had taken over the
  // number would count as gone. A lookup of an unknown inode throws, which is turned into false
  // here.
  bool inTree(const FSNodePtr& node) {
    CheckableMutexLock lock(engineMutex);
    try {
      return tree->getNode(node->getInodeId()) == node;
    } catch (const NodeNotFoundException&) {
      return false;
    }
  }
  static std::int64_t idOf(const FSNodePtr& node) { return node->getInodeId().toIpc(); }

  // The folder's last-used time becomes `seconds`; returns it as the pruner's marker.
  std::int64_t useAt(const FSFolderPtr& folder, std::int64_t seconds) {
    // pruneItem compares the marker with this time for equality, so the returned value is accepted
    // only until the folder's last-used time changes.
    CheckableMutexLock lock(engineMutex);
    folder->setLastUsedTime(FSTimePoint(std::chrono::seconds(seconds)));
    return seconds;
  }
};

TEST_F(EngineIpcReceiverDetachTest, PruneRemovesAnUnusedItemOfTheNamedFolderAndReportsItsHiddenFlag) {
  const FSFolderPtr folder = extension().addFolder("old");
  const FSFilePtr plain = extension().addFile("a.txt", folder);
  const FSFilePtr hidden = extension().addFile("b.txt", folder);
  {
    CheckableMutexLock lock(engineMutex);
    hidden->setFSHidden(true);
  }
  // The marker belongs to the parent folder, not to the files that are pruned.
  const std::int64_t marker = useAt(folder, 1700000000);

  // Both prunes use the same marker. The second would be refused if removing the first file had
  // counted as a use of the folder.
  for (const auto& [file, wasHidden] : {std::pair{plain, false}, std::pair{hidden, true}}) {
    SCOPED_TRACE(file->getName().string());
    PruneResult result;
    engine().pruneItem(result, idOf(file), marker, idOf(folder));
    EXPECT_EQ(result.wasHiddenItem, wasHidden);
    // The item has to be gone from all three places: the tree, its node row and its cache row.
    EXPECT_FALSE(inTree(file));
    EXPECT_EQ(value("SELECT COUNT(*) FROM fsnodes WHERE inodeId=" + std::to_string(file->getInodeId().get())),
              "0");
    EXPECT_EQ(
        value("SELECT COUNT(*) FROM cachefiles WHERE inodeId=" + std::to_string(file->getInodeId().get())),
        "0");
  }
  EXPECT_EQ(
      logs.count("itemInodeId: " + std::to_string(idOf(hidden)) + " was marked hidden and will be pruned"),
      1);
  // A prune is not the user's deletion: no file-level event.
  EXPECT_EQ(value("SELECT COUNT(*) FROM fles"), "0");
}

TEST_F(EngineIpcReceiverDetachTest, PruneRefusalsLeaveTheItemAndItsFolderAsTheyAre) {
  const FSFolderPtr folder = extension().addFolder("old");
  const FSFolderPtr elsewhere = extension().addFolder("elsewhere");
  const FSFilePtr file = extension().addFile("a.txt", folder);
  const FSFolderPtr full = extension().addFolder("full", folder);
  extension().addFile("inside.txt", full);
  const std::int64_t marker = useAt(folder, 1700000000);
  const FSNodePtr root = tree->getFileTree().getRootFolder();

  struct Case {
    const char* name;
    FSNodePtr item;
    std::int64_t marker;
    std::int64_t parent;
    FSErrorCode::type code;
  };
  // marker - 60 is 1699999940, a minute before the folder's last use, so the folder counts as used
  // since. The root fails the parent test because it has no parent at all. The folder with
  // children passes both tests and is refused only by the deletion itself.
  const Case cases[] = {
      {"used since", file, marker - 60, idOf(folder), FSErrorCode::PRUNE_MARKER_NOT_VALID},
      // The parent test comes first, also when the marker is wrong too.
      {"moved away", file, marker - 60, idOf(elsewhere), FSErrorCode::PRUNE_PARENT_NOT_VALID},
      {"root", root, marker, idOf(folder), FSErrorCode::PRUNE_PARENT_NOT_VALID},
      {"folder with children", full, marker, idOf(folder), FSErrorCode::NOT_EMPTY},
      {"unknown inode", nullptr, marker, idOf(folder), FSErrorCode::ITEM_DOESNT_EXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PruneResult result;
    // A case without an item stands for an inode that belongs to nobody.
    const std::int64_t id = c.item ? idOf(c.item) : 987654;
    EXPECT_EQ(test::fsErrorCodeOf([&] { engine().pruneItem(result, id, c.marker, c.parent); }), c.code);
    if (c.item) {
      EXPECT_TRUE(inTree(c.item));
    }
    // The root has no row of its own.
    if (c.item && c.item != root) {
      EXPECT_EQ(column("COUNT(*)", c.item), "1");
    }
  }
  CheckableMutexLock lock(engineMutex);
  // A pruned folder that keeps children is not detached: the pruner comes back to it.
  EXPECT_EQ(full->getFetchState(), FolderFetchState::Fetched);
  EXPECT_EQ(file->getParent(), folder);
  // Only the first case gets this far with a wrong marker; "moved away" has one too but stops at
  // the parent test.
  EXPECT_EQ(logs.count("Prune item has been used since pruneFolder call. New last used time: "), 1);
  // The log names the parent the item really has, not the one asked for. The root's refusal logs
  // the same text with no number after it, so it is not counted here.
  EXPECT_EQ(
      logs.count("Prune item parent is not same anymore. parentInodeId: " + std::to_string(idOf(folder))), 1);
}

TEST_F(EngineIpcReceiverDetachTest, DetachKeepsTheChildrenAndStoresTheDetachedState) {
  const FSFolderPtr folder = extension().addFolder("docs");
  const FSFilePtr child = extension().addFile("a.txt", folder);

  engine().detachFolder(idOf(folder));

  {
    CheckableMutexLock lock(engineMutex);
    EXPECT_EQ(folder->getFetchState(), FolderFetchState::Detached);
    // A detached folder is in between: its children can still be used, yet it does not count as
    // fetched.
    EXPECT_TRUE(folder->areChildrenNodesReady());
    EXPECT_FALSE(folder->wasFetched());
    EXPECT_EQ(folder->getChild("a.txt"), child);
  }
  // The state is stored as a number, 2 for Detached; a fetched folder has 1.
  EXPECT_EQ(column("folderFetchState", folder), "2");
  EXPECT_EQ(column("COUNT(*)", child), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM fles"), "0");
}

TEST_F(EngineIpcReceiverDetachTest, DetachOfAGoneInodeOrAFileChangesNothingAndIsLogged) {
  const FSFilePtr file = extension().addFile("a.txt");

  // Returns without an exception, because a folder that is already gone needs no detaching.
  engine().detachFolder(987654);
  EXPECT_EQ(logs.count("folder with inode id 987654 was removed, no detach necessary"), 1);

  // One-way: the sync application never sees the refusal, the log does.
  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().detachFolder(idOf(file)); }), FSErrorCode::NOT_A_FOLDER);
  EXPECT_EQ(logs.count("throwing FSException with code:NOT_A_FOLDER"), 1);
  EXPECT_TRUE(inTree(file));
}

TEST_F(EngineIpcReceiverDetachTest, DetachThatCannotBeStoredKeepsTheFetchState) {
  const FSFolderPtr fetched = extension().addFolder("fetched");
  const FSFolderPtr unfetched = extension().addFolder("unfetched", nullptr, false);
  // Made after both folders have their rows. From here on the changed state cannot be written, so
  // the unit of work ends without a commit.
  dbtest::execScript(
      database->connection(),
      "CREATE TRIGGER refuse BEFORE UPDATE ON fsnodes BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  // The two states are put back along different branches: a fetched folder through setFetched, an
  // unfetched one through ensureNotFetchedState.
  for (const auto& [folder, state] :
       {std::pair{fetched, FolderFetchState::Fetched}, std::pair{unfetched, FolderFetchState::NotFetched}}) {
    EXPECT_ANY_THROW(engine().detachFolder(idOf(folder)));
    CheckableMutexLock lock(engineMutex);
    EXPECT_EQ(folder->getFetchState(), state);
  }
  // The refused update left the row as it was, so memory and database agree again.
  EXPECT_EQ(column("folderFetchState", fetched), "1");
  dbtest::execScript(database->connection(), "DROP TRIGGER refuse;");
}

TEST_F(EngineIpcReceiverDetachTest, PathAndAncestorsFollowTheParents) {
  const FSFolderPtr a = extension().addFolder("a");
  const FSFolderPtr b = extension().addFolder("b", a);
  const FSFilePtr file = extension().addFile("c.txt", b);

  std::string path;
  engine().getPathByInode(path, 2);
  EXPECT_EQ(path, "/");
  engine().getPathByInode(path, idOf(file));
  EXPECT_EQ(path, "/a/b/c.txt");

  std::vector<std::int64_t> ancestors;
  engine().getAncestorInodesByInode(ancestors, idOf(file));
  // The nearest parent comes first and the root last; the item itself is not in the list.
  EXPECT_EQ(ancestors, (std::vector<std::int64_t>{idOf(b), idOf(a), 2}));
  // The vector still holds three inodes from the call before, so an empty result shows that the
  // answer replaces the old contents.
  engine().getAncestorInodesByInode(ancestors, 2);
  EXPECT_TRUE(ancestors.empty());

  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().getPathByInode(path, 987654); }),
            FSErrorCode::ITEM_DOESNT_EXIST);
  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().getAncestorInodesByInode(ancestors, 987654); }),
            FSErrorCode::ITEM_DOESNT_EXIST);
}

TEST_F(EngineIpcReceiverDetachTest, ChildByNameIgnoresLetterCase) {
  const FSFolderPtr folder = extension().addFolder("docs");
  const FSFilePtr file = extension().addFile("Report.pdf", folder);

  NodeMetadata metadata;
  engine().getItemMetadataByParentInodeAndName(metadata, idOf(folder), "report.PDF");
  EXPECT_EQ(metadata.inodeId, idOf(file));
  // The answer carries the stored spelling, not the one used in the question.
  EXPECT_EQ(metadata.name, "Report.pdf");
  EXPECT_EQ(test::fsErrorCodeOf(
                [&] { engine().getItemMetadataByParentInodeAndName(metadata, idOf(folder), "other.pdf"); }),
            FSErrorCode::ITEM_DOESNT_EXIST);
  // A file as the parent is told apart from a missing child, even though it cannot have a child
  // called "x" either.
  EXPECT_EQ(
      test::fsErrorCodeOf([&] { engine().getItemMetadataByParentInodeAndName(metadata, idOf(file), "x"); }),
      FSErrorCode::NOT_A_FOLDER);
}

// A large folder's answer is built in batches whose records are built over again once sent: each
// record is the one built for its child alone.
TEST_F(EngineIpcReceiverDetachTest, ALargeListingOverTheChannelHoldsEachChildsOwnRecord) {
  kiv::test::ScopedHome home;
  const FSFolderPtr folder = extension().addFolder("big");
  // The remainders vary name length, kind and flags from child to child, so a value left over in a
  // reused record would show. For example, 10 is a folder marked for offline with a short name,
  // while 18 is a file with a long name that is neither hidden nor mutable.
  for (int i = 0; i < 4500; ++i) {
    const std::string name = (i % 9 == 0 ? "a much longer name of child " : "c ") + std::to_string(i) +
                             (i % 13 == 0 ? ".tmp" : ".txt");
    if (i % 5 == 0) {
      const FSFolderPtr child = extension().addFolder(name, folder);
      if (i % 10 == 0) {
        CheckableMutexLock lock(engineMutex);
        child->setMarkForOffline(true);
      }
    } else {
      const FSFilePtr child = extension().addFile(name, folder);
      CheckableMutexLock lock(engineMutex);
      child->setFSHidden(i % 7 == 0);
      child->setMutability(i % 3 != 0);
    }
  }
  extension().addFile(".DS_Store", folder);
  // The direct call fills a plain vector without the channel and serves as the reference for what
  // the client receives.
  std::vector<NodeMetadata> alone;
  engine().getAllSyncableChildItemMetadatasByParentInode(alone, idOf(folder));
  // The temporary files are left out; more than enough are left to be sent while they are built.
  ASSERT_GT(alone.size(), 4096U);
  // 347 of the 4500 numbers are multiples of 13 and give a .tmp name; with all of them left out,
  // 4153 children remain, which lies between the two bounds.
  ASSERT_LT(alone.size(), 4500U);

  // Serves the same receiver that was just called directly, so a difference in the answers can
  // only arise on the way through the channel.
  EngineIpcManager manager(ipcSender, engineParts->receiver, "Large", exitSignal, engineMutex);
  manager.startServer();
  // The client derives the pipe's name from the same "Large" the manager was given; the two have
  // to match for the connection to be made.
  ipc::ClientChannel channel = ipc::createClient(
      EngineIpcManager::getFullPipeName("Large", g_tarnel_constants.SyncToTarnelPipeName), ipc::kConnectTimeoutMs,
      ipc::kEngineReadLimits);
  channel.transport->open();
  SyncToTarnelClient client(channel.protocol);
  // The second round uses the same connection, so records left from the first answer would show up
  // in it.
  for (int round = 0; round < 2; ++round) {
    std::vector<NodeMetadata> listed;
    client.getAllSyncableChildItemMetadatasByParentInode(listed, idOf(folder));
    // Stops the test on a different length, as the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(listed.size(), alone.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      ASSERT_EQ(listed[i], alone[i]) << i;
    }
  }
  channel.transport->close();
}

TEST_F(EngineIpcReceiverDetachTest, SyncableChildrenLeaveOutIgnorableNamesAndCarryHiddenAndOffline) {
  const FSFolderPtr folder = extension().addFolder("docs");
  const FSFilePtr plain = extension().addFile("a.txt", folder);
  const FSFilePtr hidden = extension().addFile("b.txt", folder);
  extension().addFile(".DS_Store", folder);
  const FSFolderPtr offline = extension().addFolder("c", folder);
  // Lies one level deeper and must not appear, since the query covers direct children only.
  extension().addFile("grandchild.txt", offline);
  const FSFolderPtr unfetched = extension().addFolder("never", nullptr, false);
  {
    CheckableMutexLock lock(engineMutex);
    hidden->setFSHidden(true);
    offline->setMarkForOffline(true);
  }

  std::vector<NodeMetadata> children;
  engine().getAllSyncableChildItemMetadatasByParentInode(children, idOf(folder));
  // The folder has four direct children, and .DS_Store is the one left out. An assertion is used
  // because the lines below index the list.
  ASSERT_EQ(children.size(), 3U);
  EXPECT_EQ(children[0].inodeId, idOf(plain));
  EXPECT_FALSE(children[0].isHidden);
  EXPECT_FALSE(children[0].isMarkedForOffline);
  EXPECT_EQ(children[1].inodeId, idOf(hidden));
  EXPECT_TRUE(children[1].isHidden);
  EXPECT_EQ(children[2].inodeId, idOf(offline));
  EXPECT_TRUE(children[2].isMarkedForOffline);

  // A detached folder still answers its children.
  engine().detachFolder(idOf(folder));
  // The vector already holds three records, so finding three again also shows that they were
  // replaced and not added to.
  engine().getAllSyncableChildItemMetadatasByParentInode(children, idOf(folder));
  EXPECT_EQ(children.size(), 3U);

  // An unfetched folder gets an error and not an empty list, which could be taken for a folder
  // known to have no children.
  EXPECT_EQ(test::fsErrorCodeOf(
                [&] { engine().getAllSyncableChildItemMetadatasByParentInode(children, idOf(unfetched)); }),
            FSErrorCode::FOLDER_NOT_FETCHED);
  EXPECT_EQ(test::fsErrorCodeOf(
                [&] { engine().getAllSyncableChildItemMetadatasByParentInode(children, idOf(plain)); }),
            FSErrorCode::NOT_A_FOLDER);
}

TEST_F(EngineIpcReceiverDetachTest, MarkForOfflineAndFileId) {
  const FSFolderPtr folder = extension().addFolder("docs");
  {
    CheckableMutexLock lock(engineMutex);
    folder->setMarkForOffline(true);
  }
  EXPECT_TRUE(engine().getMarkForOffline(idOf(folder)));
  // The root is the parent of the marked folder: a mark does not spread upwards.
  EXPECT_FALSE(engine().getMarkForOffline(2));
  // Unlike the path and metadata queries, this one answers false for an unknown inode and does not
  // throw.
  EXPECT_FALSE(engine().getMarkForOffline(987654));
  // The folder exists, so the refusal concerns the call itself and not the inode.
  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().getFileId(idOf(folder)); }), FSErrorCode::NOT_IMPLEMENTED);
}

}  // namespace
}  // namespace kiv
