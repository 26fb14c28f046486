/*
 * Builds a small tree in memory and checks the offline answer by node, folder, file and inode id,
 * through one object and a copy of it. It then changes a flag and deletes a node to show that
 * answers are read afresh from the tree.
 */
#include "tarnel/fpe/manager/ismarkedforoffline.h"

#include <gtest/gtest.h>

#include <memory>

#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/checkablemutexlock.h"

namespace kiv {
namespace {

TEST(IsMarkedForOfflineTest, AnswersEachNodesOwnFlagWhicheverWayItIsAsked) {
  CheckableMutex engineMutex;
  // Held for the whole test because the inode id overload asserts the engine lock.
  CheckableMutexLock engineLock(engineMutex);
  InodeIdToFSNodeMap nodes{{FileTree::getRootFolderInodeId(), FileTree::generateRootFolder()}};
  FileTreeManager manager(std::make_unique<FileTree>(std::make_shared<MacCounterMaintainer>(), nodes));
  const FSFolderPtr root = manager.getFileTree().getRootFolder();
  // /Offline/ (marked) holding plain.txt, /Plain/ holding kept.txt (marked).
  const FSFolderPtr offline = manager.addFolder(root, "Offline", {});
  const FSFilePtr plain = manager.addFile(offline, "plain.txt", {});
  const FSFolderPtr folder = manager.addFolder(root, "Plain", {});
  const FSFilePtr kept = manager.addFile(folder, "kept.txt", {});
  offline->setMarkForOffline(true);
  kept->setMarkForOffline(true);

  const IsMarkedForOffline isMarked(manager);
  // The copy points at the same manager, so it must give the same answers.
  const IsMarkedForOffline copy = isMarked;
  const struct {
    FSNodePtr node;
    bool expected;
  } cases[] = {
      {offline, true}, {plain, false},  // nothing is inherited from the folder
      {folder, false},                  // nor from a marked child
      {kept, true},    {root, false},
  };
  for (const auto& c : cases) {
    // The base-class reference makes the call below pick the node overload, which has to find out
    // the kind itself.
    const MacFSNode& node = *c.node;
    EXPECT_EQ(isMarked(node), c.expected) << node.getLocalPath();
    EXPECT_EQ(copy(node.getInodeId()), c.expected) << node.getLocalPath();
  }
  // The casts select the folder and file overloads directly.
  EXPECT_TRUE(isMarked(static_cast<const MacFSFolder&>(*offline)));
  EXPECT_TRUE(isMarked(static_cast<const MacFSFile&>(*kept)));
  EXPECT_FALSE(isMarked(InodeId(999)));

  // The answer follows the node's flag as it changes; a deleted node is no longer known.
  kept->setMarkForOffline(false);
  EXPECT_FALSE(isMarked(kept->getInodeId()));
  manager.deleteNode(offline);
  // The test's own pointer keeps the node alive with its flag still true, so false can only come
  // from the failed lookup.
  EXPECT_FALSE(isMarked(offline->getInodeId()));
}

}  // namespace
}  // namespace kiv
