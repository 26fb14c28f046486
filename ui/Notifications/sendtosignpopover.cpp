/*
 * Fills in the fixed texts of the send-to-sign pop-over and hands them to featurePopoverView as a
 * FeaturePopoverContent. view() runs viewDidLoad itself when it has not run yet, and later calls
 * reuse the stored strings. The button reaches the pop-over only through a weak pointer, so this
 * content does not keep its owner alive.
 */
#include "ui/Notifications/sendtosignpopover.h"

#include "ui/Model/localizedstrings.h"
#include "ui/Notifications/popovernotification.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

void SendToSignPopoverController::viewDidLoad() {
  loaded_ = true;
  buttonTitle_ = localizedString("Got it", "Got it button text present in send to sign feature notification");
  title_ =
      localizedString("New! E-Sign Files in Kiv", "Title text present in send to sign feature notification.");
  description_ = localizedString(
      "You can now request signatures straight from your desktop. Right click a file in Kiv to try it out "
      "now.",
      "Description text present in send to sign feature notification.");
}

void SendToSignPopoverController::gotItButtonAction() {
  // The locked pointer keeps the controller alive until closeByButton returns, even if closing
  // releases its other owners.
  if (auto controller = popoverNotificationController_.lock()) {
    controller->closeByButton();
  }
}

kpui::Node SendToSignPopoverController::view() {
  if (!loaded_) {
    viewDidLoad();
  }
  FeaturePopoverContent content;
  content.name = "SendToSign";
  content.imageCornerRadius = 6;
  content.title = title_;
  content.description = description_;
  content.descriptionWraps = true;
  content.buttonTitle = buttonTitle_;
  content.buttonKeyEquivalent = "\r";
  content.returnShortcut = true;
  return featurePopoverView(accessibilityIdentifier_, content, popoverNotificationController_);
}

}  // namespace kiv::ui
