// Kiv_UI drawn with gtk in a desktop session of the test's own (Xvfb and a session bus) uses the
// desktop's services, each played by a real process: notifications reach the test's notification
// server (testing/gui/desktopserver.py) and its clicks come back; addresses and files open in the
// applications of a temporary XDG data folder, whose handler records what it was given; items are
// shown by the test's file manager; a copied link is read from the clipboard by another program;
// and an AT-SPI client finds the search window's buttons and hears its announcements.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/gui/guitestsupport.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/cloudmodel.h"

namespace kiv::peers {
namespace {

const fs::path kScripts = KIV_GUI_SCRIPTS;

struct GuiDesktop : GuiTest {
  // The test's desktop services on the test's bus, once they serve.
  std::unique_ptr<PeerProcess> startDesktopServer(const std::string& mode = "normal",
                                                  bool fileManager = false) {
    std::vector<std::string> args{(kScripts / "desktopserver.py").string(), "--mode", mode};
    if (fileManager) {
      args.push_back("--file-manager");
    }
    auto server = std::make_unique<PeerProcess>("/usr/bin/python3", args);
    EXPECT_TRUE(server->waitForFields({{"event", "ready"}})) << server->transcript();
    return server;
  }

  // The next notification the server was asked to show.
  json nextNotification(PeerProcess& server, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return server.waitForFields({{"event", "notify"}}, timeout).value_or(json());
  }

  // The applications of the test's desktop: "recorder" writes each launch's arguments as a JSON
  // line to launches.jsonl; "broken" is a program whose start fails (its interpreter does not
  // exist). Web addresses, folders and text files open in the recorder, PDF files and mail addresses
  // in the broken one.
  fs::path launches = home.home() / "launches.jsonl";
  void installApplications() {
    const fs::path applications = home.home() / ".local/share/applications";
    fs::create_directories(applications);
    std::ofstream(applications / "kiv-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Kiv Test Recorder\nExec=/usr/bin/python3 "
        << (kScripts / "launchrecorder.py").string() << " " << launches.string()
        << " %U\nMimeType=x-scheme-handler/https;x-scheme-handler/http;inode/directory;text/plain;\n";
    const fs::path broken = home.home() / "broken-viewer";
    std::ofstream(broken) << "#!/nonexistent/interpreter\n";
    fs::permissions(broken, fs::perms::owner_all);
    std::ofstream(applications / "kiv-broken.desktop")
        << "[Desktop Entry]\nType=Application\nName=Kiv Broken Viewer\nExec=" << broken.string()
        << " %u\nMimeType=application/pdf;x-scheme-handler/mailto;\n";
    fs::create_directories(home.home() / ".config");
    std::ofstream(home.home() / ".config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=kiv-recorder.desktop\n"
           "x-scheme-handler/http=kiv-recorder.desktop\ninode/directory=kiv-recorder.desktop\n"
           "text/plain=kiv-recorder.desktop\napplication/pdf=kiv-broken.desktop\n"
           "x-scheme-handler/mailto=kiv-broken.desktop\n";
    env.push_back(
        std::make_unique<kiv::test::ScopedEnv>("XDG_DATA_HOME", (home.home() / ".local/share").string()));
  }

  // The arguments of every launch so far.
  std::vector<std::string> launched() {
    std::vector<std::string> all;
    std::ifstream in(launches);
    for (std::string line; std::getline(in, line);) {
      const json launch = json::parse(line, nullptr, false);
      for (const auto& arg : launch.value("args", json::array())) {
        all.push_back(arg.get<std::string>());
      }
    }
    return all;
  }

  // Whether an application was given the address, or the file (as a path or as a file address).
  bool launchedWith(const std::string& arg) {
    return kiv::test::waitUntil([&] {
      for (const auto& given : launched()) {
        if (given == arg || "file://" + given == arg) {
          return true;
        }
      }
      return false;
    });
  }

  json metrics() { return control({"dump"}).second["ui"]["metrics"]; }

  // Signed in and online, the status item pressed on the screen: the search window opens.
  bool searchWindowOpened() {
    ui("engineReady");
    ui("loginStatus", R"({"loginStatus": 0})");
    ui("onlineStatus", R"({"onlineStatus": 0})");
    return drawn("StatusItem") && press("StatusItem") && drawn("SearchTextField");
  }

  // How often the application's log holds the text.
  std::size_t countLogged(const std::string& text) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home.home() / "Library/Logs/Kiv/Kiv", ec)) {
      const std::string content = kiv::test::readFile(entry.path());
      for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) {
        ++count;
      }
    }
    return count;
  }
  bool metricSent(const std::string& name) {
    return kiv::test::waitUntil(
        [&] { return metrics().dump().find("\"" + name + "\"") != std::string::npos; });
  }
};

