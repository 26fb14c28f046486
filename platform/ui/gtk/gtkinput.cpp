#include "platform/ui/gtk/gtkinput.h"

#include <gtkmm.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/ui/core/application.h"
#include "platform/ui/gtk/gtkredraw.h"

namespace kiv::platform::ui::gtk {

namespace {

constexpr const char* kGestureKey = "kiv-click-gesture";
constexpr const char* kContextMenuKey = "kiv-context-menu";

std::string propOf(const Node& node, const std::string& name) {
  const auto it = node.props.find(name);
  return it == node.props.end() ? std::string() : it->second;
}

bool hasAction(const Node& node, const std::string& name) {
  const auto it = node.actions.find(name);
  return it != node.actions.end() && it->second;
}

// A label whose links run its click (the label draws them itself).
bool hasLinks(const Node& node) {
  if (node.props.count("link") != 0 || node.props.count("link.0") != 0) {
    return true;
  }
  for (const auto& [name, value] : node.props) {
    if (name.rfind("span.", 0) == 0 && value.find(" link") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The node's child that stands for its context menu, if any.
bool hasContextMenu(const Node& node) {
  return std::any_of(node.children.begin(), node.children.end(),
                     [](const Node& child) { return propOf(child, "role") == "contextMenu"; });
}

// The widget, with the node's name, inside an event box that takes the pointer for it.
Gtk::EventBox* inEventBox(Gtk::Widget* widget, const Node& node) {
  auto* box = Gtk::manage(new Gtk::EventBox);
  box->set_visible_window(false);
  box->add(*widget);
  if (!node.accessibilityId.empty()) {
    box->set_name(node.accessibilityId);
  }
  box->set_no_show_all(widget->get_no_show_all());
  if (widget->get_no_show_all()) {
    widget->set_no_show_all(false);
    widget->show_all();
  }
  return box;
}

void keepGesture(Gtk::Widget& widget, GtkGesture* gesture) {
  g_object_set_data_full(G_OBJECT(widget.gobj()), kGestureKey, gesture, g_object_unref);
}

constexpr const char* kPressCountKey = "kiv-press-count";

// The last press of the first button on a clickable node, where and when it was.
struct LastPress {
  std::string id;
  guint32 time = 0;
  double x = 0;
  double y = 0;
  bool second = false;
};

// Whether the press under way is the second of a double click on the node: the first click may
// redraw the node (a row it selects) with a new widget, whose gesture counts the second press as
// a first one, so the presses are matched by node, time and place as the toolkit would.
bool secondPressOn(const std::string& id) {
  static LastPress last;
  GdkEvent* event = gtk_get_current_event();
  if (!event) {
    return false;
  }
  const guint32 time = gdk_event_get_time(event);
  double x = 0;
  double y = 0;
  gdk_event_get_root_coords(event, &x, &y);
  gdk_event_free(event);
  int doubleTime = 400;
  int distance = 5;
  g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &doubleTime, "gtk-double-click-distance",
               &distance, nullptr);
  const bool second = !id.empty() && !last.second && last.id == id && time >= last.time &&
                      time - last.time <= static_cast<guint32>(doubleTime) &&
                      std::abs(x - last.x) <= distance && std::abs(y - last.y) <= distance;
  last = {id, time, x, y, second};
  return second;
}

// A clickable widget and what it holds drawn as selected, or not.
void showSelected(Gtk::EventBox& box, bool selected) {
  for (Gtk::Widget* widget : {static_cast<Gtk::Widget*>(&box), box.get_child()}) {
    if (widget && selected) {
      widget->set_state_flags(Gtk::STATE_FLAG_SELECTED, false);
    } else if (widget) {
      widget->unset_state_flags(Gtk::STATE_FLAG_SELECTED);
    }
  }
}

// Clicks of the first button: "click" as it goes down, "doubleClick" as the second click ends.
void takeClicks(Gtk::EventBox& box, const Node& node) {
  GtkGesture* gesture = gtk_gesture_multi_press_new(GTK_WIDGET(box.gobj()));
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(gesture), GDK_BUTTON_PRIMARY);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(gesture), GTK_PHASE_BUBBLE);
  auto* shown = new Node(node);
  g_signal_connect_data(
      gesture, "pressed",
      G_CALLBACK(+[](GtkGestureMultiPress* gesture, gint presses, gdouble, gdouble, gpointer data) {
        const Node& pressed = *static_cast<Node*>(data);
        const bool second = secondPressOn(pressed.accessibilityId);
        const int count = presses == 1 && second ? 2 : presses;
        g_object_set_data(G_OBJECT(gesture), kPressCountKey, GINT_TO_POINTER(count));
        if (count == 1) {
          queueNodeAction(pressed, "click");
        }
      }),
      shown, [](gpointer data, GClosure*) { delete static_cast<Node*>(data); }, GConnectFlags(0));
  g_signal_connect(gesture, "released",
                   G_CALLBACK(+[](GtkGestureMultiPress* gesture, gint, gdouble, gdouble, gpointer data) {
                     if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(gesture), kPressCountKey)) == 2) {
                       queueNodeAction(*static_cast<Node*>(data), "doubleClick");
                     }
                   }),
                   shown);
  keepGesture(box, gesture);
}

