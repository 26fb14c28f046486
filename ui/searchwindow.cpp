/*
 * Shows and closes the search window and remembers when a loss of focus closed it. A caller can
 * then tell a click that caused that close from a request to open the window again.
 */
#include "ui/searchwindow.h"

#include "platform/ui/core/node.h"
#include "platform/ui/core/window.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

SearchWindowController::SearchWindowController() : window_(kpui::Window::create("SearchWindow")) {
  window_->setContent([] { return kpui::Node(kpui::kind::kVStack, "SearchWindow.content"); });
}

bool SearchWindowController::isVisible() const {
  return window_->isVisible();
}

void SearchWindowController::show() {
  // An old focus-loss record must not outlive a new showing.
  focusLossClose_.reset();
  window_->show();
}

void SearchWindowController::hide() {
  window_->close();
}

void SearchWindowController::resignKey() {
  // A window already closed by hide() leaves no record.
  if (window_->isVisible()) {
    window_->close();
    focusLossClose_ = Clock::now();
  }
}

// Each record answers once: with a close at 10.0 s and a limit of 0.3, asking at 10.2 s gives true
// and asking again gives false.
bool SearchWindowController::consumeFocusLossCloseIfPending(double within) {
  if (!focusLossClose_) {
    return false;
  }
  const auto closedAt = *focusLossClose_;
  focusLossClose_.reset();
  return Clock::now() - closedAt < std::chrono::duration<double>(within);
}

}  // namespace kiv::ui
