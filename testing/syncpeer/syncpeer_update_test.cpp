// Updates and the older product's removal with the real programs: kiv-syncpeer, the signed Kiv_UI
// it starts, and Kiv_Autoupdater as root with its service, each a process under a temporary root.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/distnotify/distnotify.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/launchd/launchdtestsupport.h"
#include "platform/launchd/usertools.h"
#include "platform/net/nettestsupport.h"
#include "platform/security/codesigntestsupport.h"
#include "platform/security/keychain.h"
#include "platform/security/trust.h"
#include "platform/ui/core/workspace.h"
#include "shared/mac/kivprograms.h"
#include "shared/mac/kqaupreferences.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/uipeertestsupport.h"
#include "testing/syncpeer/uisession.h"

extern char** environ;

namespace kiv::peers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct UpdatePeer : UiPeer {
  UpdatePeer() {
    kiv::test::installAnchors(chain(), kp::sysPath(kp::security::kAnchorsFolder));
    fs::create_directories(kp::sysPath("/etc/kiv"));
    std::ofstream(kp::sysPath("/etc/kiv/volumes.json")) << R"({"volumes": [], "serialNumber": "C02TEST"})";
    std::ofstream(kp::sysPath("/etc/kiv/network")) << "offline\n";
    // The console user is the one running the tests, at home in the test's home.
    fs::create_directories(kp::sysPath("/var/run"));
    const std::string self = ::geteuid() == 0 ? "root" : std::to_string(::geteuid());
    std::ofstream(kp::sysPath("/var/run/kiv-console-user")) << self << "\n";
    std::ofstream(kp::sysPath("/etc/kiv/homes")) << self << ":" << home.home().string() << "\n";
  }
  ~UpdatePeer() override {
    stopDaemon();
    if (main_ > 0) {
      ::kill(main_, SIGKILL);
      ::waitpid(main_, nullptr, 0);
    }
  }
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the auto-updater runs as root";
    }
  }
  // A failed test shows the end of each program's log.
  void TearDown() override {
    if (!HasFailure()) {
      return;
    }
    std::error_code ec;
    std::vector<fs::path> logs{daemonLogPath()};
    for (const auto& entry : fs::directory_iterator(home.home() / "Library/Logs/Kiv/Kiv", ec)) {
      logs.push_back(entry.path());
    }
    for (const auto& path : logs) {
      const std::string text = kiv::test::readFile(path);
      ADD_FAILURE() << path.filename() << " ends:\n"
                    << text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
    }
  }

  static const kiv::test::TestChain& chain() {
    static const auto made = kiv::test::makeCodeSigningChain();
    return made;
  }

  // Kiv_UI of the version inside the installed application, signed as the maker's; its program.
  fs::path signedUI(const std::string& version) {
    const fs::path bundle = kp::sysPath(kKivInstalledApplicationPath) / kKivUIEmbeddedBundlePath;
    fs::create_directories(bundle / "Contents/MacOS");
    kp::writePlistAtomic(bundle / "Contents/Info.plist",
                         {{"CFBundleIdentifier", kp::Value(kKivUIBundleIdentifier)},
                          {"CFBundleExecutable", "Kiv_UI"},
                          {"CFBundleShortVersionString", kp::Value(version)},
                          {"CFBundleVersion", kp::Value(version + ".1")}});
    const fs::path built = kiv::test::builtProgram("Kiv_UI");
    const fs::path program = bundle / "Contents/MacOS/Kiv_UI";
    std::error_code ec;
    fs::create_hard_link(built, program, ec);  // the program is large: a copy only across volumes
    if (ec) {
      kiv::test::copyProgram(built, program);
    }
    fs::create_directory_symlink(built.parent_path() / "Contents/Resources", bundle / "Contents/Resources",
                                 ec);
    kiv::test::signProgram(bundle, kKivUIBundleIdentifier, chain());
    return program;
  }
  std::shared_ptr<kp::UserDefaults> uiDefaults() { return kp::UserDefaults::suite(kKivUIBundleIdentifier); }

  // The daemon as root, with its own bundle and the waits scaled down.
  void startDaemon(const std::string& timeScale = "0.01") {
    fs::create_directories(daemonBundle_.path() / "Contents");
    kp::writePlistAtomic(daemonBundle_.path() / "Contents/Info.plist",
                         {{"CFBundleIdentifier", "com.kiv.desktop.autoupdater"},
                          {"CFBundleVersion", "2.9.0"},
                          {"CFBundleShortVersionString", "2.9.0"}});
    std::vector<std::string> env{"KIV_MAIN_BUNDLE=" + daemonBundle_.path().string(),
                                 "KIV_AU_TIME_SCALE=" + timeScale};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("KIV_MAIN_BUNDLE=", 0) != 0) {
        env.emplace_back(*e);
      }
    }
    std::vector<char*> envp;
    for (auto& e : env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = kiv::test::builtProgram("Kiv_Autoupdater").string();
    char* argv[] = {program.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&daemon_, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    ASSERT_TRUE(daemonLogged("AUXPCListener - listening on com.kiv.desktop.autoupdater.xpc"));
  }
  void stopDaemon() {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
      daemon_ = -1;
    }
  }
  static fs::path daemonLogPath() { return kp::sysPath("/Library/Logs/Kiv/Kiv/Kiv_Autoupdater.log"); }
  bool daemonLogged(const std::string& text) {
    return kiv::test::waitUntil(
        [&] { return kiv::test::readFile(daemonLogPath()).find(text) != std::string::npos; });
  }
  void session(const json& scenario) {
    const fs::path file = cloud::UiSession::scenarioFile(base);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << scenario.dump();
  }
  // The pid the stand-in started Kiv_UI with.
  static pid_t uiPid(thriftjson::PeerProcess& peer) {
    const auto started = peer.waitForFields({{"event", "ui"}});
    return started ? (*started)["pid"].get<pid_t>() : -1;
  }

  // The update server: a manifest naming 2.10.0 and its signed package, which installs a marker
  // file into the installed application; the daemon checks at once.
  void serveUpdate() {
    std::ofstream(kp::sysPath("/etc/kiv/network")) << "online\n";
    ::chmod(kp::sysPath("/").c_str(), 0755);
    kiv::test::installInstallerStandIn();
    const auto packageChain = kiv::test::makeTestChain();
    kiv::test::installAnchors(packageChain, kp::sysPath(kp::security::kAnchorsFolder) / "packages");
    kiv::test::TestPackage package;
    package.payload = {{"Applications/Kiv.app/Contents/Resources/installed-2.10.0", "2.10.0"}};
    package.signer = &packageChain;
    kiv::test::writeTestPackage(package, packages_.path() / "Kiv-2.10.0.pkg");
    server_.route("/Kiv-2.10.0.pkg", {.file = packages_.path() / "Kiv-2.10.0.pkg"});
    server_.route("/Autoupdate8.json",
                  {.body = R"({"mac": {"prod": {"version": "2.10.0", "download-url": ")" +
                           server_.url("/Kiv-2.10.0.pkg") + R"("}}})"});
    auto defaults = kp::UserDefaults::rootSuite("com.kiv.desktop.autoupdater");
    defaults->set("AutoUpdateOverrideURL", kp::Value(server_.url("/Autoupdate8.json")));
    defaults->set("AutoUpdateTrack", kp::Value("Prod"));
    defaults->set("InitialPollDelay", kp::Value(0));
  }
  // The main application's stand-in inside the installed application, a program that waits until
  // it is ended: the updater waits for it to quit before it installs.
  void startMainApplication() {
    const fs::path app = kp::sysPath(kKivInstalledApplicationPath);
    fs::create_directories(app / "Contents/MacOS");
    kp::writePlistAtomic(
        app / "Contents/Info.plist",
        {{"CFBundleIdentifier", kp::Value(kKivMainBundleIdentifier)}, {"CFBundleExecutable", "Kiv"}});
    std::string program = kiv::test::copyProgram("/bin/sleep", app / "Contents/MacOS/Kiv").string();
    std::string seconds = "600";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&main_, program.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  // What the sync application does when Kiv_UI asks it to quit: it ends, and Kiv_UI with it.
  void syncApplicationQuits(thriftjson::PeerProcess& peer) {
    ASSERT_TRUE(kiv::test::waitUntil([&] { return receivedArgs("quit").size() == 1; }));
    if (main_ > 0) {
      ::kill(main_, SIGTERM);
      ::waitpid(main_, nullptr, 0);
      main_ = -1;
    }
    EXPECT_EQ(control({"quit"}).first, 0);
    EXPECT_EQ(peer.wait(), 0);
  }
  static bool installed(const std::string& version) {
    return fs::exists(
        kp::sysPath(std::string(kKivInstalledApplicationPath) + "/Contents/Resources/installed-" + version));
  }

  kiv::test::TempDir daemonBundle_;
  kiv::test::TempDir packages_;
  kiv::test::LoopbackHttpServer server_;
  pid_t daemon_ = -1;
  pid_t main_ = -1;
};

