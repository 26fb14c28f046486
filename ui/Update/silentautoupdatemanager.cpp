/*
 * Runs a repeating attempt to quit for a pending update and keeps the state that switches such
 * attempts off after a failed install. An attempt goes from the timer through the busy checks to a
 * quit request, and what happens next depends on the auto-updater's reply, which arrives in a
 * callback. The decisions sit in the manager, while the effects outside it, apart from the
 * preferences it reads and writes, go through the virtual routes object, so a test can replace
 * them. The default routes hold the application context weakly and look it up again on each call
 * that needs it. Timer tasks and the reply callback capture a bare `this`, so the manager has to
 * outlive both.
 */
#include "ui/Update/silentautoupdatemanager.h"

#include <chrono>
#include <cmath>

#include "platform/foundation/notificationcenter.h"
#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"
#include "shared/mac/kqversionnumber.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/metrics.h"
#include "ui/Notifications/notificationmanager.h"
#include "ui/Update/appupdatemanager.h"
#include "ui/Update/auipchandler.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

const char* trueOrFalse(bool value) {
  return value ? "true" : "false";
}

// The number under `key` when it has one: an integer, a real or a decimal text.
std::optional<double> numberAt(const kp::UserDefaults& defaults, const char* key) {
  // A missing key gives no value, so the caller can use its own default. A key that is present but
  // unusable gives 0.0 instead, which the caller takes as a real setting.
  const auto value = defaults.object(key);
  if (!value) {
    return std::nullopt;
  }
  if (const auto* n = value->get<std::int64_t>()) {
    return static_cast<double>(*n);
  }
  if (const auto* d = value->get<double>()) {
    return *d;
  }
  if (const auto* b = value->get<bool>()) {
    return *b ? 1.0 : 0.0;
  }
  if (const auto* text = value->get<std::string>()) {
    try {
      // stoll reads the leading whole number and drops the rest, so "12.7" gives 12. Text without
      // a leading number, or one too large for the type, throws and ends as 0.0.
      return static_cast<double>(std::stoll(*text));
    } catch (const std::exception&) {
      return 0.0;
    }
  }
  return 0.0;
}

}  // namespace

bool SilentAutoUpdateRoutes::hasActiveOnDemandDownloads() {
  const auto delegate = context_.lock();
  return delegate && delegate->hasActiveOnDemandDownloads();
}

bool SilentAutoUpdateRoutes::hasOpenIWorkSessions() {
  const auto delegate = context_.lock();
  return delegate && delegate->hasOpenIWorkSessions();
}

// Just a loginStatus of 1 counts as logged out. Any other value, or a context that is gone, gives
// false, so running downloads and open sessions still hold the quit back.
bool SilentAutoUpdateRoutes::isUserLoggedOut() {
  const auto delegate = context_.lock();
  return delegate && delegate->loginStatus == 1;
}

// When the context or its handler object is missing, the callback is not run at all. The attempt
// then ends without a quit, and a repeating timer already running stays in place for the next try.
void SilentAutoUpdateRoutes::notifyQuitForUpdate(std::function<void(bool failed)> handler) {
  const auto delegate = context_.lock();
  if (delegate && delegate->auIPCHandler()) {
    delegate->auIPCHandler()->notifyQuitForUpdate(std::move(handler));
  }
}

void SilentAutoUpdateRoutes::notifyUpdateAvailableReceived() {
  const auto delegate = context_.lock();
  if (delegate && delegate->auIPCHandler()) {
    delegate->auIPCHandler()->notifyUpdateAvailableReceived();
  }
}

void SilentAutoUpdateRoutes::notifyExpectSilentUpdate() {
  const auto delegate = context_.lock();
  if (delegate && delegate->auIPCHandler()) {
    delegate->auIPCHandler()->notifyExpectSilentUpdate();
  }
}

void SilentAutoUpdateRoutes::displaySilentUpdatePending() {
  const auto delegate = context_.lock();
  if (delegate && delegate->notificationManager()) {
    delegate->notificationManager()->displaySilentUpdatePending(false);
  }
}

bool SilentAutoUpdateRoutes::disconnectFromEngineAndQuit() {
  const auto delegate = context_.lock();
  return delegate && delegate->disconnectFromEngineAndQuit(0);
}