struct Shown {
  int type;
  json data;
  std::string title;
  std::string body;  // empty: only checked to be there
  std::vector<std::string> buttons;
};

// Every notification type of the sync application, through the real Kiv_UI to the desktop's
// server: its title, body and buttons as the user sees them; a click on the notification, on a
// button that removes it and on one that keeps it, each routed where it belongs.
TEST_F(GuiDesktop, EveryNotificationTypeReachesTheDesktopAndItsClicksAreRouted) {
  ASSERT_TRUE(startDesktop()) << "Xvfb or dbus-daemon could not start (scripts/gui.sh installs them)";
  auto server = startDesktopServer();
  ASSERT_TRUE(startDrawn());
  ui("engineReady");
  ui("loginStatus", R"({"loginStatus": 0})");
  ui("onlineStatus", R"({"onlineStatus": 0})");
  ASSERT_TRUE(kiv::test::waitUntil([&] { return logged("Authorization granted"); }));

  const std::string again = "Click to reopen Preferences and try again.";
  // Shown at once, in this order.
  const std::vector<Shown> immediate = {
      {1, {{"name", "n"}}, "Error trying to share on Kiv", "n may not have been uploaded to Kiv yet.", {}},
      {2, {{"name", "n"}}, "File cannot be viewed on Kiv", "n may not have been uploaded to Kiv yet.", {}},
      {3,
       {{"name", "a"}, {"newname", "b"}},
       "Conflict was renamed",
       "a was renamed to b due to conflicting changes made on Kiv",
       {}},
      {4,
       {{"errorcode", "SUCCESS"}, {"name", "f"}, {"lock", "yes"}},
       "File locked",
       "f is locked on Kiv",
       {}},
      {5,
       json::object(),
       "Unable to log in",
       "Please ensure Kiv has access to your Keychain and log in again.",
       {}},
      {6,
       {{"errorcode", "SUCCESS"}, {"name", "f"}},
       "Link copied successfully",
       "The link to f was copied to the clipboard.",
       {}},
      {7,
       {{"type", "DELETE"}, {"name", "f"}},
       "Delete failed",
       "You have insufficient permissions to delete f",
       {}},
      {8,
       {{"name", "d & <e>"}},
       "Unable to open folder",
       "d & <e> could not be opened. Please try again.",
       {}},
      {9,
       {{"errorcode", "NETWORK_COMMUNICATION_ERROR"}, {"name", "Docs"}},
       "Unable to create Kiv Note",
       "The Kiv Note could not be created in Docs. You are not connected to the Internet",
       {}},
      {10,
       {{"errorcode", "OTHER"}, {"name", "Docs"}},
       "Unable to create Kiv Riradi",
       "The Kiv Riradi could not be created in Docs. Please try again.",
       {}},
      {11, {{"name", "f"}}, "Unable to open file", "f cannot be opened as you are offline.", {}},
      {12, {{"name", "d"}}, "Unable to open folder", "d cannot be opened as you are offline.", {}},
      {13,
       json::object(),
       "Low Disk Space",
       "Unable to download some files due to low disk space. Please clear up space and retry the downloads.",
       {}},
      {14,
       {{"name", "f"}},
       "Low Disk Space",
       "Unable to download f due to low disk space. Please clear up space and retry the download.",
       {}},
      {15,
       {{"name", "f"}, {"action", "MOVE"}, {"policytype", "UNKNOWN"}},
       "Move Disabled",
       "Move for f has been disabled.",
       {}},
      {18,
       json::object(),
       "Unable to retry problem items",
       "Cannot retry problem items as you are offline.",
       {}},
      {19, {{"name", "f"}}, "Insufficient Permissions", "You have insufficient permissions to open f", {}},
      {20, {{"name", "d"}}, "Search failed", "Unable to search in folder d", {}},
      {22, json::object(), "Upload failed", "Upload exceeds storage quota", {}},
      {23,
       {{"name", "f"}},
       "Rename failed",
       "f could not be renamed. Rename to or from a G Suite extension is not allowed and will automatically "
       "be "
       "reverted.",
       {}},
      {24, {{"errorcode", "SUCCESS"}, {"name", "f"}}, "f is up to date", "f refresh complete.", {}},
      {25,
       {{"name", "f"}},
       "Rename failed",
       "f could not be renamed. Rename to an unsupported file type or file name is not allowed and will "
       "automatically be reverted.",
       {}},
      {26,
       {{"name", "f"}},
       "Rename failed",
       "f could not be renamed. Rename to an ignorable folder name is not allowed and will automatically be "
       "reverted.",
       {}},
      {27,
       {{"name", "f"}, {"action", "COPY"}},
       "Copy Failed",
       "f cannot be copied to the destination due to a security policy.",
       {}},
      {28,
       {{"name", "d"}},
       "Folder cannot be made available offline",
       "d cannot be marked for offline access as your administrator has disabled this capability.",
       {}},
      {29,
       json::object(),
       "Items cannot be made available offline",
       "Selected items cannot be marked for offline access as your administrator has disabled this "
       "capability.",
       {}},
      {30, json::object(), "Kiv Drive update complete", "Kiv Drive has been updated to version 1.2.0", {}},
      {31,
       json::object(),
       "Kiv Drive update complete",
       "Kiv Drive has been updated to version 1.2.0 \n",
       {"show_ftux_button_action_id", "Learn what's new"}},
      {32,
       json::object(),
       "Kiv Drive is updating",
       "Kiv Drive is being updated to version 0.0.0 and will automatically relaunch after the update.",
       {}},
      {33, json::object(), "Kiv", "Your logs have been sent successfully.", {}},
      {34,
       {{"name", "c.pdf"}},
       "Send to Kiv Sign initiated",
       "File c.pdf is being prepared to be signed and will be opened in your browser shortly.",
       {}},
      {36, {{"name", "f"}}, "Hiding Item", "f will be hidden shortly.", {}},
      {37, {{"name", "f"}}, "Item Hidden", "f is now hidden.", {}},
      {39, {{"name", "f"}}, "Failed to Hide Item f", "Click to open Preferences to try again.", {}},
      {40,
       {{"name", "f"}},
       "Failed to Hide Item f",
       "Item could not be hidden due to an upload failure. Please resolve the problem before trying again.",
       {}},
      {41,
       {{"count", "3"}},
       "Failed to Hide 3 Items",
       "Items could not be hidden due to an upload failure. Please resolve the problems before trying again.",
       {}},
      {43,
       {{"newname", "x (1)"}, {"item_type", "Folder"}},
       "File Renamed to Resolve Conflict",
       "To resolve a naming conflict with a hidden item, your file was renamed to: x (1)",
       {}},
      {44,
       {{"name", "d"}},
       "Move failed",
       "d cannot be moved. Collaborated folders cannot be moved to folders with a different owner.",
       {}},
      {45,
       {{"0", "a"}, {"1", "b"}},
       "Couldn't run Kiv AI for some items",
       "Some items couldn't be used by Kiv AI because they aren't synced or are no longer in your Kiv Drive "
       "folder: a, b",
       {}},
      {46,
       json::object(),
       "Get to your content faster",
       "",
       {"hide_unhide_feature_reminder_button_action_id", "Hide items"}},
      {47,
       {{"count", "4"}},
       "Unable to open folder",
       "4 additional folders could not be opened. Please try again.",
       {}},
      {48,
       json::object(),
       "Kiv Drive is running",
       "Kiv Drive runs in the background. You can access your files from the Kiv location in Finder. Click "
       "on "
       "the Kiv menu bar icon to access Search and more..",
       {}},
  };
  // Collected over a quiet time first (1 s, 10 s for hiding and unhiding).
  const std::vector<Shown> grouped = {
      {0, {{"count", "1"}, {"0", "a.txt"}}, "New problem item", "a.txt could not be updated.", {}},
      {16,
       {{"count", "2"}, {"0", "a.pages"}, {"1", "b.key"}},
       "Multiple Uploads Failed",
       "Package files are not supported. Convert them to single files.",
       {}},
      {17,
       {{"count", "1"}, {"0", "old.key"}},
       "Incompatible Mac Package",
       "old.key was created with an incompatible package format. Re-save it to resolve.",
       {}},
      {21,
       {{"count", "2"}, {"0", "a"}, {"1", "b"}},
       "Upload failed",
       "2 files exceed maximum upload size",
       {}},
      {38, {{"name", "f"}}, "Failed to Hide Item f", again, {}},
      {42, json::object(), "Failed to Unhide Item", again, {}},
  };
  std::set<int> covered;
  std::map<int, json> seen;
  const auto check = [&](const Shown& expected, const json& got) {
    SCOPED_TRACE("type " + std::to_string(expected.type));
    EXPECT_EQ(got.value("summary", ""), expected.title) << got;
    if (!expected.body.empty()) {
      EXPECT_EQ(got.value("body", ""), expected.body) << got;
    }
    std::vector<std::string> buttons{"default", ""};
    buttons.insert(buttons.end(), expected.buttons.begin(), expected.buttons.end());
    EXPECT_EQ(got.value("actions", json::array()), json(buttons)) << got;
    EXPECT_EQ(got.value("app_name", ""), "Kiv") << got;
    covered.insert(expected.type);
    seen[expected.type] = got;
  };
  for (const auto& shown : immediate) {
    ASSERT_EQ(control({"notify", std::to_string(shown.type), shown.data.dump()}).first, 0) << shown.type;
    check(shown, nextNotification(*server));
    if (shown.type == 15) {
      // Kept for the server while shown; the next notification of its identifier replaces it.
      const std::string image = seen[15]["hints"].value("image-path", "");
      ASSERT_EQ(image.rfind("file:///", 0), 0u) << seen[15];
      EXPECT_GT(fs::file_size(image.substr(7)), 0u);
    }
  }
  // The sound is a hint.
  EXPECT_EQ(seen[8]["hints"].value("sound-name", ""), "message-new-instant") << seen[8];
  EXPECT_TRUE(seen[1]["hints"].value("suppress-sound", false)) << seen[1];
  // The hide-and-unhide reminder's body is the feature's own text.
  EXPECT_NE(seen[46].value("body", "").find("Hide files and folders"), std::string::npos) << seen[46];

  for (const auto& shown : grouped) {
    ASSERT_EQ(control({"notify", std::to_string(shown.type), shown.data.dump()}).first, 0) << shown.type;
  }
  std::vector<json> arrived;
  for (std::size_t i = 0; i < grouped.size(); ++i) {
    arrived.push_back(nextNotification(*server, std::chrono::seconds(30)));
  }
  for (const auto& shown : grouped) {
    const auto it = std::find_if(arrived.begin(), arrived.end(), [&](const json& n) {
      return n.value("summary", "") == shown.title && n.value("body", "") == shown.body;
    });
    ASSERT_NE(it, arrived.end()) << shown.type << ": " << json(arrived);
    check(shown, *it);
  }
  // The upload failures at start-up are a pop-over below the status item, not a notification.
  ui("showNotification", R"({"notificationType": 35, "data": {"count": "1", "0": "a/x.txt"}})");
  EXPECT_TRUE(drawn("UploadErrorNotification")) << widgets;
  covered.insert(35);
  for (int type = 0; type <= 48; ++type) {
    EXPECT_TRUE(covered.count(type)) << type;
  }
  screenshot("notifications-after-all-types.png");

  // A click on the problem-items notification opens the problem items and removes it.
  const auto problems = std::find_if(arrived.begin(), arrived.end(), [](const json& n) {
    return n.value("summary", "") == "New problem item";
  });
  ASSERT_NE(problems, arrived.end());
  // The server leaves it shown (as a resident notification): the application removes it.
  server->writeLine(json{{"invoke", (*problems)["id"]}, {"action", "default"}, {"keep", true}}.dump());
  EXPECT_TRUE(kiv::test::waitUntil([&] { return logged("Clicked problem items notification"); }));
  EXPECT_TRUE(server->waitForFields({{"event", "close"}, {"id", (*problems)["id"]}})) << server->transcript();
  EXPECT_TRUE(drawn("ProblemItemsLegacyWindow")) << widgets;

  // The reminder's button opens the hide and unhide settings, counts it and removes the notification.
  // (Shown anew: notifications of the empty identifier replace one another, and its last one took
  // the reminder's place.)
  ASSERT_EQ(control({"notify", "46", "{}"}).first, 0);
  seen[46] = nextNotification(*server);
  server->writeLine(json{
      {"invoke", seen[46]["id"]},
      {"action", "hide_unhide_feature_reminder_button_action_id"},
      {"keep", true}}.dump());
  EXPECT_TRUE(kiv::test::waitUntil([&] { return logged("Clicked Hide items button"); }));
  EXPECT_TRUE(server->waitForFields({{"event", "close"}, {"id", seen[46]["id"]}})) << server->transcript();
  EXPECT_TRUE(metricSent("HIDE_UNHIDE_PREFERENCES_OPENED")) << metrics();
  EXPECT_NE(metrics().dump().find("opened_from_notification"), std::string::npos) << metrics();

  // A button the notification never had, and signals of the wrong shape, are dropped.
  ASSERT_EQ(control({"notify", "31", "{}"}).first, 0);
  seen[31] = nextNotification(*server);
  server->writeLine(json{{"invoke", seen[31]["id"]}, {"action", "rm -rf"}, {"keep", true}}.dump());
  server->writeLine(json{{"garbage", true}}.dump());
  // "Learn what's new" shows the onboarding and leaves the notification shown.
  server->writeLine(
      json{{"invoke", seen[31]["id"]}, {"action", "show_ftux_button_action_id"}, {"keep", true}}.dump());
  EXPECT_TRUE(kiv::test::waitUntil([&] { return logged("Clicked show ftux button"); }));
  EXPECT_FALSE(server->waitForFields({{"event", "close"}, {"id", seen[31]["id"]}}, std::chrono::seconds(1)));
  quit();
}

