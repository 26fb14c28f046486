/*
 * Checks which documents the manager hands out and keeps, and what the item factory makes of them.
 * Each test sets the answer of the host's sync application through fileInfoMap, under its mutex,
 * or takes the network away. The manager or factory is then asked, and the result is compared with
 * the requests that sync recorded or with the log. A repeated inode id exercises the cache, while
 * a new one forces a fresh request.
 */
#include "FileProviderExt/IWorkUtils/iworkmanager.h"

#include <gtest/gtest.h>

#include <string>

#include "FileProviderExt/IWorkUtils/iworktestsupport.h"
#include "FileProviderExt/fileprovideritemfactory.h"
#include "FileProviderExt/itemtestsupport.h"

namespace kiv::extension {
namespace {

// Just enough for a document to count as complete: the tests below make it incomplete by adding
// one key or by removing one. Owner and user differ, so the current user is a participant unless a
// test makes the two ids equal.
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
  // The cached document is returned before the proxy is involved, so forbidding the connection
  // makes no difference here. The single recorded request below confirms it.
  EXPECT_EQ(manager.getIWorkFile(fileInfo(40), false), first);
  EXPECT_EQ(host.sync->seen("getFileInfo"), (std::vector<std::string>{"getFileInfo 40"}));
  EXPECT_FALSE(host.log.contains("o-1234") || host.log.contains("u-5678"));
}

TEST(IWorkManagerDocuments, IncompleteInformationServesTheServiceButNotTheItem) {
  test::CollabHost host;
  auto extra = kComplete;
  // A surplus key is enough to make the information incomplete, even though each key of kComplete
  // is present.
  extra["more"] = "1";
  {
    std::lock_guard<std::mutex> lock(host.sync->mutex);
    host.sync->fileInfoMap = extra;
  }
  IWorkManager manager(host.ipcManager, host.clock());
  EXPECT_FALSE(manager.getIWorkFile(fileInfo(40), true));
  try {
    manager.iWorkFileForFileInfo(test::collabFileInfo(40), true, true);
    ADD_FAILURE() << "incomplete information accepted";
  } catch (const FpeError& error) {
    EXPECT_EQ(error.domain(), "KivCollabFileErrorDomain");
    EXPECT_EQ(error.code(), 1);
  }
  // Without the demand for completeness the same answer is accepted and stored, which the two
  // calls after it rely on.
  const auto forService = manager.iWorkFileForFileInfo(test::collabFileInfo(40), true, false);
  EXPECT_FALSE(forService->hasCompleteFileInfo());
  EXPECT_EQ(manager.iWorkFileForFileInfo(test::collabFileInfo(40), true, false), forService);  // cached
  EXPECT_FALSE(manager.getIWorkFile(fileInfo(40), true));  // the cached one is passed over
  // The requests add up as follows: two strict calls that stored nothing, the lenient call that
  // filled the cache, none for its repetition, and one for the last strict call, which skipped the
  // cached document.
  EXPECT_EQ(host.sync->seen("getFileInfo").size(), 4u);
}

// The item factory shows what the sync application says of a document's sharing; a document whose
// information is incomplete makes a plain item.
TEST(IWorkManagerDocuments, ItsItemShowsTheDocumentsSharing) {
  test::CollabHost host;
  auto owned = kComplete;
  // Equal ids make the current user the owner, which isSharedByCurrentUser() reports below.
  owned["userId"] = owned["ownerId"];
  // The two spaces check that splitting the name leaves no empty component between its parts.
  owned["ownerName"] = "Ada  King";
  const auto answer = [&](const std::map<std::string, std::string>& info) {
    std::lock_guard<std::mutex> lock(host.sync->mutex);
    host.sync->fileInfoMap = info;
  };
  answer(owned);
  FileProviderItemFactory factory(std::make_shared<IWorkManager>(host.ipcManager, host.clock()),
                                  host.ipcManager);
  const auto item = factory.makeItem(test::tarnelRecord(40, 2, "deck.key"), true);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->isShared());
  EXPECT_TRUE(item->isSharedByCurrentUser());
  EXPECT_EQ(item->ownerNameComponents(), (std::vector<std::string>{"Ada", "King"}));
  EXPECT_EQ(item->capabilities(), 47u);

  auto readOnly = kComplete;
  readOnly["hasReadWritePermissions"] = "0";
  answer(readOnly);
  // A new inode id is needed for the changed answer to be seen: 40 is cached as complete and would
  // not be requested again.
  const auto participant = factory.makeItem(test::tarnelRecord(41, 2, "sheet.numbers"), true);
  ASSERT_TRUE(participant);
  EXPECT_FALSE(participant->isSharedByCurrentUser());
  EXPECT_EQ(participant->ownerNameComponents(), std::vector<std::string>{"A"});
  // 45 is 47 without the bit of value 2, for a participant whose hasReadWritePermissions is "0".
  EXPECT_EQ(participant->capabilities(), 45u);

  auto incomplete = kComplete;
  // Without ownerId the manager gives no document and hence no sharing. The item is still made,
  // with the same capabilities as the owner's above.
  incomplete.erase("ownerId");
  answer(incomplete);
  const auto plain = factory.makeItem(test::tarnelRecord(42, 2, "doc.pages"), true);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->isShared() || plain->ownerNameComponents());
  EXPECT_EQ(plain->capabilities(), 47u);
}

TEST(IWorkManagerDocuments, OfflineGivesNoDocument) {
  test::CollabHost host;
  test::CollabHost::setNetwork("offline");
  IWorkManager manager(host.ipcManager, host.clock());
  EXPECT_FALSE(manager.getIWorkFile(fileInfo(40), true));
  // A null document alone does not tell why it is missing; this text is logged only for the
  // not-connected error.
  EXPECT_TRUE(host.log.startsWith("Did not connect to internet: "));
  EXPECT_TRUE(host.sync->seen("").empty());
}

}  // namespace
}  // namespace kiv::extension
