#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "autoupdater/mac/KivAutoupdater/aupromptmanager.h"
#include "autoupdater/mac/KivAutoupdater/auprompttestsupport.h"
#include "autoupdater/mac/KivAutoupdater/ausettings.h"
#include "autoupdater/mac/KivAutoupdater/autestsupport.h"
#include "platform/defaults/prefs.h"
#include "platform/defaults/userdefaults.h"
#include "platform/net/nettestsupport.h"
#include "shared/mac/kqaupreferences.h"
#include "submodules/kiv-device-trust/DeviceId/mac/semaphorewrapper.h"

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

std::size_t timesIn(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// Starts the daemon with the test's environment.
pid_t startAutoupdater() {
  const std::string program = kiv::test::builtProgram("Kiv_Autoupdater").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// SIGTERM, then whether it ended with status 0.
bool stopsCleanly(pid_t pid) {
  int status = -1;
  return ::kill(pid, SIGTERM) == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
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

// The whole road of an update nobody answers, with the daemon as a process: the manifest and the
// signed package from a loopback server, the offer to the user's session four times, the
// programs stopped, the installer run and the relaunch asked for five times. The waits run at a
// hundredth of their length.
TEST(KivAutoupdaterProcess, InstallsAVerifiedUpdateNobodyAnswersAndAsksForARelaunch) {
  test::AutoupdaterWorld world;
  test::AutoupdaterWorld::setOnline(true);
  kiv::test::ScopedEnv scale{"KIV_AU_TIME_SCALE", "0.01"};
  ::chmod(kp::sysPath("/").c_str(), 0755);
  kp::distnotify::Center session{kp::distnotify::Center::defaultFolder()};
  test::SessionObserver offers(session, AUPromptUpdateAvailableNotification);
  test::SessionObserver launches(session, AUPromptLaunchKivNotification);

  const auto chain = kiv::test::makeTestChain();
  kiv::test::installAnchors(chain, kp::sysPath(kp::security::kAnchorsFolder));
  kiv::test::installInstallerStandIn();
  kiv::test::TempDir files;
  kiv::test::TestPackage package;
  package.payload = {{"Applications/Kiv.app/Contents/Resources/installed-2.10.0", "2.10.0"}};
  package.signer = &chain;
  kiv::test::writeTestPackage(package, files.path() / "Kiv-2.10.0.pkg");
  kiv::test::LoopbackHttpServer server;
  server.route("/Kiv-2.10.0.pkg", {.file = files.path() / "Kiv-2.10.0.pkg"});
  server.route("/Autoupdate8.json", {.body = R"({"mac": {"prod": {"version": "2.10.0", "download-url": ")" +
                                             server.url("/Kiv-2.10.0.pkg") + R"("}}})"});
  auto defaults = kp::UserDefaults::rootSuite(kAutoupdaterBundleId);
  defaults->set(kUserDefaultsUpdateURL, kp::Value(server.url("/Autoupdate8.json")));
  defaults->set(kUserDefaultsUpdateTrackName, kp::Value("Prod"));
  defaults->set("InitialPollDelay", kp::Value(0));

  test::KivPrograms programs;
  const pid_t ui = programs.startUI();
  const pid_t main = programs.startMain();
  const pid_t engine = programs.startEngine();
  const pid_t daemon = startAutoupdater();

  ASSERT_TRUE(kiv::test::waitUntil([&] { return launches.count() == 5; }, std::chrono::seconds(30)))
      << "offers " << offers.count() << ", launches " << launches.count();
  EXPECT_EQ(offers.count(), 4u);
  for (const auto& post : offers.posts()) {
    EXPECT_EQ(post.userInfo, (kp::Dict{{"version", kp::Value("2.10.0")}, {"isCritical", kp::Value(false)}}));
  }
  for (pid_t pid : {ui, main, engine}) {
    EXPECT_TRUE(test::KivPrograms::endedBy(pid, SIGKILL)) << pid;
  }
  EXPECT_TRUE(test::installed("2.10.0"));
  EXPECT_EQ(AUPreferencesHelper::getUpdateVersion(), "2.10.0");
  ASSERT_TRUE(stopsCleanly(daemon));

  // The package does not change the running version, so the installation counts as failed and
  // the update stays offered.
  const auto names = test::AutoupdaterWorld::storedMetrics();
  const auto at = [&](const char* name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_LT(at("UpdatePromptBegin"), at("UpdateWhenKivUIUpdateResponseTimedOut"));
  EXPECT_LT(at("UpdateWhenKivUIUpdateResponseTimedOut"), at("UpdateInstallFailed"));
  EXPECT_EQ(timesIn(names, "UpdateInstallSuccess"), 0u);
  EXPECT_EQ(timesIn(names, "UpdateDownloadInvalidCert"), 0u);
}

// The manifest on the loopback server offers 2.10.0 with `package` as its download, and the
// daemon checks at once.
void offer(kiv::test::LoopbackHttpServer& server, const std::filesystem::path& package) {
  server.route("/Kiv-2.10.0.pkg", {.file = package});
  server.route("/Autoupdate8.json", {.body = R"({"mac": {"prod": {"version": "2.10.0", "download-url": ")" +
                                             server.url("/Kiv-2.10.0.pkg") + R"("}}})"});
  auto defaults = kp::UserDefaults::rootSuite(kAutoupdaterBundleId);
  defaults->set(kUserDefaultsUpdateURL, kp::Value(server.url("/Autoupdate8.json")));
  defaults->set(kUserDefaultsUpdateTrackName, kp::Value("Prod"));
  defaults->set("InitialPollDelay", kp::Value(0));
}