// Servers that are missing, refuse, answer garbage or never answer: each notification fails and is
// logged, and the application answers its driver all the while.
TEST_F(GuiDesktop, BadNotificationServersNeverHoldTheApplication) {
  ASSERT_TRUE(startDesktop()) << "Xvfb or dbus-daemon could not start (scripts/gui.sh installs them)";
  // No server at the start: permission is refused.
  ASSERT_TRUE(startDrawn());
  ui("engineReady");
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] { return logged("Authorization error: the notification server is absent or refuses"); }));
  const auto failures = [&] { return countLogged("Error adding notification"); };
  for (const std::string mode : {"absent", "refuse", "garbage", "slow"}) {
    SCOPED_TRACE(mode);
    std::unique_ptr<PeerProcess> server;
    if (mode != "absent") {
      server = startDesktopServer(mode);
    }
    const std::size_t before = failures();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(control({"notify", "8", R"({"name": "d"})"}).first, 0);
    // The main thread serves the driver while the call waits.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(driver->tree().contains("statusItems"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_TRUE(kiv::test::waitUntil([&] { return failures() == before + 1; })) << failures();
    if (mode == "slow") {
      // Given up after the call's time-out, not at once.
      EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2500));
    }
  }
  quit();
}

// Addresses, files and folders open in the applications of the desktop: the share page's web
// address in a new window, a file the sync application opens, the drive's folder revealed with and
// without a file manager, the help link; a launch that fails counts as failed; an address of another
// scheme never reaches the desktop; and the copied link is on the clipboard for another program.
TEST_F(GuiDesktop, AddressesFilesAndFoldersOpenInTheDesktopsApplications) {
  installApplications();
  ASSERT_TRUE(startDesktop()) << "Xvfb or dbus-daemon could not start (scripts/gui.sh installs them)";
  const fs::path drive = home.home() / "Library/CloudStorage/Kiv";
  fs::create_directories(drive / "Docs");
  std::ofstream(drive / "Docs/notes.txt") << "notes";
  std::ofstream(drive / "Docs/scan.pdf") << "%PDF-1.4";
  ASSERT_TRUE(startDrawn());
  ui("engineReady");
  ui("loginStatus", R"({"loginStatus": 0})");
  ui("onlineStatus", R"({"onlineStatus": 0})");
  ui("updateFeatureFlips", json{{"features", {{"kivRootPath", drive.string()}}}}.dump());

  // Open: the sync application opens a file of the drive; the text file's application gets it.
  ui("openLocalItem",
     json{{"sysPath", (drive / "Docs/notes.txt").string()}, {"openMetricArgs", json::object()}}.dump());
  EXPECT_TRUE(launchedWith("file://" + (drive / "Docs/notes.txt").string())) << json(launched());
  EXPECT_TRUE(metricSent("OPEN_IN_DRIVE_OPEN_SUCCESS")) << metrics();
  // A launch that fails is a failure, with its reason.
  ui("openLocalItem",
     json{{"sysPath", (drive / "Docs/scan.pdf").string()}, {"openMetricArgs", json::object()}}.dump());
  EXPECT_TRUE(metricSent("OPEN_IN_DRIVE_OPEN_FAILED")) << metrics();
  EXPECT_NE(metrics().dump().find("OS_HANDOFF_FAILED"), std::string::npos) << metrics();

  // Reveal: without a file manager on the bus the folder holding the drive opens.
  ASSERT_TRUE(press("StatusItem"));
  ASSERT_TRUE(drawn("rootFolderButton")) << widgets;
  ASSERT_TRUE(press("rootFolderButton"));
  EXPECT_TRUE(launchedWith("file://" + drive.parent_path().string())) << json(launched());
  // With one, it shows the drive's folder itself.
  auto desktop = startDesktopServer("normal", true);
  ASSERT_TRUE(press("rootFolderButton"));
  const auto shown = desktop->waitForFields({{"event", "show"}});
  ASSERT_TRUE(shown) << desktop->transcript();
  EXPECT_EQ((*shown)["method"], "ShowItems");
  EXPECT_EQ((*shown)["uris"], json({"file://" + drive.string()}));

  // The help link of the gear menu.
  ASSERT_TRUE(press("GearButton"));
  ASSERT_TRUE(drawn("GearMenuItemHelp")) << widgets;
  ASSERT_TRUE(driver->click("GearMenuItemHelpCenter"));
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    for (const auto& arg : launched()) {
      if (arg.rfind("https://support.", 0) == 0 &&
          arg.find("/hc/articles/360043697494") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << json(launched());

  // View on the web, from the share page: a new window opens in the browser; another scheme does not.
  auto [status, id] = control({"share", "12345", "file", "copy", "token-1", "3600"});
  ASSERT_EQ(status, 0) << id;
  std::uint64_t view = 0;
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    const json tree = driver->tree();
    for (const auto& window : tree["windows"]) {
      if (window.value("identifier", "") == "ShareWindow") {
        view = std::stoull(window["content"]["children"][0]["props"]["webView"].get<std::string>());
      }
    }
    return view != 0;
  }));
  for (const char* url : {"file:///etc/passwd", "https://www.kiv.com/file/12345"}) {
    driver->web({{"action", "navigate"}, {"number", view}, {"url", url}, {"target", "new"}});
  }
  EXPECT_TRUE(launchedWith("https://www.kiv.com/file/12345")) << json(launched());
  for (const auto& arg : launched()) {
    EXPECT_EQ(arg.find("passwd"), std::string::npos) << arg;
  }
  // A mail address whose application cannot start: the sync application hears that it failed.
  driver->web({{"action", "navigate"}, {"number", view}, {"url", "mailto:help@kiv.test"}, {"target", "new"}});
  json failure;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    const json calls = control({"dump"}).second["ui"]["calls"];
    for (const auto& call : calls) {
      if (call.value("method", "") == "handleOpeningUrlFailure") {
        failure = call["args"];
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(failure.value("exceptionMessage", ""), "Open method returned false") << failure;

  // Copy link: another program pastes it from the clipboard.
  const std::string link = "https://links.kiv.app/s/abc";
  const json copied =
      driver->web({{"action", "message"}, {"number", view}, {"name", "copyToClipboard"}, {"body", link}});
  EXPECT_TRUE(copied.value("ok", false)) << copied;
  std::string pasted;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    // The pasted text and a line's end, so that it is read as one line.
    PeerProcess paste("/bin/sh", {"-c", "xclip -o -selection clipboard; echo"});
    paste.closeStdin();
    const auto line = paste.waitFor([](const json&) { return true; }, std::chrono::seconds(5));
    paste.wait();
    pasted = line ? line->value("text", "") : "";
    return pasted == link;
  })) << pasted;
  quit();
}

