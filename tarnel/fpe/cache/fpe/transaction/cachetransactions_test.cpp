// The eight cache transactions, each applied inside a real transaction scope on a real
// tarnelfs.db and then committed or abandoned.
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/cache/backgroundcache.h"
#include "tarnel/cache/backgroundcachefile.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/fpe/cache/cachedeletetx.h"
#include "tarnel/fpe/cache/cacherenametx.h"
#include "tarnel/fpe/cache/cachereplacewithbackgroundcachetx.h"
#include "tarnel/fpe/cache/cachereplacewithcontentfiletx.h"
#include "tarnel/fpe/cache/cachesetdirtydatatx.h"
#include "tarnel/fpe/cache/fpe/fpecache_testsupport.h"
#include "tarnel/fpe/cache/fpe/transaction/fpecachecleardatatx.h"
#include "tarnel/fpe/cache/fpe/transaction/fpecachegiveupownershiptx.h"
#include "tarnel/fpe/cache/fpe/transaction/fpecopycachefiletx.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;
using test::intervals;

// One cache with one file "a" whose record holds `contents` completely, a background cache, and
// what a case notes before its action for its checks.
struct World {
  // The id and the data path are noted before a case acts, because afterwards the record may be
  // gone or carry another id.
  explicit World(const std::string& contents, bool dirty = false)
      : background(f.cacheDir(), f.downloader, f.forwarder) {
    file = f.addCompleteFile("a", contents, dirty);
    oldId = record().getCacheDataId();
    oldData = f.cache->getCacheFilePath(*file);
  }

  FpeCache& cache() { return *f.cache; }
  // Looks the record up on each call, so a check sees its present state and not a reference taken
  // before the transaction. Checks that expect no record use hasRecord instead.
  const FpeCacheFile& record() { return cache().getCacheFile(*file); }
  bool hasRecord(const FSFilePtr& node) { return cache().hasCacheFile(node->getInodeId()); }

  // Must stay declared before `background`, which is constructed from the fixture's folder,
  // downloader and forwarder.
  test::FpeCacheFixture f;
  BackgroundCache background;
  FSFilePtr file;
  // Set only by the copy case, as the target of the copy.
  FSFilePtr other;
  std::string oldId;
  fs::path oldData;
  fs::path path;  // a path the case keeps: content, handed-over or background data file
};

// `contents` and `dirty` set up the World, `act` runs in the scope, and then one of the two checks
// runs after the scope has ended.
struct Case {
  std::string name;
  std::string contents;
  bool dirty;
  std::function<void(World&)> act;  // runs inside the open scope
  std::function<void(World&)> afterCommit;
  std::function<void(World&)> afterRollback;
};

// Reads the data at the old path, not at the one the record names now, to show that the original
// file is still in place. The dirty flag is left to the callers, since they start with different
// values. For "hello" the expected interval is {0, 5}.
void expectUnchanged(World& w, const std::string& contents) {
  ASSERT_TRUE(w.hasRecord(w.file));
  EXPECT_EQ(w.record().getCacheDataId(), w.oldId);
  EXPECT_EQ(w.record().getIntervals(), intervals({{0, contents.size()}}));
  EXPECT_EQ(test::readFile(w.oldData), contents);
}

