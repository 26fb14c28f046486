/*
 * Checks the records the factory builds from a small real tree and cache, mostly by comparing one
 * builder with another or with literal values. Several tests run a table of cases: they create a
 * node per row, set its marks, and compare the outcome with the row's expectation. The shared
 * fixture supplies the tree, cache, counters and shield tracker, and the tests change these
 * directly to bring a node into the wanted state. The last tests cover the extension record and
 * its conversion back into NodeMetadata.
 */
#include "tarnel/fpe/filelevelevent/fpeflefactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fpenodemetadata_types.h"
#include "nodemetadata_types.h"
#include "sync_types.h"
#include "tarnel/fpe/filelevelevent/flesender/fpe/fpeflesendertestsupport.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/model/syncablenames.h"

namespace kiv {
namespace {

using Ids = std::vector<std::int64_t>;

class FpeFleFactoryTest : public ::testing::Test {
 protected:
  // Declared before the reference below, so that the fixture's factory exists when the reference
  // is bound to it.
  test::FleFixture f;
  FpeFleFactory& factory = f.factory;
};

TEST_F(FpeFleFactoryTest, AncestorsRunFromTheNearestFolderUpAndLeaveTheRootOut) {
  FSFolderPtr a = f.folder(f.root(), "a");
  FSFolderPtr b = f.folder(a, "b");
  FSFilePtr deep = f.file(b, "deep.txt");
  FSFilePtr top = f.file(f.root(), "top.txt");

  const NodeMetadata deepRecord = factory.getCurrentNodeMetadata(*deep);
  EXPECT_EQ(deepRecord.name, "deep.txt");
  EXPECT_EQ(deepRecord.vpath, "/a/b/deep.txt");
  EXPECT_EQ(deepRecord.parentId, b->getInodeId().toIpc());
  ASSERT_TRUE(deepRecord.__isset.ancestorIds);
  // For /a/b/deep.txt the list is b, then a. The root is also an ancestor but must not appear.
  EXPECT_EQ(deepRecord.ancestorIds, (Ids{b->getInodeId().toIpc(), a->getInodeId().toIpc()}));
  // The extension's record kind must give the same list as the sync application's.
  EXPECT_EQ(FpeFleFactory::getTarnelNodeMetadataFromFsNode(*deep).ancestorIds, deepRecord.ancestorIds);

  const NodeMetadata topRecord = factory.getCurrentNodeMetadata(*top);
  // A file directly under the root has a list that is set but empty, while the root itself,
  // checked below, has none set at all. Readers of the record can tell the two apart.
  EXPECT_TRUE(topRecord.__isset.ancestorIds);
  EXPECT_TRUE(topRecord.ancestorIds.empty());
  // The parent is the root folder, whose inode id is 2; the root's own parent id is 0.
  EXPECT_EQ(topRecord.parentId, 2);

  const NodeMetadata rootRecord = factory.getCurrentNodeMetadata(*f.root());
  EXPECT_EQ(rootRecord.vpath, "/");
  EXPECT_EQ(rootRecord.parentId, 0);
  EXPECT_FALSE(rootRecord.__isset.ancestorIds);
  EXPECT_EQ(rootRecord.type, ItemType::FOLDER);
  EXPECT_EQ(rootRecord.size, 4096);
  EXPECT_FALSE(FpeFleFactory::getTarnelNodeMetadataFromFsNode(*f.root()).__isset.ancestorIds);
}

// A listing builds each child from what it shares with its siblings; every record must be the one
// the single-node builder gives, for any folder, and where the shared part does not apply too.
TEST_F(FpeFleFactoryTest, AListingBuildsEachChildAsTheSingleNodeBuilderDoes) {
  FSFolderPtr a = f.folder(f.root(), "a");
  FSFolderPtr b = f.folder(a, "b");
  FSFolderPtr download = f.folder(b, "Movie.download");  // a temporary folder
  struct Case {
    FSFolderPtr folder;
    std::optional<std::string> pathAtDeletion;
    std::string plainPath;  // the path of its child "plain.txt"
    bool shared;            // whether its ordinary children take the shared part
  };
  // A path given at deletion replaces the folder's place in the tree as the prefix for its
  // children. "/kept/gone" gives "/kept/gone/plain.txt", and "/kept/" gives "/kept/plain.txt"
  // without a doubled slash. For "//" the shared part must be refused, yet the record must still
  // come out right.
  const std::vector<Case> cases = {
      {f.root(), std::nullopt, "/plain.txt", true},
      {b, std::nullopt, "/a/b/plain.txt", true},
      {download, std::nullopt, "/a/b/Movie.download/plain.txt", true},
      {f.folder(download, "inner"), std::nullopt, "/a/b/Movie.download/inner/plain.txt", true},
      {f.folder(f.root(), ".TemporaryItems"), std::nullopt, "/.TemporaryItems/plain.txt", true},
      {f.folder(a, "gone"), "/kept/gone", "/kept/gone/plain.txt", true},
      {f.folder(a, "gone-slash"), "/kept/", "/kept/plain.txt", true},
      {f.folder(a, "gone-nowhere"), "", "plain.txt", true},
      {f.folder(a, "gone-network"), "//", "//plain.txt", false},
  };
  // A child of a, which is not itself a folder in the table, so no row's siblings may claim it.
  const FSFilePtr stranger = f.file(a, "stranger.txt");
  std::vector<FSFilePtr> plainFiles;
  for (const Case& c : cases) {
    // Kept in the same order as cases, because the second loop pairs the two by index.
    plainFiles.push_back(f.file(c.folder, "plain.txt"));
    // The remaining children differ from a plain file in one respect each: an ignorable name, a
    // package, a file with a temporary folder's name, a deleted file with its own path, a
    // subfolder, a folder with a package root, and a temporary folder. A shared part applied too
    // freely would give one of them a wrong record.
    f.file(c.folder, "~$lock.docx");
    f.file(c.folder, "Slides.key")->setIsPackageNode(true);
    f.file(c.folder, ".TemporaryItems");
    f.file(c.folder, "moved.txt")->markAsDeleted("/elsewhere/moved.txt");
    f.folder(c.folder, "sub");
    f.folder(c.folder, "Old.app")->setLegacyPackageRoot(InodeId(99));
    f.folder(c.folder, "Saved.download");
    // Done after the children are added, so the second loop meets children whose parent carries
    // the deletion path.
    if (c.pathAtDeletion) {
      c.folder->markAsDeleted(*c.pathAtDeletion);
    }
  }

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Built once the folder and its children are in their final state, then used for every node in
    // the inner loop.
    const FleSiblings siblings(*c.folder);
    EXPECT_EQ(siblings.covers(*plainFiles[i]), c.shared) << c.plainPath;
    EXPECT_FALSE(siblings.covers(*stranger));
    std::vector<FSNodePtr> nodes = c.folder->getChildrenNodes();
    // The stranger goes through the same call, so a node the siblings do not cover must still
    // yield the single-node record.
    nodes.push_back(stranger);
    std::vector<NodeMetadata> records;
    for (const FSNodePtr& node : nodes) {
      // A node that is not syncable must leave the list untouched, so the growth is checked as
      // well as the return value.
      const std::size_t before = records.size();
      const bool appended = factory.appendSyncableChildNodeMetadata(records, *node, siblings);
      EXPECT_EQ(appended, isNodeSyncable(*node)) << c.plainPath << " " << node->getName();
      ASSERT_EQ(records.size(), before + (appended ? 1 : 0));
      if (appended) {
        EXPECT_EQ(records.back(), factory.getNodeMetadataAtLastConsistentState(*node))
            << c.plainPath << " " << node->getName();
      }
      // Compared with a literal path, because the check above would also pass if both builders
      // made the same mistake.
      if (node == plainFiles[i]) {
        ASSERT_TRUE(appended);
        EXPECT_EQ(records.back().vpath, c.plainPath);
      }
    }
  }
}

TEST_F(FpeFleFactoryTest, PackagesAreTypedAlikeInBothRecordKinds) {
  FSFilePtr package = f.file(f.root(), "Slides.key");
  package->setIsPackageNode(true);
  FSFolderPtr legacy = f.folder(f.root(), "Old.app");
  // A folder is the root of a legacy package when its package root is its own id. The folder
  // inside gets the same id, which is not its own, and so keeps the type FOLDER.
  legacy->setLegacyPackageRoot(legacy->getInodeId());
  FSFolderPtr inside = f.folder(legacy, "Contents");
  inside->setLegacyPackageRoot(legacy->getInodeId());
  legacy->setSyncAnchor(7);

  EXPECT_EQ(factory.getCurrentNodeMetadata(*package).type, ItemType::MAC_PACKAGE);
  EXPECT_EQ(FpeFleFactory::getTarnelNodeMetadataFromFsFile(*package, 10).type, ItemType::MAC_PACKAGE);
  const NodeMetadata legacyRecord = factory.getCurrentNodeMetadata(*legacy);
  EXPECT_EQ(legacyRecord.type, ItemType::LEGACY_FUSE_PACKAGE);
  EXPECT_EQ(legacyRecord.packageRoot, legacy->getInodeId().toIpc());
  EXPECT_EQ(legacyRecord.syncAnchor, 7);
  EXPECT_EQ(FpeFleFactory::getTarnelNodeMetadataFromFsFolder(*legacy).type, ItemType::LEGACY_FUSE_PACKAGE);
  // Only the package's root is typed as a package; what lies inside is a folder.
  EXPECT_EQ(factory.getCurrentNodeMetadata(*inside).type, ItemType::FOLDER);
  EXPECT_EQ(FpeFleFactory::getTarnelNodeMetadataFromFsFolder(*inside).type, ItemType::FOLDER);
}

TEST_F(FpeFleFactoryTest, TheOldSideCarriesTheSizeTheSyncApplicationSawAndTheNewSideTheCurrentSize) {
  FSFilePtr file = f.file(f.root(), "notes.txt", "0123456789");
  // The cache holds 10 bytes while the last consistent size is set to 4, so a builder that reads
  // the wrong one shows up at once.
  f.cache->getCacheFileImpl(*file).setSizeAtLastConsistentState(4);
  EXPECT_EQ(factory.getNodeMetadataAtLastConsistentState(*file).size, 4);
  EXPECT_EQ(factory.getCurrentNodeMetadata(*file).size, 10);
  EXPECT_EQ(
      factory.getTarnelToFpeNodeMetadataAtLastConsistentState(*file, std::nullopt).tarnelNodeMetadata.size,
      4);
  // The given size wins; a folder ignores it.
  EXPECT_EQ(FpeFleFactory::getNodeMetadata(*file, 77).size, 77);
  // The root reports its own 4096 although 77 is passed.
  EXPECT_EQ(FpeFleFactory::getNodeMetadata(*f.root(), 77).size, 4096);
}

TEST_F(FpeFleFactoryTest, OnlyFilesTheSenderIgnoresCarrySendsFleAndItIsFalse) {
  FSFolderPtr temporary = f.folder(f.root(), ".TemporaryItems");
  FSFolderPtr hiddenFolder = f.folder(f.root(), ".git");
  struct Case {
    FSNodePtr node;
    std::optional<bool> sendsFle;
  };
  // The ignorable files must carry false, and the others must leave the field unset instead of
  // carrying true. The folder .TemporaryItems has no field although the file inside it does.
  const std::vector<Case> cases = {
      {f.file(f.root(), "plain.txt"), std::nullopt},
      {f.file(f.root(), "~$lock.docx"), false},
      {f.file(temporary, "inside.txt"), false},  // in a filtered folder
      {hiddenFolder, std::nullopt},              // the hidden-name rule is for files only
      {temporary, std::nullopt},
  };
  for (const Case& c : cases) {
    const NodeMetadata record = factory.getCurrentNodeMetadata(*c.node);
    // An unset field is mapped to nullopt, so that "not set" and "set to false" fail differently
    // from each other.
    EXPECT_EQ(record.__isset.sendsFLE ? std::optional<bool>(record.sendsFLE) : std::nullopt, c.sendsFle)
        << record.vpath;
  }
}

TEST_F(FpeFleFactoryTest, EventsCarryBothSidesAndTakeConsecutiveIdsFromTheSharedCounter) {
  FSFilePtr file = f.file(f.root(), "a.txt");
  f.counters->nextFileLevelEventId = 41;
  FileLevelEvent first = FpeFleFactory::manufactureFle(FpeFleFactory::getEmptyNodeMetadata(),
                                                       factory.getCurrentNodeMetadata(*file));
  // An event made without a position has no id until assignStreamPosition gives it one.
  EXPECT_FALSE(first.__isset.eventId);
  EXPECT_TRUE(first.__isset.oldNode && first.__isset.newNode);
  EXPECT_FALSE(first.__isset.isTopDownDelete || first.__isset.topDownDeleteChildren ||
               first.__isset.processName);
  EXPECT_EQ(first.oldNode, NodeMetadata());
  // This event starts with id 9, which assignStreamPosition must overwrite. With the counter at 41
  // the two events get 41 and 42, and the counter is left at 43.
  FileLevelEvent second =
      FpeFleFactory::manufactureFle(std::make_shared<unsigned long long>(9), NodeMetadata(), NodeMetadata());
  EXPECT_EQ(second.eventId, 9);

  factory.assignStreamPosition(first);
  factory.assignStreamPosition(second);
  EXPECT_EQ(first.eventId, 41);
  EXPECT_EQ(second.eventId, 42);
  EXPECT_EQ(f.counters->nextFileLevelEventId, 43u);
}

TEST_F(FpeFleFactoryTest, AFileKeptOfflineIsDownloadedEagerlyOnlyOnceItsContentsAreHere) {
  struct Case {
    std::string name;
    bool marked;
    bool complete;
    bool materialized;
    bool shieldDisabled;
    ContentPolicy::type expected;
  };
  // The first row has its contents but no mark, the second a mark but no contents. The next two
  // show that either complete contents or materialization is enough. The last two have everything,
  // and are held back by the disabled download and by the online document's name.
  const std::vector<Case> cases = {
      {"plain.txt", false, true, true, false, ContentPolicy::Inherited},
      {"remote.txt", true, false, false, false, ContentPolicy::Inherited},
      {"downloaded.txt", true, true, false, false, ContentPolicy::DownloadEagerlyAndKeepDownloaded},
      {"materialized.txt", true, false, true, false, ContentPolicy::DownloadEagerlyAndKeepDownloaded},
      {"refused.txt", true, true, true, true, ContentPolicy::Inherited},
      {"sheet.gsheet", true, true, true, false, ContentPolicy::Inherited},
  };
  // The ids are gathered first and handed to the fixture in one call, before any record is built.
  std::vector<InodeId> materialized;
  std::vector<FSFilePtr> files;
  for (const Case& c : cases) {
    FSFilePtr file = c.complete ? f.file(f.root(), c.name) : f.emptyFile(f.root(), c.name, 10);
    file->setMarkForOffline(c.marked);
    if (c.materialized) {
      materialized.push_back(file->getInodeId());
    }
    if (c.shieldDisabled) {
      f.shieldTracker.add(file->getInodeId());
    }
    files.push_back(file);
  }
  f.materialize(materialized);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TarnelToFpeNodeMetadata record =
        factory.getTarnelToFpeNodeMetadataAtLastConsistentState(*files[i], std::nullopt);
    // These expectations need a system with content policy support; without it the factory sets
    // allowEvicting and leaves the policy unset.
    ASSERT_TRUE(record.__isset.contentPolicyMFO);
    EXPECT_EQ(record.contentPolicyMFO, cases[i].expected) << cases[i].name;
    EXPECT_FALSE(record.__isset.allowEvicting);
  }
}

