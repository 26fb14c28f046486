/*
 * Runs KivSyncUninstaller against real files under temporary folders that stand for a Mac and its
 * console user's home. The fixture writes the console user's name and a table of homes, and its
 * helpers build signed or unsigned bundles and leftover files. The tests pass hints to detect() or
 * performCleanup(), then compare the reported paths and counts with what is still on disk. Swapped
 * bundles and malformed paths go straight to the static validatedKivSyncBundle() and remove().
 */
#include "autoupdater/mac/KivAutoupdater/kivsyncuninstaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/security/codesigntestsupport.h"
#include "platform/security/trust.h"
#include "testing/support/testsupport.h"

namespace kiv::au {
namespace {

namespace fs = std::filesystem;
using Outcome = KivSyncUninstaller::RemovalOutcome;

// A machine under a temporary root whose console user has a temporary home.
class KivSyncUninstallerTest : public ::testing::Test {
 protected:
  // The chain used for signing becomes a trust anchor here, before a test asks for a proof. The
  // two text files have to agree on the name "someone": one says who is at the console, the other
  // maps that name to the temporary home.
  void SetUp() override {
    kiv::test::installAnchors(chain(), kp::sysPath(kp::security::kAnchorsFolder));
    fs::create_directories(kp::sysPath("/var/run"));
    fs::create_directories(kp::sysPath("/etc/kiv"));
    std::ofstream(kp::sysPath("/var/run/kiv-console-user")) << "someone\n";
    std::ofstream(kp::sysPath("/etc/kiv/homes")) << "someone:" << home() << "\n";
  }
  // Made once on first use and shared by the tests of the process, so bundle() signs with the very
  // chain that SetUp() installed as an anchor.
  static const kiv::test::TestChain& chain() {
    static const auto made = kiv::test::makeCodeSigningChain();
    return made;
  }
  std::string home() const { return userHome_.path().string(); }

