/*
 * Turns key equivalents into accelerators of a window. bindKeys collects the keyed controls of the
 * node tree, parses their strings and connects a closure for each to a fresh group, then adds the
 * main menu's keys that no control took. bindAlertKeys does the like for the button boxes of an
 * alert. Both replace the group an earlier call left on the window. Closures from bindKeys look
 * their widget up by name at the press, while those from bindAlertKeys keep button pointers, which
 * must stay valid as long as the group is in use.
 */
#include "platform/ui/gtk/gtkkeys.h"

#include <gtkmm.h>

#include <cctype>
#include <functional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/ui/core/application.h"
#include "platform/ui/core/menu.h"
#include "platform/ui/gtk/gtkinput.h"
#include "platform/ui/gtk/gtkredraw.h"

namespace kiv::platform::ui::gtk {

namespace {

// Both name data kept on the window object: the first holds a reference to its present accelerator
// group, the second marks that its key handler is connected.
constexpr const char* kAccelKey = "kiv-accelerators";
constexpr const char* kKeyOrderKey = "kiv-field-keys-first";

std::string keyProp(const Node& node, const std::string& name) {
  const auto it = node.props.find(name);
  return it == node.props.end() ? std::string() : it->second;
}

// The window's accelerators, in place of the ones set before.
Glib::RefPtr<Gtk::AccelGroup> freshGroup(Gtk::Window& window) {
  // The old group must leave the window before the new one is stored, because storing drops the
  // reference held here.
  if (auto* old = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(window.gobj()), kAccelKey))) {
    gtk_window_remove_accel_group(window.gobj(), old);
  }
  auto group = Gtk::AccelGroup::create();
  window.add_accel_group(group);
  g_object_set_data_full(G_OBJECT(window.gobj()), kAccelKey, g_object_ref(group->gobj()), g_object_unref);
  return group;
}

// A focused text field that takes keys of its own sees plain keys before the accelerators.
void letFieldsKeysFirst(Gtk::Window& window) {
  // Binding runs again for new content, and without this mark each run would connect one more
  // handler.
  if (g_object_get_data(G_OBJECT(window.gobj()), kKeyOrderKey)) {
    return;
  }
  g_object_set_data(G_OBJECT(window.gobj()), kKeyOrderKey, GINT_TO_POINTER(1));
  window.signal_key_press_event().connect(
      [&window](GdkEventKey* event) {
        // Shift is left out, so a typed capital still counts as a plain key, while Ctrl or Alt
        // sends the key the usual way.
        const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask() & ~GDK_SHIFT_MASK;
        Gtk::Widget* focus = window.get_focus();
        const Node* node = focus ? drawnNode(*focus) : nullptr;
        if (modifiers != 0 || !dynamic_cast<Gtk::Entry*>(focus) || !node || node->inputs.count("key") == 0) {
          return false;
        }
        // True ends the handling here, so an accelerator on Return does not fire when the field
        // used the key. The handler is connected before the default one, which would try
        // accelerators first.
        return gtk_window_propagate_key_event(window.gobj(), event) != FALSE;
      },
      false);
}

// Holds a copy of the node, since the closures made from it outlive the binding call.
struct KeyedControl {
  std::string keys;
  Node node;
};

// Walks parents before children. A hidden node drops its whole subtree, a disabled one only
// itself, and "keyboardShortcut" wins when both props are set.
void collectKeyed(const Node& node, std::vector<KeyedControl>& out) {
  if (keyProp(node, "hidden") == "true") {
    return;
  }
  for (const char* prop : {"keyboardShortcut", "keyEquivalent"}) {
    const std::string keys = keyProp(node, prop);
    if (!keys.empty() && keyProp(node, "disabled") != "true") {
      out.push_back({keys, node});
      break;
    }
  }
  for (const Node& child : node.children) {
    collectKeyed(child, out);
  }
}

// Answers the first match, mapped or not; the press in bindKeys checks that itself.
Gtk::Widget* findNamedShown(Gtk::Widget& widget, const std::string& name) {
  if (widget.get_name() == name) {
    return &widget;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (Gtk::Widget* found = findNamedShown(*child, name)) {
        return found;
      }
    }
  }
  return nullptr;
}

