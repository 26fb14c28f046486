// An update's whole road among real processes under a temporary platform root: the auto-updater
// (root) finds a new version in the manifest of a loopback server and announces it; Kiv_UI, started
// by kiv-syncpeer, offers it and the user accepts it in the quit dialog; the auto-updater has the
// installer stand-in install the signed package, whose scripts run the package's KivDriveInstaller
// before and after the payload; the per-user helper, in the console user's session, switches the
// Finder extension off for the installation and relaunches the application afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/launchd/launchdtestsupport.h"
#include "platform/net/nettestsupport.h"
#include "platform/process/process.h"
#include "platform/security/codesigntestsupport.h"
#include "platform/security/trust.h"
#include "platform/ui/headless/driver.h"
#include "shared/mac/kqaupreferences.h"
#include "testing/fixtures/testca.h"
#include "testing/support/usersession.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::UserSession;
using namespace std::chrono_literals;

constexpr char kNewVersion[] = "2.10.0";
constexpr auto kRoadStep = std::chrono::seconds(120);

std::string file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string infoPlist(const kp::Dict& info) {
  const kiv::test::TempDir dir;
  kp::writePlistAtomic(dir / "Info.plist", info);
  return file(dir / "Info.plist");
}

std::string jobList(const std::string& label, const std::string& program) {
  return infoPlist({{"Label", kp::Value(label)},
                    {"ProgramArguments", kp::Value(kp::Array{kp::Value(program)})},
                    {"RunAtLoad", kp::Value(true)}});
}

// The package of the new version: the application, the updater's stand-in in its place and the
// two launchd lists staged for the post-install; its scripts run the installer helper beside them.
kiv::test::TestPackage newVersionPackage(const kiv::test::TestChain& chain) {
  const std::string support = "Library/Application Support/Kiv/Kiv/Autoupdater/";
  const std::string stub = file(kiv::test::builtProgram("kiv-stubapp"));
  kiv::test::TestPackage package;
  package.payload = {
      {"Applications/Kiv.app/Contents/Info.plist",
       infoPlist({{"CFBundleIdentifier", kp::Value(std::string("com.kiv.desktop"))},
                  {"CFBundleExecutable", kp::Value(std::string("Kiv"))},
                  {"CFBundleShortVersionString", kp::Value(std::string(kNewVersion))}})},
      {"Applications/Kiv.app/Contents/MacOS/Kiv", stub},
      {support + "Kiv Autoupdater.app/Contents/Info.plist",
       infoPlist({{"CFBundleIdentifier", kp::Value(std::string("com.kiv.desktop.autoupdater"))},
                  {"CFBundleExecutable", kp::Value(std::string("Kiv_Autoupdater"))},
                  {"CFBundleVersion", kp::Value(std::string(kNewVersion))},
                  {"CFBundleShortVersionString", kp::Value(std::string(kNewVersion))}})},
      {support + "Kiv Autoupdater.app/Contents/MacOS/Kiv_Autoupdater", stub},
      {support + "com.kiv.desktop.autoupdater.plist",
       jobList("com.kiv.desktop.autoupdater", UserSession::kAutoupdaterExecutable)},
      {support + "com.kiv.desktop.helper.plist",
       jobList("com.kiv.desktop.helper", UserSession::kHelperExecutable)},
  };
  const std::string runs =
      "#!/bin/bash\n\"$(dirname \"$0\")/KivDriveInstaller.app/Contents/MacOS/KivDriveInstaller\"";
  package.scripts = {
      {"preinstall", runs + " -InstallerAction preinstall\n"},
      {"postinstall", runs + " -InstallerAction postinstall\n"},
      {"KivDriveInstaller.app/Contents/Info.plist",
       infoPlist({{"CFBundleIdentifier", kp::Value(std::string("com.kiv.desktop.installer"))},
                  {"CFBundleExecutable", kp::Value(std::string("KivDriveInstaller"))},
                  {"LUMPackageVersion", kp::Value(std::string(kNewVersion))}})},
      {"KivDriveInstaller.app/Contents/MacOS/KivDriveInstaller",
       file(kiv::test::builtProgram("KivDriveInstaller"))},
  };
  package.signer = &chain;
  return package;
}

struct UpdateRoad : ::testing::Test {
  UserSession session;
  const kiv::test::TestChain chain = kiv::test::makeTestChain();
  kiv::test::TempDir programs;
  kiv::test::LoopbackHttpServer server;
  pid_t updater = -1;

  ~UpdateRoad() override {
    if (updater > 0) {
      ::kill(updater, SIGKILL);
      ::waitpid(updater, nullptr, 0);
    }
    // The relaunched application and the helpers are the session's.
    for (const auto& app : UserSession::applicationsBelowRoot("com.kiv.desktop")) {
      ::kill(app.pid, SIGKILL);
    }
  }

