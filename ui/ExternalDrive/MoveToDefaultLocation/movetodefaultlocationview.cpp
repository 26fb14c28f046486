/*
 * Draws the move-back window as a tree of nodes and sends the user's choice to the sync
 * application. body() stacks the header, the default location's row, the choice about files not
 * yet uploaded, and the footer with Continue. Actions in the tree hold copies of what they need,
 * because the tree can outlive the view that drew it. The one changing value is the toggle, a
 * shared bool that the copies have in common.
 */
#include "ui/ExternalDrive/MoveToDefaultLocation/movetodefaultlocationview.h"

#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"
#include "ui/ExternalDrive/Views/volumepickerview.h"
#include "ui/ExternalDrive/Views/volumeselectionview.h"
#include "ui/ExternalDrive/mountvolumechanged.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Views/buttonfooterview.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;
using kpui::Node;

std::optional<Node> MoveToDefaultLocationIconView::iconImage() const {
  // Passing false marks the volume as compatible, which gives the icon full opacity.
  return VolumeIconView{volumePath, false}.iconImage();
}

std::optional<Node> MoveToDefaultLocationIconView::body() const {
  return VolumeIconView{volumePath, false}.body();
}

Node MoveToDefaultLocationItemRowView::body() const {
  Node row(kpui::kind::kHStack, "MoveToDefaultLocationItemRow");
  row.prop("alignment", "center")
      .prop("padding", "default")
      .prop("background", "gray 0.1")
      .prop("outline", "rounded 10")
      .prop("width", "586")
      .prop("height", "64");
  if (volumePath) {
    // There may be no icon at all, as when the generic image file is missing; the row then begins
    // with its title.
    if (auto icon = MoveToDefaultLocationIconView{volumePath}.body()) {
      row.child(icon->prop("paddingLeading", "6").prop("paddingTrailing", "2"));
    }
  }
  Node titles(kpui::kind::kVStack, {});
  titles.prop("alignment", "leading").prop("accessibilityElement", "combine");
  titles.child(kpui::label("MoveToDefaultLocationItemRowTitle", title).prop("font", "system 14"));
  row.child(std::move(titles));
  row.child(Node(kpui::kind::kSpacer, {}));
  return row;
}

Node MoveToDefaultLocationView::body() const {
  Node root(kpui::kind::kVStack, "MoveToDefaultLocationView");
  root.prop("alignment", "center").prop("spacing", "0").prop("width", "650");

  Node header(kpui::kind::kVStack, {});
  header.prop("alignment", "leading").prop("spacing", "18").prop("padding", "32 32 12 32");
  // The placeholders are filled in order: "Kiv" and "Backup" give "Moving Kiv folder from Backup".
  header.child(kpui::label("MoveToDefaultLocationTitle",
                           localizedFormat("Moving %@ folder from %@",
                                           "Title of the move-back window; the company name, then the "
                                           "external drive's name.",
                                           {companyName, externalDriveName}))
                   .prop("font", "system 24 medium")
                   .prop("paddingBottom", "6"));
  header.child(
      kpui::label("MoveToDefaultLocationMessage",
                  localizedFormat("Your admin has disabled the ability to change the %@ folder "
                                  "location. File downloads will resume once the %@ folder is set to "
                                  "the default location.",
                                  "Message of the move-back window; the company name twice.",
                                  {companyName, companyName}))
          .prop("font", "system 13")
          .prop("maxWidth", "infinity")
          .prop("alignment", "leading")
          .prop("wraps", "true"));
  header.child(kpui::label("MoveToDefaultLocationRevertingLabel",
                           localizedFormat("Reverting to default location:",
                                           "Label above the default location in the move-back window.", {}))
                   .prop("font", "system 13"));
  root.child(std::move(header));
  // The path is a plain value here, so the row's optional is set and the icon is that of the path,
  // "/" at the least.
  root.child(MoveToDefaultLocationItemRowView{defaultLocationName, defaultLocationPath}.body().prop(
      "margin", "0 32 12 32"));

  // Added whether or not the drive is connected: without it the node has no toggle and just says
  // that files not uploaded won't be moved.
  Node preserve = preserveUnsyncedContentChoice("MoveToDefaultLocation", isExternalDriveConnected,
                                                *preserveUnsyncedContent, [state = preserveUnsyncedContent] {
                                                  *state = !*state;
                                                  // The state is a bare bool that nothing observes, so
                                                  // without this request the toggle would keep its old
                                                  // look.
                                                  kpui::Application::shared().setNeedsDisplay();
                                                });
  root.child(std::move(preserve));
  root.child(Node(kpui::kind::kBox, {}).prop("divider", "true"));

  ButtonFooterView footer;
  footer.trailingButtonTitle = localizedString("Continue", "Button of the move-back window.");
  // Copies the view, not the toggle's value: the copy shares the pointer, so a press sees the
  // toggle as it is at that moment.
  footer.trailingButtonAction = [view = *this] { view.continueAction(); };
  footer.trailingButtonIdentifier = "MoveToDefaultLocationContinueButton";
  footer.trailingButtonKeyboardShortcut = "return";
  root.child(footer.body());
  return root;
}

void MoveToDefaultLocationView::continueAction() const {
  // The toggle starts as true even when it is not shown, so the connection must be checked too;
  // otherwise a window without the drive would ask to keep files.
  const bool preserve = isExternalDriveConnected && *preserveUnsyncedContent;
  // Calling an empty std::function throws, and this line is outside the try block, hence the test
  // first.
  const auto client = syncClient ? syncClient() : nullptr;
  if (!client) {
    return;
  }
  try {
    // No volume means the default location.
    sendMountVolumeChanged(*client, std::nullopt, preserve);
  } catch (const std::exception& e) {
    // The failure goes no further than the log, and the window stays open, so Continue can be
    // pressed again.
    LUM_LOG_ERROR << "Error switching to default location: " << e.what();
  }
}

}  // namespace kiv::ui
