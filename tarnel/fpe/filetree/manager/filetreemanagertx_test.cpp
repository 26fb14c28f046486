// The file-tree change records: each change is visible at once, undone by a rollback in the reverse
// order, and kept by a commit.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "tarnel/fpe/filetree/filetreemanagersetfsnodemetadatatx/basefiletreemanagersetfsnodemetadatatx.h"
#include "tarnel/fpe/filetree/filetreemanagersetfsnodemetadatatx/filetreemanagersetfsfpenodemetadatatx.h"
#include "tarnel/fpe/filetree/filetreemanagersetfsnodemetadatatx/fpefiletreemanagersetfsnodemetadatatx.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/filetree/manager/filetreemanageraddtx.h"
#include "tarnel/fpe/filetree/manager/filetreemanagerdeletetx.h"
#include "tarnel/fpe/filetree/manager/filetreemanagerrenametx.h"
#include "tarnel/fpe/filetree/manager/filetreemanagertxexception.h"
#include "tarnel/fpe/manager/treedatabasetestsupport.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/incrementfsnodeattributetx.h"
#include "tarnel/model/filetree/nodeflagtx.h"
#include "tarnel/model/filetree/nodename.h"

namespace kiv {
namespace {

using test::secondsAt;

// Their commit runs after the database has committed: it must not fail.
static_assert(noexcept(std::declval<FileTreeManagerAddTx&>().commit()));
static_assert(noexcept(std::declval<FileTreeManagerDeleteTx&>().commit()));
static_assert(noexcept(std::declval<FileTreeManagerRenameTx&>().commit()));
static_assert(noexcept(std::declval<BaseFileTreeManagerSetFSNodeMetadataTx&>().commit()));
static_assert(noexcept(std::declval<FileTreeManagerSetFSFpeNodeMetadataTx&>().commit()));
static_assert(noexcept(std::declval<IncrementFSNodeAttributeTx&>().commit()));
static_assert(noexcept(std::declval<SetConflictCopyTx&>().commit()));
static_assert(noexcept(std::declval<SetIsLastRenameOrMoveRemoteTx&>().commit()));

// Gives each test its own database and tree, and a helper that runs a change inside one unit of
// work. The tests make their starting nodes directly on the manager, outside a unit, so a rollback
// takes back only what the records did.
class FileTreeManagerTxTest : public ::testing::Test {
 protected:
  // One unit of work, committed or (by default) rolled back.
  void unit(const std::function<void()>& change, bool commit = false) {
    // Must be alive while `change` runs, because the records are added to the unit on this thread.
    // Leaving the function without a commit destroys it, and that is the rollback.
    TransactionsOnThread transactions(db.database);
    change();
    if (commit) {
      transactions.commit();
    }
  }

  // The node found at `path`, or null.
  FSNodePtr at(const std::string& path) { return db.manager->maybeGetNode(boost::filesystem::path(path)); }

