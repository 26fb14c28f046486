#include "ui/Search/searchwindow.h"

#include "platform/ui/core/node.h"
#include "platform/ui/core/window.h"
#include "shared/logging/lumlog.h"
#include "ui/Search/searchviewcontroller.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

SearchViewController::Environment searchViewEnvironment(const std::weak_ptr<kpui::Window>& window,
                                                        std::weak_ptr<AppContext> context) {
  auto environment = SearchViewController::applicationEnvironment(std::move(context));
  environment.hideWindow = [window] {
    if (auto w = window.lock()) {
      w->close();
    }
  };
  environment.showWindow = [window] {
    if (auto w = window.lock()) {
      w->show();
    }
  };
  return environment;
}

}  // namespace

SearchWindowController::SearchWindowController(std::weak_ptr<AppContext> context)
    : window_(kpui::Window::create("SearchWindow")),
      content_(SearchViewController::create(searchViewEnvironment(window_, std::move(context)))) {
  std::weak_ptr<SearchViewController> content = content_;
  window_->setContent([content] {
    auto view = content.lock();
    return view ? view->view() : kpui::Node(kpui::kind::kVStack, "SearchView");
  });
  window_->onClosed([content] {
    if (auto view = content.lock()) {
      view->viewDidDisappear();
    }
  });
  // A panel's look: rounded corners and shadow of a titled window whose content reaches the top
  // edge, with no title bar or button to be seen.
  constexpr std::uint64_t kTitled = 1;
  window_->setStyleMask(kTitled | kpui::Window::kFullSizeContentView);
  window_->setTitlebarAppearsTransparent(true);
  for (auto button : {kpui::Window::StandardButton::zoom, kpui::Window::StandardButton::miniaturize,
                      kpui::Window::StandardButton::close}) {
    window_->setStandardButtonHidden(button, true);
  }
  content_->viewDidLoad();
  LUM_LOG_INFO << "Search window loaded.";
  // Hidden as soon as it stops being the key window; it opens where it was last moved to.
  window_->onResignKey([this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.lock()) {
      didLoseFocus();
    }
  });
  window_->setFrameAutosaveName("Search");
}

bool SearchWindowController::isVisible() const {
  return window_->isVisible();
}

void SearchWindowController::show() {
  // A close by focus loss stays marked: the shortcut may open the window in between.
  const bool appearing = !window_->isVisible();
  if (appearing) {
    content_->viewWillAppear();
  }
  window_->show();
  if (appearing) {
    content_->viewDidAppear();
  }
}

void SearchWindowController::hide() {
  window_->close();
}

void SearchWindowController::didLoseFocus() {
  LUM_LOG_INFO << "Search window lost focus, closing.";
  if (window_->isVisible()) {
    focusLossClose_ = Clock::now();
  }
  window_->close();
}

bool SearchWindowController::consumeFocusLossCloseIfPending(double within) {
  if (!focusLossClose_) {
    return false;
  }
  const auto closedAt = *focusLossClose_;
  focusLossClose_.reset();
  return Clock::now() - closedAt < std::chrono::duration<double>(within);
}

}  // namespace kiv::ui
