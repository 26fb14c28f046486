#include "platform/ui/core/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/core/application.h"

namespace kiv::platform::ui {
namespace {

// Every third row a group header that cannot be selected.
struct GroupedRows : TableDataSource {
  int rows = 10;
  int numberOfRows() override { return rows; }
  Node viewForRow(int row) override { return label("row", std::to_string(row)); }
  bool isGroupRow(int row) override { return row % 3 == 0; }
  bool shouldSelectRow(int row) override { return row != 1; }
};

TEST(TableHover, FollowsTheMouseThroughScrollingAndReloadsAndMarksGroups) {
  auto table = Table::create("t");
  auto rows = std::make_shared<GroupedRows>();
  table->setDataSource(rows);
  table->setVisibleHeight(3 * Table::kStandardRowHeight);
  std::vector<std::pair<int, int>> changes;
  table->onHoverChange([&](int from, int to) { changes.emplace_back(from, to); });

  Application::shared().activate(true);
  table->mouseMovedToRow(2);
  table->mouseMovedToRow(2);  // the same row: nobody told
  table->mouseMovedToRow(4);
  table->scrollTo(Table::kStandardRowHeight);  // the row under the mouse is now 5
  table->mouseMovedToRow(-1);
  EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{-1, 2}, {2, 4}, {4, 5}, {5, -1}}));

  // Reloading reads the mouse row again without telling; fewer rows leave none under it.
  table->mouseMovedToRow(6);
  changes.clear();
  rows->rows = 2;
  table->reloadData();
  EXPECT_EQ(table->hoveredRow(), -1);
  EXPECT_TRUE(changes.empty());

  const Node node = table->node();
  EXPECT_EQ(node.props.at("hoveredRow"), "-1");
  EXPECT_EQ(node.children.at(0).props.at("group"), "true");
  EXPECT_FALSE(node.children.at(1).props.contains("group"));
  EXPECT_TRUE(node.inputs.contains("hover"));

  table->selectRow(1);  // the data source refuses it
  EXPECT_FALSE(table->selectedRow());
  table->selectRow(0);
  EXPECT_EQ(table->selectedRow(), 0);
}

}  // namespace
}  // namespace kiv::platform::ui
