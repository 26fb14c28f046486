// Edits, renames and moves of the extension applied by the local data manager over a real
// tarnelfs.db, cache and tree.
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "fpe_tarnel_types.h"
#include "tarnel/database/databasetestsupport.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanageritemtestsupport.h"
#include "tarnel/model/filetree/filetreeexceptions.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;

// Sends hand-altered extension requests through the manager's itemModified against a tree built by
// the fixture, then checks what came of them. A test creates nodes, derives a request from one of
// them, changes some fields, makes the call, and compares the node's name, parent, versions and
// content with what the request asked. The side effects are read from shared recorders: the queue
// of operations for later processing, the completions, and the conflicts, metrics and blocked
// renames sent over IPC. Reading the queue empties it, so a loop that checks it in one round
// starts the next with a clean one.
class FpeLocalDataManagerModifyTest : public ::testing::Test, protected test::FpeLocalDataManagerFixture {
 protected:
  // Reads the change type stored in the database for the node's inode. It takes the engine mutex
  // itself, so the tests call it without holding that lock.
  std::optional<FpeOperationType> recordedOperation(const MacFSNode& node) {
    CheckableMutexLock lock(f.engineMutex);
    return f.database->getItemChangeFpeOperationType(node.getInodeId());
  }
  // Counts the tracker rows for the node's inode. A count query yields a row even when nothing
  // matches, so the text handed to stoi is "0" rather than empty.
  int createItemTrackerRows(const MacFSNode& node) {
    CheckableMutexLock lock(f.engineMutex);
    return std::stoi(dbtest::scalar(
        f.database->connection(),
        "SELECT count(*) FROM createItemTracker WHERE inode=" + std::to_string(node.getInodeId().get())));
  }
  // The conflict metrics sent so far, by their "type" tag.
  std::vector<std::string> conflictMetricTypes() {
    std::vector<std::string> types;
    for (const MetricData& metric : ipcRecorder.metricsNamed("TARNEL_CONFLICT")) {
      // A metric without the tag still adds an empty string, so the list keeps one entry per
      // metric and back() refers to the latest one sent.
      types.push_back(metric.pointTags.count("type") != 0 ? metric.pointTags.at("type") : "");
    }
    return types;
  }
};

// When the versions differ, the rename and the move are judged separately, each by whether the old
// value in the request matches the node's present one. Take the second row: the node is at 8 and
// the request at 7, the old name "b.txt" is current but the old parent is not, so the file becomes
// "c.txt" and stays in its home folder.
TEST_F(FpeLocalDataManagerModifyTest, ARenameOrMoveStandsOnlyWhereTheItemIsStillWhatTheExtensionSaw) {
  struct Case {
    std::uint64_t nodeVersion;
    std::int64_t requestVersion;
    bool sawCurrentName;
    bool sawCurrentParent;
    bool renamed;
    bool moved;
  };
  const std::vector<Case> cases = {
      {8, 7, false, false, false, false},  // changed remotely: both changes dropped
      {8, 7, true, false, true, false},
      {8, 7, false, true, false, true},
      {8, 8, false, false, true, true},  // same version: the request applies as it is
  };
  // The index in the folder names gives each case its own pair of folders, so a file called
  // "b.txt" left by one case cannot clash with that of the next.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const FSFolderPtr home = folder(root(), "Home" + std::to_string(i));
    const FSFolderPtr target = folder(root(), "Target" + std::to_string(i));
    const FSFilePtr file = this->file(home, "b.txt");
    file->setMetadataVersion(c.nodeVersion);
    FpeNodeMetadata metadata = request(*file);
    metadata.__set_metadataVersion(c.requestVersion);
    metadata.__set_name("c.txt");
    // "a.txt" is a name the file does not have, which makes the request look as if it was built
    // before a rename.
    metadata.__set_oldName(c.sawCurrentName ? "b.txt" : "a.txt");
    metadata.__set_parentId(target->getInodeId().toIpc());
    // The stale variant names the target as the old parent, which differs from the folder the file
    // is really in.
    metadata.__set_oldParentId(c.sawCurrentParent ? home->getInodeId().toIpc()
                                                  : target->getInodeId().toIpc());

    manager->itemModified(metadata);

    EXPECT_EQ(file->getName(), c.renamed ? "c.txt" : "b.txt") << i;
    EXPECT_EQ(file->getParent(), c.moved ? target : home) << i;
    // A rename, a move or both together end in a single Move entry and a single version step. The
    // third row only moves the file, and it too goes from 8 to 9.
    if (c.renamed || c.moved) {
      EXPECT_EQ(
          f.takeQueued(),
          (std::vector<std::pair<InodeId, FleOperationType>>{{file->getInodeId(), FleOperationType::Move}}))
          << i;
      EXPECT_EQ(recordedOperation(*file), FpeOperationType::RenameOrMove) << i;
      // The rename raised the metadata version once.
      EXPECT_EQ(file->getMetadataVersion(), c.nodeVersion + 1) << i;
    } else {
      // With both changes dropped the call still returns normally, and the version stays at 8 with
      // nothing queued.
      EXPECT_TRUE(f.takeQueued().empty()) << i;
      EXPECT_EQ(file->getMetadataVersion(), c.nodeVersion) << i;
    }
  }
}

