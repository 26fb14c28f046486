/*
 * Gives GTK widgets the roles, names, values and states that ATK passes to screen readers, and
 * sends spoken announcements through a window. Values and the mixed mark are stored on the widget
 * as object data, and the accessible types defined here read them back whenever ATK asks. GTK
 * creates a widget's accessible on first request and keeps it, so giveAccessibleValue or
 * giveCheckBoxAccessible must run before describeForAccessibility or anything else that asks for
 * it. Announcements arrive through the Application's hook and are emitted on the main thread.
 */
#include "platform/ui/gtk/gtkaccessibility.h"

#include <atk/atk.h>
#include <gtk/gtk-a11y.h>

#include "platform/ui/core/application.h"

namespace kiv::platform::ui::gtk {

namespace {

// A widget's accessible value, kept on the widget.
struct AccessibleValue {
  double value = 0;
  double minimum = 0;
  double maximum = 0;
};
constexpr const char* kAccessibleValueKey = "kiv-accessible-value";

// The accessible of a widget drawn by us that has a value (a progress bar's): a widget's accessible
// with ATK's value interface, which reads the value kept on its widget.
struct KivValueAccessible {
  // The parent instance must stay the first member: GObject casts the same pointer between the two
  // types.
  GtkWidgetAccessible parent;
};
struct KivValueAccessibleClass {
  GtkWidgetAccessibleClass parent;
};

// Null when the accessible has outlived its widget or the widget has no value stored; the
// callbacks below then answer 0 or no range.
const AccessibleValue* accessibleValueOf(AtkValue* accessible) {
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
  return widget
             ? static_cast<const AccessibleValue*>(g_object_get_data(G_OBJECT(widget), kAccessibleValueKey))
             : nullptr;
}

// The GValue must arrive unset, since g_value_init accepts only a zeroed one.
void setDouble(GValue* out, double number) {
  g_value_init(out, G_TYPE_DOUBLE);
  g_value_set_double(out, number);
}

void kiv_value_accessible_value_init(AtkValueIface* iface) {
  iface->get_current_value = [](AtkValue* accessible, GValue* out) {
    const AccessibleValue* value = accessibleValueOf(accessible);
    setDouble(out, value ? value->value : 0);
  };
  iface->get_minimum_value = [](AtkValue* accessible, GValue* out) {
    const AccessibleValue* value = accessibleValueOf(accessible);
    setDouble(out, value ? value->minimum : 0);
  };
  iface->get_maximum_value = [](AtkValue* accessible, GValue* out) {
    const AccessibleValue* value = accessibleValueOf(accessible);
    setDouble(out, value ? value->maximum : 0);
  };
  // ATK's combined query; either out pointer may be null, and a null text means the number has no
  // wording of its own.
  iface->get_value_and_text = [](AtkValue* accessible, gdouble* number, gchar** text) {
    const AccessibleValue* value = accessibleValueOf(accessible);
    if (number) {
      *number = value ? value->value : 0;
    }
    if (text) {
      *text = nullptr;
    }
  };
  // The caller owns the new range and frees it.
  iface->get_range = [](AtkValue* accessible) -> AtkRange* {
    const AccessibleValue* value = accessibleValueOf(accessible);
    return value ? atk_range_new(value->minimum, value->maximum, nullptr) : nullptr;
  };
}

// Defines kiv_value_accessible_get_type, which registers the type on its first call, and names the
// two init functions below.
G_DEFINE_TYPE_WITH_CODE(KivValueAccessible, kiv_value_accessible, GTK_TYPE_WIDGET_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_VALUE, kiv_value_accessible_value_init))

void kiv_value_accessible_class_init(KivValueAccessibleClass*) {}
void kiv_value_accessible_init(KivValueAccessible*) {}

// The accessible of our check boxes: a toggle button's, which reads a mixed box (drawn checked) as
// partly checked.
constexpr const char* kMixedKey = "kiv-accessible-mixed";
struct KivCheckBoxAccessible {
  GtkToggleButtonAccessible parent;
};
struct KivCheckBoxAccessibleClass {
  GtkToggleButtonAccessibleClass parent;
};

G_DEFINE_TYPE(KivCheckBoxAccessible, kiv_check_box_accessible, GTK_TYPE_TOGGLE_BUTTON_ACCESSIBLE)

void kiv_check_box_accessible_class_init(KivCheckBoxAccessibleClass* klass) {
  // Starts from the toggle button's own states, so only the checked state differs for a mixed box;
  // the reference to the set passes to the caller.
  ATK_OBJECT_CLASS(klass)->ref_state_set = [](AtkObject* accessible) {
    AtkStateSet* states = ATK_OBJECT_CLASS(kiv_check_box_accessible_parent_class)->ref_state_set(accessible);
    GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
    if (widget && g_object_get_data(G_OBJECT(widget), kMixedKey)) {
      atk_state_set_remove_state(states, ATK_STATE_CHECKED);
      atk_state_set_add_state(states, ATK_STATE_INDETERMINATE);
    }
    return states;
  };
}
void kiv_check_box_accessible_init(KivCheckBoxAccessible*) {}

// A missing property and an empty one both give an empty string, so callers treat them alike.
std::string accessibilityProp(const Node& node, const char* name) {
  const auto it = node.props.find(name);
  return it == node.props.end() ? std::string() : it->second;
}

// The role of a node whose widget says nothing of what it is (a drawing, a plain box).
AtkRole roleOf(const Node& node) {
  // The first match wins: an image with a "percentage" stays an image, while a check box with one
  // reads as a progress bar.
  if (node.kind == kind::kImage) {
    return ATK_ROLE_IMAGE;
  }
  if (node.kind == kind::kProgressRing || node.props.contains("percentage")) {
    return ATK_ROLE_PROGRESS_BAR;
  }
  if (node.kind == kind::kCheckBox) {
    return ATK_ROLE_CHECK_BOX;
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
  // Tells describeForAccessibility to keep the role the widget already has.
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
    // Returns before the name and description are set, so a hidden node's label and hint are not
    // applied.
    return;
  }
  if (const AtkRole role = roleOf(node); role != ATK_ROLE_INVALID) {
    atk_object_set_role(accessible, role);
  }
  std::string name = accessibilityProp(node, "accessibilityLabel");
  // Only a button falls back to its visible words: with no label, title "Save" and text "OK", it
  // is named "Save".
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

// The accessible type belongs to the widget's class, so other widgets of that class created alike
// get it too. GTK requires the new type to derive from the one the class already has.
void giveAccessibleValue(Gtk::Widget& widget, double value, double minimum, double maximum) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_GET_CLASS(widget.gobj()), kiv_value_accessible_get_type());
  // Storing again under the same key frees the previous value, and the last one is freed with the
  // widget.
  g_object_set_data_full(G_OBJECT(widget.gobj()), kAccessibleValueKey,
                         new AccessibleValue{value, minimum, maximum},
                         [](gpointer data) { delete static_cast<AccessibleValue*>(data); });
}

void giveCheckBoxAccessible(Gtk::Widget& checkBox, bool mixed) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_GET_CLASS(checkBox.gobj()),
                                       kiv_check_box_accessible_get_type());
  // The pointer is only a mark; storing null removes it, so the box reads as plainly checked or
  // unchecked again.
  g_object_set_data(G_OBJECT(checkBox.gobj()), kMixedKey, mixed ? GINT_TO_POINTER(1) : nullptr);
}

// Prefers the active visible window and otherwise takes the first visible toplevel that is not a
// popup; false means nothing was announced.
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
  // Frees only the list, as the windows in it belong to GTK.
  g_list_free(windows);
  if (!target) {
    return false;
  }
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(target));
  // ATK's "announcement" signal, which the bridge sends to AT-SPI as object:announcement.
  if (!accessible || g_signal_lookup("announcement", ATK_TYPE_OBJECT) == 0) {
    // An ATK without this signal gives a lookup of 0, and emitting an unknown name would only log
    // a warning.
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
      // The text is copied into the closure because the reference may be gone by the time the main
      // thread runs it.
      app.performOnMain([text] { announceForAccessibility(text); });
    }
  });
}

}  // namespace kiv::platform::ui::gtk
