// The onboarding of the real Kiv_UI, fed by kiv-syncpeer's onboarding scenarios and driven
// through its test driver: the items in their order of precedence, one per showFTUX, what each
// reports back, the first-run wizard, and the windows the sync application asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/plist.h"
#include "platform/ui/core/workspace.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/uipeertestsupport.h"

namespace kiv::peers {
namespace {

namespace fs = std::filesystem;
namespace kp = kiv::platform;
using nlohmann::json;

// The stand-in and Kiv_UI as processes, with what the onboarding tests read and do.
struct UiPeerFTUX : UiPeer {
  fs::path preferences = home.home() / "Library/Preferences";
  fs::path uiDefaults = preferences / "Kiv_UI.plist";

  // A bundle with a version (the search window's banner names it) and the onboarding media, for
  // the Kiv_UI started next.
  void useVersionedBundle() {
    fs::create_directories(bundle.path() / "Contents/Resources");
    // No identifier: the standard user defaults keep the program's name, Kiv_UI.
    kp::writePlistAtomic(bundle.path() / "Contents/Info.plist",
                         {{"CFBundleShortVersionString", kp::Value("26.1")}});
    fs::create_directory_symlink(
        kiv::test::builtProgram("Kiv_UI").parent_path() / "Contents/Resources/ftux_resources",
        bundle.path() / "Contents/Resources/ftux_resources");
    mainBundle = std::make_unique<kiv::test::ScopedEnv>("KIV_MAIN_BUNDLE", bundle.path().string());
  }
  kiv::test::TempDir bundle;
  std::unique_ptr<kiv::test::ScopedEnv> mainBundle;

  // Starts both with Kiv_UI's own defaults as given, signed in and online.
  std::unique_ptr<thriftjson::PeerProcess> startOnboarding(const kp::Dict& defaults) {
    fs::create_directories(preferences);
    kp::writePlistAtomic(uiDefaults, defaults);
    auto peer = startDriven();
    if (!peer) {
      return nullptr;
    }
    for (const auto& [method, args] :
         std::vector<std::pair<std::string, std::string>>{{"engineReady", "{}"},
                                                          {"loginStatus", R"({"loginStatus": 0})"},
                                                          {"onlineStatus", R"({"onlineStatus": 0})"}}) {
      EXPECT_EQ(control({"ui", method, args}).first, 0) << method;
    }
    return peer;
  }
  void play(const json& scenario) {
    const fs::path file = base / "ftux-scenario.json";
    std::ofstream(file) << scenario.dump();
    const auto [status, answer] = control({"ftux", file.string()});
    EXPECT_EQ(status, 0) << answer;
  }
  json reports() { return control({"dump"}).second["ui"]["ftux"]; }
  bool windowShown(const std::string& id) { return !shownWindow(uiDriver->tree(), id).is_null(); }
  bool popoverShown(const std::string& id) {
    const json tree = uiDriver->tree();
    for (const auto& popover : tree["popovers"]) {
      if (!findNode(popover["content"], id).is_null()) {
        return true;
      }
    }
    return false;
  }
  // The parameters of each metric of that name the stand-in received, in order.
  json metricsNamed(const std::string& name) {
    json found = json::array();
    const json dump = control({"dump"}).second;
    for (const auto& metric : dump["ui"]["metrics"]) {
      if (metric.value("metricName", "") == name) {
        found.push_back(metric["keyValuePairs"]);
      }
    }
    return found;
  }
  static std::optional<kp::Value> flag(const fs::path& plist, const std::string& key) {
    const auto dict = kp::readPlist(plist);
    if (!dict || !dict->count(key)) {
      return std::nullopt;
    }
    return dict->at(key);
  }
  std::string statusImage() { return uiDriver->tree()["statusItems"][0].value("image", ""); }
  // Kiv_UI's log lines holding `text`.
  int countLogged(const std::string& text) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home.home() / "Library/Logs/Kiv/Kiv", ec)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        count += line.find(text) != std::string::npos;
      }
    }
    return count;
  }
  // A property of the node with the id in the shown window's content.
  std::string shownProp(const std::string& window, const std::string& id, const std::string& name = "text") {
    return nodeProp(nodeIn(shownWindow(uiDriver->tree(), window)["content"], id), name);
  }
};

