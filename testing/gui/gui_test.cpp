// Kiv_UI drawn with gtk under Xvfb beside kiv-syncpeer, each a process: the status item with its
// gear menu open, an upload-error pop-over, the About window, the search and transfers windows, the
// onboarding windows, the hide and unhide tree, the log-out dialog and the clean-up window are
// checked by their widgets' names and kept as screenshots for a person in <build>/gui-artifacts/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/mac/kqaupreferences.h"
#include "testing/gui/guitestsupport.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/cloudmodel.h"

namespace kiv::peers {
namespace {

TEST_F(GuiTest, StatusItemGearMenuUploadErrorPopoverAndAboutWindowAreDrawn) {
  // A gui test that cannot draw fails: a skip would pass unseen.
  ASSERT_TRUE(startDrawn()) << "Xvfb could not start (scripts/gui.sh installs it)";

  // Logged in, offline: a click on the status item opens the gear menu.
  ui("engineReady");
  ui("loginStatus", R"({"loginStatus": 0})");
  ui("onlineStatus", R"({"onlineStatus": 1})");
  ui("problemItemsChanged", R"({"count": {"all": 3, "localOnly": 0}})");
  ASSERT_TRUE(drawn("StatusItem")) << widgets;
  EXPECT_TRUE(
      kiv::test::waitUntil([&] { return driver->tree()["statusItems"][0]["image"] == "menubar_offline"; }));
  EXPECT_EQ(findWidget(widgets, "MenuBar").value("mapped", false), true);

  // Pressed on the screen as a person would: the gtk button reaches the status item.
  ASSERT_TRUE(press("StatusItem"));
  ASSERT_TRUE(drawn("GearMenuItemAbout")) << widgets;
  EXPECT_EQ(driver->tree()["menus"].size(), 1u);
  EXPECT_FALSE(findWidget(widgets, "GearMenuItemOpenKiv").value("sensitive", true));
  EXPECT_NE(widgets.dump().find("Error Updating 3 Items..."), std::string::npos);
  screenshot("status-item-gear-menu.png");

  // Chosen from the gtk menu: the menu closes and the About window opens.
  ASSERT_TRUE(press("GearMenuItemAbout"));
  ASSERT_TRUE(drawn("aboutWindow")) << widgets;
  EXPECT_TRUE(drawn("GearMenuItemAbout", false)) << widgets;
  EXPECT_TRUE(driver->tree()["menus"].empty());
  const json version = findWidget(widgets, "AboutVersion");
  EXPECT_NE(version.value("text", "").find("1.2.0"), std::string::npos) << version;
  EXPECT_TRUE(findWidget(widgets, "AboutAppIcon").value("mapped", false));
  screenshot("about-window.png");
  // A picture that cannot be kept where asked (a folder holds the name) is answered with the reason,
  // and leaves no partial file beside it.
  fs::create_directories(home.home() / "shots/taken.png");
  const json refused = driver->call("screenshot", {{"path", (home.home() / "shots/taken.png").string()}});
  EXPECT_FALSE(refused.value("ok", true)) << refused;
  EXPECT_NE(refused.value("error", "").find("taken.png"), std::string::npos) << refused;
  for (const auto& entry : fs::directory_iterator(home.home() / "shots")) {
    EXPECT_EQ(entry.path().filename(), "taken.png") << "left behind";
  }
  // Closed as by its close button: the application closes the window and its drawing.
  ASSERT_TRUE(press("aboutWindow"));
  EXPECT_TRUE(drawn("aboutWindow", false)) << widgets;
  EXPECT_TRUE(kiv::test::waitUntil([&] { return driver->tree()["windows"].empty(); }))
      << driver->tree()["windows"];

  // Upload failures at start-up: a summary pop-over below the status item.
  ui("showNotification",
     R"({"notificationType": 35, "data": {"count": "2", "0": "a/x.txt", "1": "b/y.txt"}})");
  ASSERT_TRUE(drawn("UploadErrorNotification")) << widgets;
  EXPECT_TRUE(findWidget(widgets, "UploadErrorNotificationButton").value("mapped", false));
  screenshot("upload-error-popover.png");
  // Its button, pressed on the screen, opens the problem items and closes the pop-over.
  ASSERT_TRUE(press("UploadErrorNotificationButton"));
  EXPECT_TRUE(drawn("UploadErrorNotification", false)) << widgets;
  // The legacy window on this system version.
  EXPECT_TRUE(drawn("ProblemItemsLegacyWindow")) << widgets;
  screenshot("problem-items-window.png");

  // A prompt of the sync application is an alert; its first button, pressed on the screen, answers
  // it with that button's name.
  EXPECT_EQ(control({"prompt", "1", R"({"name": "Report.docx", "unique_item_id": "9"})"}).second, 1);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return driver->tree()["alerts"].size() == 1; }));
  const json alert = driver->tree()["alerts"][0];
  ASSERT_FALSE(alert["buttons"].empty()) << alert;
  ASSERT_TRUE(drawn(alert.value("identifier", "").empty() ? "alert" : alert["identifier"].get<std::string>()))
      << widgets;
  EXPECT_EQ(findWidget(widgets, "alert.message").value("text", ""), alert["messageText"]);
  screenshot("prompt-alert.png");
  const std::string buttonId = alert["buttonIds"][0];
  ASSERT_TRUE(press(buttonId.empty() ? "alert.button.0" : buttonId));
  json responses;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    responses = control({"dump"}).second["ui"]["promptResponses"];
    return responses.size() == 1;
  }));
  EXPECT_EQ(responses[0]["response"]["clickedButtonName"], alert["buttons"][0]) << responses;
  EXPECT_TRUE(kiv::test::waitUntil([&] { return driver->tree()["alerts"].empty(); }));
  quit();
}

