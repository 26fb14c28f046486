/*
 * Lays out, scrolls and describes a table whose rows come from a weakly held data source. Row
 * counts and heights are asked for anew in each calculation, so positions are sums over the rows
 * from the top. node() turns the current state into a node tree, and the node's inputs call back
 * into the selection, hover, click and scroll methods. Those methods share offset_, visibleHeight_
 * and mouseY_. After the source's rows change, reloadData() brings the selection, offset and hover
 * back in line.
 */
#include "platform/ui/core/table.h"

#include <algorithm>
#include <charconv>

#include "platform/ui/core/application.h"
#include "platform/ui/core/menu.h"

namespace kiv::platform::ui {

namespace {

// A row number or offset the driver sent; nothing for anything else.
std::optional<double> numberIn(const std::string& text) {
  // The whole text must be a number: "12" is read, while "" and "12px" are refused.
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

std::optional<int> rowIn(const std::string& text) {
  const auto value = numberIn(text);
  // The range is tested before the cast, because converting a double too large for an int is
  // undefined. -1 passes and means no row; "3.0" is row 3 and "2.5" is refused.
  if (!value || *value < -1 || *value > 1e9 || *value != static_cast<int>(*value)) {
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

// How many RowsInViewScopes live (main thread only).
int rowsInViewScopes = 0;

}  // namespace

Table::RowsInViewScope::RowsInViewScope() {
  // A counter rather than a flag, so that scopes may nest.
  ++rowsInViewScopes;
}

Table::RowsInViewScope::~RowsInViewScope() {
  --rowsInViewScopes;
}

double TableDataSource::heightOfRow(int) {
  return Table::kStandardRowHeight;
}

bool TableDataSource::isGroupRow(int) {
  return false;
}

bool TableDataSource::shouldSelectRow(int) {
  return true;
}

std::shared_ptr<Table> Table::create(std::string accessibilityId) {
  return std::shared_ptr<Table>(new Table(std::move(accessibilityId)));
}

// A data source that is gone, or one that answers a negative number, gives an empty table.
int Table::numberOfRows() const {
  auto source = dataSource_.lock();
  return source ? std::max(0, source->numberOfRows()) : 0;
}

double Table::heightOf(int row) const {
  auto source = dataSource_.lock();
  return source ? std::max(0.0, source->heightOfRow(row)) : 0;
}

double Table::contentHeight() const {
  double height = 0;
  const int rows = numberOfRows();
  for (int row = 0; row < rows; ++row) {
    height += heightOf(row);
  }
  return height;
}

double Table::rowTop(int row) const {
  double top = 0;
  for (int r = 0; r < row; ++r) {
    top += heightOf(r);
  }
  return top;
}

// Finds the rows that touch the span, and the top of the first one. With ten rows of height 20,
// the span 50 to 90 skips rows 0 and 1, starts at row 2 with top 40 and ends before row 5. A span
// that begins below the content gives an empty range at the end.
Table::RowRange Table::rowsBetween(double from, double to) const {
  const int rows = numberOfRows();
  RowRange range;
  double top = 0;
  int row = 0;
  for (; row < rows; ++row) {
    const double bottom = top + heightOf(row);
    if (bottom > from) {
      break;
    }
    top = bottom;
  }
  range.first = row;
  range.top = top;
  for (; row < rows && top < to; ++row) {
    top += heightOf(row);
  }
  // At least one row where there are rows, so that a table of empty rows shows them.
  range.end = std::max(row, std::min(rows, range.first + 1));
  return range;
}

Table::RowRange Table::rowsInView() const {
  // Half a visible height above and below: a scroll of a few wheel steps finds its rows drawn
  // while the backend draws the next ones.
  return rowsBetween(offset_ - visibleHeight_ / 2, offset_ + 1.5 * visibleHeight_);
}

// With rows of 20, a visible height of 200 and an offset of 1000, the node holds rows 45 to 64,
// covering 900 to 1300. At offset 1050 the rows needed reach 1300 and are still there; at 1060
// they reach 1310, row 65 is missing and a new drawing is requested.
void Table::viewMoved() {
  // Set by node() when it describes only the rows in view. Without it there is no drawn range to
  // run out of.
  if (!described_) {
    return;
  }
  // Drawn again once less than a quarter of a visible height is drawn beyond the visible part.
  const RowRange needed = rowsBetween(offset_ - visibleHeight_ / 4, offset_ + 1.25 * visibleHeight_);
  if (needed.first < described_->first || needed.end > described_->end) {
    Application::shared().setNeedsDisplay();
  }
}

void Table::reloadData() {
  // The selection is kept by row number, not by what the row shows. One that falls off the end is
  // dropped without calling selectionChanged_.
  if (selected_ && *selected_ >= numberOfRows()) {
    selected_.reset();
  }
  // Clamped before the hover is worked out, because mouseRow() adds the offset.
  offset_ = std::clamp(offset_, 0.0, std::max(0.0, contentHeight() - visibleHeight_));
  // The new rows read the hovered row as they are made: set without telling.
  hoveredRow_ = mouseRow();
}

int Table::mouseRow() const {
  if (!mouseY_ || !Application::shared().isActive()) {
    return -1;
  }
  // mouseY_ is measured from the top of the visible part. With rows of 20, a mouse at 30 and an
  // offset of 50 give 80, which is row 4: a shared edge belongs to the lower row.
  const double y = *mouseY_ + offset_;
  const int rows = numberOfRows();
  double top = 0;
  for (int row = 0; row < rows; ++row) {
    const double bottom = top + heightOf(row);
    if (y >= top && y < bottom) {
      return row;
    }
    top = bottom;
  }
  return -1;
}

void Table::updateHover() {
  const int row = mouseRow();
  if (row == hoveredRow_) {
    return;
  }
  const int old = hoveredRow_;
  // Stored before the callback, so code it runs already sees the new row.
  hoveredRow_ = row;
  if (hoverChanged_) {
    hoverChanged_(old, row);
  }
}

void Table::mouseMovedToRow(int row) {
  if (row < 0 || row >= numberOfRows()) {
    mouseY_.reset();
  } else {
    // Remembers a position in the view rather than the row, so scrolling under a still mouse
    // changes the hover. Row 4 of height 20 at offset 50 gives 90 - 50 = 40; after a scroll to 70
    // the mouse is at 110, on row 5.
    mouseY_ = rowTop(row) + heightOf(row) / 2 - offset_;
  }
  updateHover();
}

// A row out of range, such as -1, clears the selection, whereas a row the source refuses leaves it
// as it was. The callback runs only on a real change.
void Table::selectRow(int row) {
  std::optional<int> next;
  if (row >= 0 && row < numberOfRows()) {
    auto source = dataSource_.lock();
    if (source && !source->shouldSelectRow(row)) {
      return;
    }
    next = row;
  }
  if (next == selected_) {
    return;
  }
  selected_ = next;
  if (selectionChanged_) {
    selectionChanged_();
  }
}

void Table::deselectAll() {
  if (!selected_) {
    return;
  }
  selected_.reset();
  if (selectionChanged_) {
    selectionChanged_();
  }
}

void Table::setVisibleHeight(double height) {
  // Only the height changes here; offset_ keeps its value until a scroll or reloadData() clamps
  // it.
  visibleHeight_ = std::max(0.0, height);
}

void Table::scrollTo(double offset) {
  const double content = contentHeight();
  // With content 500 and visible height 200 the largest offset is 300, so a request for 400 ends
  // there. Content shorter than the view always gives 0.
  const double next = std::clamp(offset, 0.0, std::max(0.0, content - visibleHeight_));
  if (next == offset_) {
    return;
  }
  offset_ = next;
  if (scrolled_) {
    // Passes the lower edge of what is visible and the content height; they are equal at the end.
    // Taking the smaller height keeps the edge at 120, not 200, for content of 120 in a view of
    // 200.
    scrolled_(offset_ + std::min(visibleHeight_, content), content);
  }
  updateHover();
  viewMoved();
}

// Unlike scrollTo(), this calls scrolled_ even when the offset was already at the end.
void Table::scrollToEnd() {
  const double content = contentHeight();
  offset_ = std::max(0.0, content - visibleHeight_);
  if (scrolled_) {
    scrolled_(offset_ + std::min(visibleHeight_, content), content);
  }
  updateHover();
  viewMoved();
}

// Scrolls as little as needed: a row above the view is put at its top, one below at its bottom.
// With a view of 200 at offset 100, a row from 480 to 500 leads to offset 300.
void Table::scrollRowToVisible(int row) {
  if (row < 0 || row >= numberOfRows()) {
    return;
  }
  const double top = rowTop(row);
  const double bottom = top + heightOf(row);
  if (top < offset_) {
    scrollTo(top);
  } else if (bottom > offset_ + visibleHeight_) {
    scrollTo(bottom - visibleHeight_);
  }
}

// menuForRow_ runs before the menu opens, so the owner can fit the menu to the row. A click
// outside the rows skips that step but still opens the menu.
void Table::contextClick(int row) {
  if (row >= 0 && row < numberOfRows() && menuForRow_) {
    menuForRow_(row);
  }
  if (menu_) {
    menu_->popUp({accessibilityId_, row});
  }
}

void Table::doubleClick(int row) {
  if (row >= 0 && row < numberOfRows() && doubleClicked_) {
    doubleClicked_(row);
  }
}

Node Table::node() const {
  // Weak, so that a node which outlives the table does not keep it alive; its inputs then do
  // nothing. The const is cast away because the inputs change the table.
  std::weak_ptr<Table> weak = std::const_pointer_cast<Table>(shared_from_this());
  Node node(kind::kTable, accessibilityId_);
  const int rows = numberOfRows();
  node.prop("rows", std::to_string(rows))
      .prop("selectedRow", std::to_string(selected_.value_or(-1)))
      .prop("hoveredRow", std::to_string(hoveredRow_))
      .prop("scrollOffset", numberText(offset_))
      .prop("visibleHeight", numberText(visibleHeight_))
      .prop("contentHeight", numberText(contentHeight()));
  // All rows by default; inside a RowsInViewScope only those near the visible part.
  RowRange range{0, rows, 0};
  if (rowsInViewScopes > 0) {
    range = rowsInView();
    described_ = range;
    node.prop("firstRow", std::to_string(range.first)).prop("rowsTop", numberText(range.top));
  }
  if (auto source = dataSource_.lock()) {
    for (int row = range.first; row < range.end; ++row) {
      Node view = source->viewForRow(row);
      // The row number is written on each view because, in a partial range, a child's position is
      // not its row number.
      view.prop("row", std::to_string(row))
          .prop("height", numberText(std::max(0.0, source->heightOfRow(row))));
      if (source->isGroupRow(row)) {
        view.prop("group", "true");
      }
      node.child(std::move(view));
    }
  }
  // Wraps a handler so that it locks the weak pointer first and holds the table while it runs.
  auto withTable = [weak](auto body) {
    return [weak, body](const std::string& argument) {
      if (auto table = weak.lock()) {
        body(*table, argument);
      }
    };
  };
  // An argument that is not a row number is ignored, here and in the inputs below; "-1" clears the
  // selection.
  node.input("select", withTable([](Table& t, const std::string& a) {
               if (const auto row = rowIn(a)) {
                 t.selectRow(*row);
               }
             }));
  node.input("doubleClick", withTable([](Table& t, const std::string& a) {
               if (const auto row = rowIn(a)) {
                 t.doubleClick(*row);
               }
             }));
  node.input("menu", withTable([](Table& t, const std::string& a) {
               if (const auto row = rowIn(a)) {
                 t.contextClick(*row);
               }
             }));
  node.input("reveal", withTable([](Table& t, const std::string& a) {
               if (const auto row = rowIn(a)) {
                 t.scrollRowToVisible(*row);
               }
             }));
  // "-1" means the mouse has left the rows.
  node.input("hover", withTable([](Table& t, const std::string& a) {
               if (const auto row = rowIn(a)) {
                 t.mouseMovedToRow(*row);
               }
             }));
  node.input("scrollToEnd", withTable([](Table& t, const std::string&) { t.scrollToEnd(); }));
  node.input("scrollTo", withTable([](Table& t, const std::string& a) {
               if (const auto offset = numberIn(a)) {
                 t.scrollTo(*offset);
               }
             }));
  return node;
}

}  // namespace kiv::platform::ui