  // Declared before `tree`, whose reference is initialised from it.
  test::TreeDatabase db;
  FileTreeManager& tree = *db.manager;
};

TEST_F(FileTreeManagerTxTest, RollingBackAnOverwriteGivesBothNodesBack) {
  const FSFolderPtr folder = tree.addFolder(db.root(), "docs", {});
  const FSFilePtr source = tree.addFile(folder, "a.txt", {});
  const FSFilePtr target = tree.addFile(folder, "b.txt", {});
  unit([&] {
    auto& tx = TransactionsOnThread::add<FileTreeManagerRenameTx>(tree);
    // True because both files are in docs, so the source only changes its name.
    EXPECT_TRUE(tx.overwrite(source, target));
    EXPECT_EQ(at("/docs/b.txt"), source);
    EXPECT_TRUE(target->isDeleted());
    // The target is gone from the lookup by inode id as well as from its path.
    EXPECT_FALSE(tree.exists(target->getInodeId()));
  });
  EXPECT_EQ(at("/docs/a.txt"), source);
  EXPECT_EQ(at("/docs/b.txt"), target);
  EXPECT_FALSE(target->isDeleted());
  EXPECT_EQ(tree.getNode(target->getInodeId()), target);
  EXPECT_EQ(tree.getNode(source->getInodeId()), source);
  // Two children again: the rollback neither lost a node nor linked one twice.
  EXPECT_EQ(folder->getChildrenCount(), 2u);
}

TEST_F(FileTreeManagerTxTest, CommittedOverwriteKeepsTheSourceUnderTheTargetsName) {
  const FSFilePtr source = tree.addFile(db.root(), "a.txt", {});
  const FSFilePtr target = tree.addFile(db.root(), "b.txt", {});
  // The trailing true makes the helper commit, so the record has nothing left to undo when it is
  // destroyed.
  unit([&] { TransactionsOnThread::add<FileTreeManagerRenameTx>(tree).overwrite(source, target); }, true);
  EXPECT_EQ(at("/b.txt"), source);
  EXPECT_EQ(at("/a.txt"), nullptr);
  EXPECT_TRUE(target->isDeleted());
}

TEST_F(FileTreeManagerTxTest, RollingBackAFolderMoveTakesItsChildrenBack) {
  const FSFolderPtr from = tree.addFolder(db.root(), "from", {});
  const FSFolderPtr to = tree.addFolder(db.root(), "to", {});
  const FSFolderPtr moved = tree.addFolder(from, "moved", {});
  const FSFilePtr child = tree.addFile(moved, "child.txt", {});
  unit([&] {
    // False because the folder changes; the name changes in the same call.
    EXPECT_FALSE(TransactionsOnThread::add<FileTreeManagerRenameTx>(tree).rename(moved, to, "renamed"));
    // The child is not renamed itself. It is found below the new path because it stays linked to
    // the folder that moved.
    EXPECT_EQ(at("/to/renamed/child.txt"), child);
  });
  EXPECT_EQ(at("/from/moved"), moved);
  EXPECT_EQ(at("/from/moved/child.txt"), child);
  EXPECT_EQ(at("/to/renamed"), nullptr);
}

TEST_F(FileTreeManagerTxTest, ASecondRenameOnOneRecordThrowsAndChangesNothing) {
  const FSFilePtr a = tree.addFile(db.root(), "a", {});
  const FSFilePtr b = tree.addFile(db.root(), "b", {});
  unit(
      [&] {
        // The reference is kept so that the later calls reach this same record; another add would
        // make a new one that is free.
        auto& tx = TransactionsOnThread::add<FileTreeManagerRenameTx>(tree);
        EXPECT_TRUE(tx.rename(a, boost::filesystem::path("/a2")));
        EXPECT_THROW(tx.rename(b, boost::filesystem::path("/b2")), FileTreeManagerTxAlreadySetException);
        // Refused as well, even though its target is the node this record already holds.
        EXPECT_THROW(tx.overwrite(b, a), FileTreeManagerTxAlreadySetException);
        EXPECT_EQ(at("/b"), b);
        EXPECT_EQ(at("/a2"), a);
      },
      true);
  // The refused calls do not disturb the first rename, which the commit keeps.
  EXPECT_EQ(at("/a2"), a);
  EXPECT_EQ(at("/b"), b);
}

// A change the manager refuses leaves nothing to undo, and the tree as it was.
TEST_F(FileTreeManagerTxTest, ARefusedChangeRecordsNothing) {
  const FSFolderPtr outer = tree.addFolder(db.root(), "outer", {});
  const FSFolderPtr inner = tree.addFolder(outer, "inner", {});
  const FSFilePtr file = tree.addFile(db.root(), "f", {});
  unit([&] {
    auto& tx = TransactionsOnThread::add<FileTreeManagerRenameTx>(tree);
    // Putting outer in the place of inner would make it its own descendant. The manager has
    // already deleted inner when it refuses the move, so the record brings inner back before it
    // rethrows. The next two checks run inside the unit and therefore see that repair, not the
    // rollback.
    EXPECT_ANY_THROW(tx.overwrite(outer, inner));
    EXPECT_EQ(at("/outer/inner"), inner);
    EXPECT_FALSE(inner->isDeleted());
    EXPECT_THROW(tx.rename(file, boost::filesystem::path("/missing/f")), NodeNotFoundException);
    // The record is still free for a change.
    EXPECT_TRUE(tx.rename(file, boost::filesystem::path("/g")));
  });
  // Undoes the one rename that succeeded, from "/g" back to "/f".
  EXPECT_EQ(at("/f"), file);
  EXPECT_EQ(at("/outer/inner"), inner);
}

TEST_F(FileTreeManagerTxTest, AnAdditionIsDeletedOnRollbackAndKeptOnCommit) {
  // Declared outside the unit so that the deleted node can still be examined after the rollback.
  FSFilePtr rolledBack;
  unit([&] {
    rolledBack = TransactionsOnThread::add<FileTreeManagerAddTx>(tree).addFile(db.root(), "x", {});
  });
  EXPECT_TRUE(rolledBack->isDeleted());
  EXPECT_FALSE(tree.exists(rolledBack->getInodeId()));
  EXPECT_EQ(at("/x"), nullptr);

  FSFolderPtr kept;
  unit([&] { kept = TransactionsOnThread::add<FileTreeManagerAddTx>(tree).addFolder(db.root(), "y", {}); },
       true);
  EXPECT_EQ(at("/y"), kept);
  EXPECT_FALSE(kept->isDeleted());
}

TEST_F(FileTreeManagerTxTest, ASecondAdditionOnOneRecordThrows) {
  unit([&] {
    auto& tx = TransactionsOnThread::add<FileTreeManagerAddTx>(tree);
    tx.addFile(db.root(), "x", {});
    // The record refuses before it calls the manager, so "y" does not appear even for a moment.
    EXPECT_THROW(tx.addFile(db.root(), "y", {}), FileTreeManagerTxAlreadySetException);
    EXPECT_EQ(at("/y"), nullptr);
  });
}

TEST_F(FileTreeManagerTxTest, ADeletionComesBackUnderItsFormerParent) {
  const FSFolderPtr folder = tree.addFolder(db.root(), "f", {});
  const FSFilePtr file = tree.addFile(folder, "x", {});
  unit([&] {
    // Only the folder is recorded. Its file stays linked to it, which is why "/f/x" resolves again
    // after the rollback without a record of its own.
    TransactionsOnThread::add<FileTreeManagerDeleteTx>(tree).deleteNode(folder);
    EXPECT_EQ(at("/f"), nullptr);
  });
  EXPECT_EQ(at("/f"), folder);
  EXPECT_EQ(at("/f/x"), file);
  EXPECT_FALSE(folder->isDeleted());

  // The same record type with a commit: the file stays deleted after the unit ends.
  unit([&] { TransactionsOnThread::add<FileTreeManagerDeleteTx>(tree).deleteNode(file); }, true);
  EXPECT_TRUE(file->isDeleted());
  EXPECT_EQ(at("/f/x"), nullptr);
}

TEST_F(FileTreeManagerTxTest, DeletingTheRootIsRefusedBeforeAnythingChanges) {
  unit([&] {
    // The root has no parent to be restored under, so the record throws before it calls the
    // manager and has nothing to undo afterwards.
    EXPECT_THROW(TransactionsOnThread::add<FileTreeManagerDeleteTx>(tree).deleteNode(db.root()),
                 NodeNotFoundException);
  });
  EXPECT_FALSE(db.root()->isDeleted());
  EXPECT_TRUE(tree.exists(FileTree::getRootFolderInodeId()));
}

// Names that would name another item, or differ on disk from the tree, never enter it.
TEST_F(FileTreeManagerTxTest, InvalidNamesAreRefusedWhereTheyEnterTheTree) {
  const FSFilePtr file = tree.addFile(db.root(), "f", {});
  // The name with a NUL passes its length, 3, because a string built from the literal alone would
  // stop after "a", which is a valid name. The last two names are not valid UTF-8.
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\0b", 3),
        std::string("caf\xe9"), std::string("\xed\xa0\x80")}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(isValidNodeName(name));
    // Adding and renaming are checked separately, since both bring a new name into the tree. Each
    // uses a fresh record, and both are refused.
    unit([&] {
      EXPECT_THROW(TransactionsOnThread::add<FileTreeManagerAddTx>(tree).addFile(db.root(), name, {}),
                   InvalidNodeNameException);
      EXPECT_THROW(TransactionsOnThread::add<FileTreeManagerRenameTx>(tree).rename(file, db.root(), name),
                   InvalidNodeNameException);
    });
    EXPECT_EQ(at("/f"), file);
  }
  // The root and "f": none of the seven refused additions left a node behind.
  EXPECT_EQ(tree.getTotalNodes(), 2u);
  // Dots are refused only when they make up the whole name "." or "..", and a backslash is an
  // ordinary character in a name.
  for (const char* name : {"a", "...", ".hidden", "x..y", "日本語", "a\\b"}) {
    EXPECT_TRUE(isValidNodeName(name)) << name;
  }
}

