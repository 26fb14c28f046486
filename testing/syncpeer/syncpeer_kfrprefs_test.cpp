// The preferences window, hide and unhide, and known-folder redirection of the real Kiv_UI, against
// kiv-syncpeer's answers and pushed states, driven through the headless view layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/plist.h"
#include "platform/ui/headless/driver.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/cloudmodel.h"
#include "testing/syncpeer/uiknownfolders.h"
#include "testing/syncpeer/uipeertestsupport.h"

namespace kiv::peers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The three aliases below name this one type. TEST_F takes the suite name from the name it is
// given, so the tests are reported under three suites while sharing a single fixture, and a helper
// added here reaches all of them.
struct SettingsPeer : UiPeer {
  // The result covers the calls since the peer started, so the sizes compared in a test keep
  // growing: the share-dialog getter is expected at 1, then 2, then 3 within one test.
  std::vector<json> received(const std::string& method) { return receivedArgs(method); }
  // ASSERT_TRUE returns from the enclosing function, which must therefore be void. A failure
  // leaves this helper before the dereference but does not stop the calling test, which goes on
  // without the preference set.
  void setDesktopPreference(const std::string& key, const std::string& value) {
    auto suite = kp::UserDefaults::suite("com.kiv.desktop");
    ASSERT_TRUE(suite);
    suite->set(key, value);
  }
};

using UiPeerPreferences = SettingsPeer;
using UiPeerKnownFolders = SettingsPeer;
using UiPeerHideUnhide = SettingsPeer;

// The identifiers of the rows shown, in order.
std::vector<std::string> rowIds(const json& window) {
  // Looks only at the direct children of each row and keeps buttons and check boxes, so labels add
  // nothing. A row without controls is skipped silently, and one with two controls would give two
  // entries. Callers wait on the size of this list as the sign that the window has the expected
  // rows.
  std::vector<std::string> ids;
  for (const auto& row : nodeIn(window["content"], "PreferencesRows").value("children", json::array())) {
    for (const auto& control : row.value("children", json::array())) {
      if (control.value("kind", "") == "Button" || control.value("kind", "") == "CheckBox") {
        ids.push_back(control.value("id", ""));
      }
    }
  }
  return ids;
}

