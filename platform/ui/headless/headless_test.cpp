#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "platform/ui/core/alert.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"
#include "platform/ui/headless/driver.h"
#include "platform/ui/headless/driverserver.h"
#include "testing/support/testsupport.h"

namespace kpui = kiv::platform::ui;

namespace {

// Runs the application on the test's (main) thread with a delegate made of two functions.
struct ScriptedDelegate : kpui::ApplicationDelegate {
  std::function<void()> launched;
  int terminations = 0;
  void applicationDidFinishLaunching() override { launched(); }
  void applicationWillTerminate() override { ++terminations; }
};

nlohmann::json frontWindow(kpui::uitest::Driver& driver) {
  const auto windows = driver.tree()["windows"];
  return windows.empty() ? nlohmann::json() : windows[0];
}

std::string labelText(const nlohmann::json& window) {
  for (const auto& node : window["content"]["children"]) {
    if (node.value("id", "") == "status") {
      return node["props"]["text"];
    }
  }
  return "";
}

}  // namespace

TEST(HeadlessDriver, ShowsWindowsClicksControlsAndAnswersAlerts) {
  kiv::test::TempDir dir;
  const std::string socket = (dir / "driver").string();
  auto& app = kpui::Application::shared();
  auto delegate = std::make_shared<ScriptedDelegate>();
  std::unique_ptr<kpui::headless::DriverServer> server;
  std::shared_ptr<kpui::Window> window;
  std::string status = "idle";
  int closed = 0;
  delegate->launched = [&] {
    server = std::make_unique<kpui::headless::DriverServer>(socket);
    window = kpui::Window::create("main");
    window->setTitle("Kiv Drive");
    window->setContent([&] {
      return kpui::Node(kpui::kind::kVStack, "stack")
          .child(kpui::label("status", status))
          .child(kpui::button("ask", "Ask",
                              [&] {
                                kpui::Alert alert;
                                alert.messageText = "Keep it?";
                                alert.addButton("Keep");
                                alert.addButton("Drop");
                                status = std::to_string(alert.runModal());
                              }))
          .child(kpui::button("close", "Close", [&] { window->close(); }));
    });
    window->onClosed([&] { ++closed; });
    window->setStandardButtonHidden(kpui::Window::StandardButton::zoom, true);
    window->show();
    window->center();
  };
  app.setDelegate(delegate);

  auto test = std::async(std::launch::async, [&] {
    kpui::uitest::Driver driver(socket);
    auto front = frontWindow(driver);
    EXPECT_EQ(front["title"], "Kiv Drive");
    EXPECT_EQ(front["centered"], true);
    EXPECT_EQ(front["hiddenButtons"], nlohmann::json::array({"zoom"}));
    EXPECT_EQ(labelText(front), "idle");

    EXPECT_TRUE(driver.click("ask"));
    EXPECT_TRUE(kiv::test::waitUntil([&] { return !driver.tree()["alerts"].empty(); }));
    // The modal loop still serves the driver and draws the window.
    const auto alert = driver.tree()["alerts"][0];
    EXPECT_EQ(alert["messageText"], "Keep it?");
    EXPECT_EQ(alert["buttons"], nlohmann::json::array({"Keep", "Drop"}));
    EXPECT_FALSE(driver.answerAlert(2));
    EXPECT_TRUE(driver.answerAlert(1));
    EXPECT_TRUE(kiv::test::waitUntil([&] { return labelText(frontWindow(driver)) == "1001"; }));
    EXPECT_FALSE(driver.answerAlert(0));  // no alert left

    EXPECT_FALSE(driver.click("missing"));
    EXPECT_FALSE(driver.click("alert.button.x"));
    EXPECT_TRUE(driver.click("close"));
    EXPECT_TRUE(kiv::test::waitUntil([&] { return driver.tree()["windows"].empty(); }));
    app.terminate();
  });
  char name[] = "headless_test";
  char* argv[] = {name};
  EXPECT_EQ(app.run(1, argv), 0);
  test.get();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(delegate->terminations, 1);
  // The socket is owner-only.
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  server.reset();
}

TEST(HeadlessDriver, TerminatingEndsAModalLoop) {
  auto& app = kpui::Application::shared();
  auto delegate = std::make_shared<ScriptedDelegate>();
  int response = 0;
  delegate->launched = [&] {
    app.performOnMain([&] { app.terminate(); });
    kpui::Alert alert;
    response = alert.runModal();
  };
  app.setDelegate(delegate);
  char name[] = "headless_test";
  char* argv[] = {name};
  EXPECT_EQ(app.run(1, argv), 0);
  EXPECT_EQ(response, kpui::Alert::kModalResponseAbort);
  EXPECT_EQ(delegate->terminations, 1);
}

TEST(HeadlessDriver, ReplacesOnlyAStaleSocketOfOurs) {
  kiv::test::TempDir dir;
  const std::string path = (dir / "driver").string();
  std::ofstream(path) << "not a socket";
  EXPECT_THROW(kpui::headless::DriverServer{path}, std::runtime_error);
  EXPECT_EQ(kiv::test::readFile(path), "not a socket");
  std::filesystem::remove(path);
  { kpui::headless::DriverServer first(path); }  // leaves its socket file behind
  ASSERT_TRUE(std::filesystem::exists(path));
  kpui::headless::DriverServer second(path);
  // A live server's socket is not taken over.
  EXPECT_THROW(kpui::headless::DriverServer{path}, std::runtime_error);
}
