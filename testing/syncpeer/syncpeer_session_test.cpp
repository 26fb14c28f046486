// The session dialogs of the real Kiv_UI against kiv-syncpeer: the quit, log-out and update dialog,
// the kernel-extension windows, the prompts answered after their dialogs, and sending logs. Kiv_UI
// runs on a manual clock where its timers matter, so no test waits for seconds to pass.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SyncToUI.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/ui/core/applescript.h"
#include "platform/ui/core/workspace.h"
#include "platform/ui/headless/driver.h"
#include "shared/IPC/ipctestsupport.h"
#include "shared/mac/kqaupreferences.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/uipeertestsupport.h"
#include "testing/syncpeer/uisession.h"

namespace kiv::peers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct SessionPeer : UiPeer {
  fs::path root = home.home() / "Kiv Drive";

  // A failed test shows the end of Kiv_UI's log.
  void TearDown() override {
    if (!HasFailure()) {
      return;
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home.home() / "Library/Logs/Kiv/Kiv", ec)) {
      std::ifstream in(entry.path());
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
      }
      const std::size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
      std::string tail;
      for (std::size_t i = from; i < lines.size(); ++i) {
        tail += lines[i] + "\n";
      }
      ADD_FAILURE() << entry.path().filename() << " ends:\n" << tail;
    }
  }

  // Starts the stand-in and Kiv_UI (on the manual clock), the sync application ready, logged in
  // and online, the drive's root at `root`.
  std::unique_ptr<thriftjson::PeerProcess> startSession(const json& features = json::object(),
                                                        bool onManualClock = true) {
    manualClock = onManualClock;
    auto peer = startDriven();
    if (!peer) {
      return nullptr;
    }
    json all = features;
    all["kivRootPath"] = root.string();
    for (const auto& [method, args] :
         std::vector<std::pair<std::string, json>>{{"engineReady", json::object()},
                                                   {"loginStatus", {{"loginStatus", 0}}},
                                                   {"onlineStatus", {{"onlineStatus", 0}}},
                                                   {"updateFeatureFlips", {{"features", all}}}}) {
      ui(method, args);
    }
    return peer;
  }
  json dump() { return control({"dump"}).second["ui"]; }
  bool receivedCount(const std::string& method, std::size_t count) {
    return kiv::test::waitUntil([&] { return receivedArgs(method).size() == count; });
  }
  // The keyValuePairs of each "QuitDialog" metric, in order.
  std::vector<json> quitMetrics() {
    std::vector<json> out;
    const json all = dump();
    for (const auto& metric : all["metrics"]) {
      if (metric.value("metricName", "") == "QuitDialog") {
        out.push_back(metric["keyValuePairs"]);
      }
    }
    return out;
  }
  // Logged in, the gear menu is the search window's.
  void openMenuAndChoose(const std::string& item) {
    if (shownWindow(uiDriver->tree(), "SearchWindow").is_null()) {
      ASSERT_TRUE(uiDriver->click("StatusItem"));
      windowShown("SearchWindow");
    }
    ASSERT_TRUE(uiDriver->click("GearButton"));
    ASSERT_TRUE(kiv::test::waitUntil([&] { return uiDriver->tree()["menus"].size() == 1; }));
    ASSERT_TRUE(uiDriver->click(item));
  }
  void writeScenario(const fs::path& file, const json& scenario) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << scenario.dump();
  }
  void session(const json& scenario) { writeScenario(cloud::UiSession::scenarioFile(base), scenario); }
  void transfers(const json& scenario) { writeScenario(base / "ui-transfers.json", scenario); }
  bool advance(std::chrono::milliseconds by) { return uiDriver->advanceClock(by); }
};

using UiPeerQuitDialog = SessionPeer;
using UiPeerKext = SessionPeer;
using UiPeerPromptDialogs = SessionPeer;
using UiPeerTestHook = SessionPeer;
using UiPeerSendLogs = SessionPeer;

std::string prop(const json& window, const std::string& id, const std::string& name) {
  return nodeProp(nodeIn(window["content"], id), name);
}
bool hidden(const json& window, const std::string& id) {
  return prop(window, id, "hidden") == "true";
}