// "YYYY-MM-DDTHH:MM:SSZ" read back as seconds since 1970; -1 when it is not that form.
long long utcSeconds(const std::string& text) {
  std::tm parts{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return end && *end == '\0' ? static_cast<long long>(::timegm(&parts)) : -1;
}

TEST_F(UiPeerFTUX, EachShowFTUXShowsTheNextItemInPrecedenceAndReportsWhatEnded) {
  // The first-run wizard is behind this user (a new user's is below); every other item is on.
  useVersionedBundle();
  auto peer = startOnboarding({{"ftuxDisplayed", kp::Value(true)}});
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;
  play({{"features",
         {{"coAuthEnabled", true},
          {"sendToSignEnabled", true},
          {"hideUnhideEnabled", true},
          {"externalDriveEnabled", true},
          {"spotlightSearchIntegrationEnabled", true},
          {"macKnownFolderRedirectionEnabled", true}}},
        {"steps", json::array()}});

  enum class Shown { banner, popover, window };
  struct Row {
    const char* source;  // the item, as its FTUX_SHOWN metric names it
    Shown shown;
    const char* id;              // the pop-over's content or the item's window
    const char* end;             // what the user presses to end it
    const char* flag;            // the displayed flag then stored in Kiv_UI's defaults
    std::function<void()> more;  // what else ending this item must show
  };
  long long hiddenAt = 0;
  const Row rows[] = {
      // 1, the first-run wizard: behind this user.
      // Co-authoring only waits behind the banner; the search window's banner shows it.
      {"What's New CoAuth", Shown::banner, "FPEWhatsNewCoauthWindow", "FPEWhatsNewCoauthCloseButton",
       "coauthFtuxDisplayed",
       [&] {
         EXPECT_TRUE(driver.click("StatusItem"));
         EXPECT_TRUE(kiv::test::waitUntil([&] { return !windowShown("SearchWindow"); }));
       }},
      {"Send to Sign", Shown::popover, "FPEWhatsNewSendToSignPopover", "SendToSignPopoverGotItButton",
       "sendToSignFtuxDisplayed", nullptr},
      {"Thumbnails", Shown::popover, "FPEThumbnailsPopover", "ThumbnailsPopoverGotItButton",
       "thumbnailsFtuxDisplayed", nullptr},
      // "Start Hiding Items" opens the hide and unhide window and sets the reminder 5 days on.
      {"Hide/Unhide", Shown::window, "FPEFTUXHideUnhideWindow", "FPEFTUXHideUnhidePreferencesButton",
       "hideUnhideFtuxDisplayed",
       [&] {
         EXPECT_TRUE(kiv::test::waitUntil([&] { return windowShown("HideUnhideWindow"); }));
         EXPECT_TRUE(driver.click("window.close.HideUnhideWindow"));
         // Written just after the displayed flag.
         std::optional<kp::Value> reminder;
         ASSERT_TRUE(kiv::test::waitUntil([&] {
           return (reminder = flag(preferences / "com.kiv.desktop.plist", "NextHideUnhideReminderTime"))
               .has_value();
         }));
         ASSERT_TRUE(reminder->get<std::string>());
         const std::string text = *reminder->get<std::string>();
         const long long at = utcSeconds(text);
         EXPECT_GE(at, hiddenAt + 432000) << text;
         EXPECT_LE(at, static_cast<long long>(std::time(nullptr)) + 432000) << text;
         EXPECT_EQ(metricsNamed("HIDE_UNHIDE_PREFERENCES_OPENED"),
                   json({{{"user_response", "Opened from FTUX"}}}));
         EXPECT_TRUE(kiv::test::waitUntil([&] {
           return metricsNamed("HIDE_UNHIDE_FTUX_DISMISSED") ==
                  json({{{"user_response", "Set up in Preferences"}}});
         }));
       }},
      // Escape is its Close button.
      {"ExternalDrive", Shown::window, "FTUXExternalDriveExistingUserWindow", "key.escape",
       "externalDriveFtuxDisplayed",
       [&] {
         EXPECT_TRUE(
             kiv::test::waitUntil([&] { return metricsNamed("EXTERNAL_DRIVE_FTUX_DISMISSED").size() == 1; }));
       }},
      // Closed through its title bar: no dismissal metric.
      {"SpotlightSearch", Shown::window, "FTUXSpotlightSearchWindow",
       "window.close.FTUXSpotlightSearchWindow", "spotlightSearchFtuxDisplayed",
       [&] { EXPECT_TRUE(metricsNamed("SPOTLIGHT_SEARCH_FTUX_DISMISSED").empty()); }},
      {"KnownFolderRedirection", Shown::window, "FTUXKnownFolderRedirectionWindow",
       "FTUXKnownFolderRedirectionDoneButton", "knownFolderRedirectionFtuxDisplayed",
       [&] {
         EXPECT_TRUE(kiv::test::waitUntil(
             [&] { return metricsNamed("KNOWN_FOLDER_REDIRECTION_FTUX_DISMISSED").size() == 1; }));
       }},
  };
  json shown = json::array();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    play({{"steps", {"showFTUX"}}});
    switch (row.shown) {
      case Shown::banner:
        // Only the status item and the search window's banner change; nothing opens or is reported.
        ASSERT_TRUE(kiv::test::waitUntil([&] { return statusImage() == "menubar_update_ftux"; }));
        EXPECT_TRUE(kiv::test::waitUntil([&] { return inLogNow("Display FTUX menubar icon"); }));
        EXPECT_TRUE(driver.tree()["windows"].empty());
        EXPECT_EQ(reports(),
                  json({{"popoverClosed", json::array()}, {"noUIControlledPopover", 0}, {"shown", shown}}));
        ASSERT_TRUE(
            kiv::test::waitUntil([&] { return driver.click("StatusItem") && windowShown("SearchWindow"); }));
        ASSERT_TRUE(kiv::test::waitUntil([&] {
          return !findNode(shownWindow(driver.tree(), "SearchWindow")["content"], "ftuxBox").is_null();
        }));
        EXPECT_TRUE(driver.click("ftuxLinkButton"));
        ASSERT_TRUE(kiv::test::waitUntil([&] { return windowShown(row.id); }));
        EXPECT_TRUE(kiv::test::waitUntil([&] { return statusImage() != "menubar_update_ftux"; }));
        EXPECT_TRUE(findNode(shownWindow(driver.tree(), "SearchWindow")["content"], "ftuxBox").is_null());
        break;
      case Shown::popover:
        ASSERT_TRUE(kiv::test::waitUntil([&] { return popoverShown(row.id); })) << driver.tree()["popovers"];
        break;
      case Shown::window:
        ASSERT_TRUE(kiv::test::waitUntil([&] { return windowShown(row.id); }));
        EXPECT_EQ(shownWindow(driver.tree(), row.id)["title"], "Kiv");
        break;
    }
    shown.push_back(row.source);
    EXPECT_TRUE(kiv::test::waitUntil([&] { return reports()["shown"] == shown; })) << reports();
    EXPECT_FALSE(flag(uiDefaults, row.flag));
    hiddenAt = static_cast<long long>(std::time(nullptr));
    EXPECT_TRUE(driver.click(row.end));
    EXPECT_TRUE(kiv::test::waitUntil([&] { return flag(uiDefaults, row.flag).has_value(); }));
    EXPECT_TRUE(kiv::test::waitUntil([&] { return !windowShown(row.id) && !popoverShown(row.id); }));
    if (row.more) {
      row.more();
    }
  }

  // Nothing qualifies: each showFTUX reports it once and starts the old product's clean-up at once
  // (the clean-up started 5 seconds after an item ended logs its timer first).
  const auto startedAtOnce = [&] {
    return countLogged("SyncCleanupManager start") - countLogged("FTUX - Start Kiv Sync cleanup timer");
  };
  for (int time = 1; time <= 2; ++time) {
    play({{"steps", {"showFTUX"}}});
    EXPECT_TRUE(kiv::test::waitUntil([&] { return reports()["noUIControlledPopover"] == time; }));
    EXPECT_TRUE(kiv::test::waitUntil([&] { return startedAtOnce() == time; })) << startedAtOnce();
  }
  EXPECT_EQ(reports()["shown"], shown);
  EXPECT_TRUE(driver.tree()["windows"].empty());

  // A scenario that does not fit makes no call.
  std::ofstream(base / "bad.json") << R"({"steps": ["showFTUX", "dance"]})";
  EXPECT_EQ(control({"ftux", (base / "bad.json").string()}).first, 1);
  EXPECT_EQ(reports()["noUIControlledPopover"], 2);

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

TEST_F(UiPeerFTUX, WindowsTheSyncApplicationAsksForReportTheirClosing) {
  auto peer = startOnboarding({});
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;
  // The share window for pop-over 9; each closing, by its button or its title bar, is reported
  // with its kind.
  play({{"steps", {{{"popover", 9}}}}});
  ASSERT_TRUE(kiv::test::waitUntil([&] { return windowShown("FTUXShareWindow"); }));
  const json share = shownWindow(driver.tree(), "FTUXShareWindow");
  EXPECT_EQ(share["title"], "Kiv");
  EXPECT_EQ(nodeProp(nodeIn(share["content"], "FTUXModalTitle"), "text"),
            "Share Files and Folders Directly from Kiv Drive");
  EXPECT_TRUE(kiv::test::waitUntil([&] { return inLogNow("Show Share FTUX window"); }));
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
  // Pop-over 10 is not one the pop-over manager opens.
  play({{"steps", {{{"popover", 10}}}}});
  EXPECT_TRUE(kiv::test::waitUntil([&] { return inLogNow("Unknown popover notification type: 10"); }));
  // No displayed flag and no shown metric for these windows.
  EXPECT_TRUE(reports()["shown"].empty());
  const auto defaults = kp::readPlist(preferences / "Kiv_UI.plist");
  ASSERT_TRUE(defaults);
  for (const auto& [key, value] : *defaults) {
    EXPECT_EQ(key.find("FtuxDisplayed"), std::string::npos) << key;
  }
  EXPECT_TRUE(driver.tree()["windows"].empty());

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

// A new user: the wizard, of three pages without settings and of four with them. Finish reports
// the dismissal; whatever closes the wizard reveals the drive's folder and marks the wizard and the
// co-authoring dialog seen; the last page's rows open the settings windows.
TEST_F(UiPeerFTUX, ANewUserGetsTheWizardWithAPageForTheSettingsThatAreOn) {
  auto peer = startOnboarding({});
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;
  const fs::path root = home.home() / "Kiv";
  fs::create_directories(root);
  const auto step = [&] { return shownProp("FTUXFreshInstallWindow", "FTUXFreshInstallStepIndicator"); };
  const auto press = [&](const std::string& id, const std::string& then) {
    EXPECT_TRUE(driver.click(id)) << id;
    EXPECT_TRUE(kiv::test::waitUntil([&] { return step() == then; })) << id << ": " << step();
  };
  const auto reveals = [&] {
    int count = 0;
    for (const auto& record : kiv::platform::ui::Workspace::records()) {
      count += record.value("op", "") == "reveal" && record.value("selected", json()) == root.string() &&
               record.value("shown", false);
    }
    return count;
  };
  const auto seen = [&](const std::string& key) {
    const auto value = flag(uiDefaults, key);
    return value && value->get<bool>() && *value->get<bool>();
  };

  // No setting sent as on: three pages, the third ends the wizard.
  play({{"features", {{"kivRootPath", root.string()}, {"coAuthEnabled", true}}}, {"steps", {"showFTUX"}}});
  ASSERT_TRUE(kiv::test::waitUntil([&] { return windowShown("FTUXFreshInstallWindow"); }));
  EXPECT_EQ(shownWindow(driver.tree(), "FTUXFreshInstallWindow")["title"], "Kiv");
  EXPECT_EQ(step(), "1 of 3");
  EXPECT_EQ(shownProp("FTUXFreshInstallWindow", "FTUXFreshInstallTitle"), "Work directly from Finder");
  EXPECT_NE(
      shownProp("FTUXFreshInstallWindow", "FTUXFreshInstallHero", "path").find("ftux_freshinstall_page1+"),
      std::string::npos);
  press("FTUXFreshInstallNextButtonOnPageOne", "2 of 3");
  press("FTUXFreshInstallNextButtonOnPageTwo", "3 of 3");
  EXPECT_EQ(shownProp("FTUXFreshInstallWindow", "FTUXFreshInstallFinishButton", "title"),
            "Finish & Open Kiv");
  EXPECT_TRUE(shownProp("FTUXFreshInstallWindow", "FTUXFreshInstallNextButtonOnPageThree", "title").empty());
  // Back on page two the title bar's close button ends it: no dismissal metric, yet the folder is
  // revealed and the wizard is seen.
  press("FTUXFreshInstallBackButtonOnPageThree", "2 of 3");
  EXPECT_TRUE(driver.click("window.close.FTUXFreshInstallWindow"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !windowShown("FTUXFreshInstallWindow"); }));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return reveals() == 1; }));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return seen("ftuxDisplayed") && seen("coauthFtuxDisplayed"); }));
  EXPECT_TRUE(metricsNamed("FRESH_INSTALL_FTUX_DISMISSED").empty());

  // New again, with the three settings sent as on: a fourth page with a row for each.
  kp::writePlistAtomic(uiDefaults, {});
  play({{"features",
         {{"kivRootPath", root.string()},
          {"externalDriveEnabled", true},
          {"hideUnhideEnabled", true},
          {"macKnownFolderRedirectionEnabled", true}}},
        {"steps", {"showFTUX"}}});
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    return windowShown("FTUXFreshInstallWindow") && step() == "1 of 4";
  })) << step();
  press("FTUXFreshInstallNextButtonOnPageOne", "2 of 4");
  press("FTUXFreshInstallNextButtonOnPageTwo", "3 of 4");
  press("FTUXFreshInstallNextButtonOnPageThree", "4 of 4");
  EXPECT_EQ(shownProp("FTUXFreshInstallWindow", "FTUXFreshInstallTitle"), "Set your preferences");
  EXPECT_EQ(shownProp("FTUXFreshInstallWindow", "FTUXFreshInstallExternalDriveButton.subtitle")
                .rfind("Default: ", 0),
            0u);
  // Shown here, the storage and known-folder settings need no dialog of their own later.
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] { return seen("externalDriveFtuxDisplayed") && seen("knownFolderRedirectionFtuxDisplayed"); }));
  EXPECT_FALSE(seen("ftuxDisplayed"));

  // Each row's button opens its window over the wizard, which counts as seen from then on.
  EXPECT_TRUE(driver.click("FTUXFreshInstallHideUnhideButton"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return windowShown("HideUnhideWindow"); }));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return seen("ftuxDisplayed") && seen("coauthFtuxDisplayed"); }));
  EXPECT_TRUE(driver.click("window.close.HideUnhideWindow"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !windowShown("HideUnhideWindow"); }));
  EXPECT_TRUE(driver.click("FTUXFreshInstallKnownFolderRedirectionButton"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return windowShown("KnownFolderRedirectionSetupWindow"); }));
  EXPECT_TRUE(driver.click("window.close.KnownFolderRedirectionSetupWindow"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !windowShown("KnownFolderRedirectionSetupWindow"); }));
  EXPECT_TRUE(driver.click("FTUXFreshInstallExternalDriveButton"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return windowShown("VolumeSelectionWindow"); }));
  EXPECT_TRUE(driver.click("window.close.VolumeSelectionWindow"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !windowShown("VolumeSelectionWindow"); }));
  const json fromWizard = json::array({{{"user_response", "opened_from_ftux_fresh_install"}}});
  for (const char* metric : {"HIDE_UNHIDE_PREFERENCES_OPENED", "KNOWN_FOLDER_REDIRECTION_SETUP_WINDOW_OPENED",
                             "CHANGE_VOLUME_LOCATION_BUTTON_CLICKED"}) {
    EXPECT_TRUE(kiv::test::waitUntil([&] { return metricsNamed(metric) == fromWizard; }))
        << metric << ": " << metricsNamed(metric);
  }
  EXPECT_EQ(step(), "4 of 4");

  // Finish: reported once, and the folder revealed again.
  EXPECT_TRUE(driver.click("FTUXFreshInstallFinishButton"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !windowShown("FTUXFreshInstallWindow"); }));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return metricsNamed("FRESH_INSTALL_FTUX_DISMISSED").size() == 1; }));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return reveals() == 2; }));
  EXPECT_EQ(reports()["shown"], json({"FTUXFreshInstall", "FTUXFreshInstall"}));

  // With the hints behind the user, nothing the wizard offered comes back as a dialog.
  auto defaults = kp::readPlist(uiDefaults).value_or(kp::Dict{});
  defaults["thumbnailsFtuxDisplayed"] = kp::Value(true);
  defaults["hideUnhideFtuxDisplayed"] = kp::Value(true);
  kp::writePlistAtomic(uiDefaults, defaults);
  play({{"steps", {"showFTUX"}}});
  EXPECT_TRUE(kiv::test::waitUntil([&] { return reports()["noUIControlledPopover"] == 1; })) << reports();
  EXPECT_TRUE(driver.tree()["windows"].empty());

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