// Does not look deeper than a button box's own children. Their order matters: the first one found
// gets Return.
void collectAlertButtons(Gtk::Widget& widget, std::vector<Gtk::Button*>& out) {
  if (auto* box = dynamic_cast<Gtk::ButtonBox*>(&widget)) {
    for (Gtk::Widget* child : box->get_children()) {
      if (auto* button = dynamic_cast<Gtk::Button*>(child)) {
        out.push_back(button);
      }
    }
    return;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      collectAlertButtons(*child, out);
    }
  }
}

// What a button shows as its title: its label, else the first label inside it.
std::string buttonTitle(Gtk::Widget& widget) {
  if (auto* button = dynamic_cast<Gtk::Button*>(&widget); button && !button->get_label().empty()) {
    return button->get_label();
  }
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
    return label->get_text();
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (std::string title = buttonTitle(*child); !title.empty()) {
        return title;
      }
    }
  }
  return {};
}

// Runs `press` when the keys are pressed in a window of the group; it answers whether it took them.
void connectKeys(const Glib::RefPtr<Gtk::AccelGroup>& group, unsigned keyval, unsigned modifiers,
                 std::function<bool()> press) {
  using Press = std::function<bool()>;
  // The closure owns the heap copy of `press` and deletes it when the group lets go of the
  // closure. A FALSE answer leaves the key free for other handling.
  GClosure* closure = g_cclosure_new(
      G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
        return (*static_cast<Press*>(data))() ? TRUE : FALSE;
      }),
      new Press(std::move(press)), [](gpointer data, GClosure*) { delete static_cast<Press*>(data); });
  gtk_accel_group_connect(group->gobj(), keyval, static_cast<GdkModifierType>(modifiers), GTK_ACCEL_VISIBLE,
                          closure);
}

// An item with a submenu gives only the keys of the items inside it, not its own.
void collectMenuKeys(const Menu& menu, std::vector<std::string>& out) {
  for (const auto& item : menu.items()) {
    if (item->submenu) {
      collectMenuKeys(*item->submenu, out);
    } else if (!item->keyEquivalent.empty()) {
      out.push_back(item->keyEquivalent);
    }
  }
}

void pressButton(Gtk::Button* button) {
  if (button->is_sensitive() && button->get_mapped()) {
    button->clicked();
  }
}

}  // namespace

// "cmd+o" splits into "cmd" and "o" and gives the Control mask with the keyval of o. An unknown
// modifier fails the whole string, and after a failure the outputs may already have been changed.
bool parseKeyEquivalent(const std::string& keys, unsigned& keyval, unsigned& modifiers) {
  modifiers = 0;
  if (keys == "\r" || keys == "\n" || keys == "return" || keys == "enter") {
    keyval = GDK_KEY_Return;
    return true;
  }
  if (keys == "\x1b" || keys == "escape" || keys == "cancel") {
    keyval = GDK_KEY_Escape;
    return true;
  }
  std::vector<std::string> parts;
  std::stringstream in(keys);
  for (std::string part; std::getline(in, part, '+');) {
    parts.push_back(part);
  }
  // "+" alone splits into one empty part and fails; the plus key is written by its keysym name, as
  // in "cmd+plus".
  if (parts.empty() || parts.back().empty()) {
    return false;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& m = parts[i];
    if (m == "cmd" || m == "command" || m == "ctrl" || m == "control") {
      modifiers |= GDK_CONTROL_MASK;  // ⌘ is Ctrl here
    } else if (m == "option" || m == "alt") {
      modifiers |= GDK_MOD1_MASK;
    } else if (m == "shift") {
      modifiers |= GDK_SHIFT_MASK;
    } else {
      return false;
    }
  }
  const std::string& key = parts.back();
  // One byte is lowered, so "cmd+O" equals "cmd+o" and Shift has to be spelled out. Longer keys
  // are looked up as keysym names, such as "F5", where case counts.
  if (key.size() == 1) {
    keyval =
        gdk_unicode_to_keyval(static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(key[0]))));
  } else if (key == "return" || key == "escape") {
    keyval = key == "return" ? GDK_KEY_Return : GDK_KEY_Escape;
  } else {
    keyval = gdk_keyval_from_name(key.c_str());
  }
  return keyval != GDK_KEY_VoidSymbol && keyval != 0;
}