TEST_F(UiPeerQuitDialog, LogOutInFuseModePollsOpenFilesAndSendsTheChosenReason) {
  const std::string open = (root / "Docs" / "report.txt").string();  // held by an editor
  session({{"openFiles", {{{"sysPath", open}, {"appName", "com.example.editor"}}}}});
  transfers(
      {{"upload", {{"fileTotal", 3}, {"fileCompleted", 0}, {"byteTotal", 3 << 20}, {"byteCompleted", 0}}}});
  auto peer = startSession();
  ASSERT_TRUE(peer);
  openMenuAndChoose("menu.tag.4");

  // The first request goes out at once and is answered: the row and the table show the file.
  json window =
      windowWhen("QuitDialogWindow", [](const json& w) { return !hidden(w, "QuitStatusOpenFiles"); });
  EXPECT_EQ(window["title"], "Log out of Kiv Drive");
  EXPECT_EQ(prop(window, "QuitStatusOpenFiles.title", "text"), "Open Files: 1");
  EXPECT_FALSE(hidden(window, "QuitDialogFileTableStack"));
  EXPECT_EQ(prop(window, "ItemCellName", "text"), "report.txt");
  EXPECT_EQ(prop(window, "ItemCellName", "toolTip"), "Double-click to view in com.example.editor");
  EXPECT_EQ(prop(window, "ItemCellFolder", "text"), "All Files > Docs > report.txt");
  // A double-click opens the file in the application that holds it, once that application is known.
  ASSERT_TRUE(uiDriver->input("QuitDialogFileTable", "doubleClick", "0"));
  EXPECT_TRUE(logged("QuitKiv doubleClicked(): Got no app URLs for com.example.editor"));
  const fs::path editor = kp::sysPath("/Applications/Editor.app");
  fs::create_directories(editor / "Contents");
  kp::writePlistAtomic(editor / "Contents/Info.plist",
                       {{"CFBundleIdentifier", kp::Value(std::string("com.example.editor"))}});
  ASSERT_TRUE(uiDriver->input("QuitDialogFileTable", "doubleClick", "0"));
  json opened;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    for (const auto& record : kiv::platform::ui::Workspace::records()) {
      if (record.value("op", "") == "openFile") {
        opened = record;
      }
    }
    return !opened.is_null();
  }));
  EXPECT_EQ(opened["path"], open);
  EXPECT_EQ(opened["application"], editor.string());
  EXPECT_EQ(opened["activates"], true);
  // Three files still to upload: the row with its size, and preservation offered, on.
  EXPECT_EQ(prop(window, "QuitStatusUploading.title", "text"), "Files Uploading: 3");
  EXPECT_EQ(prop(window, "QuitStatusUploading.size", "text").rfind("- 3", 0), 0u)
      << prop(window, "QuitStatusUploading.size", "text");
  EXPECT_TRUE(hidden(window, "QuitStatusProblemFiles"));
  EXPECT_FALSE(hidden(window, "QuitDialogCheckboxStack"));
  EXPECT_EQ(prop(window, "QuitDialogPreserveCheckbox", "state"), "on");
  EXPECT_EQ(prop(window, "QuitButtonInQuitDialog", "title"), "Log Out");
  ASSERT_TRUE(receivedCount("openFiles", 1));

  // The next request 1 s after the reply; the file closed meanwhile: the row stays with 0.
  session({{"openFiles", json::array()}});
  ASSERT_TRUE(advance(1s));
  ASSERT_TRUE(receivedCount("openFiles", 2));
  window = windowWhen("QuitDialogWindow", [](const json& w) {
    return prop(w, "QuitStatusOpenFiles.title", "text") == "Open Files: 0";
  });
  EXPECT_FALSE(hidden(window, "QuitStatusOpenFiles"));
  EXPECT_FALSE(hidden(window, "QuitDialogFileTableStack"));
  EXPECT_EQ(prop(window, "QuitDialogEmptyPlaceholder", "text"), "No Open Files");

  // Unanswered, a request is sent again when its 2 s have passed.
  session({{"answerOpenFiles", false}});
  ASSERT_TRUE(advance(1s));
  ASSERT_TRUE(receivedCount("openFiles", 3));
  ASSERT_TRUE(advance(2s));
  ASSERT_TRUE(receivedCount("openFiles", 4));

  // The box turned off: the plain log-out, counted with what the dialog showed.
  ASSERT_TRUE(uiDriver->click("QuitDialogPreserveCheckbox"));
  windowWhen("QuitDialogWindow",
             [](const json& w) { return prop(w, "QuitDialogPreserveCheckbox", "state") == "off"; });
  ASSERT_TRUE(uiDriver->click("QuitButtonInQuitDialog"));
  ASSERT_TRUE(gone("QuitDialogWindow"));
  ASSERT_TRUE(receivedCount("quit", 1));
  EXPECT_EQ(receivedArgs("quit")[0]["reason"], "LOGOUT");
  std::vector<json> metrics = quitMetrics();
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0]["status"], "open");
  EXPECT_EQ(metrics[1], json({{"status", "close"},
                              {"source", "preserveandlogout"},
                              {"user_response", "no_preserve"},
                              {"open", "0"},
                              {"error", "0"},
                              {"upload", "3"}}));
  // Closed, it asks no more.
  ASSERT_TRUE(advance(3s));
  EXPECT_EQ(receivedArgs("openFiles").size(), 4u);

  // Again, the box left on: the files that were not uploaded are preserved.
  openMenuAndChoose("menu.tag.4");
  windowWhen("QuitDialogWindow", [](const json& w) { return !hidden(w, "QuitDialogCheckboxStack"); });
  ASSERT_TRUE(uiDriver->click("QuitButtonInQuitDialog"));
  ASSERT_TRUE(receivedCount("quit", 2));
  EXPECT_EQ(receivedArgs("quit")[1]["reason"], "PRESERVE_AND_LOGOUT");
  metrics = quitMetrics();
  ASSERT_EQ(metrics.size(), 4u);
  EXPECT_EQ(metrics[3]["user_response"], "preserve");

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