void SilentAutoUpdateRoutes::clearUpdateIsExpected() {
  const auto delegate = context_.lock();
  if (delegate && delegate->appUpdateManager()) {
    delegate->appUpdateManager()->clearUpdateIsExpected();
  }
}

void SilentAutoUpdateRoutes::postUpdateIsAvailable() {
  kp::NotificationCenter::defaultCenter().post(AUIPCHandler::updateIsAvailable);
}

void SilentAutoUpdateRoutes::sendUnableToQuitMetric(const std::string& reason) {
  Metrics::send(context_, Metrics::MetricName::unableToQuitForSilentAU,
                {{Metrics::MetricParam::tag_reason, reason}}, 1);
}

// Reads the steady clock, so setting the wall clock forward or back does not move the value.
double SilentAutoUpdateRoutes::uptimeSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

SilentAutoUpdateRoutes::TimerId SilentAutoUpdateRoutes::scheduleTimer(double seconds, bool repeating,
                                                                      std::function<void()> task) {
  // The cast to clock ticks cuts off any fraction of a tick; the shortest retry interval, 0.001
  // seconds, still comes through as a millisecond.
  return kpui::Application::shared().mainLoop().addTimer(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)),
      repeating, std::move(task));
}

void SilentAutoUpdateRoutes::invalidateTimer(TimerId timer) {
  kpui::Application::shared().mainLoop().removeSource(timer);
}

std::shared_ptr<SilentAutoUpdateManager>& SilentAutoUpdateManager::shared() {
  // The pointer starts out null and is returned by reference, which is how start-up puts the
  // manager in place.
  static auto* manager =
      new std::shared_ptr<SilentAutoUpdateManager>;  // never destroyed: timers may fire late
  return *manager;
}

SilentAutoUpdateManager::SilentAutoUpdateManager(std::shared_ptr<kp::UserDefaults> userDefaults,
                                                 std::shared_ptr<SilentAutoUpdateRoutes> routes)
    : userDefaults_(std::move(userDefaults)), routes_(std::move(routes)) {}

std::int64_t SilentAutoUpdateManager::getSilentAUMaxRetries() {
  if (const auto value = userDefaults_ ? numberAt(*userDefaults_, "SilentAUMaxRetries") : std::nullopt) {
    // A fraction is cut off, and the result is not clamped. With 0 or a negative number the first
    // attempt is already over the limit and forces the quit.
    const auto retries = static_cast<std::int64_t>(*value);
    LUM_LOG_INFO << "silentAUMaxRetries is " << retries;
    return retries;
  }
  return maxRetries;
}

double SilentAutoUpdateManager::getTimeBetweenRetries() {
  if (const auto value =
          userDefaults_ ? numberAt(*userDefaults_, "TimeBetweenSilentAURetries") : std::nullopt) {
    // Whole seconds are kept, so a setting of 0.5 becomes 0 and is then raised to the minimum
    // below.
    const auto seconds = static_cast<std::int64_t>(*value);
    LUM_LOG_INFO << "timeBetweenSilentAURetries is " << seconds << " seconds";
    // A timer needs a positive interval: a value of none or less means as soon as possible.
    return std::max<double>(static_cast<double>(seconds), 0.001);
  }
  return timeBetweenRetries;
}

bool SilentAutoUpdateManager::hasActiveOnDemandDownloads() {
  const bool answer = routes_->hasActiveOnDemandDownloads();
  LUM_LOG_INFO << "hasActiveOnDemandDownloads is " << trueOrFalse(answer);
  return answer;
}

bool SilentAutoUpdateManager::hasOpenIWorkSessions() {
  const bool answer = routes_->hasOpenIWorkSessions();
  LUM_LOG_INFO << "hasOpenIWorkSessions is " << trueOrFalse(answer);
  return answer;
}

bool SilentAutoUpdateManager::isUserLoggedOut() {
  const bool answer = routes_->isUserLoggedOut();
  LUM_LOG_INFO << "isUserLoggedOut is " << trueOrFalse(answer);
  return answer;
}