// Flags are applied even though name, parent and content stay the same. With no operation queued
// there is nothing to wait for, so the completion is already there when the call returns.
TEST_F(FpeLocalDataManagerModifyTest, ARequestThatChangesNothingStillSetsTheFlagsAndCompletesAtOnce) {
  const FSFolderPtr docs = folder(root(), "Docs");
  const FSFilePtr file = this->file(docs, "same.txt");
  FpeNodeMetadata metadata = request(*file);
  metadata.__set_name("same.txt");
  metadata.__set_parentId(docs->getInodeId().toIpc());
  metadata.__set_size(99);  // without a content path: no edit
  FpeFileSystemFlags flags;
  flags.__set_isUserReadable(true);
  // The cleared writable flag shows up on the node as a false mutability.
  flags.__set_isUserWritable(false);
  flags.__set_isFileSystemHidden(true);
  metadata.__set_fileSystemFlags(flags);

  const std::optional<FSNotifierItem> item = manager->itemModified(metadata);

  EXPECT_TRUE(f.takeQueued().empty());
  EXPECT_FALSE(file->getMutability());
  EXPECT_TRUE(file->getFSHidden());
  EXPECT_EQ(dataOf(*file), "old");
  ASSERT_TRUE(item.has_value());
  // The returned item carries the path, the node's inode and its parent's inode, in that order.
  EXPECT_EQ(*item, (FSNotifierItem{"/Docs/same.txt", file->getInodeId(), docs->getInodeId()}));
  ASSERT_EQ(completions->completed.size(), 1u);
  EXPECT_EQ(completions->completed[0].tarnelNodeMetadata.name, "same.txt");
}

// Both changes travel in one request but raise the metadata version by one, not two. The content
// version also goes up by one.
TEST_F(FpeLocalDataManagerModifyTest, AnEditWithARenameRaisesTheVersionsOnceAndQueuesEditThenMove) {
  const FSFilePtr file = this->file(root(), "draft.txt");
  const std::uint64_t contentVersion = file->getContentVersion();
  const std::uint64_t metadataVersion = file->getMetadataVersion();
  const fs::path content = this->content("edit-1", "new contents");
  FpeNodeMetadata metadata = request(*file);
  // The size matches the twelve bytes of "new contents".
  metadata.__set_size(12);
  metadata.__set_contentPath(content.string());
  // The timestamp counts seconds, as the comparison after the call shows.
  metadata.__set_modifiedAtTimestamp(1234);
  // Without the name it saw: the rename stands only against the version the edit raised.
  metadata.__set_name("final.txt");

  manager->itemModified(metadata);

  EXPECT_EQ(file->getName(), "final.txt");
  EXPECT_EQ(dataOf(*file), "new contents");
  // The content file is gone from the path the extension gave, so a caller must not rely on it
  // after an edit that succeeded.
  EXPECT_FALSE(fs::exists(content));
  EXPECT_EQ(file->getContentVersion(), contentVersion + 1);
  EXPECT_EQ(file->getMetadataVersion(), metadataVersion + 1);
  EXPECT_EQ(file->getModifiedAtTimestamp(), FSTimePoint(std::chrono::seconds(1234)));
  // The edit marks the last content change as local. That flag matters to later edits, because a
  // differing content version is a conflict when the last change was remote.
  EXPECT_FALSE(file->getIsLastContentChangeRemote());
  EXPECT_EQ(recordedOperation(*file), FpeOperationType::EditWithRenameOrMove);
  // The order is part of the expectation: the edit goes ahead of the move for the same inode.
  EXPECT_EQ(f.takeQueued(),
            (std::vector<std::pair<InodeId, FleOperationType>>{
                {file->getInodeId(), FleOperationType::Edit}, {file->getInodeId(), FleOperationType::Move}}));
  // The events are not processed yet: the completion waits for them.
  EXPECT_TRUE(completions->completed.empty());
}

