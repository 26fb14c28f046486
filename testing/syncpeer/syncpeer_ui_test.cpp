// kiv-syncpeer's side of the menu-bar application's channels, with the real Kiv_UI it starts, each
// a process in a temporary HOME.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform/foundation/plist.h"
#include "platform/ui/headless/driver.h"
#include "shared/mac/kqaupreferences.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/cloudmodel.h"
#include "testing/syncpeer/uipeertestsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::peers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using thriftjson::PeerProcess;

TEST_F(UiPeer, StartsKivUiServesItsCallsAndEndsItOnQuit) {
  auto peer = start();
  const auto ready = peer->waitForFields(received("uiReady"));
  ASSERT_TRUE(ready) << peer->transcript();
  EXPECT_EQ((*ready)["args"], json({{"abort", false}}));
  const auto asked = peer->waitForFields(received("processId"));
  ASSERT_TRUE(asked) << peer->transcript();
  const auto answered = peer->waitForFields({{"event", "out"}, {"method", "processId"}});
  const auto peerLine = peer->waitForFields({{"event", "peer"}});
  ASSERT_TRUE(answered && peerLine);
  EXPECT_EQ((*answered)["result"]["success"], (*peerLine)["pid"]);

  for (const char* name : {".Kiv_EngineServer", ".Kiv_UIServer"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((home.home() / name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // Our SyncToUI calls reach it: a one-way one and a two-way one with its answer.
  auto [status, answer] = control({"ui", "engineReady"});
  EXPECT_EQ(status, 0) << answer;
  EXPECT_TRUE(answer["reply"].is_null()) << answer;
  std::tie(status, answer) = control({"ui", "isUpdateAvailable"});
  EXPECT_EQ(status, 0) << answer;
  EXPECT_EQ(answer["reply"]["type"], "reply") << answer;
  EXPECT_EQ(answer["reply"]["result"], json({{"success", false}})) << answer;
  std::tie(status, answer) = control({"ui", "noSuchMethod"});
  EXPECT_NE(status, 0) << answer;

  std::tie(status, answer) = control({"dump"});
  ASSERT_EQ(status, 0);
  std::vector<std::string> methods;
  for (const auto& call : answer["ui"]["calls"]) {
    methods.push_back(call.value("method", ""));
  }
  ASSERT_GE(methods.size(), 2u) << answer;
  EXPECT_EQ(methods[0], "uiReady");
  EXPECT_EQ(methods[1], "processId");

  // The stand-in closes its connections: a clean end.
  EXPECT_EQ(control({"quit"}).first, 0);
  const auto ended = peer->waitForFields({{"event", "ui-exit"}});
  ASSERT_TRUE(ended) << peer->transcript();
  EXPECT_EQ((*ended)["status"], 0);
  EXPECT_EQ(peer->wait(), 0);
}

TEST_F(UiPeer, KivUiEndsWithTheSyncApplicationsProcess) {
  auto peer = start();
  ASSERT_TRUE(peer->waitForFields(received("processId"))) << peer->transcript();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return inLogNow("Started watching Engine process"); }));
  const auto peerLine = peer->waitForFields({{"event", "peer"}});
  ASSERT_TRUE(peerLine);
  ::kill((*peerLine)["pid"].get<pid_t>(), SIGKILL);
  const auto ended = peer->waitForFields({{"event", "ui-exit"}});
  ASSERT_TRUE(ended) << peer->transcript();
  EXPECT_EQ((*ended)["status"], 0);
  EXPECT_EQ(peer->wait(), 0);
}

TEST_F(UiPeer, FailedStartUpCallsEndKivUiWithTheirCodes) {
  // Runs Kiv_UI against a stand-in that fails `method`; its exit status, and for uiReady whether
  // Kiv_UI had sent it before the stand-in could refuse the connection.
  auto run = [&](const std::string& method) -> std::pair<int, bool> {
    auto peer = start({"--ui-fail", method});
    const auto ended = peer->waitForFields({{"event", "ui-exit"}});
    EXPECT_TRUE(ended) << peer->transcript();
    bool late = false;
    if (method == "uiReady") {
      const auto held = peer->waitForFields({{"event", "ui-connection-held"}}, std::chrono::seconds(0));
      EXPECT_TRUE(held) << peer->transcript();
      late = held && (*held)["late"].get<bool>();
    }
    EXPECT_EQ(control({"quit"}).first, 0);
    const int status = ended ? (*ended)["status"].get<int>() : -1;
    EXPECT_EQ(peer->wait(), status);
    return {status, late};
  };
  EXPECT_EQ(run("processId").first, 50);
  // Kiv_UI sends uiReady as soon as it has connected, and no peer can refuse a connection before
  // it is made: when the send beat the refusal, uiReady went out and processId is the call that
  // fails. Each try is held to the code its order calls for; a busy machine may lose every race.
  bool refusedInTime = false;
  for (int attempt = 0; attempt < 5 && !refusedInTime; ++attempt) {
    const auto [status, late] = run("uiReady");
    refusedInTime = !late;
    EXPECT_EQ(status, late ? 50 : 51);
  }
  if (!refusedInTime) {
    GTEST_SKIP() << "Kiv_UI sent uiReady before every refusal";
  }
}

TEST_F(UiPeer, PromptsAreShownOneAtATimeAndAnsweredWithTheirButtonsName) {
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;

  auto prompt = [&](const std::string& type, const std::string& data) {
    auto [status, id] = control({"prompt", type, data});
    EXPECT_EQ(status, 0) << id;
    return id;
  };
  // The alerts up now, innermost last, once there are `n`.
  auto alertsWhen = [&](std::size_t n) {
    json alerts;
    EXPECT_TRUE(kiv::test::waitUntil([&] {
      alerts = driver.tree()["alerts"];
      return alerts.size() == n;
    })) << alerts;
    return alerts;
  };
  auto answers = [&] { return control({"dump"}).second["ui"]["promptResponses"]; };

  const std::string upload = R"({"name": "Report.docx", "unique_item_id": "9"})";
  EXPECT_EQ(prompt("1", upload), 1);
  EXPECT_EQ(prompt("1", upload), 2);  // the same item: dropped, never answered
  EXPECT_EQ(prompt("15", R"({"name": "grabber"})"), 3);
  EXPECT_EQ(prompt("11", "{}"), 4);  // no such prompt: only logged

  auto alerts = alertsWhen(1);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["messageText"], "File Upload failed");
  EXPECT_EQ(alerts[0]["buttons"], json({"OK"}));
  EXPECT_EQ(alerts[0]["buttonIds"], json({"PromptOkButton"}));
  EXPECT_NE(alerts[0]["informativeText"].get<std::string>().find("Report.docx"), std::string::npos);
  EXPECT_TRUE(driver.answerAlert(0));

  // The next one comes after the first was answered; closing it aborts it unanswered.
  alerts = alertsWhen(1);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["messageText"], "Unusual Activity Detected");
  EXPECT_EQ(alerts[0]["buttons"], json({"Block Process", "Ignore"}));
  EXPECT_EQ(control({"close-prompt", "15", "3"}).first, 0);
  alertsWhen(0);

  // The AI-center prompt is never answered; the one after it is.
  EXPECT_EQ(prompt("45", "{}"), 5);
  alerts = alertsWhen(1);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["identifier"], "PromptAxCenterUnsupportedWindow");
  EXPECT_TRUE(driver.answerAlert(0));
  alertsWhen(0);
  EXPECT_EQ(prompt("22", "{}"), 6);
  alertsWhen(1);
  EXPECT_TRUE(driver.answerAlert(0));

  json responses;
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    responses = answers();
    return responses.size() >= 2;
  })) << responses;
  EXPECT_EQ(responses, json::parse(R"([
      {"requestId": 1, "response": {"clickedButtonName": "OK", "checkboxChecked": false}},
      {"requestId": 6, "response": {"clickedButtonName": "OK", "checkboxChecked": false}}])"));
  // The AI-center prompt's two metrics, in its own module.
  std::vector<std::pair<std::string, std::string>> metrics;
  const json dump = control({"dump"}).second;
  for (const auto& metric : dump["ui"]["metrics"]) {
    if (metric.value("metricName", "").rfind("ai_center", 0) == 0) {
      metrics.emplace_back(metric["metricName"], metric["moduleName"]);
    }
  }
  EXPECT_EQ(metrics, (std::vector<std::pair<std::string, std::string>>{
                         {"ai_center_update_prompt_shown", "web_ax_center"},
                         {"ai_center_update_prompt_primary_action", "web_ax_center"}}));
  EXPECT_TRUE(logged("Debounced prompt type: 1_9"));
  EXPECT_TRUE(logged("Unknown prompt 11"));
  EXPECT_TRUE(logged("Prompt 3 has been canceled!"));

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

