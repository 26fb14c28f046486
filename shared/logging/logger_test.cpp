#include "shared/logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/logging/log.h"
#include "shared/logging/logsink.h"
#include "shared/logging/logtime.h"
#include "testing/support/testsupport.h"

namespace kiv::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Small files and no free-space floor, so that rotation is cheap and /tmp's size never matters.
LogFileLimits smallLimits(std::uintmax_t rotationSize = 1 << 20) {
  LogFileLimits limits;
  limits.rotationSize = rotationSize;
  limits.maxTotalSize = 1 << 30;
  limits.minFreeSpace = 0;
  return limits;
}

std::vector<fs::path> logFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string onlyLogText(const fs::path& folder) {
  const auto files = logFiles(folder);
  if (files.size() != 1) {
    throw std::runtime_error("expected one log file, found " + std::to_string(files.size()));
  }
  return kiv::test::readFile(files.front());
}

TEST(LoggerTest, FileNameJoinsProductAndTagAndReplacesSpacesOnlyInTheName) {
  struct Case {
    std::string product;
    std::string expectedPrefix;
  };
  const std::vector<Case> cases = {
      {"Kiv", "Kiv_Tarnel_"},
      {"Kiv Drive Beta", "Kiv_Drive_Beta_Tarnel_"},
      {"", "Tarnel_"},
      {"100%", "100%_Tarnel_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    kiv::test::TempDir root;
    const fs::path folder = root / "Logs with space";
    fs::create_directories(folder);
    {
      Logger logger(Level::info);
      logger.addFileLog(folder.string(), c.product, "Tarnel", "1.0", 0, smallLimits());
    }
    const auto files = logFiles(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].parent_path(), folder);
    const std::string name = files[0].filename().string();
    EXPECT_EQ(name.rfind(c.expectedPrefix, 0), 0u) << name;
    EXPECT_TRUE(
        std::regex_match(name.substr(c.expectedPrefix.size()), std::regex(R"(\d+_\d{4}-\d{2}-\d{2}\.log)")))
        << name;
  }
}

TEST(LoggerTest, RecordLineCarriesTimeSeverityThreadAndSourcePlace) {
  kiv::test::TempDir folder;
  {
    Logger logger(Level::trace);
    logger.addFileLog(folder.path().string(), "Kiv", "Tarnel", "2.56.271.0", 0, smallLimits());
    write(Level::warning, "/src/tarnel/app/app.cpp", 42, "run", "the run ended");
    KIV_LOG_INFO << "value " << 7;
  }
  const std::string text = onlyLogText(folder.path());
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";
  EXPECT_TRUE(std::regex_search(
      text, std::regex("(^|\n)" + stamp + R"( warning 0x[0-9a-f]+ \[app:42\]\[run\] the run ended\n)")))
      << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex(stamp + R"( info 0x[0-9a-f]+ \[logger_test:\d+\]\[TestBody\] value 7\n)")))
      << text;
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          stamp +
          R"( info 0x[0-9a-f]+ \[logger:\d+\]\[addFileLog\] Starting Tarnel version: 2\.56\.271\.0 on macOS .*\n)")))
      << text;
}

TEST(LoggerTest, LevelLinesShowWhichLevelIsInForce) {
  kiv::test::TempDir folder;
  {
    Logger logger(Level::warning);
    logger.addFileLog(folder.path().string(), "Kiv", "Tarnel", "1.0", 0, smallLimits());
    EXPECT_FALSE(isEnabled(Level::info));
    EXPECT_TRUE(isEnabled(Level::warning));
    KIV_LOG_INFO << "below the level";
  }
  const std::string text = onlyLogText(folder.path());
  for (const char* absent : {"Starting Tarnel", "trace logging enabled", "debug logging enabled",
                             "info logging enabled", "below the level"}) {
    EXPECT_THAT(text, Not(HasSubstr(absent)));
  }
  const auto warning = text.find("warning logging enabled");
  const auto error = text.find("error logging enabled");
  const auto fatal = text.find("fatal logging enabled");
  ASSERT_NE(warning, std::string::npos) << text;
  ASSERT_NE(error, std::string::npos) << text;
  ASSERT_NE(fatal, std::string::npos) << text;
  EXPECT_LT(warning, error);
  EXPECT_LT(error, fatal);
}

TEST(LoggerTest, RecordsBeforeTheFileAreWrittenNowhere) {
  kiv::test::TempDir folder;
  const std::string out = (folder / "stdout").string();
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  FILE* file = std::fopen(out.c_str(), "w");
  ::dup2(::fileno(file), STDOUT_FILENO);
  const fs::path logs = folder / "logs";
  {
    Logger logger(Level::info);
    KIV_LOG_WARNING << "before the file";
    logger.addFileLog(logs.string(), "Kiv", "Tarnel", "1.0", 0, smallLimits());
    KIV_LOG_INFO << "after the file";
  }
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(file);
  EXPECT_EQ(kiv::test::readFile(out), "");
  const std::string text = onlyLogText(logs);
  EXPECT_THAT(text, Not(HasSubstr("before the file")));
  EXPECT_THAT(text, HasSubstr("after the file"));
}

