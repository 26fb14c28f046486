// The item context menus: which entries show for an item's hidden state and the feature switches,
// and what choosing one does.
#include "ui/Search/itemcontextmenu.h"

#include <gtest/gtest.h>

#include "ui/Search/itemtestsupport.h"

namespace kiv::ui {
namespace {

using test::itemInfo;

// The arguments are four bare booleans, so their order matters: hide/unhide, ask, summarize,
// share.
FeatureFlags switches(bool hideUnhide, bool ax, bool summarize, bool usm) {
  FeatureFlags f;
  f.isHideUnhideEnabled = hideUnhide;
  f.isLaunchAxInWebEnabled = ax;
  f.isLaunchSummarizeInWebEnabled = summarize;
  f.isUsmEnabled = usm;
  return f;
}

// A results menu whose host answers from `rows`, `clicked` and `features`. The host's callbacks
// read these through `this` at each call, so a test can change them after the menu is made. Member
// order matters: `actions` needs the harness, and the menu's initializer dereferences `actions`,
// so both must be declared before it.
struct ResultsMenu : ::testing::Test {
  test::ItemHarness h;
  std::shared_ptr<ItemActionsController> actions =
      std::make_shared<ItemActionsController>(h.link(), [] { return 0; });
  std::map<int, ItemInfo> rows;
  int clicked = 0;
  FeatureFlags features;
  std::vector<std::string> unhidden;
  SearchResultsContextMenu menu{
      ResultsMenuHost{[this](int row) -> std::optional<ItemInfo> {
                        // A row missing from the map stands for one without an item, such as the
                        // more-results row.
                        auto it = rows.find(row);
                        return it == rows.end() ? std::nullopt : std::optional(it->second);
                      },
                      [this] { return clicked; }, [this] { return features; },
                      [this](const ItemInfo& item, ItemPointOfView pov, ItemReason reason) {
                        // Writes one line per unhide, for example "b context_menu search", so that
                        // the item and both metric tags are checked together.
                        unhidden.push_back(item.id.id + " " + std::string(Metrics::text(pov)) + " " +
                                           std::string(Metrics::text(reason)));
                      }},
      *actions};

  // The identifiers of the entries that show.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const auto& item : menu.menu()->items()) {
      if (!item->hidden) {
        out.push_back(item->accessibilityId);
      }
    }
    return out;
  }
  std::string unhideTitle() { return menu.menu()->findItem("UnhideItemContextMenuItem")->title; }
  // Runs the entry's action directly, whether or not the entry is hidden.
  void choose(const std::string& id) { menu.menu()->findItem(id)->action(); }
};

// The expected lists follow the menu's own order, in which Unhide and Share come after Copy Shared
// Link and the two AI entries come last.
TEST_F(ResultsMenu, EntriesFollowTheHiddenStateAndTheFourSwitches) {
  const std::string open = "OpenContextMenuItem", reveal = "RevealInFinderContextMenuItem",
                    view = "ViewOnKivContextMenuItem", copy = "CopySharedLinkContextMenuItem",
                    unhide = "UnhideItemContextMenuItem", share = "ShareContextMenuItem",
                    ask = "AskKivAIContextMenuItem", summarize = "SummarizeWithKivAIContextMenuItem";
  struct Case {
    std::string name;
    ItemInfo item;
    FeatureFlags features;
    std::vector<std::string> shown;
    std::string unhideTitle;
  };
  // The order of the cases matters. The package at the end expects "Unhide Folder" only because
  // the case before it is a folder; put after a file, it would find "Unhide File". The title is
  // expected even where the Unhide entry does not show, since the update sets it from the item's
  // type alone.
  const std::vector<Case> cases{
      {"hidden file, all on",
       itemInfo("a", 0, "a.txt", 2),
       switches(true, true, true, true),
       {view, copy, unhide, share, ask, summarize},
       "Unhide File"},
      {"mixed folder, hide/unhide on",
       itemInfo("b", 1, "B", 1),
       switches(true, false, false, false),
       {open, reveal, view, copy, unhide},
       "Unhide Folder"},
      {"unhidden file, all on",
       itemInfo("c", 0, "c.txt", 0),
       switches(true, true, true, true),
       {open, reveal, view, copy, share, ask, summarize},
       "Unhide File"},
      {"hidden folder, hide/unhide off",
       itemInfo("d", 1, "D", 2),
       switches(false, true, false, false),
       {view, copy, ask},
       "Unhide Folder"},
      {"before the features arrive",
       itemInfo("e", 0, "e.txt", 1),
       FeatureFlags{},
       {open, reveal, view, copy},
       "Unhide File"},
      {"no state: unhidden",
       itemInfo("f", 1, "F"),
       switches(true, false, true, true),
       {open, reveal, view, copy, share, summarize},
       "Unhide Folder"},
      // A package keeps the title the entry had (the folder's, just before).
      {"hidden package",
       itemInfo("g", 3, "G.key", 2),
       switches(true, false, false, false),
       {view, copy, unhide},
       "Unhide Folder"},
  };
  // One menu serves all the cases, so an update has to show entries again as well as hide them:
  // Open is hidden by the first case and must be back for the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only row 3 exists, while `clicked` stays 0. Preparing the menu goes by the row it is given,
    // not by the clicked one.
    rows = {{3, c.item}};
    features = c.features;
    menu.updateContextMenuForItem(3);
    EXPECT_EQ(shown(), c.shown);
    EXPECT_EQ(unhideTitle(), c.unhideTitle);
  }
}

