/*
 * Writes a preferences file into a scoped home, builds a gear menu over a fake context, updates it
 * once and checks the items by their tags. Each table row gets a fresh controller and menu, but
 * the home and the fake context are shared by the rows, so a row has to set both the preferences
 * and the feature switch it depends on.
 */
#include "ui/MenuBar/gearmenu.h"

#include <gtest/gtest.h>

#include "platform/foundation/plist.h"
#include "platform/ui/core/menu.h"
#include "testing/support/testsupport.h"
#include "ui/Model/appcontexttestsupport.h"

namespace kiv::ui {
namespace {

namespace kpui = kiv::platform::ui;
using G = GearMenuController;

// Without a mounted volume (no volume manager yet): the drive message, and the items that need the
// drive turned off.
TEST(GearMenuState, ExternalDriveMessageAndPreferencesFollowTheConfiguration) {
  kiv::test::ScopedHome home;
  auto delegate = std::make_shared<test::FakeAppContext>();
  const auto suite = home.home() / "Library/Preferences/com.kiv.desktop.plist";
  std::filesystem::create_directories(suite.parent_path());

  struct Case {
    const char* what;
    kp::Dict prefs;
    bool hideUnhide;
    const char* driveText;
    bool preferencesShown;
  };
  const Case cases[] = {
      {"no drive configured", {}, false, "Reconnect external drive to access Kiv Drive content.", false},
      {"named drive",
       {{"preferences/mac_external_drive_volume_name", kp::Value("Backup")}},
       false,
       "Reconnect \"Backup\" to access Kiv Drive content.",
       false},
      {"a feature switch shows preferences",
       {},
       true,
       "Reconnect external drive to access Kiv Drive content.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the file for each row, the empty dictionaries included, so the name "Backup" from
    // the second row is gone when the third expects the text without a name.
    kp::writePlistAtomic(suite, c.prefs);
    delegate->features.isHideUnhideEnabled = c.hideUnhide;
    auto gear = std::make_shared<G>(delegate);
    auto menu = gear->generateGearMenu();
    gear->updateMenu(*menu);
    auto drive = menu->itemWithTag(G::kTagExternalDrive);
    // The view is dereferenced below, so a missing item or view ends the test here, along with the
    // rows still to come.
    ASSERT_TRUE(drive && drive->view);
    EXPECT_FALSE(drive->hidden);
    EXPECT_FALSE(menu->itemWithTag(G::kTagExternalDriveSeparator)->hidden);
    EXPECT_EQ(drive->view->find("GearMenuItemExternalDrive")->props.at("text"), c.driveText);
    EXPECT_FALSE(menu->itemWithTag(G::kTagOpenWeb)->enabled);
    EXPECT_FALSE(menu->itemWithTag(G::kTagProblemItems)->enabled);
    // Hidden and enabled are separate flags and have to move together: the first row expects
    // hidden true and enabled false, the third the reverse.
    EXPECT_EQ(menu->itemWithTag(G::kTagPreferences)->hidden, !c.preferencesShown);
    EXPECT_EQ(menu->itemWithTag(G::kTagPreferences)->enabled, c.preferencesShown);
    // Logged out: no account rows, no Log Out.
    EXPECT_TRUE(menu->itemWithTag(G::kTagUserName)->hidden);
    EXPECT_TRUE(menu->itemWithTag(G::kTagAccountSeparator)->hidden);
    EXPECT_FALSE(menu->itemWithTag(G::kTagLogout)->enabled);
    EXPECT_EQ(menu->findItem("GearMenuItemAbout")->title, "About Kiv Drive");
    EXPECT_EQ(menu->findItem(G::kTagSendLogs)->title, "Send Logs\u2026");
  }
}

}  // namespace
}  // namespace kiv::ui
