/*
 * Connects the application to a gtk desktop. start() opens the display, makes the run loop wait
 * through pollWithGlib(), installs the desktop services and creates the one Presenter, which
 * redraws on the application's display notices and on a repeating timer. Global shortcuts go
 * through a table from accelerator to key names, which bindShortcut() fills and shortcutPressed()
 * reads. The driver server's operations sync the presenter and give gtk time to draw before they
 * read widgets, press one or take a picture.
 */
#include "platform/ui/gtk/gtkbackend.h"

#include <poll.h>
#include <unistd.h>

#include <gtkmm.h>
#ifdef KIV_HAVE_KEYBINDER
#include <keybinder.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ui/core/application.h"
#include "platform/ui/core/globalshortcut.h"
#include "platform/ui/gtk/desktopclipboard.h"
#include "platform/ui/gtk/desktopnotifications.h"
#include "platform/ui/gtk/desktopworkspace.h"
#include "platform/ui/gtk/gtkaccessibility.h"
#include "platform/ui/gtk/gtkpictures.h"
#include "platform/ui/gtk/gtkpresenter.h"
#include "platform/ui/headless/driverserver.h"
#ifdef KIV_HAVE_WEBKIT
#include "platform/ui/webkit/webkitwebview.h"
#endif

namespace kiv::platform::ui::gtk {

namespace {

// The run loop's wait, joined with GLib's: GLib's descriptors and timeout are added to the run
// loop's, and GLib's ready sources are dispatched before the run loop serves its own.
int pollWithGlib(pollfd* fds, std::size_t count, int timeoutMs) {
  GMainContext* context = g_main_context_default();
  // Fails while another thread owns GLib's context; the wait then covers the run loop's own
  // descriptors alone and dispatches no GLib source.
  if (!g_main_context_acquire(context)) {
    return ::poll(fds, count, timeoutMs);
  }
  gint priority = 0;
  // Prepare, query, poll, check and dispatch must follow in this order while the context is held;
  // the priority found here is needed by the query and the check.
  g_main_context_prepare(context, &priority);
  std::vector<GPollFD> glibFds(16);
  gint glibTimeout = -1;
  for (;;) {
    // Returns how many descriptors GLib needs, even when the array is too short. With 20 needed
    // and room for 16, the array grows to 20 and the query runs again; with 3 needed, it shrinks
    // to 3 and the loop ends.
    const gint wanted = g_main_context_query(context, priority, &glibTimeout, glibFds.data(),
                                             static_cast<gint>(glibFds.size()));
    if (wanted <= static_cast<gint>(glibFds.size())) {
      glibFds.resize(static_cast<std::size_t>(wanted));
      break;
    }
    glibFds.resize(static_cast<std::size_t>(wanted));
  }
  // The caller's descriptors come first, so all[i] belongs to fds[i] and all[count + i] to
  // glibFds[i] when the results are copied back.
  std::vector<pollfd> all(fds, fds + count);
  for (const GPollFD& g : glibFds) {
    all.push_back(pollfd{g.fd, static_cast<short>(g.events), 0});
  }
  int timeout = timeoutMs;
  // Negative means no limit, so the shorter real limit wins: 500 and GLib's 16 give 16, while -1
  // and 200 give 200.
  if (glibTimeout >= 0 && (timeout < 0 || glibTimeout < timeout)) {
    timeout = glibTimeout;
  }
  const int ready = ::poll(all.data(), all.size(), timeout);
  // Handlers dispatched below may change errno, so the poll's own value is kept for the caller.
  const int savedErrno = errno;
  int ours = 0;
  for (std::size_t i = 0; i < count; ++i) {
    fds[i].revents = ready > 0 ? all[i].revents : 0;
    ours += fds[i].revents != 0;
  }
  for (std::size_t i = 0; i < glibFds.size(); ++i) {
    glibFds[i].revents = ready > 0 ? static_cast<gushort>(all[count + i].revents) : 0;
  }
  // Checked after a timeout too, since GLib's timers become ready without any descriptor.
  if (g_main_context_check(context, priority, glibFds.data(), static_cast<gint>(glibFds.size()))) {
    g_main_context_dispatch(context);
  }
  g_main_context_release(context);
  if (ready < 0) {
    errno = savedErrno;
    return -1;
  }
  // Counts the caller's descriptors alone: a wake-up caused only by GLib returns 0, as a timeout
  // does.
  return ours;
}

// Lets gtk draw what was changed, for `duration`.
void drawPending(std::chrono::milliseconds duration) {
  // Blocks for at least the whole duration, even with nothing left to draw. GLib's handlers run
  // inside this call, so state may change before it returns.
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (auto display = Gdk::Display::get_default()) {
      display->sync();
    }
    ::usleep(10 * 1000);
  }
}

nlohmann::json takeScreenshot(const nlohmann::json& request) {
  const std::string path = request.value("path", "");
  const std::filesystem::path target(path);
  // The extension is tested before front() is called: a name with that extension is never empty. A
  // name with a leading dot, such as ".a.png", is refused.
  if (!target.is_absolute() || target.extension() != ".png" || target.filename().string().front() == '.') {
    return {{"ok", false}, {"error", "screenshot path must be absolute and end in .png"}};
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(target.parent_path(), ec)) {
    return {{"ok", false}, {"error", "no folder " + target.parent_path().string()}};
  }
  // The picture is read from the screen itself, so the windows must be drawn by then, and whatever
  // covers a window appears in it.
  drawPending(std::chrono::milliseconds(300));
  auto root = Gdk::Screen::get_default()->get_root_window();
  int x = 0;
  int y = 0;
  int width = root->get_width();
  int height = root->get_height();
  // Only the named window, when asked: its frame on the screen.
  if (const std::string name = request.value("window", ""); !name.empty()) {
    Gtk::Window* shown = nullptr;
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
      if (window->get_name() == name && window->get_mapped()) {
        shown = window;
      }
    }
    if (!shown || !shown->get_window()) {
      return {{"ok", false}, {"error", "no shown window " + name}};
    }
    Gdk::Rectangle frame;
    shown->get_window()->get_frame_extents(frame);
    // The frame is cut to the screen, position first because the size limits depend on it. On a
    // screen 1920 wide, a frame at 1800 that is 400 wide keeps x 1800 and gets width 120.
    x = std::clamp(frame.get_x(), 0, width - 1);
    y = std::clamp(frame.get_y(), 0, height - 1);
    width = std::clamp(frame.get_width(), 1, width - x);
    height = std::clamp(frame.get_height(), 1, height - y);
  }
  auto pixbuf = Gdk::Pixbuf::create(root, x, y, width, height);
  if (!pixbuf) {
    return {{"ok", false}, {"error", "the screen could not be read"}};
  }
  // Written beside it under this process's own name and renamed over it: a link at the path is
  // replaced, never followed, and two programs shooting the same name never share a partial file.
  const std::filesystem::path partial =
      target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".part");
  try {
    pixbuf->save(partial.string(), "png");
  } catch (const Glib::Error& e) {
    std::filesystem::remove(partial, ec);
    return {{"ok", false}, {"error", "the picture could not be written: " + std::string(e.what())}};
  }
  std::filesystem::rename(partial, target, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    return {{"ok", false}, {"error", "the picture could not be kept at " + path}};
  }
  return {{"ok", true}, {"width", width}, {"height", height}};
}

