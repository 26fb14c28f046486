// The sync application's process block lists, background-download flag and parent-process
// logging switch, through the File Provider receiver over a real tarnelfs.db, and the base
// receiver's answers to the calls it has no behaviour for.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/ipc/baseengineipcreceiver.h"
#include "tarnel/ipc/fpe/fpeengineipcreceiver.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel/ipc/fpe/fpesenderimpl.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"

namespace kiv {
namespace {

// Connected as far as the process manager can tell; keeps every block list it is handed, and
// hands the rest to the unconnected sender.
class BlockListRecordingFpeSender : public FpeSenderImpl {
 public:
  using FpeSenderImpl::FpeSenderImpl;

  bool getIsConnected() override { return true; }
  // Appends even when the list equals the last one, so the number of lists tells a test how many
  // times the process manager has sent.
  void setFPEBlockedProcesses(const std::vector<std::string>& processNames) override {
    std::lock_guard<std::mutex> guard(mutex_);
    lists_.push_back(processNames);
  }
  // Returns a copy made under the mutex, so a test can go through the lists without holding it
  // while another one is recorded.
  std::vector<std::vector<std::string>> lists() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lists_;
  }

 private:
  // Mutable because the const reader lists() has to lock it as well.
  mutable std::mutex mutex_;  // guards lists_
  std::vector<std::vector<std::string>> lists_;
};

// Compares exactly, case included. Where a test is about names that differ in case, it counts the
// spellings itself or asks the process manager.
bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The fixture base is built first and supplies exitSignal, then the recorder member is made from
// it, and the constructor body runs last with both ready.
class EngineIpcReceiverDefaultsTest : public ::testing::Test, protected test::FpeEngineIpcReceiverFixture {
 protected:
  EngineIpcReceiverDefaultsTest() {
    // Before the process manager is built: it sends its lists through this sender.
    fpeSender = recorder;
    // The engine is built here and not in a SetUp method, so each test body starts with a finished
    // receiver.
    buildEngine();
  }

  // Turns the node's id into the signed 64-bit form that the receiver calls take.
  std::int64_t inodeOf(const FSNodePtr& node) { return static_cast<std::int64_t>(node->getInodeId().get()); }
  // Gives an empty list both when nothing was sent and when the last list sent was empty. Tests
  // that care check the number of lists first.
  std::vector<std::string> lastList() {
    const auto lists = recorder->lists();
    return lists.empty() ? std::vector<std::string>{} : lists.back();
  }
  // Takes the engine mutex itself, so it must not be called by a test that already holds it. The
  // result is the query's single value as text, which is why counts are compared with strings such
  // as "1".
  std::string sql(const std::string& query) {
    CheckableMutexLock lock(engineMutex);
    return dbtest::scalar(database->connection(), query);
  }

