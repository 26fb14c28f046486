/*
 * Checks the parts of AppDelegate that can be tried on an object fresh from create(): what it
 * derives from kivFolderPath, the update success flag and the copying of feature switches. The
 * path tests write kivFolderPath directly and compare what the getters return. The feature test
 * has to turn the main loop, since it reads the switches only after the loop has run.
 */
#include "ui/App/appdelegate.h"

#include <gtest/gtest.h>

#include "platform/ui/core/application.h"
#include "ui/Notifications/notificationtestsupport.h"

namespace {

struct RootCase {
  std::string root;
  std::optional<std::string> shown;
};

}  // namespace

// The expected name is what follows "Kiv-" in the last path component, so ".../Kiv-Work" gives
// "Work", with or without a trailing slash. A bare "Kiv", another prefix and an empty root give
// nullopt, not an empty string.
TEST(AppDelegateHelpers, RootFolderNameLosesItsDomainPrefixOnlyWhenItHasOne) {
  const RootCase cases[] = {
      {"/Users/me/Library/CloudStorage/Kiv-Work", "Work"},
      {"/Users/me/Library/CloudStorage/Kiv-Work/", "Work"},
      {"/Users/me/Library/CloudStorage/Kiv", std::nullopt},
      {"/Users/me/Library/CloudStorage/Other-Work", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row needs its own delegate, because a name cached by one row would answer for the next.
    auto delegate = kiv::ui::AppDelegate::create();
    delegate->kivFolderPath = c.root;
    EXPECT_EQ(delegate->getRootFolderWithoutDomainPrefix(), c.shown) << c.root;
    // Cached once found, whatever the root becomes.
    delegate->kivFolderPath = "/elsewhere/Kiv-Other";
    // Only a found name is cached. Rows that gave "Work" still give it here, while rows that gave
    // nullopt look again and find "Other" in the new root.
    EXPECT_EQ(delegate->getRootFolderWithoutDomainPrefix(),
              c.shown ? c.shown : std::optional<std::string>("Other"))
        << c.root;
  }
}

TEST(AppDelegateHelpers, IconPathJoinsRootAndRelativePathWithOneSeparator) {
  // One delegate can serve all rows here: the icon path follows kivFolderPath at each call, unlike
  // the cached folder name above.
  auto delegate = kiv::ui::AppDelegate::create();
  const struct {
    std::string root, relative, path;
  } cases[] = {
      {"/r/Kiv-W", "a/b.pdf", "/r/Kiv-W/a/b.pdf"},
      {"/r/Kiv-W/", "a/b.pdf", "/r/Kiv-W/a/b.pdf"},
      {"/r/Kiv-W", "/a/b.pdf", "/r/Kiv-W/a/b.pdf"},
      {"/r/Kiv-W/", "/a", "/r/Kiv-W/a"},
  };
  for (const auto& c : cases) {
    delegate->kivFolderPath = c.root;
    EXPECT_EQ(delegate->getIconForFile(c.relative).path, c.path);
  }
  delegate->kivFolderPath = "/r";
  EXPECT_EQ(delegate->getIconForFile("x.pdf").contentType, "com.adobe.pdf");
  // The type comes from the extension, so a name without one has no content type.
  EXPECT_EQ(delegate->getIconForFile("folder").contentType, std::nullopt);
}

// The update notification, through the application's own routes, clears the flag that asked for it.
TEST(AppDelegateHelpers, TheHandledUpdateNotificationClearsTheUpdateSuccessFlag) {
  kiv::ui::test::NotificationHarness h;
  auto delegate = kiv::ui::AppDelegate::create();
  delegate->setDisplayUpdateSuccess();
  // Makes sure the flag was set at all, or the last check would pass without the notification
  // having done anything.
  ASSERT_TRUE(delegate->displayUpdateSuccess);
  const auto manager = kiv::ui::NotificationManager::create(
      {h.center, h.scheduler, nullptr, kiv::ui::NotificationNames{}, delegate});
  manager->displayUpdateSuccessAndFTUX(false, false);
  EXPECT_FALSE(delegate->displayUpdateSuccess);
}

// Each update of the feature switches replaces all of them: a switch the record leaves out is
// off. The root path is taken only when the record carries one.
TEST(AppDelegateHelpers, FeatureSwitchesAreCopiedWholeAndAMissingRootPathKeepsTheOldOne) {
  auto delegate = kiv::ui::AppDelegate::create();
  const auto apply = [&](const kiv::uiipc::EngineFeatures& features) {
    delegate->updateFeatureFlips(features);
    auto& loop = kiv::platform::ui::Application::shared().mainLoop();
    // The stop is queued behind the work that updateFeatureFlips leaves for the main loop, so
    // run() returns only after the new switches are in place. Calling apply() and checking at once
    // is valid for that reason.
    loop.perform([&loop] { loop.stop(); });
    loop.run();
  };
  EXPECT_TRUE(delegate->features.isHideUnhidePreferencesFilterEnabled);  // on until told

  kiv::uiipc::EngineFeatures first;
  first.__set_hideUnhideEnabled(true);
  first.__set_mfoEnabled(true);
  first.__set_kivRootPath("/Users/me/Kiv");
  apply(first);
  EXPECT_TRUE(delegate->features.isHideUnhideEnabled);
  EXPECT_TRUE(delegate->features.isMfoEnabled);
  // The record never mentions this switch, so its starting value of true is overwritten with
  // false.
  EXPECT_FALSE(delegate->features.isHideUnhidePreferencesFilterEnabled);
  EXPECT_EQ(delegate->kivFolderPath, "/Users/me/Kiv");

  kiv::uiipc::EngineFeatures second;
  second.__set_externalDriveEnabled(true);
  apply(second);
  EXPECT_FALSE(delegate->features.isHideUnhideEnabled);
  EXPECT_FALSE(delegate->features.isMfoEnabled);
  EXPECT_TRUE(delegate->features.isExternalDriveEnabled);
  EXPECT_EQ(delegate->kivFolderPath, "/Users/me/Kiv");
}
