/*
 * Settles what becomes of a pending update, using marks in the user defaults that outlast the
 * process. A quit for an update sets a mark first; the next launch compares the pending version
 * with the running one and reads the mark to tell success, failure and a fresh update apart, then
 * clears it so that an outcome is reported once. Requests to the auto-updater and to the rest of
 * the application go through AppUpdateRoutes, whose context is held weakly and looked up at each
 * use, while the record of silent failures is kept together with the silent update manager.
 */
#include "ui/Update/appupdatemanager.h"

#include <chrono>
#include <mutex>
#include <sstream>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/kqaupreferences.h"
#include "shared/mac/kqversionnumber.h"
#include "ui/Model/appcontext.h"
#include "ui/Update/auipchandler.h"
#include "ui/Update/silentautoupdatemanager.h"
#include "ui/Update/updatefailedcontroller.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

const char* flagText(bool value) {
  return value ? "true" : "false";
}

// The wait's value printed as a decimal number: 86400 prints as 86400.0.
std::string oneDecimal(double value) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(1);
  out << value;
  return out.str();
}

}  // namespace

// No bundle, no such key and a value that yields no string all end as nullopt, which the version
// checks below take as "no update".
std::optional<std::string> AppUpdateRoutes::currentVersionString() {
  const auto bundle = kp::Bundle::main();
  const auto version = bundle ? bundle->info("CFBundleShortVersionString") : std::nullopt;
  const std::string* text = version ? version->get<std::string>() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

void AppUpdateRoutes::notifyQuitForUpdate(std::function<void(bool failed)> handler) {
  const auto delegate = context_.lock();
  if (delegate && delegate->auIPCHandler()) {
    delegate->auIPCHandler()->notifyQuitForUpdate(std::move(handler));
    return;
  }
  // The handler is answered even without anyone to ask: the launch check blocks a background
  // thread on this reply and would otherwise sit out its full wait.
  LUM_LOG_ERROR << "No AUIPCHandler to ask for the update";
  runOnMain([handler] { handler(true); });
}

void AppUpdateRoutes::postClearUpdateInfoNotification() {
  const auto delegate = context_.lock();
  if (delegate && delegate->auIPCHandler()) {
    delegate->auIPCHandler()->notifyClearUpdateInfoAfterInstallSuccess();
  }
}

void AppUpdateRoutes::setDisplayUpdateSuccess() {
  if (const auto delegate = context_.lock()) {
    delegate->setDisplayUpdateSuccess();
  }
}

void AppUpdateRoutes::sendMetricForSilentAutoUpdateDuration() {
  if (const auto delegate = context_.lock()) {
    delegate->sendMetricForSilentAutoUpdateDuration();
  }
}

void AppUpdateRoutes::showUpdateFailedDialog(const std::string& version, bool afterRestart) {
  UpdateFailedController::postUpdateFailedDialog(
      context_, version, afterRestart ? UpdateFailureTime::afterRestart : UpdateFailureTime::beforeQuit);
}

// Also false when the context is gone, so the caller sees a quit that was not sent as a failed
// one.
bool AppUpdateRoutes::disconnectFromEngineAndQuit() {
  const auto delegate = context_.lock();
  return delegate && delegate->disconnectFromEngineAndQuit(0);
}

void AppUpdateRoutes::postUpdateIsAvailable() {
  kp::NotificationCenter::defaultCenter().post(AUIPCHandler::updateIsAvailable);
}

void AppUpdateRoutes::runOnMain(std::function<void()> task) {
  kpui::Application::shared().performOnMain(std::move(task));
}

void AppUpdateRoutes::runInBackground(std::function<void()> task) {
  kp::dispatch::Queue::global().async(std::move(task));
}

std::shared_ptr<AppUpdateManager>& AppUpdateManager::shared() {
  static auto* manager = new std::shared_ptr<AppUpdateManager>;  // never destroyed: replies may come late
  return *manager;
}

AppUpdateManager::AppUpdateManager(std::shared_ptr<kp::UserDefaults> userDefaults,
                                   std::shared_ptr<AppUpdateRoutes> routes, SilentAutoUpdateManager& silent)
    : userDefaults_(std::move(userDefaults)), routes_(std::move(routes)), silent_(silent) {}

std::optional<std::string> AppUpdateManager::currentVersionString() {
  return routes_->currentVersionString();
}

std::optional<std::string> AppUpdateManager::availableUpdateVersion() {
  auto version = AUPreferencesHelper::getUpdateVersion();
  if (version) {
    LUM_LOG_INFO << "updateVersion " << *version;
  } else {
    LUM_LOG_INFO << "no updateVersion";
  }
  return version;
}

bool AppUpdateManager::updateIsCritical() {
  return AUPreferencesHelper::getUpdateIsCritical();
}

// True only for a strictly newer pending version. Equal versions give false, which is how the
// launch check recognises an update that has been installed.
bool AppUpdateManager::shouldUpdate() {
  const auto own = currentVersionString();
  if (!own) {
    LUM_LOG_ERROR << "App is missing version information!";
    return false;
  }
  const auto pending = AUPreferencesHelper::getUpdateVersion();
  if (!pending) {
    LUM_LOG_INFO << "New version is not available!";
    return false;
  }
  return KQVersionNumber(pending).compare(KQVersionNumber(own)) > 0;
}

// The same comparison as shouldUpdate, but a missing pending version is an ordinary false here and
// the result itself is logged.
bool AppUpdateManager::updateIsAvailable() {
  const auto own = currentVersionString();
  bool available = false;
  if (!own) {
    LUM_LOG_ERROR << "App is missing version information!";
  } else if (const auto pending = AUPreferencesHelper::getUpdateVersion()) {
    available = KQVersionNumber(pending).compare(KQVersionNumber(own)) > 0;
  }
  LUM_LOG_INFO << "updateIsAvailable is " << flagText(available);
  return available;
}

// On by default: only a stored value that reads as false turns it off. The object is looked up
// first because boolValue alone could not tell an unset key from a stored false.
bool AppUpdateManager::updateOnLaunchIsEnabled() {
  return !userDefaults_ || !userDefaults_->object("updateOnLaunch") ||
         userDefaults_->boolValue("updateOnLaunch");
}

bool AppUpdateManager::updateIsExpected() {
  const bool expected = userDefaults_ && userDefaults_->boolValue("AutoUpdateExpected");
  LUM_LOG_INFO << "updateIsExpected is " << flagText(expected);
  return expected;
}

bool AppUpdateManager::silentUpdateIsExpected() {
  const bool expected = userDefaults_ && userDefaults_->boolValue("SilentAutoUpdateExpected");
  LUM_LOG_INFO << "silentUpdateIsExpected is " << flagText(expected);
  return expected;
}

// Removes the three keys together, so that no part of one attempt is left to be read as belonging
// to the next. The callers read the marks they need before this.
void AppUpdateManager::clearUpdateIsExpected() {
  LUM_LOG_INFO << "Clear ExpectingToUpdate and TimeAtQuitForSilentUpdate keys.";
  if (userDefaults_) {
    userDefaults_->remove("AutoUpdateExpected");
    userDefaults_->remove("SilentAutoUpdateExpected");
    userDefaults_->remove("TimeAtQuitForSilentUpdate");
  }
}

// Has to run before the process ends: the mark is what lets the next launch tell a failed update
// from one that was not yet tried.
void AppUpdateManager::quittingForUpdate() {
  LUM_LOG_INFO << "Set ExpectingToUpdateKey and quit for update.";
  if (userDefaults_) {
    userDefaults_->set("AutoUpdateExpected", kp::Value(true));
  }
}

// The task holds its own share of the routes, so it does not depend on the manager. `true` selects
// the dialog for a failure found after a restart.
void AppUpdateManager::postUpdateFailedDialog(const std::string& updateVersionString) {
  routes_->runOnMain(
      [routes = routes_, updateVersionString] { routes->showUpdateFailedDialog(updateVersionString, true); });
}

// Counts the failure as well as answering, so it must be called once per failure. With nothing
// stored the count becomes 1, then 2, and both answer true; the third failure gives 3 and false.
// The count is kept in the user defaults and so carries over launches; without them it is 1 each
// time. A stored value that is not an integer counts as 0.
bool AppUpdateManager::shouldStartWaitAfterFailedSilentUpdateTimer() {
  std::int64_t count = 1;
  if (userDefaults_) {
    if (const auto stored = userDefaults_->object("ConsecutiveSilentAUFailures")) {
      const auto* n = stored->get<std::int64_t>();
      count = (n ? *n : 0) + 1;
    }
    userDefaults_->set("ConsecutiveSilentAUFailures", kp::Value(count));
  }
  return count < 3;
}

// The failed version is recorded in either case; the count decides only whether a timer is started
// to end the pause.
void AppUpdateManager::processFailedSilentUpdate(const std::string& failedVersionString) {
  LUM_LOG_INFO << "Silent update failed for version " << failedVersionString << ".";
  silent_.setLastFailedVersionAndDisabledDueToUpdateFailure(failedVersionString);
  if (shouldStartWaitAfterFailedSilentUpdateTimer()) {
    LUM_LOG_INFO
        << "Disabling the silent autoupdater for "
        << oneDecimal(SilentAutoUpdateManager::kWaitAfterFailedSilentUpdateSeconds)
        << " seconds or until drive manually restarts, successfully updates, or receives a notification "
           "for a newer update";
    silent_.startWaitAfterFailedSilentUpdateTimer();
  } else {
    LUM_LOG_INFO
        << "Disabling the silent autoupdater until a newer update version is available, drive manually "
           "restarts, or drive successfully updates";
  }
}

// Sorts the launch by two answers, whether the pending version is newer and whether a quit for it
// was marked. Say 3.1.0 quit for 3.1.1: if 3.1.1 now runs, the pending version is no longer newer
// and the update worked; if 3.1.0 still runs, it is newer and marked, so the update failed. Newer
// without a mark is an update not yet tried. With nothing pending, the launch just goes on.
void AppUpdateManager::checkForUpdateAtLaunch(std::function<void(bool quitForUpdate)> handler) {
  const auto pending = AUPreferencesHelper::getUpdateVersion();
  if (!pending) {
    handler(false);
    return;
  }
  const bool newer = shouldUpdate();
  const bool expected = updateIsExpected();
  if (!newer) {
    // Success is displayed only if the application had quit for the update; the clean-up below
    // runs without the mark too.
    if (expected) {
      routes_->setDisplayUpdateSuccess();
    }
    // Must stay ahead of clearUpdateIsExpected, which removes the silent mark read here and the
    // stored time of the quit.
    if (silentUpdateIsExpected()) {
      routes_->sendMetricForSilentAutoUpdateDuration();
      LUM_LOG_INFO << "Silent update was successful and the current version is " << *pending;
    } else {
      LUM_LOG_INFO << "Update was successful and the current version is " << *pending;
    }
    silent_.resetConsecutiveSilentAUFailuresAndLastFailedVersion();
    clearUpdateIsExpected();
    routes_->postClearUpdateInfoNotification();
    handler(false);
    return;
  }
  // No quit was marked, so this is an ordinary start with an update waiting: earlier silent
  // failures are forgotten, which is the "manually restarts" of the log text in
  // processFailedSilentUpdate.
  if (!expected) {
    silent_.resetConsecutiveSilentAUFailuresAndLastFailedVersion();
    if (updateOnLaunchIsEnabled()) {
      LUM_LOG_INFO << "Processing the update after launch for version: " << *pending;
      // The handler is moved away and will be called from there, so the return is needed to keep
      // it to one call.
      processAvailableUpdateAtLaunch(*pending, std::move(handler));
      return;
    }
    handler(false);
    return;
  }
  // Only a silent failure pauses the silent updater; the dialog follows for both kinds. The silent
  // mark is read before the next step removes it.
  if (silentUpdateIsExpected()) {
    processFailedSilentUpdate(*pending);
  } else {
    LUM_LOG_INFO << "Update failed for version " << *pending;
  }
  clearUpdateIsExpected();
  postUpdateFailedDialog(*pending);
  handler(false);
}

// Waits on a background thread because the reply arrives on the main thread, which a wait there
// would hold up. A reply after 2 seconds ends the wait at once; with none, the wait ends after 10
// and the handler gets false unless the flag has been set by then. Flag and latch are shared with
// the reply, so a late one still finds them alive.
void AppUpdateManager::processAvailableUpdateAtLaunch(const std::string&, std::function<void(bool)> handler) {
  // The flag is written by the acknowledgement (on the main thread) and read there at the end.
  auto updateNow = std::make_shared<bool>(false);
  auto latch = std::make_shared<kp::dispatch::Semaphore>();
  routes_->runInBackground([this, updateNow, latch, handler = std::move(handler)] {
    routes_->notifyQuitForUpdate([updateNow, latch](bool failed) {
      if (failed) {
        LUM_LOG_ERROR << "AU did not accept the quit for update request.";
      }
      *updateNow = !failed;
      LUM_LOG_INFO << "Heard back from AU, updateNow is " << flagText(*updateNow);
      // Signalled after the flag is written, so whoever the latch wakes finds the answer in place.
      latch->signal();
    });
    latch->waitFor(std::chrono::duration<double>(kUpdateAtLaunchWaitSeconds));
    LUM_LOG_INFO << "Done waiting on update latch.";
    // Back on the main thread, the mark is stored before the handler learns that it is to quit.
    routes_->runOnMain([this, updateNow, handler] {
      if (*updateNow) {
        quittingForUpdate();
      }
      handler(*updateNow);
    });
  });
}

// The response handler runs first and for both outcomes, but its answer counts only after a
// failure. Then the marks are cleared, the update is announced as available again and, if wanted,
// the dialog for a failure before the quit is shown, with an empty version if none is pending.
void AppUpdateManager::quitForUserApprovedUpdate(
    std::function<bool(bool failed, const std::optional<std::string>& version)> responseHandler) {
  routes_->notifyQuitForUpdate([this, responseHandler](bool failed) {
    LUM_LOG_INFO << (failed ? "Didn't receive" : "Received") << " a timely updateOnQuit reply from AU";
    const auto version = availableUpdateVersion();
    const bool show = responseHandler(failed, version);
    if (failed) {
      clearUpdateIsExpected();
      routes_->postUpdateIsAvailable();
      if (show) {
        LUM_LOG_INFO << "Showing pre-restart update failure dialog";
        routes_->showUpdateFailedDialog(version.value_or(""), false);
      }
      return;
    }
    // Marked before the quit is requested, so that the next launch can judge the outcome.
    quittingForUpdate();
    if (!routes_->disconnectFromEngineAndQuit()) {
      LUM_LOG_ERROR
          << "Error quitting application to update: the quit request to the sync application failed";
    }
  });
}

}  // namespace kiv::ui
