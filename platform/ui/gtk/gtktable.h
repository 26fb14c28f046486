// A table drawn as a scrolled list of its rows, each at its row's height. Only a person's input
// reaches the table's inputs: a click selects ("select"), a double click opens ("doubleClick"), a
// right click asks for the row's menu ("menu"), the arrow keys move the selection, the pointer over
// a row hovers it ("hover"), scrolling moves the visible part ("scrollTo", "scrollToEnd" near the
// end). Selections the toolkit makes by itself never do; the selection and the scroll position
// shown follow the table's node.
#pragma once

#include "platform/ui/core/node.h"

namespace Gtk {
class Widget;
}

namespace kiv::platform::ui::gtk {

Gtk::Widget* renderTable(const Node& node);

// For a menu opened at a row of the drawn table: the row's widget and a point within it (where the
// row was last right-clicked, else its bottom left corner). False when the table has no such row.
bool tableRowAnchor(Gtk::Widget& drawnTable, int row, Gtk::Widget*& rowWidget, int& x, int& y);

}  // namespace kiv::platform::ui::gtk
