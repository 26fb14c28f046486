#include "platform/ui/core/window.h"

#include <nlohmann/json.hpp>

#include "platform/ui/core/application.h"

namespace kiv::platform::ui {

std::shared_ptr<Window> Window::create(std::string identifier) {
  return std::shared_ptr<Window>(new Window(std::move(identifier)));
}

Node Window::content() const {
  return content_ ? content_() : Node(kind::kBox, {});
}

void Window::show() {
  visible_ = true;
  Application::shared().windowShown(shared_from_this());
}

void Window::close() {
  if (!visible_) {
    return;
  }
  visible_ = false;
  auto self = shared_from_this();  // the application's reference goes next
  Application::shared().windowClosed(*this);
  const auto handlers = closed_;
  for (const auto& handler : handlers) {
    handler();
  }
}

void Window::performClose() {
  if (!visible_) {
    return;
  }
  if (shouldClose_) {
    const auto self = shared_from_this();  // the handler may drop its owner's reference
    const auto ask = shouldClose_;
    if (!ask()) {
      return;
    }
  }
  close();
}

void Window::setStandardButtonHidden(StandardButton button, bool hidden) {
  hidden_[static_cast<int>(button)] = hidden;
}

bool Window::isStandardButtonHidden(StandardButton button) const {
  return hidden_[static_cast<int>(button)];
}

nlohmann::json Window::toJson() const {
  static const char* const kButtonNames[] = {"close", "zoom", "miniaturize"};
  auto hidden = nlohmann::json::array();
  for (int i = 0; i < 3; ++i) {
    if (hidden_[i]) {
      hidden.push_back(kButtonNames[i]);
    }
  }
  return {{"identifier", identifier_},
          {"title", title_},
          {"visible", visible_},
          {"centered", centered_},
          {"hiddenButtons", hidden},
          {"styleMask", styleMask_},
          {"titlebarTransparent", titlebarTransparent_},
          {"level", level_},
          {"contentSize", {contentWidth_, contentHeight_}},
          {"frameOffset", {offsetX_, offsetY_}},
          {"content", content().toJson()}};
}

}  // namespace kiv::platform::ui
