// How node properties become a widget's look: fonts, text with its styled spans and links, and
// the widget's own CSS (fills, outlines, corners, opacity), with the colours of gtkcolours.h in
// the current appearance.
#pragma once

#include <optional>
#include <string>

#include "platform/ui/core/node.h"
#include "platform/ui/gtk/gtkcolours.h"

namespace Gtk {
class Label;
class Widget;
}  // namespace Gtk

namespace kiv::platform::ui::gtk {

// "system 12 semibold", "Lato 14 medium", "menu small", "bold": a Pango font description with
// the size in pixels, as the views' sizes are.
std::string pangoFont(const std::string& spec);

// The node's text as Pango markup: its font and colour, and its spans: "brandSpan" ("b-e", bold
// in the brand colour), "span.<n>" ("b-e bold" or "b-e link") and "link.<n>" ("b-e"), byte
// ranges of the text. A range outside the text or crossing an earlier one is left plain.
std::string labelMarkup(const Node& node, const std::string& text);

// Lays the node's text properties on the label: markup, alignment, "wraps" (at the window's
// column unless the node has a width of its own), "lineLimit", "truncationMode", links that run
// the node's "click" action.
void styleLabel(Gtk::Label& label, const Node& node);
// For a label that takes a new text in place: an ellipsized one asks for its new width.
void labelTextChanged(Gtk::Label& label);

// While one lives (main thread), a label drawn on one line without a truncation of its own ends
// in an ellipsis where its column is narrower than its text: a table's rows show names and paths
// of any length in columns of their own. Such a label asks for its text's width up to
// kEllipsizedLabelWidth, so that a short text shows whole and a long one does not widen its
// window.
inline constexpr int kEllipsizedLabelWidth = 200;
class EllipsizedLabels {
 public:
  EllipsizedLabels();
  ~EllipsizedLabels();
  EllipsizedLabels(const EllipsizedLabels&) = delete;
  EllipsizedLabels& operator=(const EllipsizedLabels&) = delete;
};

// Adds CSS declarations ("background-color: red; border-radius: 4px") to the widget itself;
// the same declarations share one provider.
void addWidgetCss(Gtk::Widget& widget, const std::string& declarations);

// The declarations for the node's "background" (or "backgroundColor", "fill"), "cornerRadius",
// "border" ("<colour> [opacity] [width]" or a width), "outline" ("rounded <radius>"), empty
// when it has none.
std::string boxCss(const Node& node);

// The node's colour property in the current appearance.
std::optional<Colour> nodeColour(const Node& node, const std::string& name);

// The width, in pixels, of the column text wraps at in the window being drawn; the presenter sets
// it from the window's size before it draws the window's content.
int columnWidth();
void setColumnWidth(int width);

}  // namespace kiv::platform::ui::gtk