TEST_F(UiPeer, DirectCallsAreAnsweredAtOnceAndMetricsArrive) {
  // Kiv_UI's bundle says 1.2.0 and the auto-updater has recorded 1.10.0.
  kiv::test::TempDir bundle;
  fs::create_directories(bundle / "Contents");
  kp::writePlistAtomic(bundle / "Contents/Info.plist", {{"CFBundleShortVersionString", kp::Value("1.2.0")},
                                                        {"CFBundleVersion", kp::Value("1.2.0.7")}});
  AUPreferencesHelper::storeUpdateInfo("1.10.0", false);
  kiv::test::ScopedEnv mainBundle("KIV_MAIN_BUNDLE", bundle.path().string());
  kiv::test::ScopedEnv lang("LANG", "de_DE.UTF-8");
  kiv::test::ScopedEnv all("LC_ALL", "");
  auto peer = start();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return inLogNow("Started watching Engine process"); }))
      << peer->transcript();
  auto reply = [&](const std::vector<std::string>& operands) {
    auto [status, answer] = control(operands);
    EXPECT_EQ(status, 0) << answer;
    return answer["reply"];
  };

  json ids = json::array();
  for (int id = 0; id < 37; ++id) {
    ids.push_back(id);
  }
  auto strings = reply({"ui", "getStrings", json({{"stringIds", ids}}).dump()})["result"]["success"];
  ASSERT_EQ(strings.size(), 37u) << strings;
  strings = reply({"ui", "getStrings", R"({"stringIds": [14, 2, 2, 99]})"})["result"]["success"];
  EXPECT_EQ(strings,
            json({{"VIEW_ON_WEB", "View on kiv.com"}, {"SYNC_ARCHIVE_FOLDER_NAME", "Archived - Kiv Sync"}}))
      << strings;

  EXPECT_EQ(reply({"ui", "isUpdateAvailable"})["result"]["success"], true);
  EXPECT_EQ(reply({"ui", "lastUsedLoginFlow"})["result"]["success"], "");
  // Prompt ids count up from 1, also for a type that is only logged.
  EXPECT_EQ(control({"prompt", "11", "{}"}).second, 1);
  EXPECT_EQ(control({"prompt", "11", "{}"}).second, 2);

  // Calls without meaning here: refused, and no answer for the two-way one.
  const auto webView = control({"ui", "getWebView2Version"});
  EXPECT_FALSE(webView.second["reply"].contains("result")) << webView.second;
  for (const char* call :
       {"showAboutDialog", "showKivDriveSearch", "showKivDriveProblemItems", "showTransfers"}) {
    EXPECT_TRUE(reply({"ui", call}).is_null()) << call;
  }
  reply({"ui", "lastUsedLoginFlow"});  // the one-way calls before it have been handled
  EXPECT_TRUE(logged("Should not be called on Mac"));

  // A local item is opened, and the outcome counted with the parameters that name metric keys.
  const fs::path file = home.home() / "Kiv" / "a.txt";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  reply({"ui", "openLocalItem", json({{"sysPath", ""}, {"openMetricArgs", json::object()}}).dump()});
  reply({"ui", "openLocalItem",
         json({{"sysPath", file.string()}, {"openMetricArgs", {{"source", "finder"}, {"bogus", "x"}}}})
             .dump()});

  // The locale went out at start-up, with the caller's file as its module.
  json metrics;
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    metrics = control({"dump"}).second["ui"]["metrics"];
    return metrics.size() >= 2;
  })) << metrics;
  ASSERT_EQ(metrics.size(), 2u) << metrics;
  EXPECT_EQ(metrics[0]["metricName"], "UI_LOCALE");
  EXPECT_EQ(metrics[0]["metricType"], "COUNT");
  EXPECT_EQ(metrics[0]["metricValue"], 1);
  EXPECT_EQ(metrics[0]["keyValuePairs"], json({{"fq_rm", "de-DE"}}));
  EXPECT_NE(metrics[0]["moduleName"].get<std::string>().find("appdelegate.cpp"), std::string::npos)
      << metrics;
  EXPECT_EQ(metrics[1]["metricName"], "OPEN_IN_DRIVE_OPEN_SUCCESS");
  EXPECT_EQ(metrics[1]["keyValuePairs"], json({{"source", "finder"}}));
  EXPECT_TRUE(logged("openLocalItem called without a path"));

  // The volume wait is answered once the (boot) volume is there.
  reply({"ui", "waitForConfiguredVolumeMounted"});
  EXPECT_TRUE(
      kiv::test::waitUntil([&] { return receivedCount("waitForConfiguredVolumeMountedResponse") > 0; }));
  EXPECT_TRUE(logged("Waiting for configured volume to be mounted"));

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

