// The content of the move-back window: the drive's folder is leaving its external drive for the
// default location, which it shows; the user may keep files not yet uploaded while the drive is
// connected, and Continue asks the sync application for the move.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/core/node.h"
#include "ui/IPC/uitosyncclient.h"

namespace kiv::ui {

// The icon of the default location's mount point; the generic external-disk icon without one.
struct MoveToDefaultLocationIconView {
  std::optional<std::filesystem::path> volumePath;

  std::optional<kiv::platform::ui::Node> iconImage() const;
  std::optional<kiv::platform::ui::Node> body() const;
};

struct MoveToDefaultLocationItemRowView {
  std::string title;
  std::optional<std::filesystem::path> volumePath;

  kiv::platform::ui::Node body() const;
};

// Everything but the toggle is fixed when the view is built: it does not follow later volume
// changes. Main thread only.
struct MoveToDefaultLocationView {
  std::string companyName;
  std::string defaultLocationName;
  std::string externalDriveName;
  std::filesystem::path defaultLocationPath;
  bool isExternalDriveConnected = false;
  // The toggle's state, shared by the copies of the view the window draws.
  std::shared_ptr<bool> preserveUnsyncedContent = std::make_shared<bool>(true);
  // The UIToSync client of the application's link; null without one.
  std::function<std::shared_ptr<UIToSyncConnection>()> syncClient;

  kiv::platform::ui::Node body() const;
  // Sends mountVolumeChanged without a volume; files are kept only when the drive was connected
  // as the view was built and the toggle is on. The window stays: a second press sends again.
  void continueAction() const;
};

}  // namespace kiv::ui
