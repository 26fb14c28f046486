// What assistive technologies (screen readers, AT-SPI clients) learn of the drawn nodes: each
// widget's accessible name, description and role from its node's accessibility properties
// ("accessibilityLabel", "accessibilityHint", "accessibilityHidden"; a button drawn as a symbol is
// named by its label, never by its identifier), and the application's announcements as ATK
// announcements of its front window. Progress drawn by us carries its value as a progress bar's.
#pragma once

#include <string>

#include <gtkmm.h>

#include "platform/ui/core/node.h"

namespace kiv::platform::ui::gtk {

// Main thread.
void describeForAccessibility(Gtk::Widget& widget, const Node& node);
// Gives a widget of a type of our own (a gtkmm class registered under a name of its own) the
// accessible value of a progress bar: the value in its range. Called in the widget's constructor,
// before its accessible is first asked for; the type's widgets all take the value accessible.
void giveAccessibleValue(Gtk::Widget& widget, double value, double minimum, double maximum);
// Gives a check box of a type of our own (as above) the accessible of our check boxes: a mixed one
// reads as partly checked (indeterminate, not checked), though it is drawn checked.
void giveCheckBoxAccessible(Gtk::Widget& checkBox, bool mixed);
// Has assistive technologies speak the text, for the front-most shown window (the first shown
// top-level window when none is active); false when no window is shown.
bool announceForAccessibility(const std::string& text);

// Passes the application's announcements on from then on.
void installAccessibilityAnnouncements();

}  // namespace kiv::platform::ui::gtk
