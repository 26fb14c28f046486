/*
 * Puts text on the desktop's clipboard, or empties it, by handing the GTK calls to the main
 * thread. Both operations return a fixed true, which says nothing about the clipboard's state.
 */
#include "platform/ui/gtk/desktopclipboard.h"

#include <gtk/gtk.h>

#include <memory>

#include "platform/ui/core/application.h"

namespace kiv::platform::ui::gtk {

namespace {

// GTK may be used from its main thread only. A caller already there has the task run before this
// returns.
void onMain(std::function<void()> task) {
  Application& app = Application::shared();
  if (app.isMainThread()) {
    task();
  } else {
    app.performOnMain(std::move(task));
  }
}

}  // namespace

bool DesktopClipboard::clear() {
  onMain([] { gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)); });
  return true;
}

bool DesktopClipboard::setString(const std::string& text) {
  // The clipboard holds UTF-8 only: bad bytes become U+FFFD.
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string copy = valid;
  g_free(valid);
  // The closure owns its text, since the caller's string may be gone by the time the main thread
  // runs it.
  onMain([copy = std::move(copy)] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, copy.c_str(), static_cast<gint>(copy.size()));
    // A clipboard manager may keep it after we quit.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  });
  return true;
}

void installDesktopClipboard() {
  Pasteboard::setDesktop(std::make_shared<DesktopClipboard>());
}

}  // namespace kiv::platform::ui::gtk
