// The extension's receiver over a real tarnelfs.db and tree, with the sender to the extension
// unconnected: look-ups, anchors, registration, the working-set limit and readiness.
#include "tarnel/ipc/fpe/fpeipcreceiver.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <optional>
#include <string>

#include "tarnel/ipc/fpe/fpeipcreceivertestsupport.h"
#include "tarnel/ipc/fpe/setfpeinstanceidtx.h"
#include "tarnel/runtime/exception/workingsetexception.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

using test::FpeIpcReceiverFixture;

// The error code the call failed with, and the inode it named; nothing when it did not fail so.
struct Failure {
  FSErrorCode::type code;
  // Empty when the failure named no inode, which is a different outcome from naming one.
  std::optional<std::int64_t> inodeId;
};

// Only the extension's own exception type becomes a value; another exception passes through and
// fails the test. A call that succeeds gives an empty result, so the tests assert that there is
// one before they look at its code.
template <typename Call>
std::optional<Failure> fpeFailureOf(Call call) {
  try {
    call();
  } catch (const FpeOperationException& e) {
    // Thrift leaves an unset optional field at its default value, so the flag has to be asked
    // first; otherwise a failure without an inode would look like one naming inode 0.
    return Failure{e.errorCode,
                   e.__isset.itemInodeId ? std::optional<std::int64_t>(e.itemInodeId) : std::nullopt};
  }
  return std::nullopt;
}

// Calls the handlers directly, without a socket. Options are set before build(), since the
// receiver copies its limit on construction. The handlers take the engine mutex themselves, so the
// tests keep their own locks in short scopes that end before the next call to the receiver.
class FpeIpcReceiverTest : public ::testing::Test, protected FpeIpcReceiverFixture {
 protected:
  std::int64_t inodeOf(const FSNodePtr& node) { return static_cast<std::int64_t>(node->getInodeId().get()); }

  // The rows as a restart would load them.
  FolderToEnumeratorsMap storedFolders() {
    // Fills a fresh map from the table and leaves the tombstone manager alone, so that a test can
    // check the stored state and the state in memory separately.
    CheckableMutexLock lock(engineMutex);
    FolderToEnumeratorsMap folders;
    database->deleteTombstoneFolderToEnumeratorTable().deserialize(folders);
    return folders;
  }
  EnumeratorToDeletedItemsMap storedDeletedItems() {
    CheckableMutexLock lock(engineMutex);
    EnumeratorToDeletedItemsMap items;
    database->deleteTombstoneEnumeratorToDeletedItemTable().deserialize(items);
    return items;
  }
  std::string storedInstanceId() {
    CheckableMutexLock lock(engineMutex);
    std::string id;
    database->fpeInstanceTrackerTable().deserialize(id);
    return id;
  }
  // The id the handler holds in memory, as against the stored one above; a change has to move
  // both.
  std::string currentInstanceId() {
    CheckableMutexLock lock(engineMutex);
    return handler->getLastKnownFpeInstanceId();
  }
  // A registered enumerator on `folder` with one tombstone of `item`, in memory and in rows.
  void tombstone(const std::string& enumerator, const FSFolderPtr& folder, InodeId item) {
    // The update below names a folder and no enumerator, so the enumerator has to be registered on
    // that folder first. This call is made before the lock because the receiver takes the mutex
    // itself.
    receiver().registerEnumerator(enumerator, inodeOf(folder));
    CheckableMutexLock lock(engineMutex);
    TransactionsOnThread transactions(*database);
    handler->updateDeleteTombstoneManager(folder->getInodeId(), item, deleteTombstoneManager);
    transactions.commit();
  }
  static FpeReadyParams ready(const std::string& id) {
    FpeReadyParams params;
    // The generated setter also marks the field as set. The temporary directory and the backing
    // store identity stay unset until a test adds them, and tests that are not about the instance
    // pass an empty id.
    params.__set_identifier(id);
    return params;
  }
};