using UiPeerUpdate = UpdatePeer;

// A newer update waits and nothing failed: at launch Kiv_UI asks the signed updater to install on
// quit and, acknowledged, tells the sync application it quits for the update.
TEST_F(UiPeerUpdate, AtLaunchTheSignedMenuBarAppHandsTheUpdateToTheUpdater) {
  const fs::path program = signedUI("3.1.9");
  AUPreferencesHelper::storeUpdateInfo("3.2.0", false);
  AUPreferencesHelper::setIsKivUIRunning(false);
  startDaemon();
  auto peer = start({"--ui", program.string()});
  const pid_t pid = uiPid(*peer);
  ASSERT_GT(pid, 0) << peer->transcript();
  const auto ready = peer->waitForFields(received("uiReady"));
  ASSERT_TRUE(ready) << peer->transcript();
  EXPECT_EQ((*ready)["args"], json({{"abort", true}}));
  EXPECT_TRUE(
      daemonLogged("AUXPCPeerAuthorizer - accepted com.kiv.desktop.ui (pid " + std::to_string(pid) + ")"));
  EXPECT_TRUE(
      daemonLogged("AUXPCService - updateOnQuit from com.kiv.desktop.ui (pid " + std::to_string(pid) + ")"));
  EXPECT_TRUE(AUPreferencesHelper::wasKivUIRunningBeforeUpdate());
  EXPECT_TRUE(logged("Heard back from AU, updateNow is true"));
  EXPECT_TRUE(logged("Quitting for update"));
  const auto ended = peer->waitForFields({{"event", "ui-exit"}});
  ASSERT_TRUE(ended) << peer->transcript();
  EXPECT_TRUE(uiDefaults()->boolValue("AutoUpdateExpected"));
  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

// The last quit was for an update that did not happen: reported, forgotten, the logs offered; the
// application starts as usual.
TEST_F(UiPeerUpdate, AFailedUpdateIsReportedAfterTheRestartWithTheLogsOffered) {
  const fs::path program = signedUI("3.1.9");
  AUPreferencesHelper::storeUpdateInfo("3.2.0", false);
  uiDefaults()->set("AutoUpdateExpected", kp::Value(true));
  auto peer = startDriven({"--ui", program.string()});
  ASSERT_TRUE(peer);
  EXPECT_TRUE(logged("Update failed for version 3.2.0"));
  const auto ready = peer->waitForFields(received("uiReady"));
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["args"], json({{"abort", false}}));
  EXPECT_FALSE(uiDefaults()->object("AutoUpdateExpected"));

  const json dialog = alertShown("UpdateFailedDialog");
  EXPECT_EQ(dialog["messageText"],
            "Kiv Drive has failed to update to version 3.2.0.\n\nPlease try to update again or report this "
            "issue to "
            "us by sending your logs.")
      << dialog;
  const auto buttons = dialog["buttons"];
  const auto sendLogs = std::find(buttons.begin(), buttons.end(), "Send Logs");
  ASSERT_NE(sendLogs, buttons.end()) << dialog;
  EXPECT_NE(std::find(buttons.begin(), buttons.end(), "Dismiss"), buttons.end()) << dialog;
  ASSERT_TRUE(uiDriver->answerAlert(static_cast<int>(sendLogs - buttons.begin())));
  // The send-logs dialog of a failed update; sending hands its record to the sync application.
  const json feedback = alertShown("FeedbackAlertWindow");
  EXPECT_FALSE(feedback.is_null());
  ASSERT_TRUE(uiDriver->answerAlert(0));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return receivedArgs("sendFeedback").size() == 1; }));
  EXPECT_EQ(receivedArgs("sendFeedback")[0]["feedback"]["sendLogs"], true);
  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

