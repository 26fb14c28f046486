// The enumeration handler's queues, workers, folder admission, fetch reports, node lookup and
// decoration over a real tarnelfs.db, tree and content cache; the waiting folder end to end with
// the stand-in sync application as a real process behind the engine's sender.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SyncToTarnel.h"
#include "fpe_tarnel_types.h"
#include "tarnel/database/databasetestsupport.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/ipc/engineipcmanager.h"
#include "tarnel/ipc/fpe/enumerationhandlertestsupport.h"
#include "tarnel/ipc/ipcsenderimpl.h"
#include "tarnel/ipc/synctotarnelhandler.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv {

// Runs the worker loop on the calling thread over a queue holding one request, with a handle
// that throws: what the loop does with a failure that escapes a request handler.
struct EnumerationHandlerWorkerTestAccess {
  // The queue is local, so the handler's own queues and worker threads are left alone. Because the
  // loop runs on the caller's thread, this returns only once the loop has ended, and an exception
  // leaving the loop would reach the test directly.
  static void runWorkerOverFailingHandle(EnumerationHandler& handler) {
    EnumerationHandler::RequestQueue<EnumerationRequest> queue;
    // Pushed before the loop starts and without any locking: no other thread knows this queue, so
    // nobody could add a request or wake the loop later.
    queue.requests.push_back(EnumerationRequest());
    handler.runWorker(queue, "TestEnumerationHandler", true,
                      std::function<void(const EnumerationRequest&)>(
                          [](const EnumerationRequest&) { throw std::runtime_error("handler escaped"); }));
  }
};

namespace {

using nlohmann::json;
using test::EnumerationHandlerFixture;

using test::idOf;

// Keeps order and duplicates, so comparing the result with a list of ids checks the order of a
// page as well as its contents.
std::vector<std::int64_t> inodesOf(const std::vector<TarnelToFpeNodeMetadata>& items) {
  std::vector<std::int64_t> out;
  for (const TarnelToFpeNodeMetadata& item : items) {
    out.push_back(item.tarnelNodeMetadata.inodeId);
  }
  return out;
}

// Tests call addFolderRequest without the engine mutex. They take it through locked() to touch the
// tree or to make a fetch report, and let go of it before waiting for a worker's answer.
class EnumerationHandlerTest : public ::testing::Test, public EnumerationHandlerFixture {
 protected:
  // Queues a request for `file` behind whatever the folder queue holds and waits for its answer:
  // the folder worker has then served everything queued before it.
  void drainFolderQueueBehind(const FSFilePtr& file) {
    // Counted before queuing, since the worker may answer at once and a later count would wait for
    // a response too many. The wait proves the drain only if requests queued earlier send no
    // response or have already been counted here.
    const std::size_t before = extension->folderResponses().size();
    // A file needs no fetch, so this request goes straight to the queue and its answer depends on
    // nothing but the worker reaching it.
    enumerationHandler->addFolderRequest(request(idOf(file), 0, 100, "drain"));
    // A failed assertion leaves only this helper, not the test, which is why callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(extension->waitForFolderResponses(before + 1));
  }
};

TEST_F(EnumerationHandlerTest, AFileInodeIsQueuedDirectlyAndAnsweredWithItsDecoratedItem) {
  // Written with this-> because the new variable already hides the fixture's function of the same
  // name within its own initialiser.
  const FSFilePtr file = this->file(root(), "a.txt");
  enumerationHandler->addFolderRequest(request(idOf(file), 0, 10, "e"));
  ASSERT_TRUE(extension->waitForFolderResponses(1));
  const EnumerationResponse response = extension->folderResponses().front();
  EXPECT_EQ(inodesOf(response.items), std::vector<std::int64_t>{idOf(file)});
  EXPECT_TRUE(response.finished);
  EXPECT_EQ(response.enumeratorIdentifier, "e");
  EXPECT_EQ(response.items.front().iconOverlay, test::iconAndMenuFor(idOf(file)).iconOverlay);
  EXPECT_EQ(response.items.front().fpeContextMenuItems, test::iconAndMenuFor(idOf(file)).contextMenuItems);
  // Neither the file nor the folder that holds it is fetched on behalf of a file request.
  EXPECT_EQ(icons.fetches().size(), 0u);
}

// The first request for an unfetched folder starts its fetch and waits; a second one for the
// same folder takes its place; the fetch report releases only the second.
TEST_F(EnumerationHandlerTest, AnUnfetchedFolderWaitsForItsFetchAndTheLaterRequestReplacesTheEarlier) {
  // Passing false leaves the folder unfetched, which is what makes its requests wait instead of
  // going to the worker.
  const FSFolderPtr docs = folder(root(), "Docs", false);
  const std::vector<FSFilePtr> children = files(docs, 2);
  const FSFilePtr marker = file(root(), "marker");

  enumerationHandler->addFolderRequest(request(idOf(docs), 0, 10, "first"));
  enumerationHandler->addFolderRequest(request(idOf(docs), 0, 10, "second"));
  // At least one, not exactly one: whether the second request asks for the fetch again is left
  // open.
  EXPECT_GE(icons.fetchesOf(idOf(docs)), 1);
  ASSERT_NO_FATAL_FAILURE(drainFolderQueueBehind(marker));
  // The one response is the drain's own. Had either request for the folder been queued, the worker
  // would have served it before the marker.
  ASSERT_EQ(extension->folderResponses().size(), 1u) << "nothing answered before the fetch is reported";

  {
    // The fetcher learns of the fetch first, so the folder already counts as fetched when its
    // request is released. The scope ends before the wait below, leaving the mutex free for the
    // folder worker.
    auto lock = locked();
    folderFetcher.setFolderFetched(docs, FSTimePoint(std::chrono::seconds(clock.now())));
    enumerationHandler->reportFolderFetched(idOf(docs));
    // Released once: a second report finds nothing waiting.
    enumerationHandler->reportFolderFetched(idOf(docs));
  }
  ASSERT_TRUE(extension->waitForFolderResponses(2));
  // Drains again so that a wrongly released duplicate, queued before the marker, would have been
  // answered by the time the responses are counted.
  ASSERT_NO_FATAL_FAILURE(drainFolderQueueBehind(marker));
  const std::vector<EnumerationResponse> responses = extension->folderResponses();
  // First drain, "second", second drain. A fourth would mean that "first" survived its replacement
  // or that the repeated report released something.
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[1].enumeratorIdentifier, "second");
  EXPECT_EQ(inodesOf(responses[1].items), (std::vector<std::int64_t>{idOf(children[0]), idOf(children[1])}));
  EXPECT_TRUE(extension->folderErrors().empty());
}

