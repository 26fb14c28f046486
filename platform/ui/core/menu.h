// Menus of the view layer: items with titles, tags, custom views and submenus, told before they
// open so that their owner can bring them up to date.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/ui/core/node.h"

namespace kiv::platform::ui {

class Menu;

// Main thread only.
class MenuItem {
 public:
  static std::shared_ptr<MenuItem> create(std::string title, std::function<void()> action = {},
                                          std::int64_t tag = 0);
  static std::shared_ptr<MenuItem> separator(std::int64_t tag = 0);

  std::string title;
  std::int64_t tag = 0;
  std::string accessibilityId;
  // A picture drawn before the title, by asset or symbol name; none when empty.
  std::string image;
  // The keys that choose the item while its menu is the application's main menu, as
  // "cmd+shift+c" (modifiers among cmd, ctrl, option and shift, then the key); none when empty.
  std::string keyEquivalent;
  bool enabled = true;
  bool hidden = false;
  bool isSeparator = false;
  // A custom view drawn in place of the title.
  std::optional<Node> view;
  std::shared_ptr<Menu> submenu;
  std::function<void()> action;

  nlohmann::json toJson() const;
};

// Where an open menu shows: below a control of a window, named by its accessibility identifier,
// or at one row of a table that has that identifier (a context menu, opened where the row was
// clicked); with no control, below the status item. A pull-down menu's first item is its
// button's own title and is not shown in the menu.
struct MenuAnchor {
  std::string controlId;
  int row = -1;
  bool pullsDown = false;
};

class Menu : public std::enable_shared_from_this<Menu> {
 public:
  static std::shared_ptr<Menu> create(std::string title = {});
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  void addItem(std::shared_ptr<MenuItem> item) { items_.push_back(std::move(item)); }
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
  // The first item of this menu (not of its submenus) with the tag; nullptr when none has it.
  std::shared_ptr<MenuItem> itemWithTag(std::int64_t tag) const;
  // This menu's items, then each submenu's, depth first: the first with the tag or identifier.
  std::shared_ptr<MenuItem> findItem(std::int64_t tag) const;
  std::shared_ptr<MenuItem> findItem(const std::string& accessibilityId) const;

  // Called each time the menu is about to open, before it is drawn.
  void onWillOpen(std::function<void(Menu&)> handler) { willOpen_ = std::move(handler); }
  // Tells the will-open handler and shows the menu at the anchor until an item is chosen or it is
  // cancelled.
  void popUp(MenuAnchor anchor = {});
  const MenuAnchor& anchor() const { return anchor_; }
  void cancel();
  bool isOpen() const { return open_; }
  // Chooses an enabled, visible item of the open menu or of its submenus, by tag ("menu.tag.<n>")
  // or by identifier: the menu closes and the item's action runs. False when there is no such
  // item or the menu is not open.
  bool choose(const std::shared_ptr<MenuItem>& item);

  const std::string& title() const { return title_; }
  // {"title", "open", "anchor": {"control", "row", "pullsDown"} (while open at a control),
  // "items": [{"title", "tag", "id", "image", "keyEquivalent", "enabled", "hidden", "separator",
  // "view", "submenu"}]}.
  nlohmann::json toJson() const;

 private:
  explicit Menu(std::string title) : title_(std::move(title)) {}
  bool contains(const MenuItem* item) const;

  std::string title_;
  std::vector<std::shared_ptr<MenuItem>> items_;
  std::function<void(Menu&)> willOpen_;
  MenuAnchor anchor_;
  bool open_ = false;
};

}  // namespace kiv::platform::ui