// Online and logged in, a click opens search: typed text searches the drive, and the results
// show in their table beside the preview of the chosen one.
TEST_F(GuiTest, SearchResultsAndTheirPreviewAreDrawn) {
  {
    cloud::CloudIndex index;
    index.put({.path = "Reports", .folder = true});
    for (int i = 0; i < 3; ++i) {
      index.put({.path = "Reports/report" + std::to_string(i) + ".txt",
                 .size = 1024 * (i + 1),
                 .modified = 1700000000 + i * 3600});
    }
    fs::create_directories(base / "cloud/Reports");
    index.save(base / "cloud.index.json");
    // Their contents on disk: the cloud draws their thumbnails.
    for (int i = 0; i < 3; ++i) {
      std::ofstream(base / "cloud/Reports" / ("report" + std::to_string(i) + ".txt")) << "report " << i;
    }
    // Transfers under way both ways, and problem items: the transfers window's split view.
    std::ofstream(base / "ui-transfers.json") << R"({
        "uploads": [{"name": "slides.key", "size": 1000000, "bytesCompleted": 700000, "syncEventSeqNo": 1},
                    {"name": "notes.txt", "size": 1000, "bytesCompleted": 100, "syncEventSeqNo": 2}],
        "downloads": [{"name": "video.mp4", "size": 5000000, "bytesCompleted": 1000000, "syncEventSeqNo": 3}],
        "upload": {"fileTotal": 10, "fileCompleted": 4, "byteTotal": 2000000, "byteCompleted": 1500000},
        "download": {"fileTotal": 3, "fileCompleted": 1, "byteTotal": 6000000, "byteCompleted": 2000000},
        "problemItemsCount": 2})";
  }
  // A desktop with a dark theme: the menu bar is dark too.
  fs::create_directories(home.home() / ".config/gtk-3.0");
  std::ofstream(home.home() / ".config/gtk-3.0/settings.ini")
      << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
  // A gui test that cannot draw fails: a skip would pass unseen.
  ASSERT_TRUE(startDrawn()) << "Xvfb could not start (scripts/gui.sh installs it)";
  ui("engineReady");
  ui("loginStatus", R"({"loginStatus": 0})");
  ui("onlineStatus", R"({"onlineStatus": 0})");
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    const json item = driver->tree()["statusItems"][0];
    return item["image"] == "menubar_online_light" && item["dark"] == true;
  })) << driver->tree()["statusItems"];
  ASSERT_TRUE(drawn("StatusItem")) << widgets;
  // The search shortcut is bound with the system where global shortcuts can be.
  const json reply = driver->call("widgets");
  if (reply.value("systemShortcuts", false)) {
    EXPECT_EQ(reply["shortcuts"], json({"<Ctrl><Alt><Super>space"})) << reply["shortcuts"];
  }
  ASSERT_TRUE(press("StatusItem"));
  ASSERT_TRUE(drawn("SearchWindow")) << widgets;
  ASSERT_TRUE(drawn("SearchTextField")) << widgets;

  // The cloud answers from its index.
  EXPECT_TRUE(driver->type("SearchTextField", "report"));
  ASSERT_TRUE(drawn("SearchResultsListTable")) << widgets;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    drawn("SearchResultsListTable");
    return widgets.dump().find("report2.txt") != std::string::npos;
  })) << widgets;
  // The found files' thumbnails: the pixels kiv-syncpeer sent, decoded and drawn at their size.
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    drawn("SearchResultsListTable");
    return widgets.dump().find(R"("name":"SearchResultsItemIcon","picture":"data")") != std::string::npos;
  })) << widgets;
  EXPECT_TRUE(driver->select("SearchResultsListTable", 1));
  EXPECT_TRUE(drawn("PreviewView")) << widgets;
  // The chosen file's thumbnail fills the width of its pane, square as it came.
  EXPECT_TRUE(drawn("SearchPreviewImageThumbnail")) << widgets;
  const json thumbnail = findWidget(widgets, "SearchPreviewImageThumbnail");
  const json pane = findWidget(widgets, "PreviewView");
  EXPECT_EQ(thumbnail.value("pictureWidth", 0), thumbnail.value("pictureHeight", -1)) << thumbnail;
  EXPECT_GE(thumbnail.value("pictureWidth", 0), pane.value("width", 0) * 9 / 10) << thumbnail << pane;
  screenshot("search-results-preview.png", "SearchWindow");

  // The search window's transfers button, pressed on the screen, opens the transfers window.
  ASSERT_TRUE(press("transfersButton"));
  ASSERT_TRUE(drawn("TransfersWindow")) << widgets;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    drawn("TransfersWindow");
    const std::string all = widgets.dump();
    return all.find("Uploads (4 of 10 complete)") != std::string::npos &&
           all.find("video.mp4") != std::string::npos;
  })) << widgets;
  screenshot("transfers-window.png", "TransfersWindow");
  quit();
}

