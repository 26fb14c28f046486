// Menus drawn at their control: a status item's menu below the item, a pull-down menu below its
// button (without the item that is the button's own title), a table's context menu where its row
// was clicked; each item with its picture before its title.
#pragma once

#include <map>
#include <string>

typedef union _GdkEvent GdkEvent;

namespace Gtk {
class Button;
class Menu;
class MenuItem;
}  // namespace Gtk

namespace kiv::platform::ui {
class MenuItem;
struct MenuAnchor;
}  // namespace kiv::platform::ui

namespace kiv::platform::ui::gtk {

// The gtk item for a menu item that is neither a separator nor drawn by a view of its own.
Gtk::MenuItem* titledMenuItem(const MenuItem& item);

// Keeps the press that is about to open a menu (a right click on a row; a copy, or null for none)
// for the next menu to pop up as its trigger: a menu opened under a held button and popped up
// without it takes that button's release as a click beside its items, and closes.
void keepMenuTrigger(GdkEvent* press);

// Pops the menu up at its anchor; `statusButtons` are the status items' buttons by identifier. A
// menu whose control is not drawn opens below the first status item, else at the pointer.
void popUpAt(Gtk::Menu& menu, const MenuAnchor& anchor,
             const std::map<std::string, Gtk::Button*>& statusButtons);

}  // namespace kiv::platform::ui::gtk