void SilentAutoUpdateManager::startSilentAutoUpdateChecker() {
  // A repeated announcement must not add a second timer or count as an extra attempt.
  if (silentAutoUpdateTimerIsActive) {
    return;
  }
  LUM_LOG_INFO << "Start the silentAutoUpdateTimer";
  // The first attempt is made at once, not after a full interval.
  attemptSilentAutoUpdate();
  // The interval is read here once, so a changed preference takes effect at the next start of the
  // checker. The retry limit, in contrast, is read again at every attempt.
  silentAutoUpdateTimer =
      routes_->scheduleTimer(getTimeBetweenRetries(), true, [this] { attemptSilentAutoUpdate(); });
  silentAutoUpdateTimerIsActive = true;
}

void SilentAutoUpdateManager::attemptSilentAutoUpdate() {
  // Counting comes before the comparison. With a limit of 24, attempts 1 to 24 look for a quiet
  // moment and attempt 25 forces the quit.
  ++consecutiveRetriesCount;
  const std::int64_t max = getSilentAUMaxRetries();
  if (max < consecutiveRetriesCount) {
    LUM_LOG_INFO << "Forcing silent update after trying " << max << " times";
    // A forced quit returns before the busy checks, so it sends neither the acknowledgement nor a
    // metric.
    quitForSilentAutoUpdate();
    return;
  }
  // Both questions are asked before deciding, so the metric can name both reasons when both apply.
  const bool downloads = hasActiveOnDemandDownloads();
  const bool iWork = hasOpenIWorkSessions();
  // The acknowledgement goes out even if this attempt is then put off, since it reports receipt of
  // the announcement and not the install. The flag keeps later attempts from repeating it.
  if (!didAckUpdateAvailableAckNotification) {
    postUpdateAvailableAckNotification();
    didAckUpdateAvailableAckNotification = true;
  }
  // The login state is asked for just when something is running; being logged out overrides both
  // reasons to wait.
  if ((downloads || iWork) && !isUserLoggedOut()) {
    std::string reason;
    if (downloads) {
      reason = "hasActiveOnDemandDownloads";
    }
    if (iWork) {
      // The separator is added when downloads came first, giving "hasActiveOnDemandDownloads ;
      // hasOpenIWorkSessions"; sessions alone give the bare name.
      reason += reason.empty() ? "hasOpenIWorkSessions" : " ; hasOpenIWorkSessions";
    }
    LUM_LOG_INFO
        << "Unable to quit for a silent update due to active ON_DEMAND downloads or open iWork sessions";
    sendMetricUnableToQuitForSilentAU(reason);
    return;
  }
  quitForSilentAutoUpdate();
}

void SilentAutoUpdateManager::quitForSilentAutoUpdate() {
  LUM_LOG_INFO << "Quitting for silent update";
  // Nothing is stopped or marked until the auto-updater has answered, because quitting without its
  // agreement would close the application with no install to follow.
  routes_->notifyQuitForUpdate([this](bool failed) {
    LUM_LOG_INFO << (failed ? "Didn't receive" : "Received") << " a timely updateOnQuit reply from AU";
    if (failed) {
      // The timer is left alone here, so a running schedule tries again at its next tick while the
      // windows offer the update.
      routes_->clearUpdateIsExpected();
      routes_->postUpdateIsAvailable();
      return;
    }
    // The timer goes first so that no further attempt starts during the quit. The marks are then
    // written before the quit request, because the next launch depends on them to judge how the
    // update went.
    stopSilentAutoUpdateChecker();
    routes_->displaySilentUpdatePending();
    setUpdatePrefsAndQuitForSilentAU();
    if (!routes_->disconnectFromEngineAndQuit()) {
      LUM_LOG_ERROR
          << "Error quitting application to silent update: the quit request to the sync application failed";
    }
  });
}

// Despite its name this does not quit; the caller does that afterwards. It leaves the marks for
// the next launch and tells the auto-updater what to expect. Without a preferences store, just the
// message is sent.
void SilentAutoUpdateManager::setUpdatePrefsAndQuitForSilentAU() {
  LUM_LOG_INFO
      << "Set ExpectingToUpdate and TimeAtQuitForSilentUpdate keys, and notify AU to expect a silent "
         "update.";
  if (userDefaults_) {
    userDefaults_->set("AutoUpdateExpected", kp::Value(true));
    userDefaults_->set("SilentAutoUpdateExpected", kp::Value(true));
  }
  routes_->notifyExpectSilentUpdate();
  if (userDefaults_) {
    // This is a reading of the monotonic clock and not a time of day, so it can be compared just
    // with another reading of that clock.
    userDefaults_->set("TimeAtQuitForSilentUpdate", kp::Value(routes_->uptimeSeconds()));
  }
}

