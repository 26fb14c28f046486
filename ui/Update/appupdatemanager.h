// What the menu-bar application does about a pending update at launch and when the user approves
// one: at launch it finds out whether the last quit for an update worked, reports success or
// failure, and may hand the pending update to the auto-updater at once instead of starting; on
// approval it asks the auto-updater to install on quit and, once acknowledged, quits with the sync
// application, or else shows the update-failed dialog. It also answers whether an update is
// available. Main thread, unless said.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/defaults/userdefaults.h"

namespace kiv::ui {

class AppContext;
class SilentAutoUpdateManager;

// What the launch check and the approval reach beyond themselves; the defaults serve the
// application of `context` (without one, the update link is missing and the quit not sent).
class AppUpdateRoutes {
 public:
  explicit AppUpdateRoutes(std::weak_ptr<AppContext> context = {}) : context_(std::move(context)) {}
  virtual ~AppUpdateRoutes() = default;
  // The main bundle's "CFBundleShortVersionString".
  virtual std::optional<std::string> currentVersionString();
  // The update-notification handler's install-on-quit request; the handler gets whether it
  // failed, on the main thread.
  virtual void notifyQuitForUpdate(std::function<void(bool failed)> handler);
  virtual void postClearUpdateInfoNotification();
  virtual void setDisplayUpdateSuccess();
  virtual void sendMetricForSilentAutoUpdateDuration();
  // The update-failed dialog for the version, before quitting or after a restart.
  virtual void showUpdateFailedDialog(const std::string& version, bool afterRestart);
  // Asks the sync application to quit with the plain reason; false when the call failed.
  virtual bool disconnectFromEngineAndQuit();
  virtual void postUpdateIsAvailable();
  virtual void runOnMain(std::function<void()> task);
  // On a thread that may block (the global queue).
  virtual void runInBackground(std::function<void()> task);

 private:
  const std::weak_ptr<AppContext> context_;
};

class AppUpdateManager {
 public:
  // How long the launch waits for the auto-updater's acknowledgement.
  static constexpr double kUpdateAtLaunchWaitSeconds = 10.0;

  // The application's one manager, which its start-up makes and hands to what uses it; null
  // before. Read only where the application is put together.
  static std::shared_ptr<AppUpdateManager>& shared();
  // `silent` outlives the manager.
  AppUpdateManager(std::shared_ptr<kp::UserDefaults> userDefaults, std::shared_ptr<AppUpdateRoutes> routes,
                   SilentAutoUpdateManager& silent);

  // The rest of the start-up is `handler`, called exactly once: with true only when the auto-updater
  // acknowledged installing the pending update now.
  void checkForUpdateAtLaunch(std::function<void(bool quitForUpdate)> handler);
  // The user chose to update; `responseHandler` gets (whether the auto-updater failed to
  // acknowledge, the pending version) and answers whether to show the update-failed dialog.
  void quitForUserApprovedUpdate(
      std::function<bool(bool failed, const std::optional<std::string>& version)> responseHandler);

  // Whether a pending version exists and is newer than the running one. Any thread.
  bool updateIsAvailable();
  std::optional<std::string> availableUpdateVersion();
  bool updateIsCritical();
  std::optional<std::string> currentVersionString();

  bool shouldUpdate();
  bool updateOnLaunchIsEnabled();
  bool updateIsExpected();
  bool silentUpdateIsExpected();
  void clearUpdateIsExpected();
  void quittingForUpdate();
  void processFailedSilentUpdate(const std::string& failedVersionString);
  bool shouldStartWaitAfterFailedSilentUpdateTimer();
  void postUpdateFailedDialog(const std::string& updateVersionString);

 private:
  void processAvailableUpdateAtLaunch(const std::string& version, std::function<void(bool)> handler);

  std::shared_ptr<kp::UserDefaults> userDefaults_;
  std::shared_ptr<AppUpdateRoutes> routes_;
  SilentAutoUpdateManager& silent_;
};

}  // namespace kiv::ui
