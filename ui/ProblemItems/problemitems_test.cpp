// Both problem-items windows against a sync application on a real socket, in a temporary HOME.
#include "ui/ProblemItems/problemitems.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/foundation/uti.h"
#include "platform/ui/core/window.h"
#include "platform/ui/core/workspace.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/IPC/uitosyncclient.h"
#include "ui/Model/appcontexttestsupport.h"

namespace kiv::ui {
namespace {

namespace fs = std::filesystem;
namespace kpui = kiv::platform::ui;
using nlohmann::json;

// Builds an item as the sync application would send it. The name doubles as the id, so names must
// differ where a test tells items apart by id. An `itemType` of 1 makes the item a folder, and the
// default 0 leaves it a file. The `__set_` calls matter because they also mark the optional fields
// as present, and the legacy `cell()` reads `__isset.id` before it looks at the type.
uiipc::ProblemItem problem(const std::string& name, std::vector<std::int32_t> reasons,
                           std::optional<std::vector<std::string>> path, std::int32_t itemType = 0) {
  uiipc::ProblemItem item;
  item.__set_item({});
  item.item.__set_name(name);
  kiv::ItemIdentifier id;
  id.__set_id(name);
  id.__set_itemType(itemType);
  id.__set_fileSystem(1);
  item.item.__set_id(id);
  // No path leaves the field unset, as for an item whose place is not known. The tests use this to
  // get rows without a folder link.
  if (path) {
    item.item.__set_path(*path);
  }
  // Tests give reasons as plain numbers, so they can be compared directly with the keys of the
  // controllers' reason tables. The order is kept, because the first reason decides the list and
  // the text of a row.
  std::vector<uiipc::ProblemItemReason::type> typed;
  for (auto reason : reasons) {
    typed.push_back(static_cast<uiipc::ProblemItemReason::type>(reason));
  }
  item.__set_reasons(typed);
  return item;
}

std::vector<std::string> names(const std::vector<ProblemItemsTableItem>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    out.push_back(row.name);
  }
  return out;
}

// The order of the members is the order of setup: the home directory exists before the socket path
// in it, and the fake application is constructed on that path before the connection to it.
// Destruction runs the other way round, so the home directory goes last.
struct ProblemItemsFixture : ::testing::Test {
  kiv::test::ScopedHome home;
  std::string socket = (home.home() / "sync").string();
  test::FakeSyncApp sync{socket};
  std::shared_ptr<UIToSyncConnection> connection = std::make_shared<UIToSyncConnection>(socket);
  // Cleared by a test to take the connection away halfway through. `source` reads it whenever it
  // is called and the controllers ask for their client anew, so the change takes effect without
  // building a new controller.
  bool linked = true;
  ProblemItemsClientSource source = [this] { return linked ? connection : nullptr; };
  std::shared_ptr<test::FakeAppContext> delegate = std::make_shared<test::FakeAppContext>();
  // The folder name carries a prefix on purpose: the row of an item at the top level is expected
  // to show "Acme", not "Kiv-Acme".
  fs::path root = home.home() / "Library/CloudStorage/Kiv-Acme";

  ProblemItemsFixture() {
    fs::create_directories(root / "Projects/2024");
    std::ofstream(root / "Projects/2024/plan.txt") << "x";
    delegate->kivFolderPath = root.string();
  }
  // The shared controllers live in process-wide pointers and would otherwise carry over into the
  // next test. Some hold `source`, which captures this fixture. The destructor body runs before
  // the members are destroyed, so the controllers are let go while the connection and the fake
  // application still exist.
  ~ProblemItemsFixture() override {
    ProblemItemsController::shared().reset();
    ProblemItemsLegacyController::shared().reset();
  }

