/*
 * Turns the manager's state and the application's feature switches into the content of the
 * preferences window. The hosting view gathers the switches, values and callbacks into a fresh
 * PreferencesView at each draw, and that view lays out the header and the enabled rows. Clicks
 * travel back through callbacks that hold the manager weakly. Because nothing is kept between
 * draws, a change shows only after a redraw is requested.
 */
#include "ui/Preferences/preferencesview.h"

#include "ui/ExternalDrive/volumemanager.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/desktoppreferences.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Preferences/preferencesmanager.h"
#include "ui/Preferences/preferencesrows.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;
using kpui::Node;

std::string PreferencesView::locationSubtitle(const std::shared_ptr<VolumeManager>& volumeManager) {
  // Either lookup may yield nothing, and a missing manager counts as having no name, so the chain
  // moves on to the stored name and then to the fixed text.
  if (auto name = volumeManager ? volumeManager->getVolumeName(volumeManager->configuredVolumeUUID())
                                : std::nullopt) {
    return *name;
  }
  if (auto name = ComKivDesktopPreferences::getMacExternalDriveVolumeName()) {
    return *name;
  }
  return "Macintosh HD";
}

Node PreferencesView::body() const {
  Node rows(kpui::kind::kVStack, "PreferencesRows");
  rows.prop("alignment", "leading").prop("spacing", "12");
  // The rows are appended in a fixed order and a disabled one is left out entirely, so the
  // 12-point spacing leaves no gap for it.
  if (isHideUnhideEnabled) {
    rows.child(PreferencesItemRowView{
        LocalizedStrings::hideUnhideTitle(), std::nullopt, LocalizedStrings::hideUnhideDescription(),
        LocalizedStrings::manage(), "PreferencesWindowHideUnhideButton", hideUnhideButtonAction,
        localizedFormat("Tap to choose which files and folders appear in your %@ folder",
                        "Accessibility hint of the hide and unhide button of the preferences window; %@ is "
                        "the company name.",
                        {companyName})}
                   .body());
  }
  if (isExternalDriveEnabled) {
    rows.child(PreferencesItemRowView{
        LocalizedStrings::folderLocationTitle(), locationSubtitle(volumeManager),
        LocalizedStrings::folderLocationDescription(), LocalizedStrings::change(),
        "PreferencesWindowExternalDriveButton", externalDriveButtonAction,
        localizedFormat("Tap to choose a location for your %@ folder",
                        "Accessibility hint of the folder location button of the preferences window; %@ is "
                        "the company name.",
                        {companyName})}
                   .body());
  }
  if (isMacKnownFolderRedirectionEnabled) {
    rows.child(PreferencesItemRowView{
        LocalizedStrings::knownFolderRedirectionTitle(), std::nullopt,
        LocalizedStrings::knownFolderRedirectionDescription(), LocalizedStrings::setUp(),
        "PreferencesWindowKnownFolderRedirectionButton", knownFolderRedirectionButtonAction,
        localizedString(
            "Tap to set up Known Folder Redirection",
            "Accessibility hint of the Known Folder Redirection button of the preferences window.")}
                   .body());
  }
  if (isUsmEnabled) {
    rows.child(PreferencesToggleRowView{LocalizedStrings::skipShareDialogOnCopySharedLinkTitle(),
                                        LocalizedStrings::openShareDialogOnCopySharedLinkDescription(),
                                        "PreferencesWindowOpenShareDialogOnCopySharedLinkToggle",
                                        openShareDialogOnCopySharedLink, setOpenShareDialogOnCopySharedLink}
                   .body());
  }
  Node root(kpui::kind::kVStack, "PreferencesView");
  root.prop("alignment", "leading").prop("spacing", "24").prop("padding", "32").prop("width", "650");
  root.child(
      kpui::label("PreferencesHeader", localizedString("Preferences", "Header of the preferences window."))
          .prop("font", "system 22 medium"));
  root.child(std::move(rows));
  return root;
}

Node PreferencesHostingView::body() const {
  auto owner = manager.lock();
  // A draw can come after the manager is gone; the empty stack keeps the root's usual identifier.
  if (!owner) {
    return Node(kpui::kind::kVStack, "PreferencesView");
  }
  const auto delegate = owner->context().lock();
  PreferencesView view;
  // Without an application the switches keep their false defaults, and the window shows the header
  // with no rows.
  if (delegate) {
    const FeatureFlags& f = delegate->features;
    view.isHideUnhideEnabled = f.isHideUnhideEnabled;
    // A stored drive identifier shows the row even with the feature switched off, so a user who
    // already has an external location can still change it.
    view.isExternalDriveEnabled =
        ComKivDesktopPreferences::getMacExternalDriveUUID().has_value() || f.isExternalDriveEnabled;
    view.isMacKnownFolderRedirectionEnabled = f.isMacKnownFolderRedirectionEnabled;
    view.isUsmEnabled = f.isUsmEnabled;
    view.companyName = delegate->companyName;
  }
  // The callbacks end up inside the node tree, which may outlive this call. Holding the manager
  // weakly makes a late click do nothing instead of reaching a destroyed object or prolonging its
  // life.
  std::weak_ptr<PreferencesManager> weak = owner;
  // Wraps a member function of the manager as a plain callback, so the three button actions share
  // one lifetime check.
  const auto call = [weak](void (PreferencesManager::*operation)()) {
    return [weak, operation] {
      if (auto self = weak.lock()) {
        ((*self).*operation)();
      }
    };
  };
  view.hideUnhideButtonAction = call(&PreferencesManager::handleHideUnhideAction);
  view.externalDriveButtonAction = call(&PreferencesManager::handleExternalDriveAction);
  view.knownFolderRedirectionButtonAction = call(&PreferencesManager::handleKnownFolderRedirectionAction);
  view.volumeManager = owner->volumeManager();
  view.openShareDialogOnCopySharedLink = owner->openShareDialogOnCopySharedLink();
  view.setOpenShareDialogOnCopySharedLink = [weak](bool on) {
    if (auto self = weak.lock()) {
      // The cached flag changes first, so the switch redraws without waiting for the call to the
      // sync application. That call takes the opposite sense: switching on sends skip = false.
      self->setOpenShareDialogOnCopySharedLink(on);
      self->persistSkipShareDialogPreference(!on);
    }
  };
  return view.body();
}

}  // namespace kiv::ui
