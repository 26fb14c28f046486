// Item mutability, the calls the base receiver refuses, and the File Provider receiver's conflict
// copies and recoveries, over a real tarnelfs.db and real cache files.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesender.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"

namespace kiv {
namespace {

// The file-level events the sender queues, in order: the event's item (the new record's, else
// the one the sender names) and its kind.
struct RecordedFle {
  // Empty if the event carries no new record and the sender names no item either.
  std::optional<std::int64_t> inodeId;
  FleOperationType type;
  std::string newName;
};

// Runs the receiver on real cache files and records two outputs: the events queued for the sync
// application and the inodes signalled to the system. Many tests check that one of them stayed
// empty.
class FpeEngineIpcReceiverMutabilityTest : public ::testing::Test,
                                           protected test::FpeEngineIpcReceiverFixture {
 protected:
  FpeEngineIpcReceiverMutabilityTest() {
    buildEngine();
    // The system cache is known: the recoveries do not wait for it.
    CheckableMutexLock lock(engineMutex);
    cache->updateMaterializedItemsTracker({}, {}, true);
    // This suffix gives the conflict copy names expected below: "report (Sam).txt", then "report
    // (Sam 2).txt" if the first is taken.
    engine().setConflictCopyNameSuffix("Sam");
    connection = fleSender->listen(
        [this](const FileLevelEvent& event, const boost::optional<InodeId>& inodeId, FleOperationType type) {
          // The listener writes this list while tests read it, so both sides take flesMutex and
          // recordedFles() returns a copy.
          std::lock_guard<std::mutex> guard(flesMutex);
          std::optional<std::int64_t> item;
          if (event.__isset.newNode) {
            item = event.newNode.inodeId;
          } else if (inodeId) {
            item = inodeId->get();
          }
          fles.push_back({item, type, event.__isset.newNode ? event.newNode.name : std::string()});
        });
  }
  // A plain boost connection does not disconnect when destroyed. The listener uses members of this
  // class, which are gone before the fixture's sender is torn down, so it must be cut off first.
  ~FpeEngineIpcReceiverMutabilityTest() override { connection.disconnect(); }

  std::vector<RecordedFle> recordedFles() {
    std::lock_guard<std::mutex> guard(flesMutex);
    return fles;
  }
  std::vector<std::uint64_t> signalled() { return extension().domain->signalledInodes(); }

  std::uint64_t metadataVersion(const FSNodePtr& node) {
    CheckableMutexLock lock(engineMutex);
    return node->getMetadataVersion();
  }
  // Writes straight to the cache file and replaces what was there, without telling the cache about
  // an edit.
  void writeCachedContents(const FSFilePtr& file, const std::string& contents) {
    CheckableMutexLock lock(engineMutex);
    std::ofstream(cache->getCacheFilePath(*file).string(), std::ios::binary) << contents;
  }
  // A cache file that cannot be opened reads as empty text, so compare with non-empty contents to
  // prove that the file exists.
  std::string cachedContents(const FSFilePtr& file) {
    CheckableMutexLock lock(engineMutex);
    std::ifstream in(cache->getCacheFilePath(*file).string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  FSNodePtr childNamed(const FSFolderPtr& folder, const std::string& name) {
    return test::childNamed(engineMutex, folder, name);
  }

  std::mutex flesMutex;
  std::vector<RecordedFle> fles;
  boost::signals2::connection connection;
};

TEST_F(FpeEngineIpcReceiverMutabilityTest, MutabilityLocksAndUnlocksAndAlwaysRaisesTheMetadataVersion) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr file = extension().addFile("a.txt", docs);
  // Read in a lambda called on the spot, so the lock is released before the engine calls below,
  // which take the same mutex.
  const std::uint64_t contentVersion = [&] {
    CheckableMutexLock lock(engineMutex);
    return file->getContentVersion();
  }();

  std::uint64_t version = metadataVersion(file);
  // Locking twice still counts as a change each time: the system is told again.
  for (const bool isMutable : {false, false, true}) {
    SCOPED_TRACE(isMutable);
    // Signals add up over the rounds, so each round checks for exactly one more, aimed at the
    // containing folder and not at the file.
    const std::size_t signalsBefore = signalled().size();
    NodeMetadata result;
    engine().setItemMutability(result, file->getInodeId().toIpc(), isMutable);
    EXPECT_EQ(result.inodeId, file->getInodeId().toIpc());
    EXPECT_EQ(result.isLocked, !isMutable);
    {
      CheckableMutexLock lock(engineMutex);
      EXPECT_EQ(file->getMutability(), isMutable);
      // Locking changes metadata only. The content version must stay the same, whereas the
      // metadata version below has to rise each round, even when the value does not change.
      EXPECT_EQ(file->getContentVersion(), contentVersion);
    }
    EXPECT_GT(metadataVersion(file), version);
    version = metadataVersion(file);
    const std::vector<std::uint64_t> after = signalled();
    ASSERT_EQ(after.size(), signalsBefore + 1);
    EXPECT_EQ(after.back(), docs->getInodeId().get());
  }
  // A metadata-only change sends the sync application no event.
  EXPECT_TRUE(recordedFles().empty());
}

TEST_F(FpeEngineIpcReceiverMutabilityTest, MutabilityOfAFolderOrAnUnknownInodeChangesNothing) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const std::uint64_t version = metadataVersion(docs);
  NodeMetadata result;
  // Mutability applies to files. A folder is refused as a conflict, while an inode absent from the
  // tree is reported as missing.
  EXPECT_EQ(
      test::fsErrorCodeIfAny([&] { engine().setItemMutability(result, docs->getInodeId().toIpc(), false); }),
      FSErrorCode::ITEM_CONFLICT);
  EXPECT_EQ(test::fsErrorCodeIfAny([&] { engine().setItemMutability(result, 987654, false); }),
            FSErrorCode::ITEM_DOESNT_EXIST);
  EXPECT_EQ(metadataVersion(docs), version);
  EXPECT_TRUE(signalled().empty());
  // The mutex is free again after a refusal.
  EXPECT_TRUE(engineMutex.try_lock());
  // The try_lock() above really took the mutex, so it has to be given back here or the next lock
  // would block.
  engineMutex.unlock();
}

TEST_F(FpeEngineIpcReceiverMutabilityTest, CallsWithoutABaseHandlerRefuseWithNotImplemented) {
  const FSFilePtr file = extension().addFile("a.txt");
  const std::int64_t inode = file->getInodeId().toIpc();
  // The calls below name BaseEngineIpcReceiver explicitly, which bypasses virtual dispatch.
  // Without that, the File Provider receiver's own versions would run and the refusals would go
  // untested.
  BaseEngineIpcReceiver& base = engine();
  std::string name;
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"sendThumbnail", [&] { base.BaseEngineIpcReceiver::sendThumbnail(inode, CfThumbnailResponse()); }},
      {"sendContextMenu", [&] { base.BaseEngineIpcReceiver::sendContextMenu(1, {}); }},
      {"sendItemState", [&] { base.BaseEngineIpcReceiver::sendItemState(inode, {}); }},
      {"sendDeleteApprovalResponse",
       [&] { base.BaseEngineIpcReceiver::sendDeleteApprovalResponse(inode, DeleteFolderApproval::type()); }},
      {"sendNormalizedPackageChecksum",
       [&] { base.BaseEngineIpcReceiver::sendNormalizedPackageChecksum(1, "x"); }},
      {"fpeReadOnlyEditRecovery",
       [&] { base.BaseEngineIpcReceiver::fpeReadOnlyEditRecovery(inode, NodeMetadata()); }},
      {"fpeForbiddenMoveRecovery",
       [&] { base.BaseEngineIpcReceiver::fpeForbiddenMoveRecovery(inode, 0, 0, "b.txt", "a.txt"); }},
      {"moveItemToConflictCopy",
       [&] { base.BaseEngineIpcReceiver::moveItemToConflictCopy(name, inode, 1, "a.txt"); }},
      {"copyFileToConflictCopy", [&] { base.BaseEngineIpcReceiver::copyFileToConflictCopy(name, inode); }},
  };
  for (const auto& [label, call] : calls) {
    SCOPED_TRACE(label);
    EXPECT_EQ(test::fsErrorCodeIfAny(call), FSErrorCode::NOT_IMPLEMENTED);
  }
  // The refused move and copy left the file under its old name, with no event and no signal.
  EXPECT_EQ(childNamed(extension().parentOr(nullptr), "a.txt"), file);
  EXPECT_TRUE(recordedFles().empty());
  EXPECT_TRUE(signalled().empty());
}