// The lambdas capture nothing and reach everything through the World they are given, so one case
// can run twice, on two separate worlds.
std::vector<Case> cases() {
  return {
      {"CacheSetDirtyDataTx", "hello", false,
       [](World& w) {
         TransactionsOnThread::add<CacheSetDirtyDataTx>(w.cache()).markCacheFileDirty(*w.file);
       },
       [](World& w) { EXPECT_TRUE(w.record().hasDirtyData()); },
       [](World& w) {
         // The file starts clean, so a flag still set here could only come from the abandoned
         // action.
         EXPECT_FALSE(w.record().hasDirtyData());
         expectUnchanged(w, "hello");
       }},
      {"CacheRenameTx", "hello", false,
       [](World& w) { TransactionsOnThread::add<CacheRenameTx>(w.cache()).rename(*w.file, "/renamed"); },
       [](World& w) { expectUnchanged(w, "hello"); }, [](World& w) { expectUnchanged(w, "hello"); }},
      {"CacheDeleteTx local, dirty", "unsynced", true,
       [](World& w) {
         EXPECT_TRUE(TransactionsOnThread::add<CacheDeleteTx>(w.cache()).deleteCacheFileLocally(*w.file));
         // The record is gone while the scope is still open, so a rollback has to bring it back
         // and not merely skip a later step.
         EXPECT_FALSE(w.hasRecord(w.file));
       },
       [](World& w) {
         EXPECT_FALSE(w.hasRecord(w.file));
         // The data file has to go with the record, or it would stay in the cache folder without
         // an owner.
         EXPECT_FALSE(fs::exists(w.oldData));
       },
       [](World& w) {
         // The local changes that were never uploaded survive the abandoned delete.
         expectUnchanged(w, "unsynced");
         // Without the flag the restored data would pass for synced content.
         EXPECT_TRUE(w.record().hasDirtyData());
       }},
      {"CacheDeleteTx remote", "hello", false,
       [](World& w) {
         EXPECT_TRUE(
             TransactionsOnThread::add<CacheDeleteTx>(w.cache()).deleteCacheFileRemotely(*w.file, w.f.lock));
       },
       [](World& w) {
         EXPECT_FALSE(w.hasRecord(w.file));
         EXPECT_FALSE(fs::exists(w.oldData));
       },
       [](World& w) { expectUnchanged(w, "hello"); }},
      {"CacheReplaceWithContentFileTx", "old", false,
       [](World& w) {
         // The content lies in the domain's temporary directory, where content paths have to be.
         w.path = w.f.temporaryDirectory() / "edited";
         test::writeFile(w.path, "edited!");
         // 7 is the length of "edited!".
         TransactionsOnThread::add<CacheReplaceWithContentFileTx>(w.cache()).replaceWithContentFile(
             *w.file, w.path, 7, w.f.lock);
       },
       [](World& w) {
         EXPECT_TRUE(w.record().hasDirtyData());
         // The interval follows the new content of 7 bytes, not the 3 bytes of "old".
         EXPECT_EQ(w.record().getIntervals(), intervals({{0, 7}}));
         EXPECT_EQ(w.f.dataOf(*w.file), "edited!");
         EXPECT_FALSE(fs::exists(w.oldData));
         // The content file is moved into the cache, so it is gone from the temporary directory.
         EXPECT_FALSE(fs::exists(w.path));
         // Comparing the whole folder shows that exactly one data file is left, named by the
         // record's new id.
         EXPECT_EQ(w.f.cacheFolder(), std::set<std::string>{w.record().getCacheDataId()});
       },
       [](World& w) {
         expectUnchanged(w, "old");
         EXPECT_FALSE(w.record().hasDirtyData());
         // The content goes back to the extension; nothing is left in the cache without a record.
         EXPECT_EQ(test::readFile(w.path), "edited!");
         EXPECT_EQ(w.f.cacheFolder(), std::set<std::string>{w.oldId});
       }},
      {"CacheReplaceWithBackgroundCacheTx", "old", false,
       [](World& w) {
         // The size 5 is that of "fresh", and the data received at offset 0 fills the background
         // file completely.
         w.background.createCacheFile(*w.file, 5);
         const std::string fresh = "fresh";
         w.background.receiveRemoteData(*w.file, ConstBuffer(fresh.data(), fresh.size()), 0, w.f.lock);
         // Noted now because after a commit the background cache no longer has a record to ask.
         w.path = w.background.getCacheFilePtr(*w.file)->getCacheFilePath();
         TransactionsOnThread::add<CacheReplaceWithBackgroundCacheTx>(w.background, w.cache())
             .replaceWithBackgroundCache(*w.file, 5);
       },
       [](World& w) {
         // The same path as before shows that the cache adopts the background data file where it
         // lies.
         EXPECT_EQ(w.cache().getCacheFilePath(*w.file), w.path);
         EXPECT_EQ(w.f.dataOf(*w.file), "fresh");
         EXPECT_EQ(w.record().getIntervals(), intervals({{0, 5}}));
         EXPECT_FALSE(fs::exists(w.oldData));
         EXPECT_FALSE(w.background.exists(*w.file));
       },
       [](World& w) {
         expectUnchanged(w, "old");
         // Both sides must come back: the cache its old data, the background cache its record
         // together with the received bytes.
         ASSERT_TRUE(w.background.exists(*w.file));
         EXPECT_EQ(test::readFile(w.path), "fresh");
       }},
      {"FpeCacheGiveUpOwnershipTx", "hello", false,
       [](World& w) {
         const auto handedOver = TransactionsOnThread::add<FpeCacheGiveUpOwnershipTx>(w.cache())
                                     .giveUpOwnershipOfCacheFileSysPath(*w.file, w.f.lock);
         ASSERT_TRUE(handedOver);
         // The clean file is handed over at its own path in the cache.
         EXPECT_EQ(*handedOver, w.oldData);
       },
       [](World& w) {
         // The record outlives the hand-over, with a new id and no intervals, so later data cannot
         // land in the file given away.
         EXPECT_NE(w.record().getCacheDataId(), w.oldId);
         EXPECT_TRUE(w.record().getIntervals().empty());
         EXPECT_EQ(test::readFile(w.oldData), "hello");  // the system's now
       },
       [](World& w) { expectUnchanged(w, "hello"); }},
      {"FpeCacheClearDataTx", "hello", false,
       [](World& w) {
         TransactionsOnThread::add<FpeCacheClearDataTx>(w.cache()).clearCacheFileData(*w.file);
       },
       [](World& w) {
         EXPECT_NE(w.record().getCacheDataId(), w.oldId);
         EXPECT_TRUE(w.record().getIntervals().empty());
         // This is what sets clearing apart from a hand-over: the record ends up the same, but
         // here the old data file is deleted.
         EXPECT_FALSE(fs::exists(w.oldData));
       },
       [](World& w) { expectUnchanged(w, "hello"); }},
      {"FpeCopyCacheFileTx", "0123456789", false,
       [](World& w) {
         // addFile creates the file without a cache record, so the copy has to create one, and a
         // rollback has to take it away again.
         w.other = w.f.addFile("copy");
         TransactionsOnThread::add<FpeCopyCacheFileTx>(w.cache()).copyCacheFile(*w.file, *w.other);
       },
       [](World& w) {
         ASSERT_TRUE(w.hasRecord(w.other));
         // The copy is dirty although its source is clean.
         EXPECT_TRUE(w.cache().hasDirtyData(*w.other));
         EXPECT_EQ(w.f.dataOf(*w.other), "0123456789");
         expectUnchanged(w, "0123456789");
       },
       [](World& w) {
         EXPECT_FALSE(w.hasRecord(w.other));
         // The copied data must disappear along with the record; only the source's file may
         // remain.
         EXPECT_EQ(w.f.cacheFolder(), std::set<std::string>{w.oldId});
         expectUnchanged(w, "0123456789");
       }},
  };
}

