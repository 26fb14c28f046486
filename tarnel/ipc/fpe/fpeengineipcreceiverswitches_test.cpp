// Feature switches, marking for offline, icon and collaboration states, folder fetch reports
// and the msync collection on the sync application's channel in File Provider mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/drive/dbmismatchchecker.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/transaction.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

// The real unconnected sender, whose connection state is the test's; keeps the Spotlight
// switches and the folder enumeration answers and errors it is handed, on any thread.
class RecordingExtensionSender : public FpeSenderImpl {
 public:
  using FpeSenderImpl::FpeSenderImpl;

  // Lets a test switch the extension between connected and not without a real connection. None of
  // the overrides calls the base class, so what the engine sends ends in the vectors below.
  bool getIsConnected() override { return connected; }
  void setSpotlightSearchIntegrationEnabled(bool enabled) override {
    std::lock_guard<std::mutex> guard(mutex_);
    spotlight_.push_back(enabled);
  }
  // Keeps only the enumerator's name, which is what the tests use to tell requests apart:
  // waitingFolder gives each request the name of its folder.
  void reportFolderEnumerationResponse(const EnumerationResponse& response) override {
    std::lock_guard<std::mutex> guard(mutex_);
    answered_.push_back(response.enumeratorIdentifier);
  }
  void reportFolderEnumerationError(const EnumerationRequest& request, EnumerationError::type code) override {
    std::lock_guard<std::mutex> guard(mutex_);
    failed_.emplace_back(request.enumeratorIdentifier, code);
  }

  // The readers return copies made under the mutex, so a test can search a result while another
  // thread goes on adding to the original.
  std::vector<bool> spotlight() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return spotlight_;
  }
  std::vector<std::string> answered() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return answered_;
  }
  std::vector<std::pair<std::string, EnumerationError::type>> failed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return failed_;
  }

  // Atomic because a test sets it while the engine may read it from elsewhere. It starts as false,
  // so a test that says nothing runs without an extension.
  std::atomic<bool> connected{false};

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;  // guards the vectors
  std::vector<bool> spotlight_;
  std::vector<std::string> answered_;
  std::vector<std::pair<std::string, EnumerationError::type>> failed_;
};

// The engine's unsigned id in the signed form the channel uses, the reverse of the conversion made
// on arrival.
std::int64_t ipcId(const FSNodePtr& node) {
  return static_cast<std::int64_t>(node->getInodeId().get());
}

// Builds an engine over a small tree, root, Docs and Docs/a.txt, with a recording sender. The
// helpers that read or write engine state take the engine mutex themselves, so tests call them,
// and the engine's own methods, without holding it. Tests compare anchors and signals with a value
// taken just before the call, because both go on growing through a test.
class SwitchesTest : public ::testing::Test, protected test::FpeEngineIpcReceiverFixture {
 protected:
  SwitchesTest() {
    // The recording sender and the mutex are put in place before buildEngine(), so that the engine
    // is built with them. The sender already exists here, since members are initialized before the
    // constructor's body runs.
    fpeSender = sender;
    ipcSender.engineMutex = &engineMutex;
    buildEngine();
    docs = extension().addFolder("Docs");
    file = extension().addFile("a.txt", docs);
    // Anchor 0 is taken here, so that every change a test observes comes after an anchor.
    CheckableMutexLock lock(engineMutex);
    counters->takeNextWorkingSetSyncAnchor();
  }

