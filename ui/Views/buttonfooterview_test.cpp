/*
 * Presses buttons in a shown window by identifier and by key, then runs the main loop briefly so
 * that the queued presses take effect before the counter is read.
 */
#include "ui/Views/buttonfooterview.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"

namespace kiv::ui {
namespace {

namespace kpui = kiv::platform::ui;

// The one-shot timer ends the loop after 20 ms; without it run() would not return.
void runQueuedPresses() {
  auto& loop = kpui::Application::shared().mainLoop();
  loop.addTimer(std::chrono::milliseconds(20), false, [&loop] { loop.stop(); });
  loop.run();
}

TEST(ButtonView, ClicksAndKeyEquivalentsPressItUnlessDisabled) {
  int pressed = 0;
  // Captured by reference, so setting it later disables the button without new content being set.
  bool disabled = false;
  auto window = kpui::Window::create("ButtonViewTestWindow");
  window->setContent([&] {
    kpui::Node row(kpui::kind::kHStack, {});
    row.child(ButtonView(
        "Generic OK title", [&] { pressed += 1; }, "withKey", std::string("return"), disabled));
    row.child(ButtonView(
        "Plain", [&] { pressed += 10; }, "withoutKey", std::nullopt, false));
    return row;
  });
  window->show();
  auto& app = kpui::Application::shared();
  // The title is shown as given, never looked up.
  EXPECT_EQ(window->content().find("withKey")->props.at("title"), "Generic OK title");

  EXPECT_TRUE(app.click("withKey"));
  EXPECT_TRUE(app.click("key.return"));
  EXPECT_TRUE(app.click("withoutKey"));
  EXPECT_FALSE(app.click("key.escape"));  // nobody has it
  runQueuedPresses();
  // withKey pressed by click and by return gives 1 + 1, withoutKey adds 10, and the unassigned
  // escape adds nothing: 12.
  EXPECT_EQ(pressed, 12);

  disabled = true;
  EXPECT_FALSE(app.click("withKey"));
  EXPECT_FALSE(app.click("key.return"));
  runQueuedPresses();
  EXPECT_EQ(pressed, 12);
  window->close();
}

}  // namespace
}  // namespace kiv::ui
