/*
 * Checks which document the manager hands out and keeps when the collaboration data is complete,
 * when it has a key too many, and when the network is offline. The tests with data fill the host's
 * map under its mutex before the manager is asked. Equal pointers show that a document was reused,
 * and the recorded getFileInfo requests show which calls went out.
 */
#include "FileProviderExt/iworkmanager.h"

#include <gtest/gtest.h>

#include <string>

#include "FileProviderExt/IWorkUtils/iworktestsupport.h"

namespace kiv::extension {
namespace {

// These eight keys count as complete information; the second test adds a ninth, "more", and that
// alone makes it incomplete.
const std::map<std::string, std::string> kComplete = {{"kivId", "k1"},
                                                      {"isShared", "1"},
                                                      {"checksum", "c"},
                                                      {"ownerId", "o-1234"},
                                                      {"ownerName", "A"},
                                                      {"userId", "u-5678"},
                                                      {"hasReadWritePermissions", "1"},
                                                      {"isAccessibleViaSharedLink", "0"}};

FileInfo fileInfo(int64_t inodeId) {
  return test::collabFileInfo(inodeId).fileInfo;
}

TEST(IWorkManagerDocuments, OneDocumentPerItemKeptOnceComplete) {
  test::CollabHost host;
  {
    std::lock_guard<std::mutex> lock(host.sync->mutex);
    host.sync->fileInfoMap = kComplete;
  }
  IWorkManager manager(host.ipcManager, host.clock());
  const auto first = manager.getIWorkFile(fileInfo(40), true);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isShared());
  // Connecting is not allowed in this call, yet it returns the same pointer: the document was kept
  // from the first call, and only one request is recorded.
  EXPECT_EQ(manager.getIWorkFile(fileInfo(40), false), first);
  EXPECT_EQ(host.sync->seen("getFileInfo"), (std::vector<std::string>{"getFileInfo 40"}));
  EXPECT_FALSE(host.log.contains("o-1234") || host.log.contains("u-5678"));
}

TEST(IWorkManagerDocuments, IncompleteInformationServesTheServiceButNotTheItem) {
  test::CollabHost host;
  auto extra = kComplete;
  extra["more"] = "1";
  {
    std::lock_guard<std::mutex> lock(host.sync->mutex);
    host.sync->fileInfoMap = extra;
  }
  IWorkManager manager(host.ipcManager, host.clock());
  EXPECT_FALSE(manager.getIWorkFile(fileInfo(40), true));
  try {
    // The last argument demands complete information: with true the call throws, with false it
    // returns the incomplete document, which hasCompleteFileInfo() then reports as such.
    manager.iWorkFileForFileInfo(test::collabFileInfo(40), true, true);
    ADD_FAILURE() << "incomplete information accepted";
  } catch (const FpeError& error) {
    EXPECT_EQ(error.domain(), "KivCollabFileErrorDomain");
    EXPECT_EQ(error.code(), 1);
  }
  const auto forService = manager.iWorkFileForFileInfo(test::collabFileInfo(40), true, false);
  EXPECT_FALSE(forService->hasCompleteFileInfo());
  EXPECT_EQ(manager.iWorkFileForFileInfo(test::collabFileInfo(40), true, false), forService);  // cached
  EXPECT_FALSE(manager.getIWorkFile(fileInfo(40), true));  // the cached one is passed over
  // The four requests are the first getIWorkFile, the call that threw, the first tolerant call and
  // the last getIWorkFile; the repeated tolerant call adds none.
  EXPECT_EQ(host.sync->seen("getFileInfo").size(), 4u);
}

TEST(IWorkManagerDocuments, OfflineGivesNoDocument) {
  test::CollabHost host;
  test::CollabHost::setNetwork("offline");
  IWorkManager manager(host.ipcManager, host.clock());
  // Connecting is allowed here, so the missing document is due to the network state and not to the
  // caller's flag.
  EXPECT_FALSE(manager.getIWorkFile(fileInfo(40), true));
  EXPECT_TRUE(host.log.startsWith("Did not connect to internet: "));
  EXPECT_TRUE(host.sync->seen("").empty());
}

}  // namespace
}  // namespace kiv::extension
