/*
 * Checks the wizard and the dialogs for existing users as plain node trees: a test builds a view
 * or a page, finds nodes by accessibility id, runs their click actions and compares props. A press
 * changes the view and not a tree already taken from it, so the tests ask for body() again after a
 * press. Seen flags live in the user defaults, and the tests that depend on them declare a
 * ScopedHome first. Order matters inside those tests, because building the settings page or
 * marking an item seen changes what later lines read.
 */
#include "ui/FTUX/freshinstallftux.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/paths.h"
#include "testing/support/testsupport.h"
#include "ui/FTUX/externaldriveftux.h"
#include "ui/FTUX/freshinstallbuttons.h"
#include "ui/FTUX/knownfolderredirectionftux.h"

namespace kiv::ui {
namespace {

namespace fs = std::filesystem;
namespace kp = kiv::platform;
namespace kpui = kiv::platform::ui;

// Reads a seen flag straight from the standard defaults rather than through the items under test.
// Without a store the answer is false, the same as for a flag that was not set.
bool wizardFlag(const std::string& key) {
  auto defaults = kp::UserDefaults::standard();
  return defaults && defaults->boolValue(key);
}

// The ids of the buttons in a wizard page's button group, left to right.
std::vector<std::string> wizardButtonIds(const kpui::Node& page) {
  // A page without the button group gives an empty list, so the caller's comparison fails with the
  // expected ids printed instead of crashing on a null node.
  std::vector<std::string> ids;
  if (const kpui::Node* group = page.find("FTUXFreshInstallButtons")) {
    for (const auto& button : group->children) {
      ids.push_back(button.accessibilityId);
    }
  }
  return ids;
}

// A node that is absent and a node without text both give "", so an expected text that is not
// empty fails as an ordinary mismatch.
std::string wizardText(const kpui::Node& page, const std::string& id) {
  const kpui::Node* node = page.find(id);
  return node && node->props.count("text") ? node->props.at("text") : "";
}

// Returns void because ASSERT_TRUE needs it; a failed assertion leaves only this helper and the
// calling test goes on. The action runs before the call returns, so a temporary body() passed as
// the page lives long enough.
void press(const kpui::Node& page, const std::string& id) {
  const kpui::Node* node = page.find(id);
  ASSERT_TRUE(node) << id;
  node->actions.at("click")();
}

// The __set_ functions store the value and raise its is-set flag, which plain assignment does not.
// A false argument leaves the feature unsent, which is not the same as sent as off.
uiipc::EngineFeatures wizardFeatures(bool externalDrive, bool hideUnhide, bool knownFolders) {
  uiipc::EngineFeatures f;
  if (externalDrive) {
    f.__set_externalDriveEnabled(true);
  }
  if (hideUnhide) {
    f.__set_hideUnhideEnabled(true);
  }
  if (knownFolders) {
    f.__set_macKnownFolderRedirectionEnabled(true);
  }
  return f;
}

// Passes on the flags that the item's constructor worked out, so checks on the view also cover
// that constructor. The empty owner means no application, hence no volume model.
std::shared_ptr<FTUXFreshInstallView> wizardFor(const FTUXFreshInstall& item) {
  return FTUXFreshInstallView::create(item.showExternalDrivePreference, item.showHideUnhidePreference,
                                      item.showKnownFolderRedirectionPreference, {});
}

// Runs each feature set from the item's constructor through to the rows on page four, then checks
// that the seen flag overrides the features.
TEST(FTUXFreshInstall, OffersASettingOnlyForAFeatureSentAsOn) {
  kiv::test::ScopedHome home;
  uiipc::EngineFeatures unsent;  // values without their is-set flags
  unsent.externalDriveEnabled = unsent.hideUnhideEnabled = unsent.macKnownFolderRedirectionEnabled = true;
  uiipc::EngineFeatures off;
  // Here the is-set flag is up but the value is false, the reverse of the case above. Together the
  // two show that both conditions are needed.
  off.__set_externalDriveEnabled(false);
  struct Case {
    const char* name;
    uiipc::EngineFeatures features;
    std::vector<std::string> rows;
  };
  // The first three cases expect no rows, so the wizard has three pages. One feature is already
  // enough for a fourth page, and with all three the rows keep a fixed order: external drive, hide
  // and unhide, known folders.
  for (const auto& c :
       {Case{"none", {}, {}}, Case{"values not sent", unsent, {}}, Case{"sent as off", off, {}},
        Case{"known folders only",
             wizardFeatures(false, false, true),
             {"FTUXFreshInstallKnownFolderRedirectionButtonRow"}},
        Case{"all three",
             wizardFeatures(true, true, true),
             {"FTUXFreshInstallExternalDriveButtonRow", "FTUXFreshInstallHideUnhideButtonRow",
              "FTUXFreshInstallKnownFolderRedirectionButtonRow"}}}) {
    SCOPED_TRACE(c.name);
    const FTUXFreshInstall item(c.features);
    // Holds for every case, because nothing in the loop marks the wizard itself seen: building
    // page four sets only the flags of the two dialogs for existing users. That is why markSeen()
    // waits until after the loop.
    EXPECT_TRUE(item.hasSlidesToDisplay());
    auto wizard = wizardFor(item);
    EXPECT_EQ(wizard->totalPageCount(), c.rows.empty() ? 3 : 4);
    const kpui::Node one = wizard->body();
    EXPECT_EQ(wizardText(one, "FTUXFreshInstallStepIndicator"), c.rows.empty() ? "1 of 3" : "1 of 4");
    // Without a setting page three ends the wizard, so there is no settings page to walk to.
    if (c.rows.empty()) {
      continue;
    }
    // The tree in "one" stays at page one after the press. Each later press therefore takes a new
    // body(), whose buttons belong to the page now current.
    press(one, "FTUXFreshInstallNextButtonOnPageOne");
    press(wizard->body(), "FTUXFreshInstallNextButtonOnPageTwo");
    press(wizard->body(), "FTUXFreshInstallNextButtonOnPageThree");
    const kpui::Node four = wizard->body();
    std::vector<std::string> rows;
    // A row's id is its button's id with "Row" added: the button FTUXFreshInstallHideUnhideButton
    // sits in FTUXFreshInstallHideUnhideButtonRow.
    for (const auto& row : four.find("FTUXFreshInstallPreferenceRows")->children) {
      rows.push_back(row.accessibilityId);
    }
    EXPECT_EQ(rows, c.rows);
  }
  // Seen once, the wizard never qualifies again, whatever the features.
  FTUXFreshInstall::markSeen();
  // All three features are on, so only the seen flag can make this false.
  EXPECT_FALSE(FTUXFreshInstall(wizardFeatures(true, true, true)).hasSlidesToDisplay());
  EXPECT_TRUE(wizardFlag("coauthFtuxDisplayed"));
}

// Walks the wizard one press at a time and compares the indicator, the buttons and their keys
// after each step.
TEST(FTUXFreshInstall, PagesMoveByTheirButtonsAndThePrimaryAnswersReturn) {
  kiv::test::ScopedHome home;
  // The first step of a walk has a null press, because it describes the page a new view opens
  // with.
  struct Step {
    const char* press;      // on the page shown before
    const char* indicator;  // of the page then shown
    std::vector<std::string> buttons;
  };
  struct Case {
    const char* name;
    bool settings;
    std::vector<Step> steps;
  };
  // The short walk goes back from page two and forward again, the long one goes back from page
  // four. Page three differs between them: its right button is Finish when it is the last page of
  // three and Next when a fourth follows.
  const std::vector<Case> cases{
      {"three pages",
       false,
       {{nullptr, "1 of 3", {"FTUXFreshInstallNextButtonOnPageOne"}},
        {"FTUXFreshInstallNextButtonOnPageOne",
         "2 of 3",
         {"FTUXFreshInstallBackButtonOnPageTwo", "FTUXFreshInstallNextButtonOnPageTwo"}},
        {"FTUXFreshInstallBackButtonOnPageTwo", "1 of 3", {"FTUXFreshInstallNextButtonOnPageOne"}},
        {"FTUXFreshInstallNextButtonOnPageOne",
         "2 of 3",
         {"FTUXFreshInstallBackButtonOnPageTwo", "FTUXFreshInstallNextButtonOnPageTwo"}},
        {"FTUXFreshInstallNextButtonOnPageTwo",
         "3 of 3",
         {"FTUXFreshInstallBackButtonOnPageThree", "FTUXFreshInstallFinishButton"}}}},
      {"four pages",
       true,
       {{nullptr, "1 of 4", {"FTUXFreshInstallNextButtonOnPageOne"}},
        {"FTUXFreshInstallNextButtonOnPageOne",
         "2 of 4",
         {"FTUXFreshInstallBackButtonOnPageTwo", "FTUXFreshInstallNextButtonOnPageTwo"}},
        {"FTUXFreshInstallNextButtonOnPageTwo",
         "3 of 4",
         {"FTUXFreshInstallBackButtonOnPageThree", "FTUXFreshInstallNextButtonOnPageThree"}},
        {"FTUXFreshInstallNextButtonOnPageThree",
         "4 of 4",
         {"FTUXFreshInstallBackButtonOnPageFour", "FTUXFreshInstallFinishButton"}},
        {"FTUXFreshInstallBackButtonOnPageFour",
         "3 of 4",
         {"FTUXFreshInstallBackButtonOnPageThree", "FTUXFreshInstallNextButtonOnPageThree"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hide and unhide alone is enough for a fourth page, and its row sets no flag of another
    // dialog while the walk builds that page.
    auto wizard = FTUXFreshInstallView::create(false, c.settings, false, {});
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.indicator);
      if (step.press) {
        press(wizard->body(), step.press);
      }
      const kpui::Node page = wizard->body();
      EXPECT_EQ(wizardText(page, "FTUXFreshInstallStepIndicator"), step.indicator);
      EXPECT_EQ(wizardButtonIds(page), step.buttons);
      // Return presses the primary button; Back has no key.
      for (const auto& id : step.buttons) {
        const auto& props = page.find(id)->props;
        // Back buttons are recognised by their id. An absent shortcut reads as "", so the
        // comparison proves that Back has none and that Next and Finish both answer Return.
        const bool back = id.find("Back") != std::string::npos;
        EXPECT_EQ(props.count("keyboardShortcut") ? props.at("keyboardShortcut") : "", back ? "" : "return")
            << id;
      }
      // The link to the article on AI applications is on the third page only.
      const kpui::Node* link = page.find("FTUXFreshInstallConnectAIAppsLink");
      // Compares the page number and not the total: "3 of 3" and "3 of 4" both start with '3',
      // while "1 of 3" and "2 of 3" must have no link.
      EXPECT_EQ(link != nullptr, std::string(step.indicator).front() == '3');
      if (link) {
        EXPECT_EQ(link->props.at("url"),
                  "https://support.kiv.com/kiv-drive/getting-started-with-kiv-drive/"
                  "connecting-ai-apps-to-kiv-drive");
        EXPECT_EQ(link->props.at("title"), "Learn how to connect AI apps to Kiv Drive");
      }
    }
  }
  // The walks check Finish only by id and key, so its title is checked here on a button built
  // directly. The action may be empty because nothing presses it.
  const kpui::Node finish = finishButton({}, FTUXColorScheme::light, "Kiv");
  EXPECT_EQ(finish.props.at("title"), "Finish & Open Kiv");
}

// Checks the file name by itself first and then the hero node that the layout builds from the same
// name.
TEST(FTUXFreshInstall, HeroVideosFollowTheColourSchemeAndPageThreeShowsItsPicture) {
  struct Case {
    FTUXColorScheme scheme;
    const char* asset;
    const char* file;
  };
  // The scheme is put between stem and extension, so page1.mp4 becomes page1+light.mp4. The last
  // case asks for dark and still keeps its name, because a name without .mp4 is a picture used for
  // both schemes.
  for (const auto& c :
       {Case{FTUXColorScheme::light, "ftux_freshinstall_page1.mp4", "ftux_freshinstall_page1+light.mp4"},
        Case{FTUXColorScheme::dark, "ftux_freshinstall_page2.mp4", "ftux_freshinstall_page2+dark.mp4"},
        Case{FTUXColorScheme::dark, "ftux_freshinstall_page3", "ftux_freshinstall_page3"}}) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(FTUXFreshInstallPageLayout::heroMediaFileName(c.asset, c.scheme), c.file);
    // The layout takes the asset name separately from the page index, so index 1 serves for all
    // three assets. The nullopt leaves out the article link.
    const kpui::Node page =
        FTUXFreshInstallPageLayout{c.scheme, 1, 3, "T", "B", c.asset, {}, std::nullopt, {}}.body();
    const kpui::Node* hero = page.find("FTUXFreshInstallHero");
    ASSERT_TRUE(hero);
    EXPECT_EQ(hero->props.at("accessibilityHidden"), "true");
    // The extension decides the kind of node: a video carries a path to a file and a poster, a
    // picture only the name of its image.
    if (std::string(c.asset).ends_with(".mp4")) {
      // The bundle's media in the build tree.
      EXPECT_EQ(hero->kind, kpui::kind::kVideo);
      EXPECT_EQ(fs::path(hero->props.at("path")).filename(), c.file);
      EXPECT_TRUE(fs::exists(hero->props.at("poster")));
    } else {
      EXPECT_EQ(hero->kind, kpui::kind::kImage);
      EXPECT_EQ(hero->props.at("image"), c.file);
    }
  }
}

// Builds page four directly, without a view, to show that body() itself writes the seen flags. The
// checks that expect unset flags must come before the page with all rows is built.
TEST(FTUXFreshInstall, TheSettingsPageMarksWhatItShowsAndNamesTheVolume) {
  kiv::test::ScopedHome home;
  // The null volume model makes the drive's subtitle fall back to stored or default names. Every
  // call builds a new page, so it picks up defaults and a system version changed since the last
  // one.
  const auto pageFour = [](bool externalDrive, bool hideUnhide, bool knownFolders) {
    return PageFour{{}, 4, {}, {}, externalDrive, hideUnhide, knownFolders, nullptr, FTUXColorScheme::light,
                    {}}
        .body();
  };
  // The hide and unhide row alone marks nothing.
  const kpui::Node hideOnly = pageFour(false, true, false);
  EXPECT_EQ(wizardText(hideOnly, "FTUXFreshInstallStepIndicator"), "4 of 4");
  EXPECT_TRUE(hideOnly.find("FTUXFreshInstallHideUnhideButton"));
  EXPECT_FALSE(hideOnly.find("FTUXFreshInstallHideUnhideButton.subtitle"));
  EXPECT_FALSE(wizardFlag(FTUXExternalDrive::kDisplayedKey));
  EXPECT_FALSE(wizardFlag(FTUXKnownFolderRedirection::kDisplayedKey));
  // A row's first child is its icon. No version file has been written yet at this point, and the
  // system then counts as older than 26.
  EXPECT_EQ(hideOnly.find("FTUXFreshInstallHideUnhideButtonRow")->children[0].props.at("image"),
            "folder_eye_slash_macOS15");

  // No volume known and none stored: the boot volume's name.
  const kpui::Node all = pageFour(true, true, true);
  EXPECT_EQ(wizardText(all, "FTUXFreshInstallExternalDriveButton.subtitle"), "Default: Macintosh HD");
  EXPECT_EQ(wizardText(all, "FTUXFreshInstallKnownFolderRedirectionButton.description"),
            "Sync your Desktop and Documents folders with Kiv");
  EXPECT_TRUE(wizardFlag(FTUXExternalDrive::kDisplayedKey));
  EXPECT_TRUE(wizardFlag(FTUXKnownFolderRedirection::kDisplayedKey));
  // Both features are sent as on, so the flags set by building the page are what keeps the two
  // dialogs from qualifying.
  EXPECT_FALSE(FTUXExternalDrive::shouldShow(wizardFeatures(true, false, false)));
  EXPECT_FALSE(FTUXKnownFolderRedirection::shouldShow(wizardFeatures(false, false, true)));
  // A stored drive name is used when the volume model does not know the volume.
  kp::UserDefaults::suite("com.kiv.desktop")
      ->set("preferences/mac_external_drive_volume_name", kp::Value("Backup"));
  EXPECT_EQ(wizardText(pageFour(true, false, false), "FTUXFreshInstallExternalDriveButton.subtitle"),
            "Default: Backup");

  // macOS 26 draws the hide and unhide row with its own icon.
  const fs::path version = kp::sysPath("/etc/kiv/os-version");
  fs::create_directories(version.parent_path());
  // The stream is a temporary and closes at the end of the statement, so the version is on disk
  // before the next page reads it. 26.0 is the lowest version that gets the new icon.
  std::ofstream(version) << "26.0\n";
  EXPECT_EQ(
      pageFour(false, true, false).find("FTUXFreshInstallHideUnhideButtonRow")->children[0].props.at("image"),
      "folder_eye_slash_macOS26");
}

// Checks that the seen flags do not depend on whether a settings window could be opened.
TEST(FTUXFreshInstall, ARowsButtonCountsTheWizardSeenEvenWithoutItsWindow) {
  kiv::test::ScopedHome home;
  // No application here: no manager opens anything, yet the wizard will not come back.
  FTUXFreshInstallView::create(true, false, false, {})
      ->openPreferences(FTUXFreshInstallPreferenceType::externalDrive);
  // The row's button marks both flags, as markSeen() does, so the co-authoring dialog will not
  // follow either.
  EXPECT_TRUE(wizardFlag("ftuxDisplayed"));
  EXPECT_TRUE(wizardFlag("coauthFtuxDisplayed"));
  EXPECT_FALSE(FTUXFreshInstall().hasSlidesToDisplay());
  // Without the volume model there is no window.
  EXPECT_FALSE(FTUXFreshInstall().createWindowController({}));
}

// Checks colours, opacity and keys on the style and on a finished button, then the layout of a
// settings row.
TEST(FTUXFreshInstallButtons, StyleAndRows) {
  struct Case {
    bool primary;
    FTUXColorScheme scheme;
    const char* text;
    const char* background;
  };
  // Only the secondary button's text depends on the scheme: blue on light, white on dark. A
  // primary button is white on blue in both, and a secondary one has no background, written here
  // as "".
  for (const auto& c : {Case{true, FTUXColorScheme::light, "white", kFTUXFreshInstallBlue},
                        Case{true, FTUXColorScheme::dark, "white", kFTUXFreshInstallBlue},
                        Case{false, FTUXColorScheme::light, kFTUXFreshInstallBlue, ""},
                        Case{false, FTUXColorScheme::dark, "white", ""}}) {
    const FTUXFreshInstallButtonStyle style{c.primary, c.scheme};
    EXPECT_EQ(style.foregroundColor(), c.text);
    EXPECT_EQ(style.background().value_or(""), c.background);
    EXPECT_DOUBLE_EQ(style.opacity(true), 0.8);
    EXPECT_DOUBLE_EQ(style.opacity(false), 1.0);
    const kpui::Node button = FTUXFreshInstallButton("Next", {}, c.primary, std::nullopt, "B", c.scheme);
    EXPECT_EQ(button.props.at("textColor"), c.text);
    EXPECT_EQ(button.props.count("background") ? button.props.at("background") : "", c.background);
    // A button made with nullopt carries no shortcut prop at all, rather than an empty one.
    EXPECT_FALSE(button.props.count("keyboardShortcut"));
  }
  // A row without subtitle leaves no gap: the description follows the title.
  int pressed = 0;
  const kpui::Node row = PreferencesRowButton{kpui::Node(kpui::kind::kImage, {}),
                                              "Title",
                                              std::nullopt,
                                              "Description",
                                              "Change…",
                                              [&] { ++pressed; },
                                              "Row"}
                             .body();
  // The icon is child 0 and the column of texts child 1. The size is asserted before the column is
  // indexed, so a wrong count ends the test instead of reading past the end.
  const kpui::Node& texts = row.children[1];
  ASSERT_EQ(texts.children.size(), 2u);
  EXPECT_EQ(texts.children[0].accessibilityId, "Row.title");
  EXPECT_EQ(texts.children[1].accessibilityId, "Row.description");
  EXPECT_EQ(texts.props.at("spacing"), "4");
  // The plain id "Row" belongs to the button inside the row, and its click must reach the callback
  // exactly once.
  row.find("Row")->actions.at("click")();
  EXPECT_EQ(pressed, 1);
}

// Covers the two dialogs for existing users: when they qualify, which keys their buttons answer,
// and what their setup buttons do without an application.
TEST(FTUXExistingUser, ItemsQualifyOnTheirSentFeatureUntilSeen) {
  kiv::test::ScopedHome home;
  uiipc::EngineFeatures unsent;
  unsent.externalDriveEnabled = unsent.macKnownFolderRedirectionEnabled = true;
  EXPECT_FALSE(FTUXExternalDrive::shouldShow(unsent));
  EXPECT_FALSE(FTUXKnownFolderRedirection::shouldShow(unsent));
  const auto on = wizardFeatures(true, false, true);
  EXPECT_TRUE(FTUXExternalDrive::shouldShow(on));
  EXPECT_TRUE(FTUXKnownFolderRedirection::shouldShow(on));
  // An item built with false has nothing to show and gives no window. Built with true, the
  // external drive item gives one even for an empty owner, unlike the wizard, which needs the
  // volume model.
  EXPECT_FALSE(FTUXExternalDrive(false).createWindowController({}));
  EXPECT_FALSE(FTUXKnownFolderRedirection(false).createWindowController({}));
  auto window = FTUXExternalDrive(true).createWindowController({});
  ASSERT_TRUE(window);
  EXPECT_EQ(window->window()->title(), "Kiv");
  // The flag belongs to the kind of dialog and not to an item, so marking a default-built item
  // changes what shouldShow() answers for the same features.
  FTUXExternalDrive().markFTUXSeen();
  FTUXKnownFolderRedirection().markFTUXSeen();
  EXPECT_FALSE(FTUXExternalDrive::shouldShow(on));
  EXPECT_FALSE(FTUXKnownFolderRedirection::shouldShow(on));

  // Close answers Escape and comes before the preferences button, which answers Return.
  const kpui::Node drive = FTUXExternalDriveExistingUserView{{}}.body();
  const kpui::Node* pane = drive.find("FTUXButtonPane");
  ASSERT_EQ(pane->children.size(), 3u);
  EXPECT_EQ(pane->children[1].accessibilityId, "FTUXExternalDriveExistingUserCloseButton");
  EXPECT_EQ(pane->children[1].props.at("keyboardShortcut"), "escape");
  EXPECT_EQ(pane->children[2].accessibilityId, "FTUXExternalDriveExistingUserPreferencesButton");
  EXPECT_EQ(pane->children[2].props.at("keyboardShortcut"), "return");
  EXPECT_EQ(wizardText(drive, "FTUXModalTitle"),
            "New: You can change your Kiv folder location to an external drive");
  const kpui::Node folders = FTUXKnownFolderRedirectionView{{}}.body();
  EXPECT_EQ(folders.find("FTUXKnownFolderRedirectionDoneButton")->props.at("keyboardShortcut"), "return");
  EXPECT_EQ(wizardText(folders, "FTUXKnownFolderRedirectionTitle"), "Sync your local folders to Kiv");
  // Without the managers the setup buttons change nothing.
  kp::UserDefaults::standard()->remove(FTUXExternalDrive::kDisplayedKey);
  kp::UserDefaults::standard()->remove(FTUXKnownFolderRedirection::kDisplayedKey);
  // Differs from the wizard, whose row button counts it as seen even when no window opens: these
  // dialogs still qualify afterwards.
  FTUXExternalDriveExistingUserView{}.openPreferences();
  FTUXKnownFolderRedirectionView{}.openPreferences();
  EXPECT_TRUE(FTUXExternalDrive::shouldShow(on));
  EXPECT_TRUE(FTUXKnownFolderRedirection::shouldShow(on));
}

}  // namespace
}  // namespace kiv::ui