// "ctrl+option+cmd+space" as the system's accelerator, "<Ctrl><Alt><Super>space".
std::string acceleratorFor(const std::string& keys) {
  // The last part is the key, passed on as written, and the parts before it are modifiers, kept in
  // their order. An unknown modifier gives an empty string, which bindShortcut() ignores.
  std::vector<std::string> parts;
  std::stringstream in(keys);
  for (std::string part; std::getline(in, part, '+');) {
    parts.push_back(part);
  }
  if (parts.empty()) {
    return {};
  }
  std::string accelerator;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& m = parts[i];
    if (m == "cmd" || m == "command") {
      accelerator += "<Super>";
    } else if (m == "option" || m == "alt") {
      accelerator += "<Alt>";
    } else if (m == "ctrl" || m == "control") {
      accelerator += "<Ctrl>";
    } else if (m == "shift") {
      accelerator += "<Shift>";
    } else {
      return {};
    }
  }
  return accelerator + parts.back();
}

#ifdef KIV_HAVE_KEYBINDER
// Keyed by accelerator, since that is what the keybinder callback receives.
std::map<std::string, std::string>& boundShortcuts() {  // accelerator → keys
  static std::map<std::string, std::string> bound;
  return bound;
}

void shortcutPressed(const char* accelerator, void*) {
  const auto it = boundShortcuts().find(accelerator);
  if (it != boundShortcuts().end()) {
    // The keys are copied into the task, so it does not depend on the table entry still being
    // there when it runs.
    Application::shared().performOnMain([keys = it->second] { GlobalShortcut::shared().press(keys); });
  }
}

