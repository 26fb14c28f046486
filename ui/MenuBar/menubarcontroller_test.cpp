#include "ui/MenuBar/menubarcontroller.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "platform/ui/core/window.h"
#include "ui/Search/searchwindow.h"

namespace kiv::ui {
namespace {

using Icon = MenubarIcon;

TEST(MenubarIconTest, OneTableOverLoginOnlineEngineUpdateAndOnboarding) {
  struct Case {
    const char* what;
    MenubarState state;
    Icon icon;
  };
  // online, login, engine ready, mounted, update, critical, onboarding
  const Case cases[] = {
      {"all well", {0, 0, true, true, false, false, false}, Icon::ONLINE},
      {"engine not ready", {0, 0, false, true, true, true, true}, Icon::OFFLINE},
      {"critical update", {0, 0, true, true, true, true, false}, Icon::UPDATE_CRITICAL},
      {"update", {0, 0, true, true, true, false, true}, Icon::UPDATE_PENDING},
      {"critical flag without update", {0, 0, true, true, false, true, false}, Icon::ONLINE},
      {"onboarding", {0, 0, true, true, false, false, true}, Icon::UPDATE_FTUX},
      {"offline, onboarding", {1, 0, true, true, false, false, true}, Icon::UPDATE_FTUX_OFFLINE},
      {"logged out, onboarding", {0, 1, true, true, false, false, true}, Icon::OFFLINE},
      {"other login value", {0, 7, true, true, false, false, false}, Icon::OFFLINE},
      {"volume missing", {0, 0, true, false, true, true, false}, Icon::OFFLINE},
      {"volume missing, onboarding", {0, 0, true, false, false, false, true}, Icon::UPDATE_FTUX_OFFLINE},
      {"offline with update", {1, 0, true, true, true, true, false}, Icon::OFFLINE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseMenubarIcon(c.state), c.icon) << c.what;
  }
  for (int i = 0; i < 6; ++i) {
    const auto icon = static_cast<Icon>(i);
    EXPECT_EQ(menubarIcon(rawValue(icon)), icon);
  }
  EXPECT_EQ(rawValue(Icon::UPDATE_PENDING), "menubar_update");
  EXPECT_FALSE(menubarIcon("menubar_online_light"));
  EXPECT_FALSE(menubarIcon(""));
}

TEST(SearchWindowFocusLoss, ACloseByFocusLossIsConsumedOnceWithinItsGrace) {
  SearchWindowController search({});
  EXPECT_FALSE(search.consumeFocusLossCloseIfPending(0.3));
  search.show();
  search.window()->resignKey();
  EXPECT_FALSE(search.isVisible());
  EXPECT_TRUE(search.consumeFocusLossCloseIfPending(0.3));
  EXPECT_FALSE(search.consumeFocusLossCloseIfPending(0.3));  // the next click opens it again

  search.show();
  search.window()->resignKey();
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_FALSE(search.consumeFocusLossCloseIfPending(0.3));
  // A hidden window is no key window: it has no focus to lose.
  search.window()->resignKey();
  EXPECT_FALSE(search.consumeFocusLossCloseIfPending(0.3));
  // Opened by the shortcut after a close by focus loss: the mark stays for the next icon click.
  search.show();
  search.window()->resignKey();
  search.show();
  EXPECT_TRUE(search.consumeFocusLossCloseIfPending(0.3));
  // The window looks like a panel: no title bar or buttons, content up to the top edge.
  const auto window = search.window()->toJson();
  EXPECT_EQ(window["styleMask"], 0x8001);
  EXPECT_EQ(window["titlebarTransparent"], true);
  EXPECT_EQ(window["hiddenButtons"].size(), 3u);
  EXPECT_EQ(window["frameAutosaveName"], "Search");
}

}  // namespace
}  // namespace kiv::ui