TEST_F(ResultsMenu, ARowWithoutItemLeavesTheMenuAndItsEntriesDoNothing) {
  features = switches(true, true, true, true);
  rows = {{0, itemInfo("a", 0, "a.txt", 2)}};
  // Prepares the menu for a hidden file first, so that it differs from a new menu and an unwanted
  // change by the next update would show.
  menu.updateContextMenuForItem(0);
  const auto before = shown();
  menu.updateContextMenuForItem(20);  // the more-results row
  EXPECT_EQ(shown(), before);
  clicked = 20;
  // Goes through the hidden entries too, so each callback meets the missing item.
  for (const auto& item : menu.menu()->items()) {
    item->action();
  }
  // Runs any work left for the main thread first, so that a request started there would be seen by
  // the checks below.
  h.drainMain();
  EXPECT_TRUE(
      h.calls({"sysPath", "showInWebApp", "copySharedLink", "launchShareDialog", "openAXCenter"}).empty());
  EXPECT_TRUE(unhidden.empty());
}

// The menu is never prepared here: the entries must find their item through `clicked` alone. Row 0
// holds another item, so an entry that used the wrong row would name "a" instead of "b".
TEST_F(ResultsMenu, ChoosingAnEntryActsOnTheClickedRowsItem) {
  rows = {{0, itemInfo("a", 0, "a.txt", 0)}, {1, itemInfo("b", 1, "B", 2)}};
  clicked = 1;
  for (const std::string id :
       {"OpenContextMenuItem", "ViewOnKivContextMenuItem", "CopySharedLinkContextMenuItem",
        "ShareContextMenuItem", "AskKivAIContextMenuItem", "SummarizeWithKivAIContextMenuItem",
        "UnhideItemContextMenuItem"}) {
    choose(id);
  }
  const auto calls =
      h.calls({"sysPath", "showInWebApp", "copySharedLink", "launchShareDialog", "openAXCenter"});
  // Seven entries are chosen, but unhiding goes to the host, which leaves six calls to the sync
  // application. The first four are checked by their text, the last two only by their number.
  ASSERT_EQ(calls.size(), 6u);
  // A test of the beginning only: rfind with position 0 can match nowhere else. The rest of the
  // record is left out of the comparison.
  EXPECT_EQ(calls[0].rfind("sysPath ", 0), 0u);
  EXPECT_EQ(calls[1], "showInWebApp b \"B\"");
  EXPECT_EQ(calls[2], "copySharedLink b \"B\"");
  EXPECT_EQ(calls[3], "launchShareDialog b");
  EXPECT_EQ(unhidden, std::vector<std::string>{"b context_menu search"});
  for (const auto& m : h.metrics()) {
    EXPECT_EQ(m.params.at("fq_rm"), "context_menu");
    EXPECT_EQ(m.params.at("metric_tags_reason"), "search");
  }
}

// Records what the recents menu asks of the actions.
struct RecordingActions : ItemActions {
  std::vector<std::string> calls;
  // Gives lines such as "open r context_menu recents": the action, the item's id, then the two
  // tags the menu passed.
  void note(const char* what, const ItemInfo& item, ItemPointOfView pov, ItemReason reason) {
    calls.push_back(std::string(what) + " " + item.id.id + " " + std::string(Metrics::text(pov)) + " " +
                    std::string(Metrics::text(reason)));
  }
  void openItem(const ItemInfo& i, ItemPointOfView p, ItemReason r) override { note("open", i, p, r); }
  void revealItemInFinder(const ItemInfo& i, ItemPointOfView p, ItemReason r) override {
    note("reveal", i, p, r);
  }
  void viewItemOnKiv(const ItemInfo& i, ItemPointOfView p, ItemReason r) override { note("view", i, p, r); }
  void share(const ItemInfo& i, ItemPointOfView p, ItemReason r) override { note("share", i, p, r); }
  void copyItemSharedLink(const ItemInfo& i, ItemPointOfView p, ItemReason r) override {
    note("copy", i, p, r);
  }
};

// The item is hidden (state 2), for which the results menu would drop Open and Reveal in Finder;
// the recents menu must still offer both.
TEST(RecentsMenu, OffersEveryActionWhateverTheHiddenStateAndShareOnlyWithItsSwitch) {
  auto actions = std::make_shared<RecordingActions>();
  const ItemContextMenuView view{itemInfo("r", 0, "r.txt", 2), ItemReason::recents, actions};
  for (const bool usm : {false, true}) {
    SCOPED_TRACE(usm);
    // The same recorder serves both rounds, so the first round's calls must go before the second
    // is compared.
    actions->calls.clear();
    const auto body = view.body(usm);
    std::vector<std::string> ids;
    for (const auto& button : body.children) {
      ids.push_back(button.accessibilityId);
      // Clicking while collecting the ids ties each button to its action: the two lists must agree
      // in order.
      button.actions.at("click")();
    }
    std::vector<std::string> expected{"OpenContextMenuItem", "RevealInFinderContextMenuItem",
                                      "ViewOnKivContextMenuItem", "CopySharedLinkContextMenuItem"};
    std::vector<std::string> called{"open r context_menu recents", "reveal r context_menu recents",
                                    "view r context_menu recents", "copy r context_menu recents"};
    if (usm) {
      // Index 3 puts Share after Open, Reveal and View and before Copy Shared Link, both in the
      // ids and in the calls.
      expected.insert(expected.begin() + 3, "ShareContextMenuItem");
      called.insert(called.begin() + 3, "share r context_menu recents");
    }
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(actions->calls, called);
    EXPECT_EQ(body.children.front().props.at("title"), "Open");
  }
}

}  // namespace
}  // namespace kiv::ui
