#include "platform/ui/gtk/gtkaccessibility.h"

#include <atk/atk.h>

#include "platform/ui/core/application.h"

namespace kiv::platform::ui::gtk {

namespace {

std::string accessibilityProp(const Node& node, const char* name) {
  const auto it = node.props.find(name);
  return it == node.props.end() ? std::string() : it->second;
}

// The role of a node whose widget says nothing of what it is (a drawing, a plain box).
AtkRole roleOf(const Node& node) {
  if (node.kind == kind::kImage) {
    return ATK_ROLE_IMAGE;
  }
  if (node.kind == kind::kProgressRing) {
    return ATK_ROLE_PROGRESS_BAR;
  }
  if (node.kind == kind::kTree) {
    return ATK_ROLE_TREE;
  }
  if (node.kind == kind::kTreeRow) {
    return ATK_ROLE_TREE_ITEM;
  }
  if (node.kind == "LinkText") {
    return ATK_ROLE_LINK;
  }
  if (node.kind == kind::kVideo) {
    return ATK_ROLE_VIDEO;
  }
  return ATK_ROLE_INVALID;
}

}  // namespace

void describeForAccessibility(Gtk::Widget& widget, const Node& node) {
  AtkObject* accessible = gtk_widget_get_accessible(widget.gobj());
  if (!accessible) {
    return;
  }
  if (accessibilityProp(node, "accessibilityHidden") == "true") {
    // Left out of what a screen reader reads.
    atk_object_set_role(accessible, ATK_ROLE_REDUNDANT_OBJECT);
    return;
  }
  if (const AtkRole role = roleOf(node); role != ATK_ROLE_INVALID) {
    atk_object_set_role(accessible, role);
  }
  std::string name = accessibilityProp(node, "accessibilityLabel");
  if (name.empty() && node.kind == kind::kButton) {
    name = accessibilityProp(node, "title");
    if (name.empty()) {
      name = accessibilityProp(node, "text");
    }
  }
  if (!name.empty()) {
    atk_object_set_name(accessible, name.c_str());
  }
  if (const std::string hint = accessibilityProp(node, "accessibilityHint"); !hint.empty()) {
    atk_object_set_description(accessible, hint.c_str());
  }
}

bool announceForAccessibility(const std::string& text) {
  GtkWindow* target = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* each = windows; each; each = each->next) {
    GtkWindow* window = GTK_WINDOW(each->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) {
      continue;
    }
    if (gtk_window_is_active(window)) {
      target = window;
      break;
    }
    if (!target && gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL) {
      target = window;
    }
  }
  g_list_free(windows);
  if (!target) {
    return false;
  }
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(target));
  // ATK's "announcement" signal, which the bridge sends to AT-SPI as object:announcement.
  if (!accessible || g_signal_lookup("announcement", ATK_TYPE_OBJECT) == 0) {
    return false;
  }
  g_signal_emit_by_name(accessible, "announcement", text.c_str());
  return true;
}

void installAccessibilityAnnouncements() {
  Application::shared().onAnnounce([](const std::string& text, int) {
    Application& app = Application::shared();
    if (app.isMainThread()) {
      announceForAccessibility(text);
    } else {
      app.performOnMain([text] { announceForAccessibility(text); });
    }
  });
}

}  // namespace kiv::platform::ui::gtk
