// The keys of the drawn windows, as a person presses them: a control's key equivalent
// ("keyboardShortcut" or "keyEquivalent": "return", "escape", "\r", "cmd+o") is an accelerator of
// its window, Ctrl standing for ⌘, and so are the main menu's key equivalents; the Return control is the
// window's default widget; an alert's first button answers Return and its "Cancel" button Escape. A focused
// text field that handles keys of its own (the "key" input) sees plain keys first, as a field editor does.
#pragma once

#include <string>

#include "platform/ui/core/node.h"

namespace Gtk {
class Window;
}

namespace kiv::platform::ui::gtk {

// Binds the keys of what the window shows now, in place of those bound before.
void bindKeys(Gtk::Window& window, const Node& content);

// Binds an alert window's keys to the push buttons it shows.
void bindAlertKeys(Gtk::Window& window);

// The keyval and modifiers of a key equivalent; false when it names no key.
bool parseKeyEquivalent(const std::string& keys, unsigned& keyval, unsigned& modifiers);

}  // namespace kiv::platform::ui::gtk
