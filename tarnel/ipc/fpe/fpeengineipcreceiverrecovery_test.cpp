// Conflict copies of files whose cached data was never written, over a real tarnelfs.db and real
// cache files.
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <functional>
#include <optional>
#include <string>

#include "tarnel/cache/cachetypes.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"

namespace kiv {
namespace {

// Copies files through the receiver and then looks at both the tree and the data files on disk.
// The constructor builds the engine and sets the suffix "Sam", on which the expected names depend.
// The helpers lock engineMutex themselves, so the tests call them outside their own lock scopes.
class FpeEngineIpcReceiverRecoveryTest : public ::testing::Test, protected test::FpeEngineIpcReceiverFixture {
 protected:
  FpeEngineIpcReceiverRecoveryTest() {
    buildEngine();
    engine().setConflictCopyNameSuffix("Sam");
  }

  FSNodePtr childNamed(const FSFolderPtr& folder, const std::string& name) {
    return test::childNamed(engineMutex, folder, name);
  }
  boost::filesystem::path dataPath(const FSFilePtr& file) {
    CheckableMutexLock lock(engineMutex);
    return cache->getCacheFilePath(*file);
  }
};

TEST_F(FpeEngineIpcReceiverRecoveryTest, AConflictCopyOfAnEmptyFileWhoseBytesNeverArrivedIsAnEmptyFile) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr empty = extension().addFile("empty.txt", docs);
  // Shows the starting point: the file is in the tree, but nothing has been written for it on
  // disk.
  ASSERT_FALSE(boost::filesystem::exists(dataPath(empty)));

  std::string name;
  engine().copyFileToConflictCopy(name, empty->getInodeId().toIpc());
  EXPECT_EQ(name, "empty (Sam).txt");
  // The cast gives null both for a missing child and for one that is no file, so one assertion
  // covers both.
  const auto copy = std::dynamic_pointer_cast<MacFSFile>(childNamed(docs, name));
  ASSERT_TRUE(copy);
  const boost::filesystem::path copyData = dataPath(copy);
  ASSERT_TRUE(boost::filesystem::exists(copyData));
  EXPECT_EQ(boost::filesystem::file_size(copyData), 0U);
  CheckableMutexLock lock(engineMutex);
  // With a size of 0 there is nothing left to download, so the copy counts as complete.
  EXPECT_TRUE(cache->isCompletelyDownloaded(*copy));
  EXPECT_EQ(cache->getSize(*copy), 0U);
}

TEST_F(FpeEngineIpcReceiverRecoveryTest,
       AConflictCopyOfAFileOfBytesWhoseDataFileIsGoneIsRefusedAndAddsNothing) {
  const FSFolderPtr docs = extension().addFolder("docs");
  const FSFilePtr file = extension().addFile("report.txt", docs);
  {
    CheckableMutexLock lock(engineMutex);
    // The entry is recreated with the edit's size of 10, filled from offset 0, and then marked
    // dirty.
    const std::string edit = "local edit";
    cache->deleteCacheFileLocally(*file);
    cache->CoreCache::createCacheFile(*file, edit.size());
    cache->receiveRemoteData(*file, ConstBuffer(edit.data(), edit.size()), 0, lock);
    cache->markCacheFileDirty(*file);
  }
  // The cache entry still records 10 bytes while the file that held them is gone.
  boost::filesystem::remove(dataPath(file));

  std::string name;
  EXPECT_EQ(
      test::fsErrorCodeIfAny([&] { engine().copyFileToConflictCopy(name, file->getInodeId().toIpc()); }),
      FSErrorCode::CACHE_FILE_NOT_FOUND);
  EXPECT_EQ(childNamed(docs, "report (Sam).txt"), nullptr);
  // The refused call has not recreated the source's data file either.
  EXPECT_FALSE(boost::filesystem::exists(dataPath(file)));
}

}  // namespace
}  // namespace kiv