// The errors are read right after the report with no wait, so the test also requires that the
// report sends the error before it returns, while the caller holds the engine mutex.
TEST_F(EnumerationHandlerTest, AFetchErrorAnswersTheWaitingRequestWithItsCode) {
  struct Case {
    FolderFetchErrorReason::type reason;
    EnumerationError::type code;
  };
  // Of the reasons listed, only NOT_FOUND tells the extension that the item is gone; the others
  // must not, as the folder may still exist.
  const std::vector<Case> cases = {
      {FolderFetchErrorReason::NOT_FOUND, EnumerationError::NO_SUCH_ITEM},
      {FolderFetchErrorReason::UNKNOWN, EnumerationError::UNKNOWN},
      {FolderFetchErrorReason::PERMISSION, EnumerationError::UNKNOWN},
      {FolderFetchErrorReason::TIMEOUT, EnumerationError::UNKNOWN},
      {FolderFetchErrorReason::OFFLINE, EnumerationError::UNKNOWN},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // A new folder for each case (u0, u1 and so on), so the fetch error of one round cannot
    // influence the next.
    const FSFolderPtr unfetched = folder(root(), "u" + std::to_string(i), false);
    enumerationHandler->addFolderRequest(request(idOf(unfetched), 0, 10, "e" + std::to_string(i)));
    FolderFetchError error;
    error.folderInodeId = idOf(unfetched);
    error.__set_reason(cases[i].reason);
    // Held until the end of the round, so the next addFolderRequest again runs without it.
    auto lock = locked();
    enumerationHandler->reportFolderFetchError(idOf(unfetched), error);
    // Nothing waits any more: a second report sends nothing.
    enumerationHandler->reportFolderFetchError(idOf(unfetched), error);
    const auto errors = extension->folderErrors();
    // Errors add up over the rounds: with i = 2 there must be 3, and a second report that still
    // found the request would make it 4.
    ASSERT_EQ(errors.size(), i + 1);
    // The waiting request comes back whole, with its page and enumerator identifier, not just the
    // folder's id.
    EXPECT_EQ(errors.back().request, request(idOf(unfetched), 0, 10, "e" + std::to_string(i)));
    EXPECT_EQ(errors.back().code, cases[i].code);
  }
  EXPECT_TRUE(extension->folderResponses().empty());
}

