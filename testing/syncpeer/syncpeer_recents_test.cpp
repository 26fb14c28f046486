// The search window's recent items, thumbnails and preview in the real Kiv_UI, answered by
// kiv-syncpeer from its cloud folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ui/headless/driver.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/uipeertestsupport.h"

namespace kiv::peers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The nodes of a driver tree with the identifier, or whose identifier starts with it when
// `prefix`.
void collectNodes(const json& node, const std::string& id, bool prefix, std::vector<json>& out) {
  if (node.is_object()) {
    const std::string own = node.value("id", "");
    if (prefix ? own.rfind(id, 0) == 0 : own == id) {
      out.push_back(node);
    }
  }
  if (node.is_object() || node.is_array()) {
    for (const auto& child : node) {
      collectNodes(child, id, prefix, out);
    }
  }
}

// The search window with the cloud's recent files: four batches make the list, a second showing
// within the minute asks nothing, each row's thumbnail is asked once, and a result with neither
// size nor people shows them as unknown in the preview.
constexpr std::int64_t kFirstChange = 1'700'000'000;

TEST_F(UiPeer, SearchWindowShowsRecentItemsThumbnailsAndPreview) {
  for (int i = 0; i < 23; ++i) {
    const fs::path file = base / "cloud" / "Docs" / ("file-" + std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "contents " << i;
    // Changed at 1,700,000,000 + i seconds since 1970.
    fs::last_write_time(file, std::chrono::file_clock::from_sys(
                                  std::chrono::sys_seconds(std::chrono::seconds(kFirstChange + i))));
  }
  kiv::test::ScopedEnv zone("TZ", "UTC");
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;
  auto ui = [&](const std::string& method, const std::string& args = "{}") {
    UiPeer::ui(method, json::parse(args));
  };
  auto nodes = [&](const std::string& id, bool prefix = false) {
    std::vector<json> out;
    collectNodes(driver.tree()["windows"], id, prefix, out);
    return out;
  };
  auto calls = [&](const std::string& method) { return receivedCount(method); };
  auto searchShown = [&] { return !nodes("SearchView").empty(); };
  // The search below is answered by the test alone.
  ASSERT_EQ(control({"hold-ui-search"}).first, 0);
  ui("engineReady");
  ui("loginStatus", R"({"loginStatus": 0})");
  ui("onlineStatus", R"({"onlineStatus": 0})");
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return driver.click("StatusItem") && kiv::test::waitUntil(searchShown); }));

  // The twenty newest files, newest first, in four batches of five.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return nodes("RecentItem.", true).size() == 20; }))
      << driver.tree().dump() << peer->transcript();
  const auto names = nodes("RecentItemName");
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names.front()["props"]["text"], "file-22.txt");
  EXPECT_EQ(names.back()["props"]["text"], "file-3.txt");
  EXPECT_EQ(nodes("RecentItemPath").front()["props"]["text"], "Docs");
  EXPECT_TRUE(nodes("CopySharedLinkShortcutHint").empty());  // no sharing claimed
  EXPECT_EQ(calls("recents"), 1);

  // Each row's picture arrives once; drawing again asks nothing more.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return nodes("ItemThumbnail").size() == 20; }))
      << driver.tree().dump();
  EXPECT_EQ(nodes("ItemThumbnail").front()["props"]["pixelWidth"], "256");
  EXPECT_EQ(calls("thumbnail"), 20);

  // Shown again within the minute: the list is kept.
  EXPECT_TRUE(driver.click("StatusItem"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !searchShown(); }));
  EXPECT_TRUE(driver.click("StatusItem"));
  ASSERT_TRUE(kiv::test::waitUntil(searchShown));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return inLogNow("Using cached recents."); }));
  EXPECT_EQ(calls("recents"), 1);
  EXPECT_EQ(nodes("RecentItem.", true).size(), 20u);
  EXPECT_EQ(calls("thumbnail"), 20);

  // A result without size or people: the preview says so, with the dates of its changes.
  ASSERT_TRUE(driver.type("SearchTextField", "memo"));
  // The id of the latest search, once it is not `before`.
  auto latestSearch = [&](const json& before) {
    json id;
    EXPECT_TRUE(kiv::test::waitUntil([&] {
      const json requests = control({"dump"}).second["ui"]["requests"];
      for (const auto& request : requests) {
        if (request["method"] == "search") {
          id = request["requestId"];
        }
      }
      return !id.is_null() && id != before;
    }));
    return id;
  };
  const json searchId = latestSearch(json());
  ASSERT_FALSE(searchId.is_null());
  const json result = {{"id", {{"id", "memo-1"}, {"itemType", 0}, {"fileSystem", 1}}},
                       {"name", "memo.txt"},
                       {"createdAt", 1797552000},
                       {"modifiedAt", 1797638400},
                       {"path", {"Docs"}}};
  ui("searchResponse",
     json({{"requestId", searchId}, {"searchResults", {{"code", 0}, {"results", {result}}}}}).dump());
  auto previewText = [&](const std::string& id) {
    const auto found = nodes(id);
    return found.empty() ? std::string() : found.front()["props"].value("text", "");
  };
  ASSERT_TRUE(kiv::test::waitUntil([&] { return previewText("SearchPreviewFileNameLabel") == "memo.txt"; }))
      << driver.tree().dump();
  EXPECT_EQ(previewText("SearchPreviewSizeLabel"), "Unknown");
  EXPECT_EQ(previewText("SearchPreviewCreatedByLabel"), "Anonymous User");
  EXPECT_EQ(previewText("SearchPreviewModifiedByLabel"), "Anonymous User");
  EXPECT_EQ(previewText("SearchPreviewCreatedLabel"), "Friday, December 18, 2026");
  EXPECT_EQ(previewText("SearchPreviewModifiedLabel"), "Saturday, December 19, 2026");
  // The result's own picture is asked once; the unknown file gets none.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return calls("thumbnail") == 21; }));

  // A recent file found again with a later change: its picture is asked again, once.
  ASSERT_TRUE(driver.type("SearchTextField", "file-3"));
  const json changedId = latestSearch(searchId);
  ASSERT_FALSE(changedId.is_null());
  json changed = result;
  changed["id"]["id"] = "local:Docs/file-3.txt";
  changed["name"] = "file-3.txt";
  changed["modifiedAt"] = kFirstChange + 3 + 600;
  ui("searchResponse",
     json({{"requestId", changedId}, {"searchResults", {{"code", 0}, {"results", {changed}}}}}).dump());
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return previewText("SearchPreviewFileNameLabel") == "file-3.txt"; }));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return calls("thumbnail") == 22; }));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !nodes("SearchPreviewImageThumbnail").empty(); }))
      << driver.tree().dump();
  EXPECT_EQ(calls("thumbnail"), 22) << control({"dump"}).second["ui"]["calls"].dump();

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

}  // namespace
}  // namespace kiv::peers