// The context menu of a row, from the node that stands for it, at the click.
void popUpContextMenu(Gtk::Widget& row, GdkEventButton* event) {
  const Node* menuNode = nullptr;
  std::vector<Gtk::Widget*> pending{&row};
  while (!pending.empty() && !menuNode) {
    Gtk::Widget* widget = pending.back();
    pending.pop_back();
    if (const Node* node = drawnNode(*widget);
        node && propOf(*node, "role") == "contextMenu" && widget != &row) {
      menuNode = node;
      break;
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(widget)) {
      for (Gtk::Widget* child : container->get_children()) {
        pending.push_back(child);
      }
    }
  }
  if (!menuNode || menuNode->children.empty()) {
    return;
  }
  auto* menu = Gtk::manage(new Gtk::Menu);
  menu->set_name(menuNode->accessibilityId.empty() ? "ContextMenu" : menuNode->accessibilityId);
  for (const Node& entry : menuNode->children) {
    const std::string title = propOf(entry, "title").empty() ? propOf(entry, "text") : propOf(entry, "title");
    auto* item = Gtk::manage(new Gtk::MenuItem(title));
    if (!entry.accessibilityId.empty()) {
      item->set_name(entry.accessibilityId);
    }
    item->set_sensitive(hasAction(entry, "click") && propOf(entry, "disabled") != "true");
    item->signal_activate().connect([entry] { queueNodeAction(entry, "click"); });
    menu->append(*item);
  }
  // One menu per row at a time; the row owns it.
  g_object_set_data_full(G_OBJECT(row.gobj()), kContextMenuKey, g_object_ref(menu->gobj()),
                         [](gpointer data) {
                           gtk_widget_destroy(GTK_WIDGET(data));
                           g_object_unref(data);
                         });
  menu->attach_to_widget(row);
  menu->show_all();
  menu->popup_at_pointer(reinterpret_cast<GdkEvent*>(event));
}

void takeContextClicks(Gtk::EventBox& box) {
  box.signal_button_press_event().connect(
      [&box](GdkEventButton* event) {
        if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_SECONDARY) {
          return false;
        }
        popUpContextMenu(box, event);
        return true;
      },
      false);
}

// The rows of a list: the children of its stack that carry a "tag".
std::vector<Gtk::Widget*> listRows(Gtk::Widget& list) {
  std::vector<Gtk::Widget*> rows;
  std::vector<Gtk::Widget*> pending{&list};
  while (!pending.empty()) {
    Gtk::Widget* widget = pending.front();
    pending.erase(pending.begin());
    if (const Node* node = drawnNode(*widget); node && widget != &list && node->props.count("tag") != 0) {
      rows.push_back(widget);
      continue;
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(widget)) {
      for (Gtk::Widget* child : container->get_children()) {
        pending.push_back(child);
      }
    }
  }
  return rows;
}