void bindKeys(Gtk::Window& window, const Node& content) {
  letFieldsKeysFirst(window);
  auto group = freshGroup(window);
  std::vector<KeyedControl> controls;
  collectKeyed(content, controls);
  bool haveDefault = false;
  std::set<std::pair<unsigned, unsigned>> taken;
  for (const KeyedControl& control : controls) {
    unsigned keyval = 0;
    unsigned modifiers = 0;
    if (!parseKeyEquivalent(control.keys, keyval, modifiers)) {
      continue;
    }
    const std::string name = control.node.accessibilityId;
    // Pressed as its widget would be, while that is shown and enabled; a control without a widget
    // of its own runs its action.
    auto press = [&window, name, node = control.node] {
      // Looked up at the press, so a widget drawn anew under the same name is still found.
      Gtk::Widget* widget = name.empty() ? nullptr : findNamedShown(window, name);
      if (auto* button = dynamic_cast<Gtk::Button*>(widget)) {
        // The key counts as taken even when the button is disabled or unmapped and nothing is
        // pressed.
        pressButton(button);
        return true;
      }
      if (widget && !widget->get_mapped()) {
        return false;
      }
      queueNodeAction(node, "click");
      return true;
    };
    connectKeys(group, keyval, modifiers, press);
    taken.insert({keyval, modifiers});
    if (keyval == GDK_KEY_Return && modifiers == 0) {
      connectKeys(group, GDK_KEY_KP_Enter, 0, press);
      // The first Return control whose widget is already in the window becomes the default; it
      // must be allowed to be one before it is set.
      if (auto* widget = name.empty() ? nullptr : findNamedShown(window, name); widget && !haveDefault) {
        widget->set_can_default(true);
        window.set_default(*widget);
        haveDefault = true;
      }
    }
  }
  if (!haveDefault) {
    // Clears a default left by the content bound before.
    window.unset_default();
  }
  // The main menu's key equivalents, in every window, for keys no control of it takes: chosen
  // while the item is enabled and shown, as the menu bar's item would be.
  std::vector<std::string> menuKeys;
  if (const auto& mainMenu = Application::shared().mainMenu()) {
    collectMenuKeys(*mainMenu, menuKeys);
  }
  for (const std::string& keys : menuKeys) {
    unsigned keyval = 0;
    unsigned modifiers = 0;
    // The insert runs only for keys that parse, and fails for a pair already there. That keeps
    // controls ahead of the menu and the first of two equal items: "cmd+o" and "command+o" are one
    // pair.
    if (!parseKeyEquivalent(keys, keyval, modifiers) || !taken.insert({keyval, modifiers}).second) {
      continue;
    }
    connectKeys(group, keyval, modifiers, [keys] {
      Application& app = Application::shared();
      const auto item = app.mainMenuItemWithKey(keys);
      if (!item || !item->action) {
        return false;
      }
      app.performOnMain(item->action);
      return true;
    });
  }
}

void bindAlertKeys(Gtk::Window& window) {
  auto group = freshGroup(window);
  std::vector<Gtk::Button*> buttons;
  collectAlertButtons(window, buttons);
  // The fresh group is already in place, so an alert without buttons ends up with no keys from an
  // earlier binding.
  if (buttons.empty()) {
    return;
  }
  Gtk::Button* first = buttons.front();
  auto pressFirst = [first] {
    pressButton(first);
    return true;
  };
  connectKeys(group, GDK_KEY_Return, 0, pressFirst);
  connectKeys(group, GDK_KEY_KP_Enter, 0, pressFirst);
  first->set_can_default(true);
  window.set_default(*first);
  for (Gtk::Button* button : buttons) {
    // The title must match exactly, and the first match ends the search. The first button is
    // passed over, as it already answers Return.
    if (button != first && buttonTitle(*button) == "Cancel") {
      connectKeys(group, GDK_KEY_Escape, 0, [button] {
        pressButton(button);
        return true;
      });
      break;
    }
  }
}

}  // namespace kiv::platform::ui::gtk
