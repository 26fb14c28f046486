// Widgets drawn from nodes keep what they were drawn from, so that a newer tree changes only what
// differs: a widget whose node is the same stays, with its scroll position, selection, focus and
// expansion, and its actions reach the newer node's actions; changed children are drawn anew in
// their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/core/node.h"

namespace Gtk {
class Widget;
}

namespace kiv::platform::ui::gtk {

// Brings `widget`, drawn by renderNode, up to date with `node`. Answers the widget that shows the
// node now: `widget` itself when it could be kept (its changed parts redrawn in place), else a new
// widget that the caller puts in its place. A widget not drawn by renderNode is never kept.
Gtk::Widget* redrawNode(Gtk::Widget* widget, const Node& node);

// What redrawNode compares a node by, made once for a node that is both compared and drawn: its
// hash is equal for nodes that draw alike.
struct DrawingDigest;
std::shared_ptr<const DrawingDigest> digestForDrawing(const Node& node);
std::uint64_t drawingHash(const DrawingDigest& digest);
// redrawNode with the node's digest made already.
Gtk::Widget* redrawNode(Gtk::Widget* widget, const Node& node, const DrawingDigest& digest);

// Draws the node as renderNode does, as a child of a node of `parentKind` (for a renderer that
// draws its children later, outside its own drawing).
Gtk::Widget* renderNodeIn(const Node& node, const std::string& parentKind);

// Puts `fresh` where `old` is in its parent (a box, a bin such as a list row or a frame, a list)
// and shows it; `old` is destroyed when its parent owned it. False when the parent is of a kind it
// cannot place into.
bool replaceWidget(Gtk::Widget& old, Gtk::Widget& fresh);

// The node a drawn widget shows now, as its actions see it; null for a widget not drawn from one.
const Node* drawnNode(Gtk::Widget& widget);

// For a kind's renderer, while it draws its node (between renderNode's start and end):
// - a way to take newer values of some of the node's own properties without being drawn anew:
//   told the widget, the node drawn last and the newer node (same kind and identifier), it answers
//   false when it cannot, and the widget is drawn anew;
// - a way to give it a new number of children: told the widget, the newer node and its child
//   widgets (the first ones already brought up to date), it removes or adds widgets at the end
//   (drawing new ones with renderNode of the newer node's children) and leaves the full list, or
//   answers false when it cannot;
// - a way to put a redrawn child in its place (otherwise replaceWidget).
using OwnUpdate = std::function<bool(Gtk::Widget& widget, const Node& drawn, const Node& fresh)>;
using ChildrenResize =
    std::function<bool(Gtk::Widget& widget, const Node& fresh, std::vector<Gtk::Widget*>& children)>;
using ChildPlace = std::function<bool(Gtk::Widget& widget, std::size_t index, Gtk::Widget& old,
                                      Gtk::Widget& fresh, const Node& child)>;
// - a way to bring its children up to date itself (a table that draws only the rows in view):
//   told the widget and the newer node, whether or not anything in it changed, it answers false
//   when it cannot, and the widget is drawn anew. Its children are then never redrawn by the
//   caller; the renderer draws them with renderNodeIn.
using ChildrenRedraw = std::function<bool(Gtk::Widget& widget, const Node& fresh)>;
void onChildrenRedraw(ChildrenRedraw redraw);
void onOwnUpdate(OwnUpdate update);
// Whether the two nodes are alike but for their children and the named properties.
bool sameOwnExcept(const Node& a, const Node& b, const std::vector<std::string>& props);
void onChildrenResize(ChildrenResize resize);
void onChildPlace(ChildPlace place);

}  // namespace kiv::platform::ui::gtk
