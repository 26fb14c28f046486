/*
 * Ties the closing of a sign-in window to the life of the application, which ends if the sign-in
 * is unfinished and shutdownOnClose is still set.
 */
#include "ui/Login/baselogincontroller.h"

#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"
#include "shared/logging/lumlog.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

BaseLoginController::BaseLoginController(std::shared_ptr<kpui::Window> window) : window_(std::move(window)) {}

void BaseLoginController::observeWindowClose() {
  if (!window_ || observing_) {
    return;
  }
  observing_ = true;
  // The controller owns the window, so a strong capture here could keep both alive in a cycle.
  window_->onClosed([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->windowWillClose();
    }
  });
}

void BaseLoginController::windowWillClose() {
  if (!didAuth && shutdownOnClose) {
    LUM_LOG_INFO << "Login window closed before login finished, quitting";
    kpui::Application::shared().terminate();
  }
}

void BaseLoginController::closeForSyncApplication() {
  // Must precede close(), whose handler reads this flag.
  shutdownOnClose = false;
  if (window_) {
    window_->close();
  }
}

}  // namespace kiv::ui
