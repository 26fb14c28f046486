/*
 * Builds the log-out wait window from its identifier and supplies its content. view() draws a
 * progress ring above a label from the controller's fields, and viewDidAppear() changes what it
 * draws.
 */
#include "ui/quitstoryboard.h"

#include "ui/appdelegate.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

kpui::Node ResetAndLogoutWaitViewController::view() const {
  return kpui::Node(kpui::kind::kVStack, {})
      .child(
          kpui::Node(kpui::kind::kProgressRing, "progress").prop("animating", animating_ ? "true" : "false"))
      .child(kpui::label("label", label_));
}

// The ring is drawn still until this sets the flag that view() reads.
void ResetAndLogoutWaitViewController::viewDidAppear() {
  animating_ = true;
  if (auto w = window()) {
    w->setTitle(AppDelegate::sharedInstance()->appDisplayName);
  }
}

std::shared_ptr<WindowController> instantiateQuitStoryboardController(const std::string& identifier) {
  if (identifier == "logoutwait") {
    auto window = kpui::Window::create("logoutwait");
    window->setTitle("Window");  // the stored layout's; the content replaces it once shown
    return std::make_shared<WindowController>(window, std::make_shared<ResetAndLogoutWaitViewController>());
  }
  // An identifier other than "logoutwait" gives null, so callers must check the result.
  return nullptr;
}

}  // namespace kiv::ui
