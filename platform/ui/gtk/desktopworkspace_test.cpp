// The desktop workspace without a display: GIO launches the applications of a temporary XDG data
// folder (a shell script that records its arguments), a launch that fails (a program whose
// interpreter is missing) is a failure, and the
// restart script runs its program from PATH instead of being recorded.
#include "platform/ui/gtk/desktopworkspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/ui/core/applescript.h"
#include "testing/support/testsupport.h"

namespace kiv::platform::ui::gtk {
namespace {

namespace fs = std::filesystem;

void writeProgram(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

struct DesktopWorkspaceTest : ::testing::Test {
  kiv::test::ScopedHome home;
  fs::path launches = home.home() / "launches.txt";
  fs::path bin = home.home() / "bin";
  std::unique_ptr<kiv::test::ScopedEnv> data, config, path;

  void SetUp() override {
    const fs::path applications = home.home() / "share/applications";
    fs::create_directories(applications);
    fs::create_directories(bin);
    writeProgram(bin / "recorder",
                 "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + launches.string() + "'; done\n");
    // A program the desktop lists, whose start fails: its interpreter does not exist.
    writeProgram(bin / "broken", "#!/nonexistent/interpreter\n");
    std::ofstream(applications / "recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << (bin / "recorder").string()
        << " %U\nMimeType=x-scheme-handler/https;inode/directory;text/plain;\n";
    std::ofstream(applications / "broken.desktop")
        << "[Desktop Entry]\nType=Application\nName=Broken\nExec=" << (bin / "broken").string()
        << " %f\nMimeType=application/pdf;x-scheme-handler/kivbroken;\n";
    fs::create_directories(home.home() / "config");
    std::ofstream(home.home() / "config/mimeapps.list")
        << "[Default "
           "Applications]\nx-scheme-handler/https=recorder.desktop\ninode/directory=recorder.desktop\n"
           "text/plain=recorder.desktop\napplication/pdf=broken.desktop\nx-scheme-handler/"
           "kivbroken=broken.desktop\n";
    data = std::make_unique<kiv::test::ScopedEnv>("XDG_DATA_HOME", (home.home() / "share").string());
    config = std::make_unique<kiv::test::ScopedEnv>("XDG_CONFIG_HOME", (home.home() / "config").string());
    path = std::make_unique<kiv::test::ScopedEnv>("PATH", bin.string() + ":/usr/bin:/bin");
  }

  // Whether an application was given the address, or the file (as a path or as a file address).
  bool launchedWith(const std::string& arg) {
    return kiv::test::waitUntil([&] {
      std::ifstream in(launches);
      for (std::string line; std::getline(in, line);) {
        if (line == arg || "file://" + line == arg) {
          return true;
        }
      }
      return false;
    });
  }
};

TEST_F(DesktopWorkspaceTest, LaunchesReachTheDesktopsApplicationsAndFailuresAreFailures) {
  DesktopWorkspace workspace;
  EXPECT_TRUE(workspace.openURL("https://www.kiv.com/help"));
  EXPECT_TRUE(launchedWith("https://www.kiv.com/help"));
  EXPECT_EQ(workspace.applicationForURL("https://x.test/"), "Recorder");
  // No application for the scheme, and one whose program cannot start: neither opened it.
  EXPECT_FALSE(workspace.openURL("kivnothing:x"));
  EXPECT_EQ(workspace.applicationForURL("kivnothing:x"), std::nullopt);
  EXPECT_EQ(workspace.applicationForURL("kivbroken:x"), "Broken");
  EXPECT_FALSE(workspace.openURL("kivbroken:x"));
  // A file's address opens in the application of its type.
  std::ofstream(home.home() / "readme.txt") << "readme";
  EXPECT_TRUE(workspace.openURL("file://" + (home.home() / "readme.txt").string()));
  EXPECT_TRUE(launchedWith("file://" + (home.home() / "readme.txt").string()));

  std::ofstream(home.home() / "notes.txt") << "notes";
  std::ofstream(home.home() / "scan.pdf") << "%PDF";
  const auto open = [&](const fs::path& file) {
    std::promise<std::optional<WorkspaceError>> done;
    workspace.openFile(file.string(), true,
                       [&](std::optional<WorkspaceError> error) { done.set_value(error); });
    return done.get_future().get();
  };
  EXPECT_EQ(open(home.home() / "notes.txt"), std::nullopt);
  EXPECT_TRUE(launchedWith("file://" + (home.home() / "notes.txt").string()));
  const auto failed = open(home.home() / "scan.pdf");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->domain, kCocoaErrorDomain);
  ASSERT_TRUE(failed->underlying);
  EXPECT_EQ(failed->underlying->domain, kGioErrorDomain);

  // Without a session bus there is no file manager: the folder holding the item opens.
  EXPECT_TRUE(workspace.selectFile((home.home() / "notes.txt").string(), ""));
  EXPECT_TRUE(launchedWith("file://" + home.home().string()));
}

TEST_F(DesktopWorkspaceTest, TheRestartScriptRunsItsProgramAndOthersRunNothing) {
  const fs::path ran = home.home() / "ran.txt";
  writeProgram(bin / "systemctl", "#!/bin/sh\necho \"$@\" > '" + ran.string() + "'\n");
  // Never the machine's own: the script must find the test's program first.
  ASSERT_EQ(::access((bin / "systemctl").c_str(), X_OK), 0);
  ASSERT_EQ(std::string(std::getenv("PATH")).rfind(bin.string() + ":", 0), 0u);
  installDesktopWorkspace();
  const auto restart = AppleScript::create("tell application \"System Events\" to restart");
  ASSERT_TRUE(restart);
  EXPECT_TRUE(restart->execute());
  EXPECT_TRUE(kiv::test::waitUntil([&] { return kiv::test::readFile(ran) == "reboot\n"; }));
  EXPECT_FALSE(AppleScript::create("do shell script \"rm -rf ~\"")->execute());
  EXPECT_TRUE(AppleScript::recorded().empty());
  AppleScript::setRunner({});
  Workspace::setDesktop(nullptr);
}

}  // namespace
}  // namespace kiv::platform::ui::gtk
