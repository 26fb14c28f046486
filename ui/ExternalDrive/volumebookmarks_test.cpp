// Regaining access to the configured drive through its bookmark, and the preferences it rests on.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/foundation/bookmark.h"
#include "ui/ExternalDrive/volumemanager.h"
#include "ui/ExternalDrive/volumetestsupport.h"
#include "ui/Model/desktoppreferences.h"

namespace kiv::ui::test {
namespace {

// Lower case on purpose: the file name and the bookmarks below use the upper-case form, so the
// tests also show that the case of a UUID does not matter.
constexpr char kBookmarkedDrive[] = "abcdef01-2345-6789-abcd-ef0123456789";
constexpr char kBookmarkedOther[] = "0F0F0F0F-0000-0000-0000-000000000000";

using VolumeBookmarks = VolumeModelFixture;

TEST_F(VolumeBookmarks, WithoutAConfiguredDriveNothingIsRestoredOrRead) {
  manager = VolumeManager::create(environment());
  // With no drive configured there is no access to regain, which counts as success and not as
  // failure.
  EXPECT_TRUE(manager->restoreSecurityScopedAccessForConfiguredVolume());
  // The folder is made by getBookmarkPath(), so its absence shows that no bookmark path was even
  // asked for.
  EXPECT_FALSE(std::filesystem::exists(home.home() / "Library/Application Support/Kiv/Kiv/Bookmarks"));
}

TEST_F(VolumeBookmarks, PathIsFixedPerVolumeAndItsFolderMade) {
  manager = VolumeManager::create(environment());
  const auto path = manager->getBookmarkPath(volumeUUID(kBookmarkedDrive));
  EXPECT_EQ(path, home.home() / "Library/Application Support/Kiv/Kiv/Bookmarks" /
                      "external_drive_bookmark_ABCDEF01-2345-6789-ABCD-EF0123456789.data");
  EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
  // A second call, now with the folder in place, must give the same path; otherwise a saved
  // bookmark would not be found again.
  EXPECT_EQ(manager->getBookmarkPath(volumeUUID(kBookmarkedDrive)), path);
}

TEST_F(VolumeBookmarks, AccessComesBackOnlyThroughAGoodBookmark) {
  const auto mountPoint = home.home() / "Volumes" / "Backup";
  std::filesystem::create_directories(mountPoint);
  // The volume has to be both in the table and configured; with that settled, the bookmark file is
  // the only thing that varies below.
  writeTable({tableVolume(kBookmarkedDrive, "Backup", mountPoint.string())});
  configureDrive(kBookmarkedDrive, "Backup");
  manager = VolumeManager::create(environment());
  // Asking for the path also creates its folder, without which the stream in `store` could not
  // open the file.
  const auto file = manager->getBookmarkPath(volumeUUID(kBookmarkedDrive));
  // The stream is a temporary, closed at the end of the statement, so the data is on file before
  // the manager reads it.
  const auto store = [&](const std::string& data) { std::ofstream(file, std::ios::binary) << data; };

  EXPECT_FALSE(manager->restoreSecurityScopedAccessForConfiguredVolume());  // none stored

  store(kp::url::bookmark(mountPoint, "ABCDEF01-2345-6789-ABCD-EF0123456789"));
  EXPECT_TRUE(manager->restoreSecurityScopedAccessForConfiguredVolume());
  // A good bookmark is kept, since the next start needs it again.
  EXPECT_TRUE(std::filesystem::exists(file));

  // Made on another volume that was mounted there: stale, and deleted so access is asked again.
  store(kp::url::bookmark(mountPoint, kBookmarkedOther));
  // The path is the right one and exists; only the recorded volume UUID differs, and that alone
  // must be enough to refuse.
  EXPECT_FALSE(manager->restoreSecurityScopedAccessForConfiguredVolume());
  EXPECT_FALSE(std::filesystem::exists(file));

  // A folder that is gone: stale.
  store(kp::url::bookmark(home.home() / "Volumes" / "Gone", "ABCDEF01-2345-6789-ABCD-EF0123456789"));
  EXPECT_FALSE(manager->restoreSecurityScopedAccessForConfiguredVolume());
  EXPECT_FALSE(std::filesystem::exists(file));

  // Data that does not resolve: deleted too.
  store("garbage");
  EXPECT_FALSE(manager->restoreSecurityScopedAccessForConfiguredVolume());
  EXPECT_FALSE(std::filesystem::exists(file));
}

using DesktopPreferences = VolumeModelFixture;

TEST_F(DesktopPreferences, TypedValuesOfTheSharedSuite) {
  const auto suite = desktopSuite();
  using P = ComKivDesktopPreferences;
  EXPECT_EQ(P::getMacExternalDriveUUID(), std::nullopt);
  EXPECT_EQ(P::getKnownFolderRedirectionActive(), std::nullopt);  // missing is not false

  suite->set("preferences/mac_external_drive_uuid", "not-a-uuid");
  // Text that does not parse as a UUID reads as if no drive were configured.
  EXPECT_EQ(P::getMacExternalDriveUUID(), std::nullopt);
  suite->set("preferences/mac_external_drive_uuid", "abcdef01-2345-6789-abcd-ef0123456789");
  EXPECT_EQ(P::getMacExternalDriveUUID(), volumeUUID(kBookmarkedDrive));

  suite->set("preferences/display_user_name", "");
  suite->set("preferences/login_name", "");
  suite->set("preferences/mac_external_drive_volume_name", "");
  // Empty names of the user count as missing, whereas the empty volume name below comes back as an
  // empty string.
  EXPECT_EQ(P::getDisplayUserName(), std::nullopt);
  EXPECT_EQ(P::getLoginName(), std::nullopt);
  EXPECT_EQ(P::getMacExternalDriveVolumeName(), "");
  suite->set("preferences/login_name", "ann@example.com");
  EXPECT_EQ(P::getLoginName(), "ann@example.com");

  // A number is accepted as a boolean too: 0 reads as false, which differs from the nullopt of a
  // missing key above.
  suite->set("preferences/known_folder_redirection_active", 0);
  EXPECT_EQ(P::getKnownFolderRedirectionActive(), false);
  suite->set("preferences/known_folder_redirection_active", true);
  EXPECT_EQ(P::getKnownFolderRedirectionActive(), true);

  P::setMacExternalDriveVolumeName("Backup");
  EXPECT_EQ(P::getMacExternalDriveVolumeName(), "Backup");
  // The same name again writes nothing: the file stays as it was.
  const auto written = std::filesystem::last_write_time(suite->file());
  // Set back by an hour so that a rewrite would show even where file times are coarse; two writes
  // in quick succession could otherwise carry the same time.
  std::filesystem::last_write_time(suite->file(), written - std::chrono::hours(1));
  P::setMacExternalDriveVolumeName("Backup");
  EXPECT_EQ(std::filesystem::last_write_time(suite->file()), written - std::chrono::hours(1));
  P::setMacExternalDriveVolumeName(std::nullopt);
  // Setting nullopt removes the key itself rather than storing an empty name, which the getter
  // would report as "".
  EXPECT_EQ(suite->object("preferences/mac_external_drive_volume_name"), std::nullopt);
}

}  // namespace
}  // namespace kiv::ui::test
