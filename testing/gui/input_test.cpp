// Kiv_UI drawn with gtk under Xvfb and a window manager, used as a person uses it: every click, key
// and scroll is an X input event sent through XTest, and every check is of what a person would see
// (a window shown, a widget mapped, focused or at a place), with a screenshot of each step in
// <build>/gui-artifacts/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/gui/guitestsupport.h"
#include "testing/gui/xinputtestsupport.h"
#include "testing/support/testsupport.h"
#include "testing/syncpeer/cloudmodel.h"

namespace kiv::peers {
namespace {

struct InputTest : GuiTest {
  std::unique_ptr<WindowManager> windowManager;

  // Kiv_UI drawn under a window manager, signed in and online.
  bool startUsed() {
    if (!startDrawn()) {
      return false;
    }
    windowManager = std::make_unique<WindowManager>();
    EXPECT_TRUE(windowManager->ready()) << "openbox did not start (scripts/gui.sh installs it)";
    ui("engineReady");
    ui("loginStatus", R"({"loginStatus": 0})");
    ui("onlineStatus", R"({"onlineStatus": 0})");
    return windowManager->ready();
  }

  // The widget as drawn now; empty when it is not on the screen.
  json seen(const std::string& name) {
    widgets = driver->call("widgets").value("windows", json::array());
    json widget = findWidget(widgets, name);
    return widget.is_object() && widget.value("mapped", false) ? widget : json::object();
  }

  bool clickOn(const std::string& name, int button = 1) {
    if (!drawn(name)) {
      return false;
    }
    return Hand::click(findWidget(widgets, name), button);
  }

  // The search window, opened by a click on the status item, with the keyboard in its field.
  void openSearch() {
    ASSERT_TRUE(clickOn("StatusItem")) << widgets;
    ASSERT_TRUE(drawn("SearchWindow")) << widgets;
    ASSERT_TRUE(kiv::test::waitUntil([&] { return seen("SearchWindow").value("active", false); }))
        << findWidget(widgets, "SearchWindow");
    ASSERT_TRUE(kiv::test::waitUntil([&] { return seen("SearchTextField").value("focused", false); }))
        << findWidget(widgets, "SearchTextField");
  }

  std::vector<std::string> callsOf(const std::string& method) {
    std::vector<std::string> found;
    for (const auto& call : control({"dump"}).second["ui"]["calls"]) {
      if (call.value("method", "") == method) {
        found.push_back(call.contains("args") ? call["args"].dump() : std::string());
      }
    }
    return found;
  }
};

TEST_F(InputTest, AClickOutsideHidesTheSearchWindowAndTheIconClickThatFollowsDoesNotReopenIt) {
  ASSERT_TRUE(startUsed()) << "Xvfb could not start (scripts/gui.sh installs it)";
  openSearch();
  json window = seen("SearchWindow");
  EXPECT_FALSE(window.value("decorated", true)) << window;  // a panel: no title bar
  screenshot("focus-search-open.png");

  // A click on the desktop beside it takes the focus away: the window hides.
  ASSERT_TRUE(Hand::click(40, 760));
  EXPECT_TRUE(drawn("SearchWindow", false)) << widgets;
  EXPECT_TRUE(kiv::test::waitUntil([&] { return logged("Search window lost focus, closing."); }));
  screenshot("focus-search-hidden.png");

  // Opened again, then a click outside and at once one on the status item, as a person who means
  // to close it: the icon's click comes within 0.3 s of the close and does not reopen it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the grace of the last close
  openSearch();
  ASSERT_TRUE(drawn("StatusItem"));
  const auto [ix, iy] = Hand::middle(findWidget(widgets, "StatusItem"));
  ASSERT_TRUE(Hand::xdo({"mousemove", "--sync", "40", "760", "click", "1", "mousemove", "--sync",
                         std::to_string(ix), std::to_string(iy), "click", "1"}));
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] { return logged("Ignoring search show; window was just dismissed by focus loss"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(seen("SearchWindow").empty()) << findWidget(widgets, "SearchWindow");
  screenshot("focus-icon-click-within-grace.png");

  // Later, the icon opens it again.
  ASSERT_TRUE(clickOn("StatusItem"));
  EXPECT_TRUE(drawn("SearchWindow")) << widgets;
  quit();
}

}  // namespace
}  // namespace kiv::peers
