// The fresh-install wizard: the first window a new user sees, shown until it has been seen once.
// Its pages show how the drive works in Finder, how to search it and how AI applications use its
// files; a last page, when the features allow, opens the storage location, hide and unhide and
// known-folder redirection settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/core/node.h"
#include "sync_ui_types.h"
#include "ui/FTUX/freshinstallpages.h"
#include "ui/FTUX/ftuxitem.h"

namespace kiv::ui {

class VolumeManager;

class FTUXFreshInstall : public FPEWhatsNewWindowMixIn, public BaseFTUX {
 public:
  static constexpr const char* kDisplayedKey = "ftuxDisplayed";

  FTUXFreshInstall() = default;
  // A setting is offered only when its feature was sent, and sent as on.
  explicit FTUXFreshInstall(const uiipc::EngineFeatures& engineFeatures);

  std::string ftuxNameForMetrics() const override { return "FTUXFreshInstall"; }
  std::string accessibilityIdentifier() const override { return "FTUXFreshInstallWindow"; }
  // Whatever the features: until the wizard has been seen.
  bool hasSlidesToDisplay() const override { return !ftuxdefaults::isSet(kDisplayedKey); }
  bool shouldOpenRootFolderOnClose() const override { return true; }
  // The wizard's window over the volume model of the owner's application; none, with an error
  // logged, before there is one.
  std::shared_ptr<WindowController> createWindowController(const FTUXWindowOwner& owner) override;
  void markFTUXSeen() const override { markSeen(); }
  // "ftuxDisplayed", then "coauthFtuxDisplayed": a fresh installation never gets the co-authoring
  // dialog afterwards.
  static void markSeen();

  bool showExternalDrivePreference = false;
  bool showHideUnhidePreference = false;
  bool showKnownFolderRedirectionPreference = false;
};

// The wizard's root view: owns the current page (page one for every new window) and hands the
// pages their binding to it, the wizard's callbacks and its owner's appearance and help site. Main
// thread only; redraws when the volume model of the owner's application changes while it exists.
class FTUXFreshInstallView : public std::enable_shared_from_this<FTUXFreshInstallView> {
 public:
  static std::shared_ptr<FTUXFreshInstallView> create(bool showExternalDrivePreference,
                                                      bool showHideUnhidePreference,
                                                      bool showKnownFolderRedirectionPreference,
                                                      FTUXWindowOwner owner);
  ~FTUXFreshInstallView();
  FTUXFreshInstallView(const FTUXFreshInstallView&) = delete;
  FTUXFreshInstallView& operator=(const FTUXFreshInstallView&) = delete;

  // The current page, fixed to its ideal size: the window takes the page's size.
  kiv::platform::ui::Node body();

  FTUXFreshInstallPage page() const { return page_; }
  // 4 when a setting is offered, else 3.
  int totalPageCount() const { return showPreferencesPage() ? 4 : 3; }
  bool showPreferencesPage() const {
    return showExternalDrivePreference_ || showHideUnhidePreference_ || showKnownFolderRedirectionPreference_;
  }

  // A setting row's button: the wizard counts as seen from now on, the setting's window of the
  // owner's application opens (when its manager exists) and its metric is sent either way. The
  // wizard stays open.
  void openPreferences(FTUXFreshInstallPreferenceType preferenceType) const;
  // Finish: the dismissal metric, then the owner closes the window.
  void closeWindowAndSendMetrics() const;

 private:
  FTUXFreshInstallView(bool showExternalDrivePreference, bool showHideUnhidePreference,
                       bool showKnownFolderRedirectionPreference, FTUXWindowOwner owner);
  FTUXFreshInstallPageBinding binding();
  void setPage(FTUXFreshInstallPage page);

  FTUXFreshInstallPage page_ = FTUXFreshInstallPage::one;
  bool showExternalDrivePreference_;
  bool showHideUnhidePreference_;
  bool showKnownFolderRedirectionPreference_;
  FTUXWindowOwner owner_;
  std::shared_ptr<VolumeManager> volumeManager_;
  std::uint64_t volumeObserver_ = 0;
};

}  // namespace kiv::ui