// A differing content version alone does not make a conflict. "Report.txt" has one and its last
// change was remote, so the local bytes go to a copy; "Local.txt" has one too, but its last change
// was local, so the edit applies to the file itself. "Fresh.txt" has matching versions and
// conflicts purely through the first-sync flag.
TEST_F(FpeLocalDataManagerModifyTest, AnEditThatCrossedARemoteChangeBecomesAConflictCopy) {
  struct Case {
    std::string name;
    bool lastChangeRemote;
    bool contentVersionDiffers;
    bool beforeFirstSyncContentConflict;
    const char* conflictType;  // none: the edit applies
  };
  const std::vector<Case> cases = {
      {"Report.txt", true, true, false, "VERSION_MISMATCH"},
      {"Local.txt", false, true, false, nullptr},
      {"Fresh.txt", false, false, true, "BEFORE_FIRST_SYNC_CONTENT_DIFF"},
  };
  for (const Case& c : cases) {
    const FSFilePtr file = this->file(root(), c.name);
    file->setIsLastContentChangeRemote(c.lastChangeRemote);
    FpeNodeMetadata metadata = request(*file);
    if (c.contentVersionDiffers) {
      // Any difference from the node's own content version would do; the request otherwise starts
      // out with the matching one.
      metadata.__set_contentVersion(metadata.contentVersion + 5);
    }
    metadata.__set_beforeFirstSyncComponentContentConflict(c.beforeFirstSyncContentConflict);
    metadata.__set_size(5);
    metadata.__set_contentPath(content("edit-" + c.name, "local").string());

    manager->itemModified(metadata);

    const fs::path stem = fs::path(c.name).stem();
    // The copy sits beside the original with a suffix before the extension, so "Report.txt" gives
    // "/Report (S).txt".
    const FSNodePtr copy = nodeAt("/" + stem.string() + " (S).txt");
    if (c.conflictType == nullptr) {
      EXPECT_EQ(dataOf(*file), "local") << c.name;
      EXPECT_EQ(copy, nullptr) << c.name;
      EXPECT_EQ(
          f.takeQueued(),
          (std::vector<std::pair<InodeId, FleOperationType>>{{file->getInodeId(), FleOperationType::Edit}}));
      // The remaining checks concern the copy, which does not exist when the edit applied.
      continue;
    }
    ASSERT_NE(copy, nullptr) << c.name;
    // The original keeps its content and the extension's bytes land in the copy, so neither side's
    // data is lost.
    EXPECT_EQ(dataOf(*file), "old") << c.name;
    EXPECT_EQ(dataOf(static_cast<const MacFSFile&>(*copy)), "local") << c.name;
    // The copy is queued as a create, yet it has no row in the create tracker.
    EXPECT_EQ(createItemTrackerRows(*copy), 0) << c.name;
    EXPECT_EQ(
        f.takeQueued(),
        (std::vector<std::pair<InodeId, FleOperationType>>{{copy->getInodeId(), FleOperationType::Create}}));
    // The assertion guards the back() calls below, which would be undefined on an empty vector.
    ASSERT_FALSE(ipcRecorder.conflicts.empty());
    EXPECT_EQ(ipcRecorder.conflicts.back().oldName, c.name);
    EXPECT_EQ(ipcRecorder.conflicts.back().newName, copy->getName().string());
    EXPECT_EQ(ipcRecorder.conflicts.back().resolution, ConflictResolutionAction::COPY);
    ASSERT_FALSE(conflictMetricTypes().empty());
    EXPECT_EQ(conflictMetricTypes().back(), c.conflictType);
  }
  // Two of the three cases conflict; the applied edit must not have reported one.
  EXPECT_EQ(ipcRecorder.conflicts.size(), 2u);
}

