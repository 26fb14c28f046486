/*
 * Supplies the content of the send-to-sign pop-over: an image, two texts and one button. The texts
 * are loaded once, at the latest by the first call to `view`, while the node tree is built anew on
 * each call. The pop-over's controller is held weakly; the button and `gotItButtonAction` both
 * close through it, and do nothing once it is gone.
 */
#include "ui/FTUX/sendtosignpopover.h"

#include "ui/Notifications/popovernotification.h"
#include "ui/localizedstrings.h"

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
  if (auto controller = popoverNotificationController_.lock()) {
    controller->closeByButton();
  }
}

kpui::Node SendToSignPopoverController::view() {
  // The labels and the button below read the loaded texts, so loading has to come first; without
  // it they would be built from unloaded members.
  if (!loaded_) {
    viewDidLoad();
  }
  kpui::Node root(kpui::kind::kVStack, accessibilityIdentifier_);
  root.child(kpui::Node(kpui::kind::kImage, "SendToSignPopoverImage")
                 .prop("image", "SendToSignPopover")
                 .prop("cornerRadius", "6")
                 .prop("masksToBounds", "true"));
  root.child(kpui::label("SendToSignPopoverTitle", title_).prop("font", "bold"));
  root.child(kpui::label("SendToSignPopoverDescription", description_).prop("wraps", "true"));
  // The closure takes a weak copy of the controller and not `this`, so it stays valid if this
  // object goes first and the node tree does not keep the controller alive.
  std::weak_ptr<PopoverNotificationController> controller = popoverNotificationController_;
  root.child(kpui::button("SendToSignPopoverGotItButton", buttonTitle_,
                          [controller] {
                            if (auto c = controller.lock()) {
                              c->closeByButton();
                            }
                          })
                 .prop("keyEquivalent", "\r")
                 .prop("keyboardShortcut", "return"));
  return root;
}

}  // namespace kiv::ui