  // The fixture's fpeSender shares ownership of this object. The separate pointer keeps the
  // recorder's own type, which is needed to reach lists().
  std::shared_ptr<BlockListRecordingFpeSender> recorder =
      std::make_shared<BlockListRecordingFpeSender>(exitSignal);
};

TEST_F(EngineIpcReceiverDefaultsTest, UserBlockedProcessReachesTheExtensionOnceWhateverItsCase) {
  engine().sendUserBlockedProcess("Scanner");
  EXPECT_TRUE(logs.contains("processName: Scanner"));
  // An ASSERT, since the checks on lastList() below mean little if no list or more than one was
  // sent.
  ASSERT_EQ(recorder->lists().size(), 1u);
  EXPECT_TRUE(contains(lastList(), "Scanner"));
  EXPECT_TRUE(contains(lastList(), "quicklookd")) << "the built-in names stay while the service sent none";
  // The name was blocked as "Scanner" and is asked for as "scanner", so this passes only if the
  // process manager ignores case.
  EXPECT_FALSE(extension().processManager->canProcessGetDataOrMetadata("scanner"));

  // Blocked again, in another case: one entry in the list and one stored row per spelling.
  engine().sendUserBlockedProcess("Scanner");
  engine().sendUserBlockedProcess("SCANNER");
  // A list goes out for each of the three calls, even for the repeat that adds no name, hence 3
  // and not 1.
  ASSERT_EQ(recorder->lists().size(), 3u);
  const auto list = lastList();
  // Both spellings are counted together, so a total of 1 shows that "SCANNER" was not added beside
  // "Scanner".
  EXPECT_EQ(std::count_if(list.begin(), list.end(),
                          [](const std::string& name) { return name == "Scanner" || name == "SCANNER"; }),
            1);
  // "Scanner" was sent twice and still has one row, so the repeat did not store a second one.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM blockedprocesses WHERE processName = 'Scanner'"), "1");
}

TEST_F(EngineIpcReceiverDefaultsTest, ServerBlockListIsLoggedQuotedAndReplacesTheBuiltInNames) {
  struct Case {
    std::vector<std::string> names;
    std::string logged;
    bool builtInNamesSent;
  };
  // The order matters: the cases run on one engine, so each starts from the list the case before
  // it left. The empty list comes last to show the built-in names returning after they had been
  // replaced.
  const Case cases[] = {
      {{"alpha", "beta"}, "Received process denylist: \"alpha\", \"beta\"", false},
      {{"gamma"}, "Received process denylist: \"gamma\"", false},
      {{}, "Received process denylist: (empty)", true},
  };
  // Blocked before the loop so that the user's name has to survive all three server lists. It also
  // sends the first list, so the loop starts with one recorded.
  engine().sendUserBlockedProcess("mine");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    // Counted anew for each case, so that exactly one further list is asked for: 1 becomes 2, then
    // 3, then 4.
    const std::size_t before = recorder->lists().size();
    engine().sendServerBlockedProcesses(c.names);
    EXPECT_EQ(logs.countExactly(c.logged), 1u);
    ASSERT_EQ(recorder->lists().size(), before + 1);
    const auto list = lastList();
    for (const auto& name : c.names) {
      EXPECT_TRUE(contains(list, name)) << name;
    }
    EXPECT_TRUE(contains(list, "mine")) << "the user's names stay";
    // Compares two booleans, so the case fails both when a built-in name is missing and when one
    // is there that should have been replaced.
    EXPECT_EQ(contains(list, "quicklookd"), c.builtInNamesSent);
    if (!c.builtInNamesSent) {
      // The extra entry is the user's "mine": two server names make a list of 3, one makes a list
      // of 2. With an empty server list the built-in names are present and the size is left
      // unchecked.
      EXPECT_EQ(list.size(), c.names.size() + 1);
    }
  }
  // The second list dropped the first one's names.
  EXPECT_TRUE(extension().processManager->canProcessGetDataOrMetadata("alpha"));
  // Runs after the empty server list, when the built-in names are in force again, and "Dock" is
  // refused once more.
  EXPECT_FALSE(extension().processManager->canProcessGetDataOrMetadata("Dock"));
}

TEST_F(EngineIpcReceiverDefaultsTest, BackgroundDownloadFlagIsSetOnTheFileOnly) {
  const FSFolderPtr folder = extension().addFolder("docs");
  const FSFilePtr file = extension().addFile("a.bin", folder);
  // SQLite counts the rows changed on this connection since it was opened. The count is read after
  // the folder and file are added, so rows written by the setup are already in it.
  const std::string changesBefore = sql("SELECT total_changes()");

  engine().setBackgroundDownloadRequired(inodeOf(file), true);
  EXPECT_TRUE(file->isBackgroundDownloadRequired());
  EXPECT_TRUE(logs.contains(
      "Setting isBackgroundDownloadRequired for inodeId: " + std::to_string(inodeOf(file)) + ", state: 1"));
  // Switched off again to show that the passed value is stored, not merely that a call sets the
  // flag.
  engine().setBackgroundDownloadRequired(inodeOf(file), false);
  EXPECT_FALSE(file->isBackgroundDownloadRequired());
  EXPECT_TRUE(logs.contains(
      "Setting isBackgroundDownloadRequired for inodeId: " + std::to_string(inodeOf(file)) + ", state: 0"));
  // The SELECT statements change no rows, so an equal count means that neither setting the flag
  // nor clearing it wrote to the database through this connection.
  EXPECT_EQ(sql("SELECT total_changes()"), changesBefore) << "the flag lives in memory only";

  // A folder and an unknown inode are refused with different codes, so the caller can tell a wrong
  // kind of item from a missing one.
  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().setBackgroundDownloadRequired(inodeOf(folder), true); }),
            FSErrorCode::ITEM_CONFLICT);
  EXPECT_EQ(test::fsErrorCodeOf([&] { engine().setBackgroundDownloadRequired(987654, true); }),
            FSErrorCode::ITEM_DOESNT_EXIST);
}

// Held engine mutex: a handler that took it would assert (debug builds).
TEST_F(EngineIpcReceiverDefaultsTest, ParentProcessLoggingSwitchesWithoutTheEngineLock) {
  // Held to the end of the test, so both calls run under it.
  CheckableMutexLock lock(engineMutex);
  engine().enableParentProcessLogging(true);
  EXPECT_TRUE(extension().processManager->isParentProcessLoggingEnabled());
  engine().enableParentProcessLogging(false);
  EXPECT_FALSE(extension().processManager->isParentProcessLoggingEnabled());
  EXPECT_EQ(logs.countExactly("enable parent process logging: 1"), 1u);
  EXPECT_EQ(logs.countExactly("enable parent process logging: 0"), 1u);
}