// The status item offline, online, with an update and with a critical update, on a light and on a
// dark menu bar: each state its own picture from the table, the dark bar's the "_light" one.
TEST_F(GuiTest, TheStatusItemIsDrawnInEachStateOnLightAndDarkBars) {
  ASSERT_TRUE(startDrawn()) << "Xvfb could not start (scripts/gui.sh installs it)";
  ui("engineReady");
  ui("loginStatus", R"({"loginStatus": 0})");
  const auto pictureOf = [&] {
    drawn("StatusItem");
    const std::string all = findWidget(widgets, "StatusItem").dump();
    const auto at = all.find("\"picture\":\"");
    return at == std::string::npos ? std::string() : all.substr(at + 11, all.find('"', at + 11) - at - 11);
  };
  const std::pair<int, const char*> states[] = {
      {1, "offline"}, {0, "online"}, {0, "update"}, {0, "update_critical"}};
  for (const auto& [online, state] : states) {
    // An update the auto-updater recorded shows at the next status call.
    if (std::string(state).rfind("update", 0) == 0) {
      kiv::AUPreferencesHelper::storeUpdateInfo("1.10.0", std::string(state) == "update_critical");
    }
    ui("onlineStatus", json({{"onlineStatus", online}}).dump());
    ui("loginStatus", R"({"loginStatus": 0})");
    for (const bool dark : {false, true}) {
      ASSERT_TRUE(driver->call("preferDark", {{"dark", dark}}).value("ok", false));
      const std::string expected = std::string("resource:menubar_") + state + (dark ? "_light" : "") + ".svg";
      EXPECT_TRUE(kiv::test::waitUntil([&] { return pictureOf() == expected; }))
          << pictureOf() << " for " << expected;
      screenshot(std::string("status-item-") + state + (dark ? "-dark" : "-light") + ".png", "MenuBar");
    }
  }
  quit();
}

