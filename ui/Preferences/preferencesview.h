// The preferences window's content: the header and one row per setting that the features allow.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/core/node.h"

namespace kiv::ui {

class PreferencesManager;
class VolumeManager;

struct PreferencesView {
  bool isHideUnhideEnabled = false;
  bool isExternalDriveEnabled = false;
  bool isMacKnownFolderRedirectionEnabled = false;
  bool isUsmEnabled = false;
  std::function<void()> hideUnhideButtonAction;
  std::function<void()> externalDriveButtonAction;
  std::function<void()> knownFolderRedirectionButtonAction;
  std::string companyName;
  std::shared_ptr<VolumeManager> volumeManager;
  // The copy-shared-link switch, as a two-way binding.
  bool openShareDialogOnCopySharedLink = true;
  std::function<void(bool)> setOpenShareDialogOnCopySharedLink;

  kiv::platform::ui::Node body() const;
  // The folder-location row's subtitle: the configured volume's name, else the stored external
  // drive's name, else the boot volume's.
  static std::string locationSubtitle(const std::shared_ptr<VolumeManager>& volumeManager);
};

// The window's root: builds a PreferencesView from the manager's state and the application's
// features each time it is drawn.
struct PreferencesHostingView {
  std::weak_ptr<PreferencesManager> manager;

  kiv::platform::ui::Node body() const;
};

}  // namespace kiv::ui
