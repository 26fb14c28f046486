// Controllers of the application's windows as stored interface descriptions name them: a window
// controller holds its window and its content controller, which builds the window's view.
#pragma once

#include <memory>

#include "platform/ui/core/node.h"
#include "platform/ui/core/window.h"

namespace kiv::ui {

// Main thread only.
class ViewController {
 public:
  virtual ~ViewController() = default;
  virtual kiv::platform::ui::Node view() const = 0;
  // After the window showing the view has appeared.
  virtual void viewDidAppear() {}
  std::shared_ptr<kiv::platform::ui::Window> window() const { return window_.lock(); }
  void setWindow(const std::shared_ptr<kiv::platform::ui::Window>& window) { window_ = window; }

 private:
  std::weak_ptr<kiv::platform::ui::Window> window_;
};

class WindowController {
 public:
  WindowController(std::shared_ptr<kiv::platform::ui::Window> window,
                   std::shared_ptr<ViewController> content);
  virtual ~WindowController() = default;

  const std::shared_ptr<kiv::platform::ui::Window>& window() const { return window_; }
  const std::shared_ptr<ViewController>& contentViewController() const { return content_; }
  // Orders the window front as the key window, then tells the content it appeared.
  void showWindow();

 private:
  std::shared_ptr<kiv::platform::ui::Window> window_;
  std::shared_ptr<ViewController> content_;
};

}  // namespace kiv::ui