  // A bundle of the identifier with an executable and a file inside, signed when a team is given.
  static fs::path bundle(const fs::path& path, const std::string& identifier = "com.kiv.sync",
                         const std::string& team = "") {
    // std::ofstream creates no folders, so Resources has to exist before the strings file is
    // written into it.
    fs::create_directories(path / "Contents/Resources");
    kp::writePlistAtomic(path / "Contents/Info.plist",
                         {{"CFBundleIdentifier", kp::Value(identifier)}, {"CFBundleExecutable", "Kiv Sync"}});
    kiv::test::copyProgram("/bin/true", path / "Contents/MacOS/Kiv Sync");
    std::ofstream(path / "Contents/Resources/strings") << "text";
    // Signing comes last because a code signature covers the bundle's contents as they stand at
    // that moment. A team other than kTestTeamId gets a new chain that SetUp() did not install, so
    // such a bundle differs in its anchor as well as in its team.
    if (!team.empty()) {
      kiv::test::signProgram(path, identifier,
                             team == kiv::test::kTestTeamId ? chain() : kiv::test::makeCodeSigningChain(team),
                             team);
    }
    return path;
  }
  // Makes the parent folders first; without them the stream would fail to open and the file would
  // be missing without an error.
  static void file(const fs::path& path, const std::string& text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  kiv::test::ScopedHome root_;
  kiv::test::TempDir userHome_;
  kiv::test::TempDir elsewhere_;
  // Declared last, so it is built after the temporary folders and destroyed before them.
  KivSyncUninstaller uninstaller_;
};

// The two bundles in the Applications folders are accepted unsigned. A bundle known just from a
// hint needs the right signature and identifier: signedCopy has both, otherTeam and unsignedCopy
// fail on the signature, and notKivSync is properly signed but carries another identifier.
TEST_F(KivSyncUninstallerTest, FindsProvenBundlesOnceAndRemovesThemWithTheLeftovers) {
  const fs::path system = bundle(kp::sysPath("/Applications/Kiv Sync.app"));
  const fs::path user = bundle(home() + "/Applications/Kiv Sync.app");
  const fs::path signedCopy =
      bundle(elsewhere_.path() / "Signed/Kiv Sync.app", "com.kiv.sync", kiv::test::kTestTeamId);
  const fs::path otherTeam = bundle(elsewhere_.path() / "Other/Kiv Sync.app", "com.kiv.sync", "OTHERTEAM9");
  const fs::path unsignedCopy = bundle(elsewhere_.path() / "Unsigned/Kiv Sync.app");
  const fs::path notKivSync =
      bundle(elsewhere_.path() / "Drive/Kiv Drive.app", "com.kiv.desktop", kiv::test::kTestTeamId);
  fs::create_directory_symlink(signedCopy, elsewhere_.path() / "Link.app");
  file(home() + "/Library/Application Support/Kiv/Kiv Sync/sync.db");
  // signedCopy is reachable here by its own path, through Link.app and with "/." appended, and
  // system is also found without a hint. The expected list below still holds each of them once.
  const std::vector<std::string> hints{signedCopy.string(),
                                       otherTeam.string(),
                                       unsignedCopy.string(),
                                       notKivSync.string(),
                                       (elsewhere_.path() / "Link.app").string(),
                                       signedCopy.string() + "/.",
                                       system.string()};

  // sync.db is the sole leftover in the home at this point, as the others are written after this
  // call. The cleanup later keeps it, so user data is reported but not removed.
  const auto detection = uninstaller_.detect(ipc::AUCleanupTargetKivSync, hints);
  EXPECT_EQ(detection.appBundlePaths,
            (std::vector<std::string>{system.string(), user.string(), signedCopy.string()}));
  EXPECT_TRUE(detection.userDataPresent);

  const std::string helpers = kp::sysPath("/Library/PrivilegedHelperTools").string();
  file(helpers + "/com.kiv.sync.bootstrapper");
  file(home() + "/Library/Logs/Kiv/Kiv Sync/sync.log");
  file(home() + "/Library/Caches/com.kiv.sync/Cache.db");
  file(home() + "/Library/Cookies/com.kiv.sync.binarycookies");
  file(home() + "/Library/Group Containers/" + std::string(kiv::test::kTestTeamId) + ".com.kiv.sync/data");
  const auto result = uninstaller_.performCleanup(ipc::AUCleanupTargetKivSync, hints);
  EXPECT_TRUE(result.succeeded);
  // Three bundles plus the five leftovers written above: helper tool, log, cache, cookies and
  // group container. A bundle or folder counts as one item, whatever it holds.
  EXPECT_EQ(result.itemsRemoved, 3 + 5);
  // symlink_status() does not follow links, so a dangling link left behind would still count as
  // present.
  for (const fs::path& gone : {system, user, signedCopy, fs::path(helpers + "/com.kiv.sync.bootstrapper"),
                               fs::path(home() + "/Library/Caches/com.kiv.sync")}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  for (const fs::path& kept : {otherTeam, unsignedCopy, notKivSync, fs::path(home() + "/Library/Logs/Kiv"),
                               fs::path(home() + "/Library/Application Support/Kiv/Kiv Sync/sync.db")}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  // Nothing left to do: missing bundles and leftovers are neither removed nor failures.
  const auto again = uninstaller_.performCleanup(ipc::AUCleanupTargetKivSync, {});
  EXPECT_TRUE(again.succeeded);
  EXPECT_EQ(again.itemsRemoved, 0);
}

// Each link below is a different way from a removable item into `outside`: from within a bundle,
// through the folder that holds a leftover, and as the leftover itself. The files in `outside`
// have to survive all three.
TEST_F(KivSyncUninstallerTest, RemovalFollowsNoLinkAndStaysInsideItsFolder) {
  // A bundle with a link to a folder elsewhere: the link goes, the folder stays.
  const fs::path outside = elsewhere_.path() / "precious";
  file(outside / "keep.txt");
  const fs::path system = bundle(kp::sysPath("/Applications/Kiv Sync.app"));
  fs::create_directory_symlink(outside, system / "Contents/Resources/elsewhere");
  fs::create_symlink(outside / "keep.txt", system / "Contents/Resources/file-link");
  // Leftovers whose folder resolves outside the home, or that are links themselves.
  fs::create_directories(home() + "/Library");
  // Caches itself is the link, so the leftover path Library/Caches/com.kiv.sync leads to
  // outside/com.kiv.sync, which the next line fills.
  fs::create_directory_symlink(outside, home() + "/Library/Caches");
  file(outside / "com.kiv.sync/keep.txt");
  fs::create_directories(home() + "/Library/Cookies");
  fs::create_symlink(outside / "keep.txt", home() + "/Library/Cookies/com.kiv.sync.binarycookies");
  fs::create_directories(home() + "/Library/Containers");
  fs::create_directory_symlink(outside, home() + "/Library/Containers/com.kiv.sync.findersyncext");

  const auto result = uninstaller_.performCleanup(ipc::AUCleanupTargetKivSync, {});
  EXPECT_TRUE(result.succeeded);
  // The links inside the bundle go with it and are not counted apart. The entry behind the linked
  // Caches folder adds nothing to the count, and skipping it does not make the cleanup fail.
  EXPECT_EQ(result.itemsRemoved, 3) << "the bundle and the two links";
  EXPECT_FALSE(fs::exists(fs::symlink_status(system)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home() + "/Library/Cookies/com.kiv.sync.binarycookies")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home() + "/Library/Containers/com.kiv.sync.findersyncext")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "com.kiv.sync/keep.txt")) << "its folder resolved outside the home";

  // A bundle swapped for another between its proof and its removal is refused.
  const fs::path swapped = bundle(kp::sysPath("/Applications/Kiv Sync.app"));
  const auto proven = KivSyncUninstaller::validatedKivSyncBundle(swapped.string(), false);
  ASSERT_TRUE(proven);
  // Renaming works within one file system, so both temporary folders have to share one. The
  // replacement has the same path, identifier and contents as the proven bundle, which leaves the
  // recorded identity to tell them apart.
  fs::rename(swapped, elsewhere_.path() / "moved.app");
  bundle(swapped);
  EXPECT_EQ(KivSyncUninstaller::remove(swapped.string(), proven->identity, std::nullopt), Outcome::failed);
  EXPECT_TRUE(fs::exists(swapped / "Contents/Info.plist"));

  // No identity or enclosing folder is passed for these, so the form of the path alone has to
  // cause the refusal. The check after the loop shows that Applications outlived both spellings
  // that end in a dot component.
  for (const std::string& path :
       {std::string("/"), std::string("relative"), kp::sysPath("/Applications/..").string(),
        kp::sysPath("/Applications/.").string()}) {
    EXPECT_EQ(KivSyncUninstaller::remove(path, std::nullopt, std::nullopt), Outcome::failed) << path;
  }
  // The parent folder is missing too, and that still means absent rather than failed.
  EXPECT_EQ(KivSyncUninstaller::remove(home() + "/missing/item", std::nullopt, home()), Outcome::absent);
  EXPECT_TRUE(fs::exists(kp::sysPath("/Applications")));
}

TEST_F(KivSyncUninstallerTest, UnknownTargetsAndAMissingConsoleUserLimitTheWork) {
  const fs::path system = bundle(kp::sysPath("/Applications/Kiv Sync.app"));
  // Target 0 yields nothing although the bundle sits in Applications and is hinted as well. The
  // cleanup below reports failure for it instead of an empty success.
  const auto none = uninstaller_.detect(0, {system.string()});
  EXPECT_TRUE(none.appBundlePaths.empty());
  EXPECT_FALSE(none.userDataPresent);
  const auto refused = uninstaller_.performCleanup(0, {});
  EXPECT_FALSE(refused.succeeded);
  EXPECT_EQ(refused.itemsRemoved, 0);
  EXPECT_TRUE(fs::exists(system));

  // Nobody at the console: no home is searched or cleaned, the helper tools still are.
  std::ofstream(kp::sysPath("/var/run/kiv-console-user")) << "loginwindow\n";
  const fs::path user = bundle(home() + "/Applications/Kiv Sync.app");
  file(home() + "/Library/Application Support/Kiv/Kiv Sync/sync.db");
  file(home() + "/Library/Caches/com.kiv.sync/Cache.db");
  file(kp::sysPath("/Library/PrivilegedHelperTools/com.kiv.sync.iconhelper").string());
  const auto detection = uninstaller_.detect(ipc::AUCleanupTargetKivSync, {});
  EXPECT_EQ(detection.appBundlePaths, std::vector<std::string>{system.string()});
  EXPECT_FALSE(detection.userDataPresent);
  const auto result = uninstaller_.performCleanup(ipc::AUCleanupTargetKivSync, {});
  // The system bundle and the icon helper. The bundle and the cache in the home are left alone,
  // although the homes table still lists that folder.
  EXPECT_EQ(result.itemsRemoved, 2);
  EXPECT_TRUE(fs::exists(user));
  EXPECT_TRUE(fs::exists(home() + "/Library/Caches/com.kiv.sync"));
}

}  // namespace
}  // namespace kiv::au
