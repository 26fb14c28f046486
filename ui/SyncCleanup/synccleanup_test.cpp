/*
 * Tests the removal of Kiv Sync, from the stored mode and the JSON state through the window and
 * the manager to the tools that undo the user's registrations. The window is one shared object, so
 * its fixture resets it around each test. The manager tests swap the outside world for
 * FakeCleanupRoutes: detection and uninstall answer at once, while main-queue tasks and timers
 * wait until drain() runs them. A test therefore presses a button, drains, and then reads the
 * window's state, the counters and the metrics. Answers and paths have to be set on the routes
 * before the step that uses them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/plist.h"
#include "platform/launchd/launchdtestsupport.h"
#include "platform/launchd/usertools.h"
#include "platform/security/keychain.h"
#include "platform/ui/core/workspace.h"
#include "testing/support/testsupport.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/Model/appcontexttestsupport.h"
#include "ui/SyncCleanup/kivsyncuseruninstall.h"
#include "ui/SyncCleanup/synccleanupcontroller.h"
#include "ui/SyncCleanup/synccleanupmanager.h"
#include "ui/SyncCleanup/synccleanupstate.h"

namespace kiv::ui {
namespace {

namespace kpui = kiv::platform::ui;
using kiv::ui::test::LogLines;
using Identifier = SyncCleanupUIState::Identifier;
using Kind = SyncUninstallerProgress::Kind;
using kiv::ipc::AUCleanupDetection;
using kiv::ipc::AUCleanupOutcome;
using kiv::ipc::AUServiceError;
using kiv::ipc::AUServiceResult;

TEST(SyncCleanupUIState, TheJsonFormIsDecodedOrRefusedNeverTrusted) {
  // An empty `state` marks input that must be refused. Fields a state does not use are ignored,
  // such as "extra" or the percent beside uninstallError, but a missing or wrongly typed field
  // that it does use refuses the whole text. 99999999999 does not fit in 32 bits, and
  // 18446744073709551615 is 2^64 - 1, above the largest signed 64-bit number.
  const struct {
    std::string json;
    std::optional<SyncCleanupUIState> state;
  } cases[] = {
      {R"({"identifier":"cleanupComplete","freedBytes":1048576})",
       SyncCleanupUIState::cleanupComplete(1048576)},
      {R"({"identifier":"cleanupInProgress","percent":-1,"extra":[1]})",
       SyncCleanupUIState::cleanupInProgress(-1)},
      {R"({"identifier":"uninstallError","percent":3})", SyncCleanupUIState::of(Identifier::uninstallError)},
      {R"({"identifier":"cleanupComplete"})", std::nullopt},
      {R"({"identifier":"cleanupInProgress","percent":"10"})", std::nullopt},
      {R"({"identifier":"cleanupInProgress","percent":3.5})", std::nullopt},
      {R"({"identifier":"cleanupInProgress","percent":99999999999})", std::nullopt},
      {R"({"identifier":"cleanupComplete","freedBytes":18446744073709551615})", std::nullopt},
      {R"({"identifier":"nothingLikeIt"})", std::nullopt},
      {R"({"percent":1})", std::nullopt},
      {R"(["cleanupComplete"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {std::string(1, '\0'), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = SyncCleanupUIState::decode(c.json);
    EXPECT_EQ(decoded.has_value(), c.state.has_value()) << c.json;
    // EXPECT_EQ does not stop the test on a mismatch, so both sides are checked before they are
    // dereferenced.
    if (decoded && c.state) {
      EXPECT_TRUE(*decoded == *c.state) << c.json << " gave " << decoded->description();
    }
  }
  // The encoded text is compared exactly, so field order and spacing count, and a state without a
  // number writes only its identifier.
  EXPECT_EQ(SyncCleanupUIState::cleanupInProgress(10).encode(),
            R"({"identifier":"cleanupInProgress","percent":10})");
  EXPECT_EQ(SyncCleanupUIState::of(Identifier::none).encode(), R"({"identifier":"none"})");
  // Progress from 10 to 55 percent is a new value but not a new state.
  EXPECT_TRUE(SyncCleanupUIState::isSameState(SyncCleanupUIState::cleanupInProgress(10),
                                              SyncCleanupUIState::cleanupInProgress(55)));
}

TEST(SyncCleanupMode, TheDefaultNamesTheModeAndAnUnknownValueFallsBack) {
  kiv::test::ScopedHome home;
  LogLines log;
  auto defaults = kp::UserDefaults::suite("com.kiv.desktop.ui");
  // With nothing stored the mode is uninstallWithCleanup, the same one an unknown value falls back
  // to.
  EXPECT_EQ(SyncCleanupModes::fromDefaults(defaults.get()), SyncCleanupMode::uninstallWithCleanup);
  defaults->set("SyncUninstallMode", kp::Value(99));
  EXPECT_EQ(SyncCleanupModes::fromDefaults(defaults.get()),
            SyncCleanupMode::uninstallSilentWithCleanupForTesting);
  defaults->set("SyncUninstallMode", kp::Value(5));
  EXPECT_EQ(SyncCleanupModes::fromDefaults(defaults.get()), SyncCleanupMode::uninstallWithCleanup);
  EXPECT_TRUE(log.has("Unknown value 5, defaulting to uninstallWithCleanup"));
  // The fallback belongs to fromDefaults(); fromRawValue() itself gives nothing for 5.
  EXPECT_FALSE(SyncCleanupModes::fromRawValue(5));
}

// The window's one controller, back to its first state for each test.
class CleanupWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    auto& window = SyncCleanupController::shared();
    window.close();
    // Tests set handlers that capture their local variables by reference. TearDown() runs after
    // those locals are gone, so the handlers must be cleared before the shared window can call
    // them again.
    window.buttonHandler = nullptr;
    window.closeHandler = nullptr;
    window.openRootHandler = nullptr;
    window.setState(SyncCleanupUIState::of(Identifier::none));
  }
  static SyncCleanupController& window() { return SyncCleanupController::shared(); }
  // Built before the members of derived fixtures, whose initializers read its path.
  kiv::test::ScopedHome home_;
};

TEST_F(CleanupWindowTest, EachStateLaysOutItsTextsButtonsAndRing) {
  auto& w = window();
  EXPECT_EQ(w.window()->title(), "Kiv Drive");
  EXPECT_EQ(w.layout().status, "");
  EXPECT_FALSE(w.layout().primaryTitle);
  EXPECT_EQ(w.secondaryButton().style, SyncUninstallerButton::Style::secondary);
  EXPECT_EQ(w.secondaryButton().textColor.hex(), "#0061d5ff");

  // 0 and -1 show no label though the ring still turns, and 140 is shown as it comes, without a
  // cap at 100.
  for (const auto& [percent, label] :
       {std::pair{0, ""}, std::pair{-1, ""}, std::pair{1, "1%"}, std::pair{140, "140%"}}) {
    w.setState(SyncCleanupUIState::cleanupInProgress(percent));
    EXPECT_EQ(w.progressBar().progressText().value_or(""), label) << percent;
    EXPECT_TRUE(w.progressBar().isRotating());
  }
  // The loop ended with 140 percent, and the checks down to the next setState() look at that
  // state.
  EXPECT_EQ(w.layout().status, "Kiv Sync was uninstalled.\nRestoring disk space\u2026");
  // The field is optional and is dereferenced next, so the test has to stop here if it is empty.
  ASSERT_TRUE(w.layout().progressField);
  EXPECT_EQ(w.layout().progressField->text, "All of your content is available in your new Kiv folder.");
  EXPECT_FALSE(w.layout().primaryTitle);
  const auto node = w.window()->content();
  EXPECT_EQ(node.find("SyncCleanupProgressPercent")->props.at("text"), "140%");
  EXPECT_EQ(node.find("SyncCleanupProgressBar")->props.at("style"), "gradientRing");

  // Done: the turning stops at 0 and the check mark shows.
  w.setState(SyncCleanupUIState::cleanupComplete(0));
  EXPECT_FALSE(w.progressBar().isRotating());
  EXPECT_EQ(w.progressBar().rotate(), 0);
  EXPECT_EQ(w.window()->content().find("SyncCleanupProgressBar")->props.at("style"), "checkMark");
  // Zero freed bytes are spelled out as "Zero KB" rather than dropped from the sentence.
  EXPECT_EQ(
      w.layout().detail.text,
      "Good news! All of your Kiv Sync content was saved to Kiv and was cleaned up. This restored Zero KB of "
      "your disk space.");
  EXPECT_EQ(w.layout().primaryTitle, "Close");

  w.setState(SyncCleanupUIState::cleanupCompleteWithLeftovers(2500000));
  // Sizes use decimal units: 2500000 bytes / 1000000 = 2.5 MB.
  EXPECT_EQ(w.layout().detail.text,
            "You freed up 2.5 MB on your hard disk! Please review the remaining Kiv Sync content in your "
            "\"Archived - "
            "Kiv Sync\" folder and either complete the upload through Kiv Drive or delete it.");
  EXPECT_FALSE(w.layout().progressField);

  w.setState(SyncCleanupUIState::of(Identifier::cleanupRenameFailed));
  EXPECT_EQ(w.layout().secondaryTitle, "Retry Uninstall");
  // A failed rename waits for the user, so no progress is shown beside the retry button.
  EXPECT_EQ(w.progressBar().state().kind, Kind::none);
  // The second span carries the link; the size is asserted first because the next line indexes it.
  ASSERT_EQ(w.layout().detail.spans.size(), 2u);
  EXPECT_EQ(w.layout().detail.spans[1].url, "https://community.kiv.com/kiv-drive");

  w.setState(SyncCleanupUIState::of(Identifier::uninstallStart));
  EXPECT_EQ(w.layout().content, SyncCleanupController::Layout::Content::image);
  EXPECT_EQ(w.layout().imageName, "uninstall");
  EXPECT_EQ(w.layout().primaryTitle, "Continue");
}

// The texts' link to the drive's folder is handled here, by the handler the window's owner sets;
// the developer's state prompt reveals the folder of the application it was shown for.
TEST_F(CleanupWindowTest, TheFolderLinkRevealsTheFolderOfTheWindowsOwner) {
  auto& w = window();
  // The click counts as handled even when no handler is set.
  EXPECT_TRUE(w.textViewClickedOnLink(SyncCleanupController::openRootURL));  // no handler: nothing
  int reveals = 0;
  w.openRootHandler = [&] { ++reveals; };
  EXPECT_TRUE(w.textViewClickedOnLink(SyncCleanupController::openRootURL));
  EXPECT_EQ(reveals, 1);

  const auto running = std::make_shared<test::FakeAppContext>();
  const auto own = std::make_shared<test::FakeAppContext>();
  // showState() replaces the handler set above with one for the context it is given. That is why
  // `reveals` stays at 1 below while `own` records the action and the other context records
  // nothing.
  ASSERT_TRUE(SyncCleanupController::showState(R"({"identifier":"cleanupComplete","freedBytes":1})", own));
  EXPECT_TRUE(w.textViewClickedOnLink(SyncCleanupController::openRootURL));
  EXPECT_EQ(reveals, 1);
  EXPECT_EQ(own->actions, std::vector<std::string>{"reveal root"});
  EXPECT_TRUE(running->actions.empty());
}

TEST_F(CleanupWindowTest, TheCloseButtonTellsTheHandlerOnceAndButtonsWithoutAHandlerDoNothing) {
  auto& w = window();
  LogLines log;
  // No handler is set after the reset, so the press is only logged.
  w.primaryButtonAction();
  EXPECT_TRUE(log.has("No handler"));
  int closes = 0;
  w.closeHandler = [&](const SyncCleanupUIState&) { ++closes; };
  w.setState(SyncCleanupUIState::of(Identifier::uninstallStart));
  w.showWindow();
  // performClose() acts as the user's click on the close button; close() further down hides the
  // window without calling the handler.
  w.window()->performClose();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(w.window()->isVisible());
  w.showWindow();
  w.close();  // from code: not the user's close
  EXPECT_EQ(closes, 1);
}

// The world around the removal, as a test sets it; timers and the main queue in the test's hand.
struct FakeCleanupRoutes final : SyncCleanupRoutes {
  std::vector<std::string> urls;
  // Three answers for a path: no entry means writable, a value is the answer itself, and an entry
  // holding nothing means the volume could not be asked.
  std::map<std::string, std::optional<bool>> readOnly;
  std::string home;
  bool autoupdaterRunning = true;
  // Both answers are dereferenced without a check, so a test has to set them before detection or
  // uninstall is requested.
  std::optional<AUServiceResult<AUCleanupDetection>> detection;
  std::optional<AUServiceResult<AUCleanupOutcome>> outcome;
  int detections = 0;
  int uninstalls = 0;
  std::vector<kp::process::RunningApplication> running;
  // Whether a termination takes effect; when false, the application stays in `running`.
  bool terminates = true;
  int terminations = 0;
  std::optional<std::string> sysPath;
  int cleanups = 0;
  int supportCleans = 0;
  std::vector<std::pair<std::int32_t, std::string>> answers;
  int leftoverRuns = 0;
  std::vector<std::string> metrics;
  std::vector<std::string> alerts;
  // Tasks wait here in the order they were posted until drain() takes them.
  std::vector<std::function<void()>> main;
  // Each timer keeps its delay beside its task, so a test can read the delay without waiting for
  // it.
  std::map<TimerId, std::pair<double, std::function<void()>>> timers;
  TimerId nextTimer = 1;

  std::vector<std::string> applicationURLs(const std::string&) override { return urls; }
  std::optional<bool> isOnReadOnlyVolume(const std::string& path, std::string& whyUnknown) override {
    const auto it = readOnly.find(path);
    // This asks whether the stored answer is missing, not whether it is false; only then is a
    // reason filled in.
    if (it != readOnly.end() && !it->second) {
      whyUnknown = "Permission denied";
    }
    return it == readOnly.end() ? std::optional<bool>(false) : it->second;
  }
  std::string homeFolder() override { return home; }
  bool isAutoupdaterRunning() override { return autoupdaterRunning; }
  void detectCleanup(const std::vector<std::string>&,
                     std::function<void(AUServiceResult<AUCleanupDetection>)> done) override {
    ++detections;
    // The answer comes before this call returns, so the manager's callback runs inside its own
    // request.
    done(*detection);
  }
  void performCleanup(const std::vector<std::string>&,
                      std::function<void(AUServiceResult<AUCleanupOutcome>)> done) override {
    ++uninstalls;
    done(*outcome);
  }
  std::vector<kp::process::RunningApplication> runningKivSync() override { return running; }
  bool forceTerminate(const kp::process::RunningApplication&) override {
    ++terminations;
    if (terminates) {
      running.clear();
    }
    // True is returned even if the application keeps running, so the manager can learn the outcome
    // only by asking for the running applications again.
    return true;
  }
  // No waiting here, so a test that goes through all the termination attempts finishes at once.
  void waitBetweenTerminations() override {}
  std::optional<std::string> syncSysPath() override { return sysPath; }
  std::optional<bool> startSyncCleanup() override {
    ++cleanups;
    return true;
  }
  std::optional<bool> cleanSyncSupportFiles() override {
    ++supportCleans;
    return true;
  }
  bool showPromptResponse(std::int32_t requestId, const std::string& name) override {
    answers.emplace_back(requestId, name);
    return true;
  }
  void removeUserLeftovers() override { ++leftoverRuns; }
  void sendMetric(Metrics::MetricName name, const std::string& track) override {
    // Name and track are joined so that one string checks both, as in
    // "KIV_SYNC_CLEANUP_UNINSTALL_FAILED/4".
    metrics.push_back(std::string(Metrics::text(name)) + "/" + track);
  }
  void runOnMain(std::function<void()> task) override { main.push_back(std::move(task)); }
  TimerId runOnMainAfter(double seconds, std::function<void()> task) override {
    timers[nextTimer] = {seconds, std::move(task)};
    return nextTimer++;
  }
  void invalidateTimer(TimerId id) override { timers.erase(id); }
  void showAlert(const std::string& message) override { alerts.push_back(message); }
  // The real workspace: the folder opens only through a well-formed file URL.
  bool openFolder(const std::string& path) override { return SyncCleanupRoutes::openFolder(path); }
  void activateApplication() override {}

  // Runs what waits on the main queue, then the timers due within `seconds`, until none is left.
  void drain(double seconds = 10) {
    // No time passes here: a timer is due when its full delay is at most `seconds`, so two calls
    // of drain(2) do not add up to fire a timer of 3 seconds. Due timers fire in the order of
    // their ids, not of their delays. A task that keeps posting itself would keep this loop going
    // for ever.
    for (bool any = true; any;) {
      any = false;
      while (!main.empty()) {
        // The task is moved out and removed before it runs, because it may post more tasks and
        // make the vector move its elements.
        auto task = std::move(main.front());
        main.erase(main.begin());
        task();
        any = true;
      }
      for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->second.first <= seconds) {
          auto task = std::move(it->second.second);
          timers.erase(it);
          task();
          any = true;
          // The task may have added or removed timers, so the scan starts afresh, after the main
          // queue has been emptied again.
          break;
        }
      }
    }
  }
};

class CleanupManagerTest : public CleanupWindowTest {
 protected:
  std::unique_ptr<SyncCleanupManager> make(SyncCleanupMode mode) {
    // The constructor already asks for the application paths and their volumes, so a test changes
    // those routes before calling this.
    return std::make_unique<SyncCleanupManager>(routes_, mode);
  }
  kiv::test::TempDir syncFolder_;
  // The initializer reads home_ and syncFolder_, so both must be declared before it. The defaults
  // describe a removal that succeeds: one bundle that can be removed, one on a read-only volume,
  // and a sync folder that exists.
  std::shared_ptr<FakeCleanupRoutes> routes_ = [this] {
    auto routes = std::make_shared<FakeCleanupRoutes>();
    routes->home = home_.home().string();
    routes->urls = {"/Applications/Kiv Sync.app", "/Volumes/Installer/Kiv Sync.app"};
    routes->readOnly["/Volumes/Installer/Kiv Sync.app"] = true;
    routes->detection = AUCleanupDetection{{"/Applications/Kiv Sync.app"}, true};
    routes->outcome = AUCleanupOutcome{true, 3};
    routes->sysPath = syncFolder_.path().string();
    return routes;
  }();
  // Collects lines from before the manager is made, so what the constructor logs can be checked
  // too.
  LogLines log_;
};

TEST_F(CleanupManagerTest, AVisibleRemovalGoesFromTheQuestionToTheCleanedFolder) {
  auto manager = make(SyncCleanupMode::uninstallWithCleanup);
  // Only the bundle on the writable volume is left as a hint.
  EXPECT_EQ(manager->kivSyncHintPaths, std::vector<std::string>{"/Applications/Kiv Sync.app"});
  EXPECT_TRUE(log_.has("Skipping /Volumes/Installer/Kiv Sync.app because its volume is read-only"));
  manager->start();
  routes_->drain();
  EXPECT_EQ(window().state().identifier, Identifier::uninstallStart);
  EXPECT_TRUE(window().window()->isVisible());
  EXPECT_EQ(routes_->metrics, std::vector<std::string>{"KIV_SYNC_CLEANUP_UNINSTALL_PROMPT/4"});

  window().primaryButtonAction();
  // The state changes with the press itself, before anything is drained.
  EXPECT_EQ(window().state().identifier, Identifier::uninstallInProgress);
  // Whether the sync folder exists is recorded at the start of the uninstall, and the later steps
  // go by that record.
  EXPECT_TRUE(manager->cachedSyncSysPathExisted);
  // A limit of 0 empties the main queue but leaves the two-second timer waiting, so its delay can
  // be read.
  routes_->drain(0);
  ASSERT_EQ(routes_->timers.size(), 1u);
  EXPECT_EQ(routes_->timers.begin()->second.first, 2.0) << "the result shows two seconds later";
  routes_->drain();
  EXPECT_EQ(routes_->leftoverRuns, 1);
  EXPECT_EQ(routes_->cleanups, 1);
  // No file counts have arrived yet, so the percent is -1 and the ring shows no label.
  EXPECT_EQ(window().state(), SyncCleanupUIState::cleanupInProgress(-1));

  uiipc::SyncCleanupProgress progress;
  // The raw numbers of the report are used so that the unknown 7 can be sent in the same way: 0
  // reports progress and 1 reports the end.
  progress.state = static_cast<uiipc::SyncCleanupState::type>(0);
  // 7 files of 5 give 7 * 100 / 5 = 140 percent, which is passed on without a cap.
  progress.numberOfFilesChecked = 7;
  progress.totalNumberOfFilesChecked = 5;
  manager->handleProgress(progress);
  EXPECT_EQ(window().state(), SyncCleanupUIState::cleanupInProgress(140));
  EXPECT_TRUE(log_.has("Window is visible, ignoring"));
  progress.state = static_cast<uiipc::SyncCleanupState::type>(1);
  progress.freedBytes = 1000;
  manager->handleProgress(progress);
  routes_->drain();
  EXPECT_EQ(window().state(), SyncCleanupUIState::cleanupComplete(1000));
  progress.state = static_cast<uiipc::SyncCleanupState::type>(7);
  manager->handleProgress(progress);
  EXPECT_TRUE(log_.has("Unknown progress state 7"));

  window().primaryButtonAction();
  EXPECT_FALSE(window().window()->isVisible());
  // The whole list is compared, so a metric sent twice or out of order would fail here.
  EXPECT_EQ(routes_->metrics, (std::vector<std::string>{"KIV_SYNC_CLEANUP_UNINSTALL_PROMPT/4",
                                                        "KIV_SYNC_CLEANUP_UNINSTALL_STARTED/4",
                                                        "KIV_SYNC_CLEANUP_UNINSTALL_COMPLETED/4"}));
}

TEST_F(CleanupManagerTest, WithoutTheSyncFolderTheCompletedUninstallClosesItselfAfterThreeSeconds) {
  // This path does not exist, so the manager ends in the state for a missing sync folder.
  routes_->sysPath = "/nowhere/at/all";
  routes_->detection = AUCleanupDetection{{"/Applications/Kiv Sync.app"}, false};
  auto manager = make(SyncCleanupMode::uninstall);
  manager->start();
  routes_->drain();
  window().primaryButtonAction();
  // Fires the two-second timer that shows the result but leaves the three-second one that closes
  // the window, so the window can be looked at in between.
  routes_->drain(2);
  EXPECT_EQ(window().state().identifier, Identifier::uninstallCompleteNoSyncFolder);
  EXPECT_TRUE(window().window()->isVisible());
  EXPECT_EQ(routes_->supportCleans, 1);
  ASSERT_EQ(routes_->timers.size(), 1u);
  EXPECT_EQ(routes_->timers.begin()->second.first, 3.0);
  routes_->drain(3);
  EXPECT_FALSE(window().window()->isVisible());
  EXPECT_TRUE(log_.has("Close timer action"));
}

TEST_F(CleanupManagerTest, TheOlderFolderOpensThroughItsFileURLWhateverItsName) {
  // A volume that cannot be asked: the reason is the failure's own, and the path stays a hint.
  routes_->readOnly["/Applications/Kiv Sync.app"] = std::nullopt;
  const auto folder = syncFolder_.path() / "Kiv Sync";
  std::filesystem::create_directories(folder);
  routes_->sysPath = folder.string();
  auto manager = make(SyncCleanupMode::uninstall);
  EXPECT_TRUE(log_.has("Error checking /Applications/Kiv Sync.app: Permission denied"));
  EXPECT_EQ(manager->kivSyncHintPaths, std::vector<std::string>{"/Applications/Kiv Sync.app"});

  // The button of the finished uninstall opens the folder, space and all, in the file viewer.
  manager->handleUIPrimaryButton(SyncCleanupUIState::of(Identifier::uninstallComplete));
  routes_->drain();
  const auto records = kpui::Workspace::records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["op"], "openURL");
  // The space is encoded as %20 and the path ends in a slash, as befits a folder.
  EXPECT_EQ(records.back()["url"], "file://" + syncFolder_.path().string() + "/Kiv%20Sync/");
  EXPECT_EQ(records.back()["opened"], true);
  EXPECT_TRUE(routes_->alerts.empty());
  EXPECT_FALSE(log_.has("No valid path to use"));
}

TEST_F(CleanupManagerTest, FailuresEndInMetricsAndTheWindowsThatSaySo) {
  // The auto-updater is not running: bundles seen locally are only counted.
  routes_->autoupdaterRunning = false;
  auto manager = make(SyncCleanupMode::uninstallWithCleanup);
  manager->start();
  // The metric is sent within start(), so nothing needs draining, and no detection is asked for.
  EXPECT_EQ(routes_->metrics.back(), "KIV_SYNC_CLEANUP_UNINSTALL_FAILED_AUTOUPDATER_NOT_RUNNING/4");
  EXPECT_EQ(routes_->detections, 0);
  EXPECT_FALSE(window().window()->isVisible());

  // It does not answer.
  routes_->autoupdaterRunning = true;
  // Detection is asked for this time, but the answer is an error, which gives a different metric
  // from an auto-updater that is not running.
  routes_->detection = AUServiceError{AUServiceError::Kind::timedOut, std::nullopt};
  manager->start();
  routes_->drain();
  EXPECT_TRUE(log_.has("AU did not report what Kiv Sync is installed: timedOut"));
  EXPECT_EQ(routes_->metrics.back(), "KIV_SYNC_CLEANUP_UNINSTALL_FAILED_AUTOUPDATER_NOT_RESPONSIVE/4");

  // The uninstall request fails: the alert, the window stays in progress.
  routes_->detection = AUCleanupDetection{{"/Applications/Kiv Sync.app"}, true};
  routes_->outcome = AUServiceError{AUServiceError::Kind::unavailable, std::nullopt};
  manager->start();
  routes_->drain();
  // Detection succeeds in this round, so the window offers the uninstall and the failure comes
  // only after the press.
  window().primaryButtonAction();
  routes_->drain();
  EXPECT_EQ(routes_->alerts,
            std::vector<std::string>{"Failed to begin. Restart your computer and try again."});
  EXPECT_EQ(window().state().identifier, Identifier::uninstallInProgress);

  // The auto-updater reports it did not succeed.
  routes_->outcome = AUCleanupOutcome{false, 1};
  // The window is still in progress and offers no Continue, so the press is handed to the manager
  // directly with the state it belongs to.
  manager->handleUIPrimaryButton(SyncCleanupUIState::of(Identifier::uninstallStart));
  routes_->drain();
  EXPECT_EQ(window().state().identifier, Identifier::uninstallError);
  EXPECT_EQ(routes_->metrics.back(), "KIV_SYNC_CLEANUP_UNINSTALL_FAILED/4");

  // The older application will not end: no uninstall is asked for.
  const int uninstalls = routes_->uninstalls;
  routes_->running = {
      {4242, 0, "/Applications/Kiv Sync.app/Contents/MacOS/Kiv Sync", "/Applications/Kiv Sync.app"}};
  // Ten terminations are tried while the application stays in the list, and then terminateApp()
  // gives up.
  routes_->terminates = false;
  EXPECT_FALSE(manager->terminateApp());
  EXPECT_EQ(routes_->terminations, 10);
  EXPECT_TRUE(log_.has("KivSyncUninstaller terminateApp - process still running: 4242"));
  manager->startUninstall();
  // The count taken before is unchanged, so the auto-updater was not asked to remove an
  // application that is still running.
  EXPECT_EQ(routes_->uninstalls, uninstalls);
}

TEST_F(CleanupManagerTest, ARenameFailureIsAnsweredByTheButtonOrTheCloseButton) {
  auto manager = make(SyncCleanupMode::uninstallWithCleanup);
  // The number identifies the request and must come back with the answer, so 31 and 32 show which
  // window action answered which request.
  manager->folderRenameFailed(31);
  EXPECT_EQ(window().state().identifier, Identifier::cleanupRenameFailed);
  EXPECT_EQ(routes_->metrics.back(), "KIV_SYNC_CLEANUP_UNINSTALL_RETRY_PROMPT/4");
  window().secondaryButtonAction();
  EXPECT_FALSE(window().window()->isVisible());
  // Asked again while hidden in the same state: shown anyway.
  manager->folderRenameFailed(32);
  EXPECT_TRUE(log_.has("State didn't change but showing anyways"));
  EXPECT_TRUE(window().window()->isVisible());
  window().window()->performClose();
  EXPECT_EQ(routes_->answers, (std::vector<std::pair<std::int32_t, std::string>>{{31, "retry"}, {32, ""}}));
}

TEST_F(CleanupManagerTest, SilentAndTestModesShowOnlyWhatTheyMay) {
  // Silent: the uninstall runs without asking and the folder clean-up follows.
  auto silent = make(SyncCleanupMode::uninstallSilentWithCleanup);
  silent->start();
  routes_->drain();
  EXPECT_EQ(routes_->uninstalls, 1);
  EXPECT_EQ(routes_->cleanups, 1);
  // The silent clean-up has a progress state of its own, again with -1 while no counts are known.
  EXPECT_EQ(window().state(), SyncCleanupUIState::cleanupInProgressSilent(-1));
  EXPECT_TRUE(window().window()->isVisible()) << "the old sync folder existed";
  // The window is shared, so what the silent run left in it has to go before the next mode is
  // checked.
  reset();

  // For testing: everything runs, nothing reaches the window.
  auto testing = make(SyncCleanupMode::uninstallSilentWithCleanupForTesting);
  testing->start();
  routes_->drain();
  // The routes are shared by the three managers, so the counters add up: one uninstall from the
  // silent run and one from this run.
  EXPECT_EQ(routes_->uninstalls, 2);
  EXPECT_EQ(window().state().identifier, Identifier::none);
  EXPECT_TRUE(log_.has("Ignoring UI change because in test mode"));

  // Disabled: nothing starts; the sync application's reports still show.
  auto disabled = make(SyncCleanupMode::disabled);
  disabled->start();
  EXPECT_TRUE(log_.has("Disabled"));
  // Still one detection from each of the two earlier runs; the disabled manager added none.
  EXPECT_EQ(routes_->detections, 2);
  uiipc::SyncCleanupProgress progress;
  progress.state = static_cast<uiipc::SyncCleanupState::type>(0);
  disabled->handleProgress(progress);
  // The report carries no file counts, so the percent is -1.
  EXPECT_EQ(window().state(), SyncCleanupUIState::cleanupInProgress(-1));
}

TEST(KivSyncUserUninstall, UndoesTheUsersRegistrationsWithTheSystemTools) {
  kiv::test::ScopedHome home;
  kiv::test::installUserToolStandIns();
  const auto domain = home.home() / "Library/Preferences/com.kiv.sync.plist";
  std::filesystem::create_directories(domain.parent_path());
  // One defaults domain and one keychain item are set up for the first run to remove.
  kp::writePlistAtomic(domain, {{"key", "value"}});
  kp::security::keychain::addGenericPassword({"aapl", "Kiv Sync", "someone", "secret"});

  // No Finder extension of the older product was registered: that step fails, the rest go on.
  KivSyncUserUninstall::run();
  EXPECT_FALSE(std::filesystem::exists(domain));
  EXPECT_TRUE(kp::security::keychain::genericPasswords().empty());
  // Run again with everything gone, to show that the steps still follow one another when there is
  // nothing left to remove.
  KivSyncUserUninstall::run();
  std::vector<std::string> calls;
  std::ifstream log(kp::launchd::toolCallLog());
  for (std::string line; std::getline(log, line);) {
    calls.push_back(line);
  }
  // Two runs of three tools make six lines: 0 to 2 from the first run, 3 to 5 from the second. The
  // size is asserted because the lines below index them.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0],
            R"({"args":["-e","ignore","-i","com.kiv.sync.findersyncext"],"status":1,"tool":"pluginkit"})");
  // The step after the failed pluginkit call was still made and succeeded.
  EXPECT_EQ(calls[1], R"({"args":["delete","com.kiv.sync"],"status":0,"tool":"defaults"})");
  EXPECT_EQ(
      calls[2],
      R"({"args":["delete-generic-password","-c","aapl","-s","Kiv Sync"],"status":0,"tool":"security"})");
  // The second run finds nothing to remove.
  EXPECT_EQ(calls[4], R"({"args":["delete","com.kiv.sync"],"status":1,"tool":"defaults"})");
  EXPECT_EQ(
      calls[5],
      R"({"args":["delete-generic-password","-c","aapl","-s","Kiv Sync"],"status":44,"tool":"security"})");
}

}  // namespace
}  // namespace kiv::ui
