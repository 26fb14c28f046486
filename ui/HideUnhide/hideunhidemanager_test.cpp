/*
 * Drives the manager through a real headless window and checks what the views show, what is
 * written and when the window closes. The fixture replaces the manager's environment with lambdas
 * that record requests and writes, so a test decides when an answer arrives and whether a write
 * succeeds. Tests click controls by identifier, answer alerts by button index and read the window
 * back as JSON or walk the manager's tree. Requests pile up across visits within one test, and
 * their index is how a test picks which one to answer, even after its window has closed.
 */
#include "ui/HideUnhide/hideunhidemanager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/core/alert.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"

namespace kiv::ui {
namespace {

namespace kpui = kiv::platform::ui;
using S = CheckboxTriState;

// Item type 1 is what FolderTreeModel::isFolder tests for, so the flag decides whether the node
// counts as a folder.
ItemIdentifier managerItemId(const std::string& id, bool folder) {
  ItemIdentifier identifier;
  identifier.__set_id(id);
  identifier.__set_itemType(folder ? 1 : 0);
  identifier.__set_fileSystem(1);
  return identifier;
}

// The tests use hidden state 0 for an item that is shown and 2 for a hidden one. Only the length
// of pathIds matters here, so its entries stay blank: one ancestor gives a node of depth 2.
ItemInfo info(const std::string& id, bool folder, const std::string& name, int hiddenState,
              int ancestors = 0) {
  ItemInfo item;
  item.__set_id(managerItemId(id, folder));
  item.__set_name(name);
  item.__set_hiddenState(hiddenState);
  item.__set_pathIds(std::vector<ItemIdentifier>(static_cast<std::size_t>(ancestors)));
  return item;
}

// The manager over a real headless window, with the requests and writes kept by the test.
struct HideUnhideManagerTest : ::testing::Test {
  std::vector<std::shared_ptr<FolderChildrenRequest>> requests;
  std::vector<std::vector<std::vector<ItemIdentifier>>> writes;
  bool enabled = true;
  bool writeSucceeds = true;
  std::shared_ptr<HideUnhideManager> manager;

  void SetUp() override {
    HideUnhideManager::Environment environment;
    environment.isEnabled = [this] { return enabled; };
    // Ids start at 1 while the tests index requests from 0, so the request at index 0 has id 1.
    // Every request must carry the same wait.
    environment.performRequest = [this](std::shared_ptr<AsyncRequest> request, double wait) {
      EXPECT_EQ(wait, 1140);
      requests.push_back(std::dynamic_pointer_cast<FolderChildrenRequest>(request));
      return std::optional<std::int32_t>(static_cast<std::int32_t>(requests.size()));
    };
    // Kept in the order hide, mixed, unhide, which the tests read back as indexes 0, 1 and 2 of a
    // write.
    environment.writeHiddenStates = [this](const auto& hide, const auto& mixed, const auto& unhide) {
      writes.push_back({hide, mixed, unhide});
      return writeSucceeds;
    };
    manager = std::make_shared<HideUnhideManager>(environment);
  }
  void TearDown() override {
    // The application object is shared by all tests in the process, so alerts left open by a test
    // that stopped early are dismissed here before its window is closed.
    for (const auto& alert : kpui::Application::shared().alertWindows()) {
      kpui::Application::shared().dismissAlertWindow(*alert);
    }
    if (auto window = manager->window()) {
      window->close();
    }
  }