TEST_F(EnumerationHandlerTest, ADetachedFolderIsNeverAnswered) {
  const FSFolderPtr gone = folder(root(), "Gone");
  {
    // Detached before the request is made, so the request already meets a detached folder when it
    // comes in.
    auto lock = locked();
    gone->setDetached();
  }
  const FSFilePtr marker = file(root(), "marker");
  enumerationHandler->addFolderRequest(request(idOf(gone)));
  ASSERT_NO_FATAL_FAILURE(drainFolderQueueBehind(marker));
  // The single message is the response to the marker; the detached folder gets neither a page nor
  // an error.
  EXPECT_EQ(extension->total(), 1);
  EXPECT_EQ(icons.fetchesOf(idOf(gone)), 0);
  EXPECT_EQ(logCount("Skipped folder with inodeID: " + std::to_string(idOf(gone)) + ". Folder was detached."),
            1);
}

// A fetched folder is fetched again (here: stale) unless an enumeration of it is in progress;
// the request is queued either way.
TEST_F(EnumerationHandlerTest, AFetchedFolderIsQueuedAndFetchedOnlyWhenNotTracked) {
  const FSFolderPtr docs = folder(root(), "Docs");
  const FSFilePtr child = file(docs, "c");
  // Puts the last fetch an hour in the past, which makes it stale. The request below is still
  // answered without any report that the new fetch has finished.
  clock.advance(boost::chrono::hours(1));

  enumerationHandler->addFolderRequest(request(idOf(docs), 0, 10, "untracked"));
  ASSERT_TRUE(extension->waitForFolderResponses(1));
  EXPECT_EQ(icons.fetchesOf(idOf(docs)), 1);

  // Filled by hand with a one-item snapshot and then given to restart, so that the handler meets
  // the next request with this enumeration already in progress.
  EnumerationPagingTracker tracker;
  EnumerationItems snapshot;
  {
    auto lock = locked();
    snapshot.push_back(factory->getTarnelToFpeNodeMetadataAtLastConsistentState(*child, std::nullopt));
    // Renews the fetch time, so that after the second hour the folder is exactly as stale as in
    // the first half and tracking is the only difference between the two.
    folderFetcher.setFolderFetched(docs, FSTimePoint(std::chrono::seconds(clock.now())));
    tracker.addTrackingForFolderEnumerationRequest(request(idOf(docs), 0, 10, "tracked"), snapshot);
  }
  restart(tracker);
  clock.advance(boost::chrono::hours(1));
  enumerationHandler->addFolderRequest(request(idOf(docs), 0, 10, "tracked"));
  ASSERT_TRUE(extension->waitForFolderResponses(2));
  // Still the one fetch from the first half.
  EXPECT_EQ(icons.fetchesOf(idOf(docs)), 1) << "no second fetch while the enumeration is in progress";
  EXPECT_EQ(extension->folderResponses().back().enumeratorIdentifier, "tracked");
}

// The error is read without waiting, so an unknown inode has to be answered on the calling thread,
// before addFolderRequest returns.
TEST_F(EnumerationHandlerTest, AMissingInodeSendsTheMetricOnceAndNoSuchItem) {
  const std::int64_t missing = 987654;
  enumerationHandler->addFolderRequest(request(missing, 0, 10, "e"));
  const auto errors = extension->folderErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.front().request.folderInodeId, missing);
  EXPECT_EQ(errors.front().code, EnumerationError::NO_SUCH_ITEM);
  EXPECT_EQ(icons.count("FPE_NODE_NOT_FOUND_DURING_FOLDER_ENUMERATION"), 1);
  EXPECT_EQ(logCount("Unable to handle enumeration request for: 987654. ", logging::Level::warning), 1);

  auto lock = locked();
  try {
    enumerationHandler->getNodeEnumerationHelper(InodeId(missing));
    FAIL() << "no exception";
  } catch (const FpeOperationException& e) {
    EXPECT_EQ(e.errorCode, FSErrorCode::ITEM_DOESNT_EXIST);
    // The field is optional in Thrift, so its value alone would not show that it was set and will
    // be sent.
    EXPECT_TRUE(e.__isset.itemInodeId);
    EXPECT_EQ(e.itemInodeId, missing);
  }
  // Rises from 1 to 2 because the helper sends the metric itself on each failed lookup; a caller
  // that also sent it would count the same miss twice.
  EXPECT_EQ(icons.count("FPE_NODE_NOT_FOUND_DURING_FOLDER_ENUMERATION"), 2);
}

