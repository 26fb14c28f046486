// The silent install of an announced update: once an hour the application looks for a moment when
// quitting cuts nothing off (no on-demand download running, no iWork session open, or the user
// signed out) and then quits so that the auto-updater can install; after the allowed number of
// attempts it quits anyway. A silent install that failed switches this off for a day, and after
// repeated failures until a newer version is announced. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/defaults/userdefaults.h"

namespace kiv::ui {

class AppContext;

// What the schedule reaches beyond itself; the defaults serve the application of `context` (its
// link, its update managers, the notification manager) and the main run loop.
class SilentAutoUpdateRoutes {
 public:
  using TimerId = std::uint64_t;
  explicit SilentAutoUpdateRoutes(std::weak_ptr<AppContext> context = {}) : context_(std::move(context)) {}
  virtual ~SilentAutoUpdateRoutes() = default;
  // The sync application's answers; true when asking fails.
  virtual bool hasActiveOnDemandDownloads();
  virtual bool hasOpenIWorkSessions();
  virtual bool isUserLoggedOut();
  // The install-on-quit request; the handler gets whether it failed, on the main thread.
  virtual void notifyQuitForUpdate(std::function<void(bool failed)> handler);
  virtual void notifyUpdateAvailableReceived();
  virtual void notifyExpectSilentUpdate();
  virtual void displaySilentUpdatePending();
  // Asks the sync application to quit with the plain reason; false when the call failed.
  virtual bool disconnectFromEngineAndQuit();
  virtual void clearUpdateIsExpected();
  // Tells the windows that the update is still on offer.
  virtual void postUpdateIsAvailable();
  virtual void sendUnableToQuitMetric(const std::string& reason);
  // The host's monotonic uptime in seconds.
  virtual double uptimeSeconds();
  virtual TimerId scheduleTimer(double seconds, bool repeating, std::function<void()> task);
  virtual void invalidateTimer(TimerId timer);

 private:
  const std::weak_ptr<AppContext> context_;
};

class SilentAutoUpdateManager {
 public:
  static constexpr std::int64_t kDefaultMaxRetries = 24;
  static constexpr double kDefaultTimeBetweenRetries = 3600.0;
  static constexpr double kWaitAfterFailedSilentUpdateSeconds = 86400.0;

  // The application's one schedule, which its start-up makes and hands to what uses it; null
  // before. Read only where the application is put together.
  static std::shared_ptr<SilentAutoUpdateManager>& shared();
  SilentAutoUpdateManager(std::shared_ptr<kp::UserDefaults> userDefaults,
                          std::shared_ptr<SilentAutoUpdateRoutes> routes);

  void startSilentAutoUpdateChecker();
  void attemptSilentAutoUpdate();
  void ifNewUpdateVersionEnableSilentAU(const std::string& newVersionString);
  bool isNewUpdateVersion(const std::string& newVersionString);
  void enableSilentAU();
  void startWaitAfterFailedSilentUpdateTimer();
  void stopWaitAfterFailedSilentUpdateTimer();
  void resetConsecutiveSilentAUFailuresAndLastFailedVersion();
  // Disables the silent update after the failed install of `failedVersionString`.
  void setLastFailedVersionAndDisabledDueToUpdateFailure(const std::string& failedVersionString);

  std::int64_t getSilentAUMaxRetries();
  double getTimeBetweenRetries();
  bool hasActiveOnDemandDownloads();
  bool hasOpenIWorkSessions();
  bool isUserLoggedOut();
  void quitForSilentAutoUpdate();
  void setUpdatePrefsAndQuitForSilentAU();
  void stopSilentAutoUpdateChecker();

  bool silentAUDisabledDueToUpdateFailure = false;
  std::string silentAULastFailedVersion;
  const std::int64_t maxRetries = kDefaultMaxRetries;
  const double timeBetweenRetries = kDefaultTimeBetweenRetries;
  std::int64_t consecutiveRetriesCount = 0;
  bool silentAutoUpdateTimerIsActive = false;
  bool didAckUpdateAvailableAckNotification = false;
  std::optional<SilentAutoUpdateRoutes::TimerId> silentAutoUpdateTimer;
  std::optional<SilentAutoUpdateRoutes::TimerId> waitAfterFailedSilentUpdateTimer;

 private:
  void sendMetricUnableToQuitForSilentAU(const std::string& metricKeyValuePairs);
  void postUpdateAvailableAckNotification();

  std::shared_ptr<kp::UserDefaults> userDefaults_;
  std::shared_ptr<SilentAutoUpdateRoutes> routes_;
};

}  // namespace kiv::ui