// Opens the window twice under different feature sets, first by a pushed call and then through the
// gear menu, so that the switch state seen the second time must come from what the first visit
// wrote.
TEST_F(UiPeerPreferences, RowsFollowTheFeaturesAndTheSwitchWritesTheNegatedSetting) {
  // The boot volume, as the disks table plays it.
  const fs::path table = home.platformRoot() / "etc/kiv/volumes.json";
  fs::create_directories(table.parent_path());
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the table
  // is complete on disk before the peer starts. The extra brace level makes "volumes" an array of
  // one object; without it the pairs would form the object directly.
  std::ofstream(table) << json({{"volumes",
                                 {{{"uuid", "5D2C6B0E-8F3A-4C1B-9E27-1A2B3C4D5E6F"},
                                   {"name", "Boot Disk"},
                                   {"internal", true},
                                   {"path", "/"}}}}})
                              .dump();
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;
  ui("updateFeatureFlips",
     {{"features",
       {{"usmEnabled", true}, {"macKnownFolderRedirectionEnabled", true}, {"hideUnhideEnabled", false}}}});

  // From the sync application: no folder-location row until a drive is configured.
  ui("showPreferences");
  // Two rows are expected because hideUnhideEnabled is false and externalDriveEnabled was not
  // sent; each of them adds a row of its own later in the test.
  json window = windowWhen("PreferencesWindow", [](const json& w) { return rowIds(w).size() == 2; });
  EXPECT_EQ(window["title"], "Kiv Drive Preferences");
  EXPECT_EQ(rowIds(window),
            (std::vector<std::string>{"PreferencesWindowKnownFolderRedirectionButton",
                                      "PreferencesWindowOpenShareDialogOnCopySharedLinkToggle"}));
  // The sync application does not skip the dialog: the switch is on.
  const std::string toggle = "PreferencesWindowOpenShareDialogOnCopySharedLinkToggle";
  EXPECT_EQ(nodeProp(nodeIn(window["content"], toggle), "state"), "on");
  EXPECT_EQ(received("getSkipShareDialogOnCopySharedLink").size(), 1u);
  EXPECT_TRUE(driver.click(toggle));
  // This has to be an ASSERT, since the next check indexes element 0 and would read past the end
  // of an empty vector.
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return received("setSkipShareDialogOnCopySharedLink").size() == 1; }));
  // The window asks whether to open the dialog, the setting whether to skip it. The click turns
  // the switch from on to off, and off is sent as enabled true.
  EXPECT_EQ(received("setSkipShareDialogOnCopySharedLink")[0], json({{"enabled", true}}));
  windowWhen("PreferencesWindow",
             [&](const json& w) { return nodeProp(nodeIn(w["content"], toggle), "state") == "off"; });

  // Closed, then opened from the gear menu: the stand-in kept the setting; with the external drive
  // switched on the location row shows the boot volume's name.
  EXPECT_TRUE(driver.click("window.close.PreferencesWindow"));
  // The first window must be gone before the menu is used. With it still open, the menu item could
  // bring it forward, and the checks below would not show that the setting survives closing.
  ASSERT_TRUE(gone("PreferencesWindow"));
  ui("updateFeatureFlips", {{"features",
                             {{"usmEnabled", true},
                              {"macKnownFolderRedirectionEnabled", true},
                              {"hideUnhideEnabled", true},
                              {"externalDriveEnabled", true}}}});
  EXPECT_TRUE(driver.click("StatusItem"));
  // The click on the status item is answered asynchronously, so the menu has to appear in the tree
  // before one of its items can be clicked.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return driver.tree()["menus"].size() == 1; }));
  EXPECT_TRUE(driver.click("GearMenuItemPreferences"));
  // The two features just switched on add a row each, 2 + 2 = 4, and both stand ahead of the
  // earlier rows.
  window = windowWhen("PreferencesWindow", [](const json& w) { return rowIds(w).size() == 4; });
  EXPECT_EQ(rowIds(window)[0], "PreferencesWindowHideUnhideButton");
  EXPECT_EQ(rowIds(window)[1], "PreferencesWindowExternalDriveButton");
  EXPECT_EQ(nodeProp(nodeIn(window["content"], toggle), "state"), "off");
  EXPECT_EQ(received("getSkipShareDialogOnCopySharedLink").size(), 2u);
  const std::string location = nodeIn(window["content"], "PreferencesWindowExternalDriveButton.text").dump();
  EXPECT_NE(location.find("Kiv Folder Location: "), std::string::npos) << location;
  // The quotes searched for are the JSON delimiters in the dump, so the volume name must be a
  // string of its own. Inside the label text, a quoted name would appear with backslashes and not
  // match.
  EXPECT_NE(location.find("\"Boot Disk\""), std::string::npos) << location;

  // Takes a fresh dump on each attempt, because the metric arrives some time after the click. It
  // matches on both the name and the user_response, so the same metric sent from elsewhere does
  // not satisfy it.
  const auto metricSent = [&](const std::string& name) {
    return kiv::test::waitUntil([&] {
      const json metrics = control({"dump"}).second["ui"]["metrics"];
      for (const auto& metric : metrics) {
        // The name is compared first so that keyValuePairs is read only on a metric with the
        // wanted name; others need not carry that key.
        if (metric.value("metricName", "") == name &&
            metric["keyValuePairs"].value("user_response", "") == "opened_from_preferences") {
          return true;
        }
      }
      return false;
    });
  };
  // Change… counts the opening and marks the external-drive onboarding as seen.
  EXPECT_TRUE(driver.click("PreferencesWindowExternalDriveButton"));
  EXPECT_TRUE(metricSent("CHANGE_VOLUME_LOCATION_BUTTON_CLICKED"));
  // The file is read once, without polling. The metric seen just before is the sign that the click
  // has been handled, so this read belongs after it.
  const auto seen = kp::readPlist(home.home() / "Library/Preferences/Kiv_UI.plist");
  ASSERT_TRUE(seen && seen->count("externalDriveFtuxDisplayed"));
  EXPECT_EQ(seen->at("externalDriveFtuxDisplayed"), kp::Value(true));

  // Manage… opens the hide and unhide window and counts the opening.
  EXPECT_TRUE(driver.click("PreferencesWindowHideUnhideButton"));
  windowShown("HideUnhideWindow");
  EXPECT_TRUE(metricSent("HIDE_UNHIDE_PREFERENCES_OPENED"));

  ui("showPreferences");  // brings the one window forward, reloading the setting
  EXPECT_TRUE(
      kiv::test::waitUntil([&] { return received("getSkipShareDialogOnCopySharedLink").size() == 3; }));
  // The third read of the setting shows that the second showPreferences has been handled, so
  // counting now is not too early. The windows are counted because a lookup by identifier would
  // not reveal a duplicate; each match adds 1 through the bool.
  int shown = 0;
  const json windows = driver.tree()["windows"];
  for (const auto& w : windows) {
    shown += w.value("identifier", "") == "PreferencesWindow";
  }
  EXPECT_EQ(shown, 1);

  // Set Up… opens the known-folder setup window.
  EXPECT_TRUE(driver.click("PreferencesWindowKnownFolderRedirectionButton"));
  windowShown("KnownFolderRedirectionSetupWindow");

  // The first half of the pair is the command's status, the second the JSON reply that the dump
  // calls read. The peer must then also exit by itself with code 0.
  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

