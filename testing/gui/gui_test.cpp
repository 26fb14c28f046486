// Kiv_UI drawn with gtk under Xvfb beside kiv-syncpeer, each a process: the status item with its
// gear menu open, an upload-error pop-over, the About window, the search and transfers windows, the
// onboarding windows, the hide and unhide tree and, where Kiv_UI draws its web views with WebKit,
// the sign-in windows on a loopback sign-in server are checked by their widgets' names and kept as
// screenshots for a person in <build>/gui-artifacts/.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/ui/headless/driver.h"
#include "testing/fixtures/testca.h"
#include "testing/fixtures/tlsserver.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/cloudmodel.h"
#include "testing/syncpeer/uipeertestsupport.h"
#include "testing/thriftjson/peerprocess.h"

extern char** environ;

namespace kiv::peers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using thriftjson::PeerProcess;

// Whether Kiv_UI's web views show real pages (WebKitGTK) or the headless fakes' places.
#ifdef KIV_GUI_HAVE_WEBKIT
constexpr bool kRealPages = true;
#else
constexpr bool kRealPages = false;
#endif
constexpr char kNoRealPages[] =
    "Kiv_UI was built without WebKitGTK, so its sign-in window shows no real page; "
    "KIV_GUI_WEBKIT=1 scripts/gui.sh builds it with";

