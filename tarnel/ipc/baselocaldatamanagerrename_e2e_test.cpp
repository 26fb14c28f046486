// Renames and moves through the local data manager, end to end: the stand-in sync application (a
// real process) receives the events through the real sender, in the order the unit of work
// queued them, and only for units that commit.
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/fpe/manager/localdatamanager/localdatamanagertestsupport.h"
#include "tarnel/ipc/syncpeertestsupport.h"

namespace kiv {
namespace {

using nlohmann::json;

// Drives renames through the local data manager and checks the events that reach the peer process,
// and in places the in-memory tree and the database rows as well. A test first stores its nodes
// through the fixture, then renames, then takes the expected number of events with received() and
// compares them. anotherEventArrived() comes after that, so that it speaks only about events
// beyond the expected ones. In an event an inodeId of 0 marks the side that has no node, which
// tells deletions and creations from moves.
class LocalDataManagerEventsTest : public test::SyncPeerTest<test::LocalDataManagerFixture> {
 protected:
  int rowsOf(const std::string& table, const MacFSNode& node) {
    // count(*) gives one row even when nothing matches, so std::stoi gets a number, 0, for a node
    // without rows.
    return std::stoi(dbtest::scalar(
        f.database->connection(),
        "SELECT count(*) FROM " + table + " WHERE inodeId=" + std::to_string(node.getInodeId().get())));
  }
  void rename(const std::string& from, const std::string& to) {
    f.manager.renameImpl(from, to, AdditionalFSRenameData());
  }
};

TEST_F(LocalDataManagerEventsTest, RenameOntoAnExistingFileSendsDeleteThenMoveAndRemovesTheTargetsCacheRows) {
  const FSFolderPtr docs = f.storedFolder(f.root(), "Docs");
  const FSFilePtr source = f.storedFile(docs, "draft.txt", "new");
  const FSFilePtr target = f.storedFile(docs, "final.txt", "old contents");
  f.backgroundCache.createCacheFile(*target, 12);
  // Gives the target a row in the second cache table too; without it the later expectation of 0
  // rows in backgroundcachefiles would hold even if the rename removed nothing.
  f.database->insertBackgroundCacheFile(target->getInodeId(), f.backgroundCache.getCacheDataId(*target));
  ASSERT_EQ(rowsOf("cachefiles", *target), 1);

  rename("/Docs/draft.txt", "/Docs/final.txt");

  const std::vector<json> events = received(2);
  ASSERT_EQ(events.size(), 2u);
  // The target's deletion first: its old side only.
  EXPECT_EQ(events[0]["oldNode"]["inodeId"], id(target));
  EXPECT_EQ(events[0]["oldNode"]["vpath"], "/Docs/final.txt");
  EXPECT_EQ(events[0]["newNode"]["inodeId"], 0);
  // Then the move of the source onto its name.
  EXPECT_EQ(events[1]["oldNode"]["inodeId"], id(source));
  EXPECT_EQ(events[1]["oldNode"]["vpath"], "/Docs/draft.txt");
  EXPECT_EQ(events[1]["newNode"]["inodeId"], id(source));
  EXPECT_EQ(events[1]["newNode"]["vpath"], "/Docs/final.txt");
  EXPECT_GT(events[1]["eventId"], events[0]["eventId"]);
  EXPECT_FALSE(anotherEventArrived());

  EXPECT_EQ(rowsOf("fsnodes", *target), 0);
  EXPECT_EQ(rowsOf("cachefiles", *target), 0);
  EXPECT_EQ(rowsOf("backgroundcachefiles", *target), 0);
  // The source must keep its own cache row: the removal has to follow the target's inode, not the
  // name that both have carried.
  EXPECT_EQ(rowsOf("cachefiles", *source), 1);
}

TEST_F(LocalDataManagerEventsTest, RenameOntoANonEmptyFolderIsRefusedAndSendsNothing) {
  const FSFolderPtr from = f.storedFolder(f.root(), "From");
  const FSFolderPtr to = f.storedFolder(f.root(), "To");
  const FSFilePtr inside = f.storedFile(to, "keep.txt");
  try {
    rename("/From", "/To");
    ADD_FAILURE() << "the rename went through";
  } catch (const DirectoryNotEmptyException& e) {
    const boost::filesystem::path* path = boost::get_error_info<exceptionPathObject>(e);
    // An ASSERT, not an EXPECT: it ends the test before the next line dereferences a null pointer.
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(*path, boost::filesystem::path("/To"));
  }
  EXPECT_FALSE(anotherEventArrived());
  // Compares node pointers, so the tree must still hold the very same object, not a rebuilt one
  // with equal contents.
  EXPECT_EQ(f.tree->maybeGetNode(boost::filesystem::path("/From")), from);
  EXPECT_EQ(f.tree->maybeGetNode(boost::filesystem::path("/To/keep.txt")), inside);
  EXPECT_EQ(rowsOf("fsnodes", *to), 1);
  EXPECT_EQ(rowsOf("fsnodes", *inside), 1);
}

TEST_F(LocalDataManagerEventsTest, ACaseOnlyRenameIsOnePlainMove) {
  const FSFilePtr file = f.storedFile(f.root(), "readme.txt");
  rename("/readme.txt", "/README.txt");
  const std::vector<json> events = received(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["oldNode"]["name"], "readme.txt");
  EXPECT_EQ(events[0]["newNode"]["name"], "README.txt");
  EXPECT_EQ(events[0]["newNode"]["inodeId"], id(file));
  EXPECT_FALSE(anotherEventArrived());
  // The old and new names differ only in case, so the file must not be taken for an existing
  // target and deleted.
  EXPECT_FALSE(file->isDeleted());
}

TEST_F(LocalDataManagerEventsTest, AFolderMovedIntoAFilteredFolderBecomesIgnoredBottomUpAndBackTopDown) {
  f.storedFolder(f.root(), ".TemporaryItems");
  const FSFolderPtr project = f.storedFolder(f.root(), "Project");
  const FSFolderPtr sub = f.storedFolder(project, "Sub");
  const FSFilePtr plan = f.storedFile(sub, "plan.txt");

  rename("/Project", "/.TemporaryItems/Project");
  std::vector<json> events = received(3);
  ASSERT_EQ(events.size(), 3u);
  // The deepest node comes first, so a child's removal is sent before that of the folder holding
  // it: plan.txt, Sub, Project.
  const std::vector<std::int64_t> bottomUp = {id(plan), id(sub), id(project)};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["oldNode"]["inodeId"], bottomUp[i]) << i;
    EXPECT_EQ(events[i]["newNode"]["inodeId"], 0) << i;
  }

  rename("/.TemporaryItems/Project", "/Project");
  events = received(3);
  ASSERT_EQ(events.size(), 3u);
  const std::vector<std::int64_t> topDown = {id(project), id(sub), id(plan)};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["oldNode"]["inodeId"], 0) << i;
    EXPECT_EQ(events[i]["newNode"]["inodeId"], topDown[i]) << i;
  }
  EXPECT_FALSE(anotherEventArrived());
}

}  // namespace
}  // namespace kiv
