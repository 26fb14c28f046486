// The preferences window's rows: which appear for which features, and how a row reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/core/node.h"
#include "ui/ExternalDrive/volumetestsupport.h"
#include "ui/Preferences/preferencesrows.h"
#include "ui/Preferences/preferencesview.h"

namespace kiv::ui {
namespace {

namespace kpui = kiv::platform::ui;

// Lists the controls in display order by taking the last child of each row. A row therefore has to
// keep its control last and can't be empty, and the "PreferencesRows" container has to exist even
// when no feature is on.
std::vector<std::string> controlsOf(const kpui::Node& view) {
  std::vector<std::string> ids;
  for (const auto& row : view.find("PreferencesRows")->children) {
    ids.push_back(row.children.back().accessibilityId);
  }
  return ids;
}

TEST(PreferencesView, RowsFollowTheFeatures) {
  struct Case {
    bool hide, drive, folders, usm;
    std::vector<std::string> rows;
  };
  const std::string hide = "PreferencesWindowHideUnhideButton",
                    drive = "PreferencesWindowExternalDriveButton",
                    folders = "PreferencesWindowKnownFolderRedirectionButton",
                    usm = "PreferencesWindowOpenShareDialogOnCopySharedLinkToggle";
  // The expected order stays hide, drive, folders, usm whichever features are on; the mixed cases
  // show that a missing row leaves no gap.
  const Case cases[] = {
      {false, false, false, false, {}},
      {true, true, true, true, {hide, drive, folders, usm}},
      {false, true, false, true, {drive, usm}},
      {true, false, true, false, {hide, folders}},
  };
  for (const auto& c : cases) {
    PreferencesView view;
    view.isHideUnhideEnabled = c.hide;
    view.isExternalDriveEnabled = c.drive;
    view.isMacKnownFolderRedirectionEnabled = c.folders;
    view.isUsmEnabled = c.usm;
    view.companyName = "Kiv";
    const kpui::Node body = view.body();
    EXPECT_EQ(controlsOf(body), c.rows);
    EXPECT_EQ(body.find("PreferencesHeader")->props.at("text"), "Preferences");
  }
}

TEST(PreferencesView, RowsReadTitleSubtitleAndHintAndTheSwitchWritesItsValue) {
  PreferencesItemRowView item{
      "Kiv Folder Location", "Travel Disk", "Choose", "Change\u2026", "B", [] {}, "Tap"};
  kpui::Node row = item.body();
  // With a subtitle the text's first child is a line of two parts, the title with ": " added and
  // then the subtitle.
  const auto& line = row.find("B.text")->children.front();
  EXPECT_EQ(line.children.at(0).props.at("text"), "Kiv Folder Location: ");
  EXPECT_EQ(line.children.at(1).props.at("text"), "Travel Disk");
  EXPECT_EQ(row.find("B")->props.at("accessibilityHint"), "Tap");
  item.subtitle.reset();
  // This replaces the tree that line refers into, so line must not be used from here on.
  row = item.body();
  EXPECT_EQ(row.find("B.text")->children.front().props.at("text"), "Kiv Folder Location");  // no colon

  std::vector<bool> written;
  PreferencesToggleRowView toggle{"Copy shared link", "Open", "T", true,
                                  [&](bool on) { written.push_back(on); }};
  kpui::Node node = toggle.body();
  EXPECT_EQ(node.find("T")->props.at("state"), "on");
  node.find("T")->actions.at("click")();
  // The click reports the opposite of isOn: on gives false, off gives true. The test changes isOn
  // itself before building the second node, which is why written ends as false, true.
  toggle.isOn = false;
  toggle.body().find("T")->actions.at("click")();
  EXPECT_EQ(written, (std::vector<bool>{false, true}));
}

using PreferencesLocation = test::VolumeModelFixture;

TEST_F(PreferencesLocation, SubtitleIsTheConfiguredVolumeThenTheStoredNameThenTheBootVolumes) {
  const std::string drive = "0B7C1E52-1D5E-4C8E-9C55-2F1E6C1D2A10";
  // With no manager at all the boot volume's name is the fallback.
  EXPECT_EQ(PreferencesView::locationSubtitle(nullptr), "Macintosh HD");
  configureDrive(drive, "Travel Disk");
  // The drive is not connected: the name stored when it was chosen.
  manager = VolumeManager::create(environment());
  // This test has written no volume table yet, so only the name stored by configureDrive can
  // supply the subtitle.
  manager->setSelectedAndConfiguredVolumeUUID();
  drainMain();
  EXPECT_EQ(PreferencesView::locationSubtitle(manager), "Travel Disk");
  // Connected under a new name: the volume's own.
  const auto folder = home.home() / "Volumes/Travel";
  std::filesystem::create_directories(folder);
  // The entry has the same identifier as the configured drive but another name, so "Travel 2" can
  // only come from the table.
  writeTable({test::tableVolume(drive, "Travel 2", folder.string())});
  // The new table isn't expected to show at once, so the check repeats while main-thread work is
  // drained.
  ASSERT_TRUE(drainUntil([&] { return PreferencesView::locationSubtitle(manager) == "Travel 2"; }));
}

}  // namespace
}  // namespace kiv::ui
