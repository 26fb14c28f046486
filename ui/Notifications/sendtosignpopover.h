// The one-time menu-bar pop-over that introduces requesting signatures from the desktop: a
// picture, a title, a description and a "Got it" button that closes it as the user's action.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/core/node.h"

namespace kiv::ui {

class PopoverNotificationController;

// Main thread only.
class SendToSignPopoverController {
 public:
  const std::string& accessibilityIdentifier() const { return accessibilityIdentifier_; }
  // Held weakly: the pop-over notification controller owns this content.
  void setPopoverNotificationController(std::weak_ptr<PopoverNotificationController> controller) {
    popoverNotificationController_ = std::move(controller);
  }

  // Sets up the picture, the button (Return presses it) and the texts.
  void viewDidLoad();
  // Closes the pop-over as the user's action while its controller is there; nothing otherwise.
  void gotItButtonAction();

  // The content: "SendToSignPopoverImage", "SendToSignPopoverTitle",
  // "SendToSignPopoverDescription" and the button "SendToSignPopoverGotItButton".
  kiv::platform::ui::Node view();

 private:
  std::string accessibilityIdentifier_ = "FPEWhatsNewSendToSignPopover";
  std::weak_ptr<PopoverNotificationController> popoverNotificationController_;
  std::string title_;
  std::string description_;
  std::string buttonTitle_;
  bool loaded_ = false;
};

}  // namespace kiv::ui