// The problem items window in the light appearance, then in the dark one when the desktop turns
// dark: the window takes the dark palette the views give, and the status item its light picture.
TEST_F(GuiTest, WindowsSwitchWithTheDesktopsDarkPreference) {
  ASSERT_TRUE(startDrawn()) << "Xvfb could not start (scripts/gui.sh installs it)";
  ui("engineReady");
  ui("loginStatus", R"({"loginStatus": 0})");
  ui("onlineStatus", R"({"onlineStatus": 0})");
  ui("updateFeatureFlips", R"({"features": {"improveUploadFailureExperienceEnabled": true}})");
  ui("problemItemsChanged", R"({"count": {"all": 2, "localOnly": 0}})");
  ui("showNotification",
     R"({"notificationType": 35, "data": {"count": "2", "0": "a/x.txt", "1": "b/y.txt"}})");
  ASSERT_TRUE(drawn("UploadErrorNotificationButton")) << widgets;
  ASSERT_TRUE(press("UploadErrorNotificationButton"));
  ASSERT_TRUE(drawn("ProblemItemsWindow")) << widgets;
  EXPECT_FALSE(driver->tree().value("dark", true));
  const json lightItem = findWidget(widgets, "StatusItem");
  // The window's own fill: srgb 235 235 236 in the light appearance.
  EXPECT_EQ(findWidget(widgets, "ProblemItemsView").value("background", ""), "#ebebecff") << widgets;
  screenshot("problem-items-light.png", "ProblemItemsWindow");

  ASSERT_TRUE(driver->call("preferDark", {{"dark", true}}).value("dark", false));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return driver->tree().value("dark", false); }));
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    drawn("ProblemItemsWindow");
    return widgets.dump().find("menubar_online_light.svg") != std::string::npos;
  })) << widgets;
  // And srgb 28 29 31 in the dark one.
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    drawn("ProblemItemsView");
    return findWidget(widgets, "ProblemItemsView").value("background", "") == "#1c1d1fff";
  })) << findWidget(widgets, "ProblemItemsView");
  screenshot("problem-items-dark.png", "ProblemItemsWindow");
  EXPECT_NE(lightItem.dump(), findWidget(widgets, "StatusItem").dump());
  quit();
}

// The hide and unhide window opened from the preferences, with the drive's items from the cloud:
// a folder expanded below its row, its check box mixed over a hidden child, and a click on the
// screen that hides the whole folder.
TEST_F(GuiTest, TheHideAndUnhideTreeIsDrawn) {
  std::string documents, report, notes, photos;
  {
    cloud::CloudIndex index;
    const auto put = [&](const std::string& path, bool folder, int32_t hidden) {
      return index.put({.path = path, .folder = folder, .hiddenState = hidden}).kivId;
    };
    documents = put("Documents", true, 0);
    report = put("Documents/report.pdf", false, 0);
    notes = put("Documents/notes.txt", false, 2);
    put("Documents/Drafts", true, 0);
    photos = put("Photos", true, 2);
    put("todo.txt", false, 0);
    fs::create_directories(base);
    index.save(base / "cloud.index.json");
  }
  ASSERT_TRUE(startDrawn()) << "Xvfb could not start (scripts/gui.sh installs it)";
  ASSERT_TRUE(openFromPreferences(R"({"hideUnhideEnabled": true})", "PreferencesWindowHideUnhideButton"))
      << widgets;
  ASSERT_TRUE(drawn("HideUnhideCheckbox_" + documents)) << widgets;
  EXPECT_FALSE(findWidget(widgets, "HideUnhideCheckbox_" + photos).value("active", true)) << widgets;

  // Expanded on the screen: the folder's children below it, the folder mixed over its hidden one.
  ASSERT_TRUE(press("HideUnhideItemDropdownButton_" + documents));
  ASSERT_TRUE(drawn("HideUnhideCheckbox_" + notes)) << widgets;
  // Mixed is drawn with the check mark, not the toolkit's dash.
  EXPECT_TRUE(findWidget(widgets, "HideUnhideCheckbox_" + documents).value("active", false)) << widgets;
  EXPECT_FALSE(findWidget(widgets, "HideUnhideCheckbox_" + documents).value("inconsistent", true)) << widgets;
  EXPECT_TRUE(findWidget(widgets, "HideUnhideCheckbox_" + report).value("active", false)) << widgets;
  EXPECT_FALSE(findWidget(widgets, "HideUnhideCheckbox_" + notes).value("active", true)) << widgets;
  EXPECT_FALSE(findWidget(widgets, "HideUnhideDoneButton").value("sensitive", true)) << widgets;
  screenshot("hide-unhide-tree.png");

  // Clicked on the screen, the folder hides with all it holds, and Done can apply it.
  ASSERT_TRUE(press("HideUnhideCheckbox_" + documents));
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    drawn("HideUnhideCheckbox_" + report);
    const json box = findWidget(widgets, "HideUnhideCheckbox_" + report);
    return !box.value("active", true) &&
           findWidget(widgets, "HideUnhideDoneButton").value("sensitive", false);
  })) << widgets;
  EXPECT_FALSE(findWidget(widgets, "HideUnhideCheckbox_" + documents).value("active", true));
  screenshot("hide-unhide-tree-folder-hidden.png");
  quit();
}

