// What the windows, menus and managers of the menu-bar application use of the running
// application, in four roles: its names and feature switches, its link to the sync application,
// the managers it made, and the few actions that belong to the application as a whole. The
// application delegate implements them all and hands itself to what it makes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ui/Model/problemitemreasons.h"

namespace kiv::platform::ui {
class Menu;
class MenuItem;
class StatusItem;
}  // namespace kiv::platform::ui

namespace kiv::ui {

class AUIPCHandler;
class AXCenterManager;
class AppUpdateManager;
class FeedbackManager;
class FTUXManager;
class HideUnhideManager;
class KnownFolderRedirectionManager;
class MoveToDefaultLocationManager;
class NotificationManager;
class PopoverNotificationManager;
class PreferencesManager;
class PromptManager;
class SilentAutoUpdateManager;
class SyncCleanupManager;
class SyncIPC;
class VolumeManager;
class VolumeSelectionManager;

// The feature switches of the sync application, as the application keeps them.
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

// The roles below are what the windows, menus and managers use of the running application; each
// takes the one it uses (AppContext when it uses several). Main thread only, unless said. The
// values are the application's; a window reads them when it needs them, never keeps a copy.

// The application's names, the drive's folder and the sync application's feature switches.
class AppInfo {
 public:
  virtual ~AppInfo() = default;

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

  // The drive's folder name without its "Kiv-" prefix (kept once found); none when the folder is
  // unknown or has no such prefix.
  std::optional<std::string> getRootFolderWithoutDomainPrefix();
  // The icon of a file below the drive's folder: the path joined with one separator, and the
  // content type of its extension.
  FileIcon getIconForFile(const std::string& relativePath) const;
};

// The link to the sync application and the application's questions over it.
class SyncAppLink {
 public:
  virtual ~SyncAppLink() = default;
  // Null before start-up has made it.
  virtual const std::shared_ptr<SyncIPC>& syncIPC() const = 0;
  // Asks the sync application to quit (a one-way call); the application ends when the link or the
  // sync application's process does. False, with the reason logged, when the call failed.
  virtual bool disconnectFromEngineAndQuit(std::int32_t reason) = 0;
  // The sync application's answers; true (the safe answer) when there is no answer.
  virtual bool hasActiveOnDemandDownloads() = 0;
  virtual bool hasOpenIWorkSessions() = 0;
  virtual std::string getKivWebappURL() = 0;
};

// The managers the application made. The update link and the onboarding, hide and unhide and
// volume managers exist from launch; the others are null until the late initialisation.
class AppManagers {
 public:
  virtual ~AppManagers() = default;
  virtual const std::shared_ptr<AUIPCHandler>& auIPCHandler() const = 0;
  // The update at launch and on approval, and the silent install's schedule.
  virtual const std::shared_ptr<AppUpdateManager>& appUpdateManager() const = 0;
  virtual const std::shared_ptr<SilentAutoUpdateManager>& silentAutoUpdateManager() const = 0;
  // The send-logs dialogs and the log upload's window.
  virtual const std::shared_ptr<FeedbackManager>& feedbackManager() const = 0;
  // The older product's removal, made on first use; null where there is none.
  virtual SyncCleanupManager* syncCleanupManager() = 0;
  virtual const std::shared_ptr<FTUXManager>& ftuxManager() const = 0;
  virtual const std::shared_ptr<HideUnhideManager>& hideUnhideManager() const = 0;
  virtual const std::shared_ptr<VolumeManager>& volumeManager() const = 0;
  virtual const std::shared_ptr<VolumeSelectionManager>& volumeSelectionManager() const = 0;
  virtual const std::shared_ptr<MoveToDefaultLocationManager>& moveToDefaultLocationManager() const = 0;
  virtual const std::shared_ptr<PreferencesManager>& preferencesManager() const = 0;
  virtual const std::shared_ptr<AXCenterManager>& axCenterManager() const = 0;
  virtual const std::shared_ptr<KnownFolderRedirectionManager>& knownFolderRedirectionManager() const = 0;
  virtual const std::shared_ptr<PopoverNotificationManager>& popoverNotificationManager() const = 0;
  virtual const std::shared_ptr<PromptManager>& promptManager() const = 0;
  virtual const std::shared_ptr<NotificationManager>& notificationManager() const = 0;
  // The main menu's group of item commands, which the search window enables while an item is
  // selected; null when the application has no main menu.
  virtual std::shared_ptr<kiv::platform::ui::MenuItem> itemMenuGroup() const = 0;

  // The status item (the anchor of pop-overs and the appearance the onboarding follows) and a new
  // copy of the gear menu; null until the late initialisation.
  virtual std::shared_ptr<kiv::platform::ui::StatusItem> statusItem() const = 0;
  virtual std::shared_ptr<kiv::platform::ui::Menu> makeGearMenu() = 0;
};

// What the application as a whole does when a window asks.
class AppActions {
 public:
  virtual ~AppActions() = default;
  // The user's update action, counted with where it came from ("button", "icon" or "gear").
  virtual void quitToUpdate(const std::string& pointOfView) = 0;
  // Shows the update-complete notification once start-up has finished (any thread).
  virtual void setDisplayUpdateSuccess() = 0;
  // Clears it once the update notification has been handled.
  virtual void resetDisplayUpdateSuccess() = 0;
  // Keeps the time since the quit for a silent update for the start-up's duration metric.
  virtual void sendMetricForSilentAutoUpdateDuration() = 0;
  // Shows the transfers window and brings the application forward.
  virtual void showTransfers() = 0;
  // Reveals the drive's folder in the file viewer.
  virtual void openKivFolderInFinder() = 0;
};

// All the roles: what the application delegate implements and hands to what it makes; the windows
// hold it weakly (it owns them).
class AppContext : public AppInfo,
                   public SyncAppLink,
                   public AppManagers,
                   public AppActions,
                   public std::enable_shared_from_this<AppContext> {};

}  // namespace kiv::ui
