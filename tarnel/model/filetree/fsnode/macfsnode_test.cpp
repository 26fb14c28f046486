/*
 * Checks the in-memory behaviour of file and folder nodes: starting values, local paths, item
 * types, names, permission bits and counters. Nodes that need a parent are put under makeRoot's
 * folder with addUnder, which sets both the child entry and the parent link; the others get an
 * empty parent and stand alone. Several tests change one node in a fixed sequence where each
 * expectation builds on the steps before it, so their lines cannot be reordered freely.
 */
#include "tarnel/model/filetree/fsnode/macfsnode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "shared/logging/logcapture.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/fsnodetestsupport.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"

namespace kiv {
namespace {

using test::addUnder;
using test::makeRoot;

TEST(MacFSNode, NewFilesAndFoldersStartWithTheirOwnDefaults) {
  auto root = makeRoot();
  auto file = addUnder<MacFSFile>(root, "a.txt", 3);
  auto folder = addUnder<MacFSFolder>(root, "Docs", 4);

  // 0x100 readable plus 0x80 mutable, 0600 in octal; the folder below adds 0x40 for 0x1C0, or
  // 0700.
  EXPECT_EQ(file->getPermissions().getBits(), 0x180);
  EXPECT_TRUE(file->getIsExtensionHidden());
  EXPECT_TRUE(file->getIsLastRenameOrMoveRemote());
  EXPECT_TRUE(file->getIsLastContentChangeRemote());
  EXPECT_FALSE(file->getMarkForOffline());
  EXPECT_FALSE(file->isConflictCopy());
  EXPECT_EQ(file->getNumLinks(), 1);
  EXPECT_EQ(file->getItemType(), ItemType::FILE);
  EXPECT_EQ(file->getUid(), ::getuid());
  EXPECT_EQ(file->getGid(), ::getgid());
  EXPECT_EQ(file->getUploadingErrorReason(), UploadingErrorReason::NONE);

  EXPECT_EQ(folder->getPermissions().getBits(), 0x1C0);
  EXPECT_FALSE(folder->getIsExtensionHidden());
  EXPECT_TRUE(folder->getIsLastRenameOrMoveRemote());
  EXPECT_EQ(folder->getItemType(), ItemType::FOLDER);
  EXPECT_EQ(folder->getFetchState(), FolderFetchState::NotFetched);
}

TEST(MacFSNode, LocalPaths) {
  auto root = makeRoot();
  auto docs = addUnder<MacFSFolder>(root, "Docs", 3);
  auto file = addUnder<MacFSFile>(docs, "a.txt", 4);

  EXPECT_EQ(root->getLocalPath(), "/");
  EXPECT_EQ(docs->getLocalPath(), "/Docs");
  EXPECT_EQ(file->getLocalPath(), "/Docs/a.txt");

  // A deleted node answers the path it had, whatever happens to its former folder.
  file->markAsDeleted(file->getLocalPath());
  // The rename happens while the file is deleted, so the kept path must win over the parent chain.
  // Once the mark is gone, the path is built from the parents again and shows the new name.
  docs->setName("Renamed");
  EXPECT_EQ(file->getLocalPath(), "/Docs/a.txt");
  file->markAsNotDeleted();
  EXPECT_EQ(file->getLocalPath(), "/Renamed/a.txt");

  // A node below a deleted folder builds on the folder's kept path.
  docs->markAsDeleted("/Gone");
  EXPECT_EQ(file->getLocalPath(), "/Gone/a.txt");
  docs->markAsNotDeleted();

  // A node whose parent was freed answers "/".
  auto orphan = std::make_shared<MacFSFile>(FSFolderPtr(), "b", InodeId(5));
  {
    // The folder is not added to root's children, so this pointer is its only owner and it is
    // freed at the end of the block. The orphan's parent link must not keep it alive.
    auto temporary = std::make_shared<MacFSFolder>(root, "tmp", InodeId(6));
    orphan->setParent(temporary);
    EXPECT_EQ(orphan->getLocalPath(), "/tmp/b");
  }
  EXPECT_EQ(orphan->getParent(), nullptr);
  EXPECT_EQ(orphan->getLocalPath(), "/");
}

TEST(MacFSNode, ItemTypeAndPackageMarks) {
  const struct {
    bool file;
    bool packageFlag;
    std::uint64_t legacyRoot;  // 0: none; 7: its own inode; 9: another node
    ItemType::type type;
    bool isPackageNode;
    bool legacyRootAnswer;
    bool legacySubItemAnswer;
  } cases[] = {
      {true, false, 0, ItemType::FILE, false, false, false},
      {false, false, 0, ItemType::FOLDER, false, false, false},
      {true, true, 0, ItemType::MAC_PACKAGE, true, false, false},
      {true, true, 9, ItemType::MAC_PACKAGE, true, false, true},  // the package flag wins
      {false, true, 0, ItemType::FOLDER, false, false, false},    // folders are never MAC_PACKAGE
      {false, false, 7, ItemType::LEGACY_FUSE_PACKAGE, false, true, false},
      {true, false, 9, ItemType::LEGACY_FUSE_PACKAGE, false, false, true},
  };
  for (const auto& c : cases) {
    FSNodePtr node;
    if (c.file) {
      node = std::make_shared<MacFSFile>(FSFolderPtr(), "n", InodeId(7));
    } else {
      node = std::make_shared<MacFSFolder>(FSFolderPtr(), "n", InodeId(7));
    }
    // The mark is stored on folders too; the row with a marked folder shows that the item type and
    // the getter ignore it there.
    node->setIsPackageNode(c.packageFlag);
    node->setLegacyPackageRoot(InodeId(c.legacyRoot));
    SCOPED_TRACE(::testing::Message()
                 << "file " << c.file << " package " << c.packageFlag << " root " << c.legacyRoot);
    EXPECT_EQ(node->getItemType(), c.type);
    EXPECT_EQ(node->getIsPackageNode(), c.isPackageNode);
    EXPECT_EQ(node->getIsLegacyPackageRoot(), c.legacyRootAnswer);
    EXPECT_EQ(node->getIsLegacyPackageSubItem(), c.legacySubItemAnswer);
  }

  // The symlink mark, like the package mark, is answered for files only.
  MacFSFolder folder(FSFolderPtr(), "f", InodeId(8));
  folder.setIsSymlinkNode(true);
  EXPECT_FALSE(folder.getIsSymlinkNode());
  MacFSFile file(FSFolderPtr(), "f", InodeId(9));
  file.setIsSymlinkNode(true);
  EXPECT_TRUE(file.getIsSymlinkNode());
}

// Extended attributes and the legacy package root share one block that only some nodes have:
// clearing one must keep the other.
TEST(MacFSNode, ExtendedAttributesAndPackageRootAreKeptApart) {
  MacFSFile file(FSFolderPtr(), "f", InodeId(3));
  const XattrMap xattrs{{"com.apple.FinderInfo", std::string(32, '\1')}};
  file.setXattrs(xattrs);
  file.setLegacyPackageRoot(InodeId(7));
  // Clearing with an empty map has to reach the existing block, which still holds the package
  // root. The steps after it do the same the other way round, and the last clear leaves both
  // values empty.
  file.setXattrs(XattrMap());
  EXPECT_TRUE(file.getXattrs().empty());
  EXPECT_EQ(file.getLegacyPackageRoot(), InodeId(7));
  file.setXattrs(xattrs);
  file.setLegacyPackageRoot(InodeId());
  EXPECT_EQ(file.getXattrs(), xattrs);
  EXPECT_EQ(file.getLegacyPackageRoot(), InodeId());
  file.setXattrs(XattrMap());
  EXPECT_TRUE(file.getXattrs().empty());
  EXPECT_FALSE(file.getIsLegacyPackageSubItem());
}

// Short names are kept inside the node and long ones apart: both read back whole, through
// renames from one kind to the other, and keep their place among their siblings.
TEST(MacFSNode, NamesOfEveryLengthReadBackWhole) {
  auto root = makeRoot();
  const std::vector<std::string> names = {"a", std::string(27, 'b'), std::string(28, 'c'),
                                          std::string(255, 'd'),
                                          "\xc3\xa9t\xc3\xa9 r\xc3\xa9sum\xc3\xa9.txt"};
  std::uint64_t inode = 3;
  for (const std::string& name : names) {
    auto file = addUnder<MacFSFile>(root, name.c_str(), inode++);
    EXPECT_EQ(file->getName().native(), name);
    EXPECT_EQ(file->getNameView(), name);
    EXPECT_EQ(root->getChild(name), file);
    EXPECT_EQ(file->getLocalPath().native(), "/" + name);
    // Runs through all names, the file's own included, so each file moves between short and long
    // ones. From the second file on, it takes names that siblings already hold; its own name is
    // restored before the next file is added.
    for (const std::string& other : names) {
      file->setName(other);
      EXPECT_EQ(file->getNameView(), other);
    }
    file->setName(name);
  }
  // Five children remain: the renames neither dropped a child nor replaced a sibling.
  EXPECT_EQ(root->getChildrenCount(), names.size());
}

TEST(MacFSNode, PermissionAndFlagSettersChangeOnlyTheirBit) {
  MacFSFolder folder(FSFolderPtr(), "f", InodeId(3));
  folder.setMutability(false);
  // The folder starts at 0x1C0. Taking away 0x80 gives 0x140, then 0x40 gives 0x100, then 0x100
  // gives 0, and setting mutable again gives 0x080.
  EXPECT_EQ(folder.getPermissions().getBits(), 0x140);
  EXPECT_FALSE(folder.getMutability());
  folder.setExecutability(false);
  EXPECT_EQ(folder.getPermissions().getBits(), 0x100);
  folder.setReadability(false);
  folder.setMutability(true);
  EXPECT_EQ(folder.getPermissions().getBits(), 0x080);
  EXPECT_FALSE(folder.getReadability());

  folder.setFlags(0x12);
  folder.setFSHidden(true);
  EXPECT_EQ(folder.getFlags(), 0x8012u);
  EXPECT_TRUE(folder.getFSHidden());
  folder.setFSHidden(false);
  EXPECT_EQ(folder.getFlags(), 0x12u);
}

TEST(MacFSNode, CountersIncrementAndWrapAround) {
  MacFSFile file(FSFolderPtr(), "f", InodeId(3));
  test::LogCapture log;
  file.incrementSyncAnchor();
  file.incrementContentVersionByStep(5);
  // From the largest 64-bit value a step of 1 gives 0. setMetadataVersion writes no record, so the
  // log holds three lines for the three increments.
  file.setMetadataVersion(std::numeric_limits<std::uint64_t>::max());
  file.incrementMetadataVersion();
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"Incrementing syncAnchor for inodeID: 3; Name: \"f\"",
                                      "Incrementing contentVersion for inodeID: 3; Name: \"f\"",
                                      "Incrementing metadataVersion for inodeID: 3; Name: \"f\""}));
  EXPECT_EQ(file.getSyncAnchor(), 1u);
  EXPECT_EQ(file.getContentVersion(), 5u);
  EXPECT_EQ(file.getMetadataVersion(), 0u);
  // The anchor is 1 here, and 1 plus 2^64 - 1 wraps to 0. This call logs a fourth record, so the
  // log has to be compared before it.
  file.incrementSyncAnchorByStep(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(file.getSyncAnchor(), 0u);
}

}  // namespace
}  // namespace kiv
