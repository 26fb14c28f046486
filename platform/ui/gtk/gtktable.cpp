#include "platform/ui/gtk/gtktable.h"

#include <gtkmm.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/gtk/gtkinput.h"
#include "platform/ui/gtk/gtkmenus.h"
#include "platform/ui/gtk/gtkredraw.h"
#include "platform/ui/gtk/gtkstyle.h"

namespace kiv::platform::ui::gtk {

namespace {

constexpr const char* kTableStateKey = "kiv-table-state";
constexpr const char* kTableGestureKey = "kiv-table-gesture";
// How near the end of the rows a scroll asks for more, in pixels.
constexpr double kEndZone = 20;

// The properties a table's node changes as it is used, taken without drawing it anew.
const std::vector<std::string> kVolatileProps = {"rows",         "selectedRow",   "hoveredRow",
                                                 "scrollOffset", "contentHeight", "visibleHeight",
                                                 "firstRow",     "rowsTop"};

double tableNumber(const Node& node, const std::string& name, double otherwise) {
  const auto it = node.props.find(name);
  if (it == node.props.end()) {
    return otherwise;
  }
  try {
    return std::stod(it->second);
  } catch (const std::exception&) {
    return otherwise;
  }
}

// What the drawing of one table remembers between events.
struct TableState {
  Gtk::ScrolledWindow* scrolled = nullptr;
  Gtk::ListBox* list = nullptr;
  // The space of the rows the node does not describe, above and below the drawn ones: a long
  // table is described and drawn only where it is in view, so that it costs what its visible rows
  // cost. The space above is the list's first row, never selected: the list's own coordinates
  // stay those of all rows, so that a double click stays one while rows come and go above it.
  Gtk::ListBoxRow* above = nullptr;
  Gtk::Box* rest = nullptr;
  // The rows drawn: the node's children, the first of them row `first` of the table.
  std::vector<Node> rows;
  int first = 0;
  // How much higher than its node's height each row was drawn, measured as it went out of view:
  // the space above the drawn rows takes it, so that the rows in view stay where they are as
  // others come and go above them. Forgotten when the table's rows change in number.
  std::map<int, int> extraHeight;
  int rowCount = -1;
  // Set while this code itself selects a row or scrolls: those changes are not the user's.
  bool applying = false;
  int hovered = -1;
  bool atEnd = false;
  double sentOffset = -1;
  int clickRow = -1;
  // The row the pointer selected last: in view under it, so not scrolled (a second click of a
  // double click lands where the first did).
  int pointerRow = -1;
  int clickX = 0;
  int clickY = 0;
  // The scroll signals, which outlive the list's own.
  std::vector<sigc::connection> connections;

  ~TableState() {
    for (auto& connection : connections) {
      connection.disconnect();
    }
  }

