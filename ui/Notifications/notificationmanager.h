// The one presenter of the application's system notifications: asks for permission, posts every
// notification through one delivery function, drops repeats of the sync application's
// notifications, gathers bursts of problem reports into one notification each, and routes the
// user's clicks to the application's windows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/usernotify/usernotify.h"
#include "ui/IPC/syncipcdelegates.h"

namespace kiv::ui {

class AppContext;

using NotificationData = std::map<std::string, std::string>;

// Where the manager's work runs and how it tells time; the application's main loop and monotonic
// clock, or a test's.
class NotificationScheduler {
 public:
  virtual ~NotificationScheduler() = default;
  // Monotonic seconds; any thread.
  virtual double now() = 0;
  // Runs the task on the main thread later, in the order of the calls; any thread.
  virtual void performOnMain(std::function<void()> task) = 0;
  // A one-shot timer on the main thread; main thread only, like cancel().
  virtual std::uint64_t scheduleOnMain(double seconds, std::function<void()> task) = 0;
  // Once it returns the timer's task never runs; a fired or unknown timer is ignored.
  virtual void cancel(std::uint64_t timer) = 0;
};

// The application's main loop (made on the main thread) with the steady clock.
std::shared_ptr<NotificationScheduler> mainLoopScheduler();

// What notifications reach beyond themselves: the windows a click opens and the state they read
// and write. Main thread, unless said. The defaults serve the application.
class NotificationRoutes {
 public:
  // The routes through the application's managers and switches, held weakly.
  explicit NotificationRoutes(std::weak_ptr<AppContext> context = {}) : context_(std::move(context)) {}
  virtual ~NotificationRoutes() = default;
  virtual void showProblemItems();
  // Tells the status item (through bringToFrontObservers) to open the search window.
  virtual void bringToFront();
  virtual void showHideUnhideSettings();
  // The update's onboarding dialog (the "Learn what's new" button); here only logged.
  virtual void showFTUX();
  virtual void activateIgnoringOtherApps();
  virtual void queuePopover(std::int32_t popoverType, const NotificationData& data);
  virtual void sendHideUnhidePreferencesOpenedMetric();
  // This version and the available update's; none here.
  virtual std::optional<std::string> currentVersion();
  virtual std::optional<std::string> availableUpdateVersion();
  virtual std::optional<std::string> externalDriveVolumeName();
  virtual void resetDisplayUpdateSuccess();
  // Records that the hide and unhide reminder was shown; false when the preferences cannot be
  // opened.
  virtual bool markFeatureReminderShown();

