// Draws what the application shows as gtk windows: the status items in a one-strip menu bar at the
// top of the screen, their open menus as gtk menus, pop-overs below the status item, windows and
// alerts; keeps them in step with the application's surfaces and their content.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/ui/gtk/gtkopenpanel.h"

namespace Gtk {
class Button;
class Menu;
class Window;
}  // namespace Gtk

namespace kiv::platform::ui {
class Alert;
class Menu;
class MenuItem;
class Popover;
class StatusItem;
class Window;
}  // namespace kiv::platform::ui

namespace kiv::platform::ui::gtk {

// Main thread only.
class Presenter {
 public:
  Presenter();
  ~Presenter();
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  // Draws at once what changed since the last drawing: surfaces shown or closed, content whose
  // tree differs from the one drawn.
  void sync();
  // sync() soon, once however often asked.
  void scheduleSync();

  // The gtk widgets of every top-level window: {"name", "type", "visible", "mapped", "sensitive",
  // "text" (labels, buttons, menu items), "title" (windows), "children"}.
  nlohmann::json widgetTree() const;
  // Presses the first shown, sensitive widget with the name as a person would: a button is
  // clicked, a menu item chosen from its menu, a check box toggled, a window closed as by its close
  // button. False when there is none.
  bool press(const std::string& name);

 private:
  struct Drawn {
    std::unique_ptr<Gtk::Window> window;
    std::string json;   // what the drawing shows
    bool dark = false;  // the appearance it was drawn in
  };
  struct OpenMenu {
    std::shared_ptr<Menu> menu;
    std::unique_ptr<Gtk::Menu> gtkMenu;
    std::string json;
    std::shared_ptr<MenuItem> chosen;
    bool closedByUs = false;
  };

  void syncStatusItems();
  void syncMenus();
  void syncPopovers();
  void syncWindows();
  void syncAlerts();
  // `pullsDown`: the menu's first item is its button's title, not shown in it.
  void fillMenu(Gtk::Menu& gtkMenu, const Menu& menu, OpenMenu& state, bool pullsDown);
  void menuDeactivated(const Menu* menu);
  Gtk::Button* anchorButton(const std::string& statusItemId) const;
  bool darkTheme() const;

  bool scheduled_ = false;
  bool watchingTheme_ = false;
  const Window* frontWindow_ = nullptr;
  std::uint64_t activations_ = 0;
  OpenPanelDrawing openPanel_;
  std::unique_ptr<Gtk::Window> strip_;
  std::string stripJson_;
  std::map<std::string, Gtk::Button*> statusButtons_;  // by the item's identifier
  std::map<const Menu*, std::unique_ptr<OpenMenu>> menus_;
  std::map<const Popover*, Drawn> popovers_;
  std::map<const Window*, Drawn> windows_;
  std::map<const Alert*, Drawn> alerts_;
};

}  // namespace kiv::platform::ui::gtk
