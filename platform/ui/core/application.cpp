#include "platform/ui/core/application.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/ui/core/alert.h"
#include "platform/ui/core/window.h"

namespace kiv::platform::ui {

Application& Application::shared() {
  static Application* application = new Application;  // never destroyed: threads may ask late
  return *application;
}

Application::Application() : mainLoop_(dispatch::RunLoop::current()) {}

int Application::run(int argc, char** argv) {
  if (!isMainThread()) {
    std::fprintf(stderr, "ERROR: Application::run off the main thread\n");
    std::abort();
  }
  arguments_.assign(argv, argv + argc);
  terminating_ = false;
  mainLoop_->perform([this] {
    if (delegate_ && !terminating_) {
      delegate_->applicationDidFinishLaunching();
    }
  });
  mainLoop_->run();
  return 0;
}

void Application::terminate() {
  if (!isMainThread()) {
    performOnMain([this] { terminate(); });
    return;
  }
  if (terminating_.exchange(true)) {
    return;
  }
  if (delegate_) {
    delegate_->applicationWillTerminate();
  }
  mainLoop_->stop();
}

void Application::activate(bool) {
  active_ = true;
}

void Application::windowShown(const std::shared_ptr<Window>& window) {
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
  windows_.push_back(window);
}

void Application::windowClosed(const Window& window) {
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                [&](const std::shared_ptr<Window>& w) { return w.get() == &window; }),
                 windows_.end());
}

int Application::runModal(const Alert& alert) {
  Modal modal{&alert, Alert::kModalResponseAbort, false};
  modals_.push_back(&modal);
  // A stop() that ends this nested loop may have been meant for the outer one (terminate()):
  // then the outer loop is stopped again below.
  while (!modal.answered && !terminating_) {
    mainLoop_->run();
  }
  modals_.erase(std::find(modals_.begin(), modals_.end(), &modal));
  if (terminating_) {
    mainLoop_->stop();
  }
  return modal.response;
}

bool Application::answerAlert(int button) {
  if (modals_.empty()) {
    return false;
  }
  Modal& modal = *modals_.back();
  if (button < 0 || static_cast<std::size_t>(button) >= modal.alert->buttons().size() || modal.answered) {
    return false;
  }
  modal.response = Alert::kFirstButtonReturn + button;
  modal.answered = true;
  mainLoop_->stop();
  return true;
}

nlohmann::json Application::tree() const {
  auto windows = nlohmann::json::array();
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
    windows.push_back((*it)->toJson());
  }
  auto alerts = nlohmann::json::array();
  for (const Modal* modal : modals_) {
    alerts.push_back(modal->alert->toJson());
  }
  return {{"active", active_}, {"windows", windows}, {"alerts", alerts}};
}

bool Application::click(const std::string& accessibilityId) {
  static const std::string kAlertButton = "alert.button.";
  if (accessibilityId.rfind(kAlertButton, 0) == 0) {
    const std::string number = accessibilityId.substr(kAlertButton.size());
    if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    return answerAlert(std::stoi(number));
  }
  const auto windows = windows_;  // an action may close or open windows
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    const Node content = (*it)->content();
    const Node* node = content.find(accessibilityId);
    if (!node) {
      continue;
    }
    auto action = node->actions.find("click");
    if (action == node->actions.end() || !action->second) {
      return false;
    }
    // Later, so that the caller hears of the press before an action that runs a modal loop ends.
    performOnMain(action->second);
    return true;
  }
  return false;
}

}  // namespace kiv::platform::ui