TEST_F(FileTreeManagerTxTest, IncrementRestoresOnlyTheMaskedAttributes) {
  const FSFilePtr file = tree.addFile(db.root(), "f", {});
  file->setSyncAnchor(7);
  file->setContentVersion(3);
  file->setMetadataVersion(9);
  unit([&] {
    // The argument is a bit mask. 5 is 1 + 4 and moves the sync anchor from 7 to 8 and the
    // metadata version from 9 to 10; the content version belongs to bit 2 and stays at 3.
    TransactionsOnThread::add<IncrementFSNodeAttributeTx>(*file, 5u).increment();
    EXPECT_EQ(file->getSyncAnchor(), 8u);
    EXPECT_EQ(file->getContentVersion(), 3u);
    EXPECT_EQ(file->getMetadataVersion(), 10u);
    // Content version changed outside the record stays as it is.
    file->setContentVersion(4);
  });
  EXPECT_EQ(file->getSyncAnchor(), 7u);
  EXPECT_EQ(file->getMetadataVersion(), 9u);
  // Still 4: putting back all three values would have overwritten this with the earlier 3.
  EXPECT_EQ(file->getContentVersion(), 4u);

  // 6 is 2 + 4, so the content version goes from 4 to 14 and the metadata version from 9 to 19,
  // while the sync anchor is left alone.
  unit([&] { TransactionsOnThread::add<IncrementFSNodeAttributeTx>(*file, 6u).incrementByStep(10); }, true);
  EXPECT_EQ(file->getContentVersion(), 14u);
  EXPECT_EQ(file->getMetadataVersion(), 19u);
  EXPECT_EQ(file->getSyncAnchor(), 7u);
}