// With the updater down, the start goes on once the request has failed; an announcement that is
// not well formed, or not the updater's, changes nothing.
TEST_F(UiPeerUpdate, WithTheUpdaterDownTheStartGoesOnAndStrayAnnouncementsAreIgnored) {
  const fs::path program = signedUI("3.1.9");
  AUPreferencesHelper::storeUpdateInfo("3.2.0", false);
  auto peer = start({"--ui", program.string()});
  const auto ready = peer->waitForFields(received("uiReady"));
  ASSERT_TRUE(ready) << peer->transcript();
  EXPECT_EQ((*ready)["args"], json({{"abort", false}}));
  EXPECT_TRUE(logged("AU did not accept the quit for update request."));
  EXPECT_TRUE(logged("Done waiting on update latch."));
  ASSERT_TRUE(logged("Started watching Engine process"));

  // A center of this test's root (the process's default one keeps the root it was made under).
  kp::distnotify::Center center(kp::distnotify::Center::defaultFolder());
  center.post("com.kiv.drive.au.updateavailable", kp::Dict{{"version", "3.2"}});
  center.post("com.kiv.drive.au.updateavailable", kp::Dict{{"other", "3.2.0"}});
  center.flush();
  EXPECT_TRUE(logged(
      "AUIPCHandler.receiveUpdateAvailable - received a notification with a malformed version string"));
  EXPECT_TRUE(logged("AUIPCHandler.receiveUpdateAvailable - received a malformed notification"));
  EXPECT_TRUE(neverLogged("Start the silentAutoUpdateTimer"));
  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

// The updater announces an update while nothing would be cut off: Kiv_UI answers, asks to install
// on quit, marks the quit as a silent update's and quits; the updater installs the package.
TEST_F(UiPeerUpdate, AnAnnouncedUpdateIsInstalledSilentlyWhenNothingIsCutOff) {
  const fs::path program = signedUI("2.9.0");
  serveUpdate();
  startMainApplication();
  auto peer = start({"--ui", program.string()});
  ASSERT_TRUE(peer->waitForFields(received("uiReady"))) << peer->transcript();
  ASSERT_TRUE(logged("Started watching Engine process"));
  ui("loginStatus", {{"loginStatus", 0}});
  // A tenth of the waits: the offer is posted four times 1.5 s apart.
  startDaemon("0.1");
  EXPECT_TRUE(logged("Received updateAvailable notification"));
  EXPECT_TRUE(logged("Start the silentAutoUpdateTimer"));
  EXPECT_TRUE(logged("hasActiveOnDemandDownloads is false"));
  EXPECT_TRUE(logged("Sent AUPromptUpdateAvailableReceived notification to AU"));
  EXPECT_TRUE(logged("Received a timely updateOnQuit reply from AU"));
  EXPECT_TRUE(daemonLogged("AUXPCService - updateOnQuit from com.kiv.desktop.ui (pid "));
  EXPECT_TRUE(daemonLogged("AUXPCService - expectSilentUpdate from com.kiv.desktop.ui (pid "));
  // The quit's time is written just after the updater is told, so it may land after its log line.
  EXPECT_TRUE(
      kiv::test::waitUntil([&] { return uiDefaults()->object("TimeAtQuitForSilentUpdate").has_value(); }));
  EXPECT_TRUE(uiDefaults()->boolValue("AutoUpdateExpected"));
  EXPECT_TRUE(uiDefaults()->boolValue("SilentAutoUpdateExpected"));
  syncApplicationQuits(*peer);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return installed("2.10.0"); }, std::chrono::seconds(60)));
  EXPECT_TRUE(AUPreferencesHelper::wasKivUIRunningBeforeUpdate());
}

