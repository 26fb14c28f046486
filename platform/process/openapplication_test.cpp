/*
 * Tests two things against real system state: opening application bundles built on the fly in a
 * temporary directory, and recording system alerts per user. The opening tests copy the sleep
 * program into a bundle, start it through openApplication, look it up again by pid and by bundle
 * identifier, and then kill it. The alert test posts one alert before the console user file exists
 * and one after, and reads back the records of both users.
 */
#include "platform/process/openapplication.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/foundation/executable.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/process/process.h"
#include "platform/process/systemalert.h"
#include "testing/support/testsupport.h"

namespace kiv::platform::process {
namespace {

namespace fs = std::filesystem;

// Builds a bundle whose program is a copy of sleep and returns that program's path. With a null
// executable the key is left out and the program takes the bundle's stem instead: Plain.app then
// holds Contents/MacOS/Plain.
fs::path makeBundle(const fs::path& path, const std::string& identifier, const char* executable) {
  fs::create_directories(path / "Contents/MacOS");
  Dict info{{"CFBundleIdentifier", Value(identifier)}};
  if (executable != nullptr) {
    info["CFBundleExecutable"] = Value(std::string(executable));
  }
  writePlistAtomic(path / "Contents/Info.plist", info);
  const fs::path program =
      path / "Contents/MacOS" / (executable != nullptr ? executable : path.stem().string());
  // A copy, not a symbolic link: the kernel names the file a link leads to as the running
  // executable, and that file would lie outside the bundle.
  fs::copy_file(fs::canonical("/bin/sleep"), program);
  return program;
}

TEST(OpenApplication, StartsTheBundlesProgramOnItsOwn) {
  test::TempDir dir;
  // The look-up sees every process of the machine: identifiers of this test program's own, so that
  // another run of this test beside it is not counted.
  const std::string named = "com.example.named." + std::to_string(::getpid());
  const std::string plain = "com.example.plain." + std::to_string(::getpid());
  makeBundle(dir / "Named.app", named, "Runner");
  makeBundle(dir / "Plain.app", plain, nullptr);
  for (const auto& entry : {std::pair{"Named.app", named}, std::pair{"Plain.app", plain}}) {
    const std::string bundle = entry.first;
    const std::string identifier = entry.second;
    // The argument is the sleep in seconds. It limits how long a program lives on when a failed
    // assertion leaves the test before the kill.
    const auto opened = openApplication((dir / bundle).string(), {"30"});
    ASSERT_GT(opened.pid, 0) << opened.error;
    // Not the caller's child, and running as the bundle's program.
    EXPECT_EQ(::waitpid(opened.pid, nullptr, WNOHANG), -1);
    // A running child would make waitpid return 0; -1 with ECHILD means that the process is not
    // ours to wait for.
    EXPECT_EQ(errno, ECHILD);
    ASSERT_TRUE(test::waitUntil([&] { return runningApplications(identifier).size() == 1; }));
    EXPECT_EQ(runningApplications(identifier).front().pid, opened.pid);
    ::kill(opened.pid, SIGKILL);
  }

  // Empty.app declares a program that does not exist, Absent.app has no directory at all; both
  // must give pid 0 and a reason.
  fs::create_directories(dir / "Empty.app/Contents");
  writePlistAtomic(dir / "Empty.app/Contents/Info.plist",
                   {{"CFBundleExecutable", Value(std::string("None"))}});
  for (const fs::path& missing : {dir / "Empty.app", dir / "Absent.app"}) {
    const auto failed = openApplication(missing.string());
    EXPECT_EQ(failed.pid, 0) << missing;
    EXPECT_FALSE(failed.error.empty()) << missing;
  }
}

// The program is found the moment its start returns, with the environment it was given, as the
// helpers look for the application they have just opened: the kernel sets a program's
// environment up a moment after the exec is known to have succeeded.
TEST(OpenApplication, TheStartedProgramIsFoundWithItsEnvironmentAtOnce) {
  test::TempDir dir;
  const std::string identifier = "com.example.atonce." + std::to_string(::getpid());
  makeBundle(dir / "AtOnce.app", identifier, "Runner");
  // The gap between exec and environment is a race, so one start could pass by luck.
  for (int i = 0; i < 50; ++i) {
    const auto opened = openApplication((dir / "AtOnce.app").string(), {"30"});
    ASSERT_GT(opened.pid, 0) << opened.error;
    // All three look-ups are made before the kill and judged after it, so a failed check leaves no
    // program behind.
    const auto environment = startingEnvironment(opened.pid, 1 << 20);
    const bool ours = isOfThisMachine(opened.pid);
    const auto running = runningApplications(identifier);
    ::kill(opened.pid, SIGKILL);
    // An empty environment fails as well as an unreadable one: it would mean the process was read
    // too early.
    ASSERT_TRUE(environment && !environment->empty()) << "start " << i;
    EXPECT_TRUE(ours) << "start " << i;
    EXPECT_TRUE(std::any_of(running.begin(), running.end(),
                            [&](const RunningApplication& app) { return app.pid == opened.pid; }))
        << "start " << i;
  }
}

TEST(SystemAlert, IsRecordedForTheConsoleUserAndAnsweredAtOnce) {
  test::ScopedHome home;
  const SystemAlert alert{"Warning", "Install failed", "OK", kAlertCautionLevel, 14400};
  // No console user file has been written yet, so this alert goes to the effective user, as the
  // first record read below shows.
  EXPECT_EQ(systemAlert(alert).status, 0);
  fs::create_directories(sysPath("/var/run"));
  std::ofstream(sysPath("/var/run/kiv-console-user")) << "nobody\n";
  EXPECT_EQ(systemAlert({"Other", "Second", "OK", kAlertStopLevel, 1}).response, kAlertDefaultResponse);

  const auto mine = recordedAlerts(::geteuid());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["header"], "Warning");
  EXPECT_EQ(mine[0]["message"], "Install failed");
  EXPECT_EQ(mine[0]["level"], 2);
  EXPECT_EQ(mine[0]["timeout"], 14400.0);
  // The dereference needs a system that knows the user "nobody".
  const auto theirs = recordedAlerts(*userId("nobody"));
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0]["header"], "Other");
}

}  // namespace
}  // namespace kiv::platform::process
