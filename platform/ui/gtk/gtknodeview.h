// Node trees drawn as gtk widgets: each widget named by its node's accessibility identifier, each
// control's action run on the main run loop.
#pragma once

#include <optional>
#include <string>

#include "platform/ui/core/node.h"

namespace Gtk {
class Widget;
}

namespace kiv::platform::ui::gtk {

// A managed widget (owned by the container it is added to) drawing the node and its children,
// answering a person's input, and kept for redraws (gtkredraw.h, gtkinput.h). Kinds without a
// drawing of their own show as a framed box labelled with the kind, holding their children, so
// that every control shows.
Gtk::Widget* renderNode(const Node& node);

// The node's own widget as its kind draws it (its children through renderNode); for renderNode.
Gtk::Widget* renderKind(const Node& node);

// The picture table's picture of the name (the status item's icons), `size` pixels high.
Gtk::Widget* statusItemPicture(const std::string& name, int size);

// For a widget drawing a picture: where its pixels came from ("theme:<icon>", "resource:<file>",
// "type:<content type>", "file:<path>", "data"), "missing:<name>" for a picture asked for and not
// found, "none" for an image of nothing; nothing for other widgets.
std::optional<std::string> pictureSource(Gtk::Widget& widget);

}  // namespace kiv::platform::ui::gtk