// While an on-demand download runs, the silent update waits and says why.
TEST_F(UiPeerUpdate, ASilentUpdateWaitsWhileADownloadRuns) {
  const fs::path program = signedUI("2.9.0");
  session({{"hasActiveOnDemandDownloads", true}});
  AUPreferencesHelper::storeUpdateInfo("2.10.0", false);
  uiDefaults()->set("updateOnLaunch", kp::Value(false));
  auto peer = startDriven({"--ui", program.string()});
  ASSERT_TRUE(peer);
  ui("loginStatus", {{"loginStatus", 0}});
  kp::distnotify::Center center(kp::distnotify::Center::defaultFolder());
  center.post("com.kiv.drive.au.updateavailable", kp::Dict{{"version", "2.10.0"}});
  center.flush();
  EXPECT_TRUE(
      logged("Unable to quit for a silent update due to active ON_DEMAND downloads or open iWork sessions"));
  bool counted = false;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    const json all = control({"dump"}).second["ui"]["metrics"];
    for (const auto& metric : all) {
      counted = counted ||
                (metric.value("metricName", "") == "UNABLE_TO_QUIT_FOR_SILENT_AU" &&
                 metric["keyValuePairs"].value("metric_tags_reason", "") == "hasActiveOnDemandDownloads");
    }
    return counted;
  }));
  EXPECT_TRUE(receivedArgs("quit").empty());
  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

