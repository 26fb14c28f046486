#include "ui/Update/updatefailedcontroller.h"

#include "shared/logging/lumlog.h"
#include "ui/localizedstrings.h"
#include "ui/stubwindows.h"

namespace kiv::ui {

void UpdateFailedController::postUpdateFailedDialog(const std::string& version,
                                                    UpdateFailureTime failureTime) {
  LUM_LOG_INFO << "Update to " << version << " failed "
               << (failureTime == UpdateFailureTime::beforeRestart ? "before" : "after") << " the restart";
  StubWindows::show("UpdateFailedDialog",
                    updateFailedMessageTitle(ProductNames::current().appDisplayName, version));
}

std::string UpdateFailedController::updateFailedMessageTitle(const std::string& appName,
                                                             const std::string& version) {
  return localizedFormat("%@ has failed to update to version %@.",
                         "Title text in update failed dialog, with the first '%@' replaced with the "
                         "application name and the second '%@' replaced with the new version.",
                         {appName, version});
}

std::string UpdateFailedController::beforeQuitUpdateFailedMessageDescription() {
  return localizedString("Please report this issue to us by sending your logs.",
                         "Alert informative text when Kiv is trying to quit to update but the updater "
                         "process is unavailable.");
}

}  // namespace kiv::ui