// May be called when no timer is running; the flag is cleared either way, so the checker can be
// started again.
void SilentAutoUpdateManager::stopSilentAutoUpdateChecker() {
  if (silentAutoUpdateTimer) {
    routes_->invalidateTimer(*silentAutoUpdateTimer);
    silentAutoUpdateTimer.reset();
  }
  silentAutoUpdateTimerIsActive = false;
}

bool SilentAutoUpdateManager::isNewUpdateVersion(const std::string& newVersionString) {
  // With no failed version on record there is nothing to compare against, and the answer is false
  // whatever the new version is.
  if (silentAULastFailedVersion.empty()) {
    LUM_LOG_ERROR << "silentAULastFailedVersion was never set";
    return false;
  }
  // The new version has to be strictly higher: after a failure of 3.2.0, another 3.2.0 gives false
  // and 3.2.1 gives true.
  return KQVersionNumber(silentAULastFailedVersion).compare(KQVersionNumber(newVersionString)) < 0;
}

void SilentAutoUpdateManager::ifNewUpdateVersionEnableSilentAU(const std::string& newVersionString) {
  // This comparison has to come before the reset below, which erases the failed version it relies
  // on.
  if (!isNewUpdateVersion(newVersionString)) {
    LUM_LOG_INFO << "Update version has not changed. Silent AU will remain disabled.";
    return;
  }
  LUM_LOG_INFO << "A newer version has become available, re-enabling the silent au";
  enableSilentAU();
  resetConsecutiveSilentAUFailuresAndLastFailedVersion();
  // The day's wait has no purpose once the newer version has lifted the block, so its timer is
  // removed before attempts resume.
  stopWaitAfterFailedSilentUpdateTimer();
  startSilentAutoUpdateChecker();
}

void SilentAutoUpdateManager::enableSilentAU() {
  LUM_LOG_INFO << "Re-enabling the silent au";
  silentAUDisabledDueToUpdateFailure = false;
}

void SilentAutoUpdateManager::resetConsecutiveSilentAUFailuresAndLastFailedVersion() {
  if (userDefaults_) {
    userDefaults_->remove("ConsecutiveSilentAUFailures");
  }
  // An empty string stands for no failure on record, so isNewUpdateVersion answers false until
  // another failure is stored.
  silentAULastFailedVersion.clear();
}

// Records the failure and nothing more. The caller decides whether to start the day-long wait as
// well; without it, the block stays until something calls enableSilentAU.
void SilentAutoUpdateManager::setLastFailedVersionAndDisabledDueToUpdateFailure(
    const std::string& failedVersionString) {
  silentAUDisabledDueToUpdateFailure = true;
  silentAULastFailedVersion = failedVersionString;
}

void SilentAutoUpdateManager::stopWaitAfterFailedSilentUpdateTimer() {
  if (waitAfterFailedSilentUpdateTimer) {
    routes_->invalidateTimer(*waitAfterFailedSilentUpdateTimer);
    waitAfterFailedSilentUpdateTimer.reset();
  }
}

void SilentAutoUpdateManager::startWaitAfterFailedSilentUpdateTimer() {
  LUM_LOG_INFO << "Start the waitAfterFailedSilentUpdateTimer";
  // Restarting replaces an earlier wait, so two timers never run side by side and the full day
  // counts from the latest call.
  stopWaitAfterFailedSilentUpdateTimer();
  waitAfterFailedSilentUpdateTimer =
      routes_->scheduleTimer(kWaitAfterFailedSilentUpdateSeconds, false, [this] {
        // A one-shot timer is finished once it fires, so its id is forgotten to keep a later stop
        // from invalidating it. The failed version stays on record, and attempts are not started
        // from here.
        waitAfterFailedSilentUpdateTimer.reset();
        enableSilentAU();
      });
}

void SilentAutoUpdateManager::sendMetricUnableToQuitForSilentAU(const std::string& metricKeyValuePairs) {
  routes_->sendUnableToQuitMetric(metricKeyValuePairs);
}

void SilentAutoUpdateManager::postUpdateAvailableAckNotification() {
  routes_->notifyUpdateAvailableReceived();
}

}  // namespace kiv::ui
