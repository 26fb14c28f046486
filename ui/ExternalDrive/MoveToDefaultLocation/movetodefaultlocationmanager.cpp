/*
 * Gathers the facts for the move-back window from the volume manager and puts them in a view that
 * no longer depends on it. Showing the window takes such a snapshot, makes a window whose content
 * draws from it, closes an earlier window and brings the new one forward. The sync client is
 * handed over as a function, so it is looked up when Continue is pressed.
 */
#include "ui/ExternalDrive/MoveToDefaultLocation/movetodefaultlocationmanager.h"

#include "ui/ExternalDrive/volumemanager.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/synclink.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

MoveToDefaultLocationManager::MoveToDefaultLocationManager(std::shared_ptr<VolumeManager> volumeManager,
                                                           std::weak_ptr<AppInfo> info,
                                                           std::weak_ptr<SyncAppLink> link)
    : MoveToDefaultLocationManager(std::move(volumeManager),
                                   [link = std::move(link)] { return synclink::client(link); }) {
  // Set in the body because a delegating constructor can have no member initialisers of its own.
  info_ = std::move(info);
}

MoveToDefaultLocationManager::MoveToDefaultLocationManager(
    std::shared_ptr<VolumeManager> volumeManager,
    std::function<std::shared_ptr<UIToSyncConnection>()> syncClient)
    : volumeManager_(std::move(volumeManager)), syncClient_(std::move(syncClient)) {}

MoveToDefaultLocationView MoveToDefaultLocationManager::createMoveToDefaultLocationView() const {
  const auto boot = volumeManager_->bootVolumeUUID();
  MoveToDefaultLocationView view;
  view.defaultLocationName = volumeManager_->getVolumeName(boot).value_or(localizedString(
      "Default Location", "Name of the default location when the boot volume's name is unknown."));
  view.defaultLocationPath = "/";
  for (const auto& volume : volumeManager_->volumes()) {
    // The first volume that is either the boot volume or marked as default ends the search. If it
    // has no path, "/" stays, even if a later volume would match too.
    if ((boot && volume.uuid() == *boot) || volume.isDefault()) {
      if (volume.pathURL()) {
        view.defaultLocationPath = *volume.pathURL();
      }
      break;
    }
  }
  view.externalDriveName = volumeManager_->getVolumeName(volumeManager_->configuredVolumeUUID())
                               .value_or(localizedString("External Drive",
                                                         "Name of the external drive when its name is "
                                                         "unknown."));
  // Copied as a plain value: a drive connected later changes neither the toggle's presence nor
  // what Continue sends until a new view is made.
  view.isExternalDriveConnected = volumeManager_->isConfiguredVolumeMounted();
  view.companyName = ProductNames::of(info_).companyName;
  view.syncClient = syncClient_;
  return view;
}

void MoveToDefaultLocationManager::createAndShowMoveToDefaultLocationWindow() {
  const MoveToDefaultLocationView view = createMoveToDefaultLocationView();
  // Neither resizable nor closable: Continue is the only way on.
  auto window = makeHostedWindow("MoveToDefaultLocationWindow", "Kiv",
                                 kpui::Window::kTitled | kpui::Window::kMiniaturizable);
  // The closure owns a copy of the view, so it can be drawn again after this method returns.
  window->setContent([view] { return view.body(); });
  // Guards against closing the very window that is about to be shown, should both be the same.
  if (windowController_ && windowController_ != window) {
    windowController_->close();
  }
  windowController_ = window;
  bringForward(window);
}

}  // namespace kiv::ui
