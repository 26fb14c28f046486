// The gtkmm-3 backend of the view layer: real windows for what the application shows, its main run
// loop waiting in GLib's main context as well, global shortcuts bound with the system, and the
// desktop session's services (workspace, notifications, clipboard, accessibility) in place of the
// headless recorders.
#pragma once

#include <string>

namespace kiv::platform::ui::gtk {

// Opens the display and draws the application's surfaces from then on. Call on the main thread
// (Application::shared() made), before Application::run(). False, with the reason in `error`,
// when the display cannot be opened.
//
// With a test driver server, further requests: {"op":"widgets"} answers {"ok":true, "windows":[the
// gtk widget tree of each top-level window] (Presenter::widgetTree()), "systemShortcuts": whether
// global shortcuts bind with the system, "shortcuts": [the accelerators bound]}; {"op":"press","name":N}
// presses the shown widget named N as a person would; {"op":"screenshot","path":P} writes the
// whole screen as a PNG file at the absolute path P (ending in ".png").
bool start(int& argc, char**& argv, std::string& error);

}  // namespace kiv::platform::ui::gtk