  // The drawn list row of the table's row; null for a row not drawn.
  Gtk::ListBoxRow* listRow(int row) const {
    const int index = row - first;
    return row >= 0 && index >= 0 && index < static_cast<int>(rows.size()) ? list->get_row_at_index(index + 1)
                                                                           : nullptr;
  }
  // The table's row a drawn list row shows; -1 for none.
  int tableRow(const Gtk::ListBoxRow* row) const {
    return row && row != above ? first + row->get_index() - 1 : -1;
  }
};

TableState* stateOf(Gtk::Widget& widget) {
  return static_cast<TableState*>(g_object_get_data(G_OBJECT(widget.gobj()), kTableStateKey));
}

// The table's node as drawn now (its inputs reach the newest node).
const Node* tableNode(TableState& state) {
  return drawnNode(*state.scrolled);
}

void sendInput(TableState& state, const std::string& name, const std::string& argument) {
  if (const Node* node = tableNode(state)) {
    queueNodeInput(*node, name, argument);
  }
}

void showSelection(TableState& state, int row, bool reveal) {
  state.applying = true;
  Gtk::ListBoxRow* shown = state.listRow(row);
  if (shown) {
    state.list->select_row(*shown);
  } else {
    state.list->unselect_all();
  }
  state.applying = false;
  if (row >= 0 && !shown && reveal) {
    // Not drawn: the table scrolls to it, and its node then describes it.
    sendInput(state, "reveal", std::to_string(row));
    return;
  }
  if (!shown || !reveal) {
    return;
  }
  // Into view, as the table scrolls a row the keyboard chose.
  int x = 0;
  int y = 0;
  if (shown->translate_coordinates(*state.list, 0, 0, x, y)) {
    auto adjustment = state.scrolled->get_vadjustment();
    const double page = adjustment->get_page_size();
    const double bottom = y + shown->get_allocated_height();
    state.applying = true;
    if (y < adjustment->get_value()) {
      adjustment->set_value(y);
    } else if (bottom > adjustment->get_value() + page) {
      adjustment->set_value(bottom - page);
    }
    state.applying = false;
  }
}

// The table's own scroll offset (in its rows' heights) for the drawn list's, and back.
double tableOffset(TableState& state, const Node& node) {
  auto adjustment = state.scrolled->get_vadjustment();
  const double range = adjustment->get_upper() - adjustment->get_page_size();
  const double tableRange =
      std::max(0.0, tableNumber(node, "contentHeight", 0) - tableNumber(node, "visibleHeight", 0));
  return range > 0 ? adjustment->get_value() / range * tableRange : 0;
}

void showOffset(TableState& state, const Node& node) {
  const double offset = tableNumber(node, "scrollOffset", 0);
  if (std::abs(offset - state.sentOffset) < 0.5) {
    return;  // what the user's scroll told the table
  }
  auto adjustment = state.scrolled->get_vadjustment();
  const double range = adjustment->get_upper() - adjustment->get_page_size();
  const double tableRange =
      std::max(0.0, tableNumber(node, "contentHeight", 0) - tableNumber(node, "visibleHeight", 0));
  const double value = tableRange > 0 && range > 0 ? offset / tableRange * range : 0;
  if (std::abs(value - adjustment->get_value()) >= 1) {
    state.applying = true;
    adjustment->set_value(value);
    state.applying = false;
  }
  state.sentOffset = offset;
}

// The row under the pointer, -1 for none.
int rowUnderPointer(TableState& state) {
  auto window = state.list->get_window();
  auto display = Gdk::Display::get_default();
  auto seat = display ? display->get_default_seat() : Glib::RefPtr<Gdk::Seat>();
  auto pointer = seat ? seat->get_pointer() : Glib::RefPtr<Gdk::Device>();
  if (!window || !pointer || !state.list->get_mapped()) {
    return -1;
  }
  int x = 0;
  int y = 0;
  Gdk::ModifierType mask;
  window->get_device_position(pointer, x, y, mask);
  if (!state.list->get_has_window()) {
    const Gtk::Allocation allocation = state.list->get_allocation();
    x -= allocation.get_x();
    y -= allocation.get_y();
  }
  if (x < 0 || x >= state.list->get_allocated_width() || y < 0 || y >= state.list->get_allocated_height()) {
    return -1;
  }
  // Only while the pointer is within the visible part.
  int sx = 0;
  int sy = 0;
  if (state.list->translate_coordinates(*state.scrolled, x, y, sx, sy) &&
      (sy < 0 || sy >= state.scrolled->get_allocated_height())) {
    return -1;
  }
  return state.tableRow(state.list->get_row_at_y(y));
}

void hoverRow(TableState& state, int row) {
  if (row == state.hovered) {
    return;
  }
  state.hovered = row;
  sendInput(state, "hover", std::to_string(row));
}

int rowHeight(const Node& row) {
  const double height = tableNumber(row, "height", -1);
  return height > 0 ? static_cast<int>(std::lround(height)) : -1;
}

void sizeRow(Gtk::ListBoxRow& row, const Node& child) {
  row.set_size_request(-1, rowHeight(child));
  auto style = row.get_style_context();
  if (child.props.count("group") != 0) {
    style->add_class("group-row");
  } else {
    style->remove_class("group-row");
  }
}

// The space of the rows not described: above the drawn ones and below them.
void fitSpace(TableState& state, const Node& node) {
  int above = static_cast<int>(std::lround(std::max(0.0, tableNumber(node, "rowsTop", 0))));
  const int listed = above;
  for (auto it = state.extraHeight.begin(); it != state.extraHeight.end() && it->first < state.first; ++it) {
    above += it->second;
  }
  above = std::max(0, above);
  int drawn = 0;
  for (const Node& row : state.rows) {
    drawn += std::max(rowHeight(row), 1);
  }
  const int below =
      std::max(0, static_cast<int>(std::lround(tableNumber(node, "contentHeight", 0))) - listed - drawn);
  state.above->set_size_request(-1, above);
  state.above->set_visible(above > 0);
  state.rest->set_size_request(-1, below);
  state.rest->set_visible(below > 0);
}

// A row's widgets, drawn on their own: the row is the table's child, drawn outside the table's own
// drawing.
Gtk::Widget* renderTableRow(const Node& child) {
  const EllipsizedLabels ellipsized;
  return renderNodeIn(child, kind::kTable);
}

Gtk::Widget* redrawTableRow(Gtk::Widget* old, const Node& child) {
  const EllipsizedLabels ellipsized;
  return redrawNode(old, child);
}

Gtk::ListBoxRow* drawnRow(const Node& child) {
  auto* row = Gtk::manage(new Gtk::ListBoxRow);
  row->add(*renderTableRow(child));
  sizeRow(*row, child);
  row->show_all();
  return row;
}

// Draws the node's rows: those still described kept, each drawn anew only where it changed; the
// ones that went out of view removed and the ones that came into view drawn.
bool drawDescribedRows(TableState& state, const Node& fresh) {
  const int first = std::max(0, static_cast<int>(tableNumber(fresh, "firstRow", 0)));
  const int end = first + static_cast<int>(fresh.children.size());
  const int oldFirst = state.first;
  const int oldEnd = oldFirst + static_cast<int>(state.rows.size());
  const int rowCount = static_cast<int>(tableNumber(fresh, "rows", 0));
  if (rowCount != state.rowCount) {
    state.extraHeight.clear();
    state.rowCount = rowCount;
  }
  // The drawn rows outside the new ones go: those below first, then those above.
  for (int row = oldEnd - 1; row >= oldFirst; --row) {
    if (row >= first && row < end) {
      continue;
    }
    if (Gtk::ListBoxRow* shown = state.list->get_row_at_index(row - oldFirst + 1)) {
      if (const int height = shown->get_allocated_height(); height > 1) {
        state.extraHeight[row] =
            height - std::max(rowHeight(state.rows[static_cast<std::size_t>(row - oldFirst)]), 1);
      }
      state.list->remove(*shown);
    }
  }
  const int keptFirst = std::max(first, oldFirst);
  const int keptEnd = std::min(end, oldEnd);
  state.rows = fresh.children;
  state.first = first;
  // The kept rows are now the list's first ones: those above them are drawn before them.
  for (int row = first; row < end; ++row) {
    const Node& child = state.rows[static_cast<std::size_t>(row - first)];
    if (row >= keptFirst && row < keptEnd) {
      Gtk::ListBoxRow* shown = state.list->get_row_at_index(row - first + 1);
      Gtk::Widget* old = shown ? shown->get_child() : nullptr;
      if (!old) {
        return false;
      }
      Gtk::Widget* now = redrawTableRow(old, child);
      if (now != old) {
        shown->remove();
        shown->add(*now);
        shown->show_all();
      }
      sizeRow(*shown, child);
    } else {
      state.list->insert(*drawnRow(child), row - first + 1);
    }
  }
  fitSpace(state, fresh);
  return true;
}

void watchInput(TableState& state) {
  Gtk::ListBox& list = *state.list;
  // The toolkit's own selections (the first row as the list takes the focus, ...) are undone:
  // the table's node says what is selected.
  list.signal_row_selected().connect([&state](Gtk::ListBoxRow*) {
    if (state.applying) {
      return;
    }
    Gtk::ScrolledWindow* scrolled = state.scrolled;
    Glib::signal_idle().connect_once(sigc::track_obj(
        [scrolled] {
          TableState* again = stateOf(*scrolled);
          const Node* node = again ? tableNode(*again) : nullptr;
          if (node) {
            showSelection(*again, static_cast<int>(tableNumber(*node, "selectedRow", -1)), false);
          }
        },
        *scrolled));
  });
  list.signal_row_activated().connect([](Gtk::ListBoxRow*) {});

  GtkGesture* clicks = gtk_gesture_multi_press_new(GTK_WIDGET(list.gobj()));
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(clicks), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(clicks), GTK_PHASE_BUBBLE);
  g_signal_connect(
      clicks, "pressed",
      G_CALLBACK(+[](GtkGestureMultiPress* gesture, gint presses, gdouble x, gdouble y, gpointer data) {
        auto& state = *static_cast<TableState*>(data);
        Gtk::ListBoxRow* row = state.list->get_row_at_y(static_cast<int>(y));
        const int index = state.tableRow(row);
        const guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture));
        if (button == GDK_BUTTON_SECONDARY) {
          state.clickRow = index;
          int rx = 0;
          int ry = 0;
          if (row &&
              state.list->translate_coordinates(*row, static_cast<int>(x), static_cast<int>(y), rx, ry)) {
            state.clickX = rx;
            state.clickY = ry;
          }
          keepMenuTrigger(gtk_get_current_event());
          // As every list does, the row clicked is selected before its menu opens.
          if (index >= 0) {
            state.pointerRow = index;
            sendInput(state, "select", std::to_string(index));
          }
          sendInput(state, "menu", std::to_string(index));
        } else if (button == GDK_BUTTON_PRIMARY && index >= 0) {
          state.pointerRow = index;
          sendInput(state, presses == 2 ? "doubleClick" : "select", std::to_string(index));
        }
      }),
      &state);
  g_object_set_data_full(G_OBJECT(list.gobj()), kTableGestureKey, clicks, g_object_unref);

  list.add_events(Gdk::POINTER_MOTION_MASK | Gdk::LEAVE_NOTIFY_MASK | Gdk::ENTER_NOTIFY_MASK);
  list.signal_motion_notify_event().connect(
      [&state](GdkEventMotion*) {
        hoverRow(state, rowUnderPointer(state));
        return false;
      },
      false);
  list.signal_leave_notify_event().connect(
      [&state](GdkEventCrossing* event) {
        if (event->detail != GDK_NOTIFY_INFERIOR) {
          hoverRow(state, rowUnderPointer(state));
        }
        return false;
      },
      false);
  list.signal_key_press_event().connect(
      [&state](GdkEventKey* event) {
        if (event->keyval != GDK_KEY_Up && event->keyval != GDK_KEY_Down) {
          return false;
        }
        const Node* node = tableNode(state);
        if (!node) {
          return true;
        }
        const int rows = static_cast<int>(tableNumber(*node, "rows", 0));
        const int selected = static_cast<int>(tableNumber(*node, "selectedRow", -1));
        const int next = event->keyval == GDK_KEY_Up ? std::max(0, selected - 1)
                                                     : std::min(rows - 1, selected < 0 ? 0 : selected + 1);
        if (next >= 0 && next != selected) {
          state.pointerRow = -1;
          sendInput(state, "select", std::to_string(next));
        }
        return true;
      },
      false);

  state.connections.push_back(state.scrolled->get_vadjustment()->signal_value_changed().connect([&state] {
    if (state.applying) {
      return;
    }
    const Node* node = tableNode(state);
    if (!node) {
      return;
    }
    auto adjustment = state.scrolled->get_vadjustment();
    const bool atEnd =
        adjustment->get_upper() > adjustment->get_page_size() &&
        adjustment->get_value() + adjustment->get_page_size() >= adjustment->get_upper() - kEndZone;
    if (atEnd && !state.atEnd) {
      state.atEnd = true;
      state.sentOffset =
          std::max(0.0, tableNumber(*node, "contentHeight", 0) - tableNumber(*node, "visibleHeight", 0));
      sendInput(state, "scrollToEnd", "");
    } else if (!atEnd) {
      state.atEnd = false;
      state.sentOffset = tableOffset(state, *node);
      char offset[32];
      std::snprintf(offset, sizeof offset, "%g", state.sentOffset);
      sendInput(state, "scrollTo", offset);
    }
    // The pointer stays where it is: the row under it changes.
    hoverRow(state, rowUnderPointer(state));
  }));
  // New rows at the end: scrolling there again asks again.
  state.connections.push_back(state.scrolled->get_vadjustment()->signal_changed().connect([&state] {
    auto adjustment = state.scrolled->get_vadjustment();
    if (adjustment->get_value() + adjustment->get_page_size() < adjustment->get_upper() - kEndZone) {
      state.atEnd = false;
    }
  }));
}

