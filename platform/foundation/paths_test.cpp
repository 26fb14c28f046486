/*
 * Checks that path lookup and the reported OS version follow the environment. Scoped helpers
 * redirect the home folder, platform root or group container for one test, and results are
 * compared with values built from that redirected state. The version test is a sequence: its later
 * steps depend on the version file and override that earlier ones left.
 */
#include "platform/foundation/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/foundation/os.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
using kiv::test::ScopedEnv;
using kiv::test::ScopedHome;
using kiv::test::TempDir;

TEST(Paths, HomeAndSystemPathsFollowTheEnvironment) {
  ScopedHome home;
  EXPECT_EQ(kp::homeFolder(), home.home());
  // The expected side drops the leading slash because `fs::path` lets an absolute right operand
  // replace the left one.
  EXPECT_EQ(kp::sysPath("/Library/LaunchDaemons/a.plist"),
            home.platformRoot() / "Library/LaunchDaemons/a.plist");
  EXPECT_EQ(kp::sysPath("/"), home.platformRoot());
}

TEST(Paths, SystemRootDefaultsWhenUnset) {
  ScopedEnv root("KIV_PLATFORM_ROOT", "");
  EXPECT_EQ(kp::sysPath("/etc/kiv/os-version"), fs::path("/var/lib/kiv-platform/etc/kiv/os-version"));
}

TEST(Paths, GroupContainerIsCreatedPrivateUnderHome) {
  ScopedHome home;
  ScopedEnv noOverride("KIV_GROUP_CONTAINER", "");
  const fs::path container = kp::groupContainer("Q5RT8N2VXL.k");
  EXPECT_EQ(container, home.home() / "Library" / "Group Containers" / "Q5RT8N2VXL.k");
  struct stat st {};
  ASSERT_EQ(::stat(container.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Paths, GroupContainerOverrideAndBadIds) {
  TempDir shared;
  ScopedEnv override("KIV_GROUP_CONTAINER", shared.path().string());
  EXPECT_EQ(kp::groupContainer("any.group"), shared.path());
  // The override is still in force here, so ids are validated even when it decides the folder.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_THROW(kp::groupContainer(bad), std::invalid_argument) << bad;
  }
}

TEST(OsVersion, FileOverrideAndDefault) {
  ScopedHome home;
  EXPECT_EQ(kp::os::version(), (kp::os::Version{15, 0, 0}));
  EXPECT_TRUE(kp::os::versionString().starts_with("Version 15.0 (Build ")) << kp::os::versionString();

  fs::create_directories(home.platformRoot() / "etc/kiv");
  const struct {
    const char* text;
    kp::os::Version expected;
  } cases[] = {
      {"13.3.1\n", {13, 3, 1}}, {"13.2", {13, 2, 0}}, {"26", {26, 0, 0}},
      {"garbage", {15, 0, 0}},  {"13.", {15, 0, 0}},  {"1.2.3.4", {15, 0, 0}},
  };
  // Missing parts read as zero, while malformed text gives the default 15.0.0 as a whole: "13."
  // does not become 13.0.0.
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // `version()` reads it.
    std::ofstream(home.platformRoot() / "etc/kiv/os-version") << c.text;
    EXPECT_EQ(kp::os::version(), c.expected) << c.text;
  }
  std::ofstream(home.platformRoot() / "etc/kiv/os-version") << "13.3.1";
  EXPECT_TRUE(kp::os::versionString().starts_with("Version 13.3.1 (Build ")) << kp::os::versionString();

  kp::os::setVersionForTesting(kp::os::Version{13, 0, 0});
  EXPECT_EQ(kp::os::version(), (kp::os::Version{13, 0, 0}));
  // Clearing the override brings back the file's 13.3.1 and keeps 13.0.0 from leaking into later
  // tests.
  kp::os::setVersionForTesting(std::nullopt);
  EXPECT_EQ(kp::os::version(), (kp::os::Version{13, 3, 1}));
}
