/*
 * Checks how waits for the configured external drive end, with the volume table playing the disks
 * and recorded events showing what happened and in which order. One test starts two waits while
 * the drive is missing, then lists it unmounted and finally mounted; the other waits with no drive
 * configured. Results come in through queued work, so the table is written or the wait started
 * first, and the checks follow drainUntil, settle or drainMain.
 */
#include "ui/ExternalDrive/volumemanager.h"

#include <gtest/gtest.h>

#include "ui/ExternalDrive/volumetestsupport.h"

namespace kiv::ui::test {
namespace {

constexpr char kDrive[] = "11111111-2222-3333-4444-555555555555";
constexpr char kOther[] = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

using VolumeManagerWait = VolumeModelFixture;

TEST_F(VolumeManagerWait, CompletesOnlyWhenTheConfiguredDriveAppearsAndAfterReportingIt) {
  configureDrive(kDrive, "Backup");
  const auto driveFolder = home.home() / "Backup";
  const auto otherFolder = home.home() / "Other";
  std::filesystem::create_directories(driveFolder);
  std::filesystem::create_directories(otherFolder);
  writeTable({tableVolume(kOther, "Other", otherFolder.string())});
  manager = VolumeManager::create(environment());
  ASSERT_TRUE(drainUntil([&] { return manager->volumes().size() == 1; }));
  EXPECT_EQ(manager->configuredVolumeUUID(), volumeUUID(kDrive));
  EXPECT_FALSE(manager->isConfiguredVolumeMounted());

  startWait(1);
  startWait(2);
  settle();
  // Another volume coming does not end the waits; the drive's absence is told once per wait.
  writeTable({tableVolume(kOther, "Other", otherFolder.string()), tableVolume(kDrive, "Backup", "")});
  settle();
  EXPECT_EQ(recorded(), (std::vector<std::string>{"notification", "notification"}));

  clearRecorded();
  writeTable({tableVolume(kOther, "Other", otherFolder.string()),
              tableVolume(kDrive, "Backup", driveFolder.string())});
  ASSERT_TRUE(drainUntil([&] { return recorded().size() == 3; }));
  // The mount is reported before either wait ends, and both end together.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"mounted", "wait 1 done", "wait 2 done"}));
  EXPECT_TRUE(manager->isConfiguredVolumeMounted());
}

TEST_F(VolumeManagerWait, EndsAtOnceWithoutAConfiguredVolume) {
  manager = VolumeManager::create(environment());
  startWait(1);
  drainMain();
  // With no external drive configured the manager counts the configured volume as mounted, so the
  // wait ends without a notification.
  EXPECT_TRUE(manager->isConfiguredVolumeMounted());
  EXPECT_EQ(recorded(), std::vector<std::string>{"wait 1 done"});
}

}  // namespace
}  // namespace kiv::ui::test
