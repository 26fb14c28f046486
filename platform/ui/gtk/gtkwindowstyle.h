// How an application window looks and sits on the screen: its title, its style bits (titled,
// closable, miniaturizable, resizable) and hidden standard buttons as the window manager's
// decorations and functions, a panel without title bar for a window whose content fills a
// transparent title bar with every button hidden, its level, and its place: the frame kept under
// its autosave name, else centred (or where the window manager puts it), moved by its frame offset.
#pragma once

namespace Gtk {
class Window;
}

namespace kiv::platform::ui {
class Window;
}

namespace kiv::platform::ui::gtk {

// Gives the drawn window the style of `window`; `placing` for the first drawing (each time the
// window is shown), which also sets the size it opens at and its place, and keeps its frame under
// its autosave name whenever it moves or changes size.
void styleWindow(Gtk::Window& drawn, const Window& window, bool placing);

}  // namespace kiv::platform::ui::gtk