// The user approves the update in the quit dialog: acknowledged, Kiv_UI quits with the sync
// application and the updater installs.
TEST_F(UiPeerUpdate, TheQuitDialogsUpdatePathQuitsAndTheUpdaterInstalls) {
  const fs::path program = signedUI("2.9.0");
  serveUpdate();
  // An open iWork session keeps the silent update waiting: the user decides.
  session({{"hasOpenIWorkSessions", true}});
  startMainApplication();
  auto peer = startDriven({"--ui", program.string()});
  ASSERT_TRUE(peer);
  for (const auto& [method, args] :
       std::vector<std::pair<std::string, json>>{{"engineReady", json::object()},
                                                 {"loginStatus", {{"loginStatus", 0}}},
                                                 {"onlineStatus", {{"onlineStatus", 0}}},
                                                 {"updateFeatureFlips", {{"features", json::object()}}}}) {
    ui(method, args);
  }
  startDaemon("0.1");
  EXPECT_TRUE(
      logged("Unable to quit for a silent update due to active ON_DEMAND downloads or open iWork sessions"));
  ASSERT_TRUE(uiDriver->click("StatusItem"));
  windowShown("SearchWindow");
  ASSERT_TRUE(uiDriver->click("GearButton"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return uiDriver->tree()["menus"].size() == 1; }));
  ASSERT_TRUE(uiDriver->click("GearMenuItemUpdate"));
  windowShown("QuitDialogWindow");
  ASSERT_TRUE(uiDriver->click("QuitButtonInQuitDialog"));
  EXPECT_TRUE(logged("Received a timely updateOnQuit reply from AU"));
  EXPECT_TRUE(daemonLogged("AUXPCService - updateOnQuit from com.kiv.desktop.ui (pid "));
  EXPECT_TRUE(uiDefaults()->boolValue("AutoUpdateExpected"));
  EXPECT_FALSE(uiDefaults()->boolValue("SilentAutoUpdateExpected"));
  syncApplicationQuits(*peer);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return installed("2.10.0"); }, std::chrono::seconds(60)));
}

// The older product on this machine: its bundle where it installs itself, the user's data and
// leftovers of it, its defaults domain and keychain item; its old sync folder when asked for.
struct CleanupPeer : UpdatePeer {
  fs::path kivSync = kp::sysPath("/Applications/Kiv Sync.app");
  fs::path syncFolder = home.home() / "Kiv Sync";