// The storage-location window opened from the preferences, the disks played by the volume table:
// the boot volume chosen, an eligible drive and one that is not APFS, its reason under it and its
// row not to be chosen; the drive, chosen on the screen, lets Change Location be pressed.
TEST_F(GuiTest, TheStorageLocationWindowIsDrawn) {
  const std::string boot = "5D2C6B0E-8F3A-4C1B-9E27-1A2B3C4D5E6F";
  const std::string backup = "0B7C1E52-1D5E-4C8E-9C55-2F1E6C1D2A10";
  const std::string stick = "2C3D4E5F-0000-4000-8000-000000000002";
  {
    const auto volume = [&](const std::string& uuid, const std::string& name, const fs::path& path) {
      fs::create_directories(path);
      return json{{"uuid", uuid}, {"name", name}, {"internal", false}, {"browsable", true}, {"path", path}};
    };
    json stickEntry = volume(stick, "Stick", home.home() / "Volumes/Stick");
    stickEntry["unsupportedReasons"] = {"nonAPFS"};
    json bootEntry = volume(boot, "Macintosh HD", "/");
    bootEntry["internal"] = true;
    const fs::path table = home.platformRoot() / "etc/kiv/volumes.json";
    fs::create_directories(table.parent_path());
    std::ofstream(table) << json{
        {"volumes",
         {bootEntry, volume(backup, "Backup", home.home() / "Volumes/Backup"),
          stickEntry}}}.dump();
  }
  ASSERT_TRUE(startDrawn()) << "Xvfb could not start (scripts/gui.sh installs it)";
  ASSERT_TRUE(
      openFromPreferences(R"({"externalDriveEnabled": true})", "PreferencesWindowExternalDriveButton"))
      << widgets;
  ASSERT_TRUE(drawn("VolumePickerRow_" + stick)) << widgets;
  ASSERT_TRUE(drawn("VolumePickerRow_" + backup)) << widgets;
  EXPECT_TRUE(findWidget(widgets, "VolumePickerRow_" + boot).value("active", false)) << widgets;
  EXPECT_FALSE(findWidget(widgets, "VolumePickerRow_" + stick).value("sensitive", true)) << widgets;
  EXPECT_NE(widgets.dump().find("This drive is not formatted as APFS."), std::string::npos) << widgets;
  EXPECT_NE(widgets.dump().find("Choose a location for your Kiv Drive folder"), std::string::npos) << widgets;
  EXPECT_FALSE(findWidget(widgets, "VolumeSelectionChangeLocationButton").value("sensitive", true))
      << widgets;
  screenshot("storage-location-window.png");

  ASSERT_TRUE(press("VolumePickerRow_" + backup));
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    drawn("VolumeSelectionChangeLocationButton");
    return findWidget(widgets, "VolumeSelectionChangeLocationButton").value("sensitive", false);
  })) << widgets;
  EXPECT_TRUE(findWidget(widgets, "VolumePickerRow_" + backup).value("active", false)) << widgets;
  screenshot("storage-location-window-drive-chosen.png");
  quit();
}