TEST(CacheTransactions, EachKindKeepsItsChangeOnCommitAndUndoesItOnRollback) {
  for (const Case& c : cases()) {
    for (const bool commit : {true, false}) {
      SCOPED_TRACE(c.name + (commit ? ", committed" : ", rolled back"));
      // A fresh world for each run keeps one outcome from leaking into the next: nine cases, each
      // committed and abandoned, make 18 worlds.
      World w(c.contents, c.dirty);
      {
        // Leaving the block without commit() rolls back. The checks come after the block because
        // the outcome is settled only when the scope is destroyed.
        TransactionsOnThread scope(*w.f.database);
        c.act(w);
        if (commit) {
          scope.commit();
        }
      }
      (commit ? c.afterCommit : c.afterRollback)(w);
    }
  }
}

// Each transaction object takes one action, but a scope can hold several objects. The scope is
// never committed; the checks look at the state while it is still open.
TEST(CacheTransactions, ASecondActionBeforeCommitIsRefusedAndChangesNothing) {
  World w("hello");
  TransactionsOnThread scope(*w.f.database);
  auto& dirty = TransactionsOnThread::add<CacheSetDirtyDataTx>(w.cache());
  dirty.markCacheFileDirty(*w.file);
  EXPECT_THROW(dirty.markCacheFileDirty(*w.file), CacheTxAlreadySetException);
  // A second transaction on the same file is accepted in the same scope, so the refusal above
  // concerns the object and not the file.
  auto& handOver = TransactionsOnThread::add<FpeCacheGiveUpOwnershipTx>(w.cache());
  ASSERT_TRUE(handOver.giveUpOwnershipOfCacheFileSysPath(*w.file, w.f.lock));
  // Taken after the first hand-over, which already gave the record a new id; the refused second
  // one must not change it again.
  const std::string handedOverId = w.record().getCacheDataId();
  EXPECT_THROW(handOver.giveUpOwnershipOfCacheFileSysPath(*w.file, w.f.lock),
               FpeCacheFileAlreadySetException);
  EXPECT_EQ(w.record().getCacheDataId(), handedOverId);
}

