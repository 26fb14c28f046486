// The main job's own failure paths, run as the program is shipped: a failed step is named, later
// steps are not run, and the temporary HOME with the logs stays for a look.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
using thriftjson::PeerProcess;

std::string textOf(const nlohmann::json& line) {
  return line.value("text", "");
}

void writeProgram(const fs::path& path, const std::string& script) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

TEST(MainJob, AFailureNamesItsStepKeepsTheHomeWithItsLogsAndEndsWithStatusOne) {
  struct Case {
    const char* name;
    bool programs;  // whether the build folder holds the four programs
    const char* failure;
  };
  const Case cases[] = {
      {"no build", false, "FAIL setting up: "},
      // A daemon that cannot start: its standard error is quoted and kept.
      {"daemon fails", true, "FAIL kivfpd started: kivfpd does not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir build;
    if (c.programs) {
      writeProgram(build / "platform/kivfpd", "echo 'kivfpd: cannot serve' >&2; exit 1");
      for (const char* program : {"tarnel/fpetarnel", "testing/kiv-syncpeer", "testing/kiv-fpepeer"}) {
        writeProgram(build / program, "exit 1");
      }
    }
    PeerProcess job(test::builtProgram("kiv-mainjob"), {"--engine", "--build", build.path().string()});
    const auto failed =
        job.waitFor([&](const nlohmann::json& line) { return textOf(line).rfind(c.failure, 0) == 0; });
    ASSERT_TRUE(failed) << job.transcript();
    const auto summary = job.waitFor(
        [](const nlohmann::json& line) { return textOf(line).rfind("main job FAILED: ", 0) == 0; });
    ASSERT_TRUE(summary) << job.transcript();
    const auto kept = job.waitFor(
        [](const nlohmann::json& line) { return textOf(line).find("kept ") != std::string::npos; });
    ASSERT_TRUE(kept) << job.transcript();
    EXPECT_EQ(job.wait(), 1) << job.transcript();

    std::smatch match;
    const std::string keptLine = textOf(*kept);
    ASSERT_TRUE(std::regex_search(keptLine, match, std::regex("kept (\\S+) ")));
    const fs::path workspace = match[1].str();
    EXPECT_TRUE(fs::is_directory(workspace / "home"));
    if (c.programs) {
      EXPECT_NE(test::readFile(workspace / "logs/kivfpd.err").find("kivfpd: cannot serve"),
                std::string::npos);
      // Quoted below the failure's line.
      EXPECT_NE(job.transcript().find("kivfpd: cannot serve"), std::string::npos) << job.transcript();
      EXPECT_FALSE(
          job.waitFor([](const nlohmann::json& line) { return textOf(line).rfind("  ok  engine", 0) == 0; },
                      std::chrono::milliseconds(0)))
          << "no step after the failed one";
    }
    fs::remove_all(workspace);
  }
}

}  // namespace
}  // namespace kiv::e2e
