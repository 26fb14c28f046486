#include "platform/ui/core/alert.h"

#include <nlohmann/json.hpp>

#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"

namespace kiv::platform::ui {

namespace {

nlohmann::json checkBoxJson(const Alert::CheckBox& box) {
  return {
      {"title", box.title}, {"id", box.accessibilityId}, {"checked", box.checked}, {"enabled", box.enabled}};
}

}  // namespace

Alert::Alert() : checkBoxes_(kCheckBoxCount) {}

void Alert::addButton(std::string title, std::string accessibilityId) {
  buttons_.push_back(Button{std::move(title), std::move(accessibilityId), false});
}

void Alert::setupSuppressionButton(std::string title, std::string accessibilityId) {
  CheckBox box;
  box.title = std::move(title);
  box.accessibilityId = std::move(accessibilityId);
  box.hidden = false;
  suppression_ = std::move(box);
}

void Alert::setLinkText(std::string text, std::vector<Link> links) {
  links_.clear();
  for (Link& link : links) {
    const bool inside = link.begin < link.end && link.end <= text.size();
    const bool afterLast = links_.empty() || links_.back().end <= link.begin;
    if (inside && afterLast) {
      links_.push_back(std::move(link));
    }
  }
  linkText_ = std::move(text);
}

int Alert::runModal() {
  if (buttons_.empty()) {
    addButton("OK");
  }
  visible_ = true;
  modal_ = true;
  const int response = Application::shared().runModal(*this);
  visible_ = false;
  modal_ = false;
  return response;
}

void Alert::showWindow(std::function<void(int)> completion) {
  if (buttons_.empty()) {
    addButton("OK");
  }
  completion_ = std::move(completion);
  visible_ = true;
  Application::shared().showAlertWindow(shared_from_this());
}

void Alert::beginSheetModal(const std::shared_ptr<Window>& window, std::function<void(int)> completion) {
  sheetParent_ = window;
  if (window) {
    std::weak_ptr<Alert> weak = shared_from_this();
    window->onClosed([weak] {
      if (auto alert = weak.lock(); alert && alert->visible_) {
        Application::shared().dismissAlertWindow(*alert);
      }
    });
  }
  showWindow(std::move(completion));
}

std::optional<int> Alert::responseForVisibleButton(int n) const {
  if (n < 0) {
    return std::nullopt;
  }
  int visible = 0;
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    if (buttons_[i].hidden) {
      continue;
    }
    if (visible++ == n) {
      return kFirstButtonReturn + static_cast<int>(i);
    }
  }
  return std::nullopt;
}

bool Alert::check(const std::string& accessibilityId, bool on) {
  if (accessibilityId.empty()) {
    return false;
  }
  CheckBox* box = nullptr;
  if (suppression_ && suppression_->accessibilityId == accessibilityId) {
    box = &*suppression_;
  }
  for (CheckBox& candidate : checkBoxes_) {
    if (!box && candidate.accessibilityId == accessibilityId) {
      box = &candidate;
    }
  }
  if (!box || box->hidden || !box->enabled) {
    return false;
  }
  if (box->checked != on) {
    box->checked = on;
    if (box->onToggle) {
      const auto handler = box->onToggle;  // it may change the box
      handler();
    }
  }
  return true;
}

bool Alert::clickLink(int n) {
  if (n < 0 || static_cast<std::size_t>(n) >= links_.size()) {
    return false;
  }
  if (linkHandler_) {
    const auto handler = linkHandler_;
    handler(links_[static_cast<std::size_t>(n)].url);
  }
  return true;
}

nlohmann::json Alert::toJson() const {
  auto titles = nlohmann::json::array();
  auto ids = nlohmann::json::array();
  for (const Button& button : buttons_) {
    if (!button.hidden) {
      titles.push_back(button.title);
      ids.push_back(button.accessibilityId);
    }
  }
  auto boxes = nlohmann::json::array();
  for (const CheckBox& box : checkBoxes_) {
    if (!box.hidden) {
      boxes.push_back(checkBoxJson(box));
    }
  }
  nlohmann::json json{{"title", title},
                      {"identifier", accessibilityId},
                      {"level", level},
                      {"modal", modal_},
                      {"messageText", messageText},
                      {"informativeText", informativeText},
                      {"buttons", titles},
                      {"buttonIds", ids},
                      {"checkboxes", boxes}};
  if (auto parent = sheetParent_.lock()) {
    json["sheetOf"] = parent->identifier();
  }
  if (suppression_) {
    json["suppression"] = checkBoxJson(*suppression_);
  }
  if (linkText_) {
    auto links = nlohmann::json::array();
    for (const Link& link : links_) {
      links.push_back({{"text", linkText_->substr(link.begin, link.end - link.begin)}, {"url", link.url}});
    }
    json["linkText"] = {{"text", *linkText_}, {"links", links}};
  }
  return json;
}

}  // namespace kiv::platform::ui
