/*
 * Ties a window to the controller that builds its view. WindowController owns both, while they
 * refer to each other weakly, so they form no ownership cycle.
 */
#include "ui/Views/viewcontroller.h"

namespace kiv::ui {

WindowController::WindowController(std::shared_ptr<kiv::platform::ui::Window> window,
                                   std::shared_ptr<ViewController> content)
    : window_(std::move(window)), content_(std::move(content)) {
  if (window_ && content_) {
    content_->setWindow(window_);
    // Once the controller is gone, the window shows an empty box.
    std::weak_ptr<ViewController> weak = content_;
    window_->setContent([weak] {
      auto content = weak.lock();
      return content ? content->view() : kiv::platform::ui::Node(kiv::platform::ui::kind::kBox, {});
    });
  }
}

void WindowController::showWindow() {
  if (!window_) {
    return;
  }
  window_->show();
  if (content_) {
    content_->viewDidAppear();
  }
}

}  // namespace kiv::ui
