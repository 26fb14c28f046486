// The search view's results acting on their items, against the stand-in sync application over a
// real socket: a double-click or Return opens through the local path (or the web app for an item
// hidden from Finder), and the context menu follows the row and unhides it.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/ui/core/menu.h"
#include "platform/ui/core/workspace.h"
#include "ui/Search/itemtestsupport.h"
#include "ui/Search/searchviewcontroller.h"

namespace kiv::ui {
namespace {

namespace kpui = kiv::platform::ui;
using test::itemInfo;

// Row 0 is a visible file and row 1 a hidden one, so a test picks the way an item opens by picking
// its row. No search is run: the results are put straight into the view.
struct SearchViewItems : ::testing::Test {
  test::ItemHarness h;
  FeatureFlags features;
  std::shared_ptr<SearchViewController> view;

  void SetUp() override {
    SearchViewController::Environment e;
    e.performRequest = h.link().performRequest;
    e.hasLink = [] { return true; };
    // Work for the main thread goes to the harness, so a test calls drainMain before it checks
    // what that work did.
    e.main = [this](SearchViewController::Task task) { h.onMain(std::move(task)); };
    // Scheduled tasks are dropped and the returned cancel function is empty, so nothing in these
    // tests depends on a delay.
    e.schedule = [](std::chrono::milliseconds, bool, SearchViewController::Task) { return [] {}; };
    e.sendMetric = [](Metrics::MetricName) {};
    e.announce = [](const std::string&, int) {};
    e.hideWindow = [] {};
    e.rootFolderName = [] { return std::optional<std::string>("Kiv Drive"); };
    e.searchShortcutDisabled = [] { return false; };
    e.itemLink = h.link();
    // Read through the fixture at each call, so a test may still change `features` after SetUp has
    // made the view.
    e.features = [this] { return features; };
    view = SearchViewController::create(std::move(e));
    view->viewDidLoad();
    view->viewDidAppear();
    h.drainMain();
    view->searchResults = std::vector<ItemInfo>{itemInfo("a", 0, "a.txt", 0), itemInfo("h", 0, "h.txt", 2)};
    view->activeResults = KivResults::search;
    view->searchResultsTableView->reloadData();
  }
};

TEST_F(SearchViewItems, DoubleClickAndReturnOpenLocallyOrOnTheWeb) {
  const auto path = h.driveRoot / "a.txt";
  std::ofstream(path) << "a";
  view->searchResultsTableView->doubleClick(0);
  const auto id = h.lastRequestId("sysPath");
  // The id is needed to answer the request and again in the expected calls, so the test stops here
  // if no path was asked for.
  ASSERT_GT(id, 0);
  h.answer(id, SysPathResponse{path.string(), 0});
  h.drainMain();
  EXPECT_EQ(kpui::Workspace::records().back()["path"], path.string());
  EXPECT_EQ(h.metrics().back().params.at("track"), "0");

  view->searchResultsTableView->selectRow(1);
  EXPECT_TRUE(view->doCommand(kpui::TextField::Command::insertNewline));
  view->searchResultsTableView->doubleClick(1);
  view->openShortcut();
  // Return, the double-click and the shortcut on the hidden row each give one showInWebApp. The
  // only sysPath is still the one from row 0.
  EXPECT_EQ(h.calls({"showInWebApp", "sysPath"}),
            (std::vector<std::string>{"sysPath " + std::to_string(id), "showInWebApp h \"h.txt\"",
                                      "showInWebApp h \"h.txt\"", "showInWebApp h \"h.txt\""}));
  view->searchResultsTableView->doubleClick(2);  // beyond the results: nothing
  EXPECT_EQ(h.calls({"showInWebApp", "sysPath"}).size(), 4u);
}

TEST_F(SearchViewItems, TheContextMenuFollowsTheRowAndUnhidesIt) {
  features.isHideUnhideEnabled = true;
  const auto menu = view->searchResultsContextMenu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(view->searchResultsTableView->menu(), menu);
  view->searchResultsTableView->contextClick(1);
  EXPECT_TRUE(menu->findItem("OpenContextMenuItem")->hidden);
  const auto unhide = menu->findItem("UnhideItemContextMenuItem");
  EXPECT_FALSE(unhide->hidden);
  EXPECT_EQ(unhide->title, "Unhide File");
  unhide->action();
  h.drainMain();
  // The item has no folders on its path, so it is written alone, with nothing to hide or mark as
  // mixed.
  EXPECT_EQ(h.calls({"writeHiddenStatesSyncNoMetrics"}),
            std::vector<std::string>{"writeHiddenStatesSyncNoMetrics hide=[] mixed=[] unhide=[h]"});
  // The row changes in the view's own results, without a new search, and the next context click
  // builds on that state.
  EXPECT_EQ(view->searchResults->at(1).hiddenState, 0);
  view->searchResultsTableView->contextClick(1);
  EXPECT_FALSE(menu->findItem("OpenContextMenuItem")->hidden);
  EXPECT_TRUE(unhide->hidden);
}

}  // namespace
}  // namespace kiv::ui
