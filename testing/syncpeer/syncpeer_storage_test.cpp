// The drive's storage volume with the real Kiv_UI beside kiv-syncpeer, the disks played by the
// volume table: choosing a location, the start-up wait for the configured drive and the move back
// to the default location, driven through the headless view layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/defaults/userdefaults.h"
#include "platform/ui/headless/driver.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/uipeertestsupport.h"

namespace kiv::peers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kBootUUID[] = "5D2C6B0E-8F3A-4C1B-9E27-1A2B3C4D5E6F";
// Written in lower case in the table: requests and file names carry the upper-case form.
constexpr char kBackupTableUUID[] = "0b7c1e52-1d5e-4c8e-9c55-2f1e6c1d2a10";
constexpr char kBackupUUID[] = "0B7C1E52-1D5E-4C8E-9C55-2F1E6C1D2A10";
constexpr char kStickUUID[] = "2C3D4E5F-0000-4000-8000-000000000002";
constexpr char kTravelUUID[] = "7E57D15C-0000-4000-8000-000000000007";
constexpr char kOtherUUID[] = "0DD0DD0D-0000-4000-8000-000000000009";

struct StoragePeer : UiPeer {
  // The received UIToSync calls, in order, with their arguments.
  json calls() { return control({"dump"}).second["ui"]["calls"]; }
  static std::string propOf(const json& window, const std::string& id, const std::string& name) {
    return nodeProp(nodeIn(window["content"], id), name);
  }
  static json entry(const std::string& uuid, const std::string& name, const fs::path& path,
                    json extra = json::object()) {
    json e{{"uuid", uuid}, {"name", name}, {"internal", false}, {"browsable", true}, {"path", path.string()}};
    e.update(extra);
    return e;
  }
  json bootEntry() { return entry(kBootUUID, "Macintosh HD", "/", {{"internal", true}}); }
  fs::path mountPoint(const std::string& name) {
    const fs::path path = home.home() / "Volumes" / name;
    fs::create_directories(path);
    return path;
  }
  // Replaces the disks in one step, as an editor that saves atomically does.
  void writeTable(const std::vector<json>& volumes) {
    const fs::path table = home.platformRoot() / "etc/kiv/volumes.json";
    fs::create_directories(table.parent_path());
    std::ofstream(table.string() + ".tmp") << json({{"volumes", volumes}}).dump();
    fs::rename(table.string() + ".tmp", table);
  }
  static std::shared_ptr<kp::UserDefaults> desktop() { return kp::UserDefaults::suite("com.kiv.desktop"); }
  // How often Kiv_UI's log holds `text`.
  int timesLogged(const std::string& text) {
    int count = 0;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(home.home() / "Library/Logs/Kiv/Kiv", ec)) {
      std::ifstream in(file.path());
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) {
        ++count;
      }
    }
    return count;
  }
  // Opens the storage-location window from the preferences' location row.
  json openStorageWindow() {
    ui("showPreferences");
    windowWhen("PreferencesWindow", [](const json& w) {
      return !findNode(w["content"], "PreferencesWindowExternalDriveButton").is_null();
    });
    EXPECT_TRUE(uiDriver->click("PreferencesWindowExternalDriveButton"));
    return windowWhen("VolumeSelectionWindow", [](const json&) { return true; });
  }
  static std::string row(const std::string& uuid) { return "VolumePickerRow_" + uuid; }
  static bool enabled(const json& window, const std::string& id) {
    const json node = nodeIn(window["content"], id);
    return nodeProp(node, "disabled").empty() &&
           node.value("actions", json::array()).dump().find("\"click\"") != std::string::npos;
  }
};

using UiPeerStorage = StoragePeer;

