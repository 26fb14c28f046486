// What a person does to drawn nodes reaches their actions: clicks and double clicks on labels,
// stacks and pictures ("click", "doubleClick"), a list's focus, blur and arrow keys, the context
// menu of a row, shown where the row was clicked.
#pragma once

#include <string>

#include "platform/ui/core/node.h"

namespace Gtk {
class Widget;
}

namespace kiv::platform::ui::gtk {

// Runs the node's action, or its input with what the user gave, next on the main run loop: a
// press never runs an action inside the toolkit's own dispatch, so an action may run a modal loop.
void queueNodeAction(const Node& node, const std::string& name);
void queueNodeInput(const Node& node, const std::string& name, const std::string& argument);

// The widget of a node that shows only on demand (a row's context menu, "role" "contextMenu":
// an empty place, its buttons shown as a menu when the row is right-clicked); null for others.
Gtk::Widget* renderOnDemand(const Node& node);

// Makes the widget drawn for the node answer a person's input; answers the widget to place, the
// drawn one or one around it. Called while the node is being drawn; `parentKind` is the kind of
// the node holding it ("" for none): a table's rows take their clicks from the table.
Gtk::Widget* attachInput(Gtk::Widget* widget, const Node& node, const std::string& parentKind);

}  // namespace kiv::platform::ui::gtk
