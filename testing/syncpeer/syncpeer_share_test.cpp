// The share dialog of the real Kiv_UI on kiv-syncpeer's share prompt, driven through its headless
// web view.
#include <gtest/gtest.h>

#include <cstdint>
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

TEST_F(UiPeer, ShareDialogRequestsThePageReportsAnHttpErrorOnceAndKeepsOneWindow) {
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;
  const std::string token = "e2e-share-token-5150";

  // The shown share windows' web views, by number.
  auto shareWebViews = [&] {
    std::vector<std::uint64_t> numbers;
    const json tree = driver.tree();
    for (const auto& window : tree["windows"]) {
      if (window.value("identifier", "") == "ShareWindow") {
        numbers.push_back(
            std::stoull(window["content"]["children"][0]["props"]["webView"].get<std::string>()));
      }
    }
    return numbers;
  };
  // The web view's record once it has asked for its page.
  auto pageRequest = [&](std::uint64_t number) {
    json found;
    EXPECT_TRUE(kiv::test::waitUntil([&] {
      const json list = driver.web({{"action", "list"}});
      for (const auto& view : list["webViews"]) {
        if (view["number"] == number && !view["requests"].empty()) {
          found = view;
        }
      }
      return !found.is_null();
    }));
    return found;
  };

  auto [status, id] = control({"share", "12345", "file", "copy&item_id=999", token, "3600"});
  ASSERT_EQ(status, 0) << id;
  std::vector<std::uint64_t> views;
  ASSERT_TRUE(kiv::test::waitUntil([&] { return (views = shareWebViews()).size() == 1; }));
  const json first = pageRequest(views[0]);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["requests"][0]["url"],
            "https://www.kiv.com/app-api/end-user-web/kiv-drive-content-sharing"
            "?item_id=12345&item_type=file&action=copy%26item_id%3D999");
  EXPECT_EQ(first["requests"][0]["headers"][0], json({"Authorization", "Bearer " + token}));
  std::vector<std::string> cookies;
  for (const auto& cookie : first["cookies"]) {
    cookies.push_back(cookie["name"]);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"dz", "locale", "app_versions"}));

  // A second prompt replaces the dialog: one window, a new web view.
  std::tie(status, id) = control({"share", "777", "FOLDER", "copy", token, "3600"});
  ASSERT_EQ(status, 0) << id;
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    views = shareWebViews();
    return views.size() == 1 && views[0] != first["number"].get<std::uint64_t>();
  }));
  ASSERT_FALSE(pageRequest(views[0]).is_null());

  // The page answers 404: one failure report, and the dialog closes.
  EXPECT_EQ(driver.web({{"action", "respond"}, {"number", views[0]}, {"status", 404}})["policy"], "cancel");
  json failures;
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    failures = control({"dump"}).second["ui"]["share"]["failures"];
    return !failures.empty() && shareWebViews().empty();
  })) << failures;
  ASSERT_EQ(failures.size(), 1u) << failures;
  EXPECT_EQ(failures[0]["itemIdentifier"], json({{"id", "777"}, {"itemType", 1}, {"fileSystem", 1}}));
  EXPECT_EQ(failures[0]["failureReason"], "SERVER_ERROR");
  EXPECT_EQ(failures[0]["action"], "copy");

  // An expired token closes the dialog as soon as it opens.
  std::tie(status, id) = control({"share", "55", "file", "copy", token, "0"});
  ASSERT_EQ(status, 0) << id;
  EXPECT_TRUE(kiv::test::waitUntil([&] { return inLogNow("SHARE prompt: uniqueItemId=55"); }));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return shareWebViews().empty(); }));
  EXPECT_EQ(control({"dump"}).second["ui"]["share"]["failures"].size(), 1u);

  EXPECT_TRUE(logged("token length=20"));
  EXPECT_TRUE(neverLogged(token));
  EXPECT_EQ(control({"share", "1", "file", "copy", token, "soon"}).first, 2);

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

}  // namespace
}  // namespace kiv::peers
