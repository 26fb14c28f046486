// The extension's item operations over the receiver as the engine builds it: what reaches the
// local data manager, the notifier, the content cache and the sync application.
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/ipc/fpe/fpeipcreceivertestsupport.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;

// Larger than 32 bits can hold, so an identifier cut to an int on its way back through the
// receiver would fail the comparisons.
constexpr std::int64_t kRequestId = 7000000000123;

// Keeps the packages and menu actions relayed to the sync application, which answers every
// package request with kRequestId.
class RelayRecordingIpcSender : public test::ReceiverIpcSender {
 public:
  struct Action {
    std::vector<std::int64_t> inodeIds;
    CloudProviderContextMenuItem::type menuItem;
    std::string source;
  };

  std::int64_t zipFolderContents(const std::string& contentPath, const std::string& pathToZip) override {
    zips.emplace_back(contentPath, pathToZip);
    return kRequestId;
  }
  std::int64_t unzipPackage(const std::string& contentPath, const std::string& pathToUnzip) override {
    unzips.emplace_back(contentPath, pathToUnzip);
    return kRequestId;
  }
  // Keeps only the inode ids, in the order received. Each call adds one entry even when it carries
  // no items, so an empty action can be told from no action.
  void performAction(const std::vector<NodeMetadata>& items, CloudProviderContextMenuItem::type menuItem,
                     const std::string& source) override {
    Action action{{}, menuItem, source};
    for (const NodeMetadata& item : items) {
      action.inodeIds.push_back(item.inodeId);
    }
    actions.push_back(std::move(action));
  }

  // The receiver's thread only.
  std::vector<std::pair<std::string, std::string>> zips;
  std::vector<std::pair<std::string, std::string>> unzips;
  std::vector<Action> actions;
};

// The receiver relays to `relayed`; the drive is mounted at <dir>/mount and the extension's
// temporary directory is <dir>/tmp.
class ItemOperationsTest : public ::testing::Test, public test::FpeIpcReceiverFixture {
 protected:
  // `dir` is inherited, so it is already constructed when these two paths are derived from it.
  // They are siblings: a path inside the mount is never inside the temporary directory.
  ItemOperationsTest()
      : mount(fs::path(dir.path().string()) / "mount"), tmp(fs::path(dir.path().string()) / "tmp") {
    fs::create_directories(mount);
    fs::create_directories(tmp);
    options.mountPath = mount;
    // The mount path has to be in `options` before this call, which takes it in. The temporary
    // directory can only be set afterwards, because the domain belongs to the parts built here.
    receiverParts = std::make_unique<test::FpeIpcReceiverParts>(*this, *this, relayed, options);
    receiverParts->domain->setTemporaryDirectory(tmp);
  }
  // The parts hold on to `relayed`, a member of this class, while their pointer is inherited. Left
  // to the base destructor, they would outlive the sender, so they go first, here.
  ~ItemOperationsTest() override { receiverParts.reset(); }

  test::FpeIpcReceiverParts& parts() { return *receiverParts; }
  static std::int64_t ipcId(const FSNodePtr& node) {
    return static_cast<std::int64_t>(node->getInodeId().get());
  }
  // Builds a request for an item directly under the root, with inode id 0 because the engine has
  // yet to assign one. mayAlreadyExist is not set; a test for a merge adds it.
  static FpeNodeMetadata creation(const std::string& name, ItemType::type type) {
    FpeNodeMetadata metadata;
    metadata.__set_inodeId(0);
    metadata.__set_name(name);
    metadata.__set_parentId(static_cast<std::int64_t>(BaseFSFolder::getRootFolderInodeId().get()));
    metadata.__set_type(type);
    metadata.__set_systemId("system-" + name);
    return metadata;
  }
  // Gives null for a path the tree lacks. The lock ends with the call, so tests can go on to call
  // receiver methods that lock the engine themselves.
  FSNodePtr nodeAt(const std::string& path) {
    CheckableMutexLock lock(engineMutex);
    return tree->maybeGetNode(fs::path(path));
  }
  bool materialized(std::int64_t id) {
    CheckableMutexLock lock(engineMutex);
    return cache->isMaterializedItem(InodeId(static_cast<std::uint64_t>(id)));
  }

  const fs::path mount;
  const fs::path tmp;
  RelayRecordingIpcSender relayed;
};

