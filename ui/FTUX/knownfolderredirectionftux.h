// The one-time dialog that introduces known-folder redirection (the Desktop and Documents folders
// synced through the drive) to a user who already uses the drive, and opens its setup window. The
// last onboarding item in the coordinator's order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/core/node.h"
#include "sync_ui_types.h"
#include "ui/FTUX/ftuxitem.h"

namespace kiv::ui {

class FTUXKnownFolderRedirection : public FPEWhatsNewWindowMixIn, public BaseFTUX {
 public:
  static constexpr const char* kDisplayedKey = "knownFolderRedirectionFtuxDisplayed";
  explicit FTUXKnownFolderRedirection(bool willShow = false) : willShowKnownFolderRedirection(willShow) {}
  // Not shown yet (here or as the wizard's row), and the feature sent as on.
  static bool shouldShow(const uiipc::EngineFeatures& engineFeatures);

  std::string ftuxNameForMetrics() const override { return "KnownFolderRedirection"; }
  std::string accessibilityIdentifier() const override { return "FTUXKnownFolderRedirectionWindow"; }
  bool hasSlidesToDisplay() const override { return willShowKnownFolderRedirection; }
  std::shared_ptr<WindowController> createWindowController(const FTUXWindowOwner& owner) override;
  void markFTUXSeen() const override { ftuxdefaults::set(kDisplayedKey); }

  bool willShowKnownFolderRedirection = false;
};

// The dialog's content: a setting row whose Set Up… leaves the dialog open, and Done (Return).
struct FTUXKnownFolderRedirectionView {
  FTUXWindowOwner owner;

  kiv::platform::ui::Node body() const;
  // Brings the open setup or success window of the owner's application forward or opens its setup
  // window, and marks the dialog seen; without the manager only an error is logged.
  void openPreferences() const;
};

}  // namespace kiv::ui
