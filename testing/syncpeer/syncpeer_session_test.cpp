// The session dialogs of the real Kiv_UI against kiv-syncpeer: the quit, log-out and update dialog,
// the kernel-extension windows, the prompts answered after their dialogs, and sending logs. Kiv_UI
// runs on a manual clock where its timers matter, so no test waits for seconds to pass.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/plist.h"
#include "platform/ui/core/applescript.h"
#include "platform/ui/core/workspace.h"
#include "platform/ui/headless/driver.h"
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
  std::unique_ptr<thriftjson::PeerProcess> startSession(const json& features = json::object()) {
    manualClock = true;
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
  // The shown alert with the identifier.
  json alertShown(const std::string& identifier) {
    json found;
    EXPECT_TRUE(kiv::test::waitUntil([&] {
      const json tree = uiDriver->tree();
      for (const auto& alert : tree["alerts"]) {
        if (alert.value("identifier", "") == identifier) {
          found = alert;
        }
      }
      return !found.is_null();
    })) << identifier
        << "\n"
        << uiDriver->tree()["alerts"].dump(1);
    return found;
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
  const fs::path suite = home.home() / "Library/Preferences/com.kiv.desktop.plist";
  fs::create_directories(suite.parent_path());
  kp::writePlistAtomic(suite, {{"UpdateVersion", kp::Value("1.10.0")}});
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

}  // namespace
}  // namespace kiv::peers