// An assistive technology finds the search window's buttons by their names and hears how many
// results a search found.
TEST_F(GuiDesktop, AnAtSpiClientFindsTheSearchButtonsAndHearsTheResultsCount) {
  {
    cloud::CloudIndex index;
    index.put({.path = "Reports", .folder = true});
    for (int i = 0; i < 3; ++i) {
      index.put({.path = "Reports/report" + std::to_string(i) + ".txt", .size = 1024});
    }
    fs::create_directories(base);
    index.save(base / "cloud.index.json");
  }
  accessibility = true;
  ASSERT_TRUE(startDrawn()) << "Xvfb or dbus-daemon could not start (scripts/gui.sh installs them)";
  ASSERT_TRUE(searchWindowOpened()) << widgets;
  PeerProcess client("/usr/bin/python3",
                     {(kScripts / "atspiclient.py").string(), "--app", "Kiv_UI", "--button", "Settings",
                      "--button", "Transfers", "--button", "Open Folder"});
  ASSERT_TRUE(client.waitForFields({{"event", "ready"}})) << client.transcript();
  const auto found = client.waitForFields({{"event", "buttons"}}, std::chrono::seconds(40));
  ASSERT_TRUE(found) << client.transcript();
  EXPECT_EQ((*found)["found"]["Transfers"], "push button") << *found;
  EXPECT_TRUE(driver->type("SearchTextField", "report"));
  const auto heard = client.waitForFields(
      {{"event", "announcement"}, {"text", "4 search results were found."}}, std::chrono::seconds(30));
  EXPECT_TRUE(heard) << client.transcript() << driver->tree()["announcements"];
  client.closeStdin();
  quit();
}