TEST_F(FpeFleFactoryTest, FoldersInheritTheirPolicyExceptTheRootAndOnlyTheProtectedParentIsUnremovable) {
  FSFolderPtr documents = f.folder(f.root(), "Documents");
  FSFolderPtr other = f.folder(f.root(), "Other");
  // Nothing was protected before, so the stored zero comes back as nullopt.
  EXPECT_EQ(factory.setProtectedKnownFolderParent(documents->getInodeId()), std::nullopt);

  // Builds a new record at each call, so the checks below see the protected parent as it is at
  // that moment.
  const auto record = [&](const FSFolderPtr& folder) {
    return factory.getTarnelToFpeNodeMetadataAtLastConsistentState(
        *folder, std::string("sys-" + folder->getName().string()));
  };
  EXPECT_EQ(record(f.root()).contentPolicyMFO, ContentPolicy::DownloadLazily);
  EXPECT_EQ(record(documents).contentPolicyMFO, ContentPolicy::Inherited);
  EXPECT_EQ(record(documents).flags, FpeFleFactory::kNoUnlinkFlag);
  // Protecting Documents must not mark its sibling.
  EXPECT_EQ(record(other).flags, 0);
  EXPECT_EQ(record(other).systemId, "sys-Other");

  // The same value comes back; none clears it and returns the old one.
  EXPECT_EQ(factory.setProtectedKnownFolderParent(documents->getInodeId()), documents->getInodeId());
  EXPECT_EQ(factory.setProtectedKnownFolderParent(std::nullopt), documents->getInodeId());
  EXPECT_EQ(record(documents).flags, 0);
  EXPECT_EQ(factory.setProtectedKnownFolderParent(std::nullopt), std::nullopt);
}

