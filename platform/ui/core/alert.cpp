/*
 * Holds one alert's contents and answers questions about them; showing it is left to the shared
 * Application. Callers add buttons, boxes, fields, choices or link text first, then hand the alert
 * over with runModal(), showWindow() or beginSheetModal(). Application turns a press into an
 * answer through responseForVisibleButton(). Drivers read the state with toJson() and change it
 * with check(), input() and clickLink(), which find their target by identifier or number and
 * return false when nothing fits.
 */
#include "platform/ui/core/alert.h"

#include <stdexcept>
#include <string>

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

// The boxes exist from the start and nothing here resizes the vector, so references handed out by
// checkBox() stay good as long as the alert lives.
Alert::Alert() : checkBoxes_(kCheckBoxCount) {}

void Alert::addButton(std::string title, std::string accessibilityId) {
  buttons_.push_back(Button{std::move(title), std::move(accessibilityId), false});
}

// Replaces an earlier suppression box whole, with its state and handler. A new CheckBox starts
// hidden, hence the explicit flag.
void Alert::setupSuppressionButton(std::string title, std::string accessibilityId) {
  CheckBox box;
  box.title = std::move(title);
  box.accessibilityId = std::move(accessibilityId);
  box.hidden = false;
  suppression_ = std::move(box);
}

// Keeps ranges in the order given and compares each with the last one kept. With 10 bytes of text,
// links 0-4, 3-6 and 6-9 leave 0-4 and 6-9: the second starts before byte 4, while the third may
// touch byte 6. Callers should therefore pass ranges sorted by start. Empty ranges are dropped as
// well.
void Alert::setLinkText(std::string text, std::vector<Link> links, std::vector<Range> bold) {
  links_.clear();
  bold_.clear();
  for (const Range& range : bold) {
    if (range.first < range.second && range.second <= text.size() &&
        (bold_.empty() || bold_.back().second <= range.first)) {
      bold_.push_back(range);
    }
  }
  for (Link& link : links) {
    const bool inside = link.begin < link.end && link.end <= text.size();
    const bool afterLast = links_.empty() || links_.back().end <= link.begin;
    if (inside && afterLast) {
      links_.push_back(std::move(link));
    }
  }
  // Moved last, because both loops above check against the text's size.
  linkText_ = std::move(text);
}

int Alert::runModal() {
  if (buttons_.empty()) {
    addButton("OK");
  }
  // Set before the nested loop starts, since toJson() can be called while it runs and reports the
  // modal flag.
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
  // Stored before the alert is handed over, as Application takes the completion from here when a
  // button is pressed.
  completion_ = std::move(completion);
  visible_ = true;
  Application::shared().showAlertWindow(shared_from_this());
}

// With a null window this is the same as showWindow().
void Alert::beginSheetModal(const std::shared_ptr<Window>& window, std::function<void(int)> completion) {
  sheetParent_ = window;
  if (window) {
    // The window holds on to this handler, so a strong reference would keep the alert alive as
    // long as the window. The visibility test leaves an alert alone that was already answered.
    std::weak_ptr<Alert> weak = shared_from_this();
    window->onClosed([weak] {
      if (auto alert = weak.lock(); alert && alert->visible_) {
        Application::shared().dismissAlertWindow(*alert);
      }
    });
  }
  showWindow(std::move(completion));
}

// Translates a position among the visible buttons into an answer based on the position among all
// of them. With the second of three buttons hidden, n = 1 means the third, at index 2, and gives
// 1002.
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

void Alert::setChoices(std::vector<std::string> rows, std::string accessibilityId, std::size_t selected) {
  choices_ = std::move(rows);
  choicesId_ = std::move(accessibilityId);
  // A row beyond the list falls back to the first one.
  selectedChoice_ = selected < choices_.size() ? selected : 0;
}

std::optional<std::size_t> Alert::selectedChoice() const {
  if (choices_.empty()) {
    return std::nullopt;
  }
  return selectedChoice_;
}

bool Alert::input(const std::string& accessibilityId, const std::string& name, const std::string& argument) {
  // Identifiers are empty by default, so an empty one would match a field that was given none.
  if (accessibilityId.empty()) {
    return false;
  }
  if (name == "type") {
    for (TextField& field : textFields_) {
      if (field.accessibilityId == accessibilityId) {
        field.value = argument;
        return true;
      }
    }
    return false;
  }
  if (name == "select" && accessibilityId == choicesId_ && !choices_.empty()) {
    std::size_t used = 0;
    unsigned long row = 0;
    try {
      row = std::stoul(argument, &used);
    } catch (const std::exception&) {
      return false;
    }
    // Requires the whole argument to be a number, so "2x" is refused. "-1" wraps to a huge value
    // in stoul() and fails the range test.
    if (used != argument.size() || row >= choices_.size()) {
      return false;
    }
    selectedChoice_ = row;
    return true;
  }
  return false;
}

bool Alert::check(const std::string& accessibilityId, bool on) {
  if (accessibilityId.empty()) {
    return false;
  }
  CheckBox* box = nullptr;
  // The suppression box wins when a further box has the same identifier.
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
  // Asking for the state the box already has succeeds without calling the handler.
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
    // Copied because the handler may set another link handler, which would destroy the one still
    // running.
    const auto handler = linkHandler_;
    handler(links_[static_cast<std::size_t>(n)].url);
  }
  return true;
}

nlohmann::json Alert::toJson() const {
  // Titles and identifiers are filled side by side, so an index into either is the number
  // responseForVisibleButton() takes.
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
      // The offsets fit because setLinkText() stores links and text together and drops links that
      // reach past the end.
      links.push_back({{"text", linkText_->substr(link.begin, link.end - link.begin)}, {"url", link.url}});
    }
    json["linkText"] = {{"text", *linkText_}, {"links", links}};
  }
  if (!textFields_.empty()) {
    auto& fields = json["textFields"] = nlohmann::json::array();
    for (const TextField& field : textFields_) {
      nlohmann::json entry{
          {"id", field.accessibilityId}, {"placeholder", field.placeholder}, {"secure", field.secure}};
      if (field.secure) {
        entry["length"] = field.value.size();
      } else {
        entry["value"] = field.value;
      }
      fields.push_back(std::move(entry));
    }
  }
  if (!choices_.empty()) {
    json["choices"] = {{"id", choicesId_}, {"rows", choices_}, {"selected", selectedChoice_}};
  }
  return json;
}

}  // namespace kiv::platform::ui