TEST_F(UiPeerQuitDialog, AFailedUploadQuestionKeepsPreservationOffered) {
  auto peer = startSession();
  ASSERT_TRUE(peer);

  // Nothing pending: no box, and the plain log-out whatever its hidden state.
  openMenuAndChoose("menu.tag.4");
  json window = windowShown("QuitDialogWindow");
  EXPECT_TRUE(hidden(window, "QuitDialogCheckboxStack"));
  ASSERT_TRUE(uiDriver->click("QuitButtonInQuitDialog"));
  ASSERT_TRUE(receivedCount("quit", 1));
  EXPECT_EQ(receivedArgs("quit")[0]["reason"], "LOGOUT");
  EXPECT_EQ(quitMetrics().back()["source"], "logout");

  // The sync application cannot say what is uploading: that is no "nothing", so the box stays
  // offered and on, and Continue preserves.
  ASSERT_EQ(control({"fail-ui", "networkActivity"}).first, 0);
  openMenuAndChoose("menu.tag.4");
  window =
      windowWhen("QuitDialogWindow", [](const json& w) { return !hidden(w, "QuitDialogCheckboxStack"); });
  EXPECT_EQ(prop(window, "QuitDialogPreserveCheckbox", "state"), "on");
  EXPECT_TRUE(logged("Failed to get network activity: "));
  ASSERT_TRUE(uiDriver->click("QuitButtonInQuitDialog"));
  ASSERT_TRUE(receivedCount("quit", 2));
  EXPECT_EQ(receivedArgs("quit")[1]["reason"], "PRESERVE_AND_LOGOUT");
  EXPECT_EQ(quitMetrics().back()["source"], "preserveandlogout");

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

TEST_F(UiPeerQuitDialog, QuitInFileProviderModeAsksNoOpenFilesAndCountsTheCloseButton) {
  auto peer = startSession({{"fpeEnabled", true}});
  ASSERT_TRUE(peer);
  openMenuAndChoose("GearMenuItemQuit");
  json window = windowShown("QuitDialogWindow");
  EXPECT_EQ(prop(window, "QuitDialogInfo", "text"),
            "Once the application has quit, data will no longer be synced to Kiv.");
  EXPECT_EQ(prop(window, "QuitButtonInQuitDialog", "title"), "Quit Kiv Drive");
  EXPECT_TRUE(hidden(window, "QuitDialogFileTableStack"));
  EXPECT_TRUE(hidden(window, "QuitDialogCheckboxStack"));
  // Posting again brings the same dialog forward.
  openMenuAndChoose("GearMenuItemQuit");
  ASSERT_TRUE(advance(1s));
  ASSERT_TRUE(uiDriver->click("window.close.QuitDialogWindow"));
  ASSERT_TRUE(gone("QuitDialogWindow"));
  EXPECT_TRUE(receivedArgs("openFiles").empty());
  EXPECT_TRUE(receivedArgs("quit").empty());
  const std::vector<json> metrics = quitMetrics();
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[1]["status"], "cancel");
  EXPECT_EQ(metrics[1]["source"], "quit");

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

TEST_F(UiPeerQuitDialog, TheUpdatePathDisablesTheButtonsAndShowsTheFailureSheet) {
  kiv::test::TempDir bundle;
  fs::create_directories(bundle / "Contents");
  kp::writePlistAtomic(bundle / "Contents/Info.plist",
                       {{"CFBundleShortVersionString", kp::Value("1.2.0")},
                        {"CFBundleIdentifier", kp::Value("com.kiv.desktop.ui.test")}});
  AUPreferencesHelper::storeUpdateInfo("1.10.0", false);
  kiv::test::ScopedEnv mainBundle("KIV_MAIN_BUNDLE", bundle.path().string());
  auto peer = startSession();
  ASSERT_TRUE(peer);
  openMenuAndChoose("GearMenuItemUpdate");
  json window = windowShown("QuitDialogWindow");
  EXPECT_EQ(prop(window, "QuitDialogMessage", "text"), "Kiv Drive needs to quit in order to update.");
  EXPECT_EQ(prop(window, "QuitButtonInQuitDialog", "title"), "Update Kiv Drive");

  // The auto-updater cannot be reached: the sheet tells so, the dialog's buttons stay disabled.
  ASSERT_TRUE(uiDriver->click("QuitButtonInQuitDialog"));
  const json sheet = alertShown("QuitToUpdateFailedAlertSheet");
  EXPECT_EQ(sheet["sheetOf"], "QuitDialogWindow");
  EXPECT_EQ(sheet["messageText"], "Kiv Drive has failed to update to version 1.10.0.");
  EXPECT_EQ(sheet["informativeText"], "Please report this issue to us by sending your logs.");
  EXPECT_EQ(sheet["buttons"], json({"Dismiss", "Send Logs"}));
  window = windowShown("QuitDialogWindow");
  EXPECT_EQ(prop(window, "QuitButtonInQuitDialog", "disabled"), "true");
  EXPECT_EQ(prop(window, "CancelButtonInQuitDialog", "disabled"), "true");
  EXPECT_FALSE(uiDriver->click("QuitButtonInQuitDialog"));
  EXPECT_FALSE(uiDriver->click("window.close.QuitDialogWindow"));

  // Send Logs closes the dialog and opens the send-logs dialog of the menu's kind.
  ASSERT_TRUE(uiDriver->click("alert.button.1"));
  ASSERT_TRUE(gone("QuitDialogWindow"));
  const json feedback = alertShown("FeedbackAlertWindow");
  EXPECT_EQ(feedback["title"], "Send Logs");
  EXPECT_TRUE(uiDriver->answerAlert(1));  // Cancel: nothing is sent
  EXPECT_TRUE(receivedArgs("quit").empty());
  EXPECT_TRUE(receivedArgs("sendFeedback").empty());
  EXPECT_EQ(quitMetrics().back()["source"], "update");

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

TEST_F(UiPeerKext, TheInstallWindowPollsUntilTheExtensionLoadsAndTheRestartWindowQuitsOnClose) {
  auto peer = startSession();
  ASSERT_TRUE(peer);
  ASSERT_EQ(control({"prompt", "9", "{}"}).first, 0);
  json window = windowShown("kextWindow");
  EXPECT_EQ(window["frameOffset"], json({0, -220}));
  EXPECT_TRUE(window["centered"]);
  ASSERT_TRUE(uiDriver->click("KextInstallOpenPreferencesButton"));
  EXPECT_TRUE(kiv::test::waitUntil([] {
    for (const auto& record : kiv::platform::ui::Workspace::records()) {
      if (record.value("url", "") == "x-apple.systempreferences:com.apple.preference.security?General") {
        return true;
      }
    }
    return false;
  }));

  // Every 2 s it asks; not loadable, the window stays.
  ASSERT_TRUE(advance(2s));
  ASSERT_TRUE(receivedCount("fuseKextIsLoadable", 1));
  ASSERT_TRUE(advance(2s));
  ASSERT_TRUE(receivedCount("fuseKextIsLoadable", 2));
  windowShown("kextWindow");

  // Closing asks first: Cancel keeps the window and the polling.
  ASSERT_TRUE(uiDriver->click("window.close.kextWindow"));
  json question = alertShown("KextQuitAlert");
  EXPECT_EQ(question["messageText"], "Quit Kiv Drive");
  EXPECT_EQ(question["buttons"], json({"Cancel", "Quit"}));
  ASSERT_TRUE(uiDriver->answerAlert(0));
  session({{"fuseKextIsLoadable", true}});
  ASSERT_TRUE(advance(2s));
  ASSERT_TRUE(receivedCount("fuseKextIsLoadable", 3));
  // Loadable: it closes by itself, without quitting, and asks no more.
  ASSERT_TRUE(gone("kextWindow"));
  ASSERT_TRUE(advance(2s));
  EXPECT_EQ(receivedArgs("fuseKextIsLoadable").size(), 3u);
  EXPECT_TRUE(receivedArgs("quit").empty());

  // A load failure after the instructions offers the restart, which is asked of the system and
  // does not quit.
  ASSERT_EQ(control({"prompt", "10", "{}"}).first, 0);
  windowShown("KextRestart");
  ASSERT_TRUE(uiDriver->click("KextRestartNowButton"));
  ASSERT_TRUE(gone("KextRestart"));
  const auto scripts = kiv::platform::ui::AppleScript::recorded();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0]["source"], "tell application \"System Events\" to restart");
  EXPECT_TRUE(receivedArgs("quit").empty());
  // Its close button quits.
  ASSERT_EQ(control({"prompt", "10", "{}"}).first, 0);
  windowShown("KextRestart");
  ASSERT_TRUE(uiDriver->click("window.close.KextRestart"));
  ASSERT_TRUE(receivedCount("quit", 1));
  EXPECT_EQ(receivedArgs("quit")[0]["reason"], "QUIT");

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

TEST_F(UiPeerKext, ALoadFailureBeforeTheInstructionsQuitsAfterItsAlertAndClosingTheInstallWindowAsks) {
  auto peer = startSession();
  ASSERT_TRUE(peer);
  ASSERT_EQ(control({"prompt", "10", "{}"}).first, 0);
  const json alert = alertShown("PromptKextLoadFailedWindow");
  EXPECT_EQ(alert["buttons"], json({"Quit", "Done"}));
  EXPECT_EQ(alert["linkText"]["links"][0]["text"], "Kiv Support");
  ASSERT_TRUE(uiDriver->answerAlert(1));  // Done quits too
  ASSERT_TRUE(receivedCount("quit", 1));

  ASSERT_EQ(control({"prompt", "9", "{}"}).first, 0);
  windowShown("kextWindow");
  ASSERT_TRUE(uiDriver->click("window.close.kextWindow"));
  alertShown("KextQuitAlert");
  ASSERT_TRUE(uiDriver->answerAlert(1));
  ASSERT_TRUE(gone("kextWindow"));
  ASSERT_TRUE(receivedCount("quit", 2));
  // Quitting ended the polling.
  ASSERT_TRUE(advance(2s));
  EXPECT_TRUE(receivedArgs("fuseKextIsLoadable").empty());

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

// The prompts answered after their dialogs: each answer, and a path shown in the file viewer,
// never opened, whether by the button or by its link.
TEST_F(UiPeerPromptDialogs, EachAnswersAfterItsDialogAndRevealsWithoutOpening) {
  // A preserved "file" that opening would run.
  const fs::path preserved = home.home() / "Kiv (Preserved)" / "install.command";
  fs::create_directories(preserved.parent_path());
  std::ofstream(preserved) << "#!/bin/sh\n";
  auto peer = startSession({}, false);
  ASSERT_TRUE(peer);
  const std::string path = preserved.string();
  const struct {
    int type;
    json data;
    const char* window;
    json buttons;
    int press;       // the visible button pressed
    bool clickLink;  // the text's link clicked first
    const char* answer;
    bool reveals;
  } cases[] = {
      {23, json::object(), "PromptResetContentWindow", {"Done"}, 0, false, "OK", false},
      {24,
       {{"path", path}, {"reset_type", "SILENT"}},
       "PromptResetContentPreservedWindow",
       {"Done", "Show in Finder"},
       1,
       false,
       "OK",
       true},
      {25,
       {{"path", path}},
       "PromptMountVolumeChangedPreservedContentWindow",
       {"Continue", "Show in Finder"},
       1,
       false,
       "OK",
       true},
      {26,
       {{"path", path}},
       "PromptUnsyncedContentPreservedWindow",
       {"Done", "Show in Finder"},
       0,
       true,
       "OK",
       true},
      {46, json::object(), "PromptApiVersionBlockedWindow", {"OK", "Learn More"}, 0, false, "ok", false},
      {47, json::object(), "PromptApiVersionBlockedWindow", {"OK", "Learn More"}, 1, false, "ok", false},
      {50,
       {{"path", path}},
       "PromptKnownFolderRedirectionPreservedContentWindow",
       {"Done", "Show in Finder"},
       1,
       false,
       "Show in Finder",
       true},
      {52,
       json::object(),
       "PromptKnownFolderRedirectionParentDeletedRemotelyWindow",
       {"OK"},
       0,
       false,
       "OK",
       false},
      {53,
       json::object(),
       "PromptKnownFolderRedirectionParentDeletedReleasingWindow",
       {"Continue"},
       0,
       false,
       "Continue",
       false},
  };
  std::size_t answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    const std::size_t recordsBefore = kiv::platform::ui::Workspace::records().size();
    auto [status, id] = control({"prompt", std::to_string(c.type), c.data.dump()});
    ASSERT_EQ(status, 0) << id;
    const json alert = alertShown(c.window);
    EXPECT_EQ(alert["buttons"], c.buttons);
    if (c.clickLink) {
      ASSERT_TRUE(uiDriver->click("alert.link.0"));
    }
    ASSERT_TRUE(uiDriver->answerAlert(c.press));
    json answers;
    ASSERT_TRUE(kiv::test::waitUntil([&] {
      return (answers = dump()["promptResponses"]).size() == answered + 1;
    })) << answers;
    ++answered;
    EXPECT_EQ(answers.back()["requestId"], id);
    EXPECT_EQ(answers.back()["response"]["clickedButtonName"], c.answer);
    if (c.type == 46 || c.type == 47) {
      EXPECT_EQ(answers.back()["response"]["checkboxChecked"], false);
    }
    const auto records = kiv::platform::ui::Workspace::records();
    bool revealed = false;
    for (std::size_t i = recordsBefore; i < records.size(); ++i) {
      EXPECT_NE(records[i].value("op", ""), "openFile") << records[i];
      EXPECT_EQ(records[i].value("url", "").rfind("file:", 0), std::string::npos) << records[i];
      revealed = revealed || (records[i].value("op", "") == "reveal" && records[i]["selected"] == path);
    }
    EXPECT_EQ(revealed, c.reveals);
  }
  // Learn More opened the support article in the browser.
  bool article = false;
  for (const auto& record : kiv::platform::ui::Workspace::records()) {
    article =
        article || record.value("url", "").find("/hc/en-us/articles/360043696234-") != std::string::npos;
  }
  EXPECT_TRUE(article);
  const json metrics = dump()["metrics"];
  bool preserveMetric = false;
  for (const auto& metric : metrics) {
    preserveMetric = preserveMetric || (metric.value("metricName", "") == "preserve_dialog_with_path" &&
                                        metric["keyValuePairs"].value("status", "") == "show_files");
  }
  EXPECT_TRUE(preserveMetric) << metrics;
  // A path prompt without its path shows nothing and is not answered.
  ASSERT_EQ(control({"prompt", "24", "{}"}).first, 0);
  EXPECT_TRUE(logged("Missing or invalid parameters: 'path'"));
  EXPECT_EQ(dump()["promptResponses"].size(), answered);

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

TEST_F(UiPeerTestHook, OpensTheAxCenterQueuesPopOversAndIsReachableOnlyByTheSameUser) {
  auto peer = startSession({}, false);
  ASSERT_TRUE(peer);
  const fs::path socket = home.home() / ".Kiv_UIServer";
  const std::string call = kiv::ipc::test::serializeCall(
      "showPrompt",
      [](apache::thrift::protocol::TProtocol& p) {
        kiv::uiipc::SyncToUI_showPrompt_pargs args;
        const auto type = kiv::uiipc::PromptType::DEBUG_SHOW_UI;
        const std::map<std::string, std::string> data{{"name", "AX_CENTER"}, {"contextQuery", "from=nobody"}};
        args.promptType = &type;
        args.data = &data;
        args.write(&p);
      },
      apache::thrift::protocol::T_CALL);
  if (kiv::ipc::test::isRoot()) {
    // Another user, with the folder and the socket opened to everyone: only the peer check stands
    // in the way, and the hook is never reached.
    fs::permissions(home.home(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(socket, fs::perms::all);
    const char* path = socket.c_str();
    const int status = kiv::ipc::test::runAsNobody([&]() -> int {
      const int fd = kiv::test::rawConnect(path);
      if (fd < 0) {
        return 2;
      }
      if (!kiv::ipc::test::writeAllRaw(fd, call.data(), call.size())) {
        return 0;  // closed by Kiv_UI already
      }
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 5000) <= 0) {
        return 3;
      }
      char byte;
      return ::recv(fd, &byte, 1, 0) > 0 ? 4 : 0;  // no reply, no request id
    });
    EXPECT_EQ(status, 0);
    fs::permissions(socket, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(home.home(), fs::perms::owner_all);
    EXPECT_TRUE(neverLogged("Debug prompt AX_CENTER"));
  }

  // The same user reaches it: the AX Center opens on its query.
  ASSERT_EQ(
      control({"prompt", "17", json({{"name", "AX_CENTER"}, {"contextQuery", "from=hook"}}).dump()}).first,
      0);
  windowShown("AxCenterWindow");
  EXPECT_TRUE(logged("kivdrivexplat://localhost/?from=hook"));
  EXPECT_FALSE(inLogNow("from=nobody"));

  // A "what's new" pop-over is queued and answered "queued" under request id 0.
  auto [status, id] = control(
      {"prompt", "17", json({{"name", "PopoverNotification"}, {"popover_type", "thumbnailsFTUX"}}).dump()});
  ASSERT_EQ(status, 0);
  EXPECT_NE(id, 0);
  json answers;
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !(answers = dump()["promptResponses"]).empty(); }));
  EXPECT_EQ(answers[0], json({{"requestId", 0}, {"response", {{"clickedButtonName", "queued"}}}}));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !uiDriver->tree()["popovers"].empty(); }))
      << uiDriver->tree();

  // The update-failed dialog after a restart; dismissed, it asks for nothing more.
  ASSERT_EQ(control({"prompt", "17", json({{"name", "UPDATE_FAILED"}}).dump()}).first, 0);
  const json failed = alertShown("UpdateFailedDialog");
  EXPECT_EQ(failed["messageText"].get<std::string>().rfind("Kiv Drive has failed to update to version ", 0),
            0u)
      << failed;
  ASSERT_TRUE(uiDriver->answerAlert(1));
  ASSERT_EQ(
      control({"prompt", "17", json({{"name", "SYNC_CLEANUP_UI"}, {"state", "not json"}}).dump()}).first, 0);
  EXPECT_TRUE(logged("Failed to decode state not json"));
  ASSERT_EQ(
      control({"prompt", "17", json({{"name", "PopoverNotification"}, {"popover_type", "other"}}).dump()})
          .first,
      0);
  EXPECT_TRUE(logged("Unknown pop-over notification type"));
  EXPECT_EQ(dump()["promptResponses"].size(), 1u);

  // The older product's folder could not be renamed: closing its window gives up (the empty name).
  auto [renameStatus, renameId] = control({"prompt", "16", "{}"});
  ASSERT_EQ(renameStatus, 0);
  windowShown("SyncCleanupWindow");
  ASSERT_TRUE(uiDriver->click("window.close.SyncCleanupWindow"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return (answers = dump()["promptResponses"]).size() == 2; }))
      << answers;
  EXPECT_EQ(answers[1], json({{"requestId", renameId}, {"response", {{"clickedButtonName", ""}}}}));

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