// A user who had the drive before: the storage-location dialog, then the known-folder one, each
// at its own showFTUX; their setup buttons open the settings and leave the dialog open, and
// their Close and Done report the dismissal.
TEST_F(UiPeerFTUX, ExistingUsersGetTheStorageAndKnownFolderDialogsInTurn) {
  auto peer =
      startOnboarding({{"ftuxDisplayed", kp::Value(true)}, {"thumbnailsFtuxDisplayed", kp::Value(true)}});
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;
  play({{"features", {{"externalDriveEnabled", true}, {"macKnownFolderRedirectionEnabled", true}}},
        {"steps", {"showFTUX"}}});
  ASSERT_TRUE(kiv::test::waitUntil([&] { return windowShown("FTUXExternalDriveExistingUserWindow"); }));
  EXPECT_EQ(shownProp("FTUXExternalDriveExistingUserWindow", "FTUXModalTitle"),
            "New: You can change your Kiv folder location to an external drive");
  EXPECT_TRUE(driver.click("FTUXExternalDriveExistingUserPreferencesButton"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return windowShown("VolumeSelectionWindow"); }));
  EXPECT_TRUE(driver.click("window.close.VolumeSelectionWindow"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !windowShown("VolumeSelectionWindow"); }));
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    return metricsNamed("CHANGE_VOLUME_LOCATION_BUTTON_CLICKED") ==
           json::array({{{"user_response", "opened_from_ftux"}}});
  }));
  EXPECT_TRUE(
      kiv::test::waitUntil([&] { return flag(uiDefaults, "externalDriveFtuxDisplayed").has_value(); }));
  EXPECT_TRUE(windowShown("FTUXExternalDriveExistingUserWindow"));
  // Escape is the Close button.
  EXPECT_TRUE(driver.click("key.escape"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !windowShown("FTUXExternalDriveExistingUserWindow"); }));
  EXPECT_TRUE(
      kiv::test::waitUntil([&] { return metricsNamed("EXTERNAL_DRIVE_FTUX_DISMISSED").size() == 1; }));

  play({{"steps", {"showFTUX"}}});
  ASSERT_TRUE(kiv::test::waitUntil([&] { return windowShown("FTUXKnownFolderRedirectionWindow"); }));
  EXPECT_EQ(shownProp("FTUXKnownFolderRedirectionWindow", "FTUXKnownFolderRedirectionTitle"),
            "Sync your local folders to Kiv");
  EXPECT_TRUE(driver.click("FTUXKnownFolderRedirectionPreferencesButton"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return windowShown("KnownFolderRedirectionSetupWindow"); }));
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    return metricsNamed("KNOWN_FOLDER_REDIRECTION_SETUP_WINDOW_OPENED") ==
           json::array({{{"user_response", "opened_from_ftux"}}});
  }));
  EXPECT_TRUE(windowShown("FTUXKnownFolderRedirectionWindow"));
  EXPECT_TRUE(driver.click("FTUXKnownFolderRedirectionDoneButton"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !windowShown("FTUXKnownFolderRedirectionWindow"); }));
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] { return metricsNamed("KNOWN_FOLDER_REDIRECTION_FTUX_DISMISSED").size() == 1; }));
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] { return flag(uiDefaults, "knownFolderRedirectionFtuxDisplayed").has_value(); }));
  EXPECT_TRUE(windowShown("KnownFolderRedirectionSetupWindow"));

  // Nothing is left.
  play({{"steps", {"showFTUX"}}});
  EXPECT_TRUE(kiv::test::waitUntil([&] { return reports()["noUIControlledPopover"] == 1; })) << reports();
  EXPECT_EQ(reports()["shown"], json({"ExternalDrive", "KnownFolderRedirection"}));
  EXPECT_TRUE(metricsNamed("FRESH_INSTALL_FTUX_DISMISSED").empty());

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

}  // namespace
}  // namespace kiv::peers