  // Queues a stop behind the work already posted to the main loop and runs the loop until it gets
  // there, so callbacks run without the test blocking.
  static void drain() {
    auto& loop = kpui::Application::shared().mainLoop();
    loop.perform([&loop] { loop.stop(); });
    loop.run();
  }
  // Answers request n as the sync application would, from the request manager's queue.
  void answer(std::size_t n, const std::vector<ItemInfo>& results, std::int32_t code = 0) {
    uiipc::FolderChildrenResults answer;
    answer.__set_code(static_cast<uiipc::FolderChildrenReturnCode::type>(code));
    answer.__set_results(results);
    answer.__set_folderFetchRequired(false);
    // An index with no request throws from at() instead of reading past the end. The manager hands
    // the answer to the main thread, so the tree changes only once the loop is drained.
    requests.at(n)->handleResponse(AsyncResponse(answer));
    drain();
  }
  // Searches the current visit's tree, root included, and gives null when the id is absent.
  // Collapsed folders are searched too, since this reads the model and not the views.
  FolderTreeModel::Ptr node(const std::string& id) {
    std::vector<FolderTreeModel::Ptr> stack{manager->state()->currentFolderTree};
    while (!stack.empty()) {
      auto n = stack.back();
      stack.pop_back();
      if (n->id.id == id) {
        return n;
      }
      stack.insert(stack.end(), n->children().begin(), n->children().end());
    }
    return nullptr;
  }
  nlohmann::json content() { return manager->window()->toJson()["content"]; }
  // Depth-first search of the window's JSON. An absent view gives a null value, which tests check
  // with is_null() to prove that something is not on screen.
  static nlohmann::json find(const nlohmann::json& n, const std::string& id) {
    if (n.value("id", "") == id) {
      return n;
    }
    for (const auto& child : n.value("children", nlohmann::json::array())) {
      if (auto found = find(child, id); !found.is_null()) {
        return found;
      }
    }
    return nullptr;
  }
  // A failed assertion here leaves only this helper, not the calling test. Draining lets work
  // posted by the click finish before the next check.
  void click(const std::string& id) {
    ASSERT_TRUE(kpui::Application::shared().click(id)) << id;
    drain();
  }
  kpui::Alert* sheet() { return kpui::Application::shared().addressedAlert(); }

