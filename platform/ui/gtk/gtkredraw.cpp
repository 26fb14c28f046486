/*
 * Turns nodes into widgets and later brings those widgets in step with newer nodes, changing as
 * little as it can. Drawing pushes a frame on a shared stack, in which the renderer's children and
 * update callbacks are gathered; the result becomes a record attached to the widget. Redrawing
 * compares the record with the new node's digest, then keeps the widget, updates it, swaps single
 * children or draws the node anew. Signals reach the actions through a shared holder, so a kept
 * widget runs the newest ones. The stack and records have no locking and belong to the main
 * thread.
 */
#include "platform/ui/gtk/gtkredraw.h"

#include <gtkmm.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/gtk/gtkinput.h"
#include "platform/ui/gtk/gtknodeview.h"

namespace kiv::platform::ui::gtk {

// What a node is without its children, and a hash of it with all it holds: two trees with equal
// digests draw alike.
struct DrawingDigest {
  // Compared in full, while everything below the node is compared through `hash` alone.
  std::string own;
  std::uint64_t hash = 0;
  std::vector<DrawingDigest> children;
};

namespace {

using Digest = DrawingDigest;

constexpr const char* kDrawnKey = "kiv-drawn-node";

// The length in front keeps neighbouring fields apart: "ab" and "c" give "2:ab1:c", but "a" and
// "bc" give "1:a2:bc".
void appendField(std::string& out, const std::string& text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// Actions and inputs count by name only, as functions cannot be compared; a node that differs just
// in what its actions do has the same digest, and relive() hands those on. std::hash may differ
// between runs of the program, so digests must not be stored.
Digest digestOf(const Node& node) {
  Digest digest;
  appendField(digest.own, node.kind);
  appendField(digest.own, node.accessibilityId);
  for (const auto& [name, value] : node.props) {
    appendField(digest.own, name);
    appendField(digest.own, value);
  }
  // A field starts with a digit, so the bar cannot be taken for one. Without it, a name moved from
  // the actions to the inputs would leave the text unchanged.
  digest.own += '|';
  for (const auto& entry : node.actions) {
    appendField(digest.own, entry.first);
  }
  digest.own += '|';
  for (const auto& entry : node.inputs) {
    appendField(digest.own, entry.first);
  }
  std::uint64_t hash = std::hash<std::string>{}(digest.own);
  digest.children.reserve(node.children.size());
  for (const Node& child : node.children) {
    digest.children.push_back(digestOf(child));
    // Multiplying at each step makes the order of the children count, so two swapped children
    // change the hash.
    hash = (hash ^ digest.children.back().hash) * 1099511628211ULL + 0x9e3779b97f4a7c15ULL;
  }
  digest.hash = hash ^ node.children.size();
  return digest;
}

// The node whose actions a drawn widget's signals reach: its renderer was handed a copy whose
// actions forward here, so a redraw that keeps the widget gives it the newer node's actions.
struct Live {
  Node node;
};

struct Drawn {
  // Shared with the closures made by forwarding(), which may outlive this record.
  std::shared_ptr<Live> live;
  std::string own;
  std::uint64_t hash = 0;
  std::string parentKind;
  // The child widgets in the order of the node's children; usable only when `regular`, that is
  // when the renderer drew each child once through renderNode.
  std::vector<Gtk::Widget*> children;
  // Cleared when a child was left out, drawn twice or drawn from a copy; the children can then not
  // be matched to widgets one by one.
  bool regular = true;
  OwnUpdate ownUpdate;
  ChildrenResize resize;
  ChildPlace place;
  ChildrenRedraw redrawChildren;
};

// A node being drawn: what its renderer was handed and the children drawn so far.
struct DrawingFrame {
  // Points at the copy the renderer was handed, whose children are recognised by their addresses.
  const Node* node = nullptr;
  const Digest* digest = nullptr;
  std::string kind;
  std::vector<Gtk::Widget*> children;
  bool regular = true;
  OwnUpdate ownUpdate;
  ChildrenResize resize;
  ChildPlace place;
  ChildrenRedraw redrawChildren;
};

// Allocated once and not freed, so it remains usable while statics are destroyed at exit. The
// frames themselves are locals of the functions that push and pop them.
std::vector<DrawingFrame*>& frames() {
  static auto* stack = new std::vector<DrawingFrame*>;  // main thread only
  return *stack;
}

Drawn* drawnOf(Gtk::Widget& widget) {
  return static_cast<Drawn*>(g_object_get_data(G_OBJECT(widget.gobj()), kDrawnKey));
}

// The closures look their action up by name at the moment of the call, so replacing `live->node`
// is enough to redirect them, and a name that has gone does nothing. An empty action stays empty,
// so a renderer that tests for one gets the same answer as from the original.
Node forwarding(const Node& node, const std::shared_ptr<Live>& live) {
  Node shown(node.kind, node.accessibilityId);
  shown.props = node.props;
  shown.children = node.children;
  for (const auto& [name, action] : node.actions) {
    if (action) {
      shown.actions[name] = [live, name = name] {
        const auto it = live->node.actions.find(name);
        if (it != live->node.actions.end() && it->second) {
          it->second();
        }
      };
    } else {
      shown.actions[name] = nullptr;
    }
  }
  for (const auto& [name, input] : node.inputs) {
    if (input) {
      shown.inputs[name] = [live, name = name](const std::string& argument) {
        const auto it = live->node.inputs.find(name);
        if (it != live->node.inputs.end() && it->second) {
          it->second(argument);
        }
      };
    } else {
      shown.inputs[name] = nullptr;
    }
  }
  return shown;
}

// The node as a regular record keeps it: its own parts only (its children are kept by theirs).
Node withoutChildren(const Node& node) {
  Node own(node.kind, node.accessibilityId);
  own.props = node.props;
  own.actions = node.actions;
  own.inputs = node.inputs;
  return own;
}

// Draws a node whole and attaches its record. A null `digest` is taken from the parent's digest
// where the node is one of its children, and worked out otherwise. The widget returned is not
// placed yet; that is up to the caller.
Gtk::Widget* renderWith(const Node& node, const Digest* digest, const std::string& parentKind) {
  DrawingFrame* parent = frames().empty() ? nullptr : frames().back();
  std::optional<std::size_t> index;
  if (parent && !parent->node->children.empty()) {
    const Node* first = parent->node->children.data();
    // A child counts as the parent's only if the renderer passes on the very element of the node
    // it was handed. A copy has another address, gets no index and makes the parent irregular.
    if (&node >= first && &node < first + parent->node->children.size()) {
      index = static_cast<std::size_t>(&node - first);
    }
  }
  Digest local;
  if (!digest) {
    if (index && parent->digest && *index < parent->digest->children.size()) {
      digest = &parent->digest->children[*index];
    } else {
      local = digestOf(node);
      digest = &local;
    }
  }
  auto live = std::make_shared<Live>();
  // Whole for now, as an irregular record keeps the children too; it is cut down below once the
  // record proves regular.
  live->node = node;
  const Node shown = forwarding(node, live);
  DrawingFrame frame;
  frame.node = &shown;
  frame.digest = digest;
  frame.kind = node.kind;
  frame.children.assign(node.children.size(), nullptr);
  frames().push_back(&frame);
  Gtk::Widget* widget = renderOnDemand(shown);
  if (!widget) {
    widget = renderKind(shown);
  }
  widget = attachInput(widget, shown, parentKind);
  // Popped before the parent's frame is filled in, so that a callback registered afterwards goes
  // to the parent again.
  frames().pop_back();

  auto* drawn = new Drawn;
  drawn->live = live;
  drawn->own = digest->own;
  drawn->hash = digest->hash;
  drawn->parentKind = parentKind;
  drawn->regular = frame.regular;
  for (Gtk::Widget* child : frame.children) {
    drawn->regular = drawn->regular && child != nullptr;
  }
  if (drawn->regular) {
    drawn->children = std::move(frame.children);
    live->node = withoutChildren(node);
  }
  drawn->ownUpdate = std::move(frame.ownUpdate);
  drawn->resize = std::move(frame.resize);
  drawn->place = std::move(frame.place);
  drawn->redrawChildren = std::move(frame.redrawChildren);
  // The renderer looks after the children itself, so no list of them is kept, even if each was
  // drawn once.
  if (drawn->redrawChildren) {
    drawn->regular = false;
    drawn->children.clear();
    live->node = withoutChildren(node);
  }
  // The widget owns the record: it is deleted when the widget is finalised or gets another record
  // under this key.
  g_object_set_data_full(G_OBJECT(widget->gobj()), kDrawnKey, drawn,
                         [](gpointer data) { delete static_cast<Drawn*>(data); });
  if (parent) {
    // A second drawing of the same child does not replace the first but marks the parent
    // irregular.
    if (index && !parent->children[*index]) {
      parent->children[*index] = widget;
    } else {
      parent->regular = false;
    }
  }
  return widget;
}

// Gives a kept widget the newer node (equal to the one drawn) for its actions.
void relive(Gtk::Widget& widget, const Node& node) {
  Drawn* drawn = drawnOf(widget);
  if (!drawn) {
    return;
  }
  if (drawn->redrawChildren) {
    drawn->live->node = withoutChildren(node);
    drawn->redrawChildren(widget, node);
    return;
  }
  if (!drawn->regular) {
    drawn->live->node = node;
    return;
  }
  drawn->live->node = withoutChildren(node);
  for (std::size_t i = 0; i < drawn->children.size() && i < node.children.size(); ++i) {
    relive(*drawn->children[i], node.children[i]);
  }
}

// A child widget that was made but not placed.
void discard(Gtk::Widget* widget) {
  if (widget && !widget->get_parent()) {
    g_object_ref_sink(widget->gobj());
    gtk_widget_destroy(widget->gobj());
    g_object_unref(widget->gobj());
  }
}

// More or fewer children of a node drawn as a box of its children's widgets: the last ones go,
// new ones are packed after the last one kept, as it is packed.
bool resizeInBox(const Node& node, const Digest& digest, std::vector<Gtk::Widget*>& children) {
  const std::size_t kept = std::min(children.size(), node.children.size());
  // With no child kept there is neither a box to find nor a packing to copy. This and the checks
  // below come before the first change, so a false result leaves the box as it was.
  if (kept == 0) {
    return false;
  }
  auto* box = dynamic_cast<Gtk::Box*>(children.front()->get_parent());
  if (!box) {
    return false;
  }
  for (Gtk::Widget* child : children) {
    if (child->get_parent() != box) {
      return false;
    }
  }
  for (std::size_t i = kept; i < children.size(); ++i) {
    box->remove(*children[i]);
  }
  children.resize(kept);
  gboolean expand = FALSE;
  gboolean fill = TRUE;
  guint padding = 0;
  GtkPackType type = GTK_PACK_START;
  gtk_box_query_child_packing(box->gobj(), children.back()->gobj(), &expand, &fill, &padding, &type);
  int position = box->child_property_position(*children.back()).get_value();
  for (std::size_t i = kept; i < node.children.size(); ++i) {
    Gtk::Widget* fresh = renderWith(node.children[i], &digest.children[i], node.kind);
    const Node& child = node.children[i];
    // Spacers and web views take up spare room whatever the last kept child does; other kinds get
    // no extra room.
    const bool grows = child.kind == kind::kSpacer || child.kind == kind::kWeb;
    box->pack_start(*fresh, grows, grows || fill != FALSE, padding);
    // Packing adds at the end of the box, which may hold widgets that are no child of the node. If
    // the last kept child is at 4, the new ones go to 5, 6 and so on.
    box->reorder_child(*fresh, ++position);
    fresh->show_all();
    children.push_back(fresh);
  }
  return true;
}

// Returns the same widget when it could be brought up to date, otherwise a new one that the caller
// must put in the old one's place. Own parts are updated first, then the kept children, then their
// number. The record is renewed only at the end, as the update callback needs the older node to
// compare with.
Gtk::Widget* redraw(Gtk::Widget* widget, const Node& node, const Digest& digest) {
  Drawn* drawn = widget ? drawnOf(*widget) : nullptr;
  if (!drawn) {
    return renderWith(node, &digest, {});
  }
  const std::string parentKind = drawn->parentKind;
  // The callback is asked even when the digests are equal, since only it can hand newer actions to
  // the children.
  if (drawn->redrawChildren) {
    if (drawn->own != digest.own &&
        (!drawn->ownUpdate || !drawn->ownUpdate(*widget, drawn->live->node, node))) {
      return renderWith(node, &digest, parentKind);
    }
    if (!drawn->redrawChildren(*widget, node)) {
      return renderWith(node, &digest, parentKind);
    }
    drawn->live->node = withoutChildren(node);
    drawn->own = digest.own;
    drawn->hash = digest.hash;
    return widget;
  }
  // An irregular node with children is drawn anew even when nothing differs, as there is no list
  // by which to pass its children their newer actions.
  if (drawn->hash == digest.hash && drawn->own == digest.own && (drawn->regular || node.children.empty())) {
    relive(*widget, node);
    return widget;
  }
  if (drawn->own != digest.own &&
      (!drawn->ownUpdate || !drawn->ownUpdate(*widget, drawn->live->node, node))) {
    return renderWith(node, &digest, parentKind);
  }
  if (!drawn->regular) {
    return renderWith(node, &digest, parentKind);
  }
  // Children are matched by position, not by what they are. If a, b, c becomes x, a, b, c, the
  // three widgets are redrawn as x, a and b, and a fourth is added for c.
  const std::size_t kept = std::min(drawn->children.size(), node.children.size());
  for (std::size_t i = 0; i < kept; ++i) {
    Gtk::Widget* old = drawn->children[i];
    Gtk::Widget* now = redraw(old, node.children[i], digest.children[i]);
    if (now == old) {
      continue;
    }
    // With a place callback replaceWidget is not tried as well. If placing fails, the whole node
    // is drawn anew, which also leaves behind the children already changed here.
    const bool placed =
        drawn->place ? drawn->place(*widget, i, *old, *now, node.children[i]) : replaceWidget(*old, *now);
    if (!placed) {
      discard(now);
      return renderWith(node, &digest, parentKind);
    }
    drawn->children[i] = now;
  }
  if (node.children.size() != drawn->children.size()) {
    // A copy, so the record keeps its old list unless the resize succeeds.
    std::vector<Gtk::Widget*> children = drawn->children;
    bool resized = false;
    if (drawn->resize) {
      DrawingFrame frame;  // children drawn by the resize belong to this node
      frame.node = &node;
      frame.digest = &digest;
      frame.kind = node.kind;
      frame.children.assign(node.children.size(), nullptr);
      // With this frame on the stack, renderNode finds the digest and the parent kind of the
      // children the callback draws.
      frames().push_back(&frame);
      resized = drawn->resize(*widget, node, children);
      frames().pop_back();
    } else {
      resized = resizeInBox(node, digest, children);
    }
    if (!resized || children.size() != node.children.size()) {
      return renderWith(node, &digest, parentKind);
    }
    drawn->children = std::move(children);
  }
  drawn->live->node = withoutChildren(node);
  drawn->own = digest.own;
  drawn->hash = digest.hash;
  return widget;
}

}  // namespace

Gtk::Widget* renderNode(const Node& node) {
  const DrawingFrame* parent = frames().empty() ? nullptr : frames().back();
  return renderWith(node, nullptr, parent ? parent->kind : std::string());
}

Gtk::Widget* renderNodeIn(const Node& node, const std::string& parentKind) {
  // Drawn on its own: no node being drawn now is its parent.
  std::vector<DrawingFrame*> drawing;
  // Were the stack left in place, this widget would count as a stray child and make the node being
  // drawn irregular.
  drawing.swap(frames());
  Gtk::Widget* widget = renderWith(node, nullptr, parentKind);
  drawing.swap(frames());
  return widget;
}

// Lets a caller work the digest out once, compare its hash and pass it on to redrawNode. It must
// come from the same node, as the redraw looks up the children's digests by the node's own
// indexes.
std::shared_ptr<const DrawingDigest> digestForDrawing(const Node& node) {
  return std::make_shared<const DrawingDigest>(digestOf(node));
}

std::uint64_t drawingHash(const DrawingDigest& digest) {
  return digest.hash;
}

Gtk::Widget* redrawNode(Gtk::Widget* widget, const Node& node) {
  const Digest digest = digestOf(node);
  return redraw(widget, node, digest);
}

Gtk::Widget* redrawNode(Gtk::Widget* widget, const Node& node, const DrawingDigest& digest) {
  return redraw(widget, node, digest);
}

// Works for parents that are a box or hold a single child; for other containers it returns false
// and changes nothing.
bool replaceWidget(Gtk::Widget& old, Gtk::Widget& fresh) {
  Gtk::Container* parent = old.get_parent();
  if (!parent || &old == &fresh) {
    return false;
  }
  if (auto* box = dynamic_cast<Gtk::Box*>(parent)) {
    gboolean expand = FALSE;
    gboolean fill = TRUE;
    guint padding = 0;
    GtkPackType type = GTK_PACK_START;
    gtk_box_query_child_packing(box->gobj(), old.gobj(), &expand, &fill, &padding, &type);
    // Position and packing are read before the removal, after which the box no longer knows them
    // and the old widget may be gone.
    const int position = box->child_property_position(old).get_value();
    box->remove(old);
    if (type == GTK_PACK_START) {
      box->pack_start(fresh, expand != FALSE, fill != FALSE, padding);
    } else {
      box->pack_end(fresh, expand != FALSE, fill != FALSE, padding);
    }
    box->reorder_child(fresh, position);
  } else if (auto* bin = dynamic_cast<Gtk::Bin*>(parent)) {
    bin->remove();
    bin->add(fresh);
  } else {
    return false;
  }
  fresh.show_all();
  return true;
}

// The node belongs to the widget's record and changes with the next redraw. It has no children
// when the record is regular or its children are redrawn by a callback.
const Node* drawnNode(Gtk::Widget& widget) {
  Drawn* drawn = drawnOf(widget);
  return drawn ? &drawn->live->node : nullptr;
}

// Compares kind, identifier, names of actions and inputs, and properties, but not children or what
// the actions do. Both maps are walked in step, so they must give their names in the same order.
bool sameOwnExcept(const Node& a, const Node& b, const std::vector<std::string>& props) {
  if (a.kind != b.kind || a.accessibilityId != b.accessibilityId || a.actions.size() != b.actions.size() ||
      a.inputs.size() != b.inputs.size()) {
    return false;
  }
  for (auto x = a.actions.begin(), y = b.actions.begin(); x != a.actions.end(); ++x, ++y) {
    if (x->first != y->first) {
      return false;
    }
  }
  for (auto x = a.inputs.begin(), y = b.inputs.begin(); x != a.inputs.end(); ++x, ++y) {
    if (x->first != y->first) {
      return false;
    }
  }
  const auto skipped = [&](const std::string& name) {
    return std::find(props.begin(), props.end(), name) != props.end();
  };
  auto x = a.props.begin();
  auto y = b.props.begin();
  for (;;) {
    // A skipped property may be missing on one side: "style" and "value" against "style" alone are
    // equal when "value" is skipped.
    while (x != a.props.end() && skipped(x->first)) {
      ++x;
    }
    while (y != b.props.end() && skipped(y->first)) {
      ++y;
    }
    if (x == a.props.end() || y == b.props.end()) {
      return x == a.props.end() && y == b.props.end();
    }
    if (x->first != y->first || x->second != y->second) {
      return false;
    }
    ++x;
    ++y;
  }
}

// Like the three functions below, this applies to the innermost node being drawn and does nothing
// outside a drawing. A renderer may call it before or after drawing its children, whose frames are
// popped by then.
void onChildrenRedraw(ChildrenRedraw redraw) {
  if (!frames().empty()) {
    frames().back()->redrawChildren = std::move(redraw);
  }
}

// The callback gets the widget, the node drawn and the newer one. By returning true it vouches
// that the widget now shows the newer node's own parts; false has the node drawn anew.
void onOwnUpdate(OwnUpdate update) {
  if (!frames().empty()) {
    frames().back()->ownUpdate = std::move(update);
  }
}

// The callback must leave exactly one widget for each of the node's children in the list it is
// given, or the node is drawn anew.
void onChildrenResize(ChildrenResize resize) {
  if (!frames().empty()) {
    frames().back()->resize = std::move(resize);
  }
}

void onChildPlace(ChildPlace place) {
  if (!frames().empty()) {
    frames().back()->place = std::move(place);
  }
}

}  // namespace kiv::platform::ui::gtk