TEST_F(FpeEngineIpcReceiverMutabilityTest, CopyToConflictCopyAddsAFileWithTheCachedBytesAndACreateEvent) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr plain = extension().addFile("report.txt", docs);
  const FSFilePtr package = extension().addFile("deck.key", docs);
  {
    CheckableMutexLock lock(engineMutex);
    package->setIsPackageNode(true);
  }
  // The first candidate is taken in another letter case: the copy takes the second.
  extension().addFile("REPORT (SAM).txt", docs);
  // The two files get different bytes, so a copy taken from the wrong source would show.
  writeCachedContents(plain, "local edit");
  writeCachedContents(package, "slides");

  std::string name;
  engine().copyFileToConflictCopy(name, plain->getInodeId().toIpc());
  // "report (Sam).txt" collides with "REPORT (SAM).txt" because names are compared without regard
  // to case, so the number 2 is added inside the parentheses.
  EXPECT_EQ(name, "report (Sam 2).txt");
  const auto copy = std::dynamic_pointer_cast<MacFSFile>(childNamed(docs, name));
  ASSERT_TRUE(copy);
  // The copy is a new item with its own inode. The original keeps its name and bytes.
  EXPECT_NE(copy->getInodeId(), plain->getInodeId());
  EXPECT_EQ(cachedContents(copy), "local edit");
  EXPECT_EQ(cachedContents(plain), "local edit");

  engine().copyFileToConflictCopy(name, package->getInodeId().toIpc());
  // Numbering starts afresh for each name: nothing is called "deck (Sam).key" yet, so the first
  // candidate is free.
  EXPECT_EQ(name, "deck (Sam).key");
  const auto packageCopy = std::dynamic_pointer_cast<MacFSFile>(childNamed(docs, name));
  ASSERT_TRUE(packageCopy);
  {
    CheckableMutexLock lock(engineMutex);
    // The package flag follows the source: set on the copy of the package, not on the copy of the
    // plain file.
    EXPECT_FALSE(copy->getIsPackageNode());
    EXPECT_TRUE(packageCopy->getIsPackageNode());
  }

  const std::vector<RecordedFle> events = recordedFles();
  // Exactly one event for each copy. The files added during setup queue none.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].inodeId, copy->getInodeId().get());
  EXPECT_EQ(events[0].type, FleOperationType::Create);
  EXPECT_EQ(events[0].newName, "report (Sam 2).txt");
  EXPECT_EQ(events[1].inodeId, packageCopy->getInodeId().get());

  // A folder has no bytes to copy; nothing is added.
  EXPECT_EQ(
      test::fsErrorCodeIfAny([&] { engine().copyFileToConflictCopy(name, docs->getInodeId().toIpc()); }),
      FSErrorCode::ITEM_CONFLICT);
  EXPECT_EQ(test::fsErrorCodeIfAny([&] { engine().copyFileToConflictCopy(name, 987654); }),
            FSErrorCode::ITEM_DOESNT_EXIST);
  // Neither refusal queued an event, so the count is still that of the two copies.
  EXPECT_EQ(recordedFles().size(), 2U);
}