TEST_F(ItemOperationsTest, ItemCreatedReturnsTheInodeOrMinusOneAndAnnouncesAMerge) {
  // A new folder: its announcement waits for the sync application's events.
  const std::int64_t created = receiver().itemCreated(creation("New", ItemType::FOLDER));
  const FSNodePtr node = nodeAt("/New");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(created, ipcId(node));

  // An item of no type the engine creates yields no inode.
  EXPECT_EQ(receiver().itemCreated(creation("Legacy", ItemType::LEGACY_FUSE_PACKAGE)), -1);
  EXPECT_EQ(nodeAt("/Legacy"), nullptr);
  // Covers both calls so far: neither the new folder nor the refused type has signalled an
  // enumerator.
  EXPECT_TRUE(parts().domain->signalledInodes().empty());

  // A dataless reimport merges with the item there and is announced to its parent's enumerator.
  const FSFolderPtr docs = parts().addFolder("Docs");
  // Same name and parent as the folder just added, so the result must be that folder's inode and
  // not a fresh one.
  FpeNodeMetadata reimport = creation("Docs", ItemType::FOLDER);
  reimport.__set_mayAlreadyExist(true);
  EXPECT_EQ(receiver().itemCreated(reimport), ipcId(docs));
  EXPECT_EQ(parts().domain->signalledInodes(),
            std::vector<std::uint64_t>{BaseFSFolder::getRootFolderInodeId().get()});
}

TEST_F(ItemOperationsTest, NonRecursiveDeleteOfANonEmptyFolderIsRefusedAndKeepsIt) {
  const FSFolderPtr folder = parts().addFolder("Full");
  parts().addFile("inside", folder);
  // Caught by hand because the error code matters as well as the throw. ADD_FAILURE does not stop
  // the test, so the checks on the tree still run.
  try {
    receiver().itemDeleted(ipcId(folder), false);
    ADD_FAILURE() << "the delete was accepted";
  } catch (const FpeOperationException& e) {
    EXPECT_EQ(e.errorCode, FSErrorCode::NOT_EMPTY);
  }
  // Compares the node pointer, so a folder removed and created again under the same name would not
  // pass.
  EXPECT_EQ(nodeAt("/Full"), folder);
  EXPECT_NE(nodeAt("/Full/inside"), nullptr);
}

TEST_F(ItemOperationsTest, CancelDownloadCancelsEveryKindOfDownloadOfAKnownFile) {
  const FSFilePtr file = parts().addFile("big");
  receiver().cancelDownload(ipcId(file));
  EXPECT_EQ(downloader.cancelled, (std::vector<std::pair<InodeId, bool>>{{file->getInodeId(), false}}));
  try {
    receiver().cancelDownload(900001);
    ADD_FAILURE() << "an unknown item was accepted";
  } catch (const FpeOperationException& e) {
    EXPECT_EQ(e.errorCode, FSErrorCode::ITEM_DOESNT_EXIST);
  }
}

TEST_F(ItemOperationsTest, MaterializedSetTakesOnlyKnownAddedItemsAndEveryDeletedOne) {
  const FSFilePtr known = parts().addFile("known");
  const FSFilePtr leaving = parts().addFile("leaving");
  constexpr std::int64_t kUnknownAdded = 900001;
  constexpr std::int64_t kUnknownDeleted = 900002;
  // The unknown id comes first, so the test also shows that skipping it does not end the loop
  // before the known ones.
  receiver().updateMaterializedSet({kUnknownAdded, ipcId(known), ipcId(leaving)}, {}, true);
  EXPECT_TRUE(materialized(ipcId(known)));
  EXPECT_TRUE(materialized(ipcId(leaving)));
  EXPECT_FALSE(materialized(kUnknownAdded));
  {
    // Materialized earlier: an item the tree no longer has.
    CheckableMutexLock lock(engineMutex);
    // Goes straight to the cache, because the receiver drops added ids that the tree does not
    // know.
    cache->updateMaterializedItemsTracker({InodeId(kUnknownDeleted)}, {}, false);
  }
  receiver().updateMaterializedSet({}, {kUnknownDeleted, ipcId(leaving)}, false);
  EXPECT_FALSE(materialized(kUnknownDeleted));
  EXPECT_FALSE(materialized(ipcId(leaving)));
  EXPECT_TRUE(materialized(ipcId(known)));
  // Taken only after the last materialized() call, since that helper locks the same mutex itself.
  CheckableMutexLock lock(engineMutex);
  EXPECT_TRUE(cache->isSystemCacheTrackerReady());
}