  test::ReadyRecordingDomain& domain() { return *extension().domain; }
  // Reads without a default, so a preference that was never stored is told apart from one stored
  // as false. A test expecting false therefore proves that the value was written.
  std::optional<bool> flag(const char* key) {
    CheckableMutexLock lock(engineMutex);
    return database->getPreference(key);
  }
  // Writes past the engine's handlers, to prepare a state that the call under test then finds in
  // the database.
  void store(const char* key, bool value) {
    CheckableMutexLock lock(engineMutex);
    TransactionsOnThread transactions(*database);
    database->setPreference(key, value);
    transactions.commit();
  }
  // Taken before a call and handed to changedSince afterwards, it leaves just the items that the
  // call renewed.
  std::uint64_t anchor() {
    CheckableMutexLock lock(engineMutex);
    return workingSetChangeTracker.getCurrentWorkingSetSyncAnchor();
  }
  std::unordered_set<InodeId> changedSince(std::uint64_t anchor) {
    CheckableMutexLock lock(engineMutex);
    return workingSetChangeTracker.getChangesAfterSyncAnchor(anchor, 1000);
  }
  UploadingErrorReason::type uploadingError(const FSNodePtr& node) {
    CheckableMutexLock lock(engineMutex);
    return node->getUploadingErrorReason();
  }
  std::size_t signals() { return domain().signalledInodes().size(); }
  // The signals sent since `from` signals had been sent.
  std::vector<std::uint64_t> signalsSince(std::size_t from) {
    // Fetched once, so that both iterators below belong to the same vector.
    const std::vector<std::uint64_t> all = domain().signalledInodes();
    // With 5 signals in all and from = 3 this gives the last two, and with from = 5 an empty
    // vector. The min keeps the start inside the vector if from is larger than its size.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  // No parent stands for the root in the test support, here as in addFolder.
  FSFolderPtr root() { return extension().parentOr(nullptr); }
  static std::uint64_t rootId() { return FileTree::getRootFolderInodeId().get(); }

  // Shared between the engine and the test, which reads from it what the engine sent.
  std::shared_ptr<RecordingExtensionSender> sender = std::make_shared<RecordingExtensionSender>(exitSignal);
  FSFolderPtr docs;
  FSFilePtr file;
};

// Each context-menu switch is written once and renews every item's working-set anchor so that the
// system asks for the menus again; the root is signalled whether or not the value changed.
TEST_F(SwitchesTest, ContextMenuSwitchesAreStoredOnceAndRefreshEveryItem) {
  struct Case {
    const char* key;
    std::function<void(bool)> call;
  };
  // The keys are written out and not taken from the preference constants, so a constant whose text
  // changes, and with it the place where users' settings are found, fails here.
  const std::vector<Case> cases = {
      {"hideUnhideEnabled", [&](bool on) { engine().enableHideUnhide(on); }},
      {"sendToKivSignEnabled",
       [&](bool on) { engine().setContextMenuFeatureEnabled(ContextMenuFeature::SEND_TO_KIV_SIGN, on); }},
      {"askKivAIEnabled",
       [&](bool on) { engine().setContextMenuFeatureEnabled(ContextMenuFeature::ASK_KIV_AI, on); }},
      {"summarizeWithKivAIEnabled",
       [&](bool on) {
         engine().setContextMenuFeatureEnabled(ContextMenuFeature::SUMMARIZE_WITH_KIV_AI, on);
       }},
      {"usmEnabled", [&](bool on) { engine().setContextMenuFeatureEnabled(ContextMenuFeature::USM, on); }},
      {"singleFileMFOEnabled",
       [&](bool on) { engine().setContextMenuFeatureEnabled(ContextMenuFeature::SINGLE_FILE_MFO, on); }},
      {"openInClaudeEnabled",
       [&](bool on) { engine().setContextMenuFeatureEnabled(ContextMenuFeature::OPEN_IN_CLAUDE, on); }},
      {"openInCursorEnabled",
       [&](bool on) { engine().setContextMenuFeatureEnabled(ContextMenuFeature::OPEN_IN_CURSOR, on); }},
      {"openInCodexEnabled",
       [&](bool on) { engine().setContextMenuFeatureEnabled(ContextMenuFeature::OPEN_IN_CODEX, on); }},
  };
  // Compared as a whole set, so both a skipped item and an unexpected one fail. The root counts as
  // an item too.
  const std::unordered_set<InodeId> everyItem = {root()->getInodeId(), docs->getInodeId(),
                                                 file->getInodeId()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string changed = std::string(c.key) + " preference changed. Refreshing context menus.";
    // Renewed for each call, since earlier calls and earlier cases have already moved the anchor
    // and added signals.
    std::uint64_t before = anchor();
    std::size_t signalled = signals();
    c.call(true);
    // The key was never stored before, which reads as false, so this first call is a change.
    EXPECT_EQ(flag(c.key), true);
    EXPECT_EQ(changedSince(before), everyItem);
    EXPECT_EQ(signalsSince(signalled), std::vector<std::uint64_t>{rootId()});
    EXPECT_EQ(logs.count(changed), 1);

    before = anchor();
    signalled = signals();
    // The second call finds true already stored: no new anchor and no second "preference changed"
    // line, but still one signal for the root.
    c.call(true);
    EXPECT_TRUE(changedSince(before).empty()) << "an unchanged value refreshes nothing";
    EXPECT_EQ(signalsSince(signalled), std::vector<std::uint64_t>{rootId()});
    EXPECT_EQ(logs.count(changed), 1);
    // Counts both calls, because the request is logged before the value is compared.
    EXPECT_EQ(logs.count("Changing " + std::string(c.key) + " for fpe: 1"), 2);

    // A change again, from true to false, so the message appears for the second time. The count is
    // per key, because the key is part of the text.
    c.call(false);
    EXPECT_EQ(flag(c.key), false);
    EXPECT_EQ(logs.count(changed), 2);
  }
}

TEST_F(SwitchesTest, AnUnknownContextMenuFeatureIsRefusedBeforeAnything) {
  // Neither number has a case in the switch, so both reach its default.
  for (const int value : {0, 9}) {
    SCOPED_TRACE(value);
    const std::size_t signalled = signals();
    EXPECT_EQ(test::fsErrorCodeOf([&] {
                engine().setContextMenuFeatureEnabled(static_cast<ContextMenuFeature::type>(value), true);
              }),
              FSErrorCode::NOT_IMPLEMENTED);
    EXPECT_EQ(signals(), signalled);
  }
  // The refusal comes before the shared helper, whose first act is to log "Changing".
  EXPECT_EQ(logs.count("Changing "), 0);
}

TEST_F(SwitchesTest, MarkForOfflineRefusesTheRootAndSingleFilesUnlessEnabled) {
  // A folder of its own, so that the mark checked at the end can come only from the last case.
  const FSFolderPtr photos = extension().addFolder("Photos");
  struct Case {
    std::string name;
    std::int64_t inode;
    bool state;
    std::optional<FSErrorCode::type> refused;
  };
  const std::int64_t rootInode = static_cast<std::int64_t>(rootId());
  // The cases run in order on one engine. Single-file marking has not been stored yet, so it reads
  // as false and the file is refused. The missing inode is refused for not existing, since the
  // lookup precedes the folder test.
  const std::vector<Case> cases = {
      {"root on", rootInode, true, FSErrorCode::NOT_SUPPORTED},
      {"root off", rootInode, false, std::nullopt},
      {"file with single files off", ipcId(file), true, FSErrorCode::NOT_A_FOLDER},
      {"missing inode", 987654, true, FSErrorCode::ITEM_DOESNT_EXIST},
      {"folder", ipcId(photos), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t signalled = signals();
    if (c.refused) {
      EXPECT_EQ(test::fsErrorCodeOf([&] { engine().setMarkForOffline(c.inode, c.state); }), *c.refused);
      EXPECT_EQ(signals(), signalled) << "a refusal signals nothing";
    } else {
      engine().setMarkForOffline(c.inode, c.state);
      // Looks at the last signal only, because the handler's own signal for the item is the final
      // act of the call; earlier ones in the same call are left open.
      EXPECT_EQ(signalsSince(signalled).back(), static_cast<std::uint64_t>(c.inode));
    }
  }
  // Once, from "root on". Unmarking the root passes the check and logs nothing.
  EXPECT_EQ(logs.count("MFO on root folder not supported."), 1);
  {
    CheckableMutexLock lock(engineMutex);
    EXPECT_TRUE(photos->getMarkForOffline());
    // The refused call left no mark behind on the file.
    EXPECT_FALSE((*isMarkedForOffline)(*file));
  }

  // The same request as the refused case, now with the switch on, so the switch alone makes the
  // difference.
  engine().setContextMenuFeatureEnabled(ContextMenuFeature::SINGLE_FILE_MFO, true);
  engine().setMarkForOffline(ipcId(file), true);
  // Taken only after the two calls above, which lock the engine mutex themselves.
  CheckableMutexLock lock(engineMutex);
  EXPECT_TRUE((*isMarkedForOffline)(*file));
}

TEST_F(SwitchesTest, EnablingMarkForOfflineIsStoredAndTheRootSignalledEvenWhenUnchanged) {
  // A change from the unset state, a repeat and a change back. The repeat writes nothing, yet the
  // root must still be signalled.
  for (const bool enable : {true, true, false}) {
    const std::size_t signalled = signals();
    engine().enableMarkForOffline(enable);
    EXPECT_EQ(flag("mfoEnabled"), enable);
    EXPECT_EQ(signalsSince(signalled).back(), rootId());
  }
}

// The extension hears of Spotlight only while connected (one that connects later reads the
// preference); the domain hears of every change; an unchanged value does nothing.
TEST_F(SwitchesTest, SpotlightReachesTheDomainAndOnlyAConnectedExtension) {
  // Nobody is connected yet: the value is stored and the domain told, while the sender records
  // nothing.
  engine().enableSpotlightSearchIntegration(true);
  EXPECT_EQ(flag("spotlightSearchIntegrationEnabled"), true);
  EXPECT_EQ(domain().spotlightValues(), std::vector<bool>{true});
  EXPECT_TRUE(sender->spotlight().empty());

  sender->connected = true;
  // Connected now, but the value is already stored, so the call returns before telling anyone.
  // Were it to reach the sender, the final list would begin with true.
  engine().enableSpotlightSearchIntegration(true);
  EXPECT_EQ(domain().spotlightValues(), std::vector<bool>{true});
  engine().enableSpotlightSearchIntegration(false);
  EXPECT_EQ(flag("spotlightSearchIntegrationEnabled"), false);
  EXPECT_EQ(domain().spotlightValues(), (std::vector<bool>{true, false}));
  // Holds only the switch-off: the earlier true was not sent again when the extension connected,
  // because this fake sender does not announce itself.
  EXPECT_EQ(sender->spotlight(), std::vector<bool>{false});
}

TEST_F(SwitchesTest, RemoteWinsFolderMergingIsStoredOnce) {
  engine().enableFpeRemoteWinsFolderMerging(true);
  // Returns at the comparison, which is why the message below is counted once after two calls.
  engine().enableFpeRemoteWinsFolderMerging(true);
  EXPECT_EQ(flag("fpeRemoteWinsFolderMergingEnabled"), true);
  EXPECT_EQ(logs.count("fpeRemoteWinsFolderMergingEnabled preference changed"), 1);
  engine().enableFpeRemoteWinsFolderMerging(false);
  EXPECT_EQ(flag("fpeRemoteWinsFolderMergingEnabled"), false);
}

// The reason of a Problem icon becomes the node's uploading error by name; Synced and
// AvailableOffline clear it; any other icon leaves it. Every icon renews the item's working-set
// anchor and signals its parent.
TEST_F(SwitchesTest, IconStatesSetTheUploadingErrorAndRecordTheItem) {
  struct Case {
    SyncIconOverlay::type overlay;
    ProblemItemReason::type reason;
    UploadingErrorReason::type expected;
  };
  // The order matters, since each row starts from the error the previous one left. Pending expects
  // ITEM_LOCKED because the row before stored it, and Synced then clears it. The last row clears
  // UNKNOWN through a Problem icon whose reason is NONE.
  const std::vector<Case> cases = {
      {SyncIconOverlay::Problem, ProblemItemReason::ITEM_LOCKED, UploadingErrorReason::ITEM_LOCKED},
      {SyncIconOverlay::Pending, ProblemItemReason::NONE, UploadingErrorReason::ITEM_LOCKED},
      {SyncIconOverlay::Synced, ProblemItemReason::NONE, UploadingErrorReason::NONE},
      {SyncIconOverlay::Problem, ProblemItemReason::USER_CANCELLED, UploadingErrorReason::USER_CANCELLED},
      {SyncIconOverlay::AvailableOffline, ProblemItemReason::NONE, UploadingErrorReason::NONE},
      {SyncIconOverlay::Problem, ProblemItemReason::COPY_FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY,
       UploadingErrorReason::COPY_FORBIDDEN_BY_SHIELD_CLASSIFICATION_POLICY},
      {SyncIconOverlay::Problem, ProblemItemReason::PERMISSION_ERROR_CANNOT_UPLOAD_ITEM,
       UploadingErrorReason::PERMISSION_ERROR_CANNOT_UPLOAD_ITEM},
      // Without a namesake, and the reason named UNKNOWN whose number differs.
      {SyncIconOverlay::Problem, ProblemItemReason::DOWNLOAD_ERROR_UNKNOWN, UploadingErrorReason::UNKNOWN},
      {SyncIconOverlay::Problem, ProblemItemReason::UNKNOWN, UploadingErrorReason::UNKNOWN},
      {SyncIconOverlay::Problem, ProblemItemReason::NONE, UploadingErrorReason::NONE},
  };
  const std::string vpath = file->getLocalPath().string();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t before = anchor();
    const std::size_t signalled = signals();
    engine().itemIconStatusChanged(vpath, cases[i].overlay, cases[i].reason);
    EXPECT_EQ(uploadingError(file), cases[i].expected);
    // Asks only whether the file was renewed and leaves open whether other items were as well.
    EXPECT_TRUE(changedSince(before).contains(file->getInodeId()));
    // Exactly one signal, for Docs; the file itself is not signalled, unlike after a collaboration
    // change.
    EXPECT_EQ(signalsSince(signalled), std::vector<std::uint64_t>{docs->getInodeId().get()});
  }

  // Taken after the loop so that its signals do not count. The lookup of the missing path throws,
  // and the signal at the end of the handler is never reached.
  const std::size_t signalled = signals();
  EXPECT_EQ(test::fsErrorCodeOf([&] {
              engine().itemIconStatusChanged("/Docs/missing.txt", SyncIconOverlay::Problem,
                                             ProblemItemReason::ITEM_LOCKED);
            }),
            FSErrorCode::ITEM_DOESNT_EXIST);
  EXPECT_EQ(signals(), signalled);
}

TEST_F(SwitchesTest, CollaborationChangeSignalsTheItemAndItsParent) {
  const std::uint64_t before = anchor();
  engine().collabStateChanged(ipcId(file));
  EXPECT_TRUE(changedSince(before).contains(file->getInodeId()));
  // The parent is signalled last and the item just before it, so for Docs/a.txt the final two
  // entries are the file and then Docs.
  EXPECT_EQ(domain().signalledInodes().back(), docs->getInodeId().get());
  const std::vector<std::uint64_t> all = domain().signalledInodes();
  // Stops the test if there are fewer than two signals, because size() - 2 is unsigned and would
  // wrap to a huge index.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], file->getInodeId().get());

  const std::size_t signalled = signals();
  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().collabStateChanged(987654); }),
            FSErrorCode::ITEM_DOESNT_EXIST);
  EXPECT_EQ(signals(), signalled);
}

