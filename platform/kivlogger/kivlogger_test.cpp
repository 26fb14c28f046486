#include "platform/kivlogger/kivlogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/support/testsupport.h"

namespace kiv::platform::kivlogger {
namespace {

namespace fs = std::filesystem;

fs::path logFile(const fs::path& folder, const std::string& suffix = ".log") {
  const std::string process = fs::read_symlink("/proc/self/exe").filename().string();
  return folder / (process + suffix);
}

class KivLoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    KivLoggerShutdown();
    KivLoggerSetObserver(nullptr);
  }
  kiv::test::TempDir dir_;
};

TEST_F(KivLoggerTest, WritesOneLinePerRecordAtOrAboveItsLevel) {
  std::vector<std::string> seen;
  KivLoggerSetObserver([&](int level, std::string_view function, std::string_view text) {
    seen.push_back(std::to_string(level) + " " + std::string(function) + " " + std::string(text));
  });
  // Before the set-up only the observer sees records.
  KivLogMessage(kKivLogError, "/src/early.cpp", 1, "early", "before");
  ASSERT_TRUE(KivLoggerObjCInit({kKivLogInfo, dir_ / "Logs/Kiv", 10}));
  KivLogMessage(kKivLogDebug, "/src/a.swift", 3, "quiet", "dropped");
  KivLogMessage(kKivLogInfo, "/src/ClientIPC.cpp", 42, "createClient", "Socket is ready");
  KivLog(kKivLogError, "/src/b.cpp", 7, "fail", "code %d: %s", -1004, "two\nlines");

  const std::string text = kiv::test::readFile(logFile(dir_ / "Logs/Kiv"));
  EXPECT_THAT(text, ::testing::HasSubstr("[INFO]"));
  EXPECT_THAT(text, ::testing::HasSubstr("ClientIPC.cpp:42 createClient: Socket is ready\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("[ERROR]"));
  EXPECT_THAT(text, ::testing::HasSubstr("b.cpp:7 fail: code -1004: two\\nlines\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("dropped")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("before")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("/src/")));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_THAT(seen,
              ::testing::ElementsAre("4 early before", "1 quiet dropped", "2 createClient Socket is ready",
                                     "4 fail code -1004: two\nlines"));

  KivLoggerShutdown();
  KivLogMessage(kKivLogError, "/src/c.cpp", 1, "late", "after shutdown");
  EXPECT_THAT(kiv::test::readFile(logFile(dir_ / "Logs/Kiv")), ::testing::Not(::testing::HasSubstr("after")));
}

TEST_F(KivLoggerTest, RotatesAtTenMebibytesKeepingMaxFiles) {
  ASSERT_TRUE(KivLoggerObjCInit({kKivLogInfo, dir_.path(), 2}));
  const std::string mebibyte(1024 * 1024, 'x');
  for (int i = 0; i < 25; ++i) {
    KivLogMessage(kKivLogInfo, "f.cpp", i, "fill", mebibyte);
  }
  KivLogMessage(kKivLogInfo, "f.cpp", 99, "fill", "last");
  EXPECT_TRUE(fs::exists(logFile(dir_.path(), ".1.log")));
  EXPECT_FALSE(fs::exists(logFile(dir_.path(), ".2.log")));
  EXPECT_LT(fs::file_size(logFile(dir_.path())), 10u * 1024 * 1024);
  EXPECT_LT(fs::file_size(logFile(dir_.path(), ".1.log")), 11u * 1024 * 1024);
  EXPECT_THAT(kiv::test::readFile(logFile(dir_.path())), ::testing::HasSubstr("fill: last\n"));
}

TEST_F(KivLoggerTest, AFolderThatCannotHoldTheFileFailsTheSetUp) {
  const fs::path notAFolder = dir_ / "file";
  { std::ofstream(notAFolder) << "x"; }
  EXPECT_FALSE(KivLoggerObjCInit({kKivLogInfo, notAFolder, 10}));
  // Logging goes on harmlessly.
  KivLogMessage(kKivLogError, "a.cpp", 1, "f", "nowhere");
}

}  // namespace
}  // namespace kiv::platform::kivlogger
