// A table of rows that a data source describes: the selection, the scroll position over the rows'
// heights, and what it tells its owner: a changed selection, a moved visible part (for loading
// more at the end), a double-click and a context click on a row (before its menu opens).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/core/node.h"

namespace kiv::platform::ui {

class Menu;

class TableDataSource {
 public:
  virtual ~TableDataSource() = default;
  virtual int numberOfRows() = 0;
  // The row's content; asked whenever the table is drawn.
  virtual Node viewForRow(int row) = 0;
  virtual double heightOfRow(int row);
  // A group's header row: drawn as such and marked in the node.
  virtual bool isGroupRow(int row);
  // False for a row that a click or the driver must not select.
  virtual bool shouldSelectRow(int row);
};

// Main thread only. Make it with create(); the node it draws holds it weakly.
class Table : public std::enable_shared_from_this<Table> {
 public:
  static constexpr double kStandardRowHeight = 48;
  static constexpr double kDefaultVisibleHeight = 336;

  static std::shared_ptr<Table> create(std::string accessibilityId);

  // While one lives (main thread), node() describes only the rows in view and half a visible
  // height of rows above and below them, for a drawing backend that draws only those; a scroll that moves
  // them then asks the backend to draw again. Everyone else (the test driver, the application's
  // own code) is given every row.
  class RowsInViewScope {
   public:
    RowsInViewScope();
    ~RowsInViewScope();
    RowsInViewScope(const RowsInViewScope&) = delete;
    RowsInViewScope& operator=(const RowsInViewScope&) = delete;
  };

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  const std::string& accessibilityId() const { return accessibilityId_; }
  // Held weakly.
  void setDataSource(std::weak_ptr<TableDataSource> dataSource) { dataSource_ = std::move(dataSource); }
  int numberOfRows() const;

  // Asks the data source again: a selection beyond the rows is dropped (without telling), the
  // scroll position kept within the rows.
  void reloadData();
  std::optional<int> selectedRow() const { return selected_; }
  // Selects the row alone and tells the selection handler when the selection changed; a row the
  // table does not have clears the selection.
  void selectRow(int row);
  void deselectAll();

  // The height of all rows, and the visible part: its height and how far it is scrolled down.
  double contentHeight() const;
  double visibleHeight() const { return visibleHeight_; }
  void setVisibleHeight(double height);
  double scrollOffset() const { return offset_; }
  // Within the rows; tells the scroll handler when the visible part moved.
  void scrollTo(double offset);
  void scrollRowToVisible(int row);
  // The user's scroll to the end: the scroll handler is told even when it was there already.
  void scrollToEnd();

  void onSelectionChange(std::function<void()> handler) { selectionChanged_ = std::move(handler); }
  // Told with the visible part's bottom edge and the rows' height.
  void onScroll(std::function<void(double visibleBottom, double contentHeight)> handler) {
    scrolled_ = std::move(handler);
  }
  void onDoubleClick(std::function<void(int row)> handler) { doubleClicked_ = std::move(handler); }
  // The table's context menu; before it opens on a row the row handler is told the row (a click
  // beside the rows tells it nothing, and the menu still opens).
  void setMenu(std::shared_ptr<Menu> menu) { menu_ = std::move(menu); }
  const std::shared_ptr<Menu>& menu() const { return menu_; }
  void onMenuForRow(std::function<void(int row)> handler) { menuForRow_ = std::move(handler); }
  // The row under the mouse, -1 for none: none unless the application is active and the mouse is
  // over a row. The mouse stays where it is while the table scrolls, so the row under it follows.
  int hoveredRow() const { return hoveredRow_; }
  // The mouse moved over the row as it is shown now (-1: out of the table); tells the hover handler
  // with the old and the new hovered row when they differ.
  void mouseMovedToRow(int row);
  void onHoverChange(std::function<void(int oldRow, int newRow)> handler) {
    hoverChanged_ = std::move(handler);
  }
  // A context click on the row (-1: beside the rows).
  void contextClick(int row);
  void doubleClick(int row);

  // kind Table with the props "rows", "selectedRow" (-1 for none), "hoveredRow", "scrollOffset",
  // "visibleHeight" and "contentHeight"; each row's view a child with the props "row" and
  // "height" (and "group" on group rows). Under a RowsInViewScope the children are the rows
  // from "firstRow" on, the first of them "rowsTop" below the top of all rows. Inputs: "select"
  // (a row number), "doubleClick" and "menu" (a row number), "scrollToEnd", "scrollTo" (an
  // offset), "reveal" (a row number: scrolled into view), "hover" (a row number, -1 for leaving
  // the table).
  Node node() const;

 private:
  explicit Table(std::string accessibilityId) : accessibilityId_(std::move(accessibilityId)) {}
  double rowTop(int row) const;
  // The rows a RowsInViewScope's node describes: [first, end), the first `top` below the top.
  struct RowRange {
    int first = 0;
    int end = 0;
    double top = 0;
    bool operator==(const RowRange&) const = default;
  };
  RowRange rowsInView() const;
  // The rows that reach from `from` to `to` (offsets over the rows' heights).
  RowRange rowsBetween(double from, double to) const;
  // After a scroll: a backend that draws the rows in view draws again when they are other rows.
  void viewMoved();
  double heightOf(int row) const;
  // The row under the mouse now, and the hover brought up to date with it.
  int mouseRow() const;
  void updateHover();

  const std::string accessibilityId_;
  std::weak_ptr<TableDataSource> dataSource_;
  std::optional<int> selected_;
  double visibleHeight_ = kDefaultVisibleHeight;
  double offset_ = 0;
  std::function<void()> selectionChanged_;
  std::function<void(double, double)> scrolled_;
  std::function<void(int)> doubleClicked_;
  std::function<void(int)> menuForRow_;
  std::function<void(int, int)> hoverChanged_;
  // The mouse's height over the visible part; none while it is outside the table.
  std::optional<double> mouseY_;
  int hoveredRow_ = -1;
  std::shared_ptr<Menu> menu_;
  // The rows the last node under a RowsInViewScope described; none before one.
  mutable std::optional<RowRange> described_;
};

}  // namespace kiv::platform::ui