TEST_F(FpeFleFactoryTest, TheExtensionRecordCarriesTheNodesVersionsFlagsAndUploadError) {
  FSFolderPtr folder = f.folder(f.root(), "Work");
  FSFilePtr file = f.file(folder, "plan.txt");
  file->setContentVersion(3);
  file->setMetadataVersion(5);
  // The hidden state is set through the flags alone, and must appear both in flags and in
  // isFileSystemHidden.
  file->setFlags(MacFSNode::kHiddenFlag);
  // Shows up twice in the record: as isUserWritable false and, in the inner part, as isLocked
  // true.
  file->setMutability(false);
  file->setIsExtensionHidden(false);
  file->setUploadingErrorReason(UploadingErrorReason::QUOTA_EXCEEDED);
  const TarnelToFpeNodeMetadata record =
      factory.getTarnelToFpeNodeMetadataAtLastConsistentState(*file, std::nullopt);
  EXPECT_EQ(record.contentVersion, 3);
  EXPECT_EQ(record.metadataVersion, 5);
  EXPECT_EQ(record.flags, static_cast<std::int32_t>(MacFSNode::kHiddenFlag));
  EXPECT_FALSE(record.__isset.systemId);
  EXPECT_TRUE(record.fileSystemFlags.isUserReadable);
  EXPECT_FALSE(record.fileSystemFlags.isUserWritable);
  EXPECT_TRUE(record.fileSystemFlags.isFileSystemHidden);
  EXPECT_FALSE(record.fileSystemFlags.isExtensionHidden);
  EXPECT_EQ(record.uploadingErrorReason, UploadingErrorReason::QUOTA_EXCEEDED);
  EXPECT_TRUE(record.tarnelNodeMetadata.isLocked);
  // Both are left for the caller to fill in, so the factory must hand them over untouched.
  EXPECT_FALSE(record.__isset.iconOverlay);
  EXPECT_TRUE(record.fpeContextMenuItems.empty());
}

