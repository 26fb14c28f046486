#include "platform/ui/gtk/gtkwindowstyle.h"

#include <gtkmm.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/ui/core/window.h"

namespace kiv::platform::ui::gtk {

namespace {

constexpr const char* kFunctionsKey = "kiv-window-functions";
constexpr int kAutosaveDelayMs = 300;

using Button = Window::StandardButton;

// A window whose content fills its transparent title bar, with every standard button hidden,
// shows no title bar at all: a panel.
bool isPanel(const Window& window) {
  return (window.styleMask() & Window::kFullSizeContentView) != 0 && window.titlebarAppearsTransparent() &&
         window.isStandardButtonHidden(Button::close) && window.isStandardButtonHidden(Button::zoom) &&
         window.isStandardButtonHidden(Button::miniaturize);
}

bool closeButtonShown(const Window& window) {
  return (window.styleMask() & Window::kClosable) != 0 && !window.isStandardButtonHidden(Button::close);
}

// The standard buttons the window keeps, as the toolkit lays out a title bar's buttons.
std::string decorationLayout(const Window& window) {
  const auto mask = window.styleMask();
  std::string layout = ":";
  const auto add = [&layout](const char* button) {
    layout += (layout.size() > 1 ? "," : "") + std::string(button);
  };
  if ((mask & Window::kMiniaturizable) != 0 && !window.isStandardButtonHidden(Button::miniaturize)) {
    add("minimize");
  }
  if ((mask & Window::kResizable) != 0 && !window.isStandardButtonHidden(Button::zoom)) {
    add("maximize");
  }
  if (closeButtonShown(window)) {
    add("close");
  }
  return layout;
}

// A window manager may keep a close button that a window asks it to leave out (openbox keeps it
// whatever the window's hints say): a titled window opened without one draws its own title bar,
// with its title and only the buttons it keeps. Made before the window is first shown.
void drawOwnTitleBar(Gtk::Window& drawn, const Window& window, bool placing, bool panel) {
  auto* bar = Glib::wrap(GTK_HEADER_BAR(gtk_window_get_titlebar(drawn.gobj())));
  if (!bar) {
    if (!placing || panel || (window.styleMask() & Window::kTitled) == 0 || closeButtonShown(window)) {
      return;
    }
    bar = Gtk::manage(new Gtk::HeaderBar);
    bar->set_name("TitleBar");
    drawn.set_titlebar(*bar);
    bar->show();
  }
  bar->set_title(window.title());
  const std::string layout = decorationLayout(window);
  bar->set_decoration_layout(layout);
  bar->set_show_close_button(layout != ":");
}

Gdk::WMFunction functionsOf(const Window& window) {
  const auto mask = window.styleMask();
  int functions = GDK_FUNC_MOVE;
  if ((mask & Window::kResizable) != 0) {
    functions |= GDK_FUNC_RESIZE;
    if (!window.isStandardButtonHidden(Button::zoom)) {
      functions |= GDK_FUNC_MAXIMIZE;
    }
  }
  if ((mask & Window::kMiniaturizable) != 0 && !window.isStandardButtonHidden(Button::miniaturize)) {
    functions |= GDK_FUNC_MINIMIZE;
  }
  if (closeButtonShown(window)) {
    functions |= GDK_FUNC_CLOSE;
  }
  return static_cast<Gdk::WMFunction>(functions);
}

// The window manager's functions (its buttons among them) once the window has its X window.
void setFunctions(Gtk::Window& drawn, Gdk::WMFunction functions) {
  g_object_set_data(G_OBJECT(drawn.gobj()), kFunctionsKey, GINT_TO_POINTER(static_cast<int>(functions) + 1));
  if (auto gdkWindow = drawn.get_window()) {
    gdkWindow->set_functions(functions);
  }
}

void applyFunctionsOnRealize(Gtk::Window& drawn) {
  drawn.signal_realize().connect(
      [&drawn] {
        const int stored = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(drawn.gobj()), kFunctionsKey));
        if (stored > 0 && drawn.get_window()) {
          drawn.get_window()->set_functions(static_cast<Gdk::WMFunction>(stored - 1));
        }
      },
      true);
}

