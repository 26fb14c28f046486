// Node trees drawn as gtk widgets: each widget named by its node's accessibility identifier, each
// control's action run on the main run loop.
#pragma once

#include <string>

#include "platform/ui/core/node.h"

namespace Gtk {
class Widget;
}

namespace kiv::platform::ui::gtk {

// A managed widget (owned by the container it is added to) drawing the node and its children.
// Kinds without a drawing of their own show as a framed box labelled with the kind, holding their
// children, so that every control shows.
Gtk::Widget* renderNode(const Node& node);

// A drawn stand-in for an image asset or symbol (the status item's icons, symbols of views): a
// small picture whose colour follows the name, light or dark.
Gtk::Widget* drawnIcon(const std::string& name, bool dark, int size);

}  // namespace kiv::platform::ui::gtk
