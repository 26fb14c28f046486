// The application's item in the system menu bar: a button with an image (and one for its pressed
// state), an accessibility label, the menu bar's light or dark appearance, and a click action or a
// menu. It is the anchor of pop-overs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kiv::platform::ui {

class Menu;

// Main thread only. Made items are kept by the application (the menu bar) until removed.
class StatusItem : public std::enable_shared_from_this<StatusItem> {
 public:
  static std::shared_ptr<StatusItem> create(std::string accessibilityId = "statusItem");
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  const std::string& accessibilityId() const { return accessibilityId_; }
  // Images by asset name ("" for none).
  void setImage(std::string name) { image_ = std::move(name); }
  const std::string& image() const { return image_; }
  void setAlternateImage(std::string name) { alternateImage_ = std::move(name); }
  const std::string& alternateImage() const { return alternateImage_; }
  void setAccessibilityLabel(std::string label) { accessibilityLabel_ = std::move(label); }
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }

  // The menu bar's effective appearance; a change tells the observers, in the order added.
  bool isDarkAppearance() const { return dark_; }
  void setDarkAppearance(bool dark);
  void onAppearanceChanged(std::function<void()> observer) {
    appearanceObservers_.push_back(std::move(observer));
  }

  // Whether the button's window is on a screen (the headless menu bar has one unless told).
  bool isOnScreen() const { return onScreen_; }
  void setOnScreen(bool onScreen) { onScreen_ = onScreen; }

  // A click opens the menu when the item has one, else runs the action.
  void setAction(std::function<void()> action) { action_ = std::move(action); }
  void setMenu(std::shared_ptr<Menu> menu) { menu_ = std::move(menu); }
  const std::shared_ptr<Menu>& menu() const { return menu_; }
  void performClick();
  // Opens the menu below the item, whether or not it is the item's own.
  void popUpMenu(Menu& menu);

  // Removes the item from the menu bar.
  void remove();

  // {"id", "image", "alternateImage", "accessibilityLabel", "dark", "onScreen"}.
  nlohmann::json toJson() const;

 private:
  explicit StatusItem(std::string accessibilityId) : accessibilityId_(std::move(accessibilityId)) {}

  std::string accessibilityId_;
  std::string image_;
  std::string alternateImage_;
  std::string accessibilityLabel_;
  bool dark_ = false;
  bool onScreen_ = true;
  std::function<void()> action_;
  std::shared_ptr<Menu> menu_;
  std::vector<std::function<void()>> appearanceObservers_;
};

}  // namespace kiv::platform::ui