// The sync application asks for logs by reason and follows the upload; the user's choice answers
// the request, and closing the result tells it once.
TEST_F(UiPeerSendLogs, RequestsAreAnsweredWithTheChoiceAndTheUploadEndsInOneClosedReport) {
  auto peer = startSession({}, false);
  ASSERT_TRUE(peer);
  auto replies = [&](std::size_t count) {
    json all;
    EXPECT_TRUE(kiv::test::waitUntil([&] { return (all = dump()["feedback"]).size() == count; })) << all;
    return all;
  };
  // Reason 9 is none the application knows: the crash dialog; Send.
  ASSERT_EQ(control({"request-feedback", "9"}).first, 0);
  json alert = alertShown("FeedbackAlertWindow");
  EXPECT_EQ(alert["title"], "Kiv Drive has encountered an issue");
  EXPECT_TRUE(logged("Unknown feedback reason: 9, defaulting to crash"));
  ASSERT_TRUE(uiDriver->answerAlert(0));
  json all = replies(1);
  EXPECT_EQ(all[0]["reason"], 9);
  EXPECT_EQ(all[0]["feedback"], json({{"sendLogs", true},
                                      {"sendSysdiagnose", false},
                                      {"checkboxChecked", false},
                                      {"reset", false},
                                      {"logout", false}}));
  // A reset request, the files not preserved: the reset record.
  ASSERT_EQ(control({"request-feedback", "17"}).first, 0);
  alert = alertShown("FeedbackAlertWindow");
  EXPECT_EQ(alert["title"], "Kiv Drive needs reset");
  ASSERT_TRUE(uiDriver->check("AlertCheckbox1", false));
  ASSERT_TRUE(uiDriver->answerAlert(0));
  all = replies(2);
  EXPECT_EQ(all[1]["feedback"], json({{"sendLogs", true},
                                      {"sendSysdiagnose", false},
                                      {"checkboxChecked", false},
                                      {"reset", true},
                                      {"logout", false}}));
  bool counted = false;
  const json metrics = dump()["metrics"];
  for (const auto& metric : metrics) {
    counted = counted || (metric.value("metricName", "") == "ONE_CLICK_RESET_SHOWN" &&
                          metric["keyValuePairs"].value("metric_tags_reason", "") == "fpeDomainMismatch");
  }
  EXPECT_TRUE(counted);

  // The upload: the window opens on its first report and follows the status, not the progress.
  const fs::path logs = home.home() / "Library/Logs/Kiv/kiv-logs.zip";
  ui("sendFeedbackStatus", {{"info", {{"status", 1}, {"progress", 10}, {"filePath", ""}}}});
  json window = windowWhen("FeedbackTransferWindow", [](const json& w) {
    return nodeProp(nodeIn(w["content"], "FeedbackTransferProgressLabel"), "text") == "Sending...";
  });
  EXPECT_EQ(window["title"], "Your logs are being sent to Kiv");
  ui("sendFeedbackStatus", {{"info", {{"status", 1}, {"progress", 60}, {"filePath", ""}}}});
  EXPECT_TRUE(logged("Attempted to set status to same status: 1"));
  // Not sent, a copy kept: the result links it, and closing the result is reported once.
  ui("sendFeedbackStatus", {{"info", {{"status", 3}, {"progress", 100}, {"filePath", logs.string()}}}});
  ASSERT_TRUE(gone("FeedbackTransferWindow"));
  alert = alertShown("FeedbackCompleteAlertWindow");
  EXPECT_EQ(alert["buttons"], json({"Close"}));
  ASSERT_EQ(alert["linkText"]["links"].size(), 2u) << alert;
  EXPECT_EQ(alert["linkText"]["links"][1]["url"].get<std::string>().rfind("file://", 0), 0u);
  ui("sendFeedbackStatus",
     {{"info", {{"status", 4}, {"progress", 100}, {"filePath", ""}}}});  // a new window ends at once
  ASSERT_TRUE(uiDriver->answerAlert(0));
  ASSERT_TRUE(receivedCount("sendFeedbackTransferClosed", 1));
  ASSERT_TRUE(uiDriver->answerAlert(0));
  ASSERT_TRUE(receivedCount("sendFeedbackTransferClosed", 2));
  EXPECT_TRUE(uiDriver->tree()["alerts"].empty());

  // From the menu: Send sends the record, Cancel nothing.
  openMenuAndChoose("GearMenuItemSendLogs");
  EXPECT_EQ(alertShown("FeedbackAlertWindow")["title"], "Send Logs");
  ASSERT_TRUE(uiDriver->answerAlert(0));
  ASSERT_TRUE(receivedCount("sendFeedback", 1));
  EXPECT_EQ(receivedArgs("sendFeedback")[0]["feedback"], json({{"sendLogs", true},
                                                               {"sendSysdiagnose", false},
                                                               {"checkboxChecked", false},
                                                               {"reset", false},
                                                               {"logout", false}}));
  openMenuAndChoose("GearMenuItemSendLogs");
  alertShown("FeedbackAlertWindow");
  ASSERT_TRUE(uiDriver->answerAlert(1));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return uiDriver->tree()["alerts"].empty(); }));
  EXPECT_EQ(receivedArgs("sendFeedback").size(), 1u);
  EXPECT_EQ(dump()["feedback"].size(), 2u);

  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

}  // namespace
}  // namespace kiv::peers
