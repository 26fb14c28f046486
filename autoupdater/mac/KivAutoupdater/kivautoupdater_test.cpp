#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "autoupdater/mac/KivAutoupdater/ausettings.h"
#include "autoupdater/mac/KivAutoupdater/autestsupport.h"
#include "platform/defaults/prefs.h"
#include "platform/defaults/userdefaults.h"

namespace kiv::au {
namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(KivAutoupdaterProcess, StartsRecordsItsStartAndStopsCleanlyOnSigterm) {
  test::AutoupdaterWorld world;
  auto defaults = kp::UserDefaults::rootSuite(kAutoupdaterBundleId);
  defaults->set("auIsRunning", kp::Value(true));  // the last run was killed

  const std::string program = kiv::test::builtProgram("Kiv_Autoupdater").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto log = kp::sysPath("/Library/Logs/Kiv/Kiv/Kiv_Autoupdater.log");
  ASSERT_TRUE(kiv::test::waitUntil(
      [&] { return readFile(log).find("waiting 300 seconds before initial check") != std::string::npos; }));
  EXPECT_TRUE(defaults->boolValue("auIsRunning"));
  const std::string text = readFile(log);
  EXPECT_NE(text.find("Kiv Autoupdater starting up"), std::string::npos);
  EXPECT_NE(text.find("Re-launching after a crash"), std::string::npos);
  EXPECT_NE(text.find("current version is 2.9.0"), std::string::npos);
  EXPECT_NE(text.find("upgrade Timer period set to 14400 seconds"), std::string::npos);
  const auto rollout = defaults->string("RolloutId");
  ASSERT_TRUE(rollout);
  EXPECT_TRUE(std::stoi(*rollout) >= 0 && std::stoi(*rollout) <= 99);

  const auto id = kp::prefs::copyValue("deviceId", "com.kiv.deviceId");
  ASSERT_TRUE(id && id->get<std::string>());
  EXPECT_TRUE(std::regex_match(*id->get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(kp::prefs::copyValue("deviceData", "com.kiv.deviceId"),
            kp::Value(R"({"version":1,"serialNumber":"C02TEST"})"));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(defaults->boolValue("auIsRunning"));
  // The endpoint is unreachable here, so every record stays in the database.
  const auto metrics = test::AutoupdaterWorld::storedMetrics();
  for (const char* name : {"DeviceIdNew", "Starting", "Crashed", "Stopping"}) {
    EXPECT_TRUE(contains(metrics, name)) << name;
  }
  EXPECT_NE(readFile(log).find("AU has been asked to shut down."), std::string::npos);
}

}  // namespace
}  // namespace kiv::au