TEST(CacheTransactions, AContentFileForAFileWithoutARecordStaysWhereItIs) {
  World w("hello");
  // Has no cache record, unlike the file "a" of the World.
  FSFilePtr none = w.f.addFile("none");
  const fs::path content = w.f.temporaryDirectory() / "content";
  test::writeFile(content, "data");
  {
    TransactionsOnThread scope(*w.f.database);
    EXPECT_THROW(TransactionsOnThread::add<CacheReplaceWithContentFileTx>(w.cache()).replaceWithContentFile(
                     *none, content, 4, w.f.lock),
                 CacheFileNotFoundException);
  }
  // The exception must come without the content being lost: the extension's file keeps its place
  // and its bytes.
  EXPECT_EQ(test::readFile(content), "data");
  // The one data file belongs to "a", so nothing was left behind for the file without a record.
  EXPECT_EQ(w.f.cacheFolder(), std::set<std::string>{w.oldId});
}

TEST(CacheTransactions, ABackgroundReplacementOfADirtyFileFailsAndPutsTheBackgroundRecordBack) {
  // The dirty flag is what makes the replacement fail, since it would discard "local".
  World w("local", true);
  w.background.createCacheFile(*w.file, 5);
  {
    TransactionsOnThread scope(*w.f.database);
    EXPECT_THROW(TransactionsOnThread::add<CacheReplaceWithBackgroundCacheTx>(w.background, w.cache())
                     .replaceWithBackgroundCache(*w.file, 5),
                 CacheFileHasDirtyDataException);
  }
  expectUnchanged(w, "local");
  EXPECT_TRUE(w.record().hasDirtyData());
  // Checked after the scope has ended, so that the record is there once the rollback is done too.
  EXPECT_TRUE(w.background.exists(*w.file));
}

TEST(CacheTransactions, AnAbandonedCopyLeavesARecordTheTargetHadBefore) {
  World w("source");
  // The target already has a dirty record of its own, whereas in the table's copy case it has
  // none. Undoing the copy by merely deleting the target's record would lose "mine".
  FSFilePtr target = w.f.addCompleteFile("target", "mine", true);
  {
    TransactionsOnThread scope(*w.f.database);
    TransactionsOnThread::add<FpeCopyCacheFileTx>(w.cache()).copyCacheFile(*w.file, *target);
  }
  ASSERT_TRUE(w.hasRecord(target));
  EXPECT_EQ(w.f.dataOf(*target), "mine");
  EXPECT_TRUE(w.cache().hasDirtyData(*target));
}

TEST(CacheTransactions, AnAbandonedHandOverOfADirtyFileWithoutTemporaryDirectoryChangesNothing) {
  World w("local", true);
  w.f.domain.setTemporaryDirectory("");
  {
    TransactionsOnThread scope(*w.f.database);
    // The hand-over reports that it could not be done by an empty result and does not throw.
    EXPECT_FALSE(
        TransactionsOnThread::add<FpeCacheGiveUpOwnershipTx>(w.cache()).giveUpOwnershipOfCacheFileSysPath(
            *w.file, w.f.lock));
  }
  // The record keeps its id, interval and data, and the flag below shows that the local changes
  // still count as not uploaded.
  expectUnchanged(w, "local");
  EXPECT_TRUE(w.record().hasDirtyData());
}

}  // namespace
}  // namespace kiv