// A what's-new dialog of the onboarding, shown through the sync application's test prompt: its
// animated picture, texts and buttons; "Not Now", pressed on the screen, closes it.
TEST_F(GuiTest, AWhatsNewDialogIsDrawn) {
  ASSERT_TRUE(startDrawnForOnboarding()) << "Xvfb could not start (scripts/gui.sh installs it)";
  EXPECT_EQ(control({"prompt", "17", R"({"name": "FPEFTUX_hide_unhide"})"}).first, 0);
  ASSERT_TRUE(drawn("FPEFTUXHideUnhideWindow")) << widgets;
  ASSERT_TRUE(drawn("FPEFTUXHideUnhidePreferencesButton")) << widgets;
  EXPECT_TRUE(findWidget(widgets, "FPEFTUXHideUnhideAnimation").value("mapped", false)) << widgets;
  EXPECT_NE(widgets.dump().find("Get to your content faster"), std::string::npos) << widgets;
  screenshot("whats-new-hide-unhide.png");
  ASSERT_TRUE(press("FPEFTUXHideUnhideCloseButton"));
  EXPECT_TRUE(drawn("FPEFTUXHideUnhideWindow", false)) << widgets;
  json dismissed;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    dismissed = json::array();
    const json dump = control({"dump"}).second;
    for (const auto& metric : dump["ui"]["metrics"]) {
      if (metric.value("metricName", "") == "HIDE_UNHIDE_FTUX_DISMISSED") {
        dismissed.push_back(metric["keyValuePairs"]);
      }
    }
    return !dismissed.empty();
  }));
  EXPECT_EQ(dismissed, json({{{"user_response", "Close via dialog button"}}}));
  quit();
}

// The fresh-install wizard of a new user with every setting on: its first page with the hero's
// poster, then, pressed on the screen page by page, its last page with the three setting rows.
TEST_F(GuiTest, TheFreshInstallWizardsFirstAndLastPagesAreDrawn) {
  ASSERT_TRUE(startDrawnForOnboarding()) << "Xvfb could not start (scripts/gui.sh installs it)";
  const fs::path scenario = base / "wizard.json";
  std::ofstream(scenario) << json{
      {"features",
       {{"externalDriveEnabled", true},
        {"hideUnhideEnabled", true},
        {"macKnownFolderRedirectionEnabled", true}}},
      {"steps", {"showFTUX"}}}.dump();
  EXPECT_EQ(control({"ftux", scenario.string()}).first, 0);
  ASSERT_TRUE(drawn("FTUXFreshInstallWindow")) << widgets;
  ASSERT_TRUE(drawn("FTUXFreshInstallNextButtonOnPageOne")) << widgets;
  EXPECT_TRUE(findWidget(widgets, "FTUXFreshInstallHero").value("mapped", false)) << widgets;
  EXPECT_NE(widgets.dump().find("Work directly from Finder"), std::string::npos) << widgets;
  EXPECT_NE(widgets.dump().find("1 of 4"), std::string::npos) << widgets;
  // The hero's movie plays: its frames advance over a second.
  const auto framesShown = [&]() -> std::optional<std::uint64_t> {
    drawn("FTUXFreshInstallHero");
    const std::string all = widgets.dump();
    const auto at = all.find("\"videoFrames\":");
    if (at == std::string::npos) {
      return std::nullopt;
    }
    return std::stoull(all.substr(at + 14));
  };
  std::uint64_t first = 0;
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    first = framesShown().value_or(0);
    return first > 0;
  })) << widgets;
  // A second's worth of frames (the movie runs at 10 a second) is shown, however busy the machine.
  EXPECT_TRUE(kiv::test::waitUntil([&] { return framesShown().value_or(0) >= first + 10; }))
      << "the movie stands still at frame " << framesShown().value_or(0) << " after " << first;
  screenshot("wizard-page-1.png", "FTUXFreshInstallWindow");

  for (const char* next : {"FTUXFreshInstallNextButtonOnPageOne", "FTUXFreshInstallNextButtonOnPageTwo",
                           "FTUXFreshInstallNextButtonOnPageThree"}) {
    ASSERT_TRUE(drawn(next)) << widgets;
    ASSERT_TRUE(press(next)) << next;
    EXPECT_TRUE(drawn(next, false)) << widgets;
  }
  for (const char* row : {"FTUXFreshInstallExternalDriveButton", "FTUXFreshInstallHideUnhideButton",
                          "FTUXFreshInstallKnownFolderRedirectionButton", "FTUXFreshInstallFinishButton"}) {
    EXPECT_TRUE(drawn(row)) << row << widgets;
  }
  EXPECT_NE(widgets.dump().find("Set your preferences"), std::string::npos) << widgets;
  EXPECT_NE(widgets.dump().find("4 of 4"), std::string::npos) << widgets;
  screenshot("wizard-page-4.png");

  ASSERT_TRUE(press("FTUXFreshInstallFinishButton"));
  EXPECT_TRUE(drawn("FTUXFreshInstallWindow", false)) << widgets;
  quit();
}