// An X server of its own in memory, on the first free display; ended with the test.
class Xvfb {
 public:
  Xvfb() {
    int ready[2];
    if (::pipe(ready) != 0) {
      return;
    }
    const std::string fd = std::to_string(ready[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd",  fd,          "-screen",
                                  "0",    "1280x800x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    const int started = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (started != 0) {
      pid_ = -1;
      ::close(ready[0]);
      return;
    }
    // The server writes its display number once it accepts clients.
    std::string number;
    pollfd p{ready[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 200) <= 0) {
        continue;
      }
      char c[16];
      const ssize_t n = ::read(ready[0], c, sizeof c);
      if (n <= 0) {
        break;
      }
      number.append(c, static_cast<std::size_t>(n));
    }
    ::close(ready[0]);
    if (number.find('\n') != std::string::npos) {
      display_ = ":" + number.substr(0, number.find('\n'));
    }
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<n>", or empty when the server could not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The first widget named `name` in the gtk widget trees, or null.
json findWidget(const json& widgets, const std::string& name) {
  for (const auto& widget : widgets) {
    if (widget.value("name", "") == name) {
      return widget;
    }
    if (widget.contains("children")) {
      if (json found = findWidget(widget["children"], name); !found.is_null()) {
        return found;
      }
    }
  }
  return json();
}

struct GuiTest : ::testing::Test {
  kiv::test::ScopedHome home;
  fs::path base = home.home() / "peer";
  fs::path artifacts = kiv::test::buildDirectory() / "gui-artifacts";

  std::unique_ptr<PeerProcess> start() {
    return std::make_unique<PeerProcess>(
        kiv::test::builtProgram("kiv-syncpeer"),
        std::vector<std::string>{"cloud", "--product", "Kiv", "--cloud", base.string(), "--ui",
                                 kiv::test::builtProgram("Kiv_UI").string()});
  }

  std::pair<int, json> control(const std::vector<std::string>& operands) {
    std::vector<std::string> args{"ctl", "--cloud", base.string()};
    args.insert(args.end(), operands.begin(), operands.end());
    PeerProcess ctl(kiv::test::builtProgram("kiv-syncpeer"), args);
    ctl.closeStdin();
    std::string out;
    while (auto line = ctl.waitFor([](const json&) { return true; })) {
      out += (line->contains("text") ? (*line)["text"].get<std::string>() : line->dump()) + "\n";
    }
    const int status = ctl.wait().value_or(-1);
    return {status, json::parse(out, nullptr, false)};
  }

  bool logged(const std::string& text) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home.home() / "Library/Logs/Kiv/Kiv", ec)) {
      std::ifstream in(entry.path());
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (content.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Starts Xvfb, then kiv-syncpeer with Kiv_UI drawn with gtk, and connects the driver; false when
  // Xvfb cannot start.
  bool startDrawn() {
    xvfb = std::make_unique<Xvfb>();
    if (xvfb->display().empty()) {
      return false;
    }
    fs::create_directories(bundle / "Contents");
    kp::writePlistAtomic(bundle / "Contents/Info.plist",
                         {{"CFBundleShortVersionString", kp::Value("1.2.0")},
                          {"CFBundleIdentifier", kp::Value("com.kiv.desktop.ui.gui")},
                          {"NSHumanReadableCopyright", kp::Value("(c) Kiv")}});
    const fs::path suite = home.home() / "Library/Preferences/com.kiv.desktop.plist";
    fs::create_directories(suite.parent_path());
    kp::writePlistAtomic(suite, {{"preferences/display_user_name", kp::Value("Alice Example")},
                                 {"preferences/login_name", kp::Value("alice@example.test")}});
    fs::create_directories(artifacts);
    const fs::path driverFolder = home.platformRoot() / "driver";
    fs::create_directories(driverFolder);
    const std::string driverSocket = (driverFolder / "ui").string();
    env.push_back(std::make_unique<kiv::test::ScopedEnv>("KIV_MAIN_BUNDLE", bundle.path().string()));
    env.push_back(std::make_unique<kiv::test::ScopedEnv>("KIV_UI_DRIVER", driverSocket));
    env.push_back(std::make_unique<kiv::test::ScopedEnv>("DISPLAY", xvfb->display()));
    env.push_back(std::make_unique<kiv::test::ScopedEnv>("KIV_UI_BACKEND", "gtk"));
    // The toolkit's settings from the test's HOME only.
    env.push_back(
        std::make_unique<kiv::test::ScopedEnv>("XDG_CONFIG_HOME", (home.home() / ".config").string()));
    // No session bus in the test: the toolkit's accessibility bridge stays off.
    env.push_back(std::make_unique<kiv::test::ScopedEnv>("NO_AT_BRIDGE", "1"));
    peer = start();
    EXPECT_TRUE(kiv::test::waitUntil([&] { return logged("Started watching Engine process"); }))
        << peer->transcript();
    driver = std::make_unique<kiv::platform::ui::uitest::Driver>(driverSocket);
    return true;
  }

  void ui(const std::string& method, const std::string& args = "{}") {
    EXPECT_EQ(control({"ui", method, args}).first, 0) << method;
  }

  // startDrawn() with the built application's onboarding media in the test's bundle, signed in
  // and online.
  bool startDrawnForOnboarding() {
    fs::create_directories(bundle.path() / "Contents/Resources");
    fs::copy(kiv::test::buildDirectory() / "ui/Contents/Resources/ftux_resources",
             bundle.path() / "Contents/Resources/ftux_resources", fs::copy_options::recursive);
    if (!startDrawn()) {
      return false;
    }
    ui("engineReady");
    ui("loginStatus", R"({"loginStatus": 0})");
    ui("onlineStatus", R"({"onlineStatus": 0})");
    return true;
  }

  // Waits until the named widget is drawn on the screen (mapped), or, with `shown` false, is not;
  // `widgets` keeps the trees last seen.
  bool drawn(const std::string& name, bool shown = true) {
    return kiv::test::waitUntil([&] {
      widgets = driver->call("widgets").value("windows", json::array());
      const json widget = findWidget(widgets, name);
      return shown ? !widget.is_null() && widget.value("mapped", false)
                   : widget.is_null() || !widget.value("mapped", false);
    });
  }

  bool press(const std::string& name) { return driver->call("press", {{"name", name}}).value("ok", false); }

  // Signed in and online with the features given, the preferences shown and one of their buttons
  // pressed on the screen; false when the button is not drawn or cannot be pressed.
  bool openFromPreferences(const std::string& features, const std::string& button) {
    ui("engineReady");
    ui("loginStatus", R"({"loginStatus": 0})");
    ui("onlineStatus", R"({"onlineStatus": 0})");
    ui("updateFeatureFlips", R"({"features": )" + features + "}");
    ui("showPreferences");
    return drawn(button) && press(button);
  }

  void screenshot(const std::string& name) {
    const fs::path path = artifacts / name;
    const json reply = driver->call("screenshot", {{"path", path.string()}});
    EXPECT_TRUE(reply.value("ok", false)) << reply;
    EXPECT_GT(fs::file_size(path), 0u) << path;
  }

  void quit() {
    EXPECT_EQ(control({"quit"}).first, 0);
    EXPECT_EQ(peer->wait(), 0);
  }

  // A loopback sign-in server whose certificate only the test's TLS anchors file vouches for.
  std::unique_ptr<kiv::test::TlsServer> signInServer(kiv::test::TlsServer::Options options) {
    static const auto root = kiv::test::makeCertificate(
        {.commonName = "Kiv Test Sign-in Root", .isCa = true, .keyIndex = 0}, nullptr);
    options.certificate = kiv::test::makeLoopbackServerCertificate(root);
    fs::create_directories(kp::sysPath("/etc/kiv"));
    std::ofstream(kp::sysPath("/etc/kiv/tls-anchors.pem")) << kiv::test::derToPem(root.der);
    auto server = std::make_unique<kiv::test::TlsServer>(
        home.home() / ("signin-" + std::to_string(servers++)), options);
    EXPECT_TRUE(server->started()) << server->error();
    return server;
  }

  // Sends the LOGIN prompt; its request id.
  int login(const json& data) {
    auto [status, id] = control({"prompt", "0", data.dump()});
    EXPECT_EQ(status, 0) << id;
    return id.is_number_integer() ? id.get<int>() : -1;
  }

  json promptResponses() { return control({"dump"}).second["ui"]["promptResponses"]; }

  json alert(const std::string& identifier) { return alertWhenShown(*driver, identifier); }

  int servers = 0;

  std::unique_ptr<Xvfb> xvfb;
  kiv::test::TempDir bundle;
  std::vector<std::unique_ptr<kiv::test::ScopedEnv>> env;
  std::unique_ptr<PeerProcess> peer;
  std::unique_ptr<kiv::platform::ui::uitest::Driver> driver;
  json widgets;
};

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
    fs::create_directories(base);
    index.save(base / "cloud.index.json");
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
  EXPECT_TRUE(driver->select("SearchResultsListTable", 1));
  EXPECT_TRUE(drawn("PreviewView")) << widgets;
  screenshot("search-results-preview.png");

  // The search window's transfers button, pressed on the screen, opens the transfers window.
  ASSERT_TRUE(press("transfersButton"));
  ASSERT_TRUE(drawn("TransfersWindow")) << widgets;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    drawn("TransfersWindow");
    const std::string all = widgets.dump();
    return all.find("Uploads (4 of 10 complete)") != std::string::npos &&
           all.find("video.mp4") != std::string::npos;
  })) << widgets;
  screenshot("transfers-window.png");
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
  EXPECT_TRUE(findWidget(widgets, "HideUnhideCheckbox_" + documents).value("inconsistent", false)) << widgets;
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
  screenshot("wizard-page-1.png");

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