TEST_F(FpeIpcReceiverTest, GetItemOfAnInodeOutsideTheTreeFailsNamingItOnlyWhenReserved) {
  build();
  InodeId reserved;
  {
    CheckableMutexLock lock(engineMutex);
    // Reserves an inode number for a cloud id without putting a node into the tree, which is the
    // state between an unknown inode and an existing item.
    reserved = database->resolveOrReserveInodeForKivId("cloud-1", ItemType::FILE);
  }
  TarnelToFpeNodeMetadata item;
  const auto unknown = fpeFailureOf([&] { receiver().getItem(item, 987654); });
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->code, FSErrorCode::ITEM_DOESNT_EXIST);
  // Both lookups fail with the same code, and the inode in the exception is what tells them apart:
  // it is missing for a number that was never reserved and present for the reserved one.
  EXPECT_FALSE(unknown->inodeId);

  const auto reservedFailure =
      fpeFailureOf([&] { receiver().getItem(item, static_cast<std::int64_t>(reserved.get())); });
  ASSERT_TRUE(reservedFailure);
  EXPECT_EQ(reservedFailure->code, FSErrorCode::ITEM_DOESNT_EXIST);
  EXPECT_EQ(reservedFailure->inodeId, static_cast<std::int64_t>(reserved.get()));

  ReservedInodeLookup found;
  receiver().getReservedInodeLookup(found, static_cast<std::int64_t>(reserved.get()));
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.kivId, "cloud-1");
  EXPECT_EQ(found.itemType, ItemType::FILE);
  ReservedInodeLookup notFound;
  receiver().getReservedInodeLookup(notFound, 987654);
  EXPECT_FALSE(notFound.found);
  // The id is left unset and not sent as an empty string.
  EXPECT_FALSE(notFound.__isset.kivId);
}

TEST_F(FpeIpcReceiverTest, GetItemByParentAndNameFindsOnlyTheChildOfThatParentAndRefusesOtherNames) {
  build();
  const FSFolderPtr docs = receiverParts->addFolder("Docs");
  const FSFolderPtr other = receiverParts->addFolder("Other");
  const FSFilePtr report = receiverParts->addFile("report.txt", other);
  // A real child of Docs, so that a name cut short at its null byte would find an item and not
  // fail by chance.
  receiverParts->addFile("Inner", docs);

  TarnelToFpeNodeMetadata item;
  receiver().getItemByParentAndName(item, inodeOf(other), "report.txt");
  EXPECT_EQ(item.tarnelNodeMetadata.inodeId, inodeOf(report));
  // The file exists, but under Other. A valid name that Docs does not contain is a missing item,
  // not an invalid name.
  const auto elsewhere =
      fpeFailureOf([&] { receiver().getItemByParentAndName(item, inodeOf(docs), "report.txt"); });
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->code, FSErrorCode::ITEM_DOESNT_EXIST);

  // Each would name another item than a child of Docs (Docs itself, the root, Other's file), or
  // is not UTF-8.
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("../Other/report.txt"),
        std::string("Inner\0x", 7), std::string("Inn\xe9r")}) {
    // The name with the null byte is built with its length of 7, five letters, the null and the x;
    // without the length the string would end at "Inner", which is valid. In the last name the
    // byte e9 opens a longer UTF-8 sequence that the following r does not continue.
    const auto refused = fpeFailureOf([&] { receiver().getItemByParentAndName(item, inodeOf(docs), name); });
    ASSERT_TRUE(refused) << name;
    EXPECT_EQ(refused->code, FSErrorCode::ITEM_NAME_NOT_VALID) << name;
  }
}