// Switching detection off clears a recorded mismatch; switching it on with one recorded stops
// the engine, and the handler leaves the engine mutex free.
TEST_F(SwitchesTest, DatabaseMismatchSwitchReachesTheChecker) {
  // Recorded directly in the database, as if an earlier check had found a mismatch.
  store(DBMismatchChecker::kMismatchDetectedPreference, true);
  engine().enableDBMismatchDetection(false);
  EXPECT_EQ(flag(DBMismatchChecker::kMismatchDetectedPreference), false);
  EXPECT_FALSE(exitSignal.isExitTriggered());

  // Recorded again, because switching off has just cleared it.
  store(DBMismatchChecker::kMismatchDetectedPreference, true);
  EXPECT_ANY_THROW(engine().enableDBMismatchDetection(true));
  EXPECT_TRUE(exitSignal.isExitTriggered());
  // Succeeds only if the exception released the mutex on its way out. The unlock that follows
  // gives back what this call took, so later code can lock again.
  EXPECT_TRUE(engineMutex.try_lock());
  engineMutex.unlock();
}

// Adds folders with a request waiting on them, so that tests can see whether a report lets the
// request go. The answers are collected by the recording sender.
class FolderFetchReportsTest : public SwitchesTest {
 protected:
  // An unfetched folder under the root with a folder enumeration waiting for its fetch.
  FSFolderPtr waitingFolder(const std::string& name) {
    // Under the root because no parent is given, and not fetched because of the last argument. A
    // fetched folder would leave the request nothing to wait for.
    const FSFolderPtr folder = extension().addFolder(name, nullptr, false);
    EnumerationRequest request;
    request.folderInodeId = ipcId(folder);
    request.pageMarker = 0;
    request.suggestedPageSize = 10;
    request.enumeratorIdentifier = name;
    extension().enumerationHandler->addFolderRequest(request);
    // Queuing the request has to ask for exactly one fetch. Every test using this helper starts
    // from there.
    EXPECT_EQ(ipcSender.fetchesOf(ipcId(folder)), 1);
    return folder;
  }
  // Waits, because an answer may be recorded on another thread some time after the report returns.
  // Each poll works on a fresh copy of the list.
  bool answered(const std::string& enumerator) {
    return test::waitUntil([&] {
      const std::vector<std::string> all = sender->answered();
      return std::find(all.begin(), all.end(), enumerator) != all.end();
    });
  }
  FolderFetchState stateOf(const FSFolderPtr& folder) {
    CheckableMutexLock lock(engineMutex);
    return folder->getFetchState();
  }
};

