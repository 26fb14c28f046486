/*
 * Checks a window's key state and closing, the choice between a control and the main menu for a
 * key press, frames kept in the user defaults, and where a menu opens. The tests call the same
 * methods a drawing backend or driver would and read the outcome from counters, recorded names or
 * JSON. The application is shared between tests, so the one that installs a main menu removes it
 * again and closes its window.
 */
#include "platform/ui/core/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/defaults/userdefaults.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/menu.h"
#include "platform/ui/core/table.h"
#include "testing/support/testsupport.h"

namespace kiv::platform::ui {
namespace {

TEST(WindowKey, AShownWindowResignsOnceUntilItIsKeyAgain) {
  auto window = Window::create("w");
  int resigned = 0;
  window->onResignKey([&] { ++resigned; });
  window->resignKey();  // hidden: no key window to resign
  EXPECT_EQ(resigned, 0);
  window->show();
  EXPECT_TRUE(window->isKey());
  window->resignKey();
  // The window is no longer key after the first call, so this one tells nobody and the count stays
  // at 1.
  window->resignKey();
  EXPECT_EQ(resigned, 1);
  EXPECT_FALSE(window->isKey());
  window->becomeKey();
  window->resignKey();
  EXPECT_EQ(resigned, 2);
  // A handler that closes the window (as the search window does) leaves it hidden and not key.
  window->onResignKey([&] { window->close(); });
  window->show();
  // Both handlers run, the counter first. The second closes the window while resignKey() is still
  // going through its handlers.
  window->resignKey();
  EXPECT_FALSE(window->isVisible());
  window->becomeKey();  // a hidden window cannot become key
  EXPECT_FALSE(window->isKey());
  EXPECT_FALSE(window->toJson()["key"].get<bool>());
}

// A key in the key window presses its control, else chooses the main menu's item with that key
// equivalent while the item and its group are enabled.
TEST(WindowKeys, AKeyPressesItsControlElseChoosesTheMainMenuItemWithIt) {
  auto window = Window::create("keys");
  std::vector<std::string> ran;
  // Read by the content function each time the tree is asked for, so flipping it later adds the
  // button without setting new content.
  bool withControl = false;
  window->setContent([&] {
    Node root(kind::kVStack, {});
    if (withControl) {
      root.child(button("open", "Open", [&] { ran.push_back("control"); }).prop("keyboardShortcut", "cmd+o"));
    }
    return root;
  });
  auto commands = Menu::create("Item");
  auto open = MenuItem::create("Open", [&] { ran.push_back("open"); });
  open->keyEquivalent = "cmd+o";
  commands->addItem(open);
  auto copy = MenuItem::create("Copy Link", [&] { ran.push_back("copy"); });
  copy->keyEquivalent = "cmd+shift+c";
  commands->addItem(copy);
  auto group = MenuItem::create("Item");
  group->submenu = commands;
  auto mainMenu = Menu::create();
  mainMenu->addItem(group);
  auto& app = Application::shared();
  app.setMainMenu(mainMenu);
  window->show();

  EXPECT_TRUE(app.click("key.cmd+shift+c"));
  // The tree has no control with this key yet, so the menu's "Open" item takes it.
  EXPECT_TRUE(app.click("key.cmd+o"));
  // Neither a control nor a menu item has this key, so the click reports that nothing was pressed.
  EXPECT_FALSE(app.click("key.cmd+p"));
  copy->enabled = false;
  EXPECT_FALSE(app.click("key.cmd+shift+c"));
  // "Open" is itself still enabled; its disabled group alone is enough to refuse the key.
  group->enabled = false;
  EXPECT_FALSE(app.click("key.cmd+o"));
  // Now the control answers cmd+o, even though the menu group with the same key is disabled.
  withControl = true;
  EXPECT_TRUE(app.click("key.cmd+o"));
  auto& loop = app.mainLoop();
  // Runs the loop for about 20 ms before comparing, so actions that were queued by the clicks are
  // counted as well.
  loop.addTimer(std::chrono::milliseconds(20), false, [&loop] { loop.stop(); });
  loop.run();
  // One entry for each accepted click, in order; the refused ones leave no trace.
  EXPECT_EQ(ran, (std::vector<std::string>{"copy", "open", "control"}));
  app.setMainMenu(nullptr);
  window->close();
}

TEST(WindowFrameAutosave, KeepsTheFrameUnderItsNameAndRefusesWhatItCannotRead) {
  kiv::test::ScopedHome home;
  auto window = Window::create("w");
  window->saveFrame({10, 20, 300, 200});  // no name: nothing kept
  EXPECT_FALSE(window->savedFrame());
  window->setFrameAutosaveName("Search");
  EXPECT_FALSE(window->savedFrame());
  window->saveFrame({10, 20, 300, 200});
  ASSERT_TRUE(window->savedFrame());
  EXPECT_EQ(window->savedFrame()->x, 10);
  EXPECT_EQ(window->savedFrame()->height, 200);
  // Another window of the same name (the next start) opens there.
  auto later = Window::create("other");
  // The frame belongs to the autosave name, not the identifier: "other" reads what "w" saved.
  later->setFrameAutosaveName("Search");
  ASSERT_TRUE(later->savedFrame());
  EXPECT_EQ(later->savedFrame()->width, 300);
  EXPECT_EQ(later->toJson()["frameAutosaveName"], "Search");

  const auto defaults = UserDefaults::standard();
  ASSERT_TRUE(defaults);
  // "" and "a b c d" give no numbers, "1 2 3" gives three and "1 2 3 4 5" five. "1 2 0 5" has no
  // width, and the height 999999 is over the limit of 100000.
  for (const char* stored : {"", "1 2 3", "1 2 0 5", "1 2 3 4 5", "a b c d", "1 2 300 999999"}) {
    defaults->set("NSWindow Frame Search", Value(stored));
    EXPECT_FALSE(later->savedFrame()) << stored;
  }
  // A value that is not a string counts as no frame, not as an error.
  defaults->set("NSWindow Frame Search", Value(std::int64_t{7}));
  EXPECT_FALSE(later->savedFrame());
}

// Two rows make 1 a valid row for the context click below, with -1 standing for a click beside
// them.
struct TwoRows : TableDataSource {
  int numberOfRows() override { return 2; }
  Node viewForRow(int row) override { return label("row", std::to_string(row)); }
};

TEST(MenuAnchor, AMenuOpensAtItsControlOrTheRowThatWasClicked) {
  auto menu = Menu::create();
  auto item = MenuItem::create("Open");
  item->image = "gear";
  item->keyEquivalent = "cmd+o";
  menu->addItem(item);
  // Anchored to a control and not to a row, hence -1, and pulling down from it.
  menu->popUp({"GearButton", -1, true});
  nlohmann::json json = menu->toJson();
  EXPECT_EQ(json["anchor"], (nlohmann::json{{"control", "GearButton"}, {"row", -1}, {"pullsDown", true}}));
  EXPECT_EQ(json["items"][0]["image"], "gear");
  EXPECT_EQ(json["items"][0]["keyEquivalent"], "cmd+o");
  menu->cancel();
  // Cancelling drops the anchor, so the key is absent from the JSON instead of holding old values.
  EXPECT_FALSE(menu->toJson().contains("anchor"));

  auto table = Table::create("Results");
  auto rows = std::make_shared<TwoRows>();
  table->setDataSource(rows);
  table->setMenu(menu);
  // The table opens its menu with its own identifier and the clicked row as the anchor, and not as
  // a pull-down.
  table->contextClick(1);
  EXPECT_EQ(menu->anchor().controlId, "Results");
  EXPECT_EQ(menu->anchor().row, 1);
  EXPECT_FALSE(menu->anchor().pullsDown);
  menu->cancel();
  table->contextClick(-1);  // beside the rows: the menu still opens, at the table
  EXPECT_EQ(menu->anchor().row, -1);
  menu->cancel();
}

}  // namespace
}  // namespace kiv::platform::ui
