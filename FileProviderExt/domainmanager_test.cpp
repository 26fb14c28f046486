/*
 * Checks which shared temporary directory a DomainManager reports for a domain, depending on the
 * volume UUID in its user info, the macOS major version and the directories its folder manager can
 * supply. Each row builds a new domain, a fake folder manager handed in through the factory, and a
 * manager that is queried on its own queue. A second test checks that the hydration denylist is
 * kept in the standard user defaults as one array, which each write replaces as a whole.
 */
#include "FileProviderExt/domainmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "FileProviderExt/extensiontestsupport.h"
#include "platform/defaults/userdefaults.h"
#include "platform/foundation/os.h"
#include "shared/mac/fpeutil.h"
#include "testing/support/testsupport.h"

namespace kiv::extension {
namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;

using test::FolderManager;

class DomainManagerTest : public ::testing::Test {
 protected:
  // The version set for testing outlives the test body, so it is cleared here, which also covers a
  // failed ASSERT that leaves the body early.
  ~DomainManagerTest() override { kp::os::setVersionForTesting(std::nullopt); }
  kiv::test::ScopedHome home_;
  kiv::test::TempDir folders_;
};

TEST_F(DomainManagerTest, TheSharedTemporaryDirectoryFollowsTheVolumeAndTheSystem) {
  struct Case {
    const char* name;
    int osMajor;
    bool onExternalVolume;  // the volume UUID key in the user info
    bool stateKnown;
    bool temporaryKnown;
    const char* expected;  // below the test's folders; nullptr: none
  };
  const Case cases[] = {
      {"internal volume", 15, false, true, true, "tmp"},
      {"external volume", 15, true, true, true, "state/fpeShare"},
      {"external volume on macOS 14 counts as internal", 14, true, true, true, "tmp"},
      {"external volume without a state directory: no fallback", 15, true, false, true, nullptr},
      {"internal volume without a temporary directory", 15, false, true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kp::os::setVersionForTesting(kp::os::Version{c.osMajor, 0, 0});
    fp::Domain domain;
    domain.identifier = "kiv";
    domain.displayName = "Kiv Drive";
    if (c.onExternalVolume) {
      domain.userInfo[FPEUtil::volumeUUIDKey()] = "2C1A-0000";
    }
    // Rebuilt for each row, so that an fpeShare directory left by one row cannot satisfy the
    // is_directory check of a later one.
    fs::remove_all(folders_ / "state");
    fs::create_directories(folders_ / "state");
    // The factory returns this same object, so the test can read its counter after the manager has
    // used it.
    std::shared_ptr<FolderManager> fake = std::make_shared<FolderManager>(
        domain, c.stateKnown ? std::optional<fs::path>(folders_ / "state") : std::nullopt,
        c.temporaryKnown ? std::optional<fs::path>(folders_ / "tmp") : std::nullopt);
    DomainManager manager(domain, [fake](const fp::Domain&) { return fake; });
    const auto dir = manager.queue().syncValue([&] {
      manager.accessStateDirectoryIfNecessary();
      return manager.domainTempDir();
    });
    if (c.expected) {
      ASSERT_TRUE(dir);
      EXPECT_EQ(*dir, folders_ / c.expected);
      // Only "state" was created above, so an existing state/fpeShare was made by the block on the
      // queue. For "tmp" just the path is compared, as the test never creates that directory.
      EXPECT_TRUE(fs::is_directory(*dir) || std::string(c.expected) == "tmp");
    } else {
      EXPECT_FALSE(dir);
      // An empty answer is asked for again.
      const int asked = fake->temporaryAsked;
      manager.queue().sync([&] { manager.domainTempDir(); });
      // On an internal volume the repeated query must reach the folder manager again, so the count
      // rises by one; on an external volume it stays. The flag alone is enough here because the
      // macOS 14 row expects a directory and never enters this branch.
      EXPECT_EQ(fake->temporaryAsked, asked + (c.onExternalVolume ? 0 : 1));
    }
  }
}

TEST(HydrationDenylistTest, BuiltInListIsInstalledAndReplacedWhole) {
  kiv::test::ScopedHome home;
  const auto names = HydrationDenylist::getMacHydrationDenylist();
  ASSERT_EQ(names.size(), 30u);
  EXPECT_EQ(names.front(), "esets_daemon");
  EXPECT_EQ(names[17], "Backup and Sync");
  EXPECT_EQ(names.back(), "com.apple.quicklook.ThumbnailsAgent");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());

  auto stored = [] {
    std::vector<std::string> out;
    auto value = kp::UserDefaults::standard()->object(HydrationDenylist::kDefaultsKey);
    // A missing key and a value that is no array both give nullopt, which differs from an empty
    // vector. The last check therefore proves that an empty list is stored as an empty array and
    // does not remove the key.
    if (!value || !value->get<kp::Array>()) {
      return std::optional<std::vector<std::string>>();
    }
    for (const kp::Value& v : *value->get<kp::Array>()) {
      out.push_back(*v.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(out);
  };
  HydrationDenylist::installBuiltInDenylist();
  EXPECT_EQ(stored(), names);
  HydrationDenylist::apply({"mds_stores", "Finder"});
  EXPECT_EQ(stored(), (std::vector<std::string>{"mds_stores", "Finder"}));
  HydrationDenylist::apply({});
  EXPECT_EQ(stored(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kiv::extension