// A refused path must leave the node, the queue and the refused file itself as they were.
TEST_F(FpeLocalDataManagerModifyTest, ContentOutsideTheDomainsTemporaryDirectoryIsRefusedAndNothingChanges) {
  const FSFilePtr file = this->file(root(), "doc.txt");
  const std::uint64_t contentVersion = file->getContentVersion();
  const fs::path outside = fs::path((f.dir.path() / "outside.txt").string());
  test::writeFile(outside, "secret");
  fs::create_symlink(outside, f.temporaryDirectory() / "link.txt");
  fs::create_directories(f.temporaryDirectory() / "folder");
  // Comparing the start of the path would not be enough. The link lies inside the directory but
  // points out of it, the ".." path begins with the directory and then leaves it, and the folder
  // is inside but is not a file.
  const std::vector<fs::path> refused = {outside, f.temporaryDirectory() / "link.txt",
                                         f.temporaryDirectory() / ".." / "outside.txt",
                                         f.temporaryDirectory() / "folder"};
  for (const fs::path& path : refused) {
    FpeNodeMetadata metadata = request(*file);
    metadata.__set_size(6);
    metadata.__set_contentPath(path.string());
    EXPECT_THROW(manager->itemModified(metadata), NodeMissingContentPathException) << path;
    EXPECT_EQ(dataOf(*file), "old") << path;
    EXPECT_EQ(file->getContentVersion(), contentVersion) << path;
    EXPECT_TRUE(f.takeQueued().empty()) << path;
  }
  // The file outside was neither moved nor emptied, and the link was not consumed either.
  EXPECT_EQ(test::readFile(outside), "secret");
  EXPECT_TRUE(fs::is_symlink(f.temporaryDirectory() / "link.txt"));
}

// Also names that neither peer could read back: the new name, and the old one that a refused
// rename reports to the sync application.
TEST_F(FpeLocalDataManagerModifyTest, NamesThatWouldReachAnotherItemOrAreNotUtf8AreRefused) {
  // The folder "x" exists so that the name "x/y.txt" has a real place it could reach if the slash
  // were taken as a separator.
  const FSFolderPtr other = folder(root(), "x");
  const FSFilePtr file = this->file(root(), "name.txt");
  // Pairs of new and old name. The explicit length 3 keeps the zero byte, since a plain literal
  // would end at "a". The byte e9 before a dot and the lone c3 both start a sequence that is not
  // continued, so they are not UTF-8. In the last pair the new name is fine and the old one causes
  // the refusal.
  const std::pair<std::string, std::string> cases[] = {{"", "name.txt"},
                                                       {".", "name.txt"},
                                                       {"..", "name.txt"},
                                                       {"x/y.txt", "name.txt"},
                                                       {std::string("a\0b", 3), "name.txt"},
                                                       {"caf\xe9.txt", "name.txt"},
                                                       {"\xc3", "name.txt"},
                                                       {"ok.txt", "nam\xe9.txt"}};
  for (const auto& [name, oldName] : cases) {
    FpeNodeMetadata metadata = request(*file);
    metadata.__set_name(name);
    metadata.__set_oldName(oldName);
    try {
      manager->itemModified(metadata);
      // Reached only when the call did not throw; without it a name that got through would pass
      // unnoticed at this point.
      ADD_FAILURE() << "renamed to \"" << name << '"';
    } catch (const FpeOperationException& e) {
      EXPECT_EQ(e.errorCode, FSErrorCode::ITEM_NAME_NOT_VALID);
      EXPECT_EQ(e.itemInodeId, file->getInodeId().toIpc());
    }
    EXPECT_EQ(file->getName(), "name.txt");
    EXPECT_EQ(file->getParent(), root());
    EXPECT_TRUE(other->isEmpty());
    EXPECT_TRUE(f.takeQueued().empty());
  }
}

