// The onboarding of the real Kiv_UI, fed by kiv-syncpeer's onboarding scenarios and driven
// through its test driver: the items in their order, what each reports back, and the share
// window the sync application asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/plist.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/uipeertestsupport.h"

namespace kiv::peers {
namespace {

namespace fs = std::filesystem;
namespace kp = kiv::platform;
using nlohmann::json;

using UiPeerFTUX = UiPeer;

// "YYYY-MM-DDTHH:MM:SSZ" read back as seconds since 1970; -1 when it is not that form.
long long utcSeconds(const std::string& text) {
  std::tm parts{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return end && *end == '\0' ? static_cast<long long>(::timegm(&parts)) : -1;
}

TEST_F(UiPeerFTUX, EachShowFTUXShowsTheNextItemAndReportsWhatEnded) {
  const fs::path preferences = home.home() / "Library/Preferences";
  fs::create_directories(preferences);
  // The first-run wizard is behind this user.
  kp::writePlistAtomic(preferences / "Kiv_UI.plist", kp::Dict{{"ftuxDisplayed", kp::Value(true)}});
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;
  for (const auto& [method, args] :
       std::vector<std::pair<std::string, std::string>>{{"engineReady", "{}"},
                                                        {"loginStatus", R"({"loginStatus": 0})"},
                                                        {"onlineStatus", R"({"onlineStatus": 0})"}}) {
    ASSERT_EQ(control({"ui", method, args}).first, 0) << method;
  }
  auto play = [&](const json& scenario) {
    const fs::path file = base / "ftux-scenario.json";
    std::ofstream(file) << scenario.dump();
    const auto [status, answer] = control({"ftux", file.string()});
    EXPECT_EQ(status, 0) << answer;
  };
  auto reports = [&] { return control({"dump"}).second["ui"]["ftux"]; };
  auto windowShown = [&](const std::string& id) { return !shownWindow(driver.tree(), id).is_null(); };
  auto popoverShown = [&](const std::string& id) {
    const json tree = driver.tree();
    for (const auto& popover : tree["popovers"]) {
      if (!findNode(popover["content"], id).is_null()) {
        return true;
      }
    }
    return false;
  };
  auto metricsNamed = [&](const std::string& name) {
    json found = json::array();
    const json dump = control({"dump"}).second;
    for (const auto& metric : dump["ui"]["metrics"]) {
      if (metric.value("metricName", "") == name) {
        found.push_back(metric["keyValuePairs"]);
      }
    }
    return found;
  };
  auto flag = [&](const fs::path& plist, const std::string& key) -> std::optional<kp::Value> {
    const auto dict = kp::readPlist(plist);
    if (!dict || !dict->count(key)) {
      return std::nullopt;
    }
    return dict->at(key);
  };

  // Co-authoring waits behind the banner: the status item shows it, nothing opens, nothing is
  // reported.
  json features = {{"coAuthEnabled", true},
                   {"sendToSignEnabled", true},
                   {"hideUnhideEnabled", true},
                   {"spotlightSearchIntegrationEnabled", true}};
  play({{"features", features}, {"steps", {"showFTUX"}}});
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] { return driver.tree()["statusItems"][0].value("image", "") == "menubar_update_ftux"; }));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return logged("Display FTUX menubar icon"); }));
  EXPECT_TRUE(driver.tree()["windows"].empty());
  EXPECT_EQ(reports()["noUIControlledPopover"], 0);
  EXPECT_TRUE(reports()["shown"].empty());

  // With co-authoring off, the two hints come as pop-overs, one per showFTUX.
  features.erase("coAuthEnabled");
  play({{"features", features}, {"steps", {"showFTUX"}}});
  struct Hint {
    const char* popover;
    const char* button;
    const char* key;
  };
  for (const auto& hint :
       {Hint{"FPEWhatsNewSendToSignPopover", "SendToSignPopoverGotItButton", "sendToSignFtuxDisplayed"},
        Hint{"FPEThumbnailsPopover", "ThumbnailsPopoverGotItButton", "thumbnailsFtuxDisplayed"}}) {
    SCOPED_TRACE(hint.popover);
    if (std::string(hint.key) == "thumbnailsFtuxDisplayed") {
      play({{"steps", {"showFTUX"}}});
    }
    ASSERT_TRUE(kiv::test::waitUntil([&] { return popoverShown(hint.popover); }))
        << driver.tree()["popovers"];
    EXPECT_TRUE(driver.click(hint.button));
    EXPECT_TRUE(
        kiv::test::waitUntil([&] { return flag(preferences / "Kiv_UI.plist", hint.key).has_value(); }));
  }
  EXPECT_EQ(reports()["shown"], json({"Send to Sign", "Thumbnails"}));

  // The hide and unhide dialog; "Start Hiding Items" closes it and sets the reminder 5 days on.
  play({{"steps", {"showFTUX"}}});
  ASSERT_TRUE(kiv::test::waitUntil([&] { return windowShown("FPEFTUXHideUnhideWindow"); }));
  const json dialog = shownWindow(driver.tree(), "FPEFTUXHideUnhideWindow");
  EXPECT_EQ(dialog["title"], "Kiv");
  EXPECT_EQ(nodeProp(nodeIn(dialog["content"], "FTUXModalTitle"), "text"), "Get to your content faster");
  EXPECT_NE(nodeProp(nodeIn(dialog["content"], "FPEFTUXHideUnhideAnimation"), "path").find("hideUnhide.gif"),
            std::string::npos);
  const auto before = static_cast<long long>(std::time(nullptr));
  EXPECT_TRUE(driver.click("FPEFTUXHideUnhidePreferencesButton"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !windowShown("FPEFTUXHideUnhideWindow"); }));
  // The hide and unhide window opened in its place.
  EXPECT_TRUE(kiv::test::waitUntil([&] { return windowShown("HideUnhideWindow"); }));
  EXPECT_TRUE(driver.click("window.close.HideUnhideWindow"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !windowShown("HideUnhideWindow"); }));
  std::optional<kp::Value> reminder;
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    return (reminder = flag(preferences / "com.kiv.desktop.plist", "NextHideUnhideReminderTime")).has_value();
  }));
  const std::string* text = reminder->get<std::string>();
  ASSERT_TRUE(text);
  const long long at = utcSeconds(*text);
  EXPECT_GE(at, before + 432000) << *text;
  EXPECT_LE(at, static_cast<long long>(std::time(nullptr)) + 432000) << *text;
  EXPECT_EQ(metricsNamed("HIDE_UNHIDE_PREFERENCES_OPENED"), json({{{"user_response", "Opened from FTUX"}}}));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return metricsNamed("HIDE_UNHIDE_FTUX_DISMISSED").size() == 1; }));
  EXPECT_EQ(metricsNamed("HIDE_UNHIDE_FTUX_DISMISSED"), json({{{"user_response", "Set up in Preferences"}}}));

  // Spotlight, closed through its title bar: no dismissal metric.
  play({{"steps", {"showFTUX"}}});
  ASSERT_TRUE(kiv::test::waitUntil([&] { return windowShown("FTUXSpotlightSearchWindow"); }));
  EXPECT_TRUE(driver.click("window.close.FTUXSpotlightSearchWindow"));
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] { return flag(preferences / "Kiv_UI.plist", "spotlightSearchFtuxDisplayed").has_value(); }));
  EXPECT_TRUE(metricsNamed("SPOTLIGHT_SEARCH_FTUX_DISMISSED").empty());

  // Nothing is left: reported once, and the old product's clean-up starts.
  play({{"steps", {"showFTUX"}}});
  EXPECT_TRUE(kiv::test::waitUntil([&] { return reports()["noUIControlledPopover"] == 1; }));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return logged("SyncCleanupManager start"); }));
  EXPECT_EQ(reports()["shown"], json({"Send to Sign", "Thumbnails", "Hide/Unhide", "SpotlightSearch"}));
  EXPECT_TRUE(driver.tree()["windows"].empty());

  // The share window at the sync application's request; each closing is reported with its kind (9).
  play({{"steps", {{{"popover", 9}}}}});
  ASSERT_TRUE(kiv::test::waitUntil([&] { return windowShown("FTUXShareWindow"); }));
  const json share = shownWindow(driver.tree(), "FTUXShareWindow");
  EXPECT_EQ(nodeProp(nodeIn(share["content"], "FTUXModalTitle"), "text"),
            "Share Files and Folders Directly from Kiv Drive");
  EXPECT_TRUE(driver.click("FTUXShareOkButton"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return reports()["popoverClosed"] == json({"SHARE_FTUX"}); }))
      << reports();
  play({{"steps", {{{"popover", 9}}}}});
  ASSERT_TRUE(kiv::test::waitUntil([&] { return windowShown("FTUXShareWindow"); }));
  EXPECT_TRUE(driver.click("window.close.FTUXShareWindow"));
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    return reports()["popoverClosed"] == json({"SHARE_FTUX", "SHARE_FTUX"});
  })) << reports();
  // The AI assistant's window through the sync application's test prompt reports 10.
  EXPECT_EQ(control({"prompt", "17", R"({"name": "FTUX_ax_center_in_web"})"}).first, 0);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return windowShown("FTUXAXCenterInWebWindow"); }));
  EXPECT_TRUE(driver.click("FTUXAXCenterInWebGotItButton"));
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    return reports()["popoverClosed"] == json({"SHARE_FTUX", "SHARE_FTUX", "AX_CENTER_IN_WEB_FTUX"});
  })) << reports();
  // No displayed flag and no shown metric for these windows.
  EXPECT_EQ(reports()["noUIControlledPopover"], 1);
  EXPECT_EQ(reports()["shown"].size(), 4u);

  // A scenario that does not fit makes no call.
  std::ofstream(base / "bad.json") << R"({"steps": ["showFTUX", "dance"]})";
  EXPECT_EQ(control({"ftux", (base / "bad.json").string()}).first, 1);

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

}  // namespace
}  // namespace kiv::peers
