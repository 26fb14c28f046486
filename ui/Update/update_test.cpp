/*
 * Tests the silent schedule, the launch check, the approved quit, the announcement checks and the
 * failure dialog. Most cases swap the application for fakes that count calls and answer from plain
 * fields, so a test sets the fields, triggers the manager and reads the counters. The fakes run
 * callbacks before they return and timers fire by hand, so a whole day of retries passes without
 * waiting. Many tests go through several stages on one fixture, and counters and preferences carry
 * over from stage to stage, so the order of the steps matters. The last test runs a real
 * application loop and answers the alert inside it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/plist.h"
#include "platform/kivlogger/logrecorder.h"
#include "platform/ui/core/application.h"
#include "shared/mac/kqaupreferences.h"
#include "testing/support/testsupport.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/Update/appupdatemanager.h"
#include "ui/Update/auipchandler.h"
#include "ui/Update/silentautoupdatemanager.h"
#include "ui/Update/updatefailedcontroller.h"

namespace kiv::ui {
namespace {

using kiv::ui::test::LogLines;

// Timers in the test's hand: each scheduled one is kept until it is fired or invalidated.
struct ManualTimers {
  struct Timer {
    double seconds;
    bool repeating;
    std::function<void()> task;
  };
  // Keyed by ids that count up from 1, so begin() is the oldest timer still alive.
  std::map<SilentAutoUpdateRoutes::TimerId, Timer> live;
  SilentAutoUpdateRoutes::TimerId next = 1;
  SilentAutoUpdateRoutes::TimerId schedule(double seconds, bool repeating, std::function<void()> task) {
    live[next] = {seconds, repeating, std::move(task)};
    return next++;
  }
  void fire(SilentAutoUpdateRoutes::TimerId id) {
    // Works on a copy because the task may invalidate its own timer, as an acknowledged quit does.
    // That erases the map entry, which would otherwise destroy the function while it is running.
    // An unknown id makes at() throw.
    auto timer = live.at(id);
    if (!timer.repeating) {
      // A one-shot timer is gone before its task runs, so the task sees it as already spent; a
      // repeating one stays for the next call.
      live.erase(id);
    }
    timer.task();
  }
};

// The application around the silent schedule, as a test sets it.
struct FakeSilentRoutes final : SilentAutoUpdateRoutes {
  bool downloads = false;
  bool iWork = false;
  bool loggedOut = false;
  // Whether the auto-updater acknowledges the install-on-quit request.
  bool acknowledge = true;
  int quitRequests = 0;
  int acks = 0;
  int expects = 0;
  int pendingShown = 0;
  int quits = 0;
  int offers = 0;
  int cleared = 0;
  std::vector<std::string> metrics;
  ManualTimers timers;

  bool hasActiveOnDemandDownloads() override { return downloads; }
  bool hasOpenIWorkSessions() override { return iWork; }
  bool isUserLoggedOut() override { return loggedOut; }
  void notifyQuitForUpdate(std::function<void(bool)> handler) override {
    ++quitRequests;
    // The reply comes inside the request, so everything that follows from it has happened by the
    // time the attempt returns. The handler takes "failed", hence the negation.
    handler(!acknowledge);
  }
  void notifyUpdateAvailableReceived() override { ++acks; }
  void notifyExpectSilentUpdate() override { ++expects; }
  void displaySilentUpdatePending() override { ++pendingShown; }
  bool disconnectFromEngineAndQuit() override {
    ++quits;
    // Reports that the quit request got through, so these tests do not reach the branch that logs
    // a failed quit.
    return true;
  }
  void clearUpdateIsExpected() override { ++cleared; }
  void postUpdateIsAvailable() override { ++offers; }
  void sendUnableToQuitMetric(const std::string& reason) override { metrics.push_back(reason); }
  // A fixed reading lets the test compare the stored quit time exactly.
  double uptimeSeconds() override { return 1234.5; }
  TimerId scheduleTimer(double seconds, bool repeating, std::function<void()> task) override {
    return timers.schedule(seconds, repeating, std::move(task));
  }
  void invalidateTimer(TimerId id) override { timers.live.erase(id); }
};

class SilentAutoUpdateTest : public ::testing::Test {
 protected:
  // Members are built in the order written: the home has to be in place before the preferences
  // suite is opened, and the manager needs both the preferences and the routes.
  kiv::test::ScopedHome home_;
  std::shared_ptr<kp::UserDefaults> defaults_ = kp::UserDefaults::suite("com.kiv.desktop.ui");
  std::shared_ptr<FakeSilentRoutes> routes_ = std::make_shared<FakeSilentRoutes>();
  SilentAutoUpdateManager manager_{defaults_, routes_};
  LogLines log_;
};

TEST_F(SilentAutoUpdateTest, WaitsForAMomentThatCutsNothingOffAndForcesTheQuitAfterTheLimit) {
  routes_->downloads = true;
  // Starting makes attempt 1 right away. The running download holds it back, which leaves one
  // metric, one acknowledgement and no quit request.
  manager_.startSilentAutoUpdateChecker();
  ASSERT_EQ(routes_->timers.live.size(), 1u);
  const auto timer = routes_->timers.live.begin()->first;
  EXPECT_EQ(routes_->timers.live[timer].seconds, 3600.0);
  EXPECT_TRUE(routes_->timers.live[timer].repeating);
  EXPECT_EQ(routes_->metrics, std::vector<std::string>{"hasActiveOnDemandDownloads"});
  EXPECT_EQ(routes_->acks, 1);
  EXPECT_EQ(routes_->quitRequests, 0);

  // A second announcement while attempting changes nothing.
  manager_.startSilentAutoUpdateChecker();
  // Still 1: the second start returned before making an attempt.
  EXPECT_EQ(manager_.consecutiveRetriesCount, 1);
  routes_->iWork = true;
  // Attempt 2, now with both reasons to wait.
  routes_->timers.fire(timer);
  EXPECT_EQ(routes_->metrics.back(), "hasActiveOnDemandDownloads ; hasOpenIWorkSessions");
  // Twenty-two more ticks bring the total to 24, the default limit, and every one of them is still
  // held back.
  for (int attempt = 3; attempt <= 24; ++attempt) {
    routes_->timers.fire(timer);
  }
  EXPECT_EQ(routes_->quitRequests, 0);
  EXPECT_EQ(routes_->acks, 1) << "answered once per process";
  // The 25th attempt, a day after the first, quits whatever runs.
  routes_->timers.fire(timer);
  EXPECT_TRUE(log_.has("Forcing silent update after trying 24 times"));
  EXPECT_EQ(routes_->quitRequests, 1);
  // One metric for each of the 24 attempts held back; the forced one adds none.
  EXPECT_EQ(routes_->metrics.size(), 24u);
  // Acknowledged: the attempts stop, the keys are set, the auto-updater is told and we quit.
  EXPECT_TRUE(routes_->timers.live.empty());
  EXPECT_FALSE(manager_.silentAutoUpdateTimerIsActive);
  EXPECT_EQ(routes_->pendingShown, 1);
  EXPECT_EQ(routes_->expects, 1);
  EXPECT_EQ(routes_->quits, 1);
  EXPECT_TRUE(defaults_->boolValue("AutoUpdateExpected"));
  EXPECT_TRUE(defaults_->boolValue("SilentAutoUpdateExpected"));
  // The value is the fake's fixed uptime, stored unchanged.
  EXPECT_EQ(defaults_->object("TimeAtQuitForSilentUpdate"), kp::Value(1234.5));
}

TEST_F(SilentAutoUpdateTest, TheLimitAndTheIntervalComeFromTheDefaults) {
  // With a limit of 0 the first attempt has count 1, which is already over it, so the quit is
  // forced although a download is running.
  defaults_->set("SilentAUMaxRetries", kp::Value(0));
  defaults_->set("TimeBetweenSilentAURetries", kp::Value(5));
  routes_->downloads = true;
  manager_.startSilentAutoUpdateChecker();
  EXPECT_TRUE(log_.has("Forcing silent update after trying 0 times"));
  EXPECT_EQ(routes_->acks, 0) << "a forced quit posts no answer";
  EXPECT_TRUE(routes_->metrics.empty());
  EXPECT_EQ(routes_->quits, 1);
  EXPECT_TRUE(log_.has("timeBetweenSilentAURetries is 5 seconds"));
}

TEST_F(SilentAutoUpdateTest, ASignedOutUserIsNotWaitedForAndAnUnacknowledgedQuitTriesAgain) {
  // The download alone would hold the attempt back; being logged out lets it through to the quit
  // request, which the fake then refuses.
  routes_->downloads = true;
  routes_->loggedOut = true;
  routes_->acknowledge = false;
  manager_.startSilentAutoUpdateChecker();
  EXPECT_TRUE(log_.has("Didn't receive a timely updateOnQuit reply from AU"));
  // A refusal takes back the expected update and offers it to the windows again, without quitting.
  EXPECT_EQ(routes_->cleared, 1);
  EXPECT_EQ(routes_->offers, 1);
  EXPECT_EQ(routes_->quits, 0);
  EXPECT_TRUE(manager_.silentAutoUpdateTimerIsActive) << "the next attempt tries again";
  routes_->acknowledge = true;
  // The same timer is still alive after the refusal, and its next tick succeeds now that the
  // request is acknowledged.
  routes_->timers.fire(routes_->timers.live.begin()->first);
  EXPECT_EQ(routes_->quits, 1);
}

TEST_F(SilentAutoUpdateTest, AFailedInstallDisablesItUntilADayPassesOrANewerVersionComes) {
  // No failure has been recorded yet, so even a valid version does not count as new.
  EXPECT_FALSE(manager_.isNewUpdateVersion("3.2.0"));
  EXPECT_TRUE(log_.has("silentAULastFailedVersion was never set"));
  // Recording the failure starts no timer by itself; the wait is requested separately on the next
  // line.
  manager_.setLastFailedVersionAndDisabledDueToUpdateFailure("3.2.0");
  manager_.startWaitAfterFailedSilentUpdateTimer();
  ASSERT_EQ(routes_->timers.live.size(), 1u);
  const auto wait = routes_->timers.live.begin()->first;
  EXPECT_EQ(routes_->timers.live[wait].seconds, 86400.0);
  EXPECT_FALSE(routes_->timers.live[wait].repeating);

  // The version that failed is announced again. It is equal and not higher, so the block stays and
  // no attempt is made.
  manager_.ifNewUpdateVersionEnableSilentAU("3.2.0");
  EXPECT_TRUE(log_.has("Update version has not changed. Silent AU will remain disabled."));
  EXPECT_TRUE(manager_.silentAUDisabledDueToUpdateFailure);
  EXPECT_EQ(routes_->quitRequests, 0);
  // Firing by hand stands for the day having passed. The flag is lifted, but no quit is requested.
  routes_->timers.fire(wait);
  EXPECT_FALSE(manager_.silentAUDisabledDueToUpdateFailure) << "a day later";

  // Blocks it again, this time with no wait timer, so the newer version is what lifts the block.
  manager_.setLastFailedVersionAndDisabledDueToUpdateFailure("3.2.0");
  defaults_->set("ConsecutiveSilentAUFailures", kp::Value(2));
  manager_.ifNewUpdateVersionEnableSilentAU("3.2.1");
  EXPECT_TRUE(log_.has("A newer version has become available, re-enabling the silent au"));
  EXPECT_FALSE(manager_.silentAUDisabledDueToUpdateFailure);
  EXPECT_FALSE(defaults_->object("ConsecutiveSilentAUFailures"));
  // Nothing is running in the fake, so the attempt made at the start goes straight to the quit
  // request.
  EXPECT_EQ(routes_->quitRequests, 1) << "attempts at once";
}

// The application around the launch check and the approval.
struct FakeAppRoutes final : AppUpdateRoutes {
  // The version the application claims to be running; the tests store 3.1.9 as an update already
  // installed and 3.2.0 as one still to come.
  std::optional<std::string> version = "3.1.9";
  // Whether the auto-updater acknowledges the install-on-quit request.
  bool acknowledge = true;
  int quitRequests = 0;
  int clearRequests = 0;
  int successShown = 0;
  int durationMetrics = 0;
  int quits = 0;
  int offers = 0;
  // Each entry is the version shown and whether the dialog came after a restart.
  std::vector<std::pair<std::string, bool>> dialogs;

  std::optional<std::string> currentVersionString() override { return version; }
  void notifyQuitForUpdate(std::function<void(bool)> handler) override {
    ++quitRequests;
    handler(!acknowledge);
  }
  void postClearUpdateInfoNotification() override { ++clearRequests; }
  void setDisplayUpdateSuccess() override { ++successShown; }
  void sendMetricForSilentAutoUpdateDuration() override { ++durationMetrics; }
  void showUpdateFailedDialog(const std::string& v, bool afterRestart) override {
    dialogs.emplace_back(v, afterRestart);
  }
  bool disconnectFromEngineAndQuit() override {
    ++quits;
    return true;
  }
  void postUpdateIsAvailable() override { ++offers; }
  // Main-thread and background work both run in place, so a launch check is over when the call
  // returns.
  void runOnMain(std::function<void()> task) override { task(); }
  void runInBackground(std::function<void()> task) override { task(); }
};

class AppUpdateTest : public ::testing::Test {
 protected:
  // Runs one launch check and returns its answer, true meaning that the application should quit
  // for the update. It stays empty if the callback never came, and a missing or repeated callback
  // fails the count.
  std::optional<bool> launch() {
    std::optional<bool> result;
    int calls = 0;
    manager_.checkForUpdateAtLaunch([&](bool quitForUpdate) {
      result = quitForUpdate;
      ++calls;
    });
    EXPECT_EQ(calls, 1) << "the start-up goes on exactly once";
    return result;
  }
  kiv::test::ScopedHome home_;
  std::shared_ptr<kp::UserDefaults> defaults_ = kp::UserDefaults::suite("com.kiv.desktop.ui");
  std::shared_ptr<FakeAppRoutes> routes_ = std::make_shared<FakeAppRoutes>();
  std::shared_ptr<FakeSilentRoutes> silentRoutes_ = std::make_shared<FakeSilentRoutes>();
  // Uses the same preferences as the manager under test but its own fake routes, so its timers are
  // counted apart from the launch check's calls.
  SilentAutoUpdateManager silent_{defaults_, silentRoutes_};
  AppUpdateManager manager_{defaults_, routes_, silent_};
  LogLines log_;
};

TEST_F(AppUpdateTest, WithoutAPendingUpdateTheStartGoesOnAtOnce) {
  EXPECT_EQ(launch(), false);
  EXPECT_EQ(routes_->quitRequests, 0);
  EXPECT_FALSE(manager_.updateIsAvailable());
}

TEST_F(AppUpdateTest, AnInstalledUpdateIsReportedAndForgotten) {
  // The recorded update equals the running version, which the launch check takes as an update that
  // went in.
  AUPreferencesHelper::storeUpdateInfo("3.1.9", false);
  defaults_->set("ConsecutiveSilentAUFailures", kp::Value(1));
  EXPECT_EQ(launch(), false);
  EXPECT_TRUE(log_.has("Update was successful and the current version is 3.1.9"));
  EXPECT_EQ(routes_->successShown, 0) << "no quit was expected";
  EXPECT_EQ(routes_->clearRequests, 1);
  EXPECT_FALSE(defaults_->object("ConsecutiveSilentAUFailures"));

  // Both marks together describe a silent update. This launch reports success to the user and
  // sends the duration metric, unlike the one before, where no mark was set.
  defaults_->set("AutoUpdateExpected", kp::Value(true));
  defaults_->set("SilentAutoUpdateExpected", kp::Value(true));
  EXPECT_EQ(launch(), false);
  EXPECT_TRUE(log_.has("Silent update was successful and the current version is 3.1.9"));
  EXPECT_EQ(routes_->successShown, 1);
  EXPECT_EQ(routes_->durationMetrics, 1);
  EXPECT_FALSE(defaults_->object("AutoUpdateExpected"));
}

TEST_F(AppUpdateTest, ANewerUpdateIsHandedToTheUpdaterAtLaunchWhenAllowed) {
  // 3.2.0 is higher than the running 3.1.9, so the launch asks the auto-updater to install and
  // answers that the application should quit.
  AUPreferencesHelper::storeUpdateInfo("3.2.0", false);
  EXPECT_TRUE(manager_.updateIsAvailable());
  EXPECT_EQ(launch(), true);
  EXPECT_TRUE(log_.has("Processing the update after launch for version: 3.2.0"));
  EXPECT_TRUE(defaults_->boolValue("AutoUpdateExpected"));

  // The mark left by the launch above has to go first, or the next one would be read as an update
  // that failed.
  defaults_->remove("AutoUpdateExpected");
  routes_->acknowledge = false;
  EXPECT_EQ(launch(), false);
  EXPECT_TRUE(log_.has("AU did not accept the quit for update request."));
  // A refused request must not leave the mark behind, since the following start would then report
  // a failure that never took place.
  EXPECT_FALSE(defaults_->object("AutoUpdateExpected"));

  defaults_->set("updateOnLaunch", kp::Value(false));
  // The count so far is kept, so the check below shows that with the preference off the
  // auto-updater is not even asked.
  const int asked = routes_->quitRequests;
  EXPECT_EQ(launch(), false);
  EXPECT_EQ(routes_->quitRequests, asked);
}

TEST_F(AppUpdateTest, AnUpdateThatDidNotHappenIsReportedAfterTheRestart) {
  AUPreferencesHelper::storeUpdateInfo("3.2.0", false);
  // An update was expected, yet 3.1.9 is still running while 3.2.0 is on record, and that is how a
  // failed update is recognised.
  defaults_->set("AutoUpdateExpected", kp::Value(true));
  EXPECT_EQ(launch(), false);
  EXPECT_TRUE(log_.has("Update failed for version 3.2.0"));
  EXPECT_FALSE(defaults_->object("AutoUpdateExpected"));
  EXPECT_EQ(routes_->dialogs, (std::vector<std::pair<std::string, bool>>{{"3.2.0", true}}));
  // A launch that reports a failure does not ask for the same update again, even though it is
  // still available.
  EXPECT_EQ(routes_->quitRequests, 0);

  // The third silent failure in a row leaves the silent update off without a timer.
  defaults_->set("AutoUpdateExpected", kp::Value(true));
  defaults_->set("SilentAutoUpdateExpected", kp::Value(true));
  // Two earlier failures plus this one make 3. The silent update is then blocked with no timer to
  // lift it.
  defaults_->set("ConsecutiveSilentAUFailures", kp::Value(2));
  EXPECT_EQ(launch(), false);
  EXPECT_TRUE(log_.has("Silent update failed for version 3.2.0."));
  EXPECT_EQ(defaults_->object("ConsecutiveSilentAUFailures"), kp::Value(3));
  EXPECT_TRUE(silent_.silentAUDisabledDueToUpdateFailure);
  EXPECT_EQ(silent_.silentAULastFailedVersion, "3.2.0");
  EXPECT_TRUE(silentRoutes_->timers.live.empty());
  // One dialog from the ordinary failure above and one from this silent failure.
  EXPECT_EQ(routes_->dialogs.size(), 2u);

  // The first and second failures wait a day.
  defaults_->set("AutoUpdateExpected", kp::Value(true));
  defaults_->set("SilentAutoUpdateExpected", kp::Value(true));
  // Without the stored count this failure is the first in a row, so a wait timer is started this
  // time.
  defaults_->remove("ConsecutiveSilentAUFailures");
  EXPECT_EQ(launch(), false);
  EXPECT_TRUE(log_.has(
      "Disabling the silent autoupdater for 86400.0 seconds or until drive manually restarts, successfully "
      "updates, or receives a notification for a newer update"));
  EXPECT_EQ(silentRoutes_->timers.live.size(), 1u);
}

TEST_F(AppUpdateTest, AnApprovedUpdateQuitsOnlyOnceTheUpdaterAcknowledged) {
  AUPreferencesHelper::storeUpdateInfo("3.2.0", false);
  // The callback is told whether the request failed and for which version; this one ignores both
  // and returns true.
  const auto always = [](bool, const std::optional<std::string>&) { return true; };
  manager_.quitForUserApprovedUpdate(always);
  EXPECT_TRUE(log_.has("Received a timely updateOnQuit reply from AU"));
  EXPECT_TRUE(defaults_->boolValue("AutoUpdateExpected"));
  EXPECT_EQ(routes_->quits, 1);

  routes_->acknowledge = false;
  std::optional<std::string> told;
  manager_.quitForUserApprovedUpdate([&](bool failed, const std::optional<std::string>& version) {
    EXPECT_TRUE(failed);
    told = version;
    // Here the callback returns false, and no failure dialog is expected after it.
    return false;
  });
  EXPECT_EQ(told, "3.2.0");
  EXPECT_FALSE(defaults_->object("AutoUpdateExpected"));
  EXPECT_EQ(routes_->offers, 1) << "offered again";
  EXPECT_TRUE(routes_->dialogs.empty());
  // Still the one quit from the approved case; a refused request must not close the application.
  EXPECT_EQ(routes_->quits, 1);

  // With no update on record there is no version to name, so the dialog gets an empty one and is
  // marked as shown before a restart.
  AUPreferencesHelper::clearUpdateInfo();
  manager_.quitForUserApprovedUpdate(always);
  EXPECT_EQ(routes_->dialogs, (std::vector<std::pair<std::string, bool>>{{"", false}}));
}

TEST(AUIPCHandlerVersions, OnlyThreeShortGroupsOfDigitsAreAVersion) {
  kiv::test::ScopedHome home;
  const AUIPCHandler handler;
  // These include the largest and smallest values that fit the digit limits of 3, 3 and 4.
  for (const char* accepted : {"3.10.1234", "999.999.9999", "0.0.0"}) {
    EXPECT_TRUE(handler.isWellFormedVersion(accepted)) << accepted;
  }
  // Covers a group one digit too long, too few and too many groups, an empty group, and extra text
  // before or after. The trailing space shows that the whole text has to match and not just a part
  // of it.
  for (const char* rejected : {"3.10.12345", "3.1", "3.1.0.1", "v3.1.0", "3.1.0 ", "", "1000.1.1", "3..1"}) {
    EXPECT_FALSE(handler.isWellFormedVersion(rejected)) << rejected;
  }
}

// Only root, the auto-updater, announces updates: the same announcement from another sender is
// ignored before its version is even looked at.
TEST(AUIPCHandlerSenders, AnAnnouncementNotFromRootIsIgnored) {
  kiv::test::ScopedHome home;
  kiv::platform::kivlogger::LogRecorder log;
  AUIPCHandler handler;
  kp::distnotify::Notification announcement;
  announcement.name = AUPromptUpdateAvailableNotification;
  // "3.2" has two groups and is malformed on purpose: whether the complaint about it is logged
  // shows if the version was looked at.
  announcement.userInfo = kp::Dict{{AUPromptParamVersion, kp::Value(std::string("3.2"))}};
  announcement.senderUid = 65534;
  handler.receiveUpdateAvailable(announcement);
  EXPECT_TRUE(log.has("AUIPCHandler.receiveUpdateAvailable - ignoring a notification from uid 65534, not the "
                      "Autoupdater"));
  // The complaint is absent because the sender is checked first.
  EXPECT_FALSE(log.contains("malformed version string"));
  // The same announcement, now from uid 0, passes the sender check and is stopped by its version
  // instead.
  announcement.senderUid = 0;
  handler.receiveUpdateAvailable(announcement);
  EXPECT_TRUE(log.has(
      "AUIPCHandler.receiveUpdateAvailable - received a notification with a malformed version string"));
}

TEST(UpdateAvailability, RecordedUpdateAgainstTheBundleVersion) {
  struct Case {
    std::optional<std::string> update;
    std::optional<std::string> own;
    bool available;
  };
  // 2.0.10 over 2.0.9 shows that groups are compared as numbers, since as text "10" would sort
  // before "9". If either version is missing, no update is on offer.
  const std::vector<Case> cases{
      {"2.1.0", "2.0.9", true}, {"2.0.10", "2.0.9", true},    {"2.0.9", "2.0.9", false},
      {"1.9", "2.0", false},    {std::nullopt, "2.0", false}, {"3.0", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Every row gets a new home, so an update recorded for one row cannot show up in the next.
    kiv::test::ScopedHome home;
    kiv::test::TempDir dir;
    const auto app = dir / "Kiv.app";
    std::filesystem::create_directories(app / "Contents");
    kp::Dict info{{"CFBundleIdentifier", kp::Value("com.kiv.desktop.ui")}};
    if (c.own) {
      // The key is left out of the property list when the row has no version of its own, instead
      // of being written empty.
      info["CFBundleShortVersionString"] = kp::Value(*c.own);
    }
    kp::writePlistAtomic(app / "Contents/Info.plist", info);
    // Makes the temporary bundle the main one for this row, so the real routes read the running
    // version from its property list.
    kiv::test::ScopedEnv bundle("KIV_MAIN_BUNDLE", app.string());
    if (c.update) {
      AUPreferencesHelper::storeUpdateInfo(*c.update, false);
    }
    SilentAutoUpdateManager silent(kp::UserDefaults::standard(), std::make_shared<SilentAutoUpdateRoutes>());
    AppUpdateManager manager(kp::UserDefaults::standard(), std::make_shared<AppUpdateRoutes>(), silent);
    EXPECT_EQ(manager.updateIsAvailable(), c.available)
        << c.update.value_or("none") << " over " << c.own.value_or("none");
  }
}

}  // namespace
}  // namespace kiv::ui

namespace kiv::ui {
namespace {

// Before the quit, without a pending version: the title ends at "version"; Dismiss ends it there,
// with no send-logs dialog behind it.
TEST(UpdateFailedDialog, WithoutAPendingVersionTheTitleEndsAtVersionAndDismissEndsIt) {
  auto& app = kiv::platform::ui::Application::shared();
  nlohmann::json dialog;
  // The placeholder differs from the expected empty list, so the final check fails if the second
  // task never ran.
  nlohmann::json alertsAfter = nlohmann::json::array({"not read"});
  test::runApplication([&] {
    // Queued before the dialog is posted, so the task is already waiting to read and answer the
    // alert once it is up.
    app.performOnMain([&] {
      const auto alerts = app.tree()["alerts"];
      dialog = alerts.empty() ? nlohmann::json() : alerts.back();
      const auto& buttons = dialog.value("buttons", nlohmann::json::array());
      const auto dismiss = std::find(buttons.begin(), buttons.end(), "Dismiss");
      // The alert is answered by button position. If "Dismiss" is not found, the first button is
      // used, and the check of the button list below then fails.
      app.answerAlert(dismiss == buttons.end() ? 0 : static_cast<int>(dismiss - buttons.begin()));
    });
    UpdateFailedController::postUpdateFailedDialog({}, "", UpdateFailureTime::beforeQuit);
    // What "Send Logs" would have queued runs first.
    app.performOnMain([&] { alertsAfter = app.tree()["alerts"]; });
  });
  ASSERT_FALSE(dialog.is_null());
  EXPECT_EQ(dialog["identifier"], "UpdateFailedDialog");
  // With an empty version the title reads "version ." because the full stop belongs to the fixed
  // text.
  EXPECT_EQ(dialog["messageText"],
            "Kiv Drive has failed to update to version .\n\nPlease report this issue to us by sending your "
            "logs.");
  EXPECT_EQ(dialog["buttons"], nlohmann::json::array({"Send Logs", "Dismiss"}));
  // No alert is left after Dismiss, so none followed the first.
  EXPECT_EQ(alertsAfter, nlohmann::json::array());
}

}  // namespace
}  // namespace kiv::ui
