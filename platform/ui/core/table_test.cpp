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

// A thousand rows of 24 points, every tenth 48.
struct LongRows : TableDataSource {
  int numberOfRows() override { return 1000; }
  Node viewForRow(int row) override { return label("row", std::to_string(row)); }
  double heightOfRow(int row) override { return row % 10 == 0 ? 48 : 24; }
};

TEST(TableRowsInView, ADrawingIsGivenTheRowsInViewAndAScrollThatMovesThemDrawsAgain) {
  auto table = Table::create("t");
  auto rows = std::make_shared<LongRows>();
  table->setDataSource(rows);
  table->setVisibleHeight(480);
  int redraws = 0;
  auto& app = Application::shared();
  app.onNeedsDisplay([&] { ++redraws; });

  // Everyone but a drawing gets every row.
  EXPECT_EQ(table->node().children.size(), 1000U);
  EXPECT_FALSE(table->node().props.contains("firstRow"));
  table->scrollTo(10);
  EXPECT_EQ(redraws, 0) << "nobody drew the rows in view";

  const auto drawn = [&] {
    const Table::RowsInViewScope scope;
    return table->node();
  };
  struct Case {
    double offset;
    int first;
    std::string top;
    int end;  // the row after the last described
  };
  // Ten rows take 264 points: half a screen above the offset and a screen and a half below it.
  for (const Case& c :
       std::vector<Case>{{0, 0, "0", 27}, {2640, 90, "2376", 127}, {1e9, 972, "25680", 1000}}) {
    table->scrollTo(c.offset);
    const Node node = drawn();
    ASSERT_FALSE(node.children.empty()) << c.offset;
    EXPECT_EQ(node.props.at("firstRow"), std::to_string(c.first)) << c.offset;
    EXPECT_EQ(node.props.at("rowsTop"), c.top) << c.offset;
    EXPECT_EQ(node.children.front().props.at("row"), std::to_string(c.first)) << c.offset;
    EXPECT_EQ(node.children.back().props.at("row"), std::to_string(c.end - 1)) << c.offset;
    EXPECT_EQ(node.props.at("contentHeight"), "26400");
    EXPECT_EQ(node.props.at("rows"), "1000");
  }

  // A scroll that leaves a quarter of a visible height drawn beyond the visible part asks for
  // nothing; one that leaves less asks for a drawing.
  table->scrollTo(0);
  drawn();
  redraws = 0;
  table->scrollTo(100);
  EXPECT_EQ(redraws, 0);
  table->scrollTo(130);
  EXPECT_EQ(redraws, 1);
  drawn();
  table->scrollToEnd();
  EXPECT_EQ(redraws, 2);
  app.onNeedsDisplay(nullptr);
}

}  // namespace
}  // namespace kiv::platform::ui
