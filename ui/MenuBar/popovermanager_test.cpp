/*
 * Sends requests to a manager over a fake context and counts the visible share windows before and
 * after running the main loop, which shows both which kind opens a window and that it opens later.
 */
#include "ui/MenuBar/popovermanager.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"
#include "ui/FTUX/ftuxmanager.h"
#include "ui/Model/appcontexttestsupport.h"

namespace kiv::ui {
namespace {

// Runs the shared main loop for about 20 ms so that queued tasks get their turn; without the
// timer, run would have nothing here to stop it.
void spinDispatch() {
  auto& loop = kiv::platform::ui::Application::shared().mainLoop();
  loop.addTimer(std::chrono::milliseconds(20), false, [&loop] { loop.stop(); });
  loop.run();
}

// The shown windows with the identifier.
std::vector<std::shared_ptr<kiv::platform::ui::Window>> shownWindows(const std::string& identifier) {
  std::vector<std::shared_ptr<kiv::platform::ui::Window>> found;
  for (const auto& window : kiv::platform::ui::Application::shared().windows()) {
    if (window->identifier() == identifier && window->isVisible()) {
      found.push_back(window);
    }
  }
  return found;
}

TEST(PopoverDispatch, OnlyTheShareKindOpensItsWindowAfterTheCallReturns) {
  auto delegate = std::make_shared<test::FakeAppContext>();
  delegate->ftux = std::make_shared<FTUXManager>(FTUXManager::defaultEnvironment(delegate));
  PopoverManager manager(delegate);
  // Covers the logged kinds and numbers without a case; 9, the share kind, is left out.
  for (std::int32_t kind : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 42, -1}) {
    manager.showPopoverNotification(kind);
  }
  spinDispatch();
  EXPECT_TRUE(shownWindows("FTUXShareWindow").empty());

  manager.showPopoverNotification(PopoverManager::kShareFTUX);
  // Still empty, because the task is queued and the loop has not run yet.
  EXPECT_TRUE(shownWindows("FTUXShareWindow").empty());
  spinDispatch();
  EXPECT_EQ(shownWindows("FTUXShareWindow").size(), 1u);
  // Each request opens a window of its own.
  manager.showPopoverNotification(PopoverManager::kShareFTUX);
  spinDispatch();
  const auto shown = shownWindows("FTUXShareWindow");
  EXPECT_EQ(shown.size(), 2u);
  // The application is shared by the whole process, so windows left open would be counted by later
  // tests.
  for (const auto& window : shown) {
    window->close();
  }
  spinDispatch();
}

}  // namespace
}  // namespace kiv::ui
