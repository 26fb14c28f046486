/*
 * Prepares the thumbnails pop-over in two steps: viewDidLoad puts the texts, corner radius and key
 * equivalent into outlets_, and view() copies them into the content that featurePopoverView builds
 * from. view() triggers the first step itself if it has not run. Until then outlets() gives empty
 * strings and a radius of 0.
 */
#include "ui/Notifications/thumbnailspopover.h"

#include "ui/Model/localizedstrings.h"
#include "ui/Notifications/popovernotification.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

void ThumbnailsPopoverController::viewDidLoad() {
  loaded_ = true;
  outlets_.imageCornerRadius = 6;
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
  // Once the controller has gone, lock() gives null and the press does nothing.
  if (auto controller = popoverNotificationController_.lock()) {
    controller->closeByButton();
  }
}

kpui::Node ThumbnailsPopoverController::view() {
  if (!loaded_) {
    viewDidLoad();
  }
  // A fresh content is built for each call, so changes to it never reach outlets_.
  FeaturePopoverContent content;
  content.name = "Thumbnails";
  content.imageCornerRadius = outlets_.imageCornerRadius;
  content.title = outlets_.title;
  content.description = outlets_.description;
  content.buttonTitle = outlets_.buttonTitle;
  content.buttonKeyEquivalent = outlets_.buttonKeyEquivalent;
  return featurePopoverView(accessibilityIdentifier_, content, popoverNotificationController_);
}

}  // namespace kiv::ui