  void olderProduct(bool withSyncFolder) {
    fs::create_directories(kivSync / "Contents/MacOS");
    kp::writePlistAtomic(kivSync / "Contents/Info.plist",
                         {{"CFBundleIdentifier", "com.kiv.sync"}, {"CFBundleExecutable", "Kiv Sync"}});
    kiv::test::copyProgram("/bin/true", kivSync / "Contents/MacOS/Kiv Sync");
    for (const fs::path& file : {home.home() / "Library/Application Support/Kiv/Kiv Sync/sync.db",
                                 home.home() / "Library/Caches/com.kiv.sync/Cache.db",
                                 home.home() / "Library/Preferences/com.kiv.sync.plist"}) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "x";
    }
    kp::writePlistAtomic(home.home() / "Library/Preferences/com.kiv.sync.plist", {{"key", "value"}});
    kp::security::keychain::addGenericPassword({"aapl", "Kiv Sync", "someone", "secret"});
    kiv::test::installUserToolStandIns();
    if (withSyncFolder) {
      fs::create_directories(syncFolder);
      session({{"syncSysPath", syncFolder.string()}});
    }
  }
  // Kiv_UI on the manual clock, signed in, past its onboarding: nothing else shows, and the
  // clean-up starts.
  std::unique_ptr<thriftjson::PeerProcess> startCleanup(const fs::path& program) {
    manualClock = true;
    for (const char* shown :
         {"ftuxDisplayed", "coauthFtuxDisplayed", "sendToSignFtuxDisplayed", "thumbnailsFtuxDisplayed",
          "hideUnhideFtuxDisplayed", "spotlightSearchFtuxDisplayed"}) {
      uiDefaults()->set(shown, kp::Value(true));
    }
    auto peer = startDriven({"--ui", program.string()});
    if (!peer) {
      return nullptr;
    }
    for (const auto& [method, args] :
         std::vector<std::pair<std::string, json>>{{"engineReady", json::object()},
                                                   {"loginStatus", {{"loginStatus", 0}}},
                                                   {"onlineStatus", {{"onlineStatus", 0}}}}) {
      ui(method, args);
    }
    const fs::path scenario = base / "ftux-scenario.json";
    std::ofstream(scenario) << json({{"features", json::object()}, {"steps", {"showFTUX"}}}).dump();
    EXPECT_EQ(control({"ftux", scenario.string()}).first, 0);
    EXPECT_TRUE(logged("SyncCleanupManager start"));
    return peer;
  }
  json cleanupWindow(const std::string& status) {
    return windowWhen("SyncCleanupWindow", [&](const json& window) {
      return nodeProp(nodeIn(window["content"], "SyncCleanupStatusField"), "text") == status;
    });
  }
  bool advance(std::chrono::milliseconds by) { return uiDriver->advanceClock(by); }
  std::vector<json> toolCalls() {
    std::vector<json> calls;
    std::ifstream in(kp::launchd::toolCallLog());
    for (std::string line; std::getline(in, line);) {
      calls.push_back(json::parse(line, nullptr, false));
    }
    return calls;
  }
};

using UiPeerCleanup = CleanupPeer;