// The LOGIN prompt's sign-in window on the service's error: the error view with its retry button,
// which loads the sign-in page again.
TEST_F(GuiTest, TheSignInErrorViewIsDrawn) {
  // With real pages the retry loads the loopback server's, which stays shown.
  const auto server = kRealPages ? signInServer({.signIn = kiv::test::TlsServer::SignIn{}}) : nullptr;
  ASSERT_TRUE(startDrawn()) << "Xvfb could not start (scripts/gui.sh installs it)";
  ui("engineReady");
  login({{"url", server ? server->url() : "https://127.0.0.1:8443"}, {"error", "access_denied"}});
  ASSERT_TRUE(drawn("LoginWindow")) << widgets;
  ASSERT_TRUE(drawn("LoginRetryButton")) << widgets;
  EXPECT_NE(findWidget(widgets, "LoginErrorText").value("text", "").find("access_denied"), std::string::npos)
      << widgets;
  screenshot("sign-in-error-view.png");
  ASSERT_TRUE(press("LoginRetryButton"));
  EXPECT_TRUE(drawn("LoginRetryButton", false)) << widgets;
  EXPECT_TRUE(drawn("LoginWebView")) << widgets;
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

// The LOGIN prompt's sign-in window on a real page of a loopback sign-in server over https: the
// page with its form, the automatic sign-in that hands the code on once and closes the window, and
// the service's error redirect, which shows the error view; its retry loads the page again.
TEST_F(GuiTest, TheRealSignInPageSignsInByItselfOrShowsTheServicesError) {
  if (!kRealPages) {
    GTEST_SKIP() << kNoRealPages;
  }
  const std::string user = "alice+kiv@example.test";
  const std::string password = R"(s3cr"t\pw)";
  const auto server =
      signInServer({.signIn = kiv::test::TlsServer::SignIn{user, password, "C0DE-4711", std::nullopt}});
  ASSERT_TRUE(server->started());
  ASSERT_TRUE(startDrawn()) << "Xvfb could not start (scripts/gui.sh installs it)";
  ui("engineReady");
  const auto requests = [&] {
    int n = 0;
    for (const auto& e : server->events()) {
      n += e.value("event", "") == "request" && e.value("path", "") == "/api/oauth2/authorize" ? 1 : 0;
    }
    return n;
  };

  // A server that never answers: the load gives up after "LoginWebTimeout" seconds, on the error
  // view.
  const auto defaults = kp::UserDefaults::suite("com.kiv.desktop.ui.gui");
  ASSERT_TRUE(defaults);
  defaults->set("LoginWebTimeout", kp::Value(std::int64_t{1}));
  const kiv::test::SilentServer silent;
  const int silenced = login({{"url", "https://127.0.0.1:" + std::to_string(silent.port())}});
  ASSERT_TRUE(drawn("LoginRetryButton")) << widgets;
  EXPECT_NE(findWidget(widgets, "LoginErrorText").value("text", "").find("timed out"), std::string::npos)
      << widgets;
  defaults->remove("LoginWebTimeout");
  EXPECT_EQ(control({"close-prompt", "0", std::to_string(silenced)}).first, 0);
  ASSERT_TRUE(drawn("LoginWindow", false)) << widgets;

  // Without the test's anchors the server's certificate is refused, and the error view says so;
  // with them, the retry shows the page.
  const std::string anchors = kp::sysPath("/etc/kiv/tls-anchors.pem");
  fs::rename(anchors, anchors + ".aside");
  const int shown = login({{"url", server->url()}, {"username", user}});
  ASSERT_TRUE(drawn("LoginRetryButton")) << widgets;
  EXPECT_NE(findWidget(widgets, "LoginErrorText").value("text", "").find("certificate"), std::string::npos)
      << widgets;
  EXPECT_EQ(requests(), 0) << "nothing is asked of a server that is not trusted";
  fs::rename(anchors + ".aside", anchors);
  ASSERT_TRUE(press("LoginRetryButton"));

  // A user name alone: the page shows with the name filled in, and nothing is submitted.
  const auto authorize = server->waitForEvent([](const json& e) {
    return e.value("event", "") == "request" && e.value("path", "") == "/api/oauth2/authorize";
  });
  ASSERT_TRUE(authorize);
  const json query = (*authorize)["query"];
  EXPECT_EQ(query.value("redirect_uri", ""), server->url("/static/sync_redirect.html"));
  EXPECT_EQ(query.value("kiv_login", ""), user);
  EXPECT_EQ(query.value("state", "").size(), 36u);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return logged("Did finish navigation"); }));
  ASSERT_TRUE(drawn("LoginWebView")) << widgets;
  screenshot("sign-in-page.png");
  EXPECT_EQ(control({"close-prompt", "0", std::to_string(shown)}).first, 0);
  ASSERT_TRUE(drawn("LoginWindow", false)) << widgets;

  // With the password too, the page is filled and sent by itself: one answer with the code, and
  // the window closes while the application stays.
  const int id = login({{"url", server->url()}, {"username", user}, {"password", password}});
  const auto signedIn = server->waitForEvent([](const json& e) { return e.value("event", "") == "signIn"; });
  ASSERT_TRUE(signedIn);
  EXPECT_EQ((*signedIn).value("user", ""), user);
  EXPECT_EQ((*signedIn).value("passwordLength", 0), static_cast<int>(password.size()));
  EXPECT_TRUE((*signedIn).value("accepted", false)) << *signedIn;
  ASSERT_TRUE(server->waitForEvent(
      [](const json& e) { return e.value("path", "") == "/static/sync_redirect.html"; }));
  ASSERT_TRUE(drawn("LoginWindow", false)) << widgets;
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !promptResponses().empty(); }));
  const json responses = promptResponses();
  ASSERT_EQ(responses.size(), 1u) << responses;
  EXPECT_EQ(responses[0]["requestId"], id);
  EXPECT_EQ(responses[0]["response"]["clickedButtonName"], "C0DE-4711");

  // A wrong password: the service's "error=" redirect shows the error view, and its retry loads
  // the page again (where the second and last injection sends the same wrong password).
  const int before = requests();
  login({{"url", server->url()}, {"username", user}, {"password", "wrong"}});
  ASSERT_TRUE(drawn("LoginRetryButton")) << widgets;
  EXPECT_NE(findWidget(widgets, "LoginErrorText").value("text", "").find("access_denied"), std::string::npos)
      << widgets;
  EXPECT_EQ(requests(), before + 1);
  screenshot("sign-in-error-page.png");
  ASSERT_TRUE(press("LoginRetryButton"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return requests() == before + 2; }));
  EXPECT_EQ(promptResponses().size(), 1u);
  EXPECT_FALSE(logged(password)) << "the password never reaches a log";
  EXPECT_FALSE(logged("C0DE-4711")) << "nor the code";
  quit();
}

