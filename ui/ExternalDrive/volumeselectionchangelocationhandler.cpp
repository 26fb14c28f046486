#include "ui/ExternalDrive/volumeselectionchangelocationhandler.h"

#include <optional>
#include <string>

#include "shared/logging/lumlog.h"
#include "ui/ExternalDrive/mountvolumechanged.h"
#include "ui/ExternalDrive/volumemanager.h"
#include "ui/Model/desktoppreferences.h"

namespace kiv::ui {

using Result = VolumeSelectionChangeLocationHandler::Result;

Result VolumeSelectionChangeLocationHandler::performChangeLocation(
    VolumeManager& volumeManager, const std::shared_ptr<UIToSyncConnection>& syncClient,
    bool preserveUnsyncedContent, const SecurityAccessProvider& securityAccessProvider) {
  const auto selected = volumeManager.selectedVolumeUUID();
  if (!selected) {
    return Result::failed;
  }
  std::optional<std::string> uuidText;
  std::optional<std::string> name;
  if (!volumeManager.isSelectedVolumeTheBootVolume()) {
    uuidText = uuidString(*selected);
    name = volumeManager.selectedVolumeName();
    const auto mountURL = volumeManager.getSelectedVolumePathURL();
    if (!mountURL) {
      return Result::failed;
    }
    if (!securityAccessProvider || !securityAccessProvider(*mountURL, *selected)) {
      return Result::accessNotGranted;
    }
  }
  // A request that does not reach the sync application leaves the configured drive as it was, so
  // its name must stay the one recorded for it.
  const auto previousName = ComKivDesktopPreferences::getMacExternalDriveVolumeName();
  ComKivDesktopPreferences::setMacExternalDriveVolumeName(name);
  if (!syncClient) {
    ComKivDesktopPreferences::setMacExternalDriveVolumeName(previousName);
    return Result::failed;
  }
  // Files not yet uploaded cannot be taken off a configured drive that is not connected.
  const bool preserve = ComKivDesktopPreferences::getMacExternalDriveUUID()
                            ? preserveUnsyncedContent && volumeManager.isConfiguredVolumeMounted()
                            : preserveUnsyncedContent;
  try {
    sendMountVolumeChanged(*syncClient, uuidText, preserve);
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Error user selected volume: " << e.what() << ", uuid: " << uuidText.value_or("nil");
    ComKivDesktopPreferences::setMacExternalDriveVolumeName(previousName);
    return Result::failed;
  }
  return Result::sent;
}

}  // namespace kiv::ui
