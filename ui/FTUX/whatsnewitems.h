// The what's-new items that need no settings window: the co-authoring dialog (deferred to the
// search window's banner), the send-to-sign and thumbnails pop-overs, and the Spotlight dialog.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/core/node.h"
#include "sync_ui_types.h"
#include "ui/FTUX/ftuxitem.h"

namespace kiv::ui {

class FPECoAuthWhatsNewFTUX : public FPEWhatsNewWindowMixIn, public BaseFTUX {
 public:
  static constexpr const char* kDisplayedKey = "coauthFtuxDisplayed";
  FPECoAuthWhatsNewFTUX() = default;
  // Qualifies when co-authoring is on (whether or not the field was sent) and the dialog was not
  // shown yet.
  explicit FPECoAuthWhatsNewFTUX(const uiipc::EngineFeatures& engineFeatures);

  std::string ftuxNameForMetrics() const override { return "What's New CoAuth"; }
  std::string accessibilityIdentifier() const override { return "FPEWhatsNewCoauthWindow"; }
  bool hasSlidesToDisplay() const override { return willShowCoAuthWhatsNew; }
  bool isLegacyFTUX() const override { return true; }
  std::shared_ptr<WindowController> createWindowController(const FTUXWindowOwner& owner) override;
  void markFTUXSeen() const override { ftuxdefaults::set(kDisplayedKey); }

  bool willShowCoAuthWhatsNew = false;
};

// The co-authoring dialog's content; Close closes it through its owner.
kiv::platform::ui::Node FPEWhatsNewCoauth(const FTUXWindowOwner& owner);

class FPESendToSignPopoverFTUX : public BaseFTUX, public FPEPopover {
 public:
  static constexpr const char* kDisplayedKey = "sendToSignFtuxDisplayed";
  explicit FPESendToSignPopoverFTUX(bool willShow = false) : willShowSendToSignPopover(willShow) {}

  std::string ftuxNameForMetrics() const override { return "Send to Sign"; }
  std::string accessibilityIdentifier() const override { return "FPEWhatsNewSendToSignPopover"; }
  bool hasSlidesToDisplay() const override { return willShowSendToSignPopover; }
  bool isPopover() const override { return true; }
  std::shared_ptr<WindowController> createWindowController(const FTUXWindowOwner&) override {
    return nullptr;
  }
  void markFTUXSeen() const override { ftuxdefaults::set(kDisplayedKey); }
  PopoverNotificationType popoverType() const override { return PopoverNotificationType::sendToSignFTUX; }

  bool willShowSendToSignPopover = false;
};

class FPEThumbnailsPopoverFTUX : public BaseFTUX, public FPEPopover {
 public:
  static constexpr const char* kDisplayedKey = "thumbnailsFtuxDisplayed";
  explicit FPEThumbnailsPopoverFTUX(bool willShow = false) : willShowThumbnailsPopover(willShow) {}

  std::string ftuxNameForMetrics() const override { return "Thumbnails"; }
  std::string accessibilityIdentifier() const override { return "FPEThumbnailsPopover"; }
  bool hasSlidesToDisplay() const override { return willShowThumbnailsPopover; }
  bool isPopover() const override { return true; }
  std::shared_ptr<WindowController> createWindowController(const FTUXWindowOwner&) override {
    return nullptr;
  }
  void markFTUXSeen() const override { ftuxdefaults::set(kDisplayedKey); }
  PopoverNotificationType popoverType() const override { return PopoverNotificationType::thumbnailsFTUX; }

  bool willShowThumbnailsPopover = false;
};

class FTUXSpotlightSearch : public FPEWhatsNewWindowMixIn, public BaseFTUX {
 public:
  static constexpr const char* kDisplayedKey = "spotlightSearchFtuxDisplayed";
  explicit FTUXSpotlightSearch(bool willShow = false) : willShowSpotlightSearch(willShow) {}
  // Not shown yet, and the Spotlight integration sent as on.
  static bool shouldShow(const uiipc::EngineFeatures& engineFeatures);

  std::string ftuxNameForMetrics() const override { return "SpotlightSearch"; }
  std::string accessibilityIdentifier() const override { return "FTUXSpotlightSearchWindow"; }
  bool hasSlidesToDisplay() const override { return willShowSpotlightSearch; }
  std::shared_ptr<WindowController> createWindowController(const FTUXWindowOwner& owner) override;
  void markFTUXSeen() const override { ftuxdefaults::set(kDisplayedKey); }

  bool willShowSpotlightSearch = false;
};

// The Spotlight dialog's content; its button closes the window through `owner`.
kiv::platform::ui::Node FTUXSpotlightSearchView(const FTUXWindowOwner& owner);

}  // namespace kiv::ui
