// The search window as the status item drives it: shown, hidden, and closed when it loses the
// focus. Its content is the search view.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kiv::platform::ui {
class Window;
}

namespace kiv::ui {

class AppContext;
class SearchViewController;

// Main thread only.
class SearchWindowController {
 public:
  using Clock = std::chrono::steady_clock;

  // `context`: the application the search view reaches, held weakly.
  explicit SearchWindowController(std::weak_ptr<AppContext> context);
  // The search view, made and loaded with the window.
  const std::shared_ptr<SearchViewController>& contentViewController() const { return content_; }
  std::shared_ptr<kiv::platform::ui::Window> window() const { return window_; }
  bool isVisible() const;
  void show();
  void hide();
  // The window stopped being the key window: it closes and remembers when.
  void didLoseFocus();
  // True once when the window closed by losing the focus less than `within` seconds ago.
  bool consumeFocusLossCloseIfPending(double within);

 private:
  std::shared_ptr<kiv::platform::ui::Window> window_;
  std::shared_ptr<SearchViewController> content_;
  std::optional<Clock::time_point> focusLossClose_;
  // Gone with the controller: the window, which may outlive it while shown, asks it no more.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kiv::ui
