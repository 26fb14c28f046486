/*
 * Builds the dialog that offers to sync local folders to the cloud, and wires its two buttons.
 * `shouldShow` works out whether the dialog qualifies but stores nothing; the window depends on
 * the flag the item was constructed with. The view is a small value holding a copy of the owner,
 * and its callbacks carry copies of their own, so they keep working after the view that built them
 * is gone. The set-up button records the dialog as seen and leaves it open, while Done sends the
 * dismissal metric and closes it.
 */
#include "ui/FTUX/knownfolderredirectionftux.h"

#include "shared/logging/lumlog.h"
#include "ui/KnownFolderRedirection/knownfolderredirectionmanager.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/knownfolderredirectionstrings.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/metrics.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

bool FTUXKnownFolderRedirection::shouldShow(const uiipc::EngineFeatures& engineFeatures) {
  // The stored flag rules the dialog out whatever the features say. After that the feature must be
  // both sent and on, so a field that was not sent counts as off.
  if (ftuxdefaults::isSet(kDisplayedKey)) {
    return false;
  }
  return engineFeatures.__isset.macKnownFolderRedirectionEnabled &&
         engineFeatures.macKnownFolderRedirectionEnabled;
}

std::shared_ptr<WindowController> FTUXKnownFolderRedirection::createWindowController(
    const FTUXWindowOwner& owner) {
  if (!willShowKnownFolderRedirection) {
    return nullptr;
  }
  // The view is a temporary that lives only while `body` runs, so nothing in the returned tree may
  // point back to it.
  return createWhatsNewWindowController([owner] { return FTUXKnownFolderRedirectionView{owner}.body(); });
}

kpui::Node FTUXKnownFolderRedirectionView::body() const {
  const std::string company = owner.names().companyName;
  // `owner = owner` copies the member into the closure. Reaching it through `this` would leave a
  // dangling pointer once the temporary view is destroyed.
  auto done = [owner = owner] {
    Metrics::send(owner.context, Metrics::MetricName::knownFolderRedirectionFtuxDismissed, {}, 1);
    owner.close();
  };

  // The button's closure copies the whole view through `*this`, for the same reason as `done`
  // above. The spacer before it takes up the free width, which puts the button at the trailing
  // edge.
  kpui::Node settingRow(kpui::kind::kHStack, "FTUXKnownFolderRedirectionSettingRow");
  settingRow.prop("alignment", "center")
      .prop("spacing", "12")
      .prop("paddingTop", "12")
      .prop("paddingBottom", "12")
      .prop("paddingLeading", "14")
      .prop("paddingTrailing", "14")
      .prop("border", "separatorColor")
      .prop("borderWidth", "1")
      .prop("cornerRadius", "8")
      .child(kpui::Node(kpui::kind::kImage, {})
                 .prop("symbol", "menubar.dock.rectangle")
                 .prop("size", "16")
                 .prop("color", "secondaryLabel"))
      .child(kpui::label({}, LocalizedStrings::knownFolderRedirectionTitle()).prop("font", "system 14"))
      .child(kpui::Node(kpui::kind::kSpacer, {}))
      .child(kpui::button("FTUXKnownFolderRedirectionPreferencesButton", LocalizedStrings::setUp(),
                          [view = *this] { view.openPreferences(); }));

  // The widths belong together: 502 less 60 of padding on each side leaves 382, the limit set on
  // the body text. Change one and the others have to follow. In the body text `%3$@` occurs twice,
  // so the company name is passed once, as the third argument; numbered placeholders also let a
  // translation reorder the names.
  kpui::Node column(kpui::kind::kVStack, {});
  column.prop("alignment", "leading")
      .prop("spacing", "16")
      .prop("paddingTop", "36")
      .prop("paddingLeading", "60")
      .prop("paddingTrailing", "60")
      .prop("paddingBottom", "32")
      .prop("maxWidth", "502")
      .child(kpui::label("FTUXKnownFolderRedirectionTitle",
                         localizedFormat("Sync your local folders to %@", "", {company}))
                 .prop("font", "system 22 semibold"))
      // Wraps within the column: a long company name makes the window taller, not wider.
      .child(kpui::label(
                 "FTUXKnownFolderRedirectionBody",
                 localizedFormat("Your %1$@ and %2$@ folders on your local computer will sync to %3$@. All "
                                 "content will be uploaded to the cloud, changes will automatically stay "
                                 "in sync, and content will be accessible from your %3$@ account on "
                                 "another device.",
                                 "",
                                 {KnownFolderRedirectionStrings::macOSDesktopFolderName(),
                                  KnownFolderRedirectionStrings::macOSDocumentsFolderName(), company}))
                 .prop("font", "system 14")
                 .prop("color", "secondaryLabel")
                 .prop("lineSpacing", "2")
                 .prop("wraps", "true")
                 .prop("maxWidth", "382"))
      .child(std::move(settingRow))
      .child(kpui::Node(kpui::kind::kSpacer, {}).prop("height", "16"))
      .child(kpui::Node(kpui::kind::kHStack, {})
                 .prop("alignment", "center")
                 .prop("spacing", "8")
                 .child(kpui::Node(kpui::kind::kSpacer, {}))
                 .child(kpui::button("FTUXKnownFolderRedirectionDoneButton", LocalizedStrings::done(), done)
                            .prop("keyboardShortcut", "return")));

  // The image has the same width of 502 as the window, and the spacing is 0, so it runs from edge
  // to edge with the column directly below it.
  return kpui::Node(kpui::kind::kVStack, "FTUXKnownFolderRedirectionView")
      .prop("alignment", "center")
      .prop("spacing", "0")
      .prop("width", "502")
      .prop("fixedSize", "true")
      .child(kpui::Node(kpui::kind::kImage, "FTUXKnownFolderRedirectionImage")
                 .prop("image", "FTUXKnownFolderRedirectionHero")
                 .prop("contentMode", "fill")
                 .prop("width", "502")
                 .prop("height", "241")
                 .prop("accessibilityHidden", "true"))
      .child(std::move(column));
}

void FTUXKnownFolderRedirectionView::openPreferences() const {
  // An application context that is gone and one without a manager both end as a null manager,
  // handled by the one check below.
  const auto delegate = owner.context.lock();
  const auto manager = delegate ? delegate->knownFolderRedirectionManager() : nullptr;
  // Returning here skips the metric and the displayed flag, so a failed attempt does not use up
  // the dialog.
  if (!manager) {
    LUM_LOG_ERROR << __FILE__ << " openPreferences called but knownFolderRedirectionManager is nil";
    return;
  }
  manager->showKnownFolderRedirectionSetupWindow();
  Metrics::send(owner.context, Metrics::MetricName::knownFolderRedirectionSetupWindowOpened,
                {{Metrics::MetricParam::user_response, "opened_from_ftux"}}, 1);
  // The dialog stays open after this button, so the flag is stored now and does not depend on how
  // the window is closed later.
  ftuxdefaults::set(FTUXKnownFolderRedirection::kDisplayedKey);
}

}  // namespace kiv::ui
