// The owner of the move-back window, which the sync application's prompt opens when the drive's
// folder must leave its external drive for the default location. The user cannot close it.
#pragma once

#include <functional>
#include <memory>

#include "ui/ExternalDrive/MoveToDefaultLocation/movetodefaultlocationview.h"
#include "ui/Views/basehostingwindow.h"

namespace kiv::ui {

class AppInfo;
class SyncAppLink;
class VolumeManager;

// Main thread only; made with std::make_shared.
class MoveToDefaultLocationManager : public BaseHostingWindow {
 public:
  // The window names the company of `info`'s application; its Continue sends on the UIToSync
  // client of `link`'s application.
  MoveToDefaultLocationManager(std::shared_ptr<VolumeManager> volumeManager, std::weak_ptr<AppInfo> info,
                               std::weak_ptr<SyncAppLink> link);
  // It sends on the client `syncClient` gives, and names the product's own company.
  MoveToDefaultLocationManager(std::shared_ptr<VolumeManager> volumeManager,
                               std::function<std::shared_ptr<UIToSyncConnection>()> syncClient);

  const std::shared_ptr<VolumeManager>& volumeManager() const { return volumeManager_; }

  // The view with the names, the default location and the drive's connection as they are now.
  MoveToDefaultLocationView createMoveToDefaultLocationView() const;
  // Builds a new view and window and shows them in front, replacing any earlier window.
  void createAndShowMoveToDefaultLocationWindow();

 private:
  std::shared_ptr<VolumeManager> volumeManager_;
  std::function<std::shared_ptr<UIToSyncConnection>()> syncClient_;
  std::weak_ptr<AppInfo> info_;
};

}  // namespace kiv::ui
