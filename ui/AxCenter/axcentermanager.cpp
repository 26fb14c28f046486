/*
 * Opens a new window for each request and keeps its controller in a map, keyed by the window's
 * address, until the window's close callback takes the entry out. showAxCenterWindow creates and
 * registers the window, then activates the application and starts the page load; showing the
 * window is left to the base controller's navigation callback. A flag shared by the map entry and
 * the callback lets either side end the watch.
 */
#include "ui/AxCenter/axcentermanager.h"

#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"
#include "shared/logging/lumlog.h"
#include "ui/AxCenter/axcentercallhandler.h"
#include "ui/Model/synclink.h"
#include "ui/Model/webappurls.h"
#include "ui/VelmarFramework/velmarcontroller.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

AxCenterWindowController::AxCenterWindowController(const std::string& contextQuery,
                                                   std::weak_ptr<SyncAppLink> link)
    : XPlatformWindowController(Settings{std::make_shared<AxCenterCallHandler>([link] {
                                           // Worked out when the handler calls this, so the
                                           // address follows the link as it stands then.
                                           return WebAppConfig::kivWebappUrl(synclink::client(link));
                                         }),
                                         "AX Center", "AxCenter", 800, 600, kAxCenterResourcePath,
                                         contextQuery}) {}

AXCenterManager::~AXCenterManager() {
  for (auto& [window, entry] : activeWindowControllers_) {
    // A window held elsewhere can outlive the manager, and its callback then returns at the flag.
    entry.destroyTask->cancel();
  }
}

std::shared_ptr<AxCenterWindowController> AXCenterManager::windowController(
    const kpui::Window* window) const {
  auto it = activeWindowControllers_.find(window);
  return it == activeWindowControllers_.end() ? nullptr : it->second.controller;
}

std::shared_ptr<kpui::Window> AXCenterManager::createWindowController(const std::string& contextQuery) {
  auto controller = std::make_shared<AxCenterWindowController>(contextQuery, link_);
  auto window = controller->window();
  if (!window) {
    LUM_LOG_ERROR << "AX Center failed to instantiate window";
    return nullptr;
  }
  auto watch = std::make_shared<CloseWatch>();
  // The callback holds the manager weakly, and the window as a bare address used for lookup alone,
  // so neither is kept alive by it.
  window->onClosed([weak = weak_from_this(), key = window.get(), watch] {
    if (watch->cancelled) {
      return;
    }
    watch->cancel();  // one close only
    LUM_LOG_INFO << "AX Center window will close";
    if (auto self = weak.lock()) {
      auto it = self->activeWindowControllers_.find(key);
      if (it != self->activeWindowControllers_.end()) {
        // Moved out first, so the controller is released at the end of this block, after the map
        // has finished erasing.
        auto removed = std::move(it->second);
        self->activeWindowControllers_.erase(it);
        removed.destroyTask->cancel();
      }
    }
  });
  activeWindowControllers_[window.get()] = ActiveWindowController{std::move(controller), std::move(watch)};
  return window;
}

void AXCenterManager::showAxCenterWindow(const std::string& contextQuery) {
  auto window = createWindowController(contextQuery);
  if (!window) {
    return;
  }
  auto it = activeWindowControllers_.find(window.get());
  if (it == activeWindowControllers_.end()) {
    return;
  }
  kpui::Application::shared().activate(true);
  it->second.controller->controller()->loadTarget();
}

}  // namespace kiv::ui