TEST(LoggerTest, TimeStampKeepsMillisecondsAndTruncates) {
  using namespace boost::posix_time;
  const boost::gregorian::date day(2024, 1, 2);
  EXPECT_EQ(formatLogTimeStamp(ptime(day, hours(3) + minutes(4) + seconds(5) + microseconds(123456))),
            "2024-01-02 03:04:05.123");
  EXPECT_EQ(formatLogTimeStamp(ptime(day, hours(23) + minutes(59) + seconds(59) + microseconds(999999))),
            "2024-01-02 23:59:59.999");
  EXPECT_EQ(formatLogTimeStamp(ptime(day)), "2024-01-02 00:00:00.000");
}

TEST(LoggerTest, LogTimeSkipsTheFinishLineWhenTheWorkThrows) {
  kiv::test::TempDir folder;
  {
    Logger logger(Level::info);
    logger.addFileLog(folder.path().string(), "Kiv", "Tarnel", "1.0", 0, smallLimits());
    {
      LogTime timer("deserializing fsnodes table", "/src/tarnel/database/fpedatabase.cpp", "deserialize", 12);
    }
    try {
      LogTime timer("pruning folders", "/src/tarnel/cache/folderpruner.cpp", "pruneFolders", 34);
      throw std::runtime_error("disk gone");
    } catch (const std::runtime_error&) {
    }
  }
  const std::string text = onlyLogText(folder.path());
  EXPECT_THAT(text, HasSubstr("[fpedatabase:12][deserialize] Starting deserializing fsnodes table\n"));
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(R"(\[fpedatabase:12\]\[deserialize\] Finished deserializing fsnodes table in: \d+ms\n)")))
      << text;
  EXPECT_THAT(text, HasSubstr("[folderpruner:34][pruneFolders] Starting pruning folders\n"));
  EXPECT_THAT(text, Not(HasSubstr("Finished pruning folders")));
}

// A LogTime that lives inside a destructor run by unwinding still times its own work.
TEST(LoggerTest, LogTimeInsideUnwindingReportsItsOwnWork) {
  struct Cleanup {
    ~Cleanup() { LogTime timer("cleanup", "/src/x/cleanup.cpp", "cleanup", 1); }
  };
  kiv::test::TempDir folder;
  {
    Logger logger(Level::info);
    logger.addFileLog(folder.path().string(), "Kiv", "Tarnel", "1.0", 0, smallLimits());
    try {
      Cleanup cleanup;
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_THAT(onlyLogText(folder.path()), HasSubstr("Finished cleanup in: "));
}

TEST(LoggerTest, RotationKeepsTheConfiguredNumberOfFiles) {
  struct Case {
    int maxLogFiles;
    std::size_t kept;
  };
  for (const Case c : {Case{5, 5}, Case{0, 20}, Case{-1, 20}}) {
    SCOPED_TRACE(c.maxLogFiles);
    kiv::test::TempDir folder;
    {
      Logger logger(Level::info);
      logger.addFileLog(folder.path().string(), "Kiv", "Tarnel", "1.0", c.maxLogFiles, smallLimits(256));
      const std::string filler(200, 'x');
      for (int i = 0; i < 60; ++i) {
        KIV_LOG_INFO << "record " << i << " " << filler;
      }
    }
    const auto files = logFiles(folder.path());
    EXPECT_EQ(files.size(), c.kept);
    // The newest records survive.
    std::string all;
    for (const auto& f : files) {
      all += kiv::test::readFile(f);
    }
    EXPECT_THAT(all, HasSubstr("record 59 "));
    EXPECT_THAT(all, Not(HasSubstr("record 0 ")));
  }
}

TEST(LoggerTest, TotalSizeLimitDropsOldFiles) {
  kiv::test::TempDir folder;
  LogFileLimits limits = smallLimits(256);
  limits.maxTotalSize = 2000;
  {
    Logger logger(Level::info);
    logger.addFileLog(folder.path().string(), "Kiv", "Tarnel", "1.0", 0, limits);
    const std::string filler(200, 'x');
    for (int i = 0; i < 60; ++i) {
      KIV_LOG_INFO << "record " << i << " " << filler;
    }
  }
  std::uintmax_t total = 0;
  for (const auto& f : logFiles(folder.path())) {
    total += fs::file_size(f);
  }
  EXPECT_GT(total, 0u);
  EXPECT_LE(total, 2000u);
}

TEST(LoggerTest, ANewRunContinuesTheFileCounter) {
  kiv::test::TempDir folder;
  for (int run = 0; run < 2; ++run) {
    Logger logger(Level::info);
    logger.addFileLog(folder.path().string(), "Kiv", "Tarnel", "1.0", 0, smallLimits());
    KIV_LOG_INFO << "run " << run;
  }
  const auto files = logFiles(folder.path());
  ASSERT_EQ(files.size(), 2u);
  const std::regex counter(R"(Kiv_Tarnel_(\d+)_.*)");
  std::vector<int> counters;
  for (const auto& f : files) {
    std::smatch m;
    const std::string name = f.filename().string();
    ASSERT_TRUE(std::regex_match(name, m, counter)) << name;
    counters.push_back(std::stoi(m[1]));
  }
  EXPECT_NE(counters[0], counters[1]);
  // Each run wrote its own file; the second did not truncate the first.
  std::string all = kiv::test::readFile(files[0]) + kiv::test::readFile(files[1]);
  EXPECT_THAT(all, HasSubstr("run 0"));
  EXPECT_THAT(all, HasSubstr("run 1"));
}

}  // namespace
}  // namespace kiv::logging