TEST_F(FpeFleFactoryTest, TheSystemMayEvictOnlyWhatIsNeitherKeptOfflineNorDirtyNorALink) {
  struct Case {
    std::string name;
    bool marked;
    bool dirty;
    bool shieldDisabled;
    bool symlink;
    bool allowed;
  };
  // Each refusal has a single cause: the mark, dirty data or the link. In "offline.gdoc" and
  // "refused.txt" the file is marked too, but the name or the disabled download cancels the mark,
  // so eviction is allowed.
  const std::vector<Case> cases = {
      {"plain.txt", false, false, false, false, true},   {"offline.txt", true, false, false, false, false},
      {"offline.gdoc", true, false, false, false, true},  // an online document has no contents to keep
      {"refused.txt", true, false, true, false, true},   {"dirty.txt", false, true, false, false, false},
      {"link", false, false, false, true, false},
  };
  for (const Case& c : cases) {
    // Every file here has complete contents, so missing data plays no part in the verdict.
    FSFilePtr file = f.file(f.root(), c.name);
    file->setMarkForOffline(c.marked);
    file->setIsSymlinkNode(c.symlink);
    if (c.dirty) {
      f.cache->markCacheFileDirty(*file);
    }
    if (c.shieldDisabled) {
      f.shieldTracker.add(file->getInodeId());
    }
    // Asked directly, because the extension record leaves allowEvicting out where content policies
    // are supported.
    EXPECT_EQ(factory.isAllowEvicting(*file), c.allowed) << c.name;
  }
}