  // Returns the matching requests in the order they were recorded. `rfind` at position 0 is a
  // "starts with" test, so the prefix "problemItems" does not pick up "retryProblemItems". Nothing
  // is consumed: a later call sees the earlier requests again, which is why some tests compare
  // only the total or the tail.
  std::vector<std::string> requests(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : sync.handler().requests()) {
      if (r.rfind(prefix, 0) == 0) {
        out.push_back(r);
      }
    }
    return out;
  }
  // The workspace's records since the last call.
  std::vector<json> workspace() {
    // The records belong to the process, not to this fixture, and `seen_` starts at 0. The first
    // call may therefore return entries from before the test, so tests that count records call
    // this once and drop the result.
    auto all = kpui::Workspace::records();
    // The `min` keeps the start iterator inside the vector if the log has become shorter than it
    // was at the last call.
    std::vector<json> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())),
                            all.end());
    seen_ = all.size();
    return fresh;
  }
  // Clicks a control as the user would, through a freshly built tree. The result is false if the
  // node is missing or has no click action; a disabled button is built without one, so false also
  // means "cannot be pressed". The tree is held in a local because the node pointer points into it
  // while the action runs.
  static bool press(const std::shared_ptr<kpui::Window>& window, const std::string& id) {
    const kpui::Node content = window->content();
    const kpui::Node* node = content.find(id);
    if (!node || !node->actions.count("click")) {
      return false;
    }
    node->actions.at("click")();
    return true;
  }

 private:
  std::size_t seen_ = 0;
};

TEST_F(ProblemItemsFixture, RowsSplitByFirstReasonWithTextsLinksAndSafeFolders) {
  // The first reason alone picks the list. plan.txt {26, 7} is an upload error because of 26,
  // while unknown.txt {34, 26} lands among the others because of 34, although 26 by itself would
  // make it an upload error. noreason.txt has nothing to decide by and appears in neither list.
  sync.handler().setProblemItems({
      problem("plan.txt", {26, 7}, std::vector<std::string>{"Projects", "2024", "plan.txt"}),
      problem("none.txt", {0}, std::vector<std::string>{"none.txt"}),
      problem("noreason.txt", {}, std::vector<std::string>{"noreason.txt"}),
      problem("unknown.txt", {34, 26}, std::nullopt),
      problem("Docs", {75}, std::vector<std::string>{"Docs"}, 1),
      problem("escape.txt", {7}, std::vector<std::string>{"..", "escape.txt"}),
      problem("slash.txt", {7}, std::vector<std::string>{"a/b", "slash.txt"}),
  });
  auto controller = ProblemItemsController::create(delegate, source);
  controller->showWindow();
  ASSERT_TRUE(controller->window()->isVisible());
  EXPECT_EQ(controller->window()->title(), "Kiv Drive");
  const auto state = controller->getProblemItemsState();
  EXPECT_EQ(names(state->uploadErrorsData),
            (std::vector<std::string>{"plan.txt", "escape.txt", "slash.txt"}));
  EXPECT_EQ(names(state->otherErrorsData), (std::vector<std::string>{"none.txt", "unknown.txt", "Docs"}));
  EXPECT_FALSE(state->showLabelNoErrors());
  EXPECT_TRUE(state->showTableOtherErrors());

  const auto& plan = state->uploadErrorsData[0];
  // The text and link come from reason 26, the first of {26, 7}; the second reason adds nothing to
  // the row.
  EXPECT_EQ(plan.description, controller->itemStatusReasons().at(26).standard.desc);
  EXPECT_EQ(plan.moreInfoURL, controller->itemStatusReasons().at(26).standard.url);
  EXPECT_EQ(plan.parentPath, (root / "Projects/2024").string());
  EXPECT_EQ(plan.parentName, "2024");
  EXPECT_EQ(plan.icon, (ProblemItemIcon{{}, std::string("public.plain-text")}));
  EXPECT_EQ(plan.buttonType, ProblemItemsTableItem::ButtonType::moreinfo);
  // Row ids must differ even between rows of the same list.
  EXPECT_NE(plan.id, state->uploadErrorsData[1].id);
  // Names that would lead out of the drive's folders get no folder link.
  for (const auto& row : {state->uploadErrorsData[1], state->uploadErrorsData[2]}) {
    EXPECT_FALSE(row.parentPath || row.parentName) << row.name;
    EXPECT_TRUE(row.description) << row.name;
  }
  // A reason without a text: a row without text or link; no path: no folder link.
  const auto& none = state->otherErrorsData[0];
  EXPECT_FALSE(none.description || none.moreInfoURL);
  // none.txt has a path of one component, so its parent is the drive's root itself.
  EXPECT_EQ(none.parentPath, root.string());
  EXPECT_EQ(none.parentName, "Acme");  // the root's name without its prefix
  EXPECT_FALSE(state->otherErrorsData[1].parentPath);
  EXPECT_EQ(state->otherErrorsData[2].icon, (ProblemItemIcon{"NSFolder", std::nullopt}));

  // The window shows both lists with a button per row named after it.
  const auto tree = controller->window()->content();
  ASSERT_TRUE(tree.find("ProblemItemsUploadList"));
  // Three rows in each list out of seven items: the one without a reason gets no row in the window
  // either.
  EXPECT_EQ(tree.find("ProblemItemsUploadList")->children.size(), 3u);
  EXPECT_EQ(tree.find("ProblemItemsOtherList")->children.size(), 3u);
  EXPECT_EQ(tree.find("ProblemItemsFixItMoreInfoButtonplan.txt")->props.at("title"), "More info");
  EXPECT_FALSE(tree.find("ProblemItemsNoErrorsLabel"));
  EXPECT_FALSE(tree.find("ProblemItemsFolderLinkescape.txt"));
}