TEST_F(FpeIpcReceiverTest, RegisterEnumeratorRecordsAFolderOnlyAndFailsForAMissingInode) {
  build();
  const FSFolderPtr docs = receiverParts->addFolder("Docs");
  const FSFilePtr file = receiverParts->addFile("file.txt");

  receiver().registerEnumerator("folder-enumerator", inodeOf(docs));
  // Registering on a file is accepted without an error but leaves no record, whereas a missing
  // inode is an error.
  receiver().registerEnumerator("file-enumerator", inodeOf(file));
  const auto missing = fpeFailureOf([&] { receiver().registerEnumerator("missing-enumerator", 987654); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, FSErrorCode::ITEM_DOESNT_EXIST);

  {
    CheckableMutexLock lock(engineMutex);
    EXPECT_TRUE(deleteTombstoneManager.isEnumeratorRegisteredForParentFolder("folder-enumerator",
                                                                             docs->getInodeId()));
    EXPECT_FALSE(
        deleteTombstoneManager.isEnumeratorRegisteredForParentFolder("file-enumerator", file->getInodeId()));
  }
  // The checks above look at the manager's memory, these at the rows. Exactly one folder is
  // stored, so neither the file nor the missing inode left anything behind.
  const FolderToEnumeratorsMap stored = storedFolders();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.at(docs->getInodeId()), (std::unordered_set<std::string>{"folder-enumerator"}));

  receiver().unregisterEnumerator("folder-enumerator", inodeOf(docs));
  // With its last enumerator the folder goes too; it does not stay behind with an empty set.
  EXPECT_TRUE(storedFolders().empty());
}

