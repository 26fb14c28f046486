// Hidden state of items through the File Provider receiver over a real tarnelfs.db: the flag in
// the tree and in the rows a restart loads, the working-set edit, the parent's enumeration
// signal, and the reads of direct states and of hidden descendants.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/fpe/domain/fsnotifieritem.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/ipc/baseengineipcreceiver.h"
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel/model/filetree/fsnode/fsnodetestsupport.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

// Keeps the metadata changes it hears of and whether the engine mutex was taken then; passes
// them on to the File Provider notifier unless told to fail.
class MetadataChangeRecordingNotifier : public MacFpeNotifier {
 public:
  MetadataChangeRecordingNotifier(std::shared_ptr<FpeDomainBase> domain, CheckableMutex& engineMutex)
      : MacFpeNotifier(std::move(domain)), engineMutex_(engineMutex) {}

  void itemMetadataChange(const FSNotifierItem& item) override {
    const bool taken = test::isTaken(engineMutex_);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      items_.push_back(item);
      mutexTaken_ = mutexTaken_ || taken;
    }
    if (fail) {
      throw std::runtime_error("the system refused the signal");
    }
    MacFpeNotifier::itemMetadataChange(item);
  }
  std::vector<FSNotifierItem> items() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return items_;
  }
  bool mutexTakenAtANotification() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return mutexTaken_;
  }

  std::atomic<bool> fail{false};

 private:
  CheckableMutex& engineMutex_;
  mutable std::mutex mutex_;  // guards the members below
  std::vector<FSNotifierItem> items_;
  bool mutexTaken_ = false;
};

using test::idOf;

class EngineIpcReceiverHiddenTest : public ::testing::Test, protected test::FpeEngineIpcReceiverFixture {
 protected:
  static constexpr std::int64_t kRoot = 2;

  EngineIpcReceiverHiddenTest() {
    test::FpeIpcReceiverParts& parts = build();
    notifier = std::make_shared<MetadataChangeRecordingNotifier>(parts.domain, engineMutex);
    parts.notifier = notifier;
    engineParts = std::make_unique<test::FpeEngineIpcReceiverParts>(
        static_cast<test::FpeCacheSurroundings&>(*this), static_cast<test::FpeLocalDataManagerParts&>(*this),
        parts, ipcSender);
  }

  std::vector<bool> direct(const std::vector<std::int64_t>& ids) {
    std::vector<bool> states;
    engine().getDirectHiddenStates(states, ids);
    return states;
  }
  std::vector<std::int64_t> descendants(const std::vector<std::int64_t>& folders) {
    std::vector<std::int64_t> ids;
    engine().getAllHiddenDescendants(ids, folders);
    return ids;
  }
  // Sets the flag without the handler, as an earlier session left it.
  void hide(const FSNodePtr& node) {
    CheckableMutexLock lock(engineMutex);
    node->setFSHidden(true);
  }
  // The node's hidden flag in the rows, as a restart would load them.
  bool storedHidden(const FSNodePtr& node) {
    CheckableMutexLock lock(engineMutex);
    InodeIdToFSNodeMap nodes;
    database->nodesTable().deserialize(nodes);
    return nodes.at(node->getInodeId())->getFSHidden();
  }
  std::unordered_set<InodeId> workingSetChangesAfter(std::uint64_t anchor) {
    CheckableMutexLock lock(engineMutex);
    return workingSetChangeTracker.getChangesAfterSyncAnchor(anchor,
                                                             std::numeric_limits<std::uint64_t>::max());
  }
  std::uint64_t workingSetAnchor() {
    CheckableMutexLock lock(engineMutex);
    return workingSetChangeTracker.getCurrentWorkingSetSyncAnchor();
  }

  std::shared_ptr<MetadataChangeRecordingNotifier> notifier;
};

TEST_F(EngineIpcReceiverHiddenTest, WriteStoresTheFlagCountsAsAnEditAndSignalsTheParentUnlocked) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr file = extension().addFile("a.txt", docs);

  engine().writeHiddenState(idOf(file), true);
  EXPECT_TRUE(logs.contains("inodeId: " + std::to_string(idOf(file)) + ", newHiddenState: 1"));
  EXPECT_EQ(direct({idOf(file)}), std::vector<bool>{true});
  EXPECT_TRUE(storedHidden(file)) << "the flag survives a restart";
  EXPECT_TRUE(logs.contains("Edit inodeId: " + std::to_string(idOf(file)))) << "a working-set edit";
  EXPECT_EQ(notifier->items(),
            (std::vector<FSNotifierItem>{{"/docs/a.txt", file->getInodeId(), docs->getInodeId()}}));
  EXPECT_FALSE(notifier->mutexTakenAtANotification());
  EXPECT_EQ(extension().domain->signalledInodes(), std::vector<std::uint64_t>{docs->getInodeId().get()});

  // Written again with the same value, then cleared: each write is stored and notified.
  engine().writeHiddenState(idOf(file), true);
  engine().writeHiddenState(idOf(file), false);
  EXPECT_EQ(direct({idOf(file)}), std::vector<bool>{false});
  EXPECT_FALSE(storedHidden(file));
  EXPECT_EQ(notifier->items().size(), 3u);
}