std::size_t downloads(const kiv::test::LoopbackHttpServer& server) {
  const auto requests = server.requests();
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                [](const auto& r) { return r.path == "/Kiv-2.10.0.pkg"; }));
}

// A download of two kilobytes whose table nests tags behind quoted "/>" (each tag looks closed to
// a scan of the text) is refused with the reason and removed, and the daemon goes on.
TEST(KivAutoupdaterProcess, APackageOfHostileShapeIsRefusedWithItsReasonAndRemoved) {
  test::AutoupdaterWorld world;
  test::AutoupdaterWorld::setOnline(true);
  test::KivPrograms::setConsoleUser("root");
  kiv::test::TempDir files;
  std::ofstream(files.path() / "Kiv-2.10.0.pkg", std::ios::binary) << kiv::test::hiddenNestingPackage();
  kiv::test::LoopbackHttpServer server;
  offer(server, files.path() / "Kiv-2.10.0.pkg");

  const pid_t daemon = startAutoupdater();
  const auto log = kp::sysPath("/Library/Logs/Kiv/Kiv/Kiv_Autoupdater.log");
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    return readFile(log).find("[KQUpgradeManager finishProcessingInstallerDownload]") != std::string::npos;
  })) << readFile(log);
  EXPECT_NE(readFile(log).find("[AUCodeSignature verifyCodeSignature:] - failed to open installer: the table "
                               "of contents is not readable: the document nests elements more than"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(*autoupdater::AUPackageInstaller::localInstallPath("2.10.0")));
  ASSERT_TRUE(stopsCleanly(daemon));
  EXPECT_EQ(timesIn(test::AutoupdaterWorld::storedMetrics(), "UpdateDownloadInvalidCert"), 1u);
}

// A package whose bytes changed in the updates folder after its download is refused when it is to
// be installed, removed, and downloaded afresh at the next check.
TEST(KivAutoupdaterProcess, APackageRefusedAtInstallTimeIsRemovedAndDownloadedAfresh) {
  test::AutoupdaterWorld world;
  test::AutoupdaterWorld::setOnline(true);
  kiv::test::ScopedEnv scale{"KIV_AU_TIME_SCALE", "0.01"};
  test::KivPrograms::setConsoleUser("root");
  const auto placed = test::placeUpdatePackage("2.10.0");
  kiv::test::TempDir files;
  std::filesystem::copy_file(placed, files.path() / "Kiv-2.10.0.pkg");
  std::filesystem::permissions(placed, std::filesystem::perms(0755));
  std::string bytes = readFile(placed);
  bytes[bytes.size() - 3] ^= 1;  // inside the last file's data
  std::ofstream(placed, std::ios::binary | std::ios::trunc) << bytes;
  std::filesystem::permissions(placed, std::filesystem::perms(0555));
  kiv::test::LoopbackHttpServer server;
  offer(server, files.path() / "Kiv-2.10.0.pkg");

  pid_t daemon = startAutoupdater();
  const auto log = kp::sysPath("/Library/Logs/Kiv/Kiv/Kiv_Autoupdater.log");
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    return readFile(log).find("package contents could not be verified") != std::string::npos;
  })) << readFile(log);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !std::filesystem::exists(placed); })) << "the package stayed";
  ASSERT_TRUE(stopsCleanly(daemon));
  EXPECT_EQ(downloads(server), 0u) << "the first check found the package on disk";
  EXPECT_FALSE(test::installed("2.10.0"));

  daemon = startAutoupdater();
  EXPECT_TRUE(kiv::test::waitUntil([&] { return test::installed("2.10.0"); }, std::chrono::seconds(30)))
      << readFile(log);
  ASSERT_TRUE(stopsCleanly(daemon));
  EXPECT_EQ(downloads(server), 1u);
}

// A live holder of the device identifier's lock delays the start by a bounded wait only.
TEST(KivAutoupdaterProcess, StartsOnWhenAnotherProcessHoldsTheDeviceIdLock) {
  test::AutoupdaterWorld world;
  const auto log = kp::sysPath("/Library/Logs/Kiv/Kiv/Kiv_Autoupdater.log");
  const auto started = [&] {
    return readFile(log).find("waiting 300 seconds before initial check") != std::string::npos;
  };
  const auto lockPath = deviceid::SemaphoreWrapper::folder() / deviceid::SemaphoreWrapper::kName;
  std::filesystem::create_directories(lockPath.parent_path());
  // A holder of the lock until it is killed.
  const auto holdLock = [&] {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        ::_exit(11);
      }
      (void)!::write(ready[1], "1", 1);
      ::pause();
      ::_exit(0);
    }
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return pid;
  };
  const auto end = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };

  // A holder that was killed: its lock went with it, the identifier is made at once.
  end(holdLock());
  pid_t daemon = startAutoupdater();
  ASSERT_TRUE(kiv::test::waitUntil(started));
  ASSERT_TRUE(stopsCleanly(daemon));
  EXPECT_EQ(timesIn(test::AutoupdaterWorld::storedMetrics(), "DeviceIdNew"), 1u);
  EXPECT_EQ(timesIn(test::AutoupdaterWorld::storedMetrics(), "DeviceIdError"), 0u);

  // A live holder: the daemon gives up the check after its bounded wait and starts on.
  std::filesystem::remove(log);
  const pid_t holder = holdLock();
  daemon = startAutoupdater();
  EXPECT_TRUE(kiv::test::waitUntil(started, std::chrono::seconds(30)));
  EXPECT_TRUE(stopsCleanly(daemon));
  end(holder);
  EXPECT_EQ(timesIn(test::AutoupdaterWorld::storedMetrics(), "DeviceIdError"), 1u);
}

}  // namespace
}  // namespace kiv::au