TEST_F(FpeIpcReceiverTest, SyncAnchorsAreTheNodesAndTheWorkingSetsOwn) {
  build();
  const FSFolderPtr docs = receiverParts->addFolder("Docs");
  {
    CheckableMutexLock lock(engineMutex);
    // Set on the node directly, so the value returned below can only have come from the node.
    docs->setSyncAnchor(42);
  }
  EXPECT_EQ(receiver().getItemSyncAnchor(inodeOf(docs)), 42);
  const auto missing = fpeFailureOf([&] { receiver().getItemSyncAnchor(987654); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, FSErrorCode::ITEM_DOESNT_EXIST);
  std::uint64_t current = 0;
  {
    CheckableMutexLock lock(engineMutex);
    // Read from the tracker and not written as a number, because adding the folder may already
    // have moved it.
    current = workingSetChangeTracker.getCurrentWorkingSetSyncAnchor();
  }
  EXPECT_EQ(receiver().getWorkingSetSyncAnchor(), static_cast<std::int64_t>(current));
}

TEST_F(FpeIpcReceiverTest, WorkingSetAboveTheLimitStopsTheEngineWhileOneAtTheLimitIsAccepted) {
  options.workingSetMaxItemCount = 3;  // the root and two more
  build();
  receiverParts->addFile("one");
  receiverParts->addFile("two");
  EnumerationRequest request;
  request.__set_folderInodeId(1);
  // A page size of 0 would be refused for that reason alone and hide the limit that is tested
  // here.
  request.__set_suggestedPageSize(10);
  request.__set_enumeratorIdentifier("ws");
  // At the limit the count is 3 against 3 and the call returns normally. With no extension
  // connected, there is no page to look at, so the missing exception and the quiet exit signal are
  // the whole result.
  receiver().enumerateWorkingSetItemsAsync(request);
  EXPECT_FALSE(exitSignal.isExitTriggered());

  receiverParts->addFile("three");
  // The same type is seen twice: thrown to the caller, and kept in the exit signal, which is what
  // stops the engine even though the caller has already received the error.
  EXPECT_THROW(receiver().enumerateWorkingSetItemsAsync(request),
               FpeMaxItemCountForWorkingSetExceededException);
  EXPECT_TRUE(exitSignal.isExitTriggered());
  EXPECT_THROW(exitSignal.throwExceptionIfSet(), FpeMaxItemCountForWorkingSetExceededException);
  // The root, one, two and three make 4, which is more than 3. The total counts the root as well.
  EXPECT_EQ(logs.count("Total number of nodes in File tree: 4"), 1);
}

TEST_F(FpeIpcReceiverTest, ANewInstanceIdResetsTheTombstonesOnceAndAnEmptyOneChangesNothing) {
  build();
  const FSFolderPtr docs = receiverParts->addFolder("Docs");
  const FSFilePtr gone = receiverParts->addFile("gone.txt", docs);
  receiver().fpeReady(ready("instance-A"));
  tombstone("docs-enumerator", docs, gone->getInodeId());
  ASSERT_EQ(storedDeletedItems().size(), 1u);

  // An empty id is not taken as a new instance, and neither is the id already known, so the
  // tombstones must outlive both calls.
  receiver().fpeReady(ready(""));
  receiver().fpeReady(ready("instance-A"));
  EXPECT_EQ(storedFolders().size(), 1u);
  EXPECT_EQ(currentInstanceId(), "instance-A");

  // The change to instance-A found no extension to reach either, yet it sends no metric; only
  // later changes in the same run do.
  EXPECT_EQ(ipcSender.count("ERROR_RESETTING_FPE_IPC"), 0) << "no metric for the first change of a run";

  receiverParts->domain->externalDrive = true;
  receiver().fpeReady(ready("instance-B"));
  EXPECT_EQ(ipcSender.count("ERROR_RESETTING_FPE_IPC"), 1) << "the sender has no extension to reach";
  // One signal in total over the four readiness calls of this test.
  EXPECT_EQ(receiverParts->domain->wsEnumeratorSignals.load(), 1);
  EXPECT_EQ(currentInstanceId(), "instance-B");
  // The new id has to be in memory and in the database; with only one of them, a restart would see
  // either a false change or none.
  EXPECT_EQ(storedInstanceId(), "instance-B");
  EXPECT_TRUE(storedFolders().empty());
  EXPECT_TRUE(storedDeletedItems().empty());
  CheckableMutexLock lock(engineMutex);
  // The rows were checked above; this shows that the map in memory was emptied along with them.
  EXPECT_FALSE(
      deleteTombstoneManager.isEnumeratorRegisteredForParentFolder("docs-enumerator", docs->getInodeId()));
}

TEST_F(FpeIpcReceiverTest, AFailedInstanceIdChangeRollsBackTheIdTheMapsAndTheRows) {
  build();
  const FSFolderPtr docs = receiverParts->addFolder("Docs");
  const FSFilePtr gone = receiverParts->addFile("gone.txt", docs);
  receiver().fpeReady(ready("instance-A"));
  tombstone("docs-enumerator", docs, gone->getInodeId());
  {
    // The last step of the change finds its table gone.
    CheckableMutexLock lock(engineMutex);
    // With the table gone, the change fails after its earlier steps have already taken effect, so
    // there is something to roll back.
    database->connection().exec("DROP TABLE itemChangeFPEInstanceId");
  }

  // Which exception comes out is not the point; the state it leaves behind is.
  EXPECT_ANY_THROW(receiver().fpeReady(ready("instance-B")));
  EXPECT_EQ(currentInstanceId(), "instance-A");
  EXPECT_EQ(storedFolders().size(), 1u);
  EXPECT_EQ(storedDeletedItems().size(), 1u);
  CheckableMutexLock lock(engineMutex);
  // Memory has no rollback of its own as the database does, so the maps are checked apart from the
  // rows: both the registration and its one deleted item have to be back.
  EXPECT_TRUE(
      deleteTombstoneManager.isEnumeratorRegisteredForParentFolder("docs-enumerator", docs->getInodeId()));
  EXPECT_EQ(deleteTombstoneManager.getDeletedItemsForEnumerator("docs-enumerator", docs->getInodeId()).size(),
            1u);
}

// The extension's temporary folder is where content paths are later moved from, so only the
// domain's own temporary folder or a real folder inside it is taken, and a later fpeReady cannot
// widen it. The tests run as root, who owns "/": ownership alone proves nothing.
TEST_F(FpeIpcReceiverTest, TheTemporaryDirectoryIsTakenOnlyInsideTheDomainsOwnTemporaryFolder) {
  build();
  const boost::filesystem::path root(dir.path().string());
  const boost::filesystem::path domainFolder = root / "FileProvider/domain/tmp";
  const boost::filesystem::path home = root / "home";
  boost::filesystem::create_directories(domainFolder / "inner");
  boost::filesystem::create_directories(home / "Documents");
  test::writeFile(domainFolder / "plain-file", "x");
  // The two links try both directions: this one lies outside and leads into the domain's folder,
  // the next lies inside and leads out to the home folder. Neither may be taken.
  boost::filesystem::create_directory_symlink(domainFolder, root / "link-to-domain");
  boost::filesystem::create_directory_symlink(home, domainFolder / "link-to-home");
  receiverParts->domain->domainTemporaryDirectories = {domainFolder};
  struct Case {
    std::optional<std::string> path;
    bool taken;
  };
  // The cases share one receiver and run in order, so the last two meet a folder that was already
  // taken. The path with three ".." steps starts with the domain's folder as text, but climbs over
  // tmp, domain and FileProvider to the root and ends in home, which exists; a mere comparison of
  // prefixes would accept it.
  const Case cases[] = {
      {std::nullopt, false},
      {std::string("relative/tmp"), false},
      {"/", false},
      {home.string(), false},
      {(home / "Documents").string(), false},
      {(root / "FileProvider/domain").string(), false},
      {(root / "link-to-domain").string(), false},
      {(domainFolder / "link-to-home").string(), false},
      {(domainFolder / "link-to-home/Documents").string(), false},
      {(domainFolder / "../../../home").string(), false},
      {(domainFolder / "plain-file").string(), false},
      {(domainFolder / "missing").string(), false},
      {domainFolder.string(), true},
      {domainFolder.string() + "/", true},
      {(domainFolder / "inner").string(), true},
      // Widening after a folder was taken.
      {"/", false},
      {home.string(), false},
  };
  for (const Case& c : cases) {
    // The number of times a folder is set is compared and not the folder itself, because a refusal
    // leaves the previous one in place and would look like success.
    const int before = receiverParts->domain->temporaryDirectorySets.load();
    FpeReadyParams params = ready("");
    if (c.path) {
      // The case without a path leaves the field unset, which is what the log message checked
      // after the loop reports.
      params.__set_tempStorageDir(*c.path);
    }
    receiver().fpeReady(params);
    EXPECT_EQ(receiverParts->domain->temporaryDirectorySets.load() - before, c.taken ? 1 : 0)
        << c.path.value_or("(not sent)");
  }
  // Three cases were taken, and the last of them was inner. A later folder may replace an earlier
  // one as long as it passes the same check, and the two refusals after it changed nothing.
  EXPECT_EQ(receiverParts->domain->getTemporaryDirectory(), domainFolder / "inner");
  EXPECT_EQ(logs.count("The temporary storage directory was not sent to Tarnel"), 1);

  // Without a domain whose folder the framework knows, no folder is taken.
  receiverParts->domain->domainTemporaryDirectories.clear();
  FpeReadyParams params = ready("");
  // The path is one that was accepted in the loop, so it is not taken now only because the
  // domain's folders are no longer known.
  params.__set_tempStorageDir(domainFolder.string());
  receiver().fpeReady(params);
  EXPECT_EQ(receiverParts->domain->getTemporaryDirectory(), domainFolder / "inner");
}

// An extension that runs already announces itself as soon as the engine's server accepts, before
// the drive has registered the domain whose folders its temporary folder is checked against: the
// folder is checked and taken once the domain is registered, never dropped.
TEST_F(FpeIpcReceiverTest, ATemporaryDirectoryAnnouncedBeforeTheDomainIsRegisteredIsTakenOnceItIs) {
  build();
  const boost::filesystem::path domainFolder = boost::filesystem::path(dir.path().string()) / "domain/tmp";
  boost::filesystem::create_directories(domainFolder / "inner");
  FpeReadyParams params = ready("early-extension");
  params.__set_tempStorageDir((domainFolder / "inner").string());
  receiver().fpeReady(params);
  // Nothing is taken yet, as there is no folder to check against; the receiver keeps the path
  // until the domain is registered.
  EXPECT_EQ(receiverParts->domain->getTemporaryDirectory(), std::nullopt);

  // The folders have to be known before the registration is reported, because that is when the
  // waiting path is checked.
  receiverParts->domain->domainTemporaryDirectories = {domainFolder};
  receiver().domainRegistered();
  EXPECT_EQ(receiverParts->domain->getTemporaryDirectory(), domainFolder / "inner");
  EXPECT_EQ(receiverParts->domain->temporaryDirectorySets.load(), 1);

  // Once the domain is registered, a folder the framework cannot check is refused at once.
  receiverParts->domain->domainTemporaryDirectories.clear();
  params.__set_tempStorageDir(domainFolder.string());
  receiver().fpeReady(params);
  // A second registration finds nothing waiting, which shows that the path refused just before was
  // not kept for later.
  receiver().domainRegistered();
  EXPECT_EQ(receiverParts->domain->getTemporaryDirectory(), domainFolder / "inner");
  // One refusal in the whole test: the early announcement was put off, not refused.
  EXPECT_EQ(logs.count("the domain's own temporary folder is not known"), 1);
}

TEST_F(FpeIpcReceiverTest, ABackingStoreIdentityIsSavedFirstAndAChangeIsReported) {
  build();
  FpeReadyParams params = ready("");
  // The line break is there on purpose: the database has to return it unchanged, while the log
  // must not be split by it.
  params.__set_backingStoreIdentity("store\n1");
  receiver().fpeReady(params);
  EXPECT_EQ(database->getLastBackingStoreIdentity(), "store\n1");
  // The logged text is the escaped form: \xa stands for the line break and the 1 after it is the
  // identity's own last character.
  EXPECT_EQ(logs.count("backingStoreIdentity: store\\xa1"), 1);
  receiver().fpeReady(params);
  EXPECT_EQ(logs.count("Saved backing store identity matches"), 1);
  // Neither the first identity, which had nothing to differ from, nor its repetition counts as a
  // change.
  EXPECT_EQ(ipcSender.count("FPE_BACKING_STORE_IDENTITY_CHANGED"), 0);

  params.__set_backingStoreIdentity("store-2");
  receiver().fpeReady(params);
  EXPECT_EQ(database->getLastBackingStoreIdentity(), "store-2");
  EXPECT_EQ(
      logs.count("Saved backing store identity does not match: store\\xa1 - a reimport may be occurring."),
      1);
  EXPECT_EQ(ipcSender.count("FPE_BACKING_STORE_IDENTITY_CHANGED"), 1);
}

TEST_F(FpeIpcReceiverTest, SetFpeInstanceIdTxTakesEffectAtOnceAndIsUndoneWithoutCommit) {
  build();
  CheckableMutexLock lock(engineMutex);
  handler->startTrackingFpeInstanceId("before");
  {
    TransactionsOnThread transactions(*database);
    // Adding the transaction runs it at once, so the new id is visible before a commit; the scope
    // then ends without one, and its destructor puts the old id back.
    TransactionsOnThread::add<SetFpeInstanceIdTx>(*handler, "after");
    EXPECT_EQ(handler->getLastKnownFpeInstanceId(), "after");
  }
  EXPECT_EQ(handler->getLastKnownFpeInstanceId(), "before");
  // Without a transaction on this thread nothing could undo the change, so adding it throws and
  // the id stays as it was.
  EXPECT_THROW(TransactionsOnThread::add<SetFpeInstanceIdTx>(*handler, "outside"),
               NoTransactionInProgressException);
  EXPECT_EQ(handler->getLastKnownFpeInstanceId(), "before");
}

}  // namespace
}  // namespace kiv