TEST_F(ItemOperationsTest, MenuActionSendsTheItemsInOrderOrNothingWhenOneIsUnknown) {
  const FSFilePtr a = parts().addFile("a");
  const FSFolderPtr b = parts().addFolder("b");
  try {
    // The unknown id sits between two known ones, so the first record is already built when the
    // lookup fails. Nothing may be sent even then: the receiver relays only after the whole list
    // has resolved.
    receiver().performFpeAction({ipcId(a), 900001, ipcId(b)}, CloudProviderContextMenuItem::COPY_SHARED_LINK);
    ADD_FAILURE() << "an unknown item was accepted";
  } catch (const FpeOperationException& e) {
    EXPECT_EQ(e.errorCode, FSErrorCode::ITEM_DOESNT_EXIST);
  }
  EXPECT_TRUE(relayed.actions.empty());

  // The reverse of the order of creation, so the order sent has to come from the request.
  receiver().performFpeAction({ipcId(b), ipcId(a)}, CloudProviderContextMenuItem::COPY_SHARED_LINK);
  // An empty selection is not an error: it is relayed as an action without items.
  receiver().performFpeAction({}, CloudProviderContextMenuItem::COPY_SHARED_LINK);
  // Fatal on purpose, since the lines below index both entries.
  ASSERT_EQ(relayed.actions.size(), 2u);
  EXPECT_EQ(relayed.actions[0].inodeIds, (std::vector<std::int64_t>{ipcId(b), ipcId(a)}));
  EXPECT_EQ(relayed.actions[0].menuItem, CloudProviderContextMenuItem::COPY_SHARED_LINK);
  EXPECT_EQ(relayed.actions[0].source, "context_menu");
  EXPECT_TRUE(relayed.actions[1].inodeIds.empty());
}

TEST_F(ItemOperationsTest, PackagePathsInsideTheTemporaryDirectoryAreRelayedUnchanged) {
  fs::create_directories(tmp / "Pkg.app");
  // The path check has to accept a last component that does not exist, because zipping is what
  // creates the archive.
  const std::string archive = (tmp / "archive.zip").string();  // not written yet
  const std::string folder = (tmp / "Pkg.app").string();
  EXPECT_EQ(receiver().zipFolderContents(archive, folder), kRequestId);
  EXPECT_EQ(receiver().unzipPackage(archive, folder), kRequestId);
  EXPECT_EQ(relayed.zips, (std::vector<std::pair<std::string, std::string>>{{archive, folder}}));
  EXPECT_EQ(relayed.unzips, (std::vector<std::pair<std::string, std::string>>{{archive, folder}}));
}

// The drive's folder is no place for the sync application to zip from or into either.
TEST_F(ItemOperationsTest, PackagePathsOutsideTheTemporaryDirectoryAreRefused) {
  fs::create_directories(fs::path(dir.path().string()) / "mount-other");
  fs::create_directories(mount / "Pkg.app");
  // Paths through this link start with the temporary directory as text but lead to the root of the
  // disk, so comparing prefixes is not enough to refuse them.
  fs::create_symlink("/", tmp / "link");
  fs::create_directories(tmp / "inner");
  fs::create_symlink("/etc/passwd", tmp / "inner" / "file");
  // Acceptable on its own, so each refusal below is due to the other argument.
  const std::string good = (tmp / "good.zip").string();
  // The entries with .. begin inside a permitted-looking folder and climb out:
  // <dir>/tmp/inner/../../x comes to <dir>/x.
  const std::vector<std::pair<const char*, std::string>> bad{
      {"empty", ""},
      {"relative", "tmp/x.zip"},
      {"elsewhere", "/etc/passwd"},
      {"inside the drive", (mount / "Pkg.app").string()},
      {"the drive itself", mount.string()},
      {"out of the drive by ..", (mount / ".." / "x").string()},
      {"out of the temporary directory by ..", (tmp / "inner" / ".." / ".." / "x").string()},
      {"a sibling sharing the prefix", (fs::path(dir.path().string()) / "mount-other" / "x").string()},
      {"the temporary directory itself", tmp.string()},
      {"through a link", (tmp / "link" / "etc" / "passwd").string()},
      {"a link itself", (tmp / "inner" / "file").string()},
  };
  // True only for the receiver's own exception type; another type escapes and fails the test. A
  // wrong code is reported here but still counts as refused, so it is not reported twice.
  const auto refused = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const FpeOperationException& e) {
      EXPECT_EQ(e.errorCode, FSErrorCode::UNSPECIFIED_ERROR);
      return true;
    }
    return false;
  };
  for (const auto& [name, badPath] : bad) {
    SCOPED_TRACE(name);
    const std::string& path = badPath;  // lambdas capture variables, not bindings
    // The bad path takes each position of each method in turn, so leaving out any one of the four
    // path checks would let a call through.
    EXPECT_TRUE(refused([&] { receiver().zipFolderContents(path, good); }));
    EXPECT_TRUE(refused([&] { receiver().zipFolderContents(good, path); }));
    EXPECT_TRUE(refused([&] { receiver().unzipPackage(path, good); }));
    EXPECT_TRUE(refused([&] { receiver().unzipPackage(good, path); }));
  }
  // Eleven paths in four calls each make 44 requests, and none may have reached the sender, not
  // even one that was refused for its second argument.
  EXPECT_TRUE(relayed.zips.empty());
  EXPECT_TRUE(relayed.unzips.empty());
}

}  // namespace
}  // namespace kiv
