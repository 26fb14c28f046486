// The single coordinator of the onboarding items. At each showFTUX of the sync application it
// builds every item from the engine features it last received, shows the first that qualifies in
// a fixed order (as a dialog, as a menu-bar pop-over, or, for the deferred item, only as the search
// window's banner and the update notification's action), remembers per item that it was shown,
// tells the sync application when nothing qualified, and then starts the old product's clean-up.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/notificationcenter.h"
#include "sync_ui_types.h"
#include "ui/FTUX/ftuxitem.h"
#include "ui/IPC/syncipcdelegates.h"

namespace kiv::ui {

class AppContext;

// Posted on the default center, with nothing, whenever the deferred item's state is set.
inline constexpr const char* kFTUXWillShowLegacyNotification = "FTUXManager.willShowLegacyFTUX";

// updateFeatureFlips and showFTUX run on the request thread; everything else on the main thread.
class FTUXManager : public SyncIPCStatusDelegate, public std::enable_shared_from_this<FTUXManager> {
 public:
  static constexpr const char* willShowLegacyFTUXNotification = kFTUXWillShowLegacyNotification;

  // What the coordinator uses of the application; by default the application delegate's.
  struct Environment {
    // noUIControlledPopoverFTUXWasShownAtStartup; false when there is no link, throws when it fails.
    std::function<bool()> reportNoUIControlledPopover;
    std::function<bool()> displayUpdateSuccess;
    std::function<void(bool displayUpdateSuccess, bool shouldShowLegacyFtux)> displayUpdateSuccessAndFTUX;
    // Queues a pop-over; false when there is no pop-over manager.
    std::function<bool(PopoverNotificationType)> queuePopover;
    std::function<void()> openKivFolderInFinder;
    std::function<void()> startSyncCleanup;
    // Runs the task on the main queue after the delay in seconds.
    std::function<void(double, std::function<void()>)> runLater;
    // The application whose settings windows the onboarding windows open and whose appearance they
    // follow; none leaves those out.
    std::weak_ptr<AppContext> context;
  };
  // The application's: its link, names and managers, held weakly.
  static Environment defaultEnvironment(std::weak_ptr<AppContext> context);

  // One builder per onboarding item, in the order of precedence; each is called once per
  // showFTUX with the features.
  using ItemBuilder = std::function<std::shared_ptr<BaseFTUX>(const uiipc::EngineFeatures&)>;
  static std::vector<ItemBuilder> itemsInPrecedence();

  explicit FTUXManager(Environment environment);

  // SyncIPCStatusDelegate.
  void updateFeatureFlips(const uiipc::EngineFeatures& features) override;
  void showFTUX() override;

  void showFTUXDialog(const std::shared_ptr<BaseFTUX>& ftux);
  void displayIPCManagedFTUX(const std::shared_ptr<IPCManagedFTUX>& ftux);
  void closeWindowAction();
  void updateFTUXStatusAndNotify(const std::shared_ptr<BaseFTUX>& ftux, bool showLegacyFTUX);
  void setFTUXUserDefaultsForDialog(const std::shared_ptr<BaseFTUX>& ftux);
  std::shared_ptr<BaseFTUX> legacyFtuxToDisplay() const { return legacyFtux_; }

  // Read by the status item and the search window on any thread.
  std::atomic<bool> shouldShowLegacyFtux{false};

  // The engine features last received; nothing before the first.
  std::optional<uiipc::EngineFeatures> featureFlips() const;
  const std::shared_ptr<WindowController>& windowController() const { return windowController_; }
  // What the windows it shows are made for: its application, and its closeWindowAction().
  FTUXWindowOwner windowOwner();

 private:
  void showAppropriateFTUXes();
  bool showFpeFtuxesInPrecendenceOrder(const uiipc::EngineFeatures& features);
  void displayFTUXPopover(const std::shared_ptr<BaseFTUX>& ftux);
  void displayFTUXDialog(const std::shared_ptr<BaseFTUX>& ftux);
  void ftuxWindowWillClose(const std::shared_ptr<BaseFTUX>& ftux);
  void startKivSyncCleanupWithDelay();
  void stopPopoverWatcher();

  Environment environment_;
  mutable std::mutex featuresMutex_;
  std::optional<uiipc::EngineFeatures> featureFlips_;
  std::shared_ptr<WindowController> windowController_;
  std::shared_ptr<BaseFTUX> legacyFtux_;
  // Set while the watcher of the window opened last waits; cleared by the closing of any watched
  // window.
  std::shared_ptr<int> windowCloseNotificationTask_;
  // The observer of the pop-over queued last.
  std::optional<kiv::platform::NotificationCenter::Token> popoverClosedNotificationTask_;
};

}  // namespace kiv::ui
