// The problem-items windows of the running Kiv_UI, fed by kiv-syncpeer's scenario and driven by
// clicks through the test driver.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/ui/core/workspace.h"
#include "platform/ui/headless/driver.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/uipeertestsupport.h"
#include "testing/syncpeer/uiproblems.h"

namespace kiv::peers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Puts a list of problem items in the scenario file, makes Kiv_UI ask the peer for it, and
// compares windows, requests and recorded actions with what the list should cause. Writing a
// scenario sends nothing to Kiv_UI, so the test follows it with a notification, a menu choice or a
// click. The single test runs the older window first and the newer one after a feature flag
// changes, and its steps build on the state left by earlier ones. The received calls show whether
// an action asked the peer again.
struct ProblemItemsPeer : UiPeer {
  // This initializer may use home because the UiPeer base is constructed before the members of
  // this struct.
  fs::path root = home.home() / "Library/CloudStorage/Kiv-Acme";

  void scenario(const json& items) {
    fs::create_directories(base);
    // Opening the stream truncates the old list, and the temporary closes at the end of the
    // statement, so the new content is written out before the test goes on.
    std::ofstream(cloud::uiProblemItemsFile(base)) << items.dump();
  }
  // The problemItems calls so far, as their two arguments.
  std::vector<std::pair<bool, bool>> problemItemsCalls() {
    std::vector<std::pair<bool, bool>> out;
    for (const auto& args : receivedArgs("problemItems")) {
      // The fallbacks are the opposite of the pair (true, false) that the test looks for, so a
      // call without these arguments cannot pass for the expected one.
      out.emplace_back(args.value("includeDependencyFailures", false), args.value("localOnly", true));
    }
    return out;
  }
  int calls(const std::string& method) { return receivedCount(method); }
};

// The order of the reasons matters, because the newer window sorts a row by the first of them. The
// path lists the folders from the drive's root down and ends with the file's own name.
json item(const std::string& name, std::vector<int> reasons, std::vector<std::string> path, int type = 0) {
  return {{"item",
           {{"id", {{"id", name}, {"itemType", type}, {"fileSystem", 1}}}, {"name", name}, {"path", path}}},
          {"reasons", reasons}};
}

