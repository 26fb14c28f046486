/*
 * Tests the bundle look-ups, home folders, volume state and termination against real folders,
 * mounts and processes. Bundles are folders with an identifier in their Info.plist; the
 * termination test adds a program so that one can be run. The look-up test builds its tree and
 * registry first, then reuses one expected list for both kinds of search. The mount and the
 * programs live in forked children, which the parent reaps and judges by their wait status.
 */
#include "platform/process/applications.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "testing/support/testsupport.h"

namespace process = kp::process;
namespace fs = std::filesystem;

namespace {

void makeBundle(const fs::path& path, const std::string& identifier) {
  fs::create_directories(path / "Contents/MacOS");
  kp::writePlistAtomic(path / "Contents/Info.plist", {{"CFBundleIdentifier", kp::Value(identifier)}});
}

}  // namespace

TEST(Applications, BundlesComeFromTheApplicationFoldersAndTheRegistry) {
  kiv::test::ScopedHome home;
  kiv::test::TempDir elsewhere;
  const fs::path system = kp::sysPath("/Applications");
  makeBundle(system / "Kiv Sync.app", "com.kiv.sync");
  makeBundle(system / "Utilities/Old Kiv Sync.app", "com.kiv.sync");
  // This lies one folder deeper than the scan goes, so it must stay out of the results.
  makeBundle(system / "Utilities/Deeper/Too Deep.app", "com.kiv.sync");
  makeBundle(system / "Other.app", "com.kiv.other");
  makeBundle(home.home() / "Applications/Kiv Sync.app", "com.kiv.sync");
  makeBundle(elsewhere.path() / "Kiv Sync.app", "com.kiv.sync");
  // If links were followed, the bundle in `elsewhere` would turn up again below Linked and as
  // Alias.app.
  fs::create_directory_symlink(elsewhere.path(), system / "Linked");
  fs::create_directory_symlink(elsewhere.path() / "Kiv Sync.app", system / "Alias.app");
  process::registerApplication((elsewhere.path() / "Kiv Sync.app").string());
  process::registerApplication((elsewhere.path() / "Kiv Sync.app").string());
  // Registration does not check the disk; this bundle is never made, so the search has to drop it.
  process::registerApplication((elsewhere.path() / "Gone.app").string());

  const std::vector<std::string> expected{
      (system / "Kiv Sync.app").string(), (system / "Utilities/Old Kiv Sync.app").string(),
      (home.home() / "Applications/Kiv Sync.app").string(), (elsewhere.path() / "Kiv Sync.app").string()};
  EXPECT_EQ(process::applicationURLs("com.kiv.sync"), expected);
  EXPECT_EQ(process::applicationURLs("com.kiv.other"),
            std::vector<std::string>{(system / "Other.app").string()});
  EXPECT_TRUE(process::applicationURLs("com.kiv.none").empty());

  // The machine-wide search looks in the console user's home, wherever the caller's is.
  kiv::test::TempDir userHome;
  makeBundle(userHome.path() / "Applications/Kiv Sync.app", "com.kiv.sync");
  fs::create_directories(kp::sysPath("/var/run"));
  fs::create_directories(kp::sysPath("/etc/kiv"));
  std::ofstream(kp::sysPath("/var/run/kiv-console-user")) << "someone\n";
  // "some" comes first because it is a prefix of "someone": a match that stopped at the shorter
  // name would return /nowhere.
  std::ofstream(kp::sysPath("/etc/kiv/homes"))
      << "some:/nowhere\nsomeone:" << userHome.path().string() << "\n";
  EXPECT_EQ(process::homeDirectoryOf("someone"), userHome.path().string());
  // The table has no line for root, so this answer comes from the system's user database.
  EXPECT_EQ(process::homeDirectoryOf("root"), "/root");
  EXPECT_FALSE(process::homeDirectoryOf("no such user here"));
  const auto found = process::spotlightBundlePaths("com.kiv.sync");
  EXPECT_EQ(found, (std::vector<std::string>{expected[0], expected[1],
                                             (userHome.path() / "Applications/Kiv Sync.app").string(),
                                             expected[3]}));
}

TEST(Applications, AVolumeMountedReadOnlyIsToldApart) {
  kiv::test::TempDir folder;
  // Compared with false rather than negated, because an empty optional would also pass a plain
  // EXPECT_FALSE; the missing path below is where the empty one is wanted.
  EXPECT_EQ(process::isOnReadOnlyVolume(folder.path().string()), false);
  EXPECT_FALSE(process::isOnReadOnlyVolume((folder.path() / "missing").string()));
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a read-only volume needs root";
  }
  // In a mount namespace of its own, so that the mount goes with the child.
  const pid_t child = ::fork();
  if (child == 0) {
    // Making the mounts private first keeps the new one from spreading back to the parent's
    // namespace. Exit code 77 tells a set-up that was refused from a wrong answer, which is 1.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.path().c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
      ::_exit(77);
    }
    const auto readOnly = process::isOnReadOnlyVolume(folder.path().string());
    ::_exit(readOnly && *readOnly ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no mount namespace here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Applications, RunningApplicationsAreAskedToEndOrEnded) {
  kiv::test::TempDir folder;
  const fs::path bundle = folder.path() / "Kiv Sync.app";
  // The look-up sees every process of the machine: an identifier of this test program's own, so
  // that another run of this test beside it is neither counted nor ended.
  const std::string identifier = "com.kiv.sync.test." + std::to_string(::getpid());
  makeBundle(bundle, identifier);
  fs::copy_file(fs::canonical("/bin/sleep"), bundle / "Contents/MacOS/Kiv Sync");
  const std::string path = (bundle / "Contents/MacOS/Kiv Sync").string();
  const auto start = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(path.c_str(), path.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the exec, the child still runs this test program's image, so a look-up of the bundle's
    // program could come too early.
    EXPECT_TRUE(kiv::test::waitUntil([&] { return process::pathOf(pid) == path; }));
    return pid;
  };
  for (const auto& [end, signo] :
       {std::pair{&process::terminate, SIGTERM}, std::pair{&process::forceTerminate, SIGKILL}}) {
    const pid_t pid = start();
    const auto running = process::runningApplications(identifier);
    // The program of the round before has been reaped by now, so exactly one is expected in both
    // rounds.
    ASSERT_EQ(running.size(), 1u);
    EXPECT_TRUE(end(running[0]));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo);
    // The pid was reaped above and no longer names the listed program, so the old record must be
    // refused.
    EXPECT_FALSE(end(running[0])) << "gone: nothing to end";
  }
}