Gdk::Rectangle workArea(Gtk::Window& drawn) {
  Gdk::Rectangle area(0, 0, 1280, 800);
  auto display = Gdk::Display::get_default();
  if (display && display->get_n_monitors() > 0) {
    display->get_monitor(0)->get_workarea(area);
  }
  (void)drawn;
  return area;
}

void placeWindow(Gtk::Window& drawn, const Window& window) {
  if (const auto frame = window.savedFrame()) {
    if ((window.styleMask() & Window::kResizable) != 0) {
      drawn.set_default_size(frame->width, frame->height);
    }
    drawn.move(frame->x, frame->y);
    return;
  }
  if (!window.isCentered() && window.frameOffsetX() == 0 && window.frameOffsetY() == 0) {
    drawn.set_position(Gtk::WIN_POS_CENTER);
    return;
  }
  // Centred at the size it opens at, then moved by the offset (which grows upwards).
  int width = 0;
  int height = 0;
  Gtk::Requisition minimum;
  Gtk::Requisition natural;
  drawn.get_preferred_size(minimum, natural);
  drawn.get_default_size(width, height);
  width = std::max(width, natural.width);
  height = std::max(height, natural.height);
  const Gdk::Rectangle area = workArea(drawn);
  const int x = area.get_x() + (area.get_width() - width) / 2 + window.frameOffsetX();
  const int y = area.get_y() + (area.get_height() - height) / 2 - window.frameOffsetY();
  drawn.move(std::max(area.get_x(), x), std::max(area.get_y(), y));
}

// Keeps the frame under the window's autosave name a moment after it last moved or changed size.
void keepFrame(Gtk::Window& drawn, const std::shared_ptr<const Window>& window) {
  if (window->frameAutosaveName().empty()) {
    return;
  }
  auto pending = std::make_shared<sigc::connection>();
  std::weak_ptr<const Window> weak = window;
  drawn.signal_configure_event().connect(
      [&drawn, pending, weak](GdkEventConfigure*) {
        pending->disconnect();
        *pending = Glib::signal_timeout().connect(sigc::track_obj(
                                                      [&drawn, weak] {
                                                        const auto locked = weak.lock();
                                                        if (locked && drawn.get_mapped()) {
                                                          Window::Frame frame;
                                                          drawn.get_position(frame.x, frame.y);
                                                          drawn.get_size(frame.width, frame.height);
                                                          locked->saveFrame(frame);
                                                        }
                                                        return false;
                                                      },
                                                      drawn),
                                                  kAutosaveDelayMs);
        return false;
      },
      false);
}

}  // namespace

void styleWindow(Gtk::Window& drawn, const Window& window, bool placing) {
  drawn.set_title(window.title());
  drawn.set_keep_above(window.level() > Window::kNormalLevel);
  const bool panel = isPanel(window);
  drawn.set_decorated(!panel && (window.styleMask() & Window::kTitled) != 0);
  drawn.set_skip_taskbar_hint(panel);
  drawn.set_resizable((window.styleMask() & Window::kResizable) != 0);
  drawn.set_deletable(closeButtonShown(window));
  drawOwnTitleBar(drawn, window, placing, panel);
  auto style = drawn.get_style_context();
  if (panel) {
    style->add_class("kiv-panel");
  } else {
    style->remove_class("kiv-panel");
  }
  setFunctions(drawn, functionsOf(window));
  if (!placing) {
    return;
  }
  applyFunctionsOnRealize(drawn);
  static auto css = [] {
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(
        "window.kiv-panel { border: 1px solid alpha(black, 0.25); border-radius: 10px; }");
    return provider;
  }();
  style->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Opened at the size it was made for, not the size of its first content (a spinner).
  if (window.contentWidth() > 0 && window.contentHeight() > 0) {
    drawn.set_default_size(window.contentWidth(), window.contentHeight());
  }
  placeWindow(drawn, window);
  keepFrame(drawn, window.shared_from_this());
}

}  // namespace kiv::platform::ui::gtk
