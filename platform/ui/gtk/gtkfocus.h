// Focus and activation as a person moves between windows: a window whose drawing loses the
// keyboard focus resigns as the key window (and becomes key again when it gets it back), and the
// application is active while one of its drawings has the focus. Asked to activate, the
// application brings its front window forward, in front of other applications' windows.
#pragma once

#include <memory>

namespace Gtk {
class Window;
}

namespace kiv::platform::ui {
class Window;
}

namespace kiv::platform::ui::gtk {

// Watches the drawing of `window` (null for a drawing of no window of the application, such as a
// pop-over or an alert: only the application's activation follows it).
void watchFocus(Gtk::Window& drawn, std::weak_ptr<Window> window);

// Brings the drawing forward and gives it the focus, as the user's own click would.
void bringForward(Gtk::Window& drawn);

}  // namespace kiv::platform::ui::gtk