void bindShortcut(const std::string& keys, bool registered) {
  const std::string accelerator = acceleratorFor(keys);
  if (accelerator.empty()) {
    return;
  }
  if (registered) {
    // Recorded only when the binding succeeds, so a refused accelerator is neither listed by the
    // "widgets" operation nor unbound later.
    if (keybinder_bind(accelerator.c_str(), &shortcutPressed, nullptr)) {
      boundShortcuts()[accelerator] = keys;
    }
  } else if (boundShortcuts().erase(accelerator) != 0) {
    keybinder_unbind_all(accelerator.c_str());
  }
}
#endif

}  // namespace

bool start(int& argc, char**& argv, std::string& error) {
  Application& app = Application::shared();
  if (!app.isMainThread()) {
    error = "the gtk backend must start on the main thread";
    return false;
  }
  // Returns false when there is no display, where gtk_init() would end the program. It also
  // removes gtk's own options from argc and argv.
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    error = std::string("cannot open the display ") + (display ? display : "(DISPLAY is not set)");
    return false;
  }
  // gtk was started through its C function, so gtkmm's wrappers must be set up before the first
  // gtkmm object is made.
  Gtk::Main::init_gtkmm_internals();
  // Every window of the application carries its icon.
  if (const auto icon = namedPicture("AppIcon", 64).pixbuf) {
    Gtk::Window::set_default_icon(icon);
  }
#ifdef KIV_HAVE_WEBKIT
  webkit::install();  // web views show pages from here on
#endif
  app.mainLoop().setPoller(&pollWithGlib);
  // The desktop's own services in place of the recorders: opening and showing things, system
  // notifications, the clipboard and assistive technologies.
  installDesktopWorkspace();
  installDesktopNotifications();
  installDesktopClipboard();
  installAccessibilityAnnouncements();

  // Static, so that the callbacks below can use it without capturing it.
  static Presenter* presenter = new Presenter;  // lives as long as the application
  app.onNeedsDisplay([] { presenter->scheduleSync(); });
  // Content functions read their models when asked: what they return is compared with what is
  // drawn a few times a second.
  app.mainLoop().addTimer(std::chrono::milliseconds(100), true, [] { presenter->sync(); });
  presenter->scheduleSync();

#ifdef KIV_HAVE_KEYBINDER
  keybinder_init();
  GlobalShortcut& shortcuts = GlobalShortcut::shared();
  // Shortcuts registered before the start are bound here; later changes reach the same function
  // through onChange().
  for (const std::string& keys : shortcuts.registered()) {
    bindShortcut(keys, true);
  }
  shortcuts.onChange(&bindShortcut);
#endif

  headless::DriverServer::addOperation("widgets", [](const nlohmann::json&) {
    presenter->sync();
    drawPending(std::chrono::milliseconds(50));
    auto shortcuts = nlohmann::json::array();
#ifdef KIV_HAVE_KEYBINDER
    for (const auto& [accelerator, keys] : boundShortcuts()) {
      shortcuts.push_back(accelerator);
    }
    const bool systemShortcuts = true;
#else
    const bool systemShortcuts = false;
#endif
    return nlohmann::json{{"ok", true},
                          {"windows", presenter->widgetTree()},
                          {"systemShortcuts", systemShortcuts},
                          {"shortcuts", shortcuts}};
  });
  headless::DriverServer::addOperation("press", [](const nlohmann::json& request) {
    presenter->sync();
    drawPending(std::chrono::milliseconds(50));
    const std::string name = request.value("name", "");
    if (presenter->press(name)) {
      return nlohmann::json{{"ok", true}};
    }
    return nlohmann::json{{"ok", false}, {"error", "no shown widget " + name}};
  });
  // The desktop's dark preference, as its settings service changes it: the windows follow.
  headless::DriverServer::addOperation("preferDark", [](const nlohmann::json& request) {
    auto settings = Gtk::Settings::get_default();
    if (!settings) {
      return nlohmann::json{{"ok", false}, {"error", "no toolkit settings"}};
    }
    settings->property_gtk_application_prefer_dark_theme() = request.value("dark", false);
    presenter->sync();
    drawPending(std::chrono::milliseconds(50));
    // Reports the application's effective appearance after the change, not the value that was
    // asked for.
    return nlohmann::json{{"ok", true}, {"dark", Application::shared().isDarkAppearance()}};
  });
  headless::DriverServer::addOperation("screenshot", [](const nlohmann::json& request) {
    presenter->sync();
    return takeScreenshot(request);
  });
  return true;
}

}  // namespace kiv::platform::ui::gtk