  static std::string updaterLog() {
    return kiv::test::readFile(kp::sysPath("/Library/Logs/Kiv/Kiv/Kiv_Autoupdater.log"));
  }
  std::string uiLog() const {
    std::string text;
    std::error_code ec;
    for (fs::directory_iterator it(session.home() / "Library/Logs/Kiv/Kiv", ec), end; !ec && it != end;
         it.increment(ec)) {
      text += kiv::test::readFile(it->path());
    }
    return text;
  }
  static bool eventually(const std::function<std::string()>& log, const std::string& text,
                         std::chrono::milliseconds within = kRoadStep) {
    return kiv::test::waitUntil([&] { return log().find(text) != std::string::npos; }, within);
  }

  // The installed application of the old version: the sync application's stand-in as its program
  // and Kiv_UI, as the maker signs it, in the menu-bar application's bundle inside it, with the
  // build's resources.
  std::pair<fs::path, fs::path> installOldVersion() {
    const fs::path app = kp::sysPath("/Applications/Kiv.app");
    UserSession::writeInfo(app, {{"CFBundleIdentifier", kp::Value(std::string("com.kiv.desktop"))},
                                 {"CFBundleExecutable", kp::Value(std::string("Kiv"))},
                                 {"CFBundleShortVersionString", kp::Value(std::string("2.9.0"))}});
    const fs::path main = app / "Contents/MacOS/Kiv";
    UserSession::placeProgram(kiv::test::builtProgram("kiv-syncpeer"), main);
    const fs::path bundle = app / "Contents/Resources/Kiv UI.app";
    UserSession::writeInfo(bundle, {{"CFBundleIdentifier", kp::Value(std::string("com.kiv.desktop.ui"))},
                                    {"CFBundleExecutable", kp::Value(std::string("Kiv_UI"))},
                                    {"CFBundleShortVersionString", kp::Value(std::string("2.9.0"))},
                                    {"CFBundleVersion", kp::Value(std::string("2.9.0"))}});
    const fs::path ui = bundle / "Contents/MacOS/Kiv_UI";
    UserSession::placeProgram(kiv::test::builtProgram("Kiv_UI"), ui);
    fs::create_directory_symlink(kiv::test::builtProgram("Kiv_UI").parent_path() / "Contents/Resources",
                                 bundle / "Contents/Resources");
    kiv::test::signProgram(ui, "com.kiv.desktop.ui", chain);
    return {main, ui};
  }

