/*
 * Checks that PopoverManager opens a window for the share kind alone, and not before the call has
 * returned. StubWindows records the requests, and spinDispatch() lets queued work run between the
 * checks.
 */
#include "ui/popovermanager.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/ui/core/application.h"
#include "ui/appdelegate.h"
#include "ui/stubwindows.h"

namespace kiv::ui {
namespace {

// A one-shot timer stops the loop after 20 ms; without it run() would not return here.
void spinDispatch() {
  auto& loop = kiv::platform::ui::Application::shared().mainLoop();
  loop.addTimer(std::chrono::milliseconds(20), false, [&loop] { loop.stop(); });
  loop.run();
}

TEST(PopoverDispatch, OnlyTheShareKindOpensItsWindowAfterTheCallReturns) {
  auto delegate = std::make_shared<AppDelegate>();
  PopoverManager manager;
  StubWindows::clearRequests();
  for (std::int32_t kind : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 42, -1}) {
    manager.showPopoverNotification(kind);
  }
  spinDispatch();
  EXPECT_TRUE(StubWindows::requests().empty());

  // The list is still empty before the loop spins, which shows that the window is opened from
  // queued work.
  manager.showPopoverNotification(PopoverManager::kShareFTUX);
  EXPECT_TRUE(StubWindows::requests().empty());
  spinDispatch();
  EXPECT_EQ(StubWindows::requests(), std::vector<std::string>{"ShareFTUXWindow"});
  EXPECT_TRUE(StubWindows::isVisible("ShareFTUXWindow"));
  manager.showPopoverNotification(PopoverManager::kShareFTUX);
  spinDispatch();
  // A second request is recorded even though the window is still open.
  EXPECT_EQ(StubWindows::requests().size(), 2u);
  StubWindows::close("ShareFTUXWindow");
}

}  // namespace
}  // namespace kiv::ui
