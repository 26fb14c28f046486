/*
 * Builds the view tree of a popover that announces file thumbnails: image, bold title, description
 * and one button. The texts are filled in once, on the first request for the tree, and kept in the
 * outlets from which each later tree is built. The button and the separate action method end the
 * same way, by asking the notification controller to close, if it still exists.
 */
#include "ui/Thumbnails/thumbnailspopover.h"

#include "ui/Notifications/popovernotification.h"
#include "ui/localizedstrings.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

void ThumbnailsPopoverController::viewDidLoad() {
  loaded_ = true;
  outlets_.imageCornerRadius = 6;
  // A carriage return makes the Return key press the button.
  outlets_.buttonKeyEquivalent = "\r";
  outlets_.buttonTitle =
      localizedString("Got it", "Got it button text present in Thumbnails feature notification");
  outlets_.title =
      localizedString("New! Image Previews in Kiv", "Title text present in thumbnails feature notification.");
  outlets_.description = localizedString(
      "Now you can see image previews of your files as thumbnails. Open your Kiv folder and check it out.",
      "Description text present in thumbnails feature notification.");
}

void ThumbnailsPopoverController::gotItButtonAction() {
  if (auto controller = popoverNotificationController_.lock()) {
    controller->closeByButton();
  }
}

kpui::Node ThumbnailsPopoverController::view() {
  if (!loaded_) {
    viewDidLoad();
  }
  kpui::Node root(kpui::kind::kVStack, accessibilityIdentifier_);
  root.child(kpui::Node(kpui::kind::kImage, "ThumbnailsPopoverImage")
                 .prop("image", "ThumbnailsPopover")
                 .prop("cornerRadius", std::to_string(outlets_.imageCornerRadius))
                 .prop("masksToBounds", "true"));
  root.child(kpui::label("ThumbnailsPopoverTitle", outlets_.title).prop("font", "bold"));
  root.child(kpui::label("ThumbnailsPopoverDescription", outlets_.description));
  // The button's closure holds this weak copy instead of `this`, so a tree that outlives this
  // object can still be clicked, and the tree does not keep the notification controller alive.
  std::weak_ptr<PopoverNotificationController> controller = popoverNotificationController_;
  root.child(kpui::button("ThumbnailsPopoverGotItButton", outlets_.buttonTitle, [controller] {
               if (auto c = controller.lock()) {
                 c->closeByButton();
               }
             }).prop("keyEquivalent", outlets_.buttonKeyEquivalent));
  return root;
}

}  // namespace kiv::ui
