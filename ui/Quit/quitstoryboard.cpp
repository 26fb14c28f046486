/*
 * Assembles the quit dialog's window, its status rows and the wait window in code. A caller names
 * a controller by identifier; the factory creates the window, gives it and its content to a window
 * controller and returns that. Contents receive the application's context only as a weak pointer,
 * so an open window does not extend its life through it.
 */
#include "ui/Quit/quitstoryboard.h"

#include "ui/Model/appcontext.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Quit/quitkivviewcontroller.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

kpui::Node ResetAndLogoutWaitViewController::view() const {
  return kpui::Node(kpui::kind::kVStack, {})
      .child(
          kpui::Node(kpui::kind::kProgressRing, "progress").prop("animating", animating_ ? "true" : "false"))
      .child(kpui::label("label", label_));
}

void ResetAndLogoutWaitViewController::viewDidAppear() {
  animating_ = true;
  if (auto w = window()) {
    const auto info = info_.lock();
    // An expired or empty info_ passes null here, and the title is then the product's own name.
    w->setTitle(ProductNames::of(info.get()).appDisplayName);
  }
}

QuitWindowController::QuitWindowController(std::shared_ptr<kpui::Window> window,
                                           std::shared_ptr<QuitKivViewController> content)
    : WindowController(std::move(window), content) {
  // Held weakly so that the window's close callback does not keep the dialog alive; a dialog
  // already gone is skipped.
  std::weak_ptr<QuitKivViewController> weak = content;
  this->window()->onClosed([weak] {
    if (auto dialog = weak.lock()) {
      dialog->windowIsClosing();
    }
  });
}

std::shared_ptr<QuitStatusViewController> instantiateQuitStatusViewController(const std::string& identifier) {
  return std::make_shared<QuitStatusViewController>(identifier);
}

std::shared_ptr<WindowController> instantiateQuitStoryboardController(const std::string& identifier,
                                                                      std::weak_ptr<AppContext> context) {
  if (identifier == "quitWindow") {
    auto window = kpui::Window::create("quitWindow");
    window->setTitle("%@");  // the stored layout's: the application's name once shown
    window->setStyleMask(kpui::Window::kTitled | kpui::Window::kClosable);
    window->setContentSize(540, 520);
    auto content = std::make_shared<QuitKivViewController>(std::move(context));
    auto controller = std::make_shared<QuitWindowController>(window, content);
    // Comes after the controller is made, so the dialog's first status refresh starts with window
    // and content already joined.
    content->viewDidLoad();
    return controller;
  }
  if (identifier == "logoutwait") {
    auto window = kpui::Window::create("logoutwait");
    window->setTitle("Window");  // the stored layout's; the content replaces it once shown
    // An empty or expired context locks to null, which simply gives the content an empty AppInfo
    // pointer.
    return std::make_shared<WindowController>(
        window, std::make_shared<ResetAndLogoutWaitViewController>(std::weak_ptr<AppInfo>(context.lock())));
  }
  return nullptr;
}

}  // namespace kiv::ui
