/*
 * Builds the node trees of the recents list, the path label and the item cell, and compares their
 * identifiers, texts, colours and actions with what a user should meet. The list tests share a
 * fixture in which one data object feeds the view, while opens and metrics come back through
 * callbacks that the fixture records. A body is a snapshot, so after a change to the data or the
 * selection a test builds it again before looking at its rows. The path and cell tests need no
 * fixture.
 */
#include "ui/Recents/recentsview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/Views/kivitemcellview.h"
#include "ui/Views/pathview.h"

namespace kiv::ui {
namespace {

namespace kpui = kiv::platform::ui;

// The __set_ calls also raise the __isset flags of optional Thrift fields, which a plain
// assignment would leave down. With type 0 and file system 1, the id a gives the name a.txt and
// the tag a|0|1 that the tests look for.
uiipc::RecentItemInfo listItem(const std::string& id, bool shareable) {
  uiipc::RecentItemInfo recent;
  ItemInfo item;
  ItemIdentifier identifier;
  identifier.__set_id(id);
  identifier.__set_itemType(0);
  identifier.__set_fileSystem(1);
  item.__set_id(identifier);
  item.__set_name(id + ".txt");
  item.__set_path({"Work", "Plans"});
  recent.__set_item(item);
  recent.__set_shareable(shareable);
  return recent;
}

// A list over three items, without a link (no thumbnails asked), recording opens and metrics.
struct ListFixture {
  double now = 0;
  // This clock and the callbacks below capture this, so the fixture must stay where it was built:
  // a copy would go on using the members of the first one.
  std::shared_ptr<RecentsData> data = std::make_shared<RecentsData>([this] { return now; });
  std::vector<std::string> opened;
  int selectedMetrics = 0;
  std::shared_ptr<ThumbnailManager> thumbnails;
  std::optional<std::string> root;  // the drive's folder as the list's owner shows it
  std::shared_ptr<RecentsView> view;

  ListFixture() {
    ThumbnailManager::Environment environment;
    environment.now = [] { return std::chrono::system_clock::time_point{}; };
    environment.hasLink = [] { return false; };
    environment.send = [](std::shared_ptr<AsyncRequest>, double) { return std::optional<std::int32_t>(); };
    // Main-thread tasks run at once in the caller, so the tests need no event loop and no waiting.
    environment.main = [](ThumbnailManager::Task task) { task(); };
    environment.metric = [](Metrics::MetricName, const Metrics::Params&) {};
    thumbnails = std::make_shared<ThumbnailManager>(environment);
    RecentsItemActions actions;
    actions.openItem = [this](const ItemInfo& item) { opened.push_back(item.name); };
    // The root comes through a callback, not as a value, so a test can set it after the view
    // exists and find it in the next body.
    view = RecentsView::create(
        data, actions, thumbnails, [this] { return root; },
        [this](Metrics::MetricName name) {
          // The comparison adds 1 for the selection metric and 0 for another name.
          selectedMetrics += name == Metrics::MetricName::recentItemSelected;
        });
  }
  void load() {
    data->setRecents(std::vector{listItem("a", true), listItem("b", false), listItem("c", true)});
  }
  // Returns pointers into list.children, good only until that list is assigned to or destroyed.
  // The prefix test at position 0 passes over the header and the loading rows.
  std::vector<const kpui::Node*> rows(const kpui::Node& list) {
    std::vector<const kpui::Node*> out;
    for (const auto& child : list.children) {
      if (child.accessibilityId.rfind("RecentItem.", 0) == 0) {
        out.push_back(&child);
      }
    }
    return out;
  }
};

TEST(RecentsView, LoadingRowsThenRowsWithNamePathAndHint) {
  ListFixture f;
  auto list = f.view->body();
  EXPECT_EQ(list.accessibilityId, "RecentsList");
  EXPECT_EQ(list.children.at(0).accessibilityId, "RecentlyAccessedHeader");
  EXPECT_EQ(list.children.at(0).props.at("text"), "Recently accessed");
  EXPECT_EQ(list.children.size(), 6u);  // header and five loading rows
  // Loading rows count from 0, so index 4 is the fifth.
  EXPECT_NE(list.find("RecentsSkeletonItem.4"), nullptr);

  f.load();
  list = f.view->body();
  auto rows = f.rows(list);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->accessibilityId, "RecentItem.a|0|1");
  EXPECT_EQ(rows[0]->find("RecentItemName")->props.at("text"), "a.txt");
  EXPECT_EQ(rows[0]->find("RecentItemPath")->props.at("text"), "Work > Plans");
  // The drive's folder leads the path once the list's owner knows it.
  f.root = "Drive";
  // Kept in a variable of its own because rows still points into list and is read again below.
  const kpui::Node withRoot = f.view->body();
  EXPECT_EQ(f.rows(withRoot)[0]->find("RecentItemPath")->props.at("text"), "Drive > Work > Plans");
  EXPECT_NE(rows[0]->find("ItemIcon"), nullptr);
  // A shareable row keeps the hint's room but shows it only when selected; others have none.
  EXPECT_EQ(rows[0]->find("CopySharedLinkShortcutHint")->props.at("opacity"), "0");
  EXPECT_EQ(rows[1]->find("CopySharedLinkShortcutHint"), nullptr);