TEST_F(UiPeer, NotificationsReachTheUserAndTheirClicksAreRouted) {
  // On the manual clock: the grouping's wait ends when the test says so, not when a busy machine
  // has spread the reports over it.
  manualClock = true;
  // The notification manager is in place once the application watches the sync application.
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  // What kiv-notify lists: the user's delivered notifications.
  auto delivered = [&] {
    PeerProcess tool(kiv::test::builtProgram("kiv-notify"), {"list"});
    tool.closeStdin();
    std::string out;
    while (auto line = tool.waitFor([](const json&) { return true; })) {
      out += (line->contains("text") ? (*line)["text"].get<std::string>() : line->dump()) + "\n";
    }
    EXPECT_EQ(tool.wait().value_or(-1), 0);
    return json::parse(out, nullptr, false);
  };
  auto find = [&](const std::string& title) -> std::optional<json> {
    for (const auto& n : delivered()) {
      if (n.value("title", "") == title) {
        return n;
      }
    }
    return std::nullopt;
  };

  EXPECT_EQ(control({"notify", "8", R"({"name": "Reports %@"})"}).first, 0);
  std::optional<json> shown;
  ASSERT_TRUE(kiv::test::waitUntil([&] { return (shown = find("Unable to open folder")).has_value(); }))
      << delivered();
  EXPECT_EQ((*shown)["body"], "Reports %@ could not be opened. Please try again.");
  EXPECT_EQ((*shown)["sound"], true);

  EXPECT_EQ(
      control({"notify", "15", R"({"name": "x.doc", "action": "COPY", "policytype": "UNKNOWN"})"}).first, 0);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return (shown = find("Copy Disabled")).has_value(); }))
      << delivered();
  EXPECT_EQ((*shown)["attachments"].size(), 1u);
  EXPECT_EQ((*shown)["sound"], false);

  // A burst of problem files becomes one notification once the grouping's wait has passed; its
  // click opens the problem items.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(control({"notify", "0", json{{"count", "1"}, {"0", "f" + std::to_string(i)}}.dump()}).first, 0);
  }
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    std::size_t reports = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home.home() / "Library/Logs/Kiv/Kiv", ec)) {
      const std::string text = kiv::test::readFile(entry.path());
      for (auto at = text.find("Count is 1"); at != std::string::npos; at = text.find("Count is 1", at + 1)) {
        ++reports;
      }
    }
    return reports == 3;
  }));
  EXPECT_FALSE(find("New problem items"));
  EXPECT_TRUE(uiDriver->advanceClock(std::chrono::seconds(1)));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return (shown = find("New problem items")).has_value(); }))
      << delivered();
  EXPECT_EQ((*shown)["body"], "3 items could not be updated.");
  const std::string id = (*shown)["identifier"];
  EXPECT_EQ(id.rfind("problem_items", 0), 0u) << id;
  PeerProcess click(kiv::test::builtProgram("kiv-notify"), {"click", id});
  click.closeStdin();
  EXPECT_EQ(click.wait().value_or(-1), 0);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return inLogNow("Clicked problem items notification"); }));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !find("New problem items"); })) << delivered();

  // A failed hide, ten seconds after the last one: its click opens the hide and unhide settings.
  ui("engineReady");
  ui("updateFeatureFlips", {{"features", {{"hideUnhideEnabled", true}}}});
  EXPECT_EQ(control({"notify", "38", R"({"name": "Plans"})"}).first, 0);
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return inLogNow("Received showNotification for HIDE_FAILED (38)"); }));
  EXPECT_TRUE(uiDriver->advanceClock(std::chrono::seconds(10)));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return (shown = find("Failed to Hide Item Plans")).has_value(); }))
      << delivered();
  PeerProcess hideClick(kiv::test::builtProgram("kiv-notify"), {"click", (*shown)["identifier"]});
  hideClick.closeStdin();
  EXPECT_EQ(hideClick.wait().value_or(-1), 0);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !windowShown("HideUnhideWindow").is_null(); }));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !find("Failed to Hide Item Plans"); })) << delivered();

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

