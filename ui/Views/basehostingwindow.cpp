/*
 * Prepares windows that report their closing to the owner, which holds one of them in
 * windowController_ until then. Making a window does not store it there; the caller has to.
 */
#include "ui/Views/basehostingwindow.h"

#include "platform/ui/core/application.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

void BaseHostingWindow::windowWillClose(const kpui::Window& window) {
  if (windowController_.get() == &window) {
    windowController_.reset();
  }
}

std::shared_ptr<kpui::Window> BaseHostingWindow::makeHostedWindow(const std::string& identifier,
                                                                  const std::string& title,
                                                                  std::uint64_t styleMask) {
  auto window = kpui::Window::create(identifier);
  window->setStyleMask(styleMask & ~kpui::Window::kResizable);
  window->setTitlebarAppearsTransparent(true);
  window->setTitle(title);
  window->center();
  std::weak_ptr<BaseHostingWindow> owner = weak_from_this();
  kpui::Window* raw = window.get();
  // Holding the window or the owner strongly here could keep them alive through their own handler.
  window->onClosed([owner, raw] {
    if (auto self = owner.lock()) {
      self->windowWillClose(*raw);
    }
  });
  return window;
}

void BaseHostingWindow::bringForward(const std::shared_ptr<kpui::Window>& window) {
  if (window) {
    window->show();
  }
  kpui::Application::shared().activate(true);
}

void BaseHostingWindow::closeWindow() {
  // The copy keeps the window alive while its close handler resets the member.
  if (auto window = windowController_) {
    window->close();
  }
}

}  // namespace kiv::ui