// Where GStreamer has no plug-ins to play with, the wizard's hero shows its poster alone.
TEST_F(GuiTest, WithoutGStreamersPlugInsTheHeroShowsItsPoster) {
  kiv::test::ScopedEnv plugins("GST_PLUGIN_SYSTEM_PATH_1_0", (home.home() / "no-plugins").string());
  kiv::test::ScopedEnv registry("GST_REGISTRY_1_0", (home.home() / "gst-registry.bin").string());
  ASSERT_TRUE(startDrawnForOnboarding()) << "Xvfb could not start (scripts/gui.sh installs it)";
  const fs::path scenario = base / "wizard.json";
  std::ofstream(scenario) << json{{"features", json::object()}, {"steps", {"showFTUX"}}}.dump();
  EXPECT_EQ(control({"ftux", scenario.string()}).first, 0);
  ASSERT_TRUE(drawn("FTUXFreshInstallHero")) << widgets;
  const json hero = findWidget(widgets, "FTUXFreshInstallHero");
  EXPECT_EQ(hero.dump().find("videoFrames"), std::string::npos) << hero;
  EXPECT_NE(hero.dump().find("GtkImage"), std::string::npos) << hero;
  screenshot("wizard-page-1-poster.png", "FTUXFreshInstallWindow");
  quit();
}

// Logging out while a file is open and three files still upload: the log-out dialog with its
// status rows, the open file and the preservation box.
TEST_F(GuiTest, TheLogOutDialogIsDrawn) {
  fs::create_directories(base);
  const fs::path open = home.home() / "Kiv Drive" / "Reports" / "Q3 summary.docx";
  std::ofstream(base / "ui-session.json")
      << json({{"openFiles", {{{"sysPath", open.string()}, {"appName", "com.example.editor"}}}}}).dump();
  std::ofstream(base / "ui-transfers.json")
      << json({{"upload",
                {{"fileTotal", 3}, {"fileCompleted", 0}, {"byteTotal", 48 << 20}, {"byteCompleted", 0}}}})
             .dump();
  ASSERT_TRUE(startDrawn()) << "Xvfb could not start (scripts/gui.sh installs it)";
  ui("engineReady");
  ui("loginStatus", R"({"loginStatus": 0})");
  ui("onlineStatus", R"({"onlineStatus": 0})");
  ui("updateFeatureFlips",
     json({{"features", {{"kivRootPath", (home.home() / "Kiv Drive").string()}}}}).dump());
  ASSERT_TRUE(driver->click("StatusItem"));
  ASSERT_TRUE(drawn("GearButton")) << widgets;
  ASSERT_TRUE(driver->click("GearButton"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return driver->tree()["menus"].size() == 1; }));
  ASSERT_TRUE(driver->click("menu.tag.4"));  // Log Out
  ASSERT_TRUE(drawn("QuitDialogWindow")) << widgets;
  ASSERT_TRUE(drawn("QuitDialogPreserveCheckbox")) << widgets;
  ASSERT_TRUE(drawn("ItemCellName")) << widgets;
  EXPECT_EQ(findWidget(widgets, "QuitStatusUploading.title").value("text", ""), "Files Uploading: 3")
      << widgets;
  EXPECT_EQ(findWidget(widgets, "ItemCellFolder").value("text", ""), "All Files > Reports > Q3 summary.docx");
  screenshot("logout-dialog.png");
  ASSERT_TRUE(press("CancelButtonInQuitDialog"));
  EXPECT_TRUE(drawn("QuitDialogWindow", false)) << widgets;
  quit();
}