TEST_F(ProblemItemsFixture, CheckBoxRetryAndChangeReportsDriveTheWindowThroughItsViews) {
  auto controller = ProblemItemsController::create(delegate, source);
  // The facade is not handed a controller, so this one is put in the shared slot by hand for the
  // change reports further down to reach it.
  ProblemItemsController::shared() = controller;
  controller->showWindow();
  const auto window = controller->window();
  const auto state = controller->getProblemItemsState();
  ASSERT_TRUE(window->content().find("ProblemItemsNoErrorsLabel"));

  sync.handler().setProblemItems({problem("a.txt", {19}, std::vector<std::string>{"a.txt"})});
  // The handler is looked up anew for the second press below, so that press acts on the state the
  // first one left behind.
  ASSERT_TRUE(press(window, "ProblemItemsIncludeBlockedItems"));
  EXPECT_TRUE(state->includeBlockedItemsState);
  EXPECT_EQ(window->content().find("ProblemItemsIncludeBlockedItems")->props.at("state"), "on");
  ASSERT_TRUE(press(window, "ProblemItemsIncludeBlockedItems"));
  // One fetch for opening the window and one per press. The first number is the state of the check
  // box, giving 0, 1, 0.
  EXPECT_EQ(requests("problemItems"),
            (std::vector<std::string>{"problemItems 0 0", "problemItems 1 0", "problemItems 0 0"}));
  EXPECT_EQ(names(state->uploadErrorsData), std::vector<std::string>{"a.txt"});

  // Retry All: busy until the sync application reports a change.
  ASSERT_TRUE(press(window, "ProblemItemsRetryAllButton"));
  // The request need not have been recorded when the click returns, so the test polls for it
  // before it checks the busy state.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return requests("retryProblemItems").size() == 1; }));
  EXPECT_FALSE(state->retryAllButtonEnabled());
  EXPECT_TRUE(window->content().find("ProblemItemsProgress"));
  EXPECT_FALSE(press(window, "ProblemItemsRetryAllButton"));  // disabled
  controller->showWindow();
  EXPECT_FALSE(state->retryAllButtonEnabled());  // showing again does not end it
  // The list is emptied while the retry is pending, so the "no errors" label at the end proves
  // that the change report fetched again and did not just stop the progress indicator.
  sync.handler().setProblemItems({});
  ProblemItemsFacade::ProblemItemsChanged(delegate.get());  // the switch is off: not this window's report
  EXPECT_FALSE(state->retryAllButtonEnabled());
  // The facade reads the switch from the context at the time of the call, so flipping it here is
  // enough to route the next report to this window.
  delegate->features.isImproveUploadFailureExperienceEnabled = true;
  ProblemItemsFacade::ProblemItemsChanged(delegate.get());
  EXPECT_TRUE(state->retryAllButtonEnabled());
  EXPECT_FALSE(window->content().find("ProblemItemsProgress"));
  EXPECT_TRUE(state->showLabelNoErrors());

  // Nothing to send with: back to idle at once.
  linked = false;
  ASSERT_TRUE(press(window, "ProblemItemsRetryAllButton"));
  EXPECT_TRUE(state->retryAllButtonEnabled());
  EXPECT_FALSE(state->progressIndicatorVisible());
  // Still the single request of the first retry; the attempt without a connection sent nothing.
  EXPECT_EQ(requests("retryProblemItems").size(), 1u);
}

