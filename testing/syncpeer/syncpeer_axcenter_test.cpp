// The AX Center windows of the real Kiv_UI on kiv-syncpeer's showDesktopAXCenter: the bundled page
// served under the private scheme and its bridge, driven through the headless web views.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ui/headless/driver.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/uipeertestsupport.h"

namespace kiv::peers {
namespace {

using nlohmann::json;
using UiPeerAxCenter = UiPeer;

TEST_F(UiPeerAxCenter, OpensTheBundledPageOncePerRequestAndAnswersItsBridge) {
  // Kiv_UI's folder in the build tree is its bundle, with our resources beside it.
  kiv::test::ScopedEnv mainBundle("KIV_MAIN_BUNDLE",
                                  kiv::test::builtProgram("Kiv_UI").parent_path().string());
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;

  // The shown AX Center windows' web views, oldest first (web views are numbered as made).
  auto axCenterWebViews = [&] {
    std::vector<std::uint64_t> numbers;
    const json tree = driver.tree();
    for (const auto& window : tree["windows"]) {
      if (window.value("identifier", "") == "AxCenterWindow" && window.value("title", "") == "AX Center") {
        numbers.push_back(std::stoull(nodeProp(nodeIn(window["content"], "AxCenterWebView"), "webView")));
      }
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  };
  auto web = [&](std::uint64_t number, json request) {
    request["number"] = number;
    const json answer = driver.web(request);
    EXPECT_TRUE(answer.value("ok", false)) << answer;
    return answer;
  };

  auto [status, reply] =
      control({"ui", "showDesktopAXCenter", json({{"contextQuery", "  ??a=1&b=2 "}}).dump()});
  ASSERT_EQ(status, 0) << reply;
  std::vector<std::uint64_t> views;
  // Shown only after the page, served from the bundle, has finished loading.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return (views = axCenterWebViews()).size() == 1; }))
      << driver.tree();
  // Info records reach the log file in batches, a little after they are made.
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] { return inLogNow("Opening Desktop AX Center with context query:   ??a=1&b=2 "); }));
  const json list = driver.web({{"action", "list"}});
  json page;
  for (const auto& view : list["webViews"]) {
    if (view["number"] == views[0]) {
      page = view;
    }
  }
  ASSERT_FALSE(page.is_null());
  EXPECT_EQ(page["requests"][0]["url"], "kivdrivexplat://localhost/?a=1&b=2");
  EXPECT_EQ(page["schemeRequests"], json::array({"kivdrivexplat://localhost/?a=1&b=2"}));
  EXPECT_EQ(page["messageHandlers"], json::array({"NativeBridge", "NativeBridgeWithReturn"}));

  // The page's own files, and the refusals.
  const struct {
    const char* path;
    const char* mimeType;  // empty: refused
    std::int64_t code;
    std::string error;
  } files[] = {
      {"/", "text/html", 0, ""},
      {"/app.js", "application/javascript", 0, ""},
      {"/style.css", "text/css", 0, ""},
      {"/../ai-center-old/x.html", "", -1000,
       "Request path resolves outside resource folder: kivdrivexplat://localhost/../ai-center-old/x.html"},
      {"/%2e%2e/%2e%2e/Info.plist", "", -1000,
       "Request path resolves outside resource folder: kivdrivexplat://localhost/%2e%2e/%2e%2e/Info.plist"},
      {"/manifest.json", "", -1016, "Unsupported file type: "},
      {"/missing.js", "", -1100, "Resource not found in bundle: x-platform-artifacts/ai-center/missing.js"},
  };
  for (const auto& file : files) {
    const json answer =
        web(views[0], {{"action", "scheme"}, {"url", std::string("kivdrivexplat://localhost") + file.path}});
    if (*file.mimeType) {
      EXPECT_EQ(answer["statusCode"], 200) << answer;
      EXPECT_EQ(answer["mimeType"], file.mimeType) << file.path;
      EXPECT_GT(answer["length"].get<std::size_t>(), 0u) << file.path;
    } else {
      EXPECT_EQ(answer["error"]["code"], file.code) << answer;
      EXPECT_EQ(answer["error"]["description"].get<std::string>().rfind(file.error, 0), 0u) << answer;
      EXPECT_TRUE(logged("[AxCenter] " + file.error)) << file.error;
    }
  }
  EXPECT_NE(web(views[0], {{"action", "scheme"}, {"url", "kivdrivexplat://localhost/"}})["body"]
                .get<std::string>()
                .find("app.js"),
            std::string::npos);