TEST_F(UiPeerStorage, ChangeLocationToAnExternalDriveAndBack) {
  const fs::path backup = mountPoint("Backup");
  writeTable({bootEntry(), entry(kBackupTableUUID, "Backup", backup),
              entry(kStickUUID, "Stick", mountPoint("Stick"), {{"unsupportedReasons", {"nonAPFS"}}})});
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;
  ui("updateFeatureFlips", {{"features", {{"externalDriveEnabled", true}}}});

  // Every volume listed; the boot volume holds the drive, so nothing is to change; the drive that
  // is not APFS says so and cannot be chosen.
  openStorageWindow();
  json window = windowWhen("VolumeSelectionWindow", [](const json& w) {
    return !findNode(w["content"], row(kBackupUUID)).is_null() &&
           !findNode(w["content"], row(kStickUUID)).is_null();
  });
  EXPECT_EQ(window["title"], "Kiv");
  EXPECT_EQ(propOf(window, row(kBootUUID), "state"), "on");
  EXPECT_FALSE(enabled(window, "VolumeSelectionChangeLocationButton"));
  EXPECT_EQ(propOf(window, std::string("VolumeRowReason_") + kStickUUID, "text"),
            "This drive is not formatted as APFS.");
  EXPECT_EQ(propOf(window, row(kStickUUID), "disabled"), "true");
  EXPECT_TRUE(findNode(window["content"], std::string("VolumeRowReason_") + kBackupUUID).is_null());
  EXPECT_TRUE(findNode(window["content"], std::string("VolumeRowReason_") + kBootUUID).is_null());
  EXPECT_EQ(propOf(window, "VolumeSelectionPreserveUnsyncedContentToggle", "state"), "on");

  // The external drive: access is asked once in the panel, its bookmark kept under its UUID, and
  // the move requested with the files to preserve.
  EXPECT_TRUE(driver.click(row(kBackupUUID)));
  windowWhen("VolumeSelectionWindow",
             [](const json& w) { return enabled(w, "VolumeSelectionChangeLocationButton"); });
  EXPECT_TRUE(driver.click("VolumeSelectionChangeLocationButton"));
  json panel;
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    const json panels = driver.tree()["panels"];
    panel = panels.empty() ? json() : panels.back();
    return !panel.is_null();
  }));
  EXPECT_EQ(panel["prompt"], "Grant Access");
  EXPECT_EQ(panel["directory"], backup.string());
  EXPECT_TRUE(driver.choosePanel(backup.string()));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return receivedArgs("mountVolumeChanged").size() == 1; }));
  EXPECT_EQ(receivedArgs("mountVolumeChanged")[0],
            json({{"volume_uuid", kBackupUUID}, {"preserve_unsynced_content", true}}));
  const fs::path bookmark = home.home() / "Library/Application Support/Kiv/Kiv/Bookmarks" /
                            (std::string("external_drive_bookmark_") + kBackupUUID + ".data");
  EXPECT_TRUE(fs::is_regular_file(bookmark));
  EXPECT_GT(fs::file_size(bookmark), 0u);
  EXPECT_EQ(desktop()->string("preferences/mac_external_drive_volume_name"), "Backup");
  windowWhen("VolumeSelectionWindow",
             [](const json& w) { return !enabled(w, "VolumeSelectionChangeLocationButton"); });

  // The sync application moved the drive and says so; the window opened afresh starts at the
  // drive, and going back to the boot volume asks for no access and sends no UUID.
  desktop()->set("preferences/mac_external_drive_uuid", kBackupUUID);
  EXPECT_EQ(control({"prompt", "39", "{}"}).first, 0);
  json alert;
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    const json alerts = driver.tree()["alerts"];
    alert = alerts.empty() ? json() : alerts.back();
    return !alert.is_null();
  }));
  EXPECT_EQ(alert["messageText"], "Kiv folder is now at Backup.");
  EXPECT_TRUE(driver.answerAlert(0));
  EXPECT_TRUE(driver.click("window.close.VolumeSelectionWindow"));
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return shownWindow(driver.tree(), "VolumeSelectionWindow").is_null(); }));
  EXPECT_TRUE(driver.click("PreferencesWindowExternalDriveButton"));
  window = windowWhen("VolumeSelectionWindow",
                      [](const json& w) { return propOf(w, row(kBackupUUID), "state") == "on"; });
  EXPECT_FALSE(enabled(window, "VolumeSelectionChangeLocationButton"));
  EXPECT_TRUE(driver.click(row(kBootUUID)));
  windowWhen("VolumeSelectionWindow",
             [](const json& w) { return enabled(w, "VolumeSelectionChangeLocationButton"); });
  EXPECT_TRUE(driver.click("key.return"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return receivedArgs("mountVolumeChanged").size() == 2; }));
  EXPECT_EQ(receivedArgs("mountVolumeChanged")[1], json({{"preserve_unsynced_content", true}}));
  EXPECT_TRUE(driver.tree()["panels"].empty());
  EXPECT_FALSE(desktop()->string("preferences/mac_external_drive_volume_name"));

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

