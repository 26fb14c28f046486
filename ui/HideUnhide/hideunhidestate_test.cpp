/*
 * Exercises the tree model and its session state on small hand-built trees. The Tree fixture turns
 * a text description into linked nodes; a test then clicks nodes by id, each click runs
 * HideUnhideState::toggle(), and the test reads back the nodes' states, the lists, the counts and
 * the Done flag. Fixture nodes start with equal hidden and starting states, so what the lists hold
 * comes from the clicks made in that test. Other tests call the manager's merge and metric helpers
 * and the views' popup text builders directly, without going through a click.
 */
#include "ui/HideUnhide/hideunhidestate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ui/HideUnhide/hideunhidemanager.h"
#include "ui/HideUnhide/hideunhideviews.h"

namespace kiv::ui {
namespace {

using S = CheckboxTriState;
using Ptr = FolderTreeModel::Ptr;

ItemIdentifier treeItemId(const std::string& id, bool folder) {
  ItemIdentifier identifier;
  identifier.__set_id(id);
  identifier.__set_itemType(folder ? 1 : 0);
  identifier.__set_fileSystem(1);
  return identifier;
}

// A loaded tree: "/" folders and files named by id, each with its state; `spec` maps a folder's id
// ("" for the root) to its children's "id:state" entries, a trailing "/" marking a folder.
struct Tree {
  HideUnhideState state{HideUnhideState::makeRootNode()};
  std::map<std::string, Ptr> nodes;