// A real page behind basic authentication asks with the credential sheet, and a server that wants
// a client certificate gets one chosen from the keychain's identities of the issuer it names.
TEST_F(GuiTest, RealPagesChallengesReachTheCredentialSheetAndTheCertificateChooser) {
  if (!kRealPages) {
    GTEST_SKIP() << kNoRealPages;
  }
  const auto guarded = signInServer(
      {.signIn = kiv::test::TlsServer::SignIn{"u", "p", "C", std::make_pair("proxy-user", "proxy-pw")}});
  const auto clientCa =
      kiv::test::makeCertificate({.commonName = "Corporate Client CA", .isCa = true, .keyIndex = 3}, nullptr);
  const auto alice = kiv::test::makeCertificate({.commonName = "alice", .keyIndex = 2}, &clientCa);
  kiv::test::writeKeychainIdentity(home.home() / "Library/Keychains/kiv", "alice", alice);
  const auto certified = signInServer({.signIn = kiv::test::TlsServer::SignIn{"u", "p", "C", std::nullopt},
                                       .clientCertificateAuthority = clientCa});
  ASSERT_TRUE(guarded->started() && certified->started());
  ASSERT_TRUE(startDrawn()) << "Xvfb could not start (scripts/gui.sh installs it)";
  ui("engineReady");

  login({{"url", guarded->url()}});
  json sheet = alert("LoginCredentialsSheet");
  ASSERT_FALSE(sheet.is_null()) << driver->tree();
  EXPECT_EQ(sheet["messageText"], "Log in to 127.0.0.1:" + std::to_string(guarded->port()));
  EXPECT_EQ(sheet["informativeText"], "Your login information will be sent securely.");
  ASSERT_TRUE(drawn("LoginCredentialsUsername")) << widgets;
  ASSERT_TRUE(driver->type("LoginCredentialsUsername", "proxy-user"));
  ASSERT_TRUE(driver->type("LoginCredentialsPassword", "proxy-pw"));
  screenshot("sign-in-credential-sheet.png");
  ASSERT_TRUE(driver->answerAlert(0));
  const auto passed =
      guarded->waitForEvent([](const json& e) { return e.value("event", "") == "basicAuth"; });
  ASSERT_TRUE(passed);
  EXPECT_EQ((*passed).value("user", ""), "proxy-user");
  EXPECT_TRUE((*passed).value("accepted", false));
  ASSERT_TRUE(guarded->waitForEvent([](const json& e) {
    return e.value("event", "") == "request" && e.value("path", "") == "/api/oauth2/authorize";
  }));

  login({{"url", certified->clientCertificateUrl()}});
  json chooser = alert("CertificateChooser");
  ASSERT_FALSE(chooser.is_null()) << driver->tree();
  ASSERT_EQ(chooser["choices"]["rows"].size(), 1u) << chooser;
  EXPECT_EQ(chooser["choices"]["rows"][0].get<std::string>().rfind("alice-", 0), 0u) << chooser;
  screenshot("sign-in-certificate-chooser.png");
  ASSERT_TRUE(driver->answerAlert(0));
  const auto presented =
      certified->waitForEvent([](const json& e) { return e.value("event", "") == "clientCertificate"; });
  ASSERT_TRUE(presented);
  EXPECT_EQ((*presented).value("commonName", ""), "alice");
  EXPECT_TRUE(certified->waitForEvent([](const json& e) {
    return e.value("event", "") == "request" && e.value("path", "") == "/api/oauth2/authorize";
  }));
  EXPECT_FALSE(logged("proxy-pw"));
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
  quit();
}

}  // namespace
}  // namespace kiv::peers
