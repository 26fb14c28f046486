/*
 * Checks the file-backed pasteboard, each test in its own ScopedHome and with no desktop set. The
 * tests cover the text and count over several clears, concurrent writers in forked processes, and
 * a symbolic link standing where the user's folder should be.
 */
#include "platform/ui/core/pasteboard.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testing/support/testsupport.h"

namespace kpui = kiv::platform::ui;
namespace fs = std::filesystem;

TEST(Pasteboard, KeepsTheLastTextAndCountsEachClear) {
  kiv::test::ScopedHome home;
  auto& board = kpui::Pasteboard::general();
  // Nothing has been written yet, and a missing file reads as no text and count 0.
  EXPECT_EQ(board.string(), std::nullopt);
  EXPECT_EQ(board.changeCount(), 0);

  EXPECT_EQ(board.clearContents(), 1);
  EXPECT_TRUE(board.setString("https://kiv.com/s/abc"));
  EXPECT_EQ(board.string(), "https://kiv.com/s/abc");
  EXPECT_TRUE(board.setString("second"));  // replaces, without a new change
  EXPECT_EQ(board.string(), "second");
  EXPECT_EQ(board.changeCount(), 1);

  EXPECT_EQ(board.clearContents(), 2);
  EXPECT_EQ(board.string(), std::nullopt);

  // The single byte FF comes back as the three bytes EF BF BD, which are U+FFFD in UTF-8.
  EXPECT_TRUE(board.setString(std::string("bad \xff byte")));
  EXPECT_EQ(board.string(), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(fs::status(kpui::Pasteboard::file().parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST(Pasteboard, WritersOfSeveralProcessesLoseNoChange) {
  kiv::test::ScopedHome home;
  auto& board = kpui::Pasteboard::general();
  constexpr int kProcesses = 3;
  constexpr int kClears = 20;
  pid_t children[kProcesses];
  for (auto& child : children) {
    // Each child opens the lock file itself, so the children really compete for the lock. They
    // leave by _exit(), which skips the test framework's and the parent's exit handlers.
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kClears; ++i) {
        if (board.clearContents() < 0 || !board.setString("copy")) {
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 3 processes with 20 clears each make 60; an update lost between reading and renaming would
  // give less.
  EXPECT_EQ(board.changeCount(), kProcesses * kClears);
  // Every clear is followed by a copy from the same process, so the last write overall is a copy.
  EXPECT_EQ(board.string(), "copy");
}

TEST(Pasteboard, NeverWritesThroughALinkInPlaceOfItsFolder) {
  kiv::test::ScopedHome home;
  // Two steps up from general.json: past the user's folder, which must not exist yet for the link
  // to take its name.
  const fs::path parent = kpui::Pasteboard::file().parent_path().parent_path();
  fs::create_directories(parent);
  fs::create_directories(home.home() / "elsewhere");
  fs::create_directory_symlink(home.home() / "elsewhere", kpui::Pasteboard::file().parent_path());

  auto& board = kpui::Pasteboard::general();
  EXPECT_EQ(board.clearContents(), -1);
  EXPECT_FALSE(board.setString("secret"));
  EXPECT_TRUE(fs::is_empty(home.home() / "elsewhere"));
}
