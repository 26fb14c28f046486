// The one-time dialog that tells a user who already uses the drive that its folder can now live
// on an external drive, and opens the storage-location window.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/core/node.h"
#include "sync_ui_types.h"
#include "ui/FTUX/ftuxitem.h"

namespace kiv::ui {

class FTUXExternalDrive : public FPEWhatsNewWindowMixIn, public BaseFTUX {
 public:
  static constexpr const char* kDisplayedKey = "externalDriveFtuxDisplayed";
  explicit FTUXExternalDrive(bool willShow = false) : willShowExternalDrive(willShow) {}
  // Not shown yet (here or as the wizard's storage row), and the feature sent as on.
  static bool shouldShow(const uiipc::EngineFeatures& engineFeatures);

  std::string ftuxNameForMetrics() const override { return "ExternalDrive"; }
  std::string accessibilityIdentifier() const override { return "FTUXExternalDriveExistingUserWindow"; }
  bool hasSlidesToDisplay() const override { return willShowExternalDrive; }
  std::shared_ptr<WindowController> createWindowController(const FTUXWindowOwner& owner) override;
  void markFTUXSeen() const override { ftuxdefaults::set(kDisplayedKey); }

  bool willShowExternalDrive = false;
};

// The dialog's content: Close (Escape) and "Set up in Preferences" (Return), which leaves the
// dialog open.
struct FTUXExternalDriveExistingUserView {
  FTUXWindowOwner owner;

  kiv::platform::ui::Node body() const;
  // Opens the storage-location window of the owner's application and marks the dialog seen;
  // without a volume selection manager only an error is logged.
  void openPreferences() const;
};

}  // namespace kiv::ui