// The state of an item's check box in the hide and unhide window ("checked", "mixed", "unchecked");
// empty when the item is not shown.
std::string boxState(const json& window, const std::string& kivId) {
  return nodeProp(nodeIn(window["content"], "HideUnhideCheckbox_" + kivId), "value");
}

// Stored state 0 shows as checked, 2 as unchecked, and 1 is what a folder gets when its children
// differ. The test edits in both directions, checks the lists sent, then reopens the window to see
// the stored result.
TEST_F(UiPeerHideUnhide, TheTreeLoadsFromTheCloudAndWritesExactlyTheEditedLists) {
  // The cloud, with the hidden states an earlier visit wrote kept in its index.
  cloud::CloudIndex index;
  // Returns the id the index assigned. The ids are needed later because the window's check boxes
  // and dropdown buttons are named by id, not by path.
  const auto put = [&](const std::string& path, bool folder, int32_t hidden) {
    return index.put({.path = path, .folder = folder, .hiddenState = hidden}).kivId;
  };
  // Archive is stored as 2 while its two files are stored as 0. That mismatch is deliberate input
  // for the checks below: the files must still show unchecked, since their folder is hidden.
  const std::string archive = put("Archive", true, 2), a1 = put("Archive/a1.txt", false, 0),
                    a2 = put("Archive/a2.txt", false, 0), projects = put("Projects", true, 0),
                    p1 = put("Projects/p1.txt", false, 0), p2 = put("Projects/p2.txt", false, 0),
                    notes = put("notes.txt", false, 2), readme = put("readme.txt", false, 0);
  fs::create_directories(base);
  index.save(base / "cloud.index.json");
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;
  ui("engineReady");
  ui("updateFeatureFlips", {{"features", {{"hideUnhideEnabled", true}}}});
  ui("showPreferences");
  windowWhen("PreferencesWindow", [](const json& w) { return rowIds(w).size() == 1; });
  EXPECT_TRUE(driver.click("PreferencesWindowHideUnhideButton"));

  // The root's children, with the states the cloud holds.
  json window = windowWhen("HideUnhideWindow", [&](const json& w) { return !boxState(w, readme).empty(); });
  EXPECT_EQ(boxState(window, archive), "unchecked");
  EXPECT_EQ(boxState(window, projects), "checked");
  EXPECT_EQ(boxState(window, notes), "unchecked");
  // The root holds two checked items, projects and readme, and two unchecked, archive and notes,
  // hence the mixed value.
  EXPECT_EQ(nodeProp(nodeIn(window["content"], "HideUnhideSelectAllCheckbox"), "value"), "mixed");
  EXPECT_EQ(nodeProp(nodeIn(window["content"], "HideUnhideDoneButton"), "disabled"), "true");

  // Expanded, a folder shows its children; a click goes down to them and up to the folders above.
  EXPECT_TRUE(driver.click("HideUnhideItemDropdownButton_" + projects));
  // Before the folder is expanded p1 is not in the tree and its state is empty, so waiting for
  // "checked" also waits for the children to load.
  windowWhen("HideUnhideWindow", [&](const json& w) { return boxState(w, p1) == "checked"; });
  EXPECT_TRUE(driver.click("HideUnhideCheckbox_" + p1));
  window = windowWhen("HideUnhideWindow", [&](const json& w) { return boxState(w, p1) == "unchecked"; });
  // One child is now unchecked and the other still checked, so the folder turns mixed rather than
  // unchecked.
  EXPECT_EQ(boxState(window, projects), "mixed");
  EXPECT_EQ(boxState(window, p2), "checked");
  EXPECT_TRUE(driver.click("HideUnhideItemDropdownButton_" + archive));
  // a1 is stored as 0 yet shows unchecked, taking the state of its hidden folder.
  windowWhen("HideUnhideWindow", [&](const json& w) { return boxState(w, a1) == "unchecked"; });
  EXPECT_TRUE(driver.click("HideUnhideCheckbox_" + archive));
  window = windowWhen("HideUnhideWindow", [&](const json& w) { return boxState(w, archive) == "checked"; });
  EXPECT_EQ(boxState(window, a1), "checked");
  EXPECT_EQ(boxState(window, a2), "checked");
  EXPECT_TRUE(driver.click("HideUnhideCheckbox_" + notes));
  windowWhen("HideUnhideWindow", [&](const json& w) { return boxState(w, notes) == "checked"; });

  // Cancel with changes asks first; its Cancel keeps the window and the changes.
  const auto alertShown = [&](const std::string& identifier) {
    // Stays null until an alert exists, as back() must not be called on an empty array. A lambda
    // with a result cannot use ASSERT, so after a timeout the test continues with whatever alert
    // was last seen.
    json alert;
    EXPECT_TRUE(kiv::test::waitUntil([&] {
      const json alerts = driver.tree()["alerts"];
      alert = alerts.empty() ? json() : alerts.back();
      return !alert.is_null() && alert.value("identifier", "") == identifier;
    })) << identifier
        << "\n"
        << driver.tree()["alerts"];
    return alert;
  };
  EXPECT_TRUE(driver.click("HideUnhideCancelButton"));
  alertShown("HideUnhideDiscardChangesPopup");
  EXPECT_TRUE(driver.answerAlert(1));
  // The answer takes effect asynchronously; the alert has to leave the tree before the window
  // behind it is judged.
  EXPECT_TRUE(kiv::test::waitUntil([&] { return driver.tree()["alerts"].empty(); }));
  EXPECT_EQ(boxState(windowShown("HideUnhideWindow"), notes), "checked");

  // Done: one item hidden, four shown again; applied, the three lists go to the sync application.
  EXPECT_TRUE(driver.click("HideUnhideDoneButton"));
  const json confirm = alertShown("HideUnhideApplyChangesPopup");
  // The hidden item is p1. The four shown again are notes, archive and its two files. Projects
  // only becomes mixed and is counted on neither side.
  EXPECT_EQ(confirm["messageText"], "Hide 1 item & unhide 4 items?");
  EXPECT_TRUE(driver.answerAlert(0));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return received("writeHiddenStates").size() == 1; }));
  // Reduces the entries to their ids for comparison and checks the file system number on the way.
  // An entry lacking that number reads as 0 and fails.
  const auto ids = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& id : list) {
      EXPECT_EQ(id.value("fileSystem", 0), 1) << id;
      out.push_back(id.value("id", ""));
    }
    return out;
  };
  const json written = received("writeHiddenStates")[0];
  EXPECT_EQ(ids(written["itemsToHide"]), std::vector<std::string>{p1});
  EXPECT_EQ(ids(written["newMixedItems"]), std::vector<std::string>{projects});
  // Vectors compare in order, so this fixes the sequence as well as the content: a2 comes before
  // a1. A change to the way the tree is walked would fail here even with the same items.
  EXPECT_EQ(ids(written["itemsToUnhide"]), (std::vector<std::string>{notes, archive, a2, a1}));
  ASSERT_TRUE(gone("HideUnhideWindow"));
  // One request for the root and one for each of the two expanded folders. Ticking boxes and
  // applying the changes ask for no further children.
  EXPECT_EQ(received("getFolderChildren").size(), 3u);

  // The stand-in keeps what was written in its index, and answers the next visit with it.
  const json states = control({"dump"}).second["hiddenStates"];
  // Items back at state 0 are absent from the dump: archive and notes began at 2 and are no longer
  // listed.
  EXPECT_EQ(states, json({{p1, 2}, {projects, 1}}));
  // Loaded afresh from disk, because the index object built at the start of the test still holds
  // the states from before the edit.
  const auto saved = cloud::CloudIndex::load(base / "cloud.index.json");
  EXPECT_EQ(saved.byPath("Projects/p1.txt")->hiddenState, 2);
  EXPECT_EQ(saved.byPath("Archive")->hiddenState, 0);
  EXPECT_TRUE(driver.click("PreferencesWindowHideUnhideButton"));
  window = windowWhen("HideUnhideWindow", [&](const json& w) { return !boxState(w, readme).empty(); });
  EXPECT_EQ(boxState(window, archive), "checked");
  EXPECT_EQ(boxState(window, notes), "checked");
  EXPECT_TRUE(driver.click("HideUnhideCancelButton"));  // nothing changed: it closes at once
  EXPECT_TRUE(gone("HideUnhideWindow"));

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