// The limit counts code points, not bytes. The accepted name has 255 code points in 765 bytes,
// while 256 plain "x" characters are refused at 256 bytes.
TEST_F(FpeLocalDataManagerModifyTest, ANameOf256CodePointsIsRefusedAndOf255Taken) {
  const FSFilePtr file = this->file(root(), "name.txt");
  const FSFolderPtr folder = this->folder(root(), "folder");
  std::string e255;
  for (int i = 0; i < 255; ++i) {
    e255 += "\xe6\x97\xa5";  // one code point, three bytes
  }
  // Files and folders are held to the same limit, so both go through the same two names.
  for (const FSNodePtr& node : {FSNodePtr(file), FSNodePtr(folder)}) {
    // The old name is the node's current one, which leaves the length of the new name as the cause
    // of the refusal.
    const std::string oldName = node->getName().string();
    for (const std::string& name : {std::string(256, 'x'), e255 + "y"}) {
      FpeNodeMetadata metadata = request(*node);
      metadata.__set_name(name);
      metadata.__set_oldName(oldName);
      try {
        manager->itemModified(metadata);
        ADD_FAILURE() << "renamed " << oldName << " to " << name.size() << " bytes";
      } catch (const FpeOperationException& e) {
        EXPECT_EQ(e.errorCode, FSErrorCode::ITEM_NAME_NOT_VALID);
      }
      EXPECT_EQ(node->getName(), oldName);
    }
  }
  // The same string that was refused with one more "y" is now taken on its own, which pins the
  // limit from both sides.
  FpeNodeMetadata metadata = request(*file);
  metadata.__set_name(e255);
  metadata.__set_oldName("name.txt");
  manager->itemModified(metadata);
  EXPECT_EQ(file->getName(), e255);
}

// An edit and a rename in one request succeed or fail together. The rename is refused for its
// name, so the edit must leave no trace in content, versions, queue or content file.
TEST_F(FpeLocalDataManagerModifyTest, ARenameOntoAnotherItemIsRefusedAndKeepsNothingOfTheRequest) {
  const FSFilePtr file = this->file(root(), "mine.txt");
  const FSFilePtr taken = this->file(root(), "taken.txt", "theirs");
  const std::uint64_t contentVersion = file->getContentVersion();
  const std::uint64_t metadataVersion = file->getMetadataVersion();
  const fs::path content = this->content("edit-mine", "edited");
  FpeNodeMetadata metadata = request(*file);
  metadata.__set_size(6);
  metadata.__set_contentPath(content.string());
  // Differs from the existing "taken.txt" only in case, so the clash has to be found without
  // regard to case.
  metadata.__set_name("Taken.txt");
  metadata.__set_oldName("mine.txt");

  try {
    manager->itemModified(metadata);
    ADD_FAILURE() << "the rename overwrote an item";
  } catch (const FpeOperationException& e) {
    EXPECT_EQ(e.errorCode, FSErrorCode::ITEM_NAME_IN_USE);
    // The exception describes the item that holds the name, not the one being renamed.
    EXPECT_EQ(e.item.tarnelNodeMetadata.inodeId, taken->getInodeId().toIpc());
    EXPECT_EQ(e.item.tarnelNodeMetadata.name, "taken.txt");
  }
  // The edit made in the same request is undone with it; the extension keeps its content file.
  EXPECT_EQ(dataOf(*file), "old");
  // The content file must still be readable at its path after the failure.
  EXPECT_EQ(test::readFile(content), "edited");
  EXPECT_EQ(file->getContentVersion(), contentVersion);
  EXPECT_EQ(file->getMetadataVersion(), metadataVersion);
  EXPECT_EQ(file->getName(), "mine.txt");
  EXPECT_EQ(dataOf(*taken), "theirs");
  EXPECT_FALSE(taken->isDeleted());
  // The edit's event was queued and dropped with the unit of work: nothing reached the sync
  // application.
  EXPECT_TRUE(ipcRecorder.events.empty());
  EXPECT_EQ(conflictMetricTypes(), std::vector<std::string>{"ITEM_NAME_IN_USE"});
}

