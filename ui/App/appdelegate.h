// The menu-bar application's root object: decides at launch between the progress-only mode and the
// normal start-up, sets up logging and defaults, links the application with the sync application,
// creates and owns the managers, watches the sync application's process and ends the application
// when that process or the link ends.
#pragma once

#include <atomic>
#include <cstdint>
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
#include "ui/HideUnhide/hideunhidemanager.h"
#include "ui/IPC/syncrequesthandler.h"
#include "ui/Model/problemitemreasons.h"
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

// The feature switches of the sync application, as the delegate keeps them.
struct FeatureFlags {
  bool isEngineInFpeMode = false;
  bool isMfoEnabled = false;
  bool isCoAuthEnabled = false;
  bool isCoAuthOnboardingWithDeepLinkEnabled = false;
  bool isSendToSignEnabled = false;
  bool isFpeCollectSysdiagnoseEnabled = false;
  bool isImproveUploadFailureExperienceEnabled = false;
  bool isHideUnhideEnabled = false;
  bool isExternalDriveEnabled = false;
  bool isHideUnhidePreferencesFilterEnabled = true;
  bool isLaunchAxInWebEnabled = false;
  bool isLaunchSummarizeInWebEnabled = false;
  bool isUsmEnabled = false;
  bool isAiCenterUnsupported = false;
  bool isAiCenterSoonBeUnsupported = false;
  bool isDesktopAXCenterEnabled = false;
  bool isSpotlightSearchIntegrationEnabled = false;
  bool isMacKnownFolderRedirectionEnabled = false;
  bool isUploadCancellationEnabled = false;
};

// An icon as the workspace would answer it: the file's own, or the one of its content type.
struct FileIcon {
  std::string path;
  std::optional<std::string> contentType;
};

// Exit statuses of the process.
inline constexpr int kExitConnectionError = 1;
inline constexpr int kExitNoEngineProcessId = 50;
inline constexpr int kExitUiReadyFailed = 51;

// Unless said, everything runs on the main thread.
class AppDelegate : public kiv::platform::ui::ApplicationDelegate,
                    public SyncIPCStatusDelegate,
                    public std::enable_shared_from_this<AppDelegate> {
 public:
  AppDelegate();
  ~AppDelegate() override;

  // The application's delegate, set when it is made (before the application runs) and readable
  // from any thread without waiting for the main thread; nullptr before.
  static std::shared_ptr<AppDelegate> sharedInstance();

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
  bool disconnectFromEngineAndQuit(std::int32_t reason);
  // Shows the update-complete notification once start-up has finished.
  void setDisplayUpdateSuccess();
  // Keeps the time since the quit for a silent update for the duration metric of finishInit.
  void sendMetricForSilentAutoUpdateDuration();
  // The sync application's answers; true (the safe answer) when there is no answer.
  bool hasActiveOnDemandDownloads();
  bool hasOpenIWorkSessions();
  std::string getKivWebappURL();

  // SyncIPCStatusDelegate, on the server's thread: the feature switches are applied on the main
  // thread.
  void updateFeatureFlips(const uiipc::EngineFeatures& features) override;
  void setFeatureFlips(const uiipc::EngineFeatures& features);

  // The user's update action: counted with where it came from ("button", "icon" or "gear"); in
  // FUSE mode the quit dialog asks first, in File Provider mode the auto-updater is asked at once.
  void quitToUpdate(const std::string& pointOfView);

  // Shows the transfers window (made on first use) and brings the application forward.
  void showTransfers();
  // Reveals the drive's folder in the file viewer.
  void openKivFolderInFinder();

  std::optional<std::string> getRootFolderWithoutDomainPrefix();
  FileIcon getIconForFile(const std::string& relativePath) const;

  const std::shared_ptr<SyncIPC>& syncIPC() const { return syncIPC_; }
  // Made at launch, before the update check; never cleared.
  const std::shared_ptr<AUIPCHandler>& auIPCHandler() const { return auIPCHandler_; }
  const std::shared_ptr<FTUXManager>& ftuxManager() const { return ftuxManager_; }
  // The hide and unhide window's owner; always present.
  const std::shared_ptr<HideUnhideManager>& hideUnhideManager() const { return hideUnhideManager_; }
  const std::shared_ptr<VolumeManager>& volumeManager() const { return volumeManager_; }
  // The storage-location and move-back windows' owners; null until the late initialisation.
  const std::shared_ptr<VolumeSelectionManager>& volumeSelectionManager() const {
    return volumeSelectionManager_;
  }
  const std::shared_ptr<MoveToDefaultLocationManager>& moveToDefaultLocationManager() const {
    return moveToDefaultLocationManager_;
  }
  const std::shared_ptr<PreferencesManager>& preferencesManager() const { return preferencesManager_; }
  // Null until the late initialisation.
  const std::shared_ptr<AXCenterManager>& axCenterManager() const { return axCenterManager_; }
  const std::shared_ptr<KnownFolderRedirectionManager>& knownFolderRedirectionManager() const {
    return knownFolderRedirectionManager_;
  }
  // The status item's controller and the gear menu's; null until the late initialisation.
  const std::shared_ptr<MenubarController>& menubarController() const { return menubarController_; }
  const std::shared_ptr<GearMenuController>& gearMenuController() const { return gearMenuController_; }
  // The pop-overs below the status item; null until the late initialisation.
  const std::shared_ptr<PopoverNotificationManager>& popoverNotificationManager() const {
    return popoverNotificationManager_;
  }
  // The prompt delegate of the link; null until the late initialisation.
  const std::shared_ptr<PromptManager>& promptManager() const { return promptManager_; }
  // The notification delegate of the link; null until the late initialisation.
  const std::shared_ptr<NotificationManager>& notificationManager() const { return notificationManager_; }
  const std::shared_ptr<WindowController>& progressWindowController() const {
    return progressWindowController_;
  }

  std::string appDisplayName = "Kiv Drive";
  std::string websiteName = "kiv.com";
  std::string companyName = "Kiv";
  // Scheme and host of the service's help site, without a trailing slash.
  std::string helpSiteBaseURL = kDefaultHelpSiteBaseURL;
  std::string kivAiFeatureDisplayName = "Kiv AI";
  std::string appVersion;
  std::string productName;
  std::string kivFolderPath;
  std::string kivFolderPathToDisplay;
  std::int32_t loginStatus = 1;
  FeatureFlags features;
  // After an update, until the update notification has been handled.
  bool displayUpdateSuccess = false;
  double timeInteval = 0.5;

 private:
  void runProgressOnlyMode(const std::vector<std::string>& arguments);
  void runNormalLaunch();
  void setupDefaults();
  void startProcessWatcher();
  void showModalAlert(const std::string& text);
  // Closes the wait window, stops the timer and terminates.
  void closeProgressAndTerminate();

  bool hasProcessArgument(const std::string& argument) const;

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