  // The bridge: "log" goes to the product log, the web application's address is the sync
  // application's, and no token is ever given.
  const json origin = "kivdrivexplat://localhost/?a=1&b=2";
  web(views[0],
      {{"action", "message"},
       {"name", "NativeBridge"},
       {"frameUrl", origin},
       {"body", {{"functionName", "log"}, {"args", {{"severity", "warn"}, {"message", "from the page"}}}}}});
  EXPECT_TRUE(kiv::test::waitUntil([&] { return inLogNow("[AxCenter] from the page"); }));
  json answer = web(views[0], {{"action", "message"},
                               {"name", "NativeBridgeWithReturn"},
                               {"frameUrl", origin},
                               {"body", {{"functionName", "getBaseHostDomain"}, {"args", {{"any", 1}}}}}});
  EXPECT_EQ(answer["reply"],
            json({{"result", {{"baseHostDomain", "https://www.kiv.com/"}}}, {"error", nullptr}}));
  EXPECT_TRUE(peer->waitForFields(received("getWebappUrl"))) << peer->transcript();
  answer = web(views[0], {{"action", "message"},
                          {"name", "NativeBridgeWithReturn"},
                          {"frameUrl", origin},
                          {"body", {{"functionName", "getAuthToken"}}}});
  EXPECT_EQ(answer["reply"], json({{"result", nullptr}, {"error", "Failed to retrieve auth token"}}));
  // Another origin, or a frame of the page, gets an error and reaches no function.
  answer = web(views[0], {{"action", "message"},
                          {"name", "NativeBridgeWithReturn"},
                          {"frameUrl", "https://elsewhere.example/"},
                          {"body", {{"functionName", "getBaseHostDomain"}}}});
  EXPECT_TRUE(answer["reply"]["error"].is_string()) << answer;
  answer = web(views[0], {{"action", "message"},
                          {"name", "NativeBridgeWithReturn"},
                          {"frameUrl", origin},
                          {"mainFrame", false},
                          {"body", {{"functionName", "getBaseHostDomain"}}}});
  EXPECT_TRUE(answer["reply"]["error"].is_string()) << answer;
  // A web link leaves for the browser; nothing else replaces the page.
  EXPECT_EQ(web(views[0], {{"action", "navigate"}, {"url", "https://www.kiv.com/help"}})["policy"], "cancel");
  EXPECT_EQ(web(views[0], {{"action", "navigate"}, {"url", "file:///etc/passwd"}})["policy"], "cancel");

  // The same request again opens a second window; closing one (the older, as the driver picks the
  // back-most) leaves the other working.
  std::tie(status, reply) =
      control({"ui", "showDesktopAXCenter", json({{"contextQuery", "  ??a=1&b=2 "}}).dump()});
  ASSERT_EQ(status, 0) << reply;
  ASSERT_TRUE(kiv::test::waitUntil([&] { return (views = axCenterWebViews()).size() == 2; }))
      << driver.tree();
  EXPECT_TRUE(driver.click("window.close.AxCenterWindow"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return axCenterWebViews().size() == 1; }));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return inLogNow("AX Center window will close"); }));
  EXPECT_EQ(axCenterWebViews(), std::vector<std::uint64_t>{views[1]});
  answer = web(views[1], {{"action", "message"},
                          {"name", "NativeBridgeWithReturn"},
                          {"frameUrl", origin},
                          {"body", {{"functionName", "getAuthToken"}}}});
  EXPECT_EQ(answer["reply"]["error"], "Failed to retrieve auth token");

  // The test hook opens one the same way, with the prompt data's query.
  EXPECT_EQ(control({"prompt", "17", R"({"name": "AX_CENTER"})"}).first, 0);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return inLogNow("Missing or invalid contextQuery"); }));
  EXPECT_EQ(control({"prompt", "17", R"({"name": "AX_CENTER", "contextQuery": "from=hook"})"}).first, 0);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return (views = axCenterWebViews()).size() == 2; }))
      << driver.tree();
  bool hookPage = false;
  const json afterHook = driver.web({{"action", "list"}});
  for (const auto& view : afterHook["webViews"]) {
    hookPage = hookPage || (view["number"] == views[1] &&
                            view["requests"][0]["url"] == "kivdrivexplat://localhost/?from=hook");
  }
  EXPECT_TRUE(hookPage);

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

}  // namespace
}  // namespace kiv::peers
