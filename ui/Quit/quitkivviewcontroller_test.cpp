#include "ui/Quit/quitkivviewcontroller.h"

#include <gtest/gtest.h>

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
