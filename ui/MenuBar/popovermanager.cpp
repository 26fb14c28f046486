/*
 * Sorts onboarding requests by their number: the known kinds are only logged, and the share kind
 * also queues its window on the main thread, so the call returns before the window opens.
 */
#include "ui/MenuBar/popovermanager.h"

#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"
#include "ui/FTUX/engineftux.h"
#include "ui/FTUX/ftuxmanager.h"
#include "ui/Model/appcontext.h"

namespace kiv::ui {

void PopoverManager::showPopoverNotification(std::int32_t type) {
  LUM_LOG_INFO << "showPopoverNotification: " << type;
  switch (type) {
    case 0:
      LUM_LOG_INFO << "Show Riradi popover - first one";
      return;
    case 1:
      LUM_LOG_INFO << "Show Riradi popover - follow up";
      return;
    case 2:
      LUM_LOG_INFO << "Show Hide/Unhide popover";
      return;
    case 3:
      LUM_LOG_INFO << "Show Thumbnails popover";
      return;
    case 4:
      LUM_LOG_INFO << "Show Send to Sign popover";
      return;
    case 7:
      LUM_LOG_INFO << "Discoverability popover is not supported on Mac";
      return;
    case 8:
      LUM_LOG_INFO << "Show Cloud Files popover";
      return;
    case kShareFTUX:
      LUM_LOG_INFO << "Show Share FTUX window";
      // Captures a copy of the weak context rather than this, so the manager may be gone when the
      // task runs. If the context or its onboarding manager is gone by then, nothing opens.
      kiv::platform::ui::Application::shared().performOnMain([context = context_] {
        auto delegate = context.lock();
        if (auto ftux = delegate ? delegate->ftuxManager() : nullptr) {
          ftux->displayIPCManagedFTUX(std::make_shared<ShareFTUX>());
        }
      });
      return;
    // Numbers without a case, such as 5, 6 or -1, are logged as errors and otherwise ignored.
    default:
      LUM_LOG_ERROR << "Unknown popover notification type: " << type;
      return;
  }
}

}  // namespace kiv::ui