// Unlike an invalid or taken name, a forbidden rename does not throw. The call returns an item and
// completes under the old name, while the reason goes out separately as a blocked rename.
TEST_F(FpeLocalDataManagerModifyTest, ARenameTheCloudForbidsIsReportedAndTheItemCompletesUnchanged) {
  struct Case {
    std::string from;
    std::string to;
    RenameBlockedReason::type reason;
  };
  const std::vector<Case> cases = {
      {"plan.gdoc", "plan.docx", RenameBlockedReason::GSUITE_RENAME_FORBIDDEN},
      {"mail.txt", "mail.pst", RenameBlockedReason::UNSUPPORTED_RENAME_FORBIDDEN},
  };
  for (const Case& c : cases) {
    const FSFilePtr file = this->file(root(), c.from);
    FpeNodeMetadata metadata = request(*file);
    metadata.__set_name(c.to);
    metadata.__set_oldName(c.from);
    // Completions pile up over the loop, so the check compares against the count before the call:
    // the second case starts at 1 and must end at 2.
    const std::size_t completed = completions->completed.size();

    EXPECT_TRUE(manager->itemModified(metadata).has_value()) << c.to;

    EXPECT_EQ(file->getName(), c.from);
    ASSERT_FALSE(ipcRecorder.blockedRenames.empty());
    // The report names the file by its old name, the one it keeps.
    EXPECT_EQ(ipcRecorder.blockedRenames.back(), std::make_pair(c.reason, c.from));
    ASSERT_EQ(completions->completed.size(), completed + 1);
    EXPECT_EQ(completions->completed.back().tarnelNodeMetadata.name, c.from);
    EXPECT_TRUE(f.takeQueued().empty());
  }
}

// The move is blocked because of what the folder contains, not because of the folder itself. As
// with a forbidden rename, the call returns normally and completes with the unchanged path.
TEST_F(FpeLocalDataManagerModifyTest, AFolderHoldingContentThatIsNotLocalStaysWhereItWouldBeIgnored) {
  const FSFolderPtr temporaryItems = folder(root(), ".TemporaryItems");
  const FSFolderPtr project = folder(root(), "Project");
  {
    // The fixture's store call is made under the engine mutex, and the lock ends with this block
    // so that it is not held during itemModified.
    CheckableMutexLock lock(f.engineMutex);
    f.store(f.emptyFile(project, "remote.txt", 10));
  }
  FpeNodeMetadata metadata = request(*project);
  metadata.__set_parentId(temporaryItems->getInodeId().toIpc());
  metadata.__set_oldName("Project");

  EXPECT_TRUE(manager->itemModified(metadata).has_value());

  EXPECT_EQ(project->getParent(), root());
  EXPECT_EQ(ipcRecorder.blockedRenames, (std::vector<std::pair<RenameBlockedReason::type, std::string>>{
                                            {RenameBlockedReason::UNCACHED_FILES_IN_FOLDER, "Project"}}));
  ASSERT_EQ(completions->completed.size(), 1u);
  EXPECT_EQ(completions->completed[0].tarnelNodeMetadata.vpath, "/Project");
  EXPECT_TRUE(f.takeQueued().empty());
}

// Three refusals with different exceptions: an unknown item, an unknown parent, and a target
// folder marked for offline. None of them trips the exit signal, unlike a mismatch of item types.
TEST_F(FpeLocalDataManagerModifyTest, RequestsTheEngineCannotApplyAreRefused) {
  const FSFolderPtr kept = folder(root(), "Kept");
  const FSFilePtr file = this->file(root(), "a.txt");

  // Built by hand because there is no node to derive it from; the test relies on inode 4242 not
  // being in use.
  FpeNodeMetadata unknown;
  unknown.__set_inodeId(4242);
  unknown.__set_type(ItemType::FILE);
  unknown.__set_name("b.txt");
  EXPECT_THROW(manager->itemModified(unknown), NodeNotFoundException);
  EXPECT_EQ(conflictMetricTypes(), std::vector<std::string>{"ITEM_DOESNT_EXIST"});

  FpeNodeMetadata intoNowhere = request(*file);
  intoNowhere.__set_parentId(4243);
  try {
    manager->itemModified(intoNowhere);
    ADD_FAILURE() << "moved into an unknown folder";
  } catch (const ParentFolderNotFoundException& e) {
    // The exception carries the inode of the missing parent, not of the file. The lookup gives
    // null when no such value was attached, hence the check before it is read.
    const std::uint64_t* inode = boost::get_error_info<exceptionInodeIdObject>(e);
    ASSERT_NE(inode, nullptr);
    EXPECT_EQ(*inode, 4243u);
  }

  kept->setMarkForOffline(true);
  FpeNodeMetadata intoKept = request(*file);
  intoKept.__set_parentId(kept->getInodeId().toIpc());
  EXPECT_THROW(manager->itemModified(intoKept), FpeSystemCacheTrackerNotInitializedException);
  // The refused moves leave the file in the root, with nothing queued from any of the three
  // requests.
  EXPECT_EQ(file->getParent(), root());
  EXPECT_TRUE(f.takeQueued().empty());
  EXPECT_FALSE(f.exitSignal.isExitTriggered());
}