TEST_F(FpeEngineIpcReceiverMutabilityTest, CopyToConflictCopyOfAFileWithoutAllItsBytesAddsNothing) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr remote = extension().addFile("remote.bin", docs);
  {
    CheckableMutexLock lock(engineMutex);
    // The cache now records a remote edit of 100 bytes, but no contents have been written locally,
    // so there is nothing complete to copy.
    cache->editCacheFileRemotely(*remote, 100, true);
  }
  std::string name;
  // Any file system error is accepted here. What matters is that the call fails and leaves neither
  // a file nor an event.
  EXPECT_TRUE(test::fsErrorCodeIfAny([&] {
                engine().copyFileToConflictCopy(name, remote->getInodeId().toIpc());
              }).has_value());
  EXPECT_EQ(childNamed(docs, "remote (Sam).bin"), nullptr);
  EXPECT_TRUE(recordedFles().empty());
}

TEST_F(FpeEngineIpcReceiverMutabilityTest, MoveToConflictCopyRenamesInPlaceToTheFirstFreeName) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr file = extension().addFile("notes.txt", docs);
  // Differs from the first candidate in the case of both the suffix and the extension, and still
  // blocks it.
  extension().addFile("Notes (sam).TXT", docs);

  std::string name;
  engine().moveItemToConflictCopy(name, file->getInodeId().toIpc(), docs->getInodeId().toIpc(), "notes.txt");
  EXPECT_EQ(name, "notes (Sam 2).txt");
  // Still the same node: unlike the copy, the move renames the item and keeps its inode.
  EXPECT_EQ(childNamed(docs, name), file);
  EXPECT_EQ(childNamed(docs, "notes.txt"), nullptr);
  // Asked for by the sync application: no event back to it.
  EXPECT_TRUE(recordedFles().empty());

  // Stale requests change nothing.
  const std::vector<std::tuple<const char*, std::int64_t, std::string, FSErrorCode::type>> stale = {
      {"old name", docs->getInodeId().toIpc(), "notes.txt", FSErrorCode::ITEM_CONFLICT},
      {"parent", extension().parentOr(nullptr)->getInodeId().toIpc(), name, FSErrorCode::PARENT_CONFLICT},
  };
  // By now the file is called "notes (Sam 2).txt" in docs. The first request names the old name
  // and the second the wrong folder, and each mismatch has its own error code.
  for (const auto& [label, parent, oldName, code] : stale) {
    SCOPED_TRACE(label);
    std::string ignored;
    // The bindings are captured under new names because some compilers do not let a lambda capture
    // structured bindings directly.
    EXPECT_EQ(test::fsErrorCodeIfAny([&, staleParent = parent, &staleName = oldName] {
                engine().moveItemToConflictCopy(ignored, file->getInodeId().toIpc(), staleParent, staleName);
              }),
              code);
    EXPECT_EQ(childNamed(docs, name), file);
  }
  EXPECT_EQ(test::fsErrorCodeIfAny(
                [&] { engine().moveItemToConflictCopy(name, 987654, docs->getInodeId().toIpc(), "x"); }),
            FSErrorCode::ITEM_DOESNT_EXIST);
}