  void openWithRoot() {
    // The root request's index depends on how many requests earlier visits made, so it is taken
    // before opening.
    const std::size_t before = requests.size();
    manager->showHideUnhideSettings();
    ASSERT_TRUE(manager->window());
    ASSERT_EQ(requests.size(), before + 1);
    // Gives a shown folder A, a shown file f and a hidden file h, the starting point most tests
    // rely on.
    answer(before, {info("A", true, "Docs", 0), info("f", false, "a.txt", 0), info("h", false, "b.txt", 2)});
  }
};

TEST_F(HideUnhideManagerTest, SwitchedOffShowsNothing) {
  enabled = false;
  manager->showHideUnhideSettings();
  EXPECT_FALSE(manager->window());
  EXPECT_TRUE(requests.empty());
}

TEST_F(HideUnhideManagerTest, OpensOnTheRootAndAppliesTheChangesOnceConfirmed) {
  manager->showHideUnhideSettings();
  ASSERT_TRUE(manager->window());
  EXPECT_EQ(manager->window()->identifier(), "HideUnhideWindow");
  EXPECT_FALSE(find(content(), "HideUnhideRootSpinner").is_null());
  manager->showHideUnhideSettings();  // a second show only brings it forward
  EXPECT_EQ(requests.size(), 1u);
  // Records that could not be shown or written back are left out.
  answer(0, {info("A", true, "Docs", 0), info("f", false, "a.txt", 0), info("h", false, "b.txt", 2),
             info("x", false, "odd", 7), info("", false, "no id.txt", 0), info("bad", false, "\xff.txt", 0)});
  // Six records go in and four remain: the empty id and the name that is not valid UTF-8 drop out.
  // The unknown hidden state 7 is kept and treated as shown.
  EXPECT_EQ(manager->state()->currentFolderTree->children().size(), 4u);
  EXPECT_EQ(find(content(), "HideUnhideCheckbox_h")["props"]["state"], "off");
  EXPECT_EQ(find(content(), "HideUnhideCheckbox_x")["props"]["state"], "on");
  // h is off while the other three are on, so the root's joint state is mixed.
  EXPECT_EQ(find(content(), "HideUnhideSelectAllCheckbox")["props"]["value"], "mixed");
  EXPECT_EQ(find(content(), "HideUnhideDoneButton")["props"]["disabled"], "true");
  // While the user is in another application the boxes are drawn unfilled.
  EXPECT_EQ(find(content(), "HideUnhideCheckbox_f")["props"]["filled"], "true");
  kpui::Application::shared().setActive(false);
  EXPECT_EQ(find(content(), "HideUnhideCheckbox_f")["props"]["filled"], "false");
  kpui::Application::shared().activate(true);
  EXPECT_EQ(find(content(), "HideUnhideCheckbox_f")["props"]["filled"], "true");

  // One item goes from shown to hidden and the other from hidden to shown, giving the counts 1 and
  // 1 in the alert's text.
  click("HideUnhideCheckbox_f");
  click("HideUnhideCheckbox_h");
  // An enabled button has no disabled property at all, so its absence is checked and not a value
  // of false.
  EXPECT_FALSE(find(content(), "HideUnhideDoneButton")["props"].contains("disabled"));
  click("HideUnhideDoneButton");
  ASSERT_TRUE(sheet());
  EXPECT_EQ(sheet()->messageText, "Hide 1 item & unhide 1 item?");
  EXPECT_EQ(sheet()->toJson()["sheetOf"], "HideUnhideWindow");
  ASSERT_TRUE(kpui::Application::shared().answerAlert(1));  // Cancel: nothing happens
  EXPECT_TRUE(writes.empty());
  EXPECT_TRUE(manager->window()->isVisible());
  click("HideUnhideDoneButton");
  // Button 0 confirms, which writes the changes and closes the window.
  ASSERT_TRUE(kpui::Application::shared().answerAlert(0));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0][0], (std::vector<ItemIdentifier>{managerItemId("f", false)}));
  EXPECT_TRUE(writes[0][1].empty());
  EXPECT_EQ(writes[0][2], (std::vector<ItemIdentifier>{managerItemId("h", false)}));
  EXPECT_FALSE(manager->window());
  EXPECT_EQ(manager->folderFetchAttemptedCount(), 0);  // reported and reset at the close
}

TEST_F(HideUnhideManagerTest, AFailedWriteKeepsTheWindowAndTheChoices) {
  openWithRoot();
  click("HideUnhideCheckbox_f");
  writeSucceeds = false;
  click("HideUnhideDoneButton");
  ASSERT_TRUE(kpui::Application::shared().answerAlert(0));
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_TRUE(manager->window());
  // Confirming closed the first sheet, so the one found now is the failure message.
  ASSERT_TRUE(sheet());
  EXPECT_EQ(sheet()->accessibilityId, "HideUnhideApplyFailedPopup");
  ASSERT_TRUE(kpui::Application::shared().answerAlert(0));
  EXPECT_EQ(node("f")->hiddenState, S::unchecked);
  writeSucceeds = true;  // tried again, it goes through
  click("HideUnhideDoneButton");
  ASSERT_TRUE(kpui::Application::shared().answerAlert(0));
  EXPECT_EQ(writes.size(), 2u);
  EXPECT_FALSE(manager->window());
}

TEST_F(HideUnhideManagerTest, CancelAndTheCloseButtonAskBeforeDroppingChanges) {
  openWithRoot();
  click("HideUnhideCheckbox_f");
  click("HideUnhideCancelButton");
  ASSERT_TRUE(sheet());
  EXPECT_EQ(sheet()->accessibilityId, "HideUnhideDiscardChangesPopup");
  ASSERT_TRUE(kpui::Application::shared().answerAlert(1));
  EXPECT_TRUE(manager->window());
  EXPECT_EQ(node("f")->hiddenState, S::unchecked);
  // The title bar's close button goes through windowShouldClose, so it must raise the same
  // question as Cancel.
  ASSERT_TRUE(kpui::Application::shared().click("window.close.HideUnhideWindow"));
  drain();
  ASSERT_TRUE(sheet());
  // Button 0 discards: the window closes and nothing is written.
  ASSERT_TRUE(kpui::Application::shared().answerAlert(0));
  EXPECT_FALSE(manager->window());
  EXPECT_TRUE(writes.empty());

  // Without changes it closes at once; the next visit starts afresh.
  openWithRoot();
  ASSERT_TRUE(node("f"));
  EXPECT_EQ(node("f")->hiddenState, S::checked);
  click("HideUnhideCancelButton");
  EXPECT_FALSE(manager->window());
}

