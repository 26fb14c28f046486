#include "ui/KextEnabling/kextwindows.h"

#include <gtest/gtest.h>

#include "platform/ui/core/window.h"
#include "ui/Model/appcontexttestsupport.h"

using kiv::ui::KextRestartController;
using kiv::ui::test::FakeAppContext;

// Closing the restart window quits the sync application of the link the window was made with,
// never the running application's; without a link the window just closes.
TEST(KextRestartWindow, ClosingItQuitsOverItsOwnLink) {
  const auto running = std::make_shared<FakeAppContext>();
  const auto own = std::make_shared<FakeAppContext>();
  auto controller = KextRestartController::create(own);
  controller->showWindow();
  controller->window()->performClose();
  EXPECT_FALSE(controller->window()->isVisible());
  EXPECT_EQ(own->actions, std::vector<std::string>{"quit 0"});
  EXPECT_TRUE(running->actions.empty());

  auto unlinked = KextRestartController::create({});
  unlinked->showWindow();
  unlinked->window()->performClose();
  EXPECT_FALSE(unlinked->window()->isVisible());
  EXPECT_TRUE(running->actions.empty());
}