TEST_F(FpeEngineIpcReceiverMutabilityTest, ReadOnlyEditRecoveryKeepsTheEditAndSignalsOnlyForAReplacedCopy) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr file = extension().addFile("report.txt", docs);
  writeCachedContents(file, "first edit");
  NodeMetadata original;
  // The Thrift setters also mark each field as present; plain assignment would leave it looking
  // unset to code that checks __isset.
  original.__set_name("report.txt");
  original.__set_type(ItemType::FILE);
  // Chosen to differ from the 10 bytes of "first edit", so the size check below shows that the
  // cache went over to the original's size and no longer counts the local edit.
  original.__set_size(7);
  original.__set_createdAtTimestamp(1600000000);
  original.__set_modifiedAtTimestamp(1600000100);

  engine().fpeReadOnlyEditRecovery(file->getInodeId().toIpc(), original);
  const auto copy = std::dynamic_pointer_cast<MacFSFile>(childNamed(docs, "report (Sam).txt"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(cachedContents(copy), "first edit");
  {
    CheckableMutexLock lock(engineMutex);
    // The flag marks this file as a conflict copy, not just its name. The original now counts as
    // last changed remotely, since the local edit lives on in the copy.
    EXPECT_TRUE(copy->isConflictCopy());
    EXPECT_EQ(cache->getSize(*file), 7U);
    EXPECT_TRUE(file->getIsLastContentChangeRemote());
  }
  EXPECT_TRUE(signalled().empty());

  // The second recovery replaces the earlier conflict copy, which is announced as removed.
  // The user edits the file again: its bytes are all local once more.
  {
    CheckableMutexLock lock(engineMutex);
    // The first recovery left the file waiting for 7 remote bytes. A remote size of 0 leaves
    // nothing to wait for, so the bytes written next count as complete.
    cache->editCacheFileRemotely(*file, 0, true);
  }
  writeCachedContents(file, "second edit");
  engine().fpeReadOnlyEditRecovery(file->getInodeId().toIpc(), original);
  // The name is again "report (Sam).txt" and not "(Sam 2)": this recovery reuses the name of its
  // earlier copy, whereas copyFileToConflictCopy() moves on to the next free one.
  const auto second = std::dynamic_pointer_cast<MacFSFile>(childNamed(docs, "report (Sam).txt"));
  ASSERT_TRUE(second);
  // A different inode shows that the earlier copy was replaced by a new item and not overwritten
  // in place. That removal is why the folder is signalled exactly once.
  EXPECT_NE(second->getInodeId(), copy->getInodeId());
  EXPECT_EQ(signalled(), std::vector<std::uint64_t>{docs->getInodeId().get()});

  NodeMetadata ignored = original;
  EXPECT_EQ(
      test::fsErrorCodeIfAny([&] { engine().fpeReadOnlyEditRecovery(docs->getInodeId().toIpc(), ignored); }),
      FSErrorCode::ITEM_CONFLICT);
}

TEST_F(FpeEngineIpcReceiverMutabilityTest, ForbiddenMoveRecoveryPutsTheItemBackAndSignalsOnlyAcrossFolders) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFolderPtr other = extension().addFolder("other");
  const FSFilePtr file = extension().addFile("a.txt", docs);
  {
    CheckableMutexLock lock(engineMutex);
    // The rename is made directly in the tree, so the state looks as if the forbidden change had
    // already happened and no event was recorded for it.
    tree->rename(file, docs, "b.txt");
  }
  const std::int64_t docsId = docs->getInodeId().toIpc();

  // A rename within one folder: back to its name, no extra working-set signal.
  engine().fpeForbiddenMoveRecovery(file->getInodeId().toIpc(), docsId, docsId, "a.txt", "b.txt");
  // The recovery is given the original and the current folder, then the original and the current
  // name. Here the folders are equal and only "b.txt" has to become "a.txt" again.
  EXPECT_EQ(childNamed(docs, "a.txt"), file);
  EXPECT_TRUE(signalled().empty());
  // Unlike the move to a conflict copy, this recovery does queue an event, so the sync application
  // learns of the move back.
  ASSERT_EQ(recordedFles().size(), 1U);
  EXPECT_EQ(recordedFles()[0].type, FleOperationType::Move);

  // A move: back to its folder, and the system hears of the folder it left.
  {
    CheckableMutexLock lock(engineMutex);
    // The name stays the same this time, so the folder is the only thing to restore.
    tree->rename(file, other, "a.txt");
  }
  engine().fpeForbiddenMoveRecovery(file->getInodeId().toIpc(), docsId, other->getInodeId().toIpc(), "a.txt",
                                    "a.txt");
  EXPECT_EQ(childNamed(docs, "a.txt"), file);
  EXPECT_EQ(childNamed(other, "a.txt"), nullptr);
  EXPECT_FALSE(signalled().empty());

  // Already in place.
  EXPECT_EQ(test::fsErrorCodeIfAny([&] {
              // Original and current place are the same, so there is nothing to undo. The call
              // reports this by throwing SUCCESS_NOOP, and callers must not treat that code as a
              // failed recovery.
              engine().fpeForbiddenMoveRecovery(file->getInodeId().toIpc(), docsId, docsId, "a.txt", "a.txt");
            }),
            FSErrorCode::SUCCESS_NOOP);
}

}  // namespace
}  // namespace kiv