// The base receiver's calls without a behaviour of their own answer NOT_IMPLEMENTED, log nothing
// and take no lock (the test holds the engine mutex), whatever the platform receiver makes of
// them.
TEST_F(EngineIpcReceiverDefaultsTest, CallsWithoutBaseBehaviourAnswerNotImplementedSilently) {
  // The object is the platform receiver seen through its base class. The reference alone would
  // still dispatch to the overrides.
  BaseEngineIpcReceiver& base = engine();
  const std::int64_t inode = 2;
  // Naming BaseEngineIpcReceiver:: in each call turns virtual dispatch off, so the base version
  // runs even where the platform receiver overrides it. A new entry without that qualifier would
  // test the override instead. The string is there for the failure trace.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"getFileId", [&] { base.BaseEngineIpcReceiver::getFileId(inode); }},
      {"reportUnprocessedMovesAndRenames",
       [&] { base.BaseEngineIpcReceiver::reportUnprocessedMovesAndRenames({inode}); }},
      {"maybeDoShellNotification", [&] { base.BaseEngineIpcReceiver::maybeDoShellNotification(inode); }},
      {"setMarkForOffline", [&] { base.BaseEngineIpcReceiver::setMarkForOffline(inode, true); }},
      {"zipFolderContentsResponse",
       [&] { base.BaseEngineIpcReceiver::zipFolderContentsResponse(1, ZipUnzipErrorReason::NONE, "h"); }},
      {"itemIconStatusChanged",
       [&] {
         base.BaseEngineIpcReceiver::itemIconStatusChanged("/a", SyncIconOverlay::Synced,
                                                           ProblemItemReason::NONE);
       }},
      {"collabStateChanged", [&] { base.BaseEngineIpcReceiver::collabStateChanged(inode); }},
      {"enableReuploadDetection", [&] { base.BaseEngineIpcReceiver::enableReuploadDetection(true); }},
      {"enableAggressiveReuploadDetection",
       [&] { base.BaseEngineIpcReceiver::enableAggressiveReuploadDetection(true); }},
      {"enableDeletionGapReuploadDetection",
       [&] { base.BaseEngineIpcReceiver::enableDeletionGapReuploadDetection(true); }},
      {"enableDBMismatchDetection", [&] { base.BaseEngineIpcReceiver::enableDBMismatchDetection(true); }},
      {"enableSpotlightSearchIntegration",
       [&] { base.BaseEngineIpcReceiver::enableSpotlightSearchIntegration(true); }},
      {"enableMacKnownFolderRedirection",
       [&] { base.BaseEngineIpcReceiver::enableMacKnownFolderRedirection(true); }},
      {"evictItemFromSystemCache", [&] { base.BaseEngineIpcReceiver::evictItemFromSystemCache(inode); }},
      {"retryDownloadForItem",
       [&] { base.BaseEngineIpcReceiver::retryDownloadForItem(inode, DownloadReason::ON_DEMAND); }},
      {"enableFpeRemoteWinsFolderMerging",
       [&] { base.BaseEngineIpcReceiver::enableFpeRemoteWinsFolderMerging(true); }},
      {"enableMarkForOffline", [&] { base.BaseEngineIpcReceiver::enableMarkForOffline(true); }},
      {"enableHideUnhide", [&] { base.BaseEngineIpcReceiver::enableHideUnhide(true); }},
      {"setContextMenuFeatureEnabled",
       [&] { base.BaseEngineIpcReceiver::setContextMenuFeatureEnabled(ContextMenuFeature::USM, true); }},
      {"claimKnownFolders", [&] { base.BaseEngineIpcReceiver::claimKnownFolders(inode); }},
      {"releaseKnownFolders", [&] { base.BaseEngineIpcReceiver::releaseKnownFolders(); }},
  };
  // Taken after the table is filled, which runs none of the calls: the lambdas are first invoked
  // in the loop below.
  CheckableMutexLock lock(engineMutex);
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::fsErrorCodeOf(call), FSErrorCode::NOT_IMPLEMENTED);
  }
  // The log covers the fixture's setup too, so records are picked by file name. With start
  // position 0, rfind can match at the very beginning only: "engineipcreceiverswitches.cpp" gives
  // 0 and fails the check, while a name that merely contains the prefix further on gives npos and
  // passes.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.file.rfind("engineipcreceiver", 0), std::string::npos)
        << "logged: " << record.file << ": " << record.text;
  }
}

}  // namespace
}  // namespace kiv