  void startUpdater() {
    const auto program = kp::sysPath(UserSession::kAutoupdaterExecutable);
    updater = ::fork();
    if (updater == 0) {
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
};

TEST_F(UpdateRoad, ANewVersionIsAnnouncedAcceptedInstalledAndTheApplicationRelaunched) {
  // The machine: the installed version, its updater and the helper in the console user's session.
  kiv::test::installAnchors(chain, kp::sysPath(kp::security::kAnchorsFolder));
  const auto [mainProgram, uiProgram] = installOldVersion();
  session.placeAutoupdater(true);
  session.placeHelper();
  kiv::test::signProgram(kp::sysPath(UserSession::kHelperExecutable), "com.kiv.desktop.helper", chain);
  ASSERT_TRUE(session.startHelper()) << session.helperLog();
  std::ofstream(kp::sysPath("/etc/kiv/network")) << "online\n";

  // The new version on the update server.
  kiv::test::writeTestPackage(newVersionPackage(chain), programs / "Kiv-2.10.0.pkg");
  server.route("/Kiv-2.10.0.pkg", {.file = programs / "Kiv-2.10.0.pkg"});
  server.route("/Autoupdate8.json", {.body = R"({"mac": {"prod": {"version": "2.10.0", "download-url": ")" +
                                             server.url("/Kiv-2.10.0.pkg") + R"("}}})"});
  auto defaults = kp::UserDefaults::rootSuite("com.kiv.desktop.autoupdater");
  defaults->set("AutoUpdateOverrideURL", kp::Value(server.url("/Autoupdate8.json")));
  defaults->set("AutoUpdateTrack", kp::Value(std::string("Prod")));
  defaults->set("InitialPollDelay", kp::Value(std::int64_t{0}));

  // The sync application's stand-in with the menu-bar application it starts, driven.
  const fs::path driverSocket = session.home() / "ui-driver";
  const fs::path peerBase = session.home() / "peer";
  // Downloads under way keep the silent update from quitting by itself: the user decides.
  fs::create_directories(peerBase);
  std::ofstream(peerBase / "ui-session.json") << R"({"hasActiveOnDemandDownloads": true})";
  std::unique_ptr<thriftjson::PeerProcess> peer;
  {
    kiv::test::ScopedEnv driver("KIV_UI_DRIVER", driverSocket.string());
    peer = std::make_unique<thriftjson::PeerProcess>(
        mainProgram, std::vector<std::string>{"cloud", "--product", "Kiv", "--cloud", peerBase.string(),
                                              "--ui", uiProgram.string()});
  }
  ASSERT_TRUE(eventually([&] { return uiLog(); }, "Started watching Engine process", 60s))
      << peer->transcript() << "\nKiv_UI's log:\n"
      << uiLog();
  platform::ui::uitest::Driver ui(driverSocket.string());
  std::string answer;
  const auto control = [&](const std::vector<std::string>& operands) {
    std::vector<std::string> args{"ctl", "--cloud", peerBase.string()};
    args.insert(args.end(), operands.begin(), operands.end());
    thriftjson::PeerProcess ctl(kiv::test::builtProgram("kiv-syncpeer"), args);
    ctl.closeStdin();
    answer.clear();
    while (auto line = ctl.waitFor([](const json&) { return true; })) {
      answer += (line->contains("text") ? (*line)["text"].get<std::string>() : line->dump()) + "\n";
    }
    return ctl.wait().value_or(-1);
  };
  // Whether the menu-bar application asked the sync application to quit.
  const auto askedToQuit = [&] {
    if (control({"dump"}) != 0) {
      return false;
    }
    const json dump = json::parse(answer, nullptr, false);
    for (const auto& call : dump.is_object() ? dump["ui"]["calls"] : json::array()) {
      if (call.value("method", "") == "quit") {
        return true;
      }
    }
    return false;
  };
  for (const auto& [method, args] : std::vector<std::pair<std::string, json>>{
           {"engineReady", json::object()},
           {"loginStatus", {{"loginStatus", 0}}},
           {"onlineStatus", {{"onlineStatus", 0}}},
           {"updateFeatureFlips",
            {{"features", {{"kivRootPath", (session.home() / "Kiv Drive").string()}}}}}}) {
    ASSERT_EQ(control({"ui", method, args.dump()}), 0) << method;
  }

  // The updater finds the version and announces it; the menu-bar application takes it.
  startUpdater();
  ASSERT_TRUE(
      eventually(updaterLog, "sending notification com.kiv.drive.au.updateavailable for version 2.10.0"))
      << updaterLog();
  ASSERT_TRUE(kiv::test::waitUntil([] { return AUPreferencesHelper::getUpdateVersion() == kNewVersion; }));

  // The user accepts it in the quit dialog.
  const auto shown = [&](const std::string& identifier) {
    return kiv::test::waitUntil([&] {
      const json tree = ui.tree();
      for (const auto& window : tree["windows"]) {
        if (window.value("identifier", "") == identifier) {
          return true;
        }
      }
      return false;
    });
  };
  ASSERT_TRUE(ui.click("StatusItem"));
  ASSERT_TRUE(shown("SearchWindow"));
  ASSERT_TRUE(ui.click("GearButton"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return ui.tree()["menus"].size() == 1; }));
  ASSERT_TRUE(ui.click("GearMenuItemUpdate"));
  ASSERT_TRUE(shown("QuitDialogWindow"));
  ASSERT_TRUE(ui.click("QuitButtonInQuitDialog"));
  // Kiv_UI asks the sync application to quit for the update, which ends Kiv_UI with it.
  ASSERT_TRUE(kiv::test::waitUntil(askedToQuit)) << uiLog();
  EXPECT_EQ(control({"quit"}), 0);
  EXPECT_EQ(peer->wait(), 0);
  ASSERT_TRUE(kiv::test::waitUntil([] {
    return UserSession::applicationsBelowRoot("com.kiv.desktop.ui").empty();
  })) << uiLog();

  // The updater installs; the package's installer helper asks the user's helper to switch the
  // Finder extension off, then hands it the user's part, which relaunches the application.
  ASSERT_TRUE(eventually(updaterLog, "[AUPromptManager handleUpdateOnQuitRequest]")) << updaterLog();
  ASSERT_TRUE(eventually(updaterLog, "installer completed successfully.")) << updaterLog() << "\n"
                                                                           << UserSession::installerLog();
  EXPECT_TRUE(eventually(updaterLog, "Update install succeeded")) << updaterLog();
  const std::string installer = UserSession::installerLog();
  EXPECT_NE(installer.find("com.kiv.desktop.installer.disablefinderextension response received"),
            std::string::npos)
      << installer;
  EXPECT_NE(installer.find("com.kiv.desktop.installer.userpostinstall response received"), std::string::npos)
      << installer;
  EXPECT_NE(installer.find("postinstall succeeded"), std::string::npos);
  EXPECT_TRUE(session.helperSays("Kiv app is running successfully!")) << session.helperLog();
  const auto relaunched = UserSession::applicationsBelowRoot("com.kiv.desktop");
  ASSERT_EQ(relaunched.size(), 1u);
  EXPECT_EQ(relaunched.front().uid, UserSession::kUid);
  const auto info = kp::readPlist(fs::path(relaunched.front().bundlePath) / "Contents/Info.plist");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info->at("CFBundleShortVersionString").get<std::string>(), kNewVersion);
  // The updater asked the helper as well; it found the application running.
  EXPECT_TRUE(session.helperSays("KivHelperIPCHandler - received request to launch Kiv Drive"));
}

}  // namespace
}  // namespace kiv::e2e