  // Fills the tree folder by folder from a work list. Ids must be unique in the whole tree, as
  // `nodes` is keyed by them, and an entry needs a colon and a known state word, because the
  // parsed optional is dereferenced without a test. The root keeps the checked state it was made
  // with, whatever its children's states are.
  explicit Tree(const std::map<std::string, std::vector<std::string>>& spec) {
    nodes[""] = state.currentFolderTree;
    std::vector<std::string> folders{""};
    while (!folders.empty()) {
      const std::string folder = folders.back();
      folders.pop_back();
      const auto found = spec.find(folder);
      // A folder without a spec entry stays childless; below the root it still counts as loaded,
      // since isPending was cleared when its node was made.
      if (found == spec.end()) {
        continue;
      }
      std::vector<Ptr> children;
      for (const std::string& entry : found->second) {
        const auto colon = entry.find(':');
        std::string id = entry.substr(0, colon);
        // "A/:checked" splits into "A/" and "checked"; the slash marks a folder and is then
        // dropped, so the node is found as "A".
        const bool isFolder = id.back() == '/';
        if (isFolder) {
          id.pop_back();
        }
        const S s = *checkboxTriState(entry.substr(colon + 1));
        auto node = FolderTreeModel::make(treeItemId(id, isFolder), id + (isFolder ? "" : ".txt"), s,
                                          nodes[folder]->depth + 1, false);
        node->isPending = false;
        node->isExpanded = true;
        // Must be recorded before the folder's turn on the work list, when its depth and its node
        // are looked up through this map.
        nodes[id] = node;
        children.push_back(node);
        if (isFolder) {
          folders.push_back(id);
        }
      }
      nodes[folder]->setChildren(std::move(children));
      nodes[folder]->isPending = false;
    }
  }
  // An unknown id throws from at(), where the map's own operator[] would add a null node.
  FolderTreeModel& operator[](const std::string& id) { return *nodes.at(id); }
  void click(const std::string& id) { state.toggle(*nodes.at(id)); }
  // Keeps the list's order, so a test on the result also pins the order in which the tree was
  // walked.
  static std::vector<std::string> ids(const std::vector<Ptr>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
      out.push_back(item->id.id);
    }
    return out;
  }
};

TEST(HideUnhideState, RawValuesRoundTripAndUnknownTextGivesNothing) {
  for (S s : {S::checked, S::mixed, S::unchecked}) {
    EXPECT_EQ(checkboxTriState(rawValue(s)), s);
  }
  // "on" is the word the views give a checked box, not a raw value of the enum, so it must not
  // parse.
  EXPECT_FALSE(checkboxTriState("on"));
}

TEST(HideUnhideState, UncheckingAFolderHidesItsLoadedSubtreeAndListsOnlyTheFolder) {
  Tree t({{"", {"A/:checked", "f:checked"}},
          {"A", {"a1:checked", "a2:unchecked", "B/:checked"}},
          {"B", {"b1:checked"}}});
  t.click("A");
  for (const char* id : {"A", "a1", "a2", "B", "b1"}) {
    EXPECT_EQ(t[id].hiddenState, S::unchecked) << id;
  }
  // a1, B and b1 change too, but hiding A covers them, so A alone is listed while the count below
  // takes in the changed items beneath it.
  EXPECT_EQ(Tree::ids(t.state.itemsToHide), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(t.state.itemsToUnhide.empty());
  // The folder and its descendants that were shown at the start (a2 was hidden already).
  EXPECT_EQ(t.state.countItemsBeingHidden, 4);
  EXPECT_FALSE(t.state.applyState->shouldDisable);
  // A is hidden and f is still shown, which makes the root mixed.
  EXPECT_EQ(t[""].hiddenState, S::mixed);

  t.click("A");  // checked again: everything below shown, the hidden child listed to unhide
  for (const char* id : {"A", "a1", "a2", "B", "b1"}) {
    EXPECT_EQ(t[id].hiddenState, S::checked) << id;
  }
  // A started as shown and is shown again, so a2 is the one node left whose state differs from its
  // start.
  EXPECT_EQ(Tree::ids(t.state.itemsToUnhide), (std::vector<std::string>{"a2"}));
  EXPECT_TRUE(t.state.itemsToHide.empty());
  EXPECT_EQ(t.state.countItemsBeingUnhidden, 1);
}

TEST(HideUnhideState, AFolderFollowsItsDirectChildren) {
  struct Case {
    S folder;
    std::vector<S> children;
    bool root;
    S expected;
  };
  // A mixed child counts as neither fully shown nor hidden, so mixed next to checked gives mixed.
  // The checked folder over two hidden children appears twice, with and without the root flag,
  // because the results differ.
  const std::vector<Case> cases{
      {S::checked, {S::checked, S::unchecked, S::checked}, false, S::mixed},
      {S::checked, {S::checked, S::checked}, false, S::checked},
      {S::mixed, {S::checked, S::checked}, false, S::checked},
      {S::checked, {S::unchecked, S::unchecked}, false, S::mixed},  // a shown folder stays shown
      {S::checked, {S::unchecked, S::unchecked}, true, S::unchecked},
      {S::unchecked, {S::checked}, false, S::checked},
      {S::unchecked, {S::checked, S::unchecked}, false, S::mixed},
      {S::checked, {S::mixed, S::checked}, false, S::mixed},
      {S::unchecked, {}, false, S::unchecked},  // nothing loaded: unchanged
  };
  for (const Case& c : cases) {
    auto folder = c.root ? HideUnhideState::makeRootNode()
                         : FolderTreeModel::make(treeItemId("F", true), "F", c.folder, 1, false);
    // makeRootNode() takes no state and starts checked, so the case's state is set afterwards. The
    // starting state stays as made, which is why the last check expects checked for a root.
    folder->hiddenState = c.folder;
    std::vector<Ptr> children;
    int n = 0;
    for (S s : c.children) {
      children.push_back(
          FolderTreeModel::make(treeItemId("c" + std::to_string(n++), false), "c", s, 2, false));
    }
    folder->setChildren(children);
    folder->updateHiddenStateBasedOnDirectChildren(false);
    EXPECT_EQ(folder->hiddenState, c.expected) << rawValue(c.folder) << " root " << c.root;
    // The recomputation may move hiddenState only: if the starting state moved with it,
    // displayedStateChanged() would no longer see the change.
    EXPECT_EQ(folder->startingHiddenState, c.root ? S::checked : c.folder);
  }
}

TEST(HideUnhideState, ClickingChildrenOneByOneRunsUpToTheRoot) {
  Tree t({{"", {"A/:checked"}}, {"A", {"a1:checked", "a2:checked"}}});
  // A now has one hidden and one shown child and turns mixed; the root's only child is then mixed,
  // so the root follows.
  t.click("a1");
  EXPECT_EQ(t["A"].hiddenState, S::mixed);
  EXPECT_EQ(t[""].hiddenState, S::mixed);
  t.click("a2");
  EXPECT_EQ(t["A"].hiddenState, S::mixed);  // not hidden itself
  t.click("A");                             // mixed → hidden, with everything below
  EXPECT_EQ(t[""].hiddenState, S::unchecked);
  t.click("a1");
  // a1 is shown and a2 is still hidden, so the hidden folder comes back as mixed, not as fully
  // shown.
  EXPECT_EQ(t["A"].hiddenState, S::mixed);
}

TEST(HideUnhideState, ShowingOneFileInAHiddenFolderMarksTheFolderMixedAndKeepsTheRestHidden) {
  Tree t({{"", {"A/:unchecked", "g:checked"}}, {"A", {"a1:unchecked", "a2:unchecked", "a3:unchecked"}}});
  t.click("a2");
  // Showing a2 makes A shown as well, as mixed. A no longer hides its content as a whole, so a1
  // and a3 have to be listed to hide in their own right.
  EXPECT_EQ(Tree::ids(t.state.itemsToUnhide), (std::vector<std::string>{"a2"}));
  EXPECT_EQ(Tree::ids(t.state.itemsToMarkMixed), (std::vector<std::string>{"A"}));
  // Visited last sibling first.
  EXPECT_EQ(Tree::ids(t.state.itemsToHide), (std::vector<std::string>{"a3", "a1"}));
  // a2 and A both go from hidden to shown, which gives 2. a1 and a3 were hidden at the start, so
  // they are in the hide list yet add nothing to the hidden count.
  EXPECT_EQ(t.state.countItemsBeingUnhidden, 2);
  EXPECT_EQ(t.state.countItemsBeingHidden, 0);
  EXPECT_EQ(t[""].hiddenState, S::mixed);
}

TEST(HideUnhideState, UndoingAnEditLeavesNothingToApply) {
  Tree t({{"", {"A/:checked", "f:checked"}}, {"A", {"a1:checked"}}});
  t.click("f");
  EXPECT_FALSE(t.state.applyState->shouldDisable);
  // The second click returns f to its starting state and the root from mixed to checked, so no
  // node differs from its start.
  t.click("f");
  EXPECT_TRUE(t.state.itemsToHide.empty());
  EXPECT_TRUE(t.state.itemsToUnhide.empty());
  EXPECT_TRUE(t.state.itemsToMarkMixed.empty());
  EXPECT_EQ(t.state.countItemsBeingHidden + t.state.countItemsBeingUnhidden, 0);
  EXPECT_TRUE(t.state.applyState->shouldDisable);
}

TEST(HideUnhideState, SelectAllUncheckedHidesEverythingListingTheTopLevelOnly) {
  Tree t({{"", {"A/:checked", "f:checked"}}, {"A", {"a1:checked", "B/:checked"}}, {"B", {"b1:checked"}}});
  t.click("");
  EXPECT_EQ(t[""].hiddenState, S::unchecked);
  // The root is neither listed nor counted. Its two children stand for the whole tree, and the 5
  // below are A, f, a1, B and b1.
  EXPECT_EQ(Tree::ids(t.state.itemsToHide), (std::vector<std::string>{"f", "A"}));
  EXPECT_EQ(t.state.countItemsBeingHidden, 5);
}

TEST(HideUnhideState, OfflineItemsAreCountedOnceWhenHidden) {
  Tree t({{"", {"A/:checked", "B/:checked"}}, {"A", {"a1:checked"}}, {"B", {"b1:checked"}}});
  // Set after the tree is built, since setChildren() gives a file its folder's mark and would
  // overwrite those of a1 and b1.
  t["A"].isMFO = true;
  t["a1"].isMFO = true;
  t["b1"].isMFO = true;
  t.click("b1");  // an offline file below a shown folder
  EXPECT_EQ(t.state.countMFOItemsBeingHidden, 1);
  // B stays shown as mixed, so b1 still counts by itself. A and a1 together add 1, not 2, to the
  // offline count, while the plain count takes b1, A and a1 and reaches 3.
  t.click("A");  // the offline folder with its offline file: the folder only
  EXPECT_EQ(t.state.countMFOItemsBeingHidden, 2);
  EXPECT_EQ(t.state.countItemsBeingHidden, 3);
}

TEST(HideUnhideState, ChildrenTakeTheirFolderAndFilesItsOfflineMark) {
  auto folder = FolderTreeModel::make(treeItemId("F", true), "F", S::checked, 1, true);
  auto file = FolderTreeModel::make(treeItemId("f", false), "f.txt", S::checked, 2, false);
  auto sub = FolderTreeModel::make(treeItemId("S", true), "S", S::checked, 2, false);
  folder->setChildren({file, sub});
  EXPECT_TRUE(file->isMFO);
  EXPECT_FALSE(sub->isMFO);
  EXPECT_EQ(file->parent(), folder);
}

TEST(HideUnhideState, ExpansionMetricParameters) {
  auto folder = FolderTreeModel::make(treeItemId("F", true), "F", S::checked, 2, false);
  std::vector<Ptr> children;
  for (int i = 0; i < 5; ++i) {
    children.push_back(
        FolderTreeModel::make(treeItemId(std::to_string(i), false), "x", S::checked, 3, false));
  }
  folder->setChildren(children);
  folder->folderFetchRequired = true;
  using P = Metrics::MetricParam;
  // 2460 ms is 2.46 s, given with one decimal as 2.5. There are 5 direct children, and
  // numeric_value matches the folder's depth of 2.
  const auto params = folder->folderExpansionTimeElapsedParams(std::chrono::milliseconds(2460));
  EXPECT_EQ(params, (Metrics::Params{{P::download_time, "2.5"},
                                     {P::sync_item_count, "5"},
                                     {P::msynced_folders_count, "0"},
                                     {P::numeric_value, "2"}}));
}

TEST(HideUnhideState, ARefetchedFolderKeepsTheUsersEditsAndTakesTheRest) {
  Tree t(
      {{"", {"A/:checked"}}, {"A", {"kept:checked", "renamed:checked", "gone:checked", "edited:checked"}}});
  // The click leaves "edited" hidden against a shown start; the other three nodes still match
  // their starting states.
  t.click("edited");
  std::vector<Ptr> fresh;
  for (auto [id, state] : std::vector<std::pair<std::string, S>>{
           {"edited", S::checked}, {"kept", S::unchecked}, {"renamed", S::checked}, {"new", S::checked}}) {
    fresh.push_back(
        FolderTreeModel::make(treeItemId(id, false), id == "renamed" ? "Renamed.txt" : id, state, 2, false));
  }
  // The fresh list sets both membership and order: "new" comes in, "gone" drops out, and "edited"
  // moves from last place to first.
  const auto merged = HideUnhideManager::mergeChildrenLists(t["A"], fresh);
  EXPECT_EQ(Tree::ids(merged), (std::vector<std::string>{"edited", "kept", "renamed", "new"}));
  // The existing node is kept, not the fresh one, so weak pointers to it, such as those a check
  // box's click action captures, can still find it after the merge.
  EXPECT_EQ(merged[0], t.nodes["edited"]);
  EXPECT_EQ(merged[0]->hiddenState, S::unchecked);  // the user's edit stays
  EXPECT_EQ(merged[1]->hiddenState, S::unchecked);  // untouched: the new state
  EXPECT_EQ(merged[2]->name, "Renamed.txt");
  // An empty fresh list empties the folder, so even the edited child is dropped.
  EXPECT_TRUE(HideUnhideManager::mergeChildrenLists(t["A"], {}).empty());
}

TEST(HideUnhideState, ConfirmationTextsFollowTheCounts) {
  HideUnhideState state(HideUnhideState::makeRootNode());
  struct Case {
    int hidden, unhidden, offline;
    std::string title, message;
  };
  const std::string sure = "Are you sure you want to make these changes?";
  const std::string longer = "Note: This action may take a little longer due to the number of items.";
  // 12 and 8 make 20, the lowest total that gets the longer note; 12 and 7 make 19 and keep the
  // question. The offline rows use 1 and 2 to reach the singular and the plural paragraph.
  const std::vector<Case> cases{
      {0, 0, 0, "", sure},
      {0, 1, 0, "Unhide 1 item?", sure},
      {0, 2, 0, "Unhide 2 items?", sure},
      {1, 0, 0, "Hide 1 item?", sure},
      {1, 1, 0, "Hide 1 item & unhide 1 item?", sure},
      {1, 4, 0, "Hide 1 item & unhide 4 items?", sure},
      {3, 0, 0, "Hide 3 items?", sure},
      {3, 1, 0, "Hide 3 items & unhide 1 item?", sure},
      {5, 7, 0, "Hide 5 items & unhide 7 items?", sure},
      {12, 8, 0, "Hide 12 items & unhide 8 items?", longer},
      {12, 7, 0, "Hide 12 items & unhide 7 items?", sure},
      {1, 0, 1, "Hide 1 item?",
       sure + "\n\nAn item you chose to hide is currently marked for offline access. If you hide it, it will "
              "continue to be available offline despite being hidden."},
      {2, 0, 2, "Hide 2 items?",
       sure +
           "\n\nSome items you chose to hide are currently marked for offline access. If you hide them, they "
           "will continue to be available offline despite being hidden."},
  };
  for (const Case& c : cases) {
    // The counts are written straight into the state, without a loaded tree, because the text
    // builders read nothing else from it.
    state.countItemsBeingHidden = c.hidden;
    state.countItemsBeingUnhidden = c.unhidden;
    state.countMFOItemsBeingHidden = c.offline;
    EXPECT_EQ(buildApplyChangesPopupTitle(state), c.title) << c.hidden << "/" << c.unhidden;
    EXPECT_EQ(buildApplyChangesPopupMessage(state), c.message) << c.hidden << "/" << c.unhidden;
  }
}

TEST(HideUnhideState, ActionMetricParameters) {
  using P = Metrics::MetricParam;
  // The names cover the extension rule: "Report.PDF" gives "pdf" in lower case, "README" has no
  // dot and gives no parameter, and "F.d" belongs to a folder, so its dot is ignored.
  auto file = FolderTreeModel::make(treeItemId("f", false), "Report.PDF", S::unchecked, 3, false);
  auto bare = FolderTreeModel::make(treeItemId("g", false), "README", S::unchecked, 1, false);
  auto folder = FolderTreeModel::make(treeItemId("F", true), "F.d", S::unchecked, 2, false);
  EXPECT_EQ(HideUnhideManager::hideUnhideActionParams(*file, "hide_from_preferences"),
            (Metrics::Params{{P::user_response, "hide_from_preferences"},
                             {P::numeric_value, "3"},
                             {P::itemType, "file"},
                             {P::itemExtension, "pdf"}}));
  EXPECT_EQ(HideUnhideManager::hideUnhideActionParams(*bare, "x").count(P::itemExtension), 0u);
  EXPECT_EQ(HideUnhideManager::hideUnhideActionParams(*folder, "x").at(P::itemType), "folder");
  EXPECT_EQ(HideUnhideManager::hideUnhideActionParams(*folder, "x").count(P::itemExtension), 0u);
}

}  // namespace
}  // namespace kiv::ui