// As high as its rows, up to its visible height.
void fitHeight(Gtk::ScrolledWindow& scrolled, const Node& node) {
  const double visible = tableNumber(node, "visibleHeight", 240);
  const double rows = tableNumber(node, "contentHeight", visible);
  const int height = std::clamp(static_cast<int>(std::lround(visible)), 0, 600);
  scrolled.set_max_content_height(height);
  scrolled.set_min_content_height(std::clamp(static_cast<int>(std::lround(rows)), 0, height));
}

}  // namespace

Gtk::Widget* renderTable(const Node& node) {
  auto* scrolled = Gtk::manage(new Gtk::ScrolledWindow);
  auto* list = Gtk::manage(new Gtk::ListBox);
  list->set_selection_mode(Gtk::SELECTION_SINGLE);
  list->set_activate_on_single_click(false);
  auto* above = Gtk::manage(new Gtk::ListBoxRow);
  above->set_selectable(false);
  above->set_activatable(false);
  above->set_can_focus(false);
  above->set_no_show_all(true);  // shown only while it has a height
  list->append(*above);
  auto* rest = Gtk::manage(new Gtk::Box);
  rest->set_no_show_all(true);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  column->pack_start(*list, Gtk::PACK_SHRINK);
  column->pack_start(*rest, Gtk::PACK_SHRINK);
  scrolled->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  fitHeight(*scrolled, node);
  scrolled->set_propagate_natural_height(true);
  scrolled->add(*column);

  auto* state = new TableState;
  state->scrolled = scrolled;
  state->list = list;
  state->above = above;
  state->rest = rest;
  state->first = std::max(0, static_cast<int>(tableNumber(node, "firstRow", 0)));
  state->rows = node.children;
  state->rowCount = static_cast<int>(tableNumber(node, "rows", 0));
  state->sentOffset = tableNumber(node, "scrollOffset", 0);
  g_object_set_data_full(G_OBJECT(scrolled->gobj()), kTableStateKey, state,
                         [](gpointer data) { delete static_cast<TableState*>(data); });
  for (const Node& child : state->rows) {
    list->append(*drawnRow(child));
  }
  fitSpace(*state, node);
  showSelection(*state, static_cast<int>(tableNumber(node, "selectedRow", -1)), false);
  watchInput(*state);

  onOwnUpdate([](Gtk::Widget& widget, const Node& drawn, const Node& fresh) {
    TableState* state = stateOf(widget);
    if (!state || !sameOwnExcept(drawn, fresh, kVolatileProps)) {
      return false;
    }
    fitHeight(*state->scrolled, fresh);
    return true;
  });
  // The rows brought up to date with those the newer node describes.
  onChildrenRedraw([](Gtk::Widget& widget, const Node& fresh) {
    TableState* state = stateOf(widget);
    if (!state) {
      return false;
    }
    const Node* before = drawnNode(widget);
    const int shownBefore = before ? static_cast<int>(tableNumber(*before, "selectedRow", -1)) : -1;
    if (!drawDescribedRows(*state, fresh)) {
      return false;
    }
    const int selected = static_cast<int>(tableNumber(fresh, "selectedRow", -1));
    showSelection(*state, selected, selected != shownBefore && selected != state->pointerRow);
    showOffset(*state, fresh);
    return true;
  });
  return scrolled;
}

bool tableRowAnchor(Gtk::Widget& drawnTable, int row, Gtk::Widget*& rowWidget, int& x, int& y) {
  TableState* state = stateOf(drawnTable);
  Gtk::ListBoxRow* shown = state ? state->listRow(row) : nullptr;
  if (!shown || !shown->get_mapped()) {
    return false;
  }
  rowWidget = shown;
  if (state->clickRow == row) {
    x = state->clickX;
    y = state->clickY;
  } else {
    x = 0;
    y = shown->get_allocated_height();
  }
  return true;
}

}  // namespace kiv::platform::ui::gtk