// The older product's clean-up window as the sync application's test hook shows it: the ring turning
// with its percentage, then the check mark; and the update-failed dialog after a restart.
TEST_F(GuiTest, TheCleanupWindowAndTheUpdateFailedDialogAreDrawn) {
  ASSERT_TRUE(startDrawn()) << "Xvfb could not start (scripts/gui.sh installs it)";
  const auto show = [&](const json& state) {
    EXPECT_EQ(
        control({"prompt", "17", json({{"name", "SYNC_CLEANUP_UI"}, {"state", state.dump()}}).dump()}).first,
        0);
  };
  show({{"identifier", "cleanupInProgress"}, {"percent", 40}});
  ASSERT_TRUE(drawn("SyncCleanupWindow")) << widgets;
  ASSERT_TRUE(drawn("SyncCleanupProgressBar")) << widgets;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    widgets = driver->call("widgets").value("windows", json::array());
    return findWidget(widgets, "SyncCleanupProgressPercent").value("text", "") == "40%";
  })) << widgets;
  screenshot("cleanup-window-in-progress.png");
  show({{"identifier", "cleanupComplete"}, {"freedBytes", 2500000}});
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    widgets = driver->call("widgets").value("windows", json::array());
    return findWidget(widgets, "SyncCleanupStatusField").value("text", "") == "Disk clean up complete!";
  })) << widgets;
  ASSERT_TRUE(drawn("SyncCleanupPrimaryButton")) << widgets;
  screenshot("cleanup-window-done.png");
  ASSERT_TRUE(press("SyncCleanupWindow"));  // its close button
  EXPECT_TRUE(drawn("SyncCleanupWindow", false)) << widgets;

  EXPECT_EQ(control({"prompt", "17", json({{"name", "UPDATE_FAILED"}}).dump()}).first, 0);
  ASSERT_TRUE(drawn("UpdateFailedDialog")) << widgets;
  EXPECT_NE(findWidget(widgets, "alert.message").value("text", "").find("has failed to update to version"),
            std::string::npos)
      << widgets;
  screenshot("update-failed-dialog.png");
  ASSERT_TRUE(kiv::test::waitUntil([&] { return driver->tree()["alerts"].size() == 1; }));
  ASSERT_TRUE(driver->answerAlert(1));  // Dismiss
  EXPECT_TRUE(kiv::test::waitUntil([&] { return driver->tree()["alerts"].empty(); }));

  // An alert whose message is marked-up text shows it once, its heading in bold.
  EXPECT_EQ(control({"prompt", "23", "{}"}).first, 0);
  ASSERT_TRUE(drawn("PromptResetContentWindow")) << widgets;
  ASSERT_TRUE(drawn("alert.informative")) << widgets;
  EXPECT_TRUE(drawn("alert.message", false)) << widgets;
  const json window = findWidget(widgets, "PromptResetContentWindow");
  int shown = 0;
  const std::function<void(const json&)> count = [&](const json& widget) {
    if (widget.value("mapped", false) &&
        widget.value("text", "").find("has been Reset") != std::string::npos) {
      ++shown;
    }
    for (const auto& child : widget.value("children", json::array())) {
      count(child);
    }
  };
  count(window);
  EXPECT_EQ(shown, 1) << window;
  screenshot("reset-content-alert.png", "PromptResetContentWindow");
  quit();
}

}  // namespace
}  // namespace kiv::peers
