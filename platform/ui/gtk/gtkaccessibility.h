// What assistive technologies (screen readers, AT-SPI clients) learn of the drawn nodes: each
// widget's accessible name, description and role from its node's accessibility properties
// ("accessibilityLabel", "accessibilityHint", "accessibilityHidden"; a button drawn as a symbol is
// named by its label, never by its identifier), and the application's announcements as ATK
// announcements of its front window.
#pragma once

#include <string>

#include <gtkmm.h>

#include "platform/ui/core/node.h"

namespace kiv::platform::ui::gtk {

// Main thread.
void describeForAccessibility(Gtk::Widget& widget, const Node& node);
// Has assistive technologies speak the text, for the front-most shown window (the first shown
// top-level window when none is active); false when no window is shown.
bool announceForAccessibility(const std::string& text);

// Passes the application's announcements on from then on.
void installAccessibilityAnnouncements();

}  // namespace kiv::platform::ui::gtk