// Prepares three records that cover the cases of the offline mark: a marked node, an unmarked one,
// and an id without a node in the tree.
class DecorationTest : public EnumerationHandlerTest {
 protected:
  void SetUp() override {
    offline = file(root(), "offline");
    plain = file(root(), "plain");
    auto lock = locked();
    offline->setMarkForOffline(true);
    // The third starts as a second copy of the plain file's record and then gets an id of its own,
    // so everything but the id is realistic.
    records = {recordOf(*offline), recordOf(*plain), recordOf(*plain)};
    // An item the tree no longer holds.
    records[2].tarnelNodeMetadata.inodeId = 555555;
  }
  TarnelToFpeNodeMetadata recordOf(const MacFSNode& node) {
    return factory->getTarnelToFpeNodeMetadataAtLastConsistentState(node, std::nullopt);
  }

  FSFilePtr offline;
  FSFilePtr plain;
  std::vector<TarnelToFpeNodeMetadata> records;
};

TEST_F(DecorationTest, EveryRecordCarriesItsAnswerAskedWithItsOfflineMark) {
  auto lock = locked();
  // The caller passes in its held lock, which is released around the calls to the sync application
  // and held again on return. Tree state read before this call may therefore be out of date after
  // it.
  enumerationHandler->updateIconOverlaysAndMenuForTarnelToFpeNodeMetadatas(records, lock);
  EXPECT_TRUE(lock.owns_lock());
  const auto calls = icons.iconCalls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_FALSE(call.engineMutexHeld) << "the sync application is asked without the engine mutex";
  }
  // Calls follow the order of the records, so call 0 belongs to the marked file and call 2 to the
  // id without a node, which is still asked about, as not marked.
  EXPECT_EQ(calls[0].inodeId, idOf(offline));
  EXPECT_TRUE(calls[0].isMfo);
  EXPECT_FALSE(calls[1].isMfo);
  EXPECT_EQ(calls[2].inodeId, 555555);
  EXPECT_FALSE(calls[2].isMfo);
  for (const TarnelToFpeNodeMetadata& record : records) {
    const CloudProviderIconAndMenu expected = test::iconAndMenuFor(record.tarnelNodeMetadata.inodeId);
    EXPECT_TRUE(record.__isset.iconOverlay);
    EXPECT_EQ(record.iconOverlay, expected.iconOverlay);
    EXPECT_EQ(record.fpeContextMenuItems, expected.contextMenuItems);
  }

  // The variant for one record keeps the same promises: lock held on return, offline mark passed
  // along.
  TarnelToFpeNodeMetadata single = recordOf(*offline);
  enumerationHandler->updateIconOverlaysAndMenuForTarnelToFpeNodeMetadata(single, lock);
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_TRUE(icons.iconCalls().back().isMfo);
  EXPECT_EQ(single.iconOverlay, test::iconAndMenuFor(idOf(offline)).iconOverlay);
}

TEST_F(DecorationTest, AFailedCallLeavesTheLockHeldAndAsksNoFurther) {
  // The second of three calls throws, so exactly two calls are recorded and the third record is
  // never asked about.
  icons.failIconCall = 2;
  auto lock = locked();
  EXPECT_THROW(enumerationHandler->updateIconOverlaysAndMenuForTarnelToFpeNodeMetadatas(records, lock),
               std::runtime_error);
  // The lock must be taken back on the error path too, or the caller would go on using the tree
  // unprotected. The lock object is checked here, the mutex itself on the next line.
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_TRUE(test::isTaken(engineMutex));
  EXPECT_EQ(icons.iconCalls().size(), 2u);
}