TEST_F(FpeFleFactoryTest, AnExtensionRecordConvertsBackWithTheSendersVerdict) {
  FSFolderPtr folder = f.folder(f.root(), "Work");
  FSFilePtr file = f.file(folder, "plan.txt");
  file->setFSHidden(true);
  file->setSyncAnchor(12);
  const TarnelToFpeNodeMetadata record =
      factory.getTarnelToFpeNodeMetadataAtLastConsistentState(*file, std::nullopt);
  // The plain record is the base, and the conversion adds two fields: the hidden state, and a
  // sendsFLE that is set to true where the plain record would leave it unset.
  NodeMetadata expected = factory.getNodeMetadataAtLastConsistentState(*file);
  expected.__set_isHidden(true);
  expected.__set_sendsFLE(true);
  EXPECT_EQ(factory.convertTarnelToFpeNodeMetadataToNodeMetadata(record), expected);

  // A symbolic link and an ignorable name are not reported; without ancestors none are set.
  TarnelToFpeNodeMetadata link = record;
  link.tarnelNodeMetadata.__set_isSymlink(true);
  // Only the set mark is cleared and the ids stay in the list, so the conversion must go by the
  // mark and not by the contents.
  link.tarnelNodeMetadata.__isset.ancestorIds = false;
  const NodeMetadata linkRecord = factory.convertTarnelToFpeNodeMetadataToNodeMetadata(link);
  EXPECT_FALSE(linkRecord.sendsFLE);
  EXPECT_FALSE(linkRecord.__isset.ancestorIds);
  TarnelToFpeNodeMetadata lock = record;
  // The name field still says plan.txt; the verdict has to follow the path.
  lock.tarnelNodeMetadata.vpath = "/Work/~$plan.docx";
  EXPECT_FALSE(factory.convertTarnelToFpeNodeMetadataToNodeMetadata(lock).sendsFLE);
  // A folder is judged as a folder: the hidden-name rule is for files only.
  TarnelToFpeNodeMetadata hiddenFolder = record;
  hiddenFolder.tarnelNodeMetadata.vpath = "/.git";
  hiddenFolder.tarnelNodeMetadata.type = ItemType::FOLDER;
  EXPECT_TRUE(factory.convertTarnelToFpeNodeMetadataToNodeMetadata(hiddenFolder).sendsFLE);
}

}  // namespace
}  // namespace kiv