TEST_F(FolderFetchReportsTest, AFetchReleasesTheWaitingEnumerationAndSignalsTheFolder) {
  const FSFolderPtr folder = waitingFolder("Fetched");
  // Taken after the folder was set up, so that only signals caused by the report are compared.
  const std::size_t signalled = signals();
  engine().reportFolderFetched(ipcId(folder));
  EXPECT_EQ(stateOf(folder), FolderFetchState::Fetched);
  EXPECT_TRUE(answered("Fetched"));
  EXPECT_EQ(signalsSince(signalled), std::vector<std::uint64_t>{folder->getInodeId().get()});
}

// A prefetched folder's enumerator is not signalled, but a request waiting for it is released.
TEST_F(FolderFetchReportsTest, APrefetchReleasesTheWaitingEnumerationWithoutASignal) {
  const FSFolderPtr folder = waitingFolder("Prefetched");
  {
    CheckableMutexLock lock(engineMutex);
    // Set after the request was queued. It is the only difference from the test above, and it
    // makes the same report end as Prefetched and not as Fetched.
    folder->setFetchingState(FetchingState::PrefetchRequested);
  }
  const std::size_t signalled = signals();
  engine().reportFolderFetched(ipcId(folder));
  EXPECT_EQ(stateOf(folder), FolderFetchState::Prefetched);
  EXPECT_TRUE(answered("Prefetched"));
  // Compared after the wait for the answer, so a signal sent along with it would already be
  // counted.
  EXPECT_EQ(signals(), signalled);
}