TEST_F(UiPeerStorage, WaitsForTheConfiguredDriveEndTogetherWhenItAppears) {
  desktop()->set("preferences/mac_external_drive_uuid", kTravelUUID);
  desktop()->set("preferences/mac_external_drive_volume_name", "Travel");
  writeTable({bootEntry()});
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  const std::string waiting = "Waiting for configured volume to be mounted";
  ui("waitForConfiguredVolumeMounted");
  ASSERT_TRUE(kiv::test::waitUntil([&] { return timesLogged(waiting) == 1; }));

  // Another drive comes: the storage window lists it (so Kiv_UI has seen it), and nothing is
  // answered or reported; the absent configured drive is listed as not connected.
  writeTable({bootEntry(), entry(kOtherUUID, "Other", mountPoint("Other"))});
  ui("updateFeatureFlips", {{"features", {{"externalDriveEnabled", true}}}});
  openStorageWindow();
  const json window = windowWhen("VolumeSelectionWindow", [](const json& w) {
    return !findNode(w["content"], row(kOtherUUID)).is_null();
  });
  EXPECT_EQ(propOf(window, std::string("VolumeRowReason_") + kTravelUUID, "text"),
            "This drive is not connected.");
  EXPECT_EQ(propOf(window, "VolumeSelectionFilesNotUploadedText", "text"),
            "Files that have not been uploaded won't be moved to the new location.");
  EXPECT_TRUE(receivedArgs("waitForConfiguredVolumeMountedResponse").empty());
  EXPECT_TRUE(receivedArgs("volumeMountStateChanged").empty());

  // A second wait, then the configured drive: both are answered, after one report that it is
  // mounted.
  ui("waitForConfiguredVolumeMounted");
  ASSERT_TRUE(kiv::test::waitUntil([&] { return timesLogged(waiting) == 2; }));
  writeTable({bootEntry(), entry(kOtherUUID, "Other", mountPoint("Other")),
              entry(kTravelUUID, "Travel", mountPoint("Travel"))});
  ASSERT_TRUE(kiv::test::waitUntil(
      [&] { return receivedArgs("waitForConfiguredVolumeMountedResponse").size() == 2; }));
  std::vector<std::string> order;
  for (const auto& call : calls()) {
    const std::string method = call.value("method", "");
    if (method == "volumeMountStateChanged" || method == "waitForConfiguredVolumeMountedResponse") {
      order.push_back(method == "volumeMountStateChanged" ? call["args"].dump() : "response");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{R"({"currently_mounted":true})", "response", "response"}));

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

TEST_F(UiPeerStorage, MoveBackPromptShowsAWindowThatOnlyContinueLeaves) {
  desktop()->set("preferences/mac_external_drive_uuid", kBackupUUID);
  desktop()->set("preferences/mac_external_drive_volume_name", "Backup");
  writeTable({bootEntry(), entry(kBackupTableUUID, "Backup", mountPoint("Backup"))});
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;

  EXPECT_EQ(control({"prompt", "34", "{}"}).first, 0);
  json window = windowWhen("MoveToDefaultLocationWindow", [](const json& w) {
    return propOf(w, "MoveToDefaultLocationTitle", "text") == "Moving Kiv folder from Backup";
  });
  EXPECT_EQ(window["styleMask"].get<std::uint64_t>() & 0x2, 0u) << "closable";
  EXPECT_FALSE(driver.click("window.close.MoveToDefaultLocationWindow"));
  EXPECT_EQ(propOf(window, "MoveToDefaultLocationItemRowTitle", "text"), "Macintosh HD");
  EXPECT_EQ(propOf(window, "MoveToDefaultLocationPreserveUnsyncedContentToggle", "state"), "on");

  EXPECT_TRUE(driver.click("MoveToDefaultLocationContinueButton"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return receivedArgs("mountVolumeChanged").size() == 1; }));
  EXPECT_EQ(receivedArgs("mountVolumeChanged")[0], json({{"preserve_unsynced_content", true}}));
  // Still there; unchecked, Return sends again without the files.
  EXPECT_TRUE(driver.click("MoveToDefaultLocationPreserveUnsyncedContentToggle"));
  windowWhen("MoveToDefaultLocationWindow", [](const json& w) {
    return propOf(w, "MoveToDefaultLocationPreserveUnsyncedContentToggle", "state") == "off";
  });
  EXPECT_TRUE(driver.click("key.return"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return receivedArgs("mountVolumeChanged").size() == 2; }));
  EXPECT_EQ(receivedArgs("mountVolumeChanged")[1], json({{"preserve_unsynced_content", false}}));

  // A second prompt brings the one window forward.
  EXPECT_EQ(control({"prompt", "34", "{}"}).first, 0);
  EXPECT_EQ(control({"prompt", "39", "{}"}).first, 0);  // a later prompt: the first has been handled
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !driver.tree()["alerts"].empty(); }));
  int shown = 0;
  const json windows = driver.tree()["windows"];
  for (const auto& w : windows) {
    shown += w.value("identifier", "") == "MoveToDefaultLocationWindow";
  }
  EXPECT_EQ(shown, 1);

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

}  // namespace
}  // namespace kiv::peers
