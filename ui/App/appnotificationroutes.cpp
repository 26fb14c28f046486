/*
 * Answers the notifications' requests by going from the weakly held application context to its
 * onboarding or update manager. Each method locks the context anew and treats a context that is
 * gone like a manager that does not exist: showFTUX() logs and returns, the version getters give
 * nullopt.
 */
#include "ui/App/appnotificationroutes.h"

#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"
#include "ui/FTUX/ftuxmanager.h"
#include "ui/Model/appcontext.h"
#include "ui/Update/appupdatemanager.h"

namespace kiv::ui {

void AppNotificationRoutes::showFTUX() {
  const auto delegate = context_.lock();
  const auto manager = delegate ? delegate->ftuxManager() : nullptr;
  auto ftux = manager ? manager->legacyFtuxToDisplay() : nullptr;
  // Reached in three cases: the application is gone, it has no onboarding manager, or the manager
  // has no dialog to display.
  if (!ftux) {
    LUM_LOG_INFO << "dialogType not set";
    return;
  }
  // Both are captured by value, since the block may run after this method has returned.
  kiv::platform::ui::Application::shared().performOnMain([manager, ftux] { manager->showFTUXDialog(ftux); });
}

std::optional<std::string> AppNotificationRoutes::currentVersion() {
  const auto delegate = context_.lock();
  const auto updates = delegate ? delegate->appUpdateManager() : nullptr;
  return updates ? updates->currentVersionString() : std::nullopt;
}

std::optional<std::string> AppNotificationRoutes::availableUpdateVersion() {
  const auto delegate = context_.lock();
  const auto updates = delegate ? delegate->appUpdateManager() : nullptr;
  return updates ? updates->availableUpdateVersion() : std::nullopt;
}

}  // namespace kiv::ui
