/*
 * Carries an update from its announcement to the moment the delegate may install it, which needs
 * Kiv's programs to have stopped. The update is saved first and read back at the end, so the steps
 * between pass no update object along. An answered prompt leads on only when the UI later asks for
 * the update on quit, which starts a chain of waits for UI, engine and tarnel; an unanswered one
 * stops them by force. Both ways meet in checkUpgradeInfoAndAcceptUpdate, and most failures end in
 * relaunchKiv.
 */
#include "autoupdater/mac/KivAutoupdater/aupromptmanager.h"

#include <cstdlib>
#include <stdexcept>

#include "autoupdater/mac/KivAutoupdater/ausettings.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/kqaupreferences.h"

namespace kiv::au {

namespace dispatch = kiv::platform::dispatch;
using kiv::ipc::KQNotificationRetry;
using kiv::ipc::KQNotificationRetryManager;

// Shortens the three waits, never lengthens them: "0.5" halves each, while the numbers of posts
// stay as they are.
AUPromptTiming AUPromptTiming::fromEnvironment() {
  AUPromptTiming timing;
  const char* text = std::getenv("KIV_AU_TIME_SCALE");
  if (text == nullptr) {
    return timing;
  }
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  // Refuses empty text, trailing characters as in "0.5s", and values outside (0, 1]. The range is
  // written as a negation so that NaN, which fails every comparison, is refused too.
  if (end == text || *end != '\0' || !(scale > 0.0 && scale <= 1.0)) {
    LUM_LOG_WARNING << "Ignoring KIV_AU_TIME_SCALE " << text;
    return timing;
  }
  timing.updateAvailableWaitSeconds *= scale;
  timing.launchWaitSeconds *= scale;
  timing.quitWaitTimeout *= scale;
  LUM_LOG_INFO << "Prompt waits scaled by " << scale;
  return timing;
}

// The defaults and the run loop are required, and null throws. The notification manager is
// borrowed and may be null, in which case notifications() makes one; without a metrics helper the
// track tag is "NA".
AUPromptManager::AUPromptManager(const MetricsHelper* metricsHelper,
                                 std::shared_ptr<kp::UserDefaults> userDefaults,
                                 std::shared_ptr<dispatch::RunLoop> loop,
                                 KQNotificationRetryManager* notificationManager, AUPromptTiming timing)
    : metricsHelper_(metricsHelper),
      userDefaults_(userDefaults ? std::move(userDefaults) : throw std::invalid_argument("InvalidArgument")),
      loop_(loop ? std::move(loop) : throw std::invalid_argument("InvalidArgument")),
      notificationManager_(notificationManager),
      timing_(timing) {}

// Pending callbacks hold a weak reference to this flag beside a raw `this`. They find it false or
// gone and return before they touch the object.
AUPromptManager::~AUPromptManager() {
  *alive_ = false;
  waiter_.reset();
}

// Made on first use and then kept. notificationManager_ points either to the caller's manager,
// which is not owned, or to the one held in ownNotificationManager_.
KQNotificationRetryManager& AUPromptManager::notifications() {
  if (notificationManager_ == nullptr) {
    // The answers come from the user's programs, not from root like the updater itself.
    ownNotificationManager_ = std::make_unique<KQNotificationRetryManager>(KQNotificationRetry::Context{
        &kp::distnotify::Center::defaultCenter(), loop_, [](uid_t uid) { return isConsoleUser(uid); }});
    notificationManager_ = ownNotificationManager_.get();
  }
  return *notificationManager_;
}

// RecordMetric cuts __FILE__ down to the file's name, which becomes the metric's module.
void AUPromptManager::record(const std::string& name, const std::optional<MetricsDict>& keyValues) {
  Metrics::RecordMetric(name, __FILE__, keyValues, std::nullopt, metricsHelper_);
}

// Looks at the version alone, so true does not promise that cachedUpgradeInfo finds an update: the
// URL is stored apart and may be missing.
bool AUPromptManager::cachedUpdateAvailable() {
  const auto version = AUPreferencesHelper::getUpdateVersion();
  LUM_LOG_INFO << "Cached version: " << version.value_or("(null)");
  return version.has_value();
}

// Joins two stores: version and critical flag from AUPreferencesHelper, the URL from
// userDefaults_. Null unless both version and URL are there.
std::shared_ptr<KIVUpgradeInfo> AUPromptManager::cachedUpgradeInfo() {
  const auto version = AUPreferencesHelper::getUpdateVersion();
  if (!version) {
    LUM_LOG_INFO << "[AUPromptManager cachedUpgradeInfo:] - nil version";
    return nullptr;
  }
  const auto url = userDefaults_->string(kUserDefaultsCachedURL);
  if (!url) {
    LUM_LOG_INFO << "[AUPromptManager cachedUpgradeInfo:] - nil url";
    return nullptr;
  }
  auto info = std::make_shared<KIVUpgradeInfo>(*version, *url);
  info->required = AUPreferencesHelper::getUpdateIsCritical();
  return info;
}

// Has to run before any step that can reach checkUpgradeInfoAndAcceptUpdate, which knows the
// update only through what is stored here.
void AUPromptManager::savePromptState(const KIVUpgradeInfo& update) {
  LUM_LOG_INFO << "[AUPromptManager savePromptState:] - saving prompt state: " << update.description();
  userDefaults_->set(kUserDefaultsCachedURL, kp::Value(update.downloadURL()));
  AUPreferencesHelper::storeUpdateInfo(update.versionString(), update.required);
}

// Leaves AUPreferencesHelper's record alone, which handleClearUpdateInfoRequest clears. Removing
// the URL is enough to make cachedUpgradeInfo return null.
void AUPromptManager::clearUpdatePromptState() {
  LUM_LOG_INFO << "[AUPromptManager clearUpdatePromptState] - clearing prompt state";
  userDefaults_->remove(kUserDefaultsCachedURL);
  userDefaults_->remove(kUserDefaultsLegacyCachedVersion);
  userDefaults_->remove(kUserDefaultsLegacyCachedIsReq);
}

// Describes the saved update, not one passed in. "status" tells whether it is critical, and
// missing values are sent as empty strings.
MetricsDict AUPromptManager::dictionaryForTimeoutMetricOnApp(const std::string& name) {
  return {{"url", userDefaults_->string(kUserDefaultsCachedURL).value_or("")},
          {"client_ver", AUPreferencesHelper::getUpdateVersion().value_or("")},
          {"status", AUPreferencesHelper::getUpdateIsCritical() ? "true" : "false"},
          {"name", name}};
}

void AUPromptManager::promptForUpdate(std::shared_ptr<KIVUpgradeInfo> update) {
  if (!update) {
    return;
  }
  LUM_LOG_INFO << "[AUPromptManager beginPromptForUpdate] - sending notification "
               << AUPromptUpdateAvailableNotification << " for version " << update->versionString();
  savePromptState(*update);
  std::weak_ptr<bool> alive = alive_;
  notifications().postNotificationName(
      AUPromptUpdateAvailableNotification,
      kp::Dict{{AUPromptParamVersion, kp::Value(update->versionString())},
               {AUPromptParamCriticalUpdate, kp::Value(update->required)}},
      true, AUPromptUpdateAvailableReceivedNotification,
      [this, alive](const std::shared_ptr<KQNotificationRetry>& retry, bool timedOut,
                    const std::optional<kp::distnotify::Notification>& notification) {
        const auto living = alive.lock();
        if (!living || !*living) {
          return;
        }
        // An answer is only logged; the update goes on when handleUpdateOnQuitRequest is called. A
        // time-out skips processRetryHandler, so it is recorded under its own metric name and not
        // as "NotifTimedOut".
        if (!timedOut) {
          processRetryHandler(retry, timedOut, notification);
          return;
        }
        LUM_LOG_INFO << "Timeout reached: No response for update notification";
        record("UpdateWhenKivUIUpdateResponseTimedOut", MetricsDict{{"item_name", retry->name()}});
        stopKivProcesses();
      },
      timing_.updateAvailableWaitSeconds, timing_.updateAvailablePosts);
}

void AUPromptManager::updateWithoutPrompting(std::shared_ptr<KIVUpgradeInfo> update) {
  if (!update) {
    return;
  }
  LUM_LOG_INFO << "[AUPromptManager updateWithoutPrompting] - version " << update->versionString();
  savePromptState(*update);
  // -1 means that no such program runs. If either one does, nothing is stopped or relaunched, and
  // the update stays saved.
  if (getKivEnginePid() == -1 && getKivTarnelPid() == -1) {
    checkUpgradeInfoAndAcceptUpdate();
    return;
  }
  LUM_LOG_INFO
      << "[AUPromptManager updateWithoutPrompting] - Kiv processes still running, can't proceed with "
         "the update.";
  record("KivProcessRunningDuringUpdateWithoutPrompt", dictionaryForTimeoutMetricOnApp("Kiv"));
}

void AUPromptManager::processRetryHandler(const std::shared_ptr<KQNotificationRetry>& retry, bool timedOut,
                                          const std::optional<kp::distnotify::Notification>&) {
  const std::string name = retry ? retry->name() : std::string("(null)");
  if (!timedOut) {
    LUM_LOG_INFO << name << " response received";
    return;
  }
  record("NotifTimedOut", MetricsDict{{"item_name", name}});
  LUM_LOG_ERROR << name << " response timed out";
}

// Starts no program itself: it asks for the launch by notification, and a missing answer is
// recorded and logged but not followed by another attempt beyond the posts configured.
void AUPromptManager::relaunchKiv() {
  LUM_LOG_INFO << "[AUPromptManager relaunchKiv] - sending notification for launching Kiv";
  std::weak_ptr<bool> alive = alive_;
  notifications().postNotificationName(
      AUPromptLaunchKivNotification, std::nullopt, true, AUPromptLaunchKivReceivedNotification,
      [this, alive](const std::shared_ptr<KQNotificationRetry>& retry, bool timedOut,
                    const std::optional<kp::distnotify::Notification>& notification) {
        const auto living = alive.lock();
        if (living && *living) {
          processRetryHandler(retry, timedOut, notification);
        }
      },
      timing_.launchWaitSeconds, timing_.launchPosts);
}

void AUPromptManager::handleUpdateOnQuitRequest() {
  LUM_LOG_INFO
      << "[AUPromptManager handleUpdateOnQuitRequest] - UI is ready for update and wants us to relaunch "
         "it";
  // Stored even when a chain is already active, so a repeated request still refreshes the flag.
  AUPreferencesHelper::setIsKivUIRunning(true);
  if (quitChainActive_) {
    // One chain at a time: a second one would install the same package twice.
    LUM_LOG_INFO << "[AUPromptManager handleUpdateOnQuitRequest] - already waiting for the programs to quit";
    return;
  }
  startWaitForUIToQuit();
}

void AUPromptManager::handleClearUpdateInfoRequest() {
  LUM_LOG_INFO << "[AUPromptManager handleClearUpdateInfoRequest] - clearing update info";
  AUPreferencesHelper::clearUpdateInfo();
}

void AUPromptManager::handleExpectSilentUpdateRequest() {
  LUM_LOG_INFO << "[AUPromptManager handleExpectSilentUpdateRequest] - marking the next update as silent";
  AUPreferencesHelper::setIsSilentUpdate(true);
}

void AUPromptManager::handleClearIsKivUIRunningRequest() {
  LUM_LOG_INFO << "[AUPromptManager handleClearIsKivUIRunningRequest] - clearing IsKivUIRunning";
  AUPreferencesHelper::clearIsKivUIRunning();
}

// One link of the quit chain: waits for `pid` and calls `next` once it has ended.
// `timedOutMessage` is captured as a bare pointer and must outlive the wait, as the callers'
// literals do; `step` and `appName` are copied. The pid is not checked here, and the look-ups give
// -1 for a program that is not running.
void AUPromptManager::startWait(const char* step, pid_t pid, const char* timedOutMessage, const char* appName,
                                void (AUPromptManager::*next)()) {
  quitChainActive_ = true;
  std::weak_ptr<bool> alive = alive_;
  const std::string prefix = std::string("[AUPromptManager ") + step + "]";
  const std::string application = appName;
  auto waiter = AUWaitForProcess::make(
      loop_, pid,
      [this, alive, prefix, timedOutMessage, application, next](bool ended) {
        const auto living = alive.lock();
        if (!living || !*living) {
          return;
        }
        // Must come before `next`, which stores the following step's waiter in the same member; a
        // later reset would drop that one.
        waiter_.reset();
        if (ended) {
          (this->*next)();
          return;
        }
        LUM_LOG_ERROR << prefix << " - " << timedOutMessage;
        record("UpdateAppShutdownTimeout", dictionaryForTimeoutMetricOnApp(application));
        // Ends the chain before the relaunch, so that a new quit request can start over.
        endQuitChain();
        // The menu-bar application has quit for this update, which does not happen now.
        if (application != "Kiv UI.app") {
          relaunchKiv();
        }
      },
      timing_.quitWaitTimeout);
  // Without this reset of the chain, every later quit request would be turned away as already
  // waiting.
  if (!waiter) {
    LUM_LOG_ERROR << prefix << " - failed to allocate a waiter";
    endQuitChain();
    return;
  }
  // Stored before the wait begins, so that the callback's reset meets this waiter even if it runs
  // at once.
  waiter_ = waiter;
  waiter->wait();
}

void AUPromptManager::endQuitChain() {
  quitChainActive_ = false;
  waiter_.reset();
}

// The name "Kiv UI.app" must match the comparison in startWait, which decides about the relaunch.
// Where the application has no embedded UI, getKivUIPid gives the main program, and this step and
// the next wait for the same one.
void AUPromptManager::startWaitForUIToQuit() {
  LUM_LOG_INFO << "[AUPromptManager startWaitForUIToQuit] - waiting for UI to quit";
  startWait("startWaitForUIToQuit", getKivUIPid(), "timed out waiting for UI to quit", "Kiv UI.app",
            &AUPromptManager::startWaitForKivToQuit);
}

// Each step looks up its pid only when it begins, so a program that has quit or restarted during
// the step before is seen as it is now.
void AUPromptManager::startWaitForKivToQuit() {
  LUM_LOG_INFO << "[AUPromptManager startWaitForKivToQuit] - waiting for Kiv to quit";
  startWait("startWaitForKivToQuit", getKivEnginePid(), "timed out waiting for Kiv to quit", "Kiv.app",
            &AUPromptManager::startWaitForTarnelToQuit);
}

// The last wait; its end leads to the installation.
void AUPromptManager::startWaitForTarnelToQuit() {
  LUM_LOG_INFO << "[AUPromptManager startWaitForTarnelToQuit] - waiting for tarnel to quit";
  startWait("startWaitForTarnelToQuit", getKivTarnelPid(), "timed out waiting for tarnel to quit", "Tarnel",
            &AUPromptManager::checkUpgradeInfoAndAcceptUpdate);
}

// Also reached without a chain, from updateWithoutPrompting and stopKivProcesses. Ending the chain
// first drops a waiter that may still be pending, so it cannot lead here a second time.
void AUPromptManager::checkUpgradeInfoAndAcceptUpdate() {
  endQuitChain();
  const auto info = cachedUpgradeInfo();
  if (info && updateDelegate != nullptr) {
    updateDelegate->userAcceptedUpdate(info);
    return;
  }
  LUM_LOG_ERROR << "[AUPromptManager checkUpgradeInfoAndAcceptUpdate] - Upgrade info unavailable. Cancelling "
                   "autoupdate and relaunching Kiv";
  relaunchKiv();
}

void AUPromptManager::stopKivProcesses() {
  // A program that is not running counts as stopped. The first failure ends the row: if the engine
  // resists, tarnel gets no signal, and the relaunch brings back a UI already stopped.
  if (stopKivUIProcess() && stopKivEngineProcess() && stopKivTarnelProcess()) {
    checkUpgradeInfoAndAcceptUpdate();
    return;
  }
  LUM_LOG_INFO
      << "[AUPromptManager stopKivProcesses] - Failed to stop all Kiv processes. Cancelling autoupdate "
         "and relaunching Kiv";
  relaunchKiv();
}

}  // namespace kiv::au
