/*
 * Holds the state of a menu bar item and passes its events on: clicks to a menu or action,
 * appearance changes to observers. create() registers the item with the application and remove()
 * takes it out again.
 */
#include "platform/ui/core/statusitem.h"

#include <nlohmann/json.hpp>

#include "platform/ui/core/application.h"
#include "platform/ui/core/menu.h"

namespace kiv::platform::ui {

std::shared_ptr<StatusItem> StatusItem::create(std::string accessibilityId) {
  auto item = std::shared_ptr<StatusItem>(new StatusItem(std::move(accessibilityId)));
  Application::shared().statusItemAdded(item);
  return item;
}

void StatusItem::setDarkAppearance(bool dark) {
  if (dark_ == dark) {
    return;
  }
  dark_ = dark;
  // Observers run from a copy, since one that adds another would otherwise invalidate the loop's
  // iterators.
  const auto observers = appearanceObservers_;
  for (const auto& observer : observers) {
    observer();
  }
}

void StatusItem::performClick() {
  // Keeps the item alive if the menu or action removes it during the click.
  auto self = shared_from_this();
  if (menu_) {
    popUpMenu(*menu_);
  } else if (action_) {
    action_();
  }
}

void StatusItem::popUpMenu(Menu& menu) {
  menu.popUp({accessibilityId_});
}

void StatusItem::remove() {
  Application::shared().statusItemRemoved(*this);
}

nlohmann::json StatusItem::toJson() const {
  return {{"id", accessibilityId_},
          {"image", image_},
          {"alternateImage", alternateImage_},
          {"accessibilityLabel", accessibilityLabel_},
          {"dark", dark_},
          {"onScreen", onScreen_}};
}

}  // namespace kiv::platform::ui
