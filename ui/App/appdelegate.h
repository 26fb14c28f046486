// The menu-bar application's root object: decides at launch between the progress-only mode and the
// normal start-up, sets up logging and defaults, links the application with the sync application,
// creates and owns the managers, watches the sync application's process and ends the application
// when that process or the link ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/processexitsource.h"
#include "platform/dispatch/runloop.h"
#include "platform/ui/core/application.h"
#include "ui/App/startupmanagers.h"
#include "ui/AxCenter/axcentermanager.h"
#include "ui/FTUX/ftuxmanager.h"
#include "ui/Feedback/feedbackmanager.h"
#include "ui/HideUnhide/hideunhidemanager.h"
#include "ui/IPC/syncrequesthandler.h"
#include "ui/Model/appcontext.h"
#include "ui/Views/viewcontroller.h"

namespace kiv::ui {

class GearMenuController;
class MenubarController;
class PopoverManager;
class PopoverNotificationManager;
class NotificationManager;
class PromptManager;
class SyncIPC;

// What the progress-only mode's timer carries: seconds of silence (-1: close at once) and the
// heartbeat file.
struct ProgressTimerInfo {
  double timeout = -1;
  std::string file;
};

// Exit statuses of the process.
inline constexpr int kExitConnectionError = 1;
inline constexpr int kExitNoEngineProcessId = 50;
inline constexpr int kExitUiReadyFailed = 51;

// Unless said, everything runs on the main thread.
class AppDelegate : public kiv::platform::ui::ApplicationDelegate,
                    public AppContext,
                    public SyncIPCStatusDelegate,
                    public SyncIPCApplicationDelegate {
 public:
  // Made by create(), which also makes the managers that exist from launch (updates, send logs,
  // onboarding, hide and unhide) with the delegate as their context.
  static std::shared_ptr<AppDelegate> create();
  AppDelegate();
  ~AppDelegate() override;

  // The application's delegate, set when it is made (before the application runs) and readable
  // from any thread without waiting for the main thread; nullptr before. For the assembly only
  // (ui/App): what the delegate makes is handed it, or the role of it that it uses, at
  // construction.
  static std::shared_ptr<AppDelegate> sharedInstance();

  // The login status is the application's value, not the status delegate's call of that name.
  using AppContext::loginStatus;

  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override;

  // The progress-only mode's timer tick; true when it ended the application.
  bool shouldClose(const std::optional<ProgressTimerInfo>& info);
  void connectEngineIPC();
  void finishInit(bool quitForUpdate);
  // Shows the wait window with the text.
  void handleLogoutOrReset(const std::string& message);

  // Logs, shuts the logger down and ends the process with the code; never returns.
  [[noreturn]] void exitWithCode(int code);

  // Asks the sync application to quit (a one-way call); the application ends when the link or the
  // sync application's process does. False, with the reason logged, when the call failed.
  bool disconnectFromEngineAndQuit(std::int32_t reason) override;
  // Shows the update-complete notification once start-up has finished.
  void setDisplayUpdateSuccess() override;
  void resetDisplayUpdateSuccess() override;
  // Keeps the time since the quit for a silent update for the duration metric of finishInit.
  void sendMetricForSilentAutoUpdateDuration() override;
  // The sync application's answers; true (the safe answer) when there is no answer.
  bool hasActiveOnDemandDownloads() override;
  bool hasOpenIWorkSessions() override;
  std::string getKivWebappURL() override;

  // SyncIPCStatusDelegate, on the server's thread: the feature switches are applied on the main
  // thread.
  void updateFeatureFlips(const uiipc::EngineFeatures& features) override;

  // SyncIPCApplicationDelegate: the sync application's calls for the windows and managers
  // (appsynccalls.cpp).
  std::optional<std::string> syncApplicationString(std::int32_t id) override;
  bool isUpdateAvailable() override;
  void openLocalItem(const std::string& sysPath,
                     const std::map<std::string, std::string>& openMetricArgs) override;
  void waitForConfiguredVolumeMounted() override;
  void problemItemsChanged(std::int32_t all, std::int32_t localOnly) override;
  void syncCleanupProgress(const uiipc::SyncCleanupProgress& progress) override;
  void searchInFolder(const ::kiv::ItemInfo& folder) override;
  void showPreferences() override;
  void showDesktopAXCenter(const std::string& contextQuery) override;
  void setFeatureFlips(const uiipc::EngineFeatures& features);

  // The user's update action: counted with where it came from ("button", "icon" or "gear"); in
  // FUSE mode the quit dialog asks first, in File Provider mode the auto-updater is asked at once.
  void quitToUpdate(const std::string& pointOfView) override;

  // Shows the transfers window (made on first use) and brings the application forward.
  void showTransfers() override;
  // Reveals the drive's folder in the file viewer.
  void openKivFolderInFinder() override;

  const std::shared_ptr<SyncIPC>& syncIPC() const override { return syncIPC_; }
  // Made at launch, before the update check; never cleared.
  const std::shared_ptr<AUIPCHandler>& auIPCHandler() const override { return auIPCHandler_; }
  // The process's one of each, made with the first delegate.
  const std::shared_ptr<AppUpdateManager>& appUpdateManager() const override {
    return AppUpdateManager::shared();
  }
  const std::shared_ptr<SilentAutoUpdateManager>& silentAutoUpdateManager() const override {
    return SilentAutoUpdateManager::shared();
  }
  SyncCleanupManager* syncCleanupManager() override;
  const std::shared_ptr<FeedbackManager>& feedbackManager() const override {
    return FeedbackManager::sharedInstance();
  }
  const std::shared_ptr<FTUXManager>& ftuxManager() const override { return ftuxManager_; }
  // The hide and unhide window's owner; always present.
  const std::shared_ptr<HideUnhideManager>& hideUnhideManager() const override { return hideUnhideManager_; }
  const std::shared_ptr<VolumeManager>& volumeManager() const override { return volumeManager_; }
  // The storage-location and move-back windows' owners; null until the late initialisation.
  const std::shared_ptr<VolumeSelectionManager>& volumeSelectionManager() const override {
    return volumeSelectionManager_;
  }
  const std::shared_ptr<MoveToDefaultLocationManager>& moveToDefaultLocationManager() const override {
    return moveToDefaultLocationManager_;
  }
  const std::shared_ptr<PreferencesManager>& preferencesManager() const override {
    return preferencesManager_;
  }
  // Null until the late initialisation.
  const std::shared_ptr<AXCenterManager>& axCenterManager() const override { return axCenterManager_; }
  const std::shared_ptr<KnownFolderRedirectionManager>& knownFolderRedirectionManager() const override {
    return knownFolderRedirectionManager_;
  }
  // The status item's controller and the gear menu's; null until the late initialisation.
  const std::shared_ptr<MenubarController>& menubarController() const { return menubarController_; }
  const std::shared_ptr<GearMenuController>& gearMenuController() const { return gearMenuController_; }
  std::shared_ptr<kiv::platform::ui::StatusItem> statusItem() const override;
  std::shared_ptr<kiv::platform::ui::Menu> makeGearMenu() override;
  // The pop-overs below the status item; null until the late initialisation.
  const std::shared_ptr<PopoverNotificationManager>& popoverNotificationManager() const override {
    return popoverNotificationManager_;
  }
  // The prompt delegate of the link; null until the late initialisation.
  const std::shared_ptr<PromptManager>& promptManager() const override { return promptManager_; }
  // The notification delegate of the link; null until the late initialisation.
  const std::shared_ptr<NotificationManager>& notificationManager() const override {
    return notificationManager_;
  }
  // The main menu's item group, made with the main menu at launch.
  std::shared_ptr<kiv::platform::ui::MenuItem> itemMenuGroup() const override {
    return itemMenuGroup_.lock();
  }
  const std::shared_ptr<WindowController>& progressWindowController() const {
    return progressWindowController_;
  }

  double timeInteval = 0.5;

 private:
  void runProgressOnlyMode(const std::vector<std::string>& arguments);
  void runNormalLaunch();
  void setupDefaults();
  void startProcessWatcher();
  // The application's main menu; its item group acts on the search window's selected item.
  void makeMainMenu();
  void showModalAlert(const std::string& text);
  // Closes the wait window, stops the timer and terminates.
  void closeProgressAndTerminate();

  bool hasProcessArgument(const std::string& argument) const;
  std::shared_ptr<AppDelegate> self() { return std::static_pointer_cast<AppDelegate>(shared_from_this()); }

  std::shared_ptr<SyncIPC> syncIPC_;
  std::optional<std::string> webappUrl_;
  std::shared_ptr<AUIPCHandler> auIPCHandler_;
  std::shared_ptr<FTUXManager> ftuxManager_;
  std::shared_ptr<HideUnhideManager> hideUnhideManager_;
  std::shared_ptr<VolumeManager> volumeManager_;
  std::shared_ptr<VolumeSelectionManager> volumeSelectionManager_;
  std::shared_ptr<KnownFolderRedirectionManager> knownFolderRedirectionManager_;
  std::shared_ptr<PreferencesManager> preferencesManager_;
  std::shared_ptr<MoveToDefaultLocationManager> moveToDefaultLocationManager_;
  std::shared_ptr<AXCenterManager> axCenterManager_;
  std::shared_ptr<PromptManager> promptManager_;
  std::shared_ptr<PopoverManager> popoverManager_;
  std::shared_ptr<GearMenuController> gearMenuController_;
  std::shared_ptr<MenubarController> menubarController_;
  std::shared_ptr<PopoverNotificationManager> popoverNotificationManager_;
  std::shared_ptr<NotificationManager> notificationManager_;
  // Owned by the main menu, which the application keeps.
  std::weak_ptr<kiv::platform::ui::MenuItem> itemMenuGroup_;
  std::shared_ptr<WindowController> progressWindowController_;
  std::unique_ptr<kiv::platform::dispatch::ProcessExitSource> processWatcher_;
  std::optional<kiv::platform::dispatch::RunLoop::SourceId> timer_;
  // Whether the product name may name the log folder and the sockets; checked once at launch.
  // Seconds from the quit for a silent update to this start, once computed.
  std::optional<double> silentAutoUpdateDuration_;
  bool productNameUsable_ = false;
  bool loggingStarted_ = false;
};

// The argument after `flag` read as a decimal number: the whole argument must be a finite number
// (leading white space makes it invalid); -1 when the flag or its value is missing or invalid.
double progressTimeoutArgument(const std::vector<std::string>& arguments);

}  // namespace kiv::ui