TEST_F(EngineIpcReceiverHiddenTest, WriteOfTheRootNotifiesWithoutParentAndOfAMissingItemFails) {
  engine().writeHiddenState(kRoot, true);
  EXPECT_EQ(direct({kRoot}), std::vector<bool>{true});
  ASSERT_EQ(notifier->items().size(), 1u);
  EXPECT_EQ(notifier->items()[0].inodeId, InodeId(kRoot));
  EXPECT_FALSE(notifier->items()[0].parentInodeId.has_value());

  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().writeHiddenState(987654, true); }),
            FSErrorCode::ITEM_DOESNT_EXIST);
  EXPECT_EQ(notifier->items().size(), 1u) << "nothing is notified of a refused write";
}

// The flag is committed before the notification: a notifier failure cannot take it back, so the
// sync application hears of success.
TEST_F(EngineIpcReceiverHiddenTest, NotifierFailureAfterTheCommitIsLoggedAndAnswersSuccess) {
  const FSFilePtr file = extension().addFile("a.txt");
  notifier->fail = true;
  EXPECT_NO_THROW(engine().writeHiddenState(idOf(file), true));
  EXPECT_TRUE(storedHidden(file));
  EXPECT_EQ(direct({idOf(file)}), std::vector<bool>{true});
  EXPECT_EQ(logs.count("stored, but the notification failed: the system refused the signal"), 1);
  EXPECT_FALSE(test::isTaken(engineMutex));
}

TEST_F(EngineIpcReceiverHiddenTest, DirectStatesAreEachItemsOwnFlagInRequestOrder) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr inside = extension().addFile("inside.txt", docs);
  const FSFilePtr other = extension().addFile("other.txt");
  engine().writeHiddenState(idOf(docs), true);
  hide(other);

  EXPECT_EQ(direct({idOf(docs), idOf(inside), 987654, idOf(other)}),
            (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(logs.countExactly("Node not found for inodeId: 987654"), 1u);
  EXPECT_EQ(logs.countExactly("Hidden states retrieved for 4 nodes"), 1u);
  EXPECT_EQ(direct({}), std::vector<bool>{});
  EXPECT_EQ(logs.countExactly("inodeIds count: 0"), 1u);
}

TEST_F(EngineIpcReceiverHiddenTest, HiddenDescendantsAreWalkedBreadthFirstWithDuplicatesKept) {
  // top/ a-sub/ (hidden) { c.txt (hidden), d.txt }, b.txt (hidden), e-unlisted/ { f.txt (hidden) }
  const FSFolderPtr top = extension().addFolder("top");
  const FSFolderPtr sub = extension().addFolder("a-sub", top);
  const FSFilePtr deep = extension().addFile("c.txt", sub);
  extension().addFile("d.txt", sub);
  const FSFilePtr near = extension().addFile("b.txt", top);
  const FSFolderPtr unlisted = extension().addFolder("e-unlisted", top, false);
  const FSFilePtr belowUnlisted = extension().addFile("f.txt", unlisted);
  const FSFolderPtr never = extension().addFolder("never", nullptr, false);
  const FSFilePtr belowNever = extension().addFile("g.txt", never);
  for (const FSNodePtr& node : std::vector<FSNodePtr>{sub, deep, near, belowUnlisted, belowNever, top}) {
    hide(node);
  }

  // Every sub-folder is entered, listed or not; the requested folder itself is never listed.
  EXPECT_EQ(descendants({idOf(top)}),
            (std::vector<std::int64_t>{idOf(sub), idOf(near), idOf(deep), idOf(belowUnlisted)}));
  EXPECT_EQ(logs.countExactly("Found 4 hidden descendants for 1 folders"), 1u);
  // A folder and its own sub-folder: what is below both is listed twice.
  EXPECT_EQ(descendants({idOf(top), idOf(sub)}),
            (std::vector<std::int64_t>{idOf(sub), idOf(near), idOf(deep), idOf(belowUnlisted), idOf(deep)}));
  EXPECT_EQ(descendants({idOf(never)}), std::vector<std::int64_t>{}) << "a folder never listed adds nothing";
  EXPECT_EQ(descendants({}), std::vector<std::int64_t>{});
}

TEST_F(EngineIpcReceiverHiddenTest, HiddenDescendantsOfAFileOrAMissingFolderFailTheWholeRequest) {
  const FSFolderPtr top = extension().addFolder("top");
  const FSFilePtr file = extension().addFile("a.txt", top);
  hide(file);
  std::vector<std::int64_t> answer{-1};
  EXPECT_EQ(test::fsErrorCodeOf([&] {
              engine().getAllHiddenDescendants(answer, {idOf(top), idOf(file)});
            }),
            FSErrorCode::NOT_A_FOLDER);
  EXPECT_EQ(logs.countExactly("Item with inodeId " + std::to_string(idOf(file)) + " is not a folder"), 1u);
  EXPECT_EQ(test::fsErrorCodeOf([&] {
              engine().getAllHiddenDescendants(answer, {987654, idOf(top)});
            }),
            FSErrorCode::ITEM_DOESNT_EXIST);
  EXPECT_EQ(logs.countExactly("Folder with inodeId 987654 not found"), 1u);
  EXPECT_EQ(answer, std::vector<std::int64_t>{-1}) << "nothing is answered for the other folders";
}

}  // namespace
}  // namespace kiv
