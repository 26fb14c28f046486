#include "ui/Quit/quitkivviewcontroller.h"

#include <gtest/gtest.h>

#include "ui/Model/appcontexttestsupport.h"
#include "ui/Quit/quitstoryboard.h"

using kiv::ui::QuitKivViewController;

// An open file's path line in the quit dialog.
TEST(QuitDialogRows, ThePathLineStartsAtAllFilesOnlyInsideTheDrive) {
  const struct {
    const char* path;
    const char* root;
    const char* line;
  } cases[] = {
      {"/Users/u/Kiv/Docs/a.txt", "/Users/u/Kiv", "All Files > Docs > a.txt"},
      {"/Users/u/Kiv/a.txt", "/Users/u/Kiv/", "All Files > a.txt"},
      // A neighbour whose name starts with the drive's is not inside it.
      {"/Users/u/Kiv Archive/a.txt", "/Users/u/Kiv", "/ > Users > u > Kiv Archive > a.txt"},
      {"/tmp/x.txt", "/Users/u/Kiv", "/ > tmp > x.txt"},
      {"/tmp/x.txt", "", "/ > tmp > x.txt"},
      {"", "/Users/u/Kiv", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuitKivViewController::displayPath(c.path, c.root, "All Files"), c.line) << c.path;
  }
}

// The wait window shown while the sync application resets or logs out is titled with the name of
// the application it was made for, and with the product's own before there is one.
TEST(QuitStoryboard, TheWaitWindowIsTitledWithTheApplicationsName) {
  const auto titleOf = [](std::weak_ptr<kiv::ui::AppContext> context) {
    const auto controller = kiv::ui::instantiateQuitStoryboardController("logoutwait", std::move(context));
    controller->contentViewController()->viewDidAppear();
    return controller->window()->title();
  };
  EXPECT_EQ(titleOf({}), "Kiv Drive");
  const auto context = std::make_shared<kiv::ui::test::FakeAppContext>();
  context->appDisplayName = "Drive Test";
  EXPECT_EQ(titleOf(context), "Drive Test");
}
