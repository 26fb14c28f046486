/*
 * Reads back how a drawn widget stands on the screen and writes it as JSON. describeSeen gives a
 * place only to a widget that is mapped and laid out under a realized toplevel, and hands that
 * screen position to linkPlaces for labels. State that needs no place, such as focus, is written
 * in any case. Keys such as "selected", "links" and "ellipsized" appear only when they hold, so a
 * missing one means no.
 */
#include "platform/ui/gtk/gtkinspect.h"

#include <gtkmm.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ui/gtk/gtkredraw.h"

namespace kiv::platform::ui::gtk {

namespace {

// Where the label shows the links of its node ("link.<n>": "b-e", byte ranges of its text), in
// screen pixels from the label's own origin at (x, y).
nlohmann::json linkPlaces(Gtk::Label& label, int x, int y) {
  auto places = nlohmann::json::array();
  const Node* node = drawnNode(label);
  auto layout = label.get_layout();
  if (!node || !layout) {
    return places;
  }
  int ox = 0;
  int oy = 0;
  label.get_layout_offsets(ox, oy);
  const int length = static_cast<int>(std::string(layout->get_text()).size());
  // Links count up from 0 and the first missing number ends the search. A range that fails the
  // check is skipped but counting goes on, so a position in the array need not equal the link's
  // number.
  for (int n = 0;; ++n) {
    const auto it = node->props.find("link." + std::to_string(n));
    if (it == node->props.end()) {
      break;
    }
    int begin = 0;
    // The end is exclusive: "0-5" covers bytes 0 to 4, hence the lookup of end - 1 below. The
    // bound is the text the layout holds.
    int end = 0;
    if (std::sscanf(it->second.c_str(), "%d-%d", &begin, &end) != 2 || begin < 0 || end <= begin ||
        end > length) {
      continue;
    }
    const Pango::Rectangle first = layout->index_to_pos(begin);
    const Pango::Rectangle last = layout->index_to_pos(end - 1);
    const int left = PANGO_PIXELS(std::min(first.get_x(), last.get_x()));
    const int right = PANGO_PIXELS(std::max(first.get_x(), last.get_x() + last.get_width()));
    // The layout offsets already include the label's allocation, so that is taken off before the
    // screen origin counts: with x 300, offset 44 and allocation 40, the text starts at 304.
    places.push_back({{"x", x + ox - label.get_allocation().get_x() + left},
                      {"y", y + oy - label.get_allocation().get_y() + PANGO_PIXELS(first.get_y())},
                      {"width", right - left},
                      {"height", PANGO_PIXELS(first.get_height())}});
  }
  return places;
}

// A widget mapped but not yet laid out keeps the toolkit's first allocation, (-1, -1) and 1 by 1: it
// has no place on the screen yet.
bool laidOut(Gtk::Widget& widget) {
  const Gtk::Allocation allocation = widget.get_allocation();
  return !(allocation.get_x() == -1 && allocation.get_y() == -1 && allocation.get_width() == 1 &&
           allocation.get_height() == 1);
}

}  // namespace

void describeSeen(Gtk::Widget& widget, nlohmann::json& out) {
  if (widget.get_mapped() && laidOut(widget)) {
    Gtk::Widget* top = widget.get_toplevel();
    int x = 0;
    int y = 0;
    auto topWindow = top ? top->get_window() : Glib::RefPtr<Gdk::Window>();
    if (top && topWindow && widget.translate_coordinates(*top, 0, 0, x, y)) {
      int ox = 0;
      int oy = 0;
      // The toplevel's origin on the screen plus the widget's offset inside it: a window at (100,
      // 50) with a widget at (10, 20) gives (110, 70).
      topWindow->get_origin(ox, oy);
      out["x"] = ox + x;
      out["y"] = oy + y;
      out["width"] = widget.get_allocated_width();
      out["height"] = widget.get_allocated_height();
      if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
        if (auto links = linkPlaces(*label, ox + x, oy + y); !links.empty()) {
          out["links"] = std::move(links);
        }
        // Shown shortened, with an ellipsis: the text is longer than the label's place.
        if (auto layout = label->get_layout(); layout && layout->is_ellipsized()) {
          out["ellipsized"] = true;
        }
      }
    }
  }
  out["focused"] = widget.has_focus();
  if (const double opacity = widget.get_opacity(); opacity < 1.0) {
    out["opacity"] = opacity;
  }
  if ((widget.get_state_flags() & Gtk::STATE_FLAG_SELECTED) != 0) {
    out["selected"] = true;
  }
  if (auto* window = dynamic_cast<Gtk::Window*>(&widget)) {
    out["active"] = window->is_active();
    out["decorated"] = window->get_decorated();
    out["resizable"] = window->get_resizable();
    out["deletable"] = window->get_deletable();
    // A title bar the window draws itself: its title and the buttons it shows.
    if (auto* bar = Glib::wrap(GTK_HEADER_BAR(gtk_window_get_titlebar(window->gobj())));
        bar && bar->get_mapped()) {
      // The close button setting governs all the window buttons a header bar draws, so an empty
      // string means that it shows none.
      out["titleBar"] = {{"title", std::string(bar->get_title())},
                         {"buttons", bar->get_show_close_button() ? std::string(bar->get_decoration_layout())
                                                                  : std::string()}};
    }
#ifdef GDK_WINDOWING_X11
    // Checked at run time as well, since a toolkit built with X11 may be running on another
    // display system, where there is no X window id.
    if (auto gdkWindow = window->get_window(); gdkWindow && GDK_IS_X11_WINDOW(gdkWindow->gobj())) {
      out["xid"] = static_cast<unsigned long>(gdk_x11_window_get_xid(gdkWindow->gobj()));
    }
#endif
  }
  if (auto* box = dynamic_cast<Gtk::EventBox*>(&widget)) {
    if (auto* label = dynamic_cast<Gtk::Label*>(box->get_child())) {
      out["text"] = std::string(label->get_text());
    }
  }
}

}  // namespace kiv::platform::ui::gtk