TEST_F(HideUnhideManagerTest, FoldersExpandCollapseAndKeepEditsWhenAnAnswerFails) {
  openWithRoot();
  click("HideUnhideItemDropdownButton_A");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(find(content(), "HideUnhideFolderSpinner_A").is_null());
  answer(1, {info("a1", false, "one.txt", 0, 1), info("B", true, "Sub", 0, 1)});
  // The root is depth 0 and A is depth 1, so A's children are at depth 2.
  EXPECT_EQ(node("a1")->depth, 2);
  EXPECT_FALSE(find(content(), "HideUnhideCheckbox_a1").is_null());
  click("HideUnhideCheckbox_a1");
  // a1 is now unchecked and B still checked, so their folder turns mixed.
  EXPECT_EQ(node("A")->hiddenState, S::mixed);

  // Collapsed and expanded again: asked again; an error answer keeps the children and the edit.
  click("HideUnhideItemDropdownButton_A");
  EXPECT_TRUE(find(content(), "HideUnhideCheckbox_a1").is_null());
  click("HideUnhideItemDropdownButton_A");
  ASSERT_EQ(requests.size(), 3u);
  // Any nonzero code would do as a failure. The empty result list must not be read as an empty
  // folder, which would drop a1 and its pending change.
  answer(2, {}, 5);
  EXPECT_FALSE(node("A")->isPending);
  ASSERT_TRUE(node("a1"));
  EXPECT_EQ(node("a1")->hiddenState, S::unchecked);
  // Only a1 counts. A went from checked to mixed, which marks it mixed but adds to neither count.
  EXPECT_EQ(manager->state()->countItemsBeingHidden, 1);

  // An empty folder hides its expansion button.
  click("HideUnhideItemDropdownButton_B");
  answer(3, {});
  EXPECT_EQ(find(content(), "HideUnhideItemDropdownButton_B")["props"]["hidden"], "true");
  // The list's direct children are still the root's three records, A, f and h.
  EXPECT_EQ(find(content(), "HideUnhideItemsList")["children"].size(), 3u);
}

TEST_F(HideUnhideManagerTest, AnswersOfAnEarlierVisitAreDropped) {
  openWithRoot();
  click("HideUnhideItemDropdownButton_A");
  click("HideUnhideCancelButton");
  ASSERT_FALSE(manager->window());
  manager->showHideUnhideSettings();
  // Index 0 is the first visit's root, 1 is its folder A and 2 is the new visit's root.
  ASSERT_EQ(requests.size(), 3u);
  answer(0, {info("old", false, "old.txt", 0)});  // the first visit's root answer
  answer(1, {info("a1", false, "one.txt", 0, 1)});
  // Had either late answer been applied, the new root would have stopped pending or gained
  // children.
  EXPECT_TRUE(manager->state()->currentFolderTree->isPending);
  EXPECT_TRUE(manager->state()->currentFolderTree->children().empty());
  // A successful empty answer ends the pending state and leaves nothing to select.
  answer(2, {});
  EXPECT_EQ(find(content(), "HideUnhideNoItemsLabel")["props"]["text"], "No items");
  EXPECT_EQ(find(content(), "HideUnhideSelectAllCheckbox")["props"]["disabled"], "true");
}

}  // namespace
}  // namespace kiv::ui