// Found by the updater, removed after the user's go-ahead, the user's own leftovers removed with the
// system tools, and the old sync folder cleaned by the sync application while the window follows.
TEST_F(UiPeerCleanup, TheOlderProductIsRemovedAndItsFolderCleanedThroughTheWindow) {
  const fs::path program = signedUI("3.1.9");
  olderProduct(true);
  startDaemon();
  auto peer = startCleanup(program);
  ASSERT_TRUE(peer);
  json window = cleanupWindow("Let's uninstall Kiv Sync");
  EXPECT_EQ(nodeProp(nodeIn(window["content"], "SyncCleanupPrimaryButton"), "title"), "Continue");
  EXPECT_TRUE(daemonLogged("AUXPCService - detectCleanup from com.kiv.desktop.ui (pid "));
  EXPECT_TRUE(daemonLogged("KivSyncUninstaller detect - bundles [\"" + kivSync.string() +
                           "\"], user data present true"));

  ASSERT_TRUE(uiDriver->click("SyncCleanupPrimaryButton"));
  cleanupWindow("Uninstalling Kiv Sync\u2026");
  EXPECT_TRUE(logged("AU finished the Kiv Sync uninstall, succeeded = true, removed 2 item(s)"));
  EXPECT_FALSE(fs::exists(kivSync));
  EXPECT_FALSE(fs::exists(home.home() / "Library/Caches/com.kiv.sync"));
  EXPECT_TRUE(fs::exists(home.home() / "Library/Application Support/Kiv/Kiv Sync/sync.db"))
      << "the user's data stays";
  // Two seconds later: the user's leftovers, then the folder's clean-up.
  ASSERT_TRUE(advance(std::chrono::seconds(2)));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return receivedArgs("startSyncCleanup").size() == 1; }));
  const auto calls = toolCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["tool"], "pluginkit");
  EXPECT_EQ(calls[1], json({{"tool", "defaults"}, {"args", {"delete", "com.kiv.sync"}}, {"status", 0}}));
  EXPECT_EQ(calls[2]["status"], 0);
  EXPECT_FALSE(fs::exists(home.home() / "Library/Preferences/com.kiv.sync.plist"));
  EXPECT_TRUE(kp::security::keychain::genericPasswords().empty());

  cleanupWindow("Kiv Sync was uninstalled.\nRestoring disk space\u2026");
  ui("sendSyncCleanupProgress",
     {{"progress",
       {{"state", 0}, {"numberOfFilesChecked", 7}, {"totalNumberOfFilesChecked", 5}, {"freedBytes", 0}}}});
  window = windowWhen("SyncCleanupWindow", [](const json& w) {
    return nodeProp(nodeIn(w["content"], "SyncCleanupProgressPercent"), "text") == "140%";
  });
  EXPECT_EQ(nodeProp(nodeIn(window["content"], "SyncCleanupProgressBar"), "style"), "gradientRing");
  ui("sendSyncCleanupProgress", {{"progress",
                                  {{"state", 1},
                                   {"numberOfFilesChecked", 5},
                                   {"totalNumberOfFilesChecked", 5},
                                   {"freedBytes", 2500000}}}});
  ASSERT_TRUE(advance(std::chrono::seconds(2)));
  window = cleanupWindow("Disk clean up complete!");
  EXPECT_EQ(nodeProp(nodeIn(window["content"], "SyncCleanupProgressBar"), "style"), "checkMark");
  EXPECT_NE(nodeProp(nodeIn(window["content"], "SyncCleanupDetailField"), "text").find("2.5 MB"),
            std::string::npos);
  ASSERT_TRUE(uiDriver->click("SyncCleanupPrimaryButton"));
  EXPECT_TRUE(gone("SyncCleanupWindow"));
  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