TEST_F(FolderFetchReportsTest, AFetchOfAMissingOrNonFolderInodeIsOnlyLogged) {
  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().reportFolderFetched(987654); }),
            FSErrorCode::ITEM_DOESNT_EXIST);
  EXPECT_ANY_THROW(engine().reportFolderFetched(ipcId(file)));
}

// The error is stored on the folder; a set reason answers the waiting enumeration, an unset one
// is logged as "<null>", stored as Unknown and leaves the enumeration waiting.
TEST_F(FolderFetchReportsTest, AFetchErrorIsStoredAndReleasesTheEnumerationOnlyWithAReason) {
  struct Case {
    std::string name;
    std::optional<FolderFetchErrorReason::type> reason;
    TarnelFolderFetchError stored;
    std::string logged;
    std::optional<EnumerationError::type> answer;
  };
  // The stored error and the answer are separate mappings: PERMISSION is kept as
  // InsufficientPermissions but answered as UNKNOWN, while NOT_FOUND is answered as NO_SUCH_ITEM.
  // The number 42 has no name, so the log shows it as a number.
  const std::vector<Case> cases = {
      {"NotFound", FolderFetchErrorReason::NOT_FOUND, TarnelFolderFetchError::NotFound, "reason: NOT_FOUND",
       EnumerationError::NO_SUCH_ITEM},
      {"Permission", FolderFetchErrorReason::PERMISSION, TarnelFolderFetchError::InsufficientPermissions,
       "reason: PERMISSION", EnumerationError::UNKNOWN},
      {"Unnamed", static_cast<FolderFetchErrorReason::type>(42), TarnelFolderFetchError::Unknown,
       "reason: 42", EnumerationError::UNKNOWN},
      {"Unset", std::nullopt, TarnelFolderFetchError::Unknown, "reason: <null>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FSFolderPtr folder = waitingFolder(c.name);
    FolderFetchError error;
    error.folderInodeId = ipcId(folder);
    if (c.reason) {
      error.__set_reason(*c.reason);
    } else {
      // Cleared explicitly, so the row holds whatever the flag's initial value is.
      error.__isset.reason = false;
    }
    // Failures add up over the rows, so each row compares with the count just before its own
    // report.
    const std::size_t failures = sender->failed().size();
    engine().reportFolderFetchError(error);
    EXPECT_EQ(logs.count("folderInodeId: " + std::to_string(ipcId(folder)) + ", " + c.logged), 1);
    {
      CheckableMutexLock lock(engineMutex);
      EXPECT_EQ(folder->getFolderFetchError(), c.stored);
    }
    const auto failed = sender->failed();
    if (c.answer) {
      // Stops here when nothing was added, because back() on an empty vector is undefined.
      ASSERT_EQ(failed.size(), failures + 1);
      EXPECT_EQ(failed.back(), std::make_pair(c.name, *c.answer));
    } else {
      EXPECT_EQ(failed.size(), failures);
    }
  }
}

TEST_F(FolderFetchReportsTest, LeavingTheMsyncCollectionRefetchesOnlyADetachedFolder) {
  struct Case {
    std::string name;
    std::function<void(MacFSFolder&)> prepare;
    FolderFetchState after;
    int fetches;
  };
  // One folder per state. The fetched one becomes NotFetched without a new fetch, the detached one
  // is fetched once, and the pruned one keeps its state and is not fetched.
  const std::vector<Case> cases = {
      {"fetched", [](MacFSFolder&) {}, FolderFetchState::NotFetched, 0},
      {"detached", [](MacFSFolder& f) { f.setDetached(); }, FolderFetchState::NotFetched, 1},
      {"pruned", [](MacFSFolder& f) { f.setPruned(); }, FolderFetchState::Pruned, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FSFolderPtr folder = extension().addFolder(c.name);
    {
      CheckableMutexLock lock(engineMutex);
      // Changes the folder directly, hence the lock; it must be released before the engine call
      // below.
      c.prepare(*folder);
    }
    engine().removeFromMsyncCollection(ipcId(folder));
    EXPECT_EQ(stateOf(folder), c.after);
    // The folder is new and has no waiting enumeration, so the count holds only fetches caused by
    // leaving the collection.
    EXPECT_EQ(ipcSender.fetchesOf(ipcId(folder)), c.fetches);
  }
  // A folder that is gone is no error.
  EXPECT_NO_THROW(engine().removeFromMsyncCollection(987654));
}

}  // namespace
}  // namespace kiv