TEST_F(FileTreeManagerTxTest, FlagRecordsSetAtOnceAndPutTheOldValueBack) {
  const FSFilePtr file = tree.addFile(db.root(), "f", {});
  unit([&] {
    // Constructing the record already sets the flag; no further call is needed.
    TransactionsOnThread::add<SetConflictCopyTx>(*file, true);
    TransactionsOnThread::add<SetIsPackageNodeTx>(*file, true);
    // This flag is true on the new file, so false is the value that makes a change visible, and
    // the rollback must give true again.
    TransactionsOnThread::add<SetIsLastRenameOrMoveRemoteTx>(*file, false);
    EXPECT_TRUE(file->isConflictCopy());
    EXPECT_TRUE(file->getIsPackageNode());
    EXPECT_FALSE(file->getIsLastRenameOrMoveRemote());
  });
  EXPECT_FALSE(file->isConflictCopy());
  EXPECT_FALSE(file->getIsPackageNode());
  EXPECT_TRUE(file->getIsLastRenameOrMoveRemote());

  unit([&] { TransactionsOnThread::add<SetConflictCopyTx>(*file, true); }, true);
  EXPECT_TRUE(file->isConflictCopy());
}

TEST_F(FileTreeManagerTxTest, MetadataRollbackRestoresTimesHiddenFlagAndMutability) {
  const FSFilePtr file = tree.addFile(db.root(), "f", {});
  // Four different times, so that a rollback that mixed up two of the fields would be noticed.
  file->setCreatedAtTimestamp(secondsAt(100));
  file->setModifiedAtTimestamp(secondsAt(200));
  file->setAccessedAtTimestamp(secondsAt(300));
  file->setModifiedAtTimestampAtFlush(secondsAt(250));
  unit([&] {
    // Unlike the add, delete and rename records, this one accepts several changes as long as they
    // concern the same node.
    auto& tx = TransactionsOnThread::add<FpeFileTreeManagerSetFSNodeMetadataTx>();
    tx.setFSHidden(file, true);
    NodeMetadata metadata;
    metadata.createdAtTimestamp = 1000;
    metadata.modifiedAtTimestamp = 2000;
    // Locked is the opposite of mutable: true here makes getMutability answer false.
    metadata.isLocked = true;
    metadata.type = ItemType::MAC_PACKAGE;
    tx.setFileMetadata(file, metadata);
    EXPECT_EQ(file->getModifiedAtTimestamp(), secondsAt(2000));
    // Setting the modification time through the metadata also moves the flush time, here from 250
    // to 2000.
    EXPECT_EQ(file->getModifiedAtTimestampAtFlush(), secondsAt(2000));
    EXPECT_FALSE(file->getMutability());
    EXPECT_TRUE(file->getFSHidden());
    // Only the static setter of the File Provider record sets the package mark.
    EXPECT_FALSE(file->getIsPackageNode());
    // Added directly on the manager, so no record covers it. It only serves to show that the
    // record is bound to the first node it was used with.
    const FSFilePtr other = tree.addFile(db.root(), "g", {});
    EXPECT_THROW(tx.setFSHidden(other, true), FileTreeManagerTxAlreadySetException);
    EXPECT_FALSE(other->getFSHidden());
  });
  EXPECT_EQ(file->getCreatedAtTimestamp(), secondsAt(100));
  EXPECT_EQ(file->getModifiedAtTimestamp(), secondsAt(200));
  EXPECT_EQ(file->getAccessedAtTimestamp(), secondsAt(300));
  // The flush time returns to its own old value, 250, and not to the restored modification time of
  // 200.
  EXPECT_EQ(file->getModifiedAtTimestampAtFlush(), secondsAt(250));
  EXPECT_FALSE(file->getFSHidden());
  EXPECT_TRUE(file->getMutability());

  NodeMetadata package;
  package.type = ItemType::MAC_PACKAGE;
  // The static setter works without a unit and records nothing, so no rollback would take this
  // change back.
  FpeFileTreeManagerSetFSNodeMetadataTx::setFileMetadataNoTx(file, package);
  EXPECT_TRUE(file->getIsPackageNode());
}