// The status item and its gear menu in the running Kiv_UI, driven by the sync application's
// status calls and by clicks.
TEST_F(UiPeer, StatusItemIconAndGearMenuFollowTheSyncApplication) {
  kiv::test::TempDir bundle;
  fs::create_directories(bundle / "Contents");
  kp::writePlistAtomic(bundle / "Contents/Info.plist",
                       {{"CFBundleShortVersionString", kp::Value("1.2.0")},
                        {"CFBundleIdentifier", kp::Value("com.kiv.desktop.ui.test")},
                        {"NSHumanReadableCopyright", kp::Value("(c) Kiv")}});
  // The search shortcut is turned off.
  fs::create_directories(home.home() / "Library/Preferences");
  kp::writePlistAtomic(home.home() / "Library/Preferences/com.kiv.desktop.ui.test.plist",
                       {{"DisableSearchShortcut", kp::Value(true)}});
  const fs::path suite = home.home() / "Library/Preferences/com.kiv.desktop.plist";
  fs::create_directories(suite.parent_path());
  kp::writePlistAtomic(suite, {{"preferences/display_user_name", kp::Value("Alice Example")},
                               {"preferences/login_name", kp::Value("alice@example.test")}});
  kiv::test::ScopedEnv mainBundle("KIV_MAIN_BUNDLE", bundle.path().string());
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;

  auto ui = [&](const std::string& method, const std::string& args = "{}") {
    UiPeer::ui(method, json::parse(args));
  };
  auto icon = [&] { return driver.tree()["statusItems"][0].value("image", ""); };
  auto iconBecomes = [&](const std::string& image) {
    EXPECT_TRUE(kiv::test::waitUntil([&] { return icon() == image; })) << icon() << " is not " << image;
  };
  // The open menu's item with the tag (submenus included).
  std::function<json(const json&, int)> itemIn = [&](const json& items, int tag) -> json {
    for (const auto& item : items) {
      if (item["tag"] == tag && !item.value("separator", false)) {
        return item;
      }
      if (item.contains("submenu")) {
        if (auto found = itemIn(item["submenu"]["items"], tag); !found.is_null()) {
          return found;
        }
      }
    }
    return json();
  };
  auto openMenu = [&] {
    EXPECT_TRUE(driver.click("StatusItem"));
    json menus;
    EXPECT_TRUE(kiv::test::waitUntil([&] {
      menus = driver.tree()["menus"];
      return menus.size() == 1;
    })) << menus;
    return menus.empty() ? json::array() : menus[0]["items"];
  };
  auto windowShown = [&](const std::string& id) {
    const json windows = driver.tree()["windows"];
    for (const auto& window : windows) {
      if (window["identifier"] == id) {
        return true;
      }
    }
    return false;
  };
  auto calls = [&](const std::string& method) { return receivedCount(method); };

  // Logged out: the offline icon, named for the product; a click shows the gear menu.
  EXPECT_EQ(icon(), "menubar_offline");
  EXPECT_EQ(driver.tree()["statusItems"][0]["accessibilityLabel"], "Kiv Drive");
  auto items = openMenu();
  EXPECT_FALSE(itemIn(items, 4)["enabled"]);  // Log Out
  EXPECT_TRUE(itemIn(items, 12)["hidden"]);   // the user's name
  EXPECT_TRUE(itemIn(items, 3)["enabled"]);   // the web app: online and mounted
  EXPECT_FALSE(itemIn(items, 5)["enabled"]);  // no update
  EXPECT_EQ(itemIn(items, 1)["title"], "No Problem Items");
  EXPECT_FALSE(itemIn(items, 1)["enabled"]);
  EXPECT_TRUE(driver.click("GearMenuItemOpenKiv"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return calls("openWebApp") == 1; }));

  // Online, logged in and ready: the online icon, and a click opens search instead.
  ui("engineReady");
  ui("loginStatus", R"({"loginStatus": 0})");
  ui("onlineStatus", R"({"onlineStatus": 0})");
  iconBecomes("menubar_online");
  EXPECT_TRUE(driver.click("StatusItem"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return windowShown("SearchWindow"); }));
  EXPECT_FALSE(driver.click("shortcut.ctrl+option+cmd+space"));  // turned off
  EXPECT_TRUE(logged("Search shortcut disabled"));
  // Nor does the search field name it.
  EXPECT_EQ(nodeProp(nodeIn(shownWindow(driver.tree(), "SearchWindow")["content"], "SearchTextField"),
                     "placeholder"),
            "");
  EXPECT_TRUE(driver.click("StatusItem"));  // hides it again
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !windowShown("SearchWindow"); }));

  // A critical update recorded by the auto-updater shows at the next status call.
  kp::writePlistAtomic(suite, {{"preferences/display_user_name", kp::Value("Alice Example")},
                               {"preferences/login_name", kp::Value("alice@example.test")},
                               {"UpdateVersion", kp::Value("1.10.0")}});
  kiv::AUPreferencesHelper::storeUpdateInfo("1.10.0", true);
  ui("loginStatus", R"({"loginStatus": 0})");
  iconBecomes("menubar_update_critical");

  // Offline: the menu is back, with the account shown and the online-only items off.
  ui("onlineStatus", R"({"onlineStatus": 1})");
  ui("problemItemsChanged", R"({"count": {"all": 3, "localOnly": 0}})");
  iconBecomes("menubar_offline");
  items = openMenu();
  EXPECT_EQ(itemIn(items, 1)["title"], "Error Updating 3 Items...");
  EXPECT_TRUE(itemIn(items, 1)["enabled"]);
  EXPECT_TRUE(itemIn(items, 4)["enabled"]);
  EXPECT_FALSE(itemIn(items, 12)["hidden"]);
  EXPECT_EQ(itemIn(items, 12)["view"]["children"][0]["props"]["text"], "Alice Example");
  EXPECT_FALSE(itemIn(items, 3)["enabled"]);
  EXPECT_FALSE(itemIn(items, 7)["enabled"]);
  EXPECT_FALSE(itemIn(items, 8)["enabled"]);
  EXPECT_TRUE(itemIn(items, 5)["enabled"]);
  EXPECT_FALSE(driver.click("GearMenuItemOpenKiv"));  // disabled
  EXPECT_TRUE(driver.click("GearMenuItemAbout"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return windowShown("aboutWindow"); }));

  // Upload failures come as a pop-over at the status item: at start-up a summary without rows;
  // its button opens the problem items and closes it.
  ui("showNotification",
     R"({"notificationType": 35, "data": {"count": "2", "0": "a/x.txt", "1": "b/y.txt"}})");
  json popovers;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    popovers = driver.tree()["popovers"];
    return popovers.size() == 1;
  })) << popovers;
  if (popovers.size() == 1) {
    EXPECT_EQ(popovers[0]["id"], "UploadErrorNotification");
    EXPECT_EQ(popovers[0]["anchor"], "StatusItem");
    EXPECT_NE(popovers[0].dump().find("2 Upload Errors"), std::string::npos) << popovers;
    EXPECT_EQ(popovers[0].dump().find("x.txt"), std::string::npos) << popovers;
  }
  EXPECT_TRUE(driver.click("UploadErrorNotificationButton"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return windowShown("ProblemItemsLegacyWindow"); }));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return driver.tree()["popovers"].empty(); }));

  // Logged in, Quit asks first; logged out, it quits at once.
  openMenu();
  EXPECT_TRUE(driver.click("GearMenuItemQuit"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return windowShown("QuitDialogWindow"); }));
  EXPECT_EQ(calls("quit"), 0);
  ui("loginStatus", R"({"loginStatus": 1})");
  openMenu();
  EXPECT_TRUE(driver.click("GearMenuItemQuit"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return calls("quit") == 1; }));

  // Each chosen item was counted, with where the menu came from.
  std::vector<std::string> chosen;
  const json metrics = control({"dump"}).second["ui"]["metrics"];
  for (const auto& metric : metrics) {
    if (metric["metricName"] == "native_ui_menu_item_selected") {
      chosen.push_back(metric["keyValuePairs"].value("item_type", "") + "/" +
                       metric["keyValuePairs"].value("fq_rm", ""));
    }
  }
  EXPECT_EQ(chosen, (std::vector<std::string>{"open_web/icon", "about/icon", "quit/icon", "quit/icon"}));

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