TEST_F(ProblemItemsFixture, FailedFetchKeepsTheRowsAndSaysSo) {
  sync.handler().setProblemItems({problem("a.txt", {19}, std::vector<std::string>{"a.txt"})});
  auto controller = ProblemItemsController::create(delegate, source);
  controller->showWindow();
  const auto state = controller->getProblemItemsState();
  // From here the fetch fails although a list is set. A failure must not look like an empty
  // answer, so the old row stays, the "no errors" label stays away and an error label appears in
  // its place.
  sync.handler().failProblemItems = true;
  controller->reload();
  EXPECT_EQ(names(state->uploadErrorsData), std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(state->showLabelNoErrors());
  const auto tree = controller->window()->content();
  EXPECT_FALSE(tree.find("ProblemItemsNoErrorsLabel"));
  ASSERT_TRUE(tree.find("ProblemItemsLoadError"));
  // One good answer clears the error. As that answer is empty, the "no errors" label may now show.
  sync.handler().failProblemItems = false;
  sync.handler().setProblemItems({});
  controller->reload();
  EXPECT_FALSE(controller->window()->content().find("ProblemItemsLoadError"));
  EXPECT_TRUE(state->showLabelNoErrors());
}

TEST_F(ProblemItemsFixture, RevealStaysInTheDriveAndHelpOpensOnlyAValidLink) {
  auto controller = ProblemItemsController::create(delegate, source);
  const fs::path outside = home.home() / "outside";
  fs::create_directories(outside);
  // The link lies inside the drive but leads out of it. Comparing path prefixes alone would accept
  // it, so this case passes only if links are resolved before the check.
  fs::create_symlink(outside, root / "link");
  const std::string folder = (root / "Projects/2024").string();
  // `path` and `filename` are the arguments as a row would supply them. `revealedRoot` is the
  // folder expected to open, and a null `selected` means that it opens with nothing selected.
  struct Case {
    const char* what;
    std::optional<std::string> path, filename;
    std::string revealedRoot;
    json selected;
  };
  // There are two steps of falling back. If the folder is good but the file is missing or its name
  // is "..", the folder opens without a selection. If the folder is missing, absent or outside the
  // drive, the root opens instead. "Projects/../.." begins with the root's path but ends one level
  // above it, so it counts as outside.
  const Case cases[] = {
      {"file there", folder, "plan.txt", folder, (root / "Projects/2024/plan.txt").string()},
      {"file gone", folder, "gone.txt", folder, nullptr},
      {"name that climbs", folder, "..", folder, nullptr},
      {"folder gone", (root / "Gone").string(), "x", root.string(), nullptr},
      {"no path", std::nullopt, "x", root.string(), nullptr},
      {"outside the drive", outside.string(), std::nullopt, root.string(), nullptr},
      {"link out of the drive", (root / "link").string(), std::nullopt, root.string(), nullptr},
      {"dot-dot out of the drive", (root / "Projects/../..").string(), std::nullopt, root.string(), nullptr},
  };
  // Drops what has been recorded so far, so that the count of two below covers one call.
  workspace();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    controller->openFolderInFinder(c.path, c.filename);
    const auto records = workspace();
    // A reveal leaves two records in this order: the folder being shown, then one that names
    // Finder.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["op"], "reveal");
    EXPECT_EQ(records[0]["root"], c.revealedRoot);
    EXPECT_EQ(records[0]["selected"], c.selected);
    EXPECT_EQ(records[1]["bundleId"], "com.apple.finder");
  }

  ProblemItemsTableItem row;
  // No link, an empty one and text that is no URL must all be ignored without a record. The check
  // after the loop covers the three together.
  for (const std::optional<std::string>& url : {std::optional<std::string>(), std::optional<std::string>(""),
                                                std::optional<std::string>("not a url")}) {
    row.moreInfoURL = url;
    controller->clickedMoreInfoButton(row);
  }
  EXPECT_TRUE(workspace().empty());
  // The fragment after "#" has to reach the browser unchanged, since it is part of the link.
  row.moreInfoURL = "https://help.test/hc/x#a";
  controller->clickedMoreInfoButton(row);
  const auto records = workspace();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["url"], "https://help.test/hc/x#a");
}

