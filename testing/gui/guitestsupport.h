// The gui tests' fixture: an X server and a session bus of its own, kiv-syncpeer with Kiv_UI drawn with gtk
// on it, the test driver to look at and press its widgets and take screenshots, and a loopback sign-in server
// for the sign-in windows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/ui/headless/driver.h"
#include "testing/e2e/desktopsession.h"
#include "testing/fixtures/testca.h"
#include "testing/fixtures/tlsserver.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/uipeertestsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::peers {

namespace fs = std::filesystem;
using nlohmann::json;
using thriftjson::PeerProcess;

using kiv::desktop::findWidget;
using kiv::desktop::SessionBusDaemon;
using kiv::desktop::Xvfb;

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

  // Starts Xvfb and a session bus of the test's own; false when either cannot start.
  bool startDesktop() {
    if (xvfb) {
      return true;
    }
    xvfb = std::make_unique<Xvfb>();
    bus = std::make_unique<SessionBusDaemon>();
    if (xvfb->display().empty() || bus->address().empty()) {
      return false;
    }
    env.push_back(std::make_unique<kiv::test::ScopedEnv>("DISPLAY", xvfb->display()));
    env.push_back(std::make_unique<kiv::test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus->address()));
    // The toolkit's settings from the test's HOME only.
    env.push_back(
        std::make_unique<kiv::test::ScopedEnv>("XDG_CONFIG_HOME", (home.home() / ".config").string()));
    // The accessibility bridge only where a test listens to it: it starts the registry's own bus.
    if (!accessibility) {
      env.push_back(std::make_unique<kiv::test::ScopedEnv>("NO_AT_BRIDGE", "1"));
    }
    return true;
  }

  // Starts Xvfb and the session bus (startDesktop()), then kiv-syncpeer with Kiv_UI drawn with gtk,
  // and connects the driver; false when Xvfb or the bus cannot start.
  bool startDrawn() {
    if (!startDesktop()) {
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
    env.push_back(std::make_unique<kiv::test::ScopedEnv>("KIV_UI_BACKEND", "gtk"));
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

  // Waits until the named widget is drawn on the screen (mapped and laid out at a place), or, with
  // `shown` false, is not mapped; `widgets` keeps the trees last seen.
  bool drawn(const std::string& name, bool shown = true) {
    return kiv::test::waitUntil([&] {
      widgets = driver->call("widgets").value("windows", json::array());
      const json widget = findWidget(widgets, name);
      return shown ? !widget.is_null() && widget.value("mapped", false) && widget.contains("x")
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
    if (!drawn(button)) {
      return false;
    }
    // Named after the test: tests that open the same button run side by side.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    screenshot("preferences-window-" + button + "-" + test->test_suite_name() + "." + test->name() + ".png");
    return press(button);
  }

  // Keeps a screenshot for a person (of the whole screen, or of one window by name) under a name no
  // other test shoots (tests run side by side in one folder), and checks what it shows: no visible
  // button's text is its identifier, and every picture drawn has pixels from the picture table, a
  // file, a type or data.
  void screenshot(const std::string& name, const std::string& window = {}) {
    const fs::path path = artifacts / name;
    json request = {{"path", path.string()}};
    if (!window.empty()) {
      request["window"] = window;
    }
    const json reply = driver->call("screenshot", request);
    EXPECT_TRUE(reply.value("ok", false)) << reply;
    EXPECT_GT(fs::file_size(path), 0u) << path;
    const json shown = driver->call("widgets").value("windows", json::array());
    for (const std::string& fault : drawingFaults(shown)) {
      ADD_FAILURE() << name << ": " << fault;
    }
  }

  // The faults a person would see in the drawn widget trees: a mapped button whose text is its
  // accessibility identifier, a mapped picture without pixels ("missing:<name>").
  static std::vector<std::string> drawingFaults(const json& widgets) {
    std::vector<std::string> faults;
    for (const auto& widget : widgets) {
      if (!widget.value("mapped", false)) {
        continue;
      }
      const std::string name = widget.value("name", "");
      const std::string type = widget.value("type", "");
      if (type.find("Button") != std::string::npos && !name.empty() && widget.value("text", "") == name) {
        faults.push_back("the button " + name + " shows its identifier");
      }
      if (type == "gtkmm__GtkButton" && widget.value("text", "").empty() &&
          widget.dump().find("\"picture\":\"") == std::string::npos) {
        faults.push_back("the button " + name + " shows nothing");
      }
      if (const std::string picture = widget.value("picture", ""); picture.rfind("missing:", 0) == 0) {
        faults.push_back("the picture " + picture.substr(8) + " (" + name + ") has no pixels");
      }
      if (widget.contains("children")) {
        for (std::string& fault : drawingFaults(widget["children"])) {
          faults.push_back(std::move(fault));
        }
      }
    }
    return faults;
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

  // Set before startDesktop(): the toolkit's accessibility bridge runs.
  bool accessibility = false;
  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<SessionBusDaemon> bus;
  kiv::test::TempDir bundle;
  std::vector<std::unique_ptr<kiv::test::ScopedEnv>> env;
  std::unique_ptr<PeerProcess> peer;
  std::unique_ptr<kiv::platform::ui::uitest::Driver> driver;
  json widgets;
};

}  // namespace kiv::peers
