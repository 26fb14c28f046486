// Last-used times over a real tarnelfs.db and a hand-driven clock: stamps go to memory at once
// and reach the database in one transaction per flush, from the periodic thread, the owner's
// flush or the destructor.
#include "tarnel/fpe/manager/lastusedtimehandler.h"

#include <gtest/gtest.h>

#include <boost/chrono/duration.hpp>
#include <memory>
#include <optional>

#include "tarnel/fpe/manager/treedatabasetestsupport.h"

namespace kiv {
namespace {

using test::secondsAt;

class LastUsedTimeHandlerTest : public ::testing::Test {
 protected:
  LastUsedTimeHandlerTest() {
    // /A/B/C/file.txt and /Other
    a = tree.addFolder(tree.root(), "A");
    b = tree.addFolder(a, "B");
    c = tree.addFolder(b, "C");
    file = tree.addFile(c, "file.txt");
    other = tree.addFolder(tree.root(), "Other");
    handler = std::make_unique<LastUsedTimeHandler>(tree.database, tree.clock, *tree.manager,
                                                    tree.engineMutex, tree.exitSignal);
    t0 = tree.clock.now();
  }
  ~LastUsedTimeHandlerTest() override {
    // The destructor's last write takes the mutex itself.
    if (tree.lock.owns_lock()) {
      tree.lock.unlock();
    }
    handler.reset();
  }

  std::int64_t memory(const FSFolderPtr& folder) {
    return folder->getLastUsedTime().time_since_epoch().count();
  }
  std::int64_t stored(const FSFolderPtr& folder) { return tree.storedLastUsedTime(*folder); }
  // Reads the database under the mutex while the handler's thread may be writing.
  std::int64_t storedLocked(const FSFolderPtr& folder) {
    CheckableMutexLock lock(tree.engineMutex);
    return stored(folder);
  }

  test::TreeDatabase tree;
  FSFolderPtr a, b, c, other;
  FSFilePtr file;
  std::unique_ptr<LastUsedTimeHandler> handler;
  std::int64_t t0 = 0;
};

TEST_F(LastUsedTimeHandlerTest, UseStampsTheFolderAndItsAncestorsAtOnceAndOneFlushWritesThemTogether) {
  handler->updateLastUsedTime(*c);
  for (const FSFolderPtr& folder : {c, b, a, tree.root()}) {
    EXPECT_EQ(memory(folder), t0) << folder->getLocalPath();
    EXPECT_EQ(stored(folder), 0) << "written before the flush: " << folder->getLocalPath();
  }
  EXPECT_EQ(memory(other), 0);

  tree.commits = 0;
  handler->flushDBChanges();
  EXPECT_EQ(tree.commits, 1) << "four folders, one transaction";
  for (const FSFolderPtr& folder : {c, b, a, tree.root()}) {
    EXPECT_EQ(stored(folder), t0) << folder->getLocalPath();
  }
  EXPECT_EQ(stored(other), 0);

  // A file stamps its folder and the folder's ancestors; the file has no time of its own.
  const std::string fileRowBefore =
      dbtest::scalar(tree.database.connection(), "SELECT lastUsedTime FROM fsnodes WHERE inodeId=" +
                                                     std::to_string(file->getInodeId().get()));
  tree.clock.advance(boost::chrono::seconds(100));
  handler->updateLastUsedTime(*file);
  handler->flushDBChanges();
  for (const FSFolderPtr& folder : {c, b, a, tree.root()}) {
    EXPECT_EQ(stored(folder), t0 + 100) << folder->getLocalPath();
  }
  EXPECT_EQ(dbtest::scalar(tree.database.connection(), "SELECT lastUsedTime FROM fsnodes WHERE inodeId=" +
                                                           std::to_string(file->getInodeId().get())),
            fileRowBefore);

  // An earlier time never moves a folder back, but the folder is written again all the same.
  handler->updateLastUsedTime(*c, secondsAt(t0));
  EXPECT_EQ(memory(c), t0 + 100);
  tree.commits = 0;
  handler->flushDBChanges();
  EXPECT_EQ(tree.commits, 1);
  EXPECT_EQ(stored(c), t0 + 100);

  // Nothing dirty, nothing written.
  handler->flushDBChanges();
  EXPECT_EQ(tree.commits, 1);
}

TEST_F(LastUsedTimeHandlerTest, ListsShareOneTimeAndNewFoldersTakeTheirParentsTime) {
  handler->updateLastUsedTime(*c, secondsAt(t0 - 500));
  const FSFolderPtr fresh = tree.addFolder(c, "Fresh");
  handler->updateLastUsedTimeSameAsParentFolder(*fresh);
  EXPECT_EQ(memory(fresh), t0 - 500);

  tree.clock.advance(boost::chrono::seconds(7));
  handler->updateLastUsedTime({other, file});
  EXPECT_EQ(memory(other), t0 + 7);
  EXPECT_EQ(memory(c), t0 + 7);
  EXPECT_EQ(memory(fresh), t0 - 500) << "a file stamps upwards only";

  handler->flushDBChanges();
  EXPECT_EQ(stored(fresh), t0 - 500);
  EXPECT_EQ(stored(other), t0 + 7);
  EXPECT_EQ(stored(c), t0 + 7);
}

TEST_F(LastUsedTimeHandlerTest, VanishedFoldersAreSkippedAndUncommittedFlushesLeaveFoldersDirty) {
  handler->updateLastUsedTime(*c);
  tree.manager->deleteNode(c);
  EXPECT_NO_THROW(handler->flushDBChanges());
  EXPECT_EQ(stored(b), t0) << "the rest is still written";

  tree.clock.advance(boost::chrono::seconds(30));
  handler->updateLastUsedTime(*other);
  {
    // A flush inside a unit of work that rolls back writes nothing for good...
    TransactionsOnThread transactions(tree.database);
    handler->flushDBChanges();
  }
  EXPECT_EQ(stored(other), 0);
  // ...and the folders are still to be written.
  handler->flushDBChanges();
  EXPECT_EQ(stored(other), t0 + 30);
}

TEST_F(LastUsedTimeHandlerTest, ThePeriodicThreadAndTheDestructorWriteOnTheirOwn) {
  handler->updateLastUsedTime(*c);
  tree.lock.unlock();

  // The thread measures its interval from its first wait; each advance is looked at by it
  // before the next one comes.
  ASSERT_TRUE(test::waitUntil([&] { return tree.clock.waiters() == 1; }));
  std::uint64_t waits = tree.clock.blockedWaits();
  tree.clock.advance(boost::chrono::seconds(59));
  ASSERT_TRUE(test::waitUntil([&] { return tree.clock.blockedWaits() > waits; }));
  EXPECT_EQ(storedLocked(c), 0);
  tree.clock.advance(boost::chrono::seconds(1));
  EXPECT_TRUE(test::waitUntil([&] { return storedLocked(c) == t0; })) << "no write after 60 seconds";
  EXPECT_EQ(storedLocked(a), t0);

  tree.lock.lock();
  handler->updateLastUsedTime(*other);
  tree.lock.unlock();
  handler.reset();
  EXPECT_EQ(storedLocked(other), t0 + 60);
}

}  // namespace
}  // namespace kiv