TEST_F(UiPeer, TheSearchWindowSearchesTheCloudPageByPage) {
  // 45 reports and a reptile in the cloud, one report in a folder.
  fs::create_directories(base);
  {
    cloud::CloudIndex index;
    index.put({.path = "Docs", .folder = true});
    for (int i = 0; i < 45; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "report-%02d.txt", i);
      index.put({.path = i == 7 ? std::string("Docs/") + name : std::string(name),
                 .size = 100,
                 .modified = 1700000000});
    }
    index.put({.path = "reptile.png", .size = 5});
    index.save(base / "cloud.index.json");
  }
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;
  for (const auto& [method, args] :
       std::vector<std::pair<std::string, std::string>>{{"engineReady", "{}"},
                                                        {"loginStatus", R"({"loginStatus": 0})"},
                                                        {"onlineStatus", R"({"onlineStatus": 0})"}}) {
    ASSERT_EQ(control({"ui", method, args}).first, 0) << method;
  }
  auto searchView = [&] {
    const json tree = driver.tree();
    for (const auto& window : tree["windows"]) {
      if (window["identifier"] == "SearchWindow") {
        return window["content"];
      }
    }
    return json();
  };
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    driver.click("StatusItem");
    return kiv::test::waitUntil([&] { return !searchView().is_null(); }, std::chrono::seconds(1));
  }));
  auto calls = [&](const std::string& method) {
    json found = json::array();
    const json dump = control({"dump"}).second;
    for (const auto& call : dump["ui"]["calls"]) {
      if (call.value("method", "") == method) {
        found.push_back(call["args"]);
      }
    }
    return found;
  };
  // Kiv_UI's log lines about searching, for a failure's message.
  auto searchLog = [&] {
    std::string lines;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home.home() / "Library/Logs/Kiv/Kiv", ec)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (line.find("earch") != std::string::npos || line.find("IPC") != std::string::npos) {
          lines += line + "\n";
        }
      }
    }
    return lines;
  };
  auto rows = [&] { return nodeIn(searchView(), "SearchResultsListTable").value("children", json::array()); };
  auto rowsBecome = [&](std::size_t n) {
    json shown;
    const bool became = kiv::test::waitUntil([&] {
      shown = rows();
      return shown.size() == n;
    });
    EXPECT_TRUE(became) << shown.size() << " rows, not " << n << "; the search's log:\n" << searchLog();
    return shown;
  };

  // The search shortcut is on: the empty field names it.
  EXPECT_EQ(nodeProp(nodeIn(searchView(), "SearchTextField"), "placeholder"),
            "Search on Kiv   \u2014   \u2303\u2325\u2318Space");
  // One search after the pause: the whole drive, 20 at most; a full page shows the spinner row.
  ASSERT_TRUE(driver.type("SearchTextField", "rep"));
  auto shown = rowsBecome(21);
  EXPECT_EQ(calls("search"), json::array({{{"terms", "rep"},
                                           {"folder", {{"id", "0"}, {"itemType", 1}, {"fileSystem", 1}}},
                                           {"maxResults", 20}}}));
  EXPECT_EQ(shown[20]["id"], "MoreSearchResultsSpinner");
  // In the cloud's order of paths: the folder's report first.
  EXPECT_EQ(nodeIn(shown[0], "SearchResultsItemName")["props"]["text"], "report-07.txt");
  EXPECT_EQ(nodeIn(shown[0], "SearchResultsItemPath")["props"]["text"], "Docs");
  EXPECT_EQ(nodeIn(shown[1], "SearchResultsItemName")["props"]["text"], "report-00.txt");

  // Scrolling to the end asks once for the next page; again while it is pending, nothing.
  ASSERT_EQ(control({"hold-ui-search"}).first, 0);
  ASSERT_TRUE(driver.scrollToEnd("SearchResultsListTable"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return calls("searchMore").size() == 1; }));
  ASSERT_TRUE(driver.scrollToEnd("SearchResultsListTable"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return inLogNow("still in progress."); }));
  EXPECT_EQ(calls("searchMore").size(), 1u);
  ASSERT_EQ(control({"release-ui-search"}).first, 0);
  rowsBecome(41);
  ASSERT_TRUE(driver.scrollToEnd("SearchResultsListTable"));
  shown = rowsBecome(46);  // the last page is short: no spinner row
  EXPECT_EQ(nodeIn(shown[45], "SearchResultsItemName")["props"]["text"], "reptile.png");
  // Both pages continue the search under its own id.
  int searchId = -1;
  const json requests = control({"dump"}).second["ui"]["requests"];
  for (const auto& request : requests) {
    if (request["method"] == "search") {
      searchId = request["requestId"];
      break;
    }
  }
  EXPECT_EQ(calls("searchMore"), json::array({{{"requestId", searchId}, {"maxResults", 20}},
                                              {{"requestId", searchId}, {"maxResults", 20}}}));

  // "repo" typed before the answer for "rep" came: that answer is dropped.
  ASSERT_EQ(control({"hold-ui-search"}).first, 0);
  ASSERT_TRUE(driver.type("SearchTextField", "rept"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return calls("search").size() == 2; }));
  ASSERT_TRUE(driver.type("SearchTextField", "rep"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return calls("search").size() == 3; }));
  ASSERT_TRUE(driver.type("SearchTextField", "repo"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return calls("search").size() == 4; }));
  ASSERT_EQ(control({"release-ui-search"}).first, 0);
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    return inLogNow("Latest search was repo, current value is: repo, search results for: rep\n") ||
           inLogNow("Latest search was repo, current value is: repo, search results for: rep ");
  }));
  rowsBecome(21);

  // Failed searches show their texts: offline, timed out, anything else.
  ASSERT_EQ(control({"hold-ui-search"}).first, 0);
  for (const auto& [code, statusText] : std::vector<std::pair<int, std::string>>{
           {1, "Unable to complete search. Internet connection is offline."},
           {2, "Unable to complete search. Search attempt timed out."},
           {9, "Unable to complete search. Unknown error occurred."}}) {
    SCOPED_TRACE(code);
    const std::string terms = "failing " + std::to_string(code);
    ASSERT_TRUE(driver.type("SearchTextField", terms));
    // The search's own id, once it was sent.
    int id = -1;
    ASSERT_TRUE(kiv::test::waitUntil([&] {
      const json ui = control({"dump"}).second["ui"];
      std::vector<int> ids;
      for (const auto& request : ui["requests"]) {
        if (request["method"] == "search") {
          ids.push_back(request["requestId"]);
        }
      }
      const json& all = ui["calls"];
      std::size_t n = 0;
      for (const auto& call : all) {
        if (call.value("method", "") == "search" && n++ < ids.size() && call["args"]["terms"] == terms) {
          id = ids[n - 1];
        }
      }
      return id >= 0;
    })) << terms
        << "; the search's log:\n"
        << searchLog();
    ASSERT_EQ(
        control({"ui", "searchResponse",
                 json({{"requestId", id}, {"searchResults", {{"code", code}, {"results", json::array()}}}})
                     .dump()})
            .first,
        0);
    const std::string text = statusText;
    json status;
    EXPECT_TRUE(kiv::test::waitUntil([&] {
      status = nodeIn(searchView(), "SearchStatusMessage");
      return status.value("props", json::object()).value("text", "") == text;
    })) << status;
  }
  const json announced = driver.tree()["announcements"];
  ASSERT_GE(announced.size(), 2u);
  EXPECT_EQ(announced[announced.size() - 2]["text"], "Error performing search.");
  EXPECT_EQ(announced.back()["text"], "No search results were found.");
  ASSERT_EQ(control({"release-ui-search"}).first, 0);

  // The folder scope, chosen in the open panel: the sync application must know the folder.
  ASSERT_TRUE(driver.type("SearchTextField", "report"));
  rowsBecome(21);
  ASSERT_TRUE(driver.click("searchInFolderButton"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !driver.tree()["panels"].empty(); }));
  EXPECT_EQ(driver.tree()["panels"][0]["message"], "Choose a Kiv folder to search");
  EXPECT_FALSE(driver.choosePanel(base.string()));
  EXPECT_EQ(driver.tree()["panels"][0]["error"], "Please select a folder within Kiv Drive.");
  ASSERT_TRUE(driver.choosePanel((base / "cloud/Docs").string()));
  shown = rowsBecome(1);
  EXPECT_EQ(nodeIn(shown[0], "SearchResultsItemName")["props"]["text"], "report-07.txt");
  EXPECT_EQ(nodeIn(searchView(), "SearchInFolderLabel")["props"]["text"], "Docs");
  const json lastSearch = calls("search").back();
  EXPECT_EQ(lastSearch["terms"], "report");
  EXPECT_NE(lastSearch["folder"]["id"], "0");
  EXPECT_EQ(calls("itemInfo"), json::array({{{"sysPath", base.string()}},
                                            {{"sysPath", (base / "cloud/Docs").string()}},
                                            {{"sysPath", (base / "cloud/Docs").string()}}}));
  // Cleared, the search runs on the whole drive again.
  ASSERT_TRUE(driver.click("ClearSearchInFolderButton"));
  rowsBecome(21);
  EXPECT_EQ(calls("search").back()["folder"]["id"], "0");

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

}  // namespace
}  // namespace kiv::peers