TEST_F(UiPeerKnownFolders, SaveClaimsShowsProgressThenSuccessAndReportedErrors) {
  // An ofstream does not create missing directories, so this comes before the scenario is written.
  // The scenario in turn has to be complete before the peer starts.
  fs::create_directories(base);
  // Accepted; CLAIMING at once, REDIRECTED a little later.
  std::ofstream(cloud::UiKnownFolders::scenarioFile(base))
      << json({{"afterEnable", {{{"state", 2}}, {{"state", 3}, {"delayMs", 1500}}}}}).dump();
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;
  // Used twice: sent as the drive's root, and later as the start of the expected link.
  const fs::path root = home.home() / "Library/CloudStorage/Kiv-Acme";
  ui("updateFeatureFlips",
     {{"features", {{"macKnownFolderRedirectionEnabled", true}, {"kivRootPath", root.string()}}}});
  ui("showPreferences");
  windowWhen("PreferencesWindow", [](const json& w) { return rowIds(w).size() == 1; });
  EXPECT_TRUE(driver.click("PreferencesWindowKnownFolderRedirectionButton"));
  json setup = windowShown("KnownFolderRedirectionSetupWindow");
  EXPECT_EQ(nodeProp(nodeIn(setup["content"], "KnownFolderRedirectionSaveButton"), "disabled"), "true");

  EXPECT_TRUE(driver.click("KnownFolderRedirectionToggleButton"));
  // An enabled button has no disabled property at all, so the wait is for an empty value, not for
  // "false".
  windowWhen("KnownFolderRedirectionSetupWindow", [](const json& w) {
    return nodeProp(nodeIn(w["content"], "KnownFolderRedirectionSaveButton"), "disabled").empty();
  });
  EXPECT_TRUE(driver.click("KnownFolderRedirectionSaveButton"));
  // The progress row stands only between state 2, pushed at once, and state 3, pushed 1500 ms
  // later. A much shorter delay could let the success window replace the setup window before
  // polling sees the row.
  setup = windowWhen("KnownFolderRedirectionSetupWindow", [](const json& w) {
    return !findNode(w["content"], "KnownFolderRedirectionProgressRow").is_null();
  });
  EXPECT_EQ(nodeProp(nodeIn(setup["content"], "KnownFolderRedirectionProgressMessage"), "text"),
            "Setting up Known Folder Redirection. You will receive a confirmation when setup is complete.");
  // Comparing the whole vector checks the argument and, at the same time, that a single call was
  // made.
  EXPECT_EQ(received("setFolderSyncEnabled"), std::vector<json>{json({{"enabled", true}})});

  const json success = windowShown("KnownFolderRedirectionSuccessWindow");
  EXPECT_EQ(success["level"], 3);
  EXPECT_TRUE(shownWindow(driver.tree(), "KnownFolderRedirectionSetupWindow").is_null());
  const json message = nodeIn(success["content"], "KnownFolderRedirectionSuccessMessage");
  // The spaces in the folder name are percent-encoded, while the root is added as it stands. The
  // expectation therefore holds only as long as the test's home path has no characters that need
  // encoding.
  EXPECT_EQ(nodeProp(message, "url.0"), "file://" + root.string() + "/Kiv%20Drive%20Redirected%20Folders/");
  EXPECT_TRUE(driver.click("KnownFolderRedirectionSuccessDoneButton"));
  ASSERT_TRUE(gone("KnownFolderRedirectionSuccessWindow"));

  // A reported error with code 1.
  ui("folderSyncStateChanged", {{"state", 4}, {"errorCode", 1}});
  // The state is pushed with no save under way and the setup window already closed, so the error
  // window has to open from the push alone.
  const json error = windowShown("KnownFolderRedirectionErrorWindow");
  EXPECT_EQ(nodeProp(nodeIn(error["content"], "KnownFolderRedirectionErrorMessage"), "text"),
            "Migration was interrupted. Please try again.");
  EXPECT_TRUE(driver.click("KnownFolderRedirectionErrorCloseButton"));
  ASSERT_TRUE(gone("KnownFolderRedirectionErrorWindow"));

  // With the drive on an external volume the setup is unavailable.
  setDesktopPreference("preferences/mac_external_drive_uuid", "0B7C1E52-1D5E-4C8E-9C55-2F1E6C1D2A10");
  // The preference was written while the peer runs, and it takes effect because the setup window
  // is opened anew by this click.
  EXPECT_TRUE(driver.click("PreferencesWindowKnownFolderRedirectionButton"));
  setup = windowShown("KnownFolderRedirectionSetupWindow");
  EXPECT_FALSE(findNode(setup["content"], "KnownFolderRedirectionExternalDriveErrorBanner").is_null());
  EXPECT_EQ(nodeProp(nodeIn(setup["content"], "KnownFolderRedirectionToggleButton"), "disabled"), "true");
  EXPECT_EQ(nodeProp(nodeIn(setup["content"], "KnownFolderRedirectionSaveButton"), "disabled"), "true");
  // Still the one call from the first save: opening the unavailable setup sends nothing.
  EXPECT_EQ(received("setFolderSyncEnabled").size(), 1u);

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

// The prompt number selects the dialog and the JSON its arguments. Responses pile up in the dump,
// so the expected count goes up by one with each prompt, and the last entry belongs to the prompt
// just answered.
TEST_F(UiPeerKnownFolders, PromptsShowTheirTextsAndAnswerAfterTheDialog) {
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  auto& driver = *uiDriver;
  // The addressed alert, once it is the one with the identifier.
  auto alertShown = [&](const std::string& identifier) {
    json alert;
    EXPECT_TRUE(kiv::test::waitUntil([&] {
      const json alerts = driver.tree()["alerts"];
      alert = alerts.empty() ? json() : alerts.back();
      return !alert.is_null() && alert.value("identifier", "") == identifier;
    })) << identifier;
    return alert;
  };
  auto answers = [&] { return control({"dump"}).second["ui"]["promptResponses"]; };
  auto answered = [&](std::size_t count) {
    json all;
    // The assignment inside the condition keeps the very dump that met the count. The count must
    // be equal, not merely reached, so a prompt answered twice makes a later wait fail.
    EXPECT_TRUE(kiv::test::waitUntil([&] { return (all = answers()).size() == count; })) << all;
    return all.empty() ? std::string() : all.back()["response"].value("clickedButtonName", std::string());
  };

  // A folder name holding markup shows as written, and the whole path is the one link.
  const std::string path = "/Users/u/Kiv Archive/<b>not bold</b> <link>x</link>";
  // The argument is built by the JSON library rather than by hand, so the markup and slashes in
  // the path arrive as written.
  EXPECT_EQ(control({"prompt", "50", json({{"path", path}}).dump()}).first, 0);
  json alert = alertShown("PromptKnownFolderRedirectionPreservedContentWindow");
  const json text = alert["linkText"];
  EXPECT_EQ(text["text"],
            "Review your archived files\n\nFiles from your Desktop and Documents folders that could "
            "not be synced to Kiv have been archived at:\n" +
                path);
  // The path contains a link tag of its own; one link in total shows that it was not parsed.
  // ASSERT guards the indexing that follows.
  ASSERT_EQ(text["links"].size(), 1u) << text;
  EXPECT_EQ(text["links"][0]["text"], path);
  EXPECT_EQ(alert["buttons"], json({"Done", "Show in Finder"}));
  // The argument is the button's position in the list just checked, so 0 is Done.
  EXPECT_TRUE(driver.answerAlert(0));
  EXPECT_EQ(answered(1), "Done");

  EXPECT_EQ(control({"prompt", "53", "{}"}).first, 0);
  alert = alertShown("PromptKnownFolderRedirectionParentDeletedReleasingWindow");
  EXPECT_EQ(alert["buttons"], json({"Continue"}));
  EXPECT_TRUE(driver.answerAlert(0));
  EXPECT_EQ(answered(2), "Continue");

  EXPECT_EQ(control({"prompt", "52", "{}"}).first, 0);
  alert = alertShown("PromptKnownFolderRedirectionParentDeletedRemotelyWindow");
  // The message has quotes around the folder name, which the dump escapes, so the text searched
  // for needs a backslash before each of them.
  EXPECT_NE(alert.dump().find("\\\"Kiv Drive Redirected Folders\\\" was deleted on Kiv"), std::string::npos)
      << alert;
  EXPECT_TRUE(driver.answerAlert(0));
  EXPECT_EQ(answered(3), "OK");

  // Without a path nothing shows, and the prompt is still answered.
  EXPECT_EQ(control({"prompt", "50", "{}"}).first, 0);
  EXPECT_EQ(answered(4), "Done");
  // Checked after the response has arrived, when the prompt is already settled; before that, an
  // empty list would prove nothing.
  EXPECT_TRUE(driver.tree()["alerts"].empty());

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

}  // namespace
}  // namespace kiv::peers