 private:
  const std::weak_ptr<AppContext> context_;
};

// The product names put into the texts.
struct NotificationNames {
  std::string productName = "Kiv";
  std::string appDisplayName = "Kiv Drive";
  std::string websiteName = "kiv.com";
  std::string kivAiFeatureDisplayName = "Kiv AI";
};

// The catalogue's entry point runs on the sync application's request thread and hands the
// request to the main thread, where the debounce table and the groups live; everything else
// runs on the main thread.
class NotificationManager : public SyncIPCNotificationDelegate,
                            public kiv::platform::usernotify::Delegate,
                            public std::enable_shared_from_this<NotificationManager> {
 public:
  struct Options {
    std::shared_ptr<kiv::platform::usernotify::Center> center;
    std::shared_ptr<NotificationScheduler> scheduler;
    std::shared_ptr<NotificationRoutes> routes;  // null: the application's
    std::optional<NotificationNames> names;      // none: the application's
    // The application whose names and managers the default routes and names use.
    std::weak_ptr<AppContext> context;
  };

  // The in-process name that asks the status item to come forward.
  static constexpr const char* bringToFrontName = "NotificationManager.bring_to_front";
  // Called on the main thread when a click asks for bringToFrontName.
  static void addBringToFrontObserver(std::function<void()> observer);

  // Made on the main thread; start() makes it the center's delegate and asks for permission.
  static std::shared_ptr<NotificationManager> create(Options options);
  ~NotificationManager() override;

  // The sync application's request (request thread).
  void showNotification(std::int32_t type, const NotificationData& data) override;
  // The catalogue itself, on the main thread.
  void handleNotification(std::int32_t type, const NotificationData& data);

  void displayUpdateSuccessAndFTUX(bool displayUpdateSuccess, bool shouldShowLegacyFtux);
  void displaySilentUpdatePending(bool isTestRun);
  void showLoginCompleteNotification();
  void showUnableToSearchOfflineNotification();
  void showUnableToOpenFileNotification(std::optional<std::int32_t> returnCode);
  void showExternalDriveDisconnectedAtStartupNotification();

  unsigned willPresent(const kiv::platform::usernotify::Request& request) override;
  void didReceive(const kiv::platform::usernotify::Response& response) override;

  // The delivery function; any thread.
  void deliver(const std::string& title, const std::string& infoText, bool playSound, bool hasButton,
               const std::string& buttonID, const std::string& buttonTitle, const std::string& categoryID,
               const std::string& notificationName, bool withCautionImage);

  // The debounce, main thread.
  bool debouncedNotification(std::int32_t type, const std::string& debounceID);
  void cleanDebounceTable();
  std::size_t debounceTableSize() const { return debounceTable_.size(); }

  // Writes the caution image to a new file in the temporary folder: its path and type, or nothing.
  std::optional<std::pair<std::string, std::string>> attachmentUrlForCautionImage();
  // A new UUID in its standard upper-case form; any thread.
  static std::string newUuidString();
  // Removes caution images that earlier runs left in the temporary folder; those of processes
  // still running stay.
  static void removeLeftoverAttachments();

  // Names of this application's notification identifiers and buttons.
  static constexpr const char* problemItemsIdentifierPrefix = "problem_items";
  static constexpr const char* legacyFusePackageUploadProblemItemsIdentifierPrefix =
      "legacy_fuse_package_upload_problem_items";
  static constexpr const char* macPackageUploadProblemItemsIdentifierPrefix =
      "mac_package_upload_problem_items";
  static constexpr const char* tooLargeProblemItemsIdentifierPrefix = "too_large_problem_items";
  static constexpr const char* hideUnhideFailurePrefix = "hide_unhide_failure";
  static constexpr const char* updateSuccessIdentifierPrefix = "update_success";
  static constexpr const char* showFTUXButtonActionIdentifier = "show_ftux_button_action_id";
  static constexpr const char* showFTUXButtonCategoryIdentifier = "show_ftux_button_category_id";
  static constexpr const char* hideUnhideFeatureReminderNotificationButtonActionIdentifier =
      "hide_unhide_feature_reminder_button_action_id";
  static constexpr const char* hideUnhideFeatureReminderNotificationCategoryIdentifier =
      "hide_unhide_feature_reminder_button_category_id";
  static constexpr double debounceSeconds = 10.0;
  static constexpr double debounceSecondsToTrack = 30.0;
  static constexpr double problemFileDelay = 1.0;
  static constexpr double hideUnhideDelay = 10.0;

 private:
  // A burst of problem reports of one kind (main thread).
  struct Group {
    std::vector<std::string> files;
    std::int64_t count = 0;
    std::optional<std::uint64_t> timer;
  };
  enum GroupKind { kProblemFiles, kMacPackage, kLegacyPackage, kTooLarge, kGroupKinds };

  explicit NotificationManager(Options options);
  void start();

  // Catalogue rows (notificationcatalogue.cpp).
  void dispatch(std::int32_t type, const NotificationData& data);
  bool showSimple(std::int32_t type, const NotificationData& data);
  void showLockResult(const NotificationData& data);
  void showCopyLinkResult(const NotificationData& data);
  void showInsufficientPermissions(const NotificationData& data);
  void showRefreshResult(const NotificationData& data);
  void showInformationBarrier(const NotificationData& data);
  void showHiddenNameConflict(const NotificationData& data);
  void showAiItemsUnavailable(const NotificationData& data);
  void showFeatureReminder();
  void handleForbiddenByAccessPolicy(const NotificationData& data);

  // Groups (notificationgroups.cpp).
  void handleProblemItemsNotification(GroupKind kind, const NotificationData& data);
  void handleHideFailureNotification(const NotificationData& data);
  void handleUnhideFailureNotification();
  void restartTimer(std::optional<std::uint64_t>& timer, double delay, void (NotificationManager::*show)());
  void showProblemFileNotification();
  void showMacPackageUploadProblemFileNotification();
  void showLegacyFusePackageUploadProblemFileNotification();
  void showTooLargeProblemFileNotification();
  void showGroup(GroupKind kind);
  void showHideFailedNotification();
  void showUnhideFailedNotification();
  void showKivFileCreationFailureNotification(const std::string& errorCode, const std::string& fileType,
                                              const std::string& folderName);

  void post(kiv::platform::usernotify::Request request);
  void remove(const std::string& identifier);

  const std::shared_ptr<kiv::platform::usernotify::Center> center_;
  const std::shared_ptr<NotificationScheduler> scheduler_;
  const std::shared_ptr<NotificationRoutes> routes_;
  const NotificationNames names_;

  // Main thread only.
  std::map<std::string, double> debounceTable_;
  Group groups_[kGroupKinds];
  std::vector<std::string> hideFailures_;
  std::optional<std::uint64_t> hideFailureNotificationTimer_;
  std::int64_t unhideFailuresCount_ = 0;
  std::optional<std::uint64_t> unhideFailureNotificationTimer_;
};

}  // namespace kiv::ui
