/*
 * Builds menus and their items, finds items in nested submenus, and runs the cycle of opening,
 * choosing and closing. popUp lets the owner refresh the menu, marks it open and reports it to the
 * shared Application; choose accepts an item only while the menu is open, closes it through
 * cancel, then runs the action. toJson describes the whole tree, submenus included.
 */
#include "platform/ui/core/menu.h"

#include <nlohmann/json.hpp>

#include "platform/ui/core/application.h"

namespace kiv::platform::ui {

std::shared_ptr<MenuItem> MenuItem::create(std::string title, std::function<void()> action,
                                           std::int64_t tag) {
  auto item = std::make_shared<MenuItem>();
  item->title = std::move(title);
  item->action = std::move(action);
  item->tag = tag;
  return item;
}

std::shared_ptr<MenuItem> MenuItem::separator(std::int64_t tag) {
  auto item = std::make_shared<MenuItem>();
  item->isSeparator = true;
  item->tag = tag;
  return item;
}

nlohmann::json MenuItem::toJson() const {
  nlohmann::json json{{"title", title}, {"tag", tag}, {"enabled", enabled}, {"hidden", hidden}};
  if (!accessibilityId.empty()) {
    json["id"] = accessibilityId;
  }
  if (!image.empty()) {
    json["image"] = image;
  }
  if (!keyEquivalent.empty()) {
    json["keyEquivalent"] = keyEquivalent;
  }
  if (isSeparator) {
    json["separator"] = true;
  }
  if (view) {
    json["view"] = view->toJson();
  }
  if (submenu) {
    json["submenu"] = submenu->toJson();
  }
  return json;
}

std::shared_ptr<Menu> Menu::create(std::string title) {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Menu>(new Menu(std::move(title)));
}

std::shared_ptr<MenuItem> Menu::itemWithTag(std::int64_t tag) const {
  for (const auto& item : items_) {
    if (item->tag == tag) {
      return item;
    }
  }
  return nullptr;
}

std::shared_ptr<MenuItem> Menu::findItem(std::int64_t tag) const {
  if (auto item = itemWithTag(tag)) {
    return item;
  }
  for (const auto& item : items_) {
    if (item->submenu) {
      if (auto found = item->submenu->findItem(tag)) {
        return found;
      }
    }
  }
  return nullptr;
}

std::shared_ptr<MenuItem> Menu::findItem(const std::string& accessibilityId) const {
  for (const auto& item : items_) {
    // Items without an identifier hold an empty one, so an empty search must match nothing.
    if (!accessibilityId.empty() && item->accessibilityId == accessibilityId) {
      return item;
    }
  }
  for (const auto& item : items_) {
    if (item->submenu) {
      if (auto found = item->submenu->findItem(accessibilityId)) {
        return found;
      }
    }
  }
  return nullptr;
}

bool Menu::contains(const MenuItem* item) const {
  for (const auto& own : items_) {
    // Compares pointers, since tags may repeat: both factories default to 0.
    if (own.get() == item || (own->submenu && own->submenu->contains(item))) {
      return true;
    }
  }
  return false;
}

void Menu::popUp(MenuAnchor anchor) {
  if (willOpen_) {
    // Runs first, so items the handler changes are in place before the Application hears of the
    // menu.
    willOpen_(*this);
  }
  anchor_ = std::move(anchor);
  open_ = true;
  Application::shared().menuOpened(shared_from_this());
}

void Menu::cancel() {
  // Cancelling a closed menu does not reach the Application.
  if (!open_) {
    return;
  }
  open_ = false;
  Application::shared().menuClosed(*this);
}

bool Menu::choose(const std::shared_ptr<MenuItem>& item) {
  if (!open_ || !item || !contains(item.get()) || !item->enabled || item->hidden || item->isSeparator ||
      item->submenu) {
    return false;
  }
  // Keeps the menu alive if closing it or the action drops the last other reference.
  auto self = shared_from_this();
  // Closing comes first, so the action sees a closed menu and may pop it up again.
  cancel();
  if (item->action) {
    item->action();
  }
  return true;
}

nlohmann::json Menu::toJson() const {
  auto items = nlohmann::json::array();
  for (const auto& item : items_) {
    items.push_back(item->toJson());
  }
  nlohmann::json json{{"title", title_}, {"open", open_}, {"items", items}};
  // cancel leaves anchor_ in place, so open_ decides whether it is reported.
  if (open_ && !anchor_.controlId.empty()) {
    json["anchor"] = {{"control", anchor_.controlId}, {"row", anchor_.row}, {"pullsDown", anchor_.pullsDown}};
  }
  return json;
}

}  // namespace kiv::platform::ui