// Scrolls the list so that the row whose "scrollId" is `target` shows (the top for the first).
void scrollListTo(Gtk::EventBox& list, const std::string& target) {
  auto* scrolled = dynamic_cast<Gtk::ScrolledWindow*>(list.get_child());
  if (!scrolled || target.empty()) {
    return;
  }
  Gtk::Widget* content = scrolled->get_child();
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(content)) {
    content = viewport->get_child();
  }
  if (!content) {
    return;
  }
  std::vector<Gtk::Widget*> pending{content};
  while (!pending.empty()) {
    Gtk::Widget* widget = pending.back();
    pending.pop_back();
    const Node* node = drawnNode(*widget);
    if (node && propOf(*node, "scrollId") == target) {
      int x = 0;
      int y = 0;
      if (widget->translate_coordinates(*content, 0, 0, x, y)) {
        auto adjustment = scrolled->get_vadjustment();
        const double page = adjustment->get_page_size();
        const double top = y;
        const double bottom = top + widget->get_allocated_height();
        if (top < adjustment->get_value()) {
          adjustment->set_value(top);
        } else if (bottom > adjustment->get_value() + page) {
          adjustment->set_value(bottom - page);
        }
      }
      return;
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(widget)) {
      for (Gtk::Widget* child : container->get_children()) {
        pending.push_back(child);
      }
    }
  }
}

// What a list's own properties ask of it: the keyboard focus, the row scrolled into view.
void showListState(Gtk::EventBox& list, const Node& node) {
  if (propOf(node, "focused") == "true" && !list.has_focus() && list.get_mapped()) {
    list.grab_focus();
  }
  const std::string target = propOf(node, "scrollTarget");
  if (list.get_mapped()) {
    scrollListTo(list, target);
  } else {
    // Once it has its size.
    auto once = std::make_shared<sigc::connection>();
    *once = list.signal_size_allocate().connect([&list, target, once](Gtk::Allocation&) {
      once->disconnect();
      Glib::signal_idle().connect_once(
          sigc::track_obj([&list, target] { scrollListTo(list, target); }, list));
    });
  }
}

// A list ("role" "list"): scrolled within its height, focusable, telling its "focus" and "blur",
// its rows chosen with the arrow keys.
Gtk::Widget* listWidget(Gtk::Widget* stack, const Node& node) {
  auto* scrolled = Gtk::manage(new Gtk::ScrolledWindow);
  scrolled->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  int height = 0;
  try {
    height = std::stoi(propOf(node, "height"));
  } catch (const std::exception&) {
  }
  if (height > 0) {
    scrolled->set_min_content_height(height);
    scrolled->set_max_content_height(height);
  }
  scrolled->add(*stack);
  stack->set_name(node.accessibilityId + ".rows");
  auto* list = inEventBox(scrolled, node);
  list->set_visible_window(true);
  list->set_can_focus(true);
  list->signal_focus_in_event().connect([node](GdkEventFocus*) {
    queueNodeAction(node, "focus");
    return false;
  });
  list->signal_focus_out_event().connect([node](GdkEventFocus*) {
    queueNodeAction(node, "blur");
    return false;
  });
  // A press anywhere in the list gives it the focus; the rows still take the press.
  GtkGesture* focusing = gtk_gesture_multi_press_new(GTK_WIDGET(list->gobj()));
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(focusing), GTK_PHASE_CAPTURE);
  g_signal_connect(focusing, "pressed",
                   G_CALLBACK(+[](GtkGestureMultiPress*, gint, gdouble, gdouble, gpointer box) {
                     gtk_widget_grab_focus(GTK_WIDGET(box));
                   }),
                   list->gobj());
  keepGesture(*list, focusing);
  list->signal_key_press_event().connect(
      [list](GdkEventKey* event) {
        if (event->keyval != GDK_KEY_Up && event->keyval != GDK_KEY_Down) {
          return false;
        }
        const Node* now = drawnNode(*list);
        const auto rows = listRows(*list);
        if (!now || rows.empty()) {
          return true;
        }
        const std::string selection = propOf(*now, "selection");
        int at = -1;
        for (std::size_t i = 0; i < rows.size(); ++i) {
          if (propOf(*drawnNode(*rows[i]), "tag") == selection) {
            at = static_cast<int>(i);
          }
        }
        const int next = event->keyval == GDK_KEY_Up ? std::max(0, at - 1)
                                                     : std::min(static_cast<int>(rows.size()) - 1, at + 1);
        queueNodeAction(*drawnNode(*rows[static_cast<std::size_t>(next)]), "click");
        return true;
      },
      false);
  showListState(*list, node);
  onOwnUpdate([](Gtk::Widget& widget, const Node& drawn, const Node& fresh) {
    auto* list = dynamic_cast<Gtk::EventBox*>(&widget);
    if (!sameOwnExcept(drawn, fresh, {"focused", "scrollTarget", "selection"})) {
      return false;
    }
    if (!list) {
      return false;
    }
    showListState(*list, fresh);
    return true;
  });
  return list;
}