TEST(ProblemItemIcons, FoldersFileTypesAndTheCautionImage) {
  // The extension is matched without regard to case, so "Report.PDF" is a PDF. A name without a
  // dot is looked up as a whole, in lower case. A trailing dot or an empty name leaves nothing to
  // look up and gives the caution image. The folder flag wins over the name, so "Folder.pdf" still
  // gets the folder image.
  const struct {
    std::string name;
    bool folder;
    ProblemItemIcon icon;
  } cases[] = {
      {"Report.PDF", false, {{}, std::string("com.adobe.pdf")}},
      {"README", false, {{}, kp::uti::typeForExtension("readme")}},  // the whole name
      {"ends.", false, {"NSCaution", std::nullopt}},
      {"", false, {"NSCaution", std::nullopt}},
      {"Folder.pdf", true, {"NSFolder", std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProblemItemsController::getIcon(c.name, c.folder), c.icon) << c.name;
  }
  EXPECT_TRUE(ProblemItemsController::isUploadReason(78));
  EXPECT_FALSE(ProblemItemsController::isUploadReason(0));
  // A missing reason is not an upload reason, so such an item cannot slip into the upload list.
  EXPECT_FALSE(ProblemItemsController::isUploadReason(std::nullopt));
}

// ---- The legacy window

TEST_F(ProblemItemsFixture, SwitchChoosesTheWindowAtEveryCall) {
  // The facade creates the controller itself and is not given the fixture's `source`. This test
  // therefore looks only at which window exists, not at its rows.
  ProblemItemsFacade::ShowProblemItemsWindow(delegate);
  ASSERT_TRUE(ProblemItemsLegacyController::shared());
  EXPECT_FALSE(ProblemItemsController::shared());
  EXPECT_TRUE(ProblemItemsLegacyController::shared()->window()->isVisible());
  EXPECT_EQ(ProblemItemsLegacyController::shared()->window()->title(), "Kiv Problem Items");
  // With the switch off, a change report must not bring the newer controller into being.
  ProblemItemsFacade::ProblemItemsChanged(delegate.get());
  EXPECT_FALSE(ProblemItemsController::shared());

  delegate->features.isImproveUploadFailureExperienceEnabled = true;
  ProblemItemsFacade::ShowProblemItemsWindow(delegate);
  ASSERT_TRUE(ProblemItemsController::shared());
  EXPECT_TRUE(ProblemItemsController::shared()->window()->isVisible());
  EXPECT_EQ(ProblemItemsController::shared()->window()->identifier(), "ProblemItemsWindow");
  // Turning the switch on does not discard the legacy controller; both exist side by side from
  // here.
  EXPECT_EQ(ProblemItemsLegacyController::shared()->window()->identifier(), "ProblemItemsLegacyWindow");
}

TEST_F(ProblemItemsFixture, LegacyStatusCellsCheckBoxAndRetry) {
  auto controller = ProblemItemsLegacyController::create(delegate, source);
  controller->showWindow();
  EXPECT_EQ(controller->status(), "No errors when updating");
  // The rows are identical because only their number matters here. Each case below sends the first
  // n of them.
  std::vector<uiipc::ProblemItem> many(1234, problem("x", {19}, std::nullopt));
  // One file has its own sentence, two take the plural, and 1234 shows the grouping separator,
  // which as a comma depends on an English locale.
  const struct {
    std::size_t n;
    std::string status;
  } statuses[] = {
      {1, "Error updating 1 file"}, {2, "Error updating 2 files"}, {1234, "Error updating 1,234 files"}};
  for (const auto& s : statuses) {
    sync.handler().setProblemItems({many.begin(), many.begin() + static_cast<std::ptrdiff_t>(s.n)});
    controller->problemItemsChanged();
    EXPECT_EQ(controller->status(), s.status);
    EXPECT_EQ(controller->numberOfRows(), static_cast<int>(s.n));
  }

  // One row per branch of `cell()`: a reason with text, a reason the table lacks, no reason at
  // all, and a folder.
  sync.handler().setProblemItems({
      problem("plan.txt", {26, 7}, std::vector<std::string>{"Projects", "2024", "plan.txt"}),
      problem("free.txt", {28}, std::nullopt),
      problem("blank", {}, std::nullopt),
      problem("Folder", {31}, std::nullopt, 1),
  });
  ASSERT_TRUE(press(controller->window(), "ProblemItemsLegacyShowDependencies"));
  EXPECT_TRUE(controller->showDependencies());
  ASSERT_TRUE(press(controller->window(), "ProblemItemsLegacyShowDependencies"));
  const auto asked = requests("problemItems");
  // Guards the `end() - 2` below. Only the last two requests are compared, because opening the
  // window and the status loop have already fetched several times.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(asked.end() - 2, asked.end()),
            (std::vector<std::string>{"problemItems 1 0", "problemItems 0 0"}));

  const auto plan = controller->cell(0);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->name, "plan.txt");
  EXPECT_EQ(plan->toolTip, "Projects/2024/plan.txt");
  EXPECT_EQ(
      plan->detail,
      "You do not have sufficient permissions to upload this file.\nSuggestion: Contact the folder owner and "
      "request upload permissions.");
  EXPECT_EQ(plan->helpURL, controller->itemStatusReasons().at(26).standard.url);
  // Reasons the older table lacks blank the text only.
  const auto free = controller->cell(1);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->name, "free.txt");
  EXPECT_TRUE(free->detail.empty());
  EXPECT_FALSE(free->helpURL);
  // An item without a reason has no cell, yet it still counts as a row, which is why its view
  // further down exists but is empty.
  EXPECT_FALSE(controller->cell(2));
  EXPECT_EQ(controller->cell(3)->icon, (ProblemItemIcon{"NSFolder", std::nullopt}));
  const auto tree = controller->window()->content();
  EXPECT_EQ(tree.find("ProblemItemsLegacyName1")->props.at("text"), "free.txt");
  EXPECT_TRUE(tree.find("ProblemItemsLegacyRow2")->children.empty());

  // Help opens the row's link; a row without one opens nothing.
  workspace();
  // The press itself succeeds because the button has a click action even without a link; the link
  // is checked only when the click is handled.
  ASSERT_TRUE(press(controller->window(), "ProblemItemsLegacyHelp1"));
  EXPECT_TRUE(workspace().empty());
  ASSERT_TRUE(press(controller->window(), "ProblemItemsLegacyHelp0"));
  EXPECT_EQ(workspace().at(0)["url"], *plan->helpURL);

  // Retry All: busy until the change report; a failed fetch keeps the rows and says so.
  ASSERT_TRUE(press(controller->window(), "ProblemItemsLegacyRetryAll"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return requests("retryProblemItems").size() == 1; }));
  EXPECT_TRUE(controller->progressAnimating());
  EXPECT_FALSE(press(controller->window(), "ProblemItemsLegacyRetryAll"));
  // The fetch that follows the report fails, but the report still ends the busy state, so a
  // failure cannot leave the button disabled.
  sync.handler().failProblemItems = true;
  controller->problemItemsChanged();
  EXPECT_FALSE(controller->progressAnimating());
  EXPECT_TRUE(controller->retryAllEnabled());
  EXPECT_EQ(controller->numberOfRows(), 4);
  EXPECT_EQ(controller->status(), "The problem items could not be loaded. The list may be out of date.");
  linked = false;
  // Called directly, with no connection to send through. No report would follow, so the controller
  // has to return to idle before the call ends.
  controller->retryAll();
  EXPECT_TRUE(controller->retryAllEnabled());
  EXPECT_FALSE(controller->progressAnimating());
}

}  // namespace
}  // namespace kiv::ui
