/*
 * Asks for the problem-items window first and activates the application second, so the window
 * comes forward together with it.
 */
#include "ui/gearmenu.h"

#include "platform/ui/core/application.h"
#include "shared/logging/lumlog.h"
#include "ui/stubwindows.h"

namespace kiv::ui {

void GearMenuController::showProblemItems() {
  LUM_LOG_INFO << "Show problem items";
  StubWindows::show("ProblemItemsWindow", "Problem Items");
  kiv::platform::ui::Application::shared().activate(true);
}

}  // namespace kiv::ui
