/*
 * Builds menu items and opens menus where their anchor says. popUpAt tries a table row, then the
 * named control or status button, then the first status button, and last the pointer. The press
 * that keepMenuTrigger stores waits in one slot for the whole program until popUpAt takes it; the
 * slot has no lock, so both belong on the toolkit's thread.
 */
#include "platform/ui/gtk/gtkmenus.h"

#include <gtkmm.h>

#include <chrono>
#include <memory>
#include <utility>

#include "platform/ui/core/menu.h"
#include "platform/ui/gtk/gtknodeview.h"
#include "platform/ui/gtk/gtktable.h"

namespace kiv::platform::ui::gtk {

namespace {

// An unmapped widget ends the search of its whole subtree, so a match is always on show.
Gtk::Widget* shownNamed(Gtk::Widget& widget, const std::string& name) {
  if (!widget.get_mapped()) {
    return nullptr;
  }
  if (widget.get_name() == name) {
    return &widget;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (Gtk::Widget* found = shownNamed(*child, name)) {
        return found;
      }
    }
  }
  return nullptr;
}

Gtk::Widget* shownControl(const std::string& name) {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    if (Gtk::Widget* found = shownNamed(*window, name)) {
      return found;
    }
  }
  return nullptr;
}

struct FreeEvent {
  void operator()(GdkEvent* event) const { gdk_event_free(event); }
};
using OwnedEvent = std::unique_ptr<GdkEvent, FreeEvent>;

// The press kept for the next menu, and when it was kept: a menu opens at once after its press,
// and an older press would make the menu's grab fail.
struct KeptTrigger {
  GdkEvent* event = nullptr;
  std::chrono::steady_clock::time_point kept;
};
KeptTrigger& keptTrigger() {
  static KeptTrigger trigger;  // kept for the program's life: freed by the next keep or take
  return trigger;
}

OwnedEvent takeTrigger() {
  KeptTrigger& kept = keptTrigger();
  // The slot is emptied before the age check, so a press kept three seconds ago is freed and null
  // comes back.
  OwnedEvent event(std::exchange(kept.event, nullptr));
  if (event && std::chrono::steady_clock::now() - kept.kept > std::chrono::seconds(2)) {
    event.reset();
  }
  return event;
}

}  // namespace

// Takes ownership of the event and frees the one kept before, so the caller must hand over an
// event of its own.
void keepMenuTrigger(GdkEvent* press) {
  KeptTrigger& kept = keptTrigger();
  OwnedEvent old(std::exchange(kept.event, press));
  kept.kept = std::chrono::steady_clock::now();
}

Gtk::MenuItem* titledMenuItem(const MenuItem& item) {
  if (item.image.empty()) {
    return Gtk::manage(new Gtk::MenuItem(item.title));
  }
  auto* gtkItem = Gtk::manage(new Gtk::MenuItem);
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
  Gtk::Widget* picture = statusItemPicture(item.image, 16);
  // Named after the item for lookup: the id "open" gives "open.image".
  picture->set_name(item.accessibilityId.empty() ? "menu.image" : item.accessibilityId + ".image");
  row->pack_start(*picture, Gtk::PACK_SHRINK);
  auto* title = Gtk::manage(new Gtk::Label(item.title));
  title->set_xalign(0.0F);
  row->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  gtkItem->add(*row);
  return gtkItem;
}

void popUpAt(Gtk::Menu& menu, const MenuAnchor& anchor,
             const std::map<std::string, Gtk::Button*>& statusButtons) {
  // No animation of the opening move: the menu shows where it is put.
  menu.property_anchor_hints() = Gdk::ANCHOR_FLIP | Gdk::ANCHOR_SLIDE | Gdk::ANCHOR_RESIZE;
  // Taken on every path, even those that pass no event on, so that it cannot serve a later menu.
  const OwnedEvent trigger = takeTrigger();
  Gtk::Widget* control = anchor.controlId.empty() ? nullptr : shownControl(anchor.controlId);
  if (const auto it = statusButtons.find(anchor.controlId); !control && it != statusButtons.end()) {
    control = it->second;
  }
  // A negative row means the control as a whole; a row that gives no anchor falls through to the
  // control too.
  if (control && anchor.row >= 0) {
    Gtk::Widget* row = nullptr;
    int x = 0;
    int y = 0;
    if (tableRowAnchor(*control, anchor.row, row, x, y)) {
      // With both corners north-west, (12, 5) puts the menu 12 right of and 5 below the row's
      // corner.
      menu.property_rect_anchor_dx() = x;
      menu.property_rect_anchor_dy() = y;
      menu.popup_at_widget(row, Gdk::GRAVITY_NORTH_WEST, Gdk::GRAVITY_NORTH_WEST, trigger.get());
      return;
    }
  }
  if (control && dynamic_cast<Gtk::Button*>(control) && statusButtons.count(control->get_name()) != 0) {
    // Right edges line up, so the menu hangs below the button and extends to the left; other
    // controls line up on the left.
    menu.popup_at_widget(control, Gdk::GRAVITY_SOUTH_EAST, Gdk::GRAVITY_NORTH_EAST, nullptr);
    return;
  }
  if (control) {
    menu.popup_at_widget(control, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
    return;
  }
  if (!statusButtons.empty()) {
    menu.popup_at_widget(statusButtons.begin()->second, Gdk::GRAVITY_SOUTH_EAST, Gdk::GRAVITY_NORTH_EAST,
                         nullptr);
    return;
  }
  menu.popup_at_pointer(trigger.get());
}

}  // namespace kiv::platform::ui::gtk