// Makes the database delete fail first, to show that memory is restored, and then repeats the same
// cleaning without the failure.
TEST_F(EnumerationHandlerTest, CleaningWorkingSetChangesRemovesThemFromMemoryAndDatabaseOrFromNeither) {
  const std::vector<FSFilePtr> changed = files(root(), 3);
  auto lock = locked();
  // Anchors from 11 on: reading the log "after anchor 0" then sees every entry.
  ASSERT_LE(counters->nextWorkingSetSyncAnchor, 11u);
  // The assertion before this makes sure the counter only moves forward; moving it back could hand
  // out an anchor a second time.
  counters->nextWorkingSetSyncAnchor = 11;
  std::vector<std::uint64_t> anchors;
  {
    TransactionsOnThread unit(*database);
    for (const FSFilePtr& file : changed) {
      handler->updateWorkingSetChangeTracker(file->getInodeId(), workingSetChangeTracker, nullptr, false);
      // Read straight after each update, while the tracker's current anchor is still the one given
      // to this file.
      anchors.push_back(workingSetChangeTracker.getCurrentWorkingSetSyncAnchor());
    }
    unit.commit();
  }
  // Reads the rows afresh on every call, so each check sees what the database holds at that moment
  // rather than an earlier copy.
  const auto stored = [&] {
    SyncAnchorToChangedItemMap rows;
    database->workingSetSyncAnchorToChangedItemTable().deserialize(rows);
    return rows;
  };
  const auto inMemory = [&] {
    return workingSetChangeTracker.getChangesAfterSyncAnchor(0, std::numeric_limits<std::uint64_t>::max());
  };
  ASSERT_EQ(stored().size(), 3u);

  // Aborts each delete from the table. As a TEMP trigger it belongs to this connection alone and
  // is not written to the database file.
  dbtest::execScript(database->connection(),
                     "CREATE TEMP TRIGGER failClean BEFORE DELETE ON workingsetsyncanchortochangeditem "
                     "BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
  EXPECT_ANY_THROW(enumerationHandler->cleanOutOldWSChangesUpTo(anchors[1]));
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_EQ(inMemory().size(), 3u) << "the cleared changes are back in the tracker";
  dbtest::execScript(database->connection(), "DROP TRIGGER failClean");

  enumerationHandler->cleanOutOldWSChangesUpTo(anchors[1]);
  // The bound is inclusive: cleaning up to anchors[1] removes the first two changes and leaves
  // only the third.
  EXPECT_EQ(stored(), (SyncAnchorToChangedItemMap{{anchors[2], changed[2]->getInodeId()}}));
  EXPECT_EQ(inMemory(), (std::unordered_set<InodeId>{changed[2]->getInodeId()}));
  // Nothing left up to that anchor: nothing changes.
  enumerationHandler->cleanOutOldWSChangesUpTo(anchors[1]);
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(EnumerationHandlerTest, TheSyncAnchorOfAnItemIsItsNodes) {
  const FSFilePtr file = this->file(root(), "a");
  auto lock = locked();
  EXPECT_EQ(enumerationHandler->getItemSyncAnchorImpl(idOf(file)), file->getSyncAnchor());
  EXPECT_EQ(logCount("itemInodeId: " + std::to_string(idOf(file)) + " Sync Anchor: "), 1);
}

TEST_F(EnumerationHandlerTest, SleepingWorkersEndOnDestructionTheWorkingSetChangeWorkerFirst) {
  const char* names[] = {"FolderEnumerationHandler", "FolderChangeEnumerationHandler",
                         "WorkingSetEnumerationHandler", "WorkingSetChangeEnumerationHandler"};
  // All four workers must be running before the handler is destroyed; otherwise the test would not
  // show how a sleeping worker ends.
  ASSERT_TRUE(test::waitUntil([&] {
    for (const char* name : names) {
      if (logCount(std::string("Running ") + name + " thread") != 1) {
        return false;
      }
    }
    return true;
  }));
  // Marks the end of the log so far, so that only lines written during destruction are searched.
  const std::size_t mark = logs.records().size();
  enumerationHandler.reset();
  std::vector<std::string> ends;
  // Read at once after the reset without waiting, which requires the destructor to return only
  // when every worker has logged its end.
  const auto all = logs.records();
  for (std::size_t i = mark; i < all.size(); ++i) {
    if (all[i].text.find("was interrupted and will exit") != std::string::npos) {
      ends.push_back(all[i].text);
    }
  }
  ASSERT_EQ(ends.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Workers end in the reverse of the listed order: i = 0 expects names[3], the working set
    // change worker, and i = 3 expects names[0], the folder worker.
    EXPECT_NE(ends[i].find(std::string(names[3 - i]) + " thread was interrupted and will exit"),
              std::string::npos)
        << ends[i];
  }
  // Ending by interruption is a normal shutdown and must not be taken for a failure that stops the
  // engine.
  EXPECT_FALSE(exitSignal.isExitTriggered());
}

TEST_F(EnumerationHandlerTest, AFailureEscapingAHandlerIsLoggedAndStopsTheEngineWithIt) {
  EnumerationHandlerWorkerTestAccess::runWorkerOverFailingHandle(*enumerationHandler);
  EXPECT_EQ(logCount("TestEnumerationHandler thread had an unexpected error: ", logging::Level::error), 1);
  ASSERT_TRUE(exitSignal.isExitTriggered());
  // The signal carries the escaped exception, so whoever checks it later gets the original type
  // thrown again.
  EXPECT_THROW(exitSignal.throwExceptionIfSet(), std::runtime_error);
}

TEST_F(EnumerationHandlerTest, AfterTheExitSignalTheItemWorkersLogTheirExitWhenWoken) {
  // Set before anything is queued, so the requests below serve only to wake the two workers, which
  // must check the signal before they handle a request.
  exitSignal("test stops the engine", boost::none);
  const FSFilePtr file = this->file(root(), "a");
  enumerationHandler->addFolderRequest(request(idOf(file)));
  enumerationHandler->addWorkingSetEnumerationRequest(request(1));
  ASSERT_TRUE(test::waitUntil([&] {
    return logCount("FolderEnumerationHandler thread detected exitsignal and will exit") == 1 &&
           logCount("WorkingSetEnumerationHandler thread detected exitsignal and will exit") == 1;
  }));
  EXPECT_EQ(extension->total(), 0) << "requests still queued are never answered";
}

// The sync application's fetch reports, handed to the fetcher and the enumeration handler as
// the engine's receiver does: under the engine mutex.
class FetchReportReceiver : public SyncToTarnelHandler, public SyncToTarnelNull {
 public:
  // Keeps only a reference, so the fixture and its handler must outlive the server thread that
  // calls in here; TearDown sees to that.
  explicit FetchReportReceiver(EnumerationHandlerFixture& f) : f_(f) {}

  void reportFolderFetched(const int64_t folderInodeId) override {
    CheckableMutexLock lock(f_.engineMutex);
    // Same order as in the tests above: the fetcher first, then the release of the waiting
    // request.
    f_.folderFetcher.setFolderFetched(f_.tree->getFolder(InodeId(folderInodeId)),
                                      FSTimePoint(std::chrono::seconds(f_.clock.now())));
    f_.enumerationHandler->reportFolderFetched(folderInodeId);
  }
  void reportFolderFetchError(const FolderFetchError& error) override {
    CheckableMutexLock lock(f_.engineMutex);
    // The fetcher gets the reason converted to the engine's own type, while the handler gets the
    // Thrift error, from whose reason it picks the code for the extension.
    f_.folderFetcher.setFolderFetchError(f_.tree->getFolder(InodeId(error.folderInodeId)),
                                         toTarnelFolderFetchError(error.reason));
    f_.enumerationHandler->reportFolderFetchError(error.folderInodeId, error);
  }

 private:
  EnumerationHandlerFixture& f_;
};

// HOME for the sync channels and the engine's sender, made before the fixture that uses it.
struct SyncChannel {
  // Declared first, so HOME is already redirected when the sender is built and is restored only
  // after the sender is gone.
  test::ScopedHome home;
  // Declared before the sender, which is constructed with it. It is separate from the fixture's
  // own exit signal.
  ExitSignal senderExitSignal;
  IpcSenderImpl sender{senderExitSignal};
};

// The order of the bases matters: they are constructed as listed, so the sender exists before the
// fixture is given its address, and it is destroyed after the fixture.
class WaitingFolderEndToEndTest : public ::testing::Test,
                                  public SyncChannel,
                                  public EnumerationHandlerFixture {
 protected:
  WaitingFolderEndToEndTest() : EnumerationHandlerFixture(&sender) {}

  void SetUp() override {
    peer = std::make_unique<thriftjson::PeerProcess>(
        test::builtProgram("kiv-syncpeer"), std::vector<std::string>{"--product", "Test", "--stdin-control"});
    ASSERT_TRUE(peer->waitForFields({{"event", "listening"}, {"service", "TarnelToSync"}}))
        << peer->transcript();
    manager = std::make_unique<EngineIpcManager>(sender, std::make_shared<FetchReportReceiver>(*this), "Test",
                                                 senderExitSignal, engineMutex);
    manager->startServer();
    manager->startThriftSender();
  }
  // The application's order: the channel's server thread, which calls into the handler, has
  // ended before the handler goes.
  void TearDown() override {
    manager.reset();
    enumerationHandler.reset();
    peer.reset();
  }

  // Waits for the stand-in to receive fetchFolder for `folder`.
  bool fetchFolderReceived(const FSFolderPtr& folder) {
    // An empty result means that no such event was seen; the check in the return statement keeps
    // it from being dereferenced.
    const auto request =
        peer->waitForFields({{"event", "in"}, {"service", "TarnelToSync"}, {"method", "fetchFolder"}});
    return request && (*request)["args"]["folderFetchParams"]["folderInodeId"] == idOf(folder);
  }

  std::unique_ptr<thriftjson::PeerProcess> peer;
  std::unique_ptr<EngineIpcManager> manager;
};

TEST_F(WaitingFolderEndToEndTest, TheFetchReportReleasesTheWaitingRequestToTheFolderWorker) {
  const FSFolderPtr docs = folder(root(), "Docs", false);
  const std::vector<FSFilePtr> children = files(docs, 2);
  enumerationHandler->addFolderRequest(request(idOf(docs), 0, 10, "e"));
  ASSERT_TRUE(fetchFolderReceived(docs)) << peer->transcript();
  EXPECT_EQ(extension->total(), 0);

  peer->writeLine(json{{"call", "reportFolderFetched"}, {"args", {{"folderInodeId", idOf(docs)}}}}.dump());
  ASSERT_TRUE(extension->waitForFolderResponses(1)) << peer->transcript();
  const EnumerationResponse response = extension->folderResponses().front();
  EXPECT_EQ(response.enumeratorIdentifier, "e");
  EXPECT_EQ(inodesOf(response.items), (std::vector<std::int64_t>{idOf(children[0]), idOf(children[1])}));
  // Each item was decorated by a two-way call the stand-in answered.
  for (const FSFilePtr& child : children) {
    // Each wait moves on to the next matching event, so the two rounds see two different calls, in
    // the order of the children.
    const auto call = peer->waitForFields(
        {{"event", "in"}, {"service", "TarnelToSync"}, {"method", "iconAndMenuForNodeMetadata"}});
    ASSERT_TRUE(call) << peer->transcript();
    EXPECT_EQ((*call)["args"]["nodeMetadata"]["inodeId"], idOf(child)) << call->dump();
  }
  EXPECT_TRUE(extension->folderErrors().empty());
}

TEST_F(WaitingFolderEndToEndTest, ANotFoundFetchErrorAnswersNoSuchItem) {
  const FSFolderPtr docs = folder(root(), "Docs", false);
  enumerationHandler->addFolderRequest(request(idOf(docs), 0, 10, "e"));
  ASSERT_TRUE(fetchFolderReceived(docs)) << peer->transcript();

  peer->writeLine(
      json{{"call", "reportFolderFetchError"},
           {"args", {{"folderFetchError", {{"folderInodeId", idOf(docs)}, {"reason", "NOT_FOUND"}}}}}}
          .dump());
  // Unlike the direct test above, this one has to wait, because the report arrives on the server's
  // thread and not on the test's.
  ASSERT_TRUE(extension->waitForFolderErrors(1)) << peer->transcript();
  EXPECT_EQ(extension->folderErrors().front().code, EnumerationError::NO_SUCH_ITEM);
  EXPECT_TRUE(extension->folderResponses().empty());
}

}  // namespace
}  // namespace kiv