TEST_F(FileTreeManagerTxTest, ModificationTimeAndItsRollbackAlsoSetAFilesFlushTime) {
  const FSFilePtr file = tree.addFile(db.root(), "f", {});
  file->setModifiedAtTimestamp(secondsAt(200));
  file->setModifiedAtTimestampAtFlush(secondsAt(150));
  unit([&] {
    auto& tx = TransactionsOnThread::add<FileTreeManagerSetFSFpeNodeMetadataTx>();
    // The first call moves the time from 200 to 500 and the second from 500 to 600. The second
    // call replaces the remembered time, so the record then holds 500.
    tx.setModifiedAtTimestamp(file, secondsAt(500));
    FpeNodeMetadata record;
    record.__set_modifiedAtTimestamp(600);
    tx.setModifiedAtTimestamp(file, record);
    EXPECT_EQ(file->getModifiedAtTimestamp(), secondsAt(600));
    // The file-level events report this time as the file's.
    EXPECT_EQ(file->getModifiedAtTimestampAtFlush(), secondsAt(600));
  });
  // The time from before the last call, as the modification and the flush time.
  EXPECT_EQ(file->getModifiedAtTimestamp(), secondsAt(500));
  // The flush time follows the restored modification time, so it becomes 500 and not the 150 it
  // started with.
  EXPECT_EQ(file->getModifiedAtTimestampAtFlush(), secondsAt(500));
}

}  // namespace
}  // namespace kiv
