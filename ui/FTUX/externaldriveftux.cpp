/*
 * Decides whether the external-drive dialog qualifies, builds its window and handles its two
 * buttons. Closing reports a dismissal and goes through the owner; the other button finds the
 * volume selection manager through the owner's weak context, opens its window and sets the
 * displayed key, which shouldShow reads later.
 */
#include "ui/FTUX/externaldriveftux.h"

#include "shared/logging/lumlog.h"
#include "ui/ExternalDrive/volumeselectionmanager.h"
#include "ui/FTUX/ftuxviews.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/metrics.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

bool FTUXExternalDrive::shouldShow(const uiipc::EngineFeatures& engineFeatures) {
  if (ftuxdefaults::isSet(kDisplayedKey)) {
    return false;
  }
  // An optional field that was not sent counts as off, whatever value its member holds.
  return engineFeatures.__isset.externalDriveEnabled && engineFeatures.externalDriveEnabled;
}

std::shared_ptr<WindowController> FTUXExternalDrive::createWindowController(const FTUXWindowOwner& owner) {
  // Checks the same flag that hasSlidesToDisplay reports, so a caller that skips that test still
  // gets no window.
  if (!willShowExternalDrive) {
    return nullptr;
  }
  return createWhatsNewWindowController([owner] { return FTUXExternalDriveExistingUserView{owner}.body(); });
}

kpui::Node FTUXExternalDriveExistingUserView::body() const {
  const std::string company = owner.names().companyName;
  // Both button actions hold copies, because the view is a temporary that is gone once body() has
  // returned.
  auto close = [owner = owner] {
    Metrics::send(owner.context, Metrics::MetricName::externalDriveFtuxDismissed, {}, 1);
    owner.close();
  };
  auto openPreferences = [view = *this] { view.openPreferences(); };
  return FTUXModalWindow(
      FTUXImageData{"FTUXExternalDriveExistingUserHero", 426, false, "FTUXExternalDriveExistingUserImage"},
      localizedFormat("New: You can change your %@ folder location to an external drive", "", {company}),
      localizedFormat("Change %@ folder location to an external drive and work on files without any "
                      "limitations from your local storage.",
                      "", {company}),
      {FTUXCancelButton(LocalizedStrings::close(), close, "FTUXExternalDriveExistingUserCloseButton"),
       FTUXConfirmButton(localizedString("Set up in Preferences", ""), openPreferences,
                         "FTUXExternalDriveExistingUserPreferencesButton")},
      owner.colorScheme());
}

void FTUXExternalDriveExistingUserView::openPreferences() const {
  const auto delegate = owner.context.lock();
  // An expired context and an application without a manager both end as null here; in either case
  // no metric is sent and the displayed key is left as it was.
  const auto manager = delegate ? delegate->volumeSelectionManager() : nullptr;
  if (!manager) {
    LUM_LOG_ERROR << __FILE__ << " openPreferences called but volumeSelectionManager is nil";
    return;
  }
  manager->showVolumeSelectionWindow();
  Metrics::send(owner.context, Metrics::MetricName::changeVolumeLocationButtonClicked,
                {{Metrics::MetricParam::user_response, "opened_from_ftux"}}, 1);
  ftuxdefaults::set(FTUXExternalDrive::kDisplayedKey);
}

}  // namespace kiv::ui
