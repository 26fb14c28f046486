#include "platform/ui/gtk/gtkfocus.h"

#include <gtkmm.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"

namespace kiv::platform::ui::gtk {

namespace {

// Whether a menu of ours holds the input: a menu popped up from a window grabs the pointer and the
// keyboard, and the window goes inactive while it is open, but a person has not left it.
bool menuHoldsInput() {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    if (window->get_mapped() && dynamic_cast<Gtk::Menu*>(window->get_child())) {
      return true;
    }
  }
  return false;
}

// The application is active while any of its drawings has the focus; told once the focus has
// settled, since it passes through no window on its way between two of ours.
void followActivation() {
  static bool pending = false;
  if (pending) {
    return;
  }
  pending = true;
  Glib::signal_timeout().connect_once(
      [] {
        pending = false;
        bool active = menuHoldsInput();
        for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
          active = active || window->is_active();
        }
        Application& app = Application::shared();
        app.performOnMain([&app, active] { app.setActive(active); });
      },
      50);
}

// Whether a window manager gives the focus: without one the X server lets the keyboard follow the
// pointer, and a window "loses the focus" whenever the pointer leaves it, which no person would
// call a move to another window.
bool windowManagerGivesFocus(Gtk::Window& drawn) {
#ifdef GDK_WINDOWING_X11
  auto screen = drawn.get_screen();
  return screen && GDK_IS_X11_SCREEN(screen->gobj()) &&
         gdk_x11_screen_supports_net_wm_hint(screen->gobj(),
                                             gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"));
#else
  (void)drawn;
  return true;
#endif
}

}  // namespace

void watchFocus(Gtk::Window& drawn, std::weak_ptr<Window> window) {
  drawn.property_is_active().signal_changed().connect([&drawn, window] {
    followActivation();
    if (!windowManagerGivesFocus(drawn)) {
      return;
    }
    // Told once the events waiting have been handled: a grab that comes and goes (a menu's that
    // fails) takes the focus away and gives it back at once, which is no move of the person's.
    Glib::signal_idle().connect_once(sigc::track_obj(
                                         [&drawn, window] {
                                           const bool active = drawn.is_active();
                                           if (!active && menuHoldsInput()) {
                                             return;
                                           }
                                           Application::shared().performOnMain([window, active] {
                                             auto locked = window.lock();
                                             if (!locked || !locked->isVisible()) {
                                               return;
                                             }
                                             if (active) {
                                               locked->becomeKey();
                                             } else {
                                               locked->resignKey();
                                             }
                                           });
                                         },
                                         drawn),
                                     Glib::PRIORITY_LOW);
  });
}

void bringForward(Gtk::Window& drawn) {
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // A time the window manager takes as the user's own, so that it does not refuse the focus.
  if (auto gdkWindow = drawn.get_window(); gdkWindow && GDK_IS_X11_WINDOW(gdkWindow->gobj())) {
    time = gdk_x11_get_server_time(gdkWindow->gobj());
  }
#endif
  drawn.present(time);
}

}  // namespace kiv::platform::ui::gtk
