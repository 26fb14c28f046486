// The one-time menu-bar pop-over that introduces thumbnails: a picture, a title, a description
// and a "Got it" button that closes it as the user's action.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/core/node.h"

namespace kiv::ui {

class PopoverNotificationController;

// Main thread only.
class ThumbnailsPopoverController {
 public:
  // The pop-over's identifier, as the pop-over notification controller reads it.
  const std::string& accessibilityIdentifier() const { return accessibilityIdentifier_; }
  // Held weakly: the pop-over notification controller owns this content.
  void setPopoverNotificationController(std::weak_ptr<PopoverNotificationController> controller) {
    popoverNotificationController_ = std::move(controller);
  }

  // Sets up the picture, the button (Return presses it) and the texts.
  void viewDidLoad();
  // Closes the pop-over as the user's action, while its controller is there.
  void gotItButtonAction();

  // The content: picture "ThumbnailsPopoverImage", "ThumbnailsPopoverTitle",
  // "ThumbnailsPopoverDescription" and the button "ThumbnailsPopoverGotItButton".
  kiv::platform::ui::Node view();

  struct Outlets {
    std::string title;
    std::string description;
    std::string buttonTitle;
    std::string buttonKeyEquivalent;
    int imageCornerRadius = 0;
  };
  const Outlets& outlets() const { return outlets_; }

 private:
  std::string accessibilityIdentifier_ = "FPEThumbnailsPopover";
  std::weak_ptr<PopoverNotificationController> popoverNotificationController_;
  Outlets outlets_;
  bool loaded_ = false;
};

}  // namespace kiv::ui
