#include "shared/logging/lumlogging.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/kivlogger/kivlogger.h"
#include "shared/logging/lumshims.h"
#include "testing/support/testsupport.h"

namespace kiv::logging {
namespace {

namespace fs = std::filesystem;
namespace kl = kiv::platform::kivlogger;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the records the logger hands its observer.
class Records {
 public:
  Records() {
    kl::KivLoggerSetObserver([this](int level, std::string_view, std::string_view text) {
      records_.emplace_back(level, std::string(text));
    });
  }
  ~Records() { kl::KivLoggerSetObserver({}); }
  const std::vector<std::pair<int, std::string>>& all() const { return records_; }

 private:
  std::vector<std::pair<int, std::string>> records_;
};

// A home, a platform root and a group container of the test's own.
class LUMLoggingTest : public ::testing::Test {
 protected:
  void writeConfig(const kp::Dict& dict) { kp::writePlistAtomic(container_.path() / "config.plist", dict); }

  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
};

TEST_F(LUMLoggingTest, ConfigPlistSetsLevelAndKeptFiles) {
  struct Case {
    kp::Dict config;
    int level;
    int maxFiles;
    std::string error;
  };
  const Case cases[] = {
      {{}, kl::kKivLogInfo, 4, ""},
      {{{"LogLevel", "dEbUg"}, {"LogMaxFiles", 2}}, kl::kKivLogDebug, 2, ""},
      {{{"LogLevel", "Info"}}, kl::kKivLogInfo, 4, "Unsupported log level value Info"},
      {{{"LogLevel", "Debug "}}, kl::kKivLogInfo, 4, "Unsupported log level value Debug "},
      {{{"LogMaxFiles", "2"}}, kl::kKivLogInfo, 4, ""},  // a text: only warned about
  };
  for (const Case& c : cases) {
    writeConfig(c.config);
    Records records;
    kl::KivLoggerConfig params;
    params.maxFiles = 4;  // the caller's count
    LUMLogging::applyOverrides(params);
    EXPECT_EQ(params.level, c.level);
    EXPECT_EQ(params.maxFiles, c.maxFiles);
    std::vector<std::string> errors;
    for (const auto& [level, text] : records.all()) {
      if (level == kl::kKivLogError) {
        errors.push_back(text);
      }
    }
    EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
  }
}

TEST_F(LUMLoggingTest, StandardErrorFileIsNamedAfterTheBundleElseTheProcess) {
  kiv::test::TempDir bundle;
  kiv::test::ScopedEnv bundleEnv("KIV_MAIN_BUNDLE", bundle.path().string());
  const fs::path folder = "/logs";
  // No identifier: the process's name.
  EXPECT_EQ(LUMStandardErrorLogging::stdErrorLogPathInDirectory(folder, "txt"),
            folder / "kiv_shared_logging_test-stderr.txt");
  fs::create_directories(bundle.path() / "Contents");
  kp::writePlistAtomic(bundle.path() / "Contents" / "Info.plist",
                       {{"CFBundleIdentifier", "com.kiv.drive.test"}});
  EXPECT_EQ(LUMStandardErrorLogging::stdErrorLogPathInDirectory(folder, "log"),
            folder / "com.kiv.drive.test-stderr.log");
}

TEST_F(LUMLoggingTest, TracesAndDeviceIdLoggerWriteTheirLevels) {
  Records records;
  log_enter("", __FILE__, __LINE__, __func__);
  log_exit("install", __FILE__, __LINE__, __func__);
  DDLogWarn("careful", __FILE__, __LINE__, __func__);
  LUMDeviceIdLogger logger;
  DeviceIdLogger& asInterface = logger;
  asInterface.info("i", __FILE__, __LINE__, __func__);
  asInterface.error("e", __FILE__, __LINE__, __func__);
  asInterface.warn("w", __FILE__, __LINE__, __func__);
  asInterface.debug("d", __FILE__, __LINE__, __func__);
  const std::vector<std::pair<int, std::string>> expected{
      {2, "Enter"}, {2, "Exit install"}, {3, "careful"}, {2, "i"}, {4, "e"}, {3, "w"}, {1, "d"}};
  EXPECT_EQ(records.all(), expected);
}

// Not a test: the set-up in a process of its own (it takes the process's standard error), run by
// the next test with the environment it prepared.
TEST(LUMLoggingChild, DISABLED_SetUpAndWrite) {
  LUMLogging::setupLoggingInDefaultDirectory("Kiv", SearchPathDomain::user, 3);
  std::fprintf(stderr, "written to stderr\n");
  kl::KivLog(kl::kKivLogDebug, __FILE__, __LINE__, __func__, "debug %s", "record");
  kl::KivLoggerShutdown();
}

// Runs the test above in a new process of this program; its exit status.
int runChild() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const char* argv[] = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                          "--gtest_filter=LUMLoggingChild.DISABLED_SetUpAndWrite", nullptr};
    ::execv("/proc/self/exe", const_cast<char**>(argv));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LUMLoggingTest, SetUpWritesUnderLibraryLogsAndAppendsStandardError) {
  kiv::test::TempDir bundle;
  kiv::test::ScopedEnv bundleEnv("KIV_MAIN_BUNDLE", bundle.path().string());
  kiv::test::ScopedEnv keep("KIV_LOG_KEEP_STDERR", "");
  writeConfig({{"LogLevel", "DEBUG"}});
  const fs::path folder = kp::homeFolder() / "Library" / "Logs" / "Kiv" / "Kiv";
  fs::create_directories(folder);
  // An earlier run's current file and an older one beside it: the old one cannot move over it.
  { std::ofstream(folder / "kiv_shared_logging_test-stderr.txt") << "earlier run\n"; }
  { std::ofstream(folder / "kiv_shared_logging_test-stderr.log") << "old name\n"; }

  ASSERT_EQ(runChild(), 0);

  EXPECT_EQ(
      readFile(folder / "kiv_shared_logging_test-stderr.txt").rfind("earlier run\nwritten to stderr\n", 0),
      0u);
  EXPECT_EQ(readFile(folder / "kiv_shared_logging_test-stderr.log"), "old name\n");
  // Debug records reach the log, as config.plist asked.
  EXPECT_NE(readFile(folder / "kiv_shared_logging_test.log").find("debug record"), std::string::npos);

  // Without the earlier current file the old one takes its name.
  fs::remove(folder / "kiv_shared_logging_test-stderr.txt");
  ASSERT_EQ(runChild(), 0);
  EXPECT_FALSE(fs::exists(folder / "kiv_shared_logging_test-stderr.log"));
  EXPECT_EQ(readFile(folder / "kiv_shared_logging_test-stderr.txt").rfind("old name\nwritten to stderr\n", 0),
            0u);
}

}  // namespace
}  // namespace kiv::logging