// Without the old sync folder, the uninstall's last window closes itself three seconds later.
TEST_F(UiPeerCleanup, WithoutTheOldSyncFolderTheLastWindowClosesItself) {
  const fs::path program = signedUI("3.1.9");
  olderProduct(false);
  uiDefaults()->set("SyncUninstallMode", kp::Value(2));
  startDaemon();
  auto peer = startCleanup(program);
  ASSERT_TRUE(peer);
  cleanupWindow("Let's uninstall Kiv Sync");
  ASSERT_TRUE(uiDriver->click("SyncCleanupPrimaryButton"));
  EXPECT_TRUE(logged("AU finished the Kiv Sync uninstall, succeeded = true"));
  ASSERT_TRUE(advance(std::chrono::seconds(2)));
  json window = cleanupWindow("Kiv Sync was uninstalled.");
  EXPECT_EQ(nodeProp(nodeIn(window["content"], "SyncCleanupDetailField"), "text"),
            "The Kiv Sync application was removed from your computer.");
  EXPECT_TRUE(kiv::test::waitUntil([&] { return receivedArgs("cleanSyncSupportFiles").size() == 1; }));
  ASSERT_TRUE(advance(std::chrono::milliseconds(2900)));
  EXPECT_FALSE(shownWindow(uiDriver->tree(), "SyncCleanupWindow").is_null()) << "not yet";
  ASSERT_TRUE(advance(std::chrono::milliseconds(200)));
  EXPECT_TRUE(gone("SyncCleanupWindow"));
  EXPECT_TRUE(receivedArgs("startSyncCleanup").empty()) << "no folder clean-up in this mode";
  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

// With the old sync folder kept in this mode, the last window's button shows the folder, whose
// name holds a space, in the file viewer.
TEST_F(UiPeerCleanup, TheLastWindowsButtonOpensTheOldSyncFolder) {
  const fs::path program = signedUI("3.1.9");
  olderProduct(true);
  uiDefaults()->set("SyncUninstallMode", kp::Value(2));
  startDaemon();
  auto peer = startCleanup(program);
  ASSERT_TRUE(peer);
  cleanupWindow("Let's uninstall Kiv Sync");
  ASSERT_TRUE(uiDriver->click("SyncCleanupPrimaryButton"));
  EXPECT_TRUE(logged("AU finished the Kiv Sync uninstall, succeeded = true"));
  ASSERT_TRUE(advance(std::chrono::seconds(2)));
  cleanupWindow("Kiv Sync was uninstalled.");
  const auto opened = [] {
    std::vector<std::string> urls;
    for (const auto& record : kiv::platform::ui::Workspace::records()) {
      if (record.value("op", "") == "openURL") {
        urls.push_back(record.value("url", ""));
      }
    }
    return urls;
  };
  ASSERT_TRUE(uiDriver->click("SyncCleanupPrimaryButton"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return opened().size() == 1; }));
  EXPECT_EQ(opened()[0], "file://" + home.home().string() + "/Kiv%20Sync/");
  EXPECT_TRUE(gone("SyncCleanupWindow"));
  EXPECT_TRUE(logged("Using engine path " + syncFolder.string()));
  EXPECT_FALSE(inLogNow("No valid path to use"));
  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

// The sync application's test hook shows every state the window has; one that does not decode is
// logged and shows nothing.
TEST_F(UiPeerCleanup, TheTestHookShowsEveryStateAndRefusesWhatDoesNotDecode) {
  auto peer = startDriven();
  ASSERT_TRUE(peer);
  const struct {
    json state;
    std::string status;
    std::string ring;
  } states[] = {
      {{{"identifier", "none"}}, "", ""},
      {{{"identifier", "uninstallStart"}}, "Let's uninstall Kiv Sync", ""},
      {{{"identifier", "uninstallInProgress"}}, "Uninstalling Kiv Sync\u2026", "gradientRing"},
      {{{"identifier", "uninstallComplete"}}, "Kiv Sync was uninstalled.", ""},
      {{{"identifier", "uninstallCompleteNoSyncFolder"}}, "Kiv Sync was uninstalled.", "checkMark"},
      {{{"identifier", "uninstallError"}}, "Cannot complete uninstall.", ""},
      {{{"identifier", "uninstallCompleteSilent"}}, "Kiv Sync was uninstalled.", ""},
      {{{"identifier", "cleanupInProgress"}, {"percent", 140}},
       "Kiv Sync was uninstalled.\nRestoring disk space\u2026",
       "gradientRing"},
      {{{"identifier", "cleanupInProgressSilent"}, {"percent", -1}},
       "Kiv Sync was uninstalled.\nRestoring disk space\u2026",
       "gradientRing"},
      {{{"identifier", "cleanupComplete"}, {"freedBytes", 0}}, "Disk clean up complete!", "checkMark"},
      {{{"identifier", "cleanupCompleteWithLeftovers"}, {"freedBytes", 1048576}},
       "One last step\u2026",
       "checkMark"},
      {{{"identifier", "cleanupRenameFailed"}}, "Cannot complete uninstall.", ""},
  };
  for (const auto& c : states) {
    SCOPED_TRACE(c.state.dump());
    ASSERT_EQ(control({"prompt", "17", json({{"name", "SYNC_CLEANUP_UI"}, {"state", c.state.dump()}}).dump()})
                  .first,
              0);
    // Two states in a row may have one status text: the ring tells the later one's window.
    const json window = windowWhen("SyncCleanupWindow", [&](const json& shown) {
      return nodeProp(nodeIn(shown["content"], "SyncCleanupStatusField"), "text") == c.status &&
             nodeProp(nodeIn(shown["content"], "SyncCleanupProgressBar"), "style") == c.ring;
    });
    EXPECT_EQ(nodeProp(nodeIn(window["content"], "SyncCleanupProgressBar"), "style"), c.ring);
  }
  ASSERT_EQ(
      control({"prompt", "17",
               json({{"name", "SYNC_CLEANUP_UI"}, {"state", R"({"identifier":"cleanupComplete"})"}}).dump()})
          .first,
      0);
  EXPECT_TRUE(logged(R"(Failed to decode state {"identifier":"cleanupComplete"})"));
  EXPECT_EQ(control({"quit"}).first, 0);
  EXPECT_EQ(peer->wait(), 0);
}

}  // namespace
}  // namespace kiv::peers