// A text field keeps its text, cursor and focus while the user types: the text it shows follows
// the node only when the node's differs, and "focused" gives it the keyboard.
void followTextField(Gtk::Entry& entry, const Node& node) {
  if (propOf(node, "focused") == "true") {
    if (entry.get_mapped()) {
      entry.grab_focus_without_selecting();
    } else {
      auto once = std::make_shared<sigc::connection>();
      *once = entry.signal_map().connect([&entry, once] {
        once->disconnect();
        entry.grab_focus_without_selecting();
      });
    }
  }
  onOwnUpdate([](Gtk::Widget& widget, const Node& drawn, const Node& fresh) {
    auto* entry = dynamic_cast<Gtk::Entry*>(&widget);
    if (!entry || !sameOwnExcept(drawn, fresh, {"text", "focused"})) {
      return false;
    }
    const std::string text = propOf(fresh, "text");
    if (entry->get_text() != text) {
      entry->set_text(text);  // what the user types is the node's already: this is the model's own
      entry->set_position(-1);
    }
    if (propOf(fresh, "focused") == "true" && propOf(drawn, "focused") != "true" && !entry->has_focus()) {
      entry->grab_focus_without_selecting();
    }
    return true;
  });
}

}  // namespace

void queueNodeAction(const Node& node, const std::string& name) {
  const auto it = node.actions.find(name);
  if (it != node.actions.end() && it->second) {
    Application::shared().performOnMain(it->second);
  }
}

void queueNodeInput(const Node& node, const std::string& name, const std::string& argument) {
  const auto it = node.inputs.find(name);
  if (it != node.inputs.end() && it->second) {
    Application::shared().performOnMain([input = it->second, argument] { input(argument); });
  }
}

Gtk::Widget* renderOnDemand(const Node& node) {
  if (propOf(node, "role") != "contextMenu") {
    return nullptr;
  }
  auto* place = Gtk::manage(new Gtk::Box);
  place->set_no_show_all(true);
  if (!node.accessibilityId.empty()) {
    place->set_name(node.accessibilityId);
  }
  return place;
}

Gtk::Widget* attachInput(Gtk::Widget* widget, const Node& node, const std::string& parentKind) {
  if (propOf(node, "focusable") == "false") {
    widget->set_can_focus(false);
  }
  if (propOf(node, "role") == "list" && node.kind == kind::kVStack) {
    return listWidget(widget, node);
  }
  if (auto* entry = dynamic_cast<Gtk::Entry*>(widget); entry && node.kind == kind::kTextField) {
    followTextField(*entry, node);
    return widget;
  }
  static const std::vector<std::string> kPlainKinds = {kind::kLabel, kind::kHStack, kind::kVStack,
                                                       kind::kImage, kind::kBox};
  const bool plain = std::find(kPlainKinds.begin(), kPlainKinds.end(), node.kind) != kPlainKinds.end();
  const bool clicks = (hasAction(node, "click") || hasAction(node, "doubleClick")) && !hasLinks(node) &&
                      parentKind != kind::kTable;
  const bool menu = hasContextMenu(node);
  if (!plain || (!clicks && !menu)) {
    return widget;
  }
  Gtk::EventBox* box = inEventBox(widget, node);
  showSelected(*box, propOf(node, "selected") == "true");
  // A row that a click selects keeps its widget: the second press of a double click reaches the
  // gesture that counted the first.
  onOwnUpdate([](Gtk::Widget& drawnBox, const Node& drawn, const Node& fresh) {
    auto* kept = dynamic_cast<Gtk::EventBox*>(&drawnBox);
    if (!kept || !sameOwnExcept(drawn, fresh, {"selected"})) {
      return false;
    }
    showSelected(*kept, propOf(fresh, "selected") == "true");
    return true;
  });
  if (clicks) {
    takeClicks(*box, node);
  }
  if (menu) {
    takeContextClicks(*box);
  }
  return box;
}

}  // namespace kiv::platform::ui::gtk