// Refused with the exception the extension's call declares, before anything of the request is
// applied.
TEST_F(FpeLocalDataManagerModifyTest, AFolderMovedIntoItselfOrBelowItselfIsRefusedAndNothingChanges) {
  const FSFolderPtr top = folder(root(), "Top");
  const FSFolderPtr child = folder(top, "Child");
  const FSFolderPtr grandchild = folder(child, "Grandchild");
  const std::uint64_t metadataVersion = top->getMetadataVersion();
  // Covers the folder itself, its direct child and a deeper descendant. Moving "Top" into
  // "Grandchild" would make it its own ancestor and cut the whole branch off from the root, so
  // checking the immediate parent alone would miss a case.
  for (const FSFolderPtr& target : {top, child, grandchild}) {
    SCOPED_TRACE(target->getName().string());
    FpeNodeMetadata metadata = request(*top);
    metadata.__set_parentId(target->getInodeId().toIpc());
    // The old parent and old name are both current, so neither change is dropped as stale and the
    // refusal comes from the target. The rename added below would show up if the request were
    // applied in part.
    metadata.__set_oldParentId(root()->getInodeId().toIpc());
    metadata.__set_name("Moved");
    metadata.__set_oldName("Top");
    try {
      manager->itemModified(metadata);
      ADD_FAILURE() << "moved";
    } catch (const FpeOperationException& e) {
      EXPECT_EQ(e.errorCode, FSErrorCode::ILLEGAL_PARENT);
      EXPECT_EQ(e.itemInodeId, top->getInodeId().toIpc());
    }
    // The same folders serve all three rounds, so the tree has to be intact before the next target
    // is tried.
    EXPECT_EQ(top->getParent(), root());
    EXPECT_EQ(top->getName(), "Top");
    EXPECT_EQ(child->getParent(), top);
    EXPECT_EQ(grandchild->getParent(), child);
    EXPECT_EQ(top->getMetadataVersion(), metadataVersion);
    EXPECT_TRUE(f.takeQueued().empty());
  }
  EXPECT_EQ(nodeAt("/Top/Child/Grandchild"), grandchild);
}

// A node that is a folder here and a file in the request is treated as fatal: besides throwing,
// the manager sets the exit signal, which keeps the exception and throws the same type again when
// asked.
TEST_F(FpeLocalDataManagerModifyTest, AFileAndAFolderSwappedBetweenTheModelsStopTheEngine) {
  const FSFolderPtr docs = folder(root(), "Docs");
  FpeNodeMetadata metadata = request(*docs);
  metadata.__set_type(ItemType::FILE);
  EXPECT_THROW(manager->itemModified(metadata), FpeItemTypeMismatchException);
  EXPECT_TRUE(f.exitSignal.isExitTriggered());
  EXPECT_THROW(f.exitSignal.throwExceptionIfSet(), FpeItemTypeMismatchException);
}

// The offline mark follows the path as well as the file. "kept.txt" leaves "/Plain" with its mark,
// then "new.txt" is moved there under the same name and comes out marked, though it was not marked
// before.
TEST_F(FpeLocalDataManagerModifyTest, AFileArrivingWhereAMarkedFileJustLeftTakesItsMark) {
  const FSFolderPtr plain = folder(root(), "Plain");
  const FSFolderPtr other = folder(root(), "Other");
  const FSFilePtr leaving = this->file(plain, "kept.txt");
  leaving->setMarkForOffline(true);
  const FSFilePtr arriving = this->file(other, "new.txt");

  // The marked file has to leave first, since a rename onto a name still in use is refused.
  FpeNodeMetadata away = request(*leaving);
  away.__set_parentId(root()->getInodeId().toIpc());
  manager->itemModified(away);
  ASSERT_EQ(leaving->getParent(), root());

  FpeNodeMetadata into = request(*arriving);
  // Name and parent change in one request, so the file arrives directly at the path the marked one
  // left.
  into.__set_name("kept.txt");
  into.__set_oldName("new.txt");
  into.__set_parentId(plain->getInodeId().toIpc());
  manager->itemModified(into);

  EXPECT_EQ(arriving->getLocalPath(), fs::path("/Plain/kept.txt"));
  EXPECT_TRUE(arriving->getMarkForOffline());
}

}  // namespace
}  // namespace kiv