// An assistive technology reads the transfers' pies as progress bars with their values.
TEST_F(GuiDesktop, AnAtSpiClientReadsTheTransfersProgress) {
  fs::create_directories(base);
  std::ofstream(base / "ui-transfers.json") << R"({
      "uploads": [{"name": "slides.key", "size": 1000000, "bytesCompleted": 700000, "syncEventSeqNo": 1}],
      "downloads": [{"name": "video.mp4", "size": 5000000, "bytesCompleted": 1000000, "syncEventSeqNo": 2}],
      "upload": {"fileTotal": 1, "fileCompleted": 0, "byteTotal": 1000000, "byteCompleted": 700000},
      "download": {"fileTotal": 1, "fileCompleted": 0, "byteTotal": 5000000, "byteCompleted": 1000000}})";
  accessibility = true;
  ASSERT_TRUE(startDrawn()) << "Xvfb or dbus-daemon could not start (scripts/gui.sh installs them)";
  ASSERT_TRUE(searchWindowOpened()) << widgets;
  ASSERT_TRUE(drawn("transfersButton")) << widgets;
  ASSERT_TRUE(press("transfersButton"));
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    drawn("TransfersWindow");
    return widgets.dump().find("video.mp4") != std::string::npos;
  })) << widgets;
  PeerProcess client("/usr/bin/python3",
                     {(kScripts / "atspiclient.py").string(), "--app", "Kiv_UI", "--progress", "2"});
  ASSERT_TRUE(client.waitForFields({{"event", "ready"}})) << client.transcript();
  const auto read = client.waitForFields({{"event", "progress"}}, std::chrono::seconds(40));
  ASSERT_TRUE(read) << client.transcript();
  EXPECT_EQ((*read)["values"], json({{20.0, 0.0, 100.0}, {70.0, 0.0, 100.0}})) << *read;
  client.closeStdin();
  quit();
}