TEST_F(ProblemItemsPeer, SwitchPicksTheWindowWhichListsRetriesAndReloads) {
  // Created up front because the folder link of plan.txt is to reveal it later.
  fs::create_directories(root / "Projects");
  json many = json::array();
  // More than 999 items, so the status text needs a separator: 1234 is shown as 1,234.
  for (int i = 0; i < 1234; ++i) {
    many.push_back(item("f" + std::to_string(i) + ".txt", {19}, {"f.txt"}));
  }
  scenario(many);
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;
  auto showProblemItems = [&] {
    EXPECT_TRUE(driver.click("StatusItem"));
    // The click only starts the menu's opening; its item can be clicked once the menu is in the
    // tree.
    EXPECT_TRUE(kiv::test::waitUntil([&] { return driver.tree()["menus"].size() == 1; }));
    EXPECT_TRUE(driver.click("GearMenuItemProblemItems"));
  };
  // The window's node with the identifier, once `ready` holds for it.
  auto nodeWhen = [&](const std::string& window, const std::string& id, auto ready) {
    // Overwritten on each poll, so a timeout prints and returns the last state seen, which is null
    // if the window or the node was missing. The failure is recorded without ending the test.
    json node;
    EXPECT_TRUE(kiv::test::waitUntil([&] {
      const json shown = shownWindow(driver.tree(), window);
      node = shown.is_null() ? json() : findNode(shown["content"], id);
      // The null check comes first, so `ready` can read properties without testing the node
      // itself.
      return !node.is_null() && ready(node);
    })) << id
        << ": " << node;
    return node;
  };
  auto any = [](const json&) { return true; };

  // The switch is off: the legacy window, counting with the locale's grouping.
  ui("updateFeatureFlips", {{"features", {{"kivRootPath", root.string()}}}});
  ui("problemItemsChanged", {{"count", {{"all", 1234}, {"localOnly", 0}}}});
  showProblemItems();
  const std::string legacy = "ProblemItemsLegacyWindow";
  nodeWhen(legacy, "ProblemItemsLegacyStatus",
           [](const json& n) { return nodeProp(n, "text") == "Error updating 1,234 files"; });
  EXPECT_TRUE(shownWindow(driver.tree(), "ProblemItemsWindow").is_null());
  EXPECT_EQ(shownWindow(driver.tree(), legacy)["title"], "Kiv Problem Items");
  scenario(json::array(
      {item("plan.txt", {26, 7}, {"Projects", "plan.txt"}), item("free.txt", {28}, {"free.txt"})}));
  // Makes the window ask again, now with dependency failures included, so the status goes from
  // 1,234 files to the two just written.
  EXPECT_TRUE(driver.click("ProblemItemsLegacyShowDependencies"));
  nodeWhen(legacy, "ProblemItemsLegacyStatus",
           [](const json& n) { return nodeProp(n, "text") == "Error updating 2 files"; });
  // Rows count from 0, so index 1 is the second item, free.txt.
  EXPECT_EQ(nodeProp(nodeWhen(legacy, "ProblemItemsLegacyName1", any), "text"), "free.txt");
  EXPECT_EQ(nodeProp(nodeWhen(legacy, "ProblemItemsLegacyDetail1", any), "text"), "");
  const auto legacyCalls = problemItemsCalls();
  ASSERT_FALSE(legacyCalls.empty());
  // The pair reads includeDependencyFailures true, localOnly false.
  EXPECT_EQ(legacyCalls.back(), std::make_pair(true, false));

  // Switched on: the newer window, rows split by their first reason.
  ui("updateFeatureFlips",
     {{"features", {{"kivRootPath", root.string()}, {"improveUploadFailureExperienceEnabled", true}}}});
  // The first reason decides the list: 26 puts plan.txt among the uploads, while 0 and 34 put the
  // other two in the other list, giving 1 and 2 rows. The 7 behind the 26 does not move plan.txt
  // or add a row.
  scenario(json::array({item("plan.txt", {26, 7}, {"Projects", "plan.txt"}), item("gone", {0}, {"gone"}),
                        item("odd.txt", {34}, {"..", "odd.txt"})}));
  showProblemItems();
  const std::string newer = "ProblemItemsWindow";
  const auto upload = nodeWhen(newer, "ProblemItemsUploadList", any);
  EXPECT_EQ(nodeProp(upload, "rows"), "1") << upload;
  const auto other = nodeWhen(newer, "ProblemItemsOtherList", any);
  EXPECT_EQ(nodeProp(other, "rows"), "2");
  const auto description = findNode(upload, "ProblemItemsRowDescription");
  EXPECT_EQ(
      nodeProp(description, "text"),
      "Unable to upload this file.\nSuggestion: Make sure the file is not open or in use and try again.");
  // Reason 0 has no text: the other list's first row has no reason line.
  EXPECT_TRUE(findNode(other.value("children", json::array()).at(0), "ProblemItemsRowDescription").is_null());
  EXPECT_TRUE(findNode(other, "ProblemItemsFolderLinkodd.txt").is_null());  // ".." gets no folder link
  EXPECT_EQ(nodeProp(findNode(upload, "ProblemItemsFixItMoreInfoButtonplan.txt"), "title"), "More info");

  // Help opens the reason's article; the folder link reveals the folder, never opens it.
  EXPECT_TRUE(driver.click("ProblemItemsFixItMoreInfoButtonplan.txt"));
  EXPECT_TRUE(driver.click("ProblemItemsFolderLinkplan.txt"));
  std::vector<json> records;
  // Two clicks leave three records, since revealing a folder is followed by an activation. The
  // exact comparison below would also catch an extra one.
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    records = kiv::platform::ui::Workspace::records();
    return records.size() >= 3;
  }));
  std::vector<std::string> seen;
  for (const auto& record : records) {
    // An opened address is under "url" and a revealed folder under "root". An activation has
    // neither, which leaves the trailing space in the expected "activate ".
    seen.push_back(record.value("op", "") + " " + record.value("url", record.value("root", "")));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "openURL https://support.kiv.com/hc/articles/"
                      "360043697614-Miscellaneous-Kiv-Drive-Error-Notifications#lumpermission",
                      "reveal " + (root / "Projects").string(), "activate "}));
  // The help click is counted once.
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    int n = 0;
    const json metrics = control({"dump"}).second["ui"]["metrics"];
    for (const auto& metric : metrics) {
      // The comparison adds 1 or 0, so n ends as the number of matching metrics.
      n += metric.value("metricName", "") == "PROBLEM_ITEM_MORE_INFO_CLICKED";
    }
    return n == 1;
  }));

  // The check box asks again with the blocked items; setting it to the state it has asks nothing.
  EXPECT_TRUE(driver.check("ProblemItemsIncludeBlockedItems", true));
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    const auto all = problemItemsCalls();
    // Testing for an empty list first keeps back() from being called before a request has arrived.
    return !all.empty() && all.back() == std::make_pair(true, false);
  }));
  // Taken before the box is set a second time, so a needless request would show up as one more
  // than this.
  const auto asked = problemItemsCalls().size();
  EXPECT_TRUE(driver.check("ProblemItemsIncludeBlockedItems", true));
  nodeWhen(newer, "ProblemItemsIncludeBlockedItems",
           [](const json& n) { return nodeProp(n, "state") == "on"; });
  EXPECT_EQ(problemItemsCalls().size(), asked);

  // Retry All stays busy until the sync application reports a change.
  EXPECT_TRUE(driver.click("ProblemItemsRetryAllButton"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return calls("retryProblemItems") == 1; }));
  nodeWhen(newer, "ProblemItemsRetryAllButton",
           [](const json& n) { return nodeProp(n, "disabled") == "true"; });
  nodeWhen(newer, "ProblemItemsProgress", any);
  // Emptied before the notification goes out, because Kiv_UI may fetch the list as soon as it
  // hears of the change.
  scenario(json::array());
  ui("problemItemsChanged", {{"count", {{"all", 0}, {"localOnly", 0}}}});
  // The button counts as enabled again when its "disabled" property reads as empty, not as
  // "false".
  nodeWhen(newer, "ProblemItemsRetryAllButton",
           [](const json& n) { return nodeProp(n, "disabled").empty(); });
  nodeWhen(newer, "ProblemItemsNoErrorsLabel", any);

  EXPECT_EQ(control({"quit"}).first, 0);
  // The peer must also end with status 0, so a failure during shutdown fails the test.
  EXPECT_EQ(peer->wait(), 0);
}

}  // namespace
}  // namespace kiv::peers
