// What a person sees of a drawn widget, for the widget tree a test reads: where it is on the
// screen, whether it has the keyboard focus, and of a window its decorations and buttons.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace Gtk {
class Widget;
}

namespace kiv::platform::ui::gtk {

// Adds to `out`: "x", "y", "width", "height" (screen pixels of a mapped widget), "focused" (it has
// the keyboard focus of its window), "selected"; for a window "active" (it has the focus),
// "decorated", "resizable", "deletable", "xid" (its X window, for the window manager's view of it);
// for an event box around a label, that label's "text"; for a label with links, "links": where each
// shows ([{"x", "y", "width", "height"}]); for a label shown shortened with an ellipsis,
// "ellipsized".
void describeSeen(Gtk::Widget& widget, nlohmann::json& out);

}  // namespace kiv::platform::ui::gtk