// And a folder partly hidden, drawn checked, as partly checked.
TEST_F(GuiDesktop, AnAtSpiClientReadsAMixedBoxAsPartlyChecked) {
  std::string documents, notes;
  {
    cloud::CloudIndex index;
    documents = index.put({.path = "Documents", .folder = true}).kivId;
    index.put({.path = "Documents/report.pdf"});
    notes = index.put({.path = "Documents/notes.txt", .hiddenState = 2}).kivId;
    fs::create_directories(base);
    index.save(base / "cloud.index.json");
  }
  accessibility = true;
  ASSERT_TRUE(startDrawn()) << "Xvfb or dbus-daemon could not start (scripts/gui.sh installs them)";
  ASSERT_TRUE(openFromPreferences(R"({"hideUnhideEnabled": true})", "PreferencesWindowHideUnhideButton"))
      << widgets;
  ASSERT_TRUE(drawn("HideUnhideItemDropdownButton_" + documents)) << widgets;
  ASSERT_TRUE(press("HideUnhideItemDropdownButton_" + documents));
  ASSERT_TRUE(drawn("HideUnhideCheckbox_" + notes)) << widgets;
  EXPECT_TRUE(findWidget(widgets, "HideUnhideCheckbox_" + documents).value("active", false)) << widgets;
  PeerProcess client("/usr/bin/python3",
                     {(kScripts / "atspiclient.py").string(), "--app", "Kiv_UI", "--checkboxes", "4"});
  ASSERT_TRUE(client.waitForFields({{"event", "ready"}})) << client.transcript();
  const auto read = client.waitForFields({{"event", "checkboxes"}}, std::chrono::seconds(40));
  ASSERT_TRUE(read) << client.transcript();
  // [checked, partly checked] of the boxes in the order shown: "Select All" and the folder partly
  // checked (not checked), then the folder's hidden file and its shown one.
  EXPECT_EQ((*read)["states"], json({{false, true}, {false, true}, {false, false}, {true, false}})) << *read;
  client.closeStdin();
  quit();
}

}  // namespace
}  // namespace kiv::peers