  rows[2]->actions.at("click")();
  list = f.view->body();
  // The assignment above replaced the nodes the old pointers named, so they are collected again
  // before use.
  rows = f.rows(list);
  EXPECT_EQ(rows[2]->find("CopySharedLinkShortcutHint")->props.at("opacity"), "1");
  EXPECT_EQ(rows[2]->props.at("selected"), "true");
  EXPECT_EQ(list.props.at("selection"), "c|0|1");
  // Row b is not the selected one, which shows that the open follows the row that was
  // double-clicked.
  rows[1]->actions.at("doubleClick")();
  EXPECT_EQ(f.opened, std::vector<std::string>{"b.txt"});
}

TEST(RecentsView, SelectionFocusScrollAndMetric) {
  ListFixture f;
  f.load();
  EXPECT_FALSE(f.view->focused());
  // The first item: the list takes the focus and keeps its header in view.
  f.data->setSelectedId(listItem("a", true).item.id);
  EXPECT_TRUE(f.view->focused());
  EXPECT_EQ(f.view->scrollTarget(), "header");
  // A later item scrolls to its row.
  f.view->setSelectionTag("c|0|1");
  EXPECT_EQ(f.view->scrollTarget(), "c|0|1");
  EXPECT_FALSE(f.view->scrollAnimated());
  // Selecting a counted once and c once; the repeat must leave the total at 2.
  f.view->setSelectionTag("c|0|1");  // no change: measured once
  EXPECT_EQ(f.selectedMetrics, 2);
  // Losing the focus clears the selection; clearing sends nothing.
  f.view->setFocused(false);
  EXPECT_FALSE(f.data->selectedId());
  EXPECT_EQ(f.view->scrollTarget(), "header");
  EXPECT_EQ(f.selectedMetrics, 2);
  // A tag that matches no loaded item must leave the selection empty.
  f.view->setSelectionTag(std::string("nothing|0|1"));
  EXPECT_FALSE(f.data->selectedId());
}

TEST(PathView, RootNameInFrontAndJoined) {
  const struct {
    std::vector<std::string> path;
    std::optional<std::string> root;
    const char* text;
  } cases[] = {
      {{"A", "B"}, "R", "R > A > B"},
      {{"A", "B"}, std::nullopt, "A > B"},
      {{}, "R", "R"},
      {{}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ItemInfo item;
    item.__set_path(c.path);
    auto view = PathView::make(item, c.root);
    ASSERT_TRUE(view);
    const auto label = view->body();
    EXPECT_EQ(label.accessibilityId, "RecentItemPath");
    EXPECT_EQ(label.props.at("text"), c.text);
    EXPECT_EQ(label.props.at("truncationMode"), "middle");
    EXPECT_EQ(label.props.at("color"), "secondaryLabelColor");
  }
  // Here the path was never set, unlike the empty path in the table, so no view is made even
  // though a root is given.
  EXPECT_FALSE(PathView::make(ItemInfo(), std::string("R")));
}

TEST(KivItemCellView, SelectedRowsTakeTheSelectionColourAndGiveItBack) {
  auto cell = KivItemCellView::fromPrototype();
  cell.awakeFromNib();
  cell.itemNameLabel->text = "a.txt";
  for (auto style :
       {KivItemCellView::BackgroundStyle::emphasized, KivItemCellView::BackgroundStyle::lowered}) {
    cell.setBackgroundStyle(style);
    EXPECT_EQ(cell.itemNameLabel->textColor, KivItemCellView::kSelectionColor);
    EXPECT_EQ(cell.parentFolderNameLabel->textColor, KivItemCellView::kSelectionColor);
    // Going back to normal must restore a different colour to each label, not one shared default.
    cell.setBackgroundStyle(KivItemCellView::BackgroundStyle::normal);
    EXPECT_EQ(cell.itemNameLabel->textColor, "labelColor");
    EXPECT_EQ(cell.parentFolderNameLabel->textColor, "secondaryLabelColor");
  }
  const auto node = cell.view();
  EXPECT_EQ(node.accessibilityId, "ItemCell");
  EXPECT_EQ(node.find("ItemCellName")->props.at("color"), "labelColor");
  EXPECT_EQ(node.find("ItemCellHiddenIcon"), nullptr);
}

}  // namespace
}  // namespace kiv::ui
