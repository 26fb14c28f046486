/*
 * Drives the process-wide logger through its free functions and judges it by what lands in the log
 * file and what the observer receives. A test sets the logger up on a temporary folder, makes
 * records, then reads the file that logFile names after the running program. As the logger and its
 * observer outlive a single test, the fixture resets both after each of its tests. Records below
 * error level may wait in memory, so a test that reads the file first flushes, waits for the
 * timer, or makes an error record. Exit, abort and fork get tests of their own, because waiting
 * records could be lost or doubled there.
 */
#include "platform/kivlogger/kivlogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/testsupport.h"

namespace kiv::platform::kivlogger {
namespace {

namespace fs = std::filesystem;

// The logger names its file after the executable, so the expected name is worked out from
// /proc/self/exe: a program called t gives t.log, and with the suffix ".1.log" the first rotated
// file, t.1.log.
fs::path logFile(const fs::path& folder, const std::string& suffix = ".log") {
  const std::string process = fs::read_symlink("/proc/self/exe").filename().string();
  return folder / (process + suffix);
}

class KivLoggerTest : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so the logger is shut down while its folder still exists. The
  // observer goes too: it can refer to locals of a test that has ended.
  void TearDown() override {
    KivLoggerShutdown();
    KivLoggerSetObserver(nullptr);
  }
  kiv::test::TempDir dir_;
};

TEST_F(KivLoggerTest, WritesOneLinePerRecordAtOrAboveItsLevel) {
  std::vector<std::string> seen;
  // The function and text arrive as views, which own nothing, so they are copied into a string
  // before they are kept.
  KivLoggerSetObserver([&](int level, std::string_view function, std::string_view text) {
    seen.push_back(std::to_string(level) + " " + std::string(function) + " " + std::string(text));
  });
  // Before the set-up only the observer sees records.
  KivLogMessage(kKivLogError, "/src/early.cpp", 1, "early", "before");
  // Nothing here creates Logs/Kiv beforehand, so this also shows that the set-up makes missing
  // folders.
  ASSERT_TRUE(KivLoggerObjCInit({kKivLogInfo, dir_ / "Logs/Kiv", 10}));
  KivLogMessage(kKivLogDebug, "/src/a.swift", 3, "quiet", "dropped");
  KivLogMessage(kKivLogInfo, "/src/ClientIPC.cpp", 42, "createClient", "Socket is ready");
  // The text holds a real line break. The file must show it as a backslash and an n to keep one
  // line per record, while the observer gets it unchanged.
  KivLog(kKivLogError, "/src/b.cpp", 7, "fail", "code %d: %s", -1004, "two\nlines");

  // Read without a flush: the error record just made has already put out the info record that
  // waited before it.
  const std::string text = kiv::test::readFile(logFile(dir_ / "Logs/Kiv"));
  EXPECT_THAT(text, ::testing::HasSubstr("[INFO]"));
  EXPECT_THAT(text, ::testing::HasSubstr("ClientIPC.cpp:42 createClient: Socket is ready\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("[ERROR]"));
  EXPECT_THAT(text, ::testing::HasSubstr("b.cpp:7 fail: code -1004: two\\nlines\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("dropped")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("before")));
  // Source paths are cut to their file name: /src/b.cpp is written as b.cpp.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("/src/")));
  // Four records were made, but one came before the set-up and one was below info level, which
  // leaves two lines. A line break written raw would make it three.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // Each line starts with the local time to the millisecond and the level.
  EXPECT_THAT(text,
              ::testing::MatchesRegex("([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                                      "\\[[A-Z]+\\] [^\n]*\n){2}"));
  // The observer gets the four records whatever the file's level, including the one from before
  // the set-up. The numbers are the levels: 1 debug, 2 info, 4 error.
  EXPECT_THAT(seen,
              ::testing::ElementsAre("4 early before", "1 quiet dropped", "2 createClient Socket is ready",
                                     "4 fail code -1004: two\nlines"));

  KivLoggerShutdown();
  KivLogMessage(kKivLogError, "/src/c.cpp", 1, "late", "after shutdown");
  EXPECT_THAT(kiv::test::readFile(logFile(dir_ / "Logs/Kiv")), ::testing::Not(::testing::HasSubstr("after")));
}

TEST_F(KivLoggerTest, ARecordIsWantedWhenItsLevelReachesTheFileOrAnObserverWatches) {
  // Holds only while neither a file nor an observer is in place, which is why the fixture's
  // clean-up matters to this test.
  EXPECT_FALSE(KivLogWanted(kKivLogError));
  ASSERT_TRUE(KivLoggerObjCInit({kKivLogWarning, dir_.path(), 10}));
  EXPECT_FALSE(KivLogWanted(kKivLogInfo));
  EXPECT_TRUE(KivLogWanted(kKivLogWarning));
  EXPECT_TRUE(KivLogWanted(kKivLogError));
  // Even an observer that ignores its records makes debug wanted, although the file takes warnings
  // and above. Removing it brings the file's own level back.
  KivLoggerSetObserver([](int, std::string_view, std::string_view) {});
  EXPECT_TRUE(KivLogWanted(kKivLogDebug));
  KivLoggerSetObserver(nullptr);
  EXPECT_FALSE(KivLogWanted(kKivLogDebug));
  KivLoggerShutdown();
  EXPECT_FALSE(KivLogWanted(kKivLogError));
}

TEST_F(KivLoggerTest, RotatesAtTenMebibytesKeepingMaxFiles) {
  // The last value is the number of files kept, the current one included: 2 allows .log and
  // .1.log.
  ASSERT_TRUE(KivLoggerObjCInit({kKivLogInfo, dir_.path(), 2}));
  // With its prefix a record is slightly over 1 MiB, so 25 of them exceed the 20 MiB that two
  // files hold and the oldest part has to be dropped.
  const std::string mebibyte(1024 * 1024, 'x');
  for (int i = 0; i < 25; ++i) {
    KivLogMessage(kKivLogInfo, "f.cpp", i, "fill", mebibyte);
  }
  KivLogMessage(kKivLogInfo, "f.cpp", 99, "fill", "last");
  // The last record is of info level and could still be waiting, so it is flushed before the sizes
  // and the text are looked at.
  KivLoggerFlush();
  EXPECT_TRUE(fs::exists(logFile(dir_.path(), ".1.log")));
  EXPECT_FALSE(fs::exists(logFile(dir_.path(), ".2.log")));
  EXPECT_LT(fs::file_size(logFile(dir_.path())), 10u * 1024 * 1024);
  // The looser bound lets a rotated file run past 10 MiB by up to about one record.
  EXPECT_LT(fs::file_size(logFile(dir_.path(), ".1.log")), 11u * 1024 * 1024);
  EXPECT_THAT(kiv::test::readFile(logFile(dir_.path())), ::testing::HasSubstr("fill: last\n"));
}

TEST_F(KivLoggerTest, AFolderThatCannotHoldTheFileFailsTheSetUp) {
  const fs::path notAFolder = dir_ / "file";
  { std::ofstream(notAFolder) << "x"; }
  // A regular file stands where the folder should be, so nothing can be created beneath it. The
  // set-up must report this as false.
  EXPECT_FALSE(KivLoggerObjCInit({kKivLogInfo, notAFolder, 10}));
  // Logging goes on harmlessly.
  KivLogMessage(kKivLogError, "a.cpp", 1, "f", "nowhere");
}

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// occurs twice in "aaa". Expects a text that is not empty.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(KivLoggerTest, WaitingRecordsAreWrittenInOrderByTheTimerOrAnErrorRecord) {
  ASSERT_TRUE(KivLoggerObjCInit({kKivLogInfo, dir_.path(), 10}));
  KivLogMessage(kKivLogInfo, "a.cpp", 1, "f", "first");
  // No flush and no error record here: the timer alone has to bring the info record to the file.
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] { return kiv::test::readFile(logFile(dir_.path())).find("f: first\n") != std::string::npos; }));
  KivLogMessage(kKivLogInfo, "a.cpp", 2, "f", "second");
  KivLogMessage(kKivLogWarning, "a.cpp", 3, "f", "third");
  KivLogMessage(kKivLogError, "a.cpp", 4, "f", "fourth");
  // The error record takes everything before it along, at once.
  const std::string text = kiv::test::readFile(logFile(dir_.path()));
  const auto second = text.find("f: second\n");
  const auto third = text.find("f: third\n");
  const auto fourth = text.find("f: fourth\n");
  // The positions must be known to be found before they are compared: npos is the largest value,
  // so a missing third record would still pass as coming after the second.
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  ASSERT_NE(fourth, std::string::npos);
  EXPECT_LT(second, third);
  EXPECT_LT(third, fourth);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

// In processes of their own, so that the logger starts there afresh with its timer and handlers.
// Such a process runs the test's body again up to its statement: it finds the folder in the
// environment that the first run set.
TEST(KivLoggerExitTest, NoRecordIsLostAtExitOrAbort) {
  // In this style gtest starts the test program anew for a death statement instead of going on in
  // a forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kFolderVariable = "KIV_LOGGER_TEST_EXIT_FOLDER";
  // The restarted process inherits the variable, so it makes no folder and leaves `created` empty.
  // The folder thus belongs to the first run, which removes it after reading the files.
  const bool first = std::getenv(kFolderVariable) == nullptr;
  std::optional<kiv::test::TempDir> created;
  if (first) {
    created.emplace();
    ::setenv(kFolderVariable, created->path().c_str(), 1);
  }
  const fs::path folder = std::getenv(kFolderVariable);
  // Nothing flushes here and an info record may wait, so it depends on what runs during std::exit.
  EXPECT_EXIT(
      {
        KivLoggerObjCInit({kKivLogInfo, folder / "exit", 10});
        KivLogMessage(kKivLogInfo, "a.cpp", 1, "f", "before exit");
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  // A program that ends with _Exit writes what waits with the standard streams' flush.
  EXPECT_EXIT(
      {
        KivLoggerObjCInit({kKivLogInfo, folder / "quick", 10});
        KivLogMessage(kKivLogInfo, "a.cpp", 1, "f", "before _Exit");
        std::fflush(nullptr);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(4), "");
  // abort runs no exit handlers, and both records are below error level, so neither is forced out
  // by its own level.
  EXPECT_DEATH(
      {
        KivLoggerObjCInit({kKivLogInfo, folder / "abort", 10});
        KivLogMessage(kKivLogInfo, "a.cpp", 1, "f", "before abort");
        KivLogMessage(kKivLogWarning, "a.cpp", 2, "f", "last words");
        std::abort();
      },
      "");
  ::unsetenv(kFolderVariable);
  // Exactly one: zero would mean a lost record, two that it was written again on the way out.
  EXPECT_EQ(occurrences(kiv::test::readFile(logFile(folder / "exit")), "f: before exit\n"), 1u);
  EXPECT_EQ(occurrences(kiv::test::readFile(logFile(folder / "quick")), "f: before _Exit\n"), 1u);
  const std::string text = kiv::test::readFile(logFile(folder / "abort"));
  EXPECT_EQ(occurrences(text, "f: before abort\n"), 1u);
  EXPECT_EQ(occurrences(text, "f: last words\n"), 1u);
}

TEST_F(KivLoggerTest, AForkedChildNeitherRepeatsNorLosesRecords) {
  ASSERT_TRUE(KivLoggerObjCInit({kKivLogInfo, dir_.path(), 10}));
  // May still be waiting in memory at the fork, in which case the child gets a copy of it. Were
  // the child to write that copy, the count below would be 2.
  KivLogMessage(kKivLogInfo, "a.cpp", 1, "f", "parent before");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No exit handlers run here: the record must be out when the call returns.
    KivLogMessage(kKivLogInfo, "a.cpp", 2, "f", "child");
    ::_exit(0);
  }
  int status = 0;
  // Once the child has ended, its record must be in the file, so the later read cannot come too
  // early.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  KivLogMessage(kKivLogInfo, "a.cpp", 3, "f", "parent after");
  KivLoggerFlush();
  const std::string text = kiv::test::readFile(logFile(dir_.path()));
  EXPECT_EQ(occurrences(text, "f: parent before\n"), 1u);
  EXPECT_EQ(occurrences(text, "f: child\n"), 1u);
  EXPECT_EQ(occurrences(text, "f: parent after\n"), 1u);
}

}  // namespace
}  // namespace kiv::platform::kivlogger
