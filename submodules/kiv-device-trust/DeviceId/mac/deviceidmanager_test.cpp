/*
 * Runs whole identifier checks as the programs do and compares two things afterwards: the metrics
 * reported and the texts left in the preferences. The fixture supplies a home, a serial number and
 * a check() that builds a fresh manager, so state passes from one check to the next only through
 * the store and the lock folder. The lock tests add forked processes that hold the lock file while
 * a check runs. Giving files to another user and passing the root-owner test on the folder both
 * need the tests to run as root.
 */
#include "submodules/kiv-device-trust/DeviceId/mac/deviceidmanager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/defaults/prefs.h"
#include "platform/foundation/paths.h"
#include "testing/support/testsupport.h"

namespace kiv::deviceid {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kp::prefs::User;

constexpr uid_t kNobody = 65534;
constexpr const char* kApp = "com.kiv.deviceId";

class Silent : public logging::DeviceIdLogger {
 public:
  void info(std::string_view, const char*, int, const char*) override {}
  void error(std::string_view m, const char*, int, const char*) override { errors.emplace_back(m); }
  void warn(std::string_view, const char*, int, const char*) override {}
  void debug(std::string_view, const char*, int, const char*) override {}
  std::vector<std::string> errors;
};

// Turns each report into one short text, so a test can compare the whole outcome, order included,
// with a list. The old identifier stays in the text, which proves that the replaced one was
// reported.
class Recorded : public DeviceIdMetrics {
 public:
  void recordNewDeviceIdCreated(const std::string&) override { metrics.push_back("DeviceIdNew"); }
  void recordDeviceIdChanged(const std::string& old, const std::string&) override {
    metrics.push_back("DeviceIdChanged:" + old);
  }
  void recordDeviceIdGeneratorError(const std::string& tag, const std::string&) override {
    metrics.push_back("DeviceIdError:" + tag);
  }
  void recordCheckSkippedNewerVersionFound(const std::string&) override {
    metrics.push_back("DeviceIdNewerVersionFound");
  }
  std::vector<std::string> metrics;
};

// Reads the preferences directly, past the manager's filter for blank identifiers. A missing key
// and a value that is not a text both give nullopt.
std::optional<std::string> stored(const char* key, User user = User::any) {
  const auto value = kp::prefs::copyValue(key, kApp, user);
  const std::string* text = value ? value->get<std::string>() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

void store(const char* key, const std::optional<std::string>& value, User user = User::any) {
  kp::prefs::setValue(key, value ? std::optional<kp::Value>(kp::Value(*value)) : std::nullopt, kApp, user);
}

class DeviceIdTest : public ::testing::Test {
 protected:
  DeviceIdTest() {
    fs::create_directories(kp::sysPath("/etc/kiv"));
    // The serial number has a leading space and a trailing newline, while the records expected
    // below hold plain "C02TEST": the manager has to trim it, or the unchanged case would look
    // like another machine.
    std::ofstream(kp::sysPath("/etc/kiv/volumes.json")) << R"({"volumes": [], "serialNumber": " C02TEST\n"})";
  }
  // One check as root; the metrics it reports.
  std::vector<std::string> check(bool runAsRoot = true) {
    // A manager checks once, so each call needs a new one. The 300 ms replace the default wait of
    // ten seconds and keep the test with a live lock holder short.
    DeviceIdManager manager(logger_, runAsRoot, 300ms);
    manager.checkDevice();
    manager.shutdown();
    Recorded recorded;
    manager.recordDelayedMetrics(recorded);
    return recorded.metrics;
  }

  kiv::test::ScopedHome home_;
  Silent logger_;
};

const std::regex kLowerUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
constexpr const char* kOld = "0f0e0d0c-0000-4000-8000-000000000001";
// Compared as text, so the key order matters: a record written by a check has the version first,
// even where the case stored the serial number first.
constexpr const char* kCurrentData = R"({"version":1,"serialNumber":"C02TEST"})";

TEST_F(DeviceIdTest, RootChecksRepairTheStoreAsItsStateAsks) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
    std::optional<std::string> data;
    bool newId;
    std::string dataAfter;
    std::vector<std::string> metrics;
  };
  // Records are equal when their serial numbers are, so version 0 with C02TEST keeps the
  // identifier and only has its record rewritten as version 1, with no metric. Version 2 is above
  // kCurrentVersion, so nothing is written. In the damaged record the version is the text "1"
  // instead of a number, which gives an error first and then a new identifier. The blank case must
  // stay last, as the expectation after the loop reads what it leaves.
  const Case cases[] = {
      {"clean machine", std::nullopt, std::nullopt, true, kCurrentData, {"DeviceIdNew"}},
      {"unchanged", kOld, kCurrentData, false, kCurrentData, {}},
      {"copied from another machine",
       kOld,
       R"({"serialNumber":"OTHER","version":1})",
       true,
       kCurrentData,
       {std::string("DeviceIdChanged:") + kOld}},
      {"older record", kOld, R"({"version":0,"serialNumber":"C02TEST"})", false, kCurrentData, {}},
      {"newer record", kOld, R"({"version":2})", false, R"({"version":2})", {"DeviceIdNewerVersionFound"}},
      {"identifier without record",
       kOld,
       std::nullopt,
       true,
       kCurrentData,
       {std::string("DeviceIdChanged:") + kOld}},
      {"damaged record",
       kOld,
       "{\"version\":\"1\"}",
       true,
       kCurrentData,
       {"DeviceIdError:RestoringGlobalSavedData", std::string("DeviceIdChanged:") + kOld}},
      {"blank identifier", "  \t", kCurrentData, false, kCurrentData, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both keys are set in every round, with nullopt for an absent one, so that no case inherits
    // the store of the one before.
    store("deviceId", c.id);
    store("deviceData", c.data);
    EXPECT_EQ(check(), c.metrics);
    const auto id = stored("deviceId");
    ASSERT_TRUE(id);
    if (c.newId) {
      EXPECT_TRUE(std::regex_match(*id, kLowerUuid)) << *id;
    } else {
      EXPECT_EQ(id, c.id);
    }
    EXPECT_EQ(stored("deviceData"), c.dataAfter);
  }
  // The blank identifier counts as restored in a check, but readers get none.
  EXPECT_FALSE(DeviceIdManager::getDeviceIdFromGlobalProperties());
}

TEST_F(DeviceIdTest, AUserCheckWithValidGlobalDataClearsTheLocalCopies) {
  store("deviceId", kOld);
  store("deviceData", kCurrentData);
  store("deviceId", "local-id", User::current);
  store("deviceData", kCurrentData, User::current);
  // The local copy wins while it exists. The same call after the check gives kOld, which shows
  // that the clearing changes what readers get.
  EXPECT_EQ(DeviceIdManager::getDeviceIdFromLocalThenGlobalProperties(), "local-id");
  EXPECT_EQ(check(false), std::vector<std::string>{});
  EXPECT_FALSE(stored("deviceId", User::current));
  EXPECT_FALSE(stored("deviceData", User::current));
  EXPECT_EQ(stored("deviceId"), kOld);
  EXPECT_EQ(DeviceIdManager::getDeviceIdFromLocalThenGlobalProperties(), kOld);
}

// A process of its own holding the lock file until it is told to stop; `uid` other than ours
// first takes a lock file of its own in the folder.
pid_t holdLock(uid_t uid) {
  // The pipe tells the parent when the lock is held; without it the check could start before the
  // child reached flock.
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const fs::path path = SemaphoreWrapper::folder() / SemaphoreWrapper::kName;
  const pid_t pid = ::fork();
  // The child leaves through _exit or a signal, so it never runs the test's remaining code or the
  // fixture's destructor.
  if (pid == 0) {
    ::close(ready[0]);
    // The file is made and given away while the child is still root, since the folder is not
    // writable for the other user. The group changes before the user, because after setuid the
    // process may no longer change it.
    if (uid != ::geteuid()) {
      ::unlink(path.c_str());
      const int made = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
      if (made < 0 || ::fchown(made, uid, uid) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
        ::_exit(10);
      }
      ::close(made);
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
      ::_exit(11);
    }
    const char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child exits early, its end of the pipe closes and read returns 0, so the test fails
  // here instead of hanging.
  EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the holder took the lock";
  ::close(ready[0]);
  return pid;
}

// Waiting for the killed process matters: once it is reaped, its descriptors are closed and its
// lock is gone.
void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(DeviceIdTest, OnlyALiveHolderOfRootsLockDelaysTheCheckAndOnlyForTheBoundedWait) {
  // The holder opens its file before any check has made the folder, so the folder must exist. The
  // platform root is opened to 0755 so that the process running as kNobody can reach the file.
  fs::create_directories(SemaphoreWrapper::folder());
  ::chmod(home_.platformRoot().c_str(), 0755);

  // A holder that was killed: its lock went with it.
  end(holdLock(::geteuid()));
  EXPECT_EQ(check(), std::vector<std::string>{"DeviceIdNew"});

  // Another user's file and lock: replaced, never waited for.
  const pid_t other = holdLock(kNobody);
  // The check before this one left a valid identifier and record, so an empty list means that the
  // lock was obtained and nothing needed repair.
  EXPECT_EQ(check(), std::vector<std::string>{}) << "no NoSemaphoreLock";
  end(other);

  // A live holder of root's lock: the check gives up after its wait and changes nothing.
  const pid_t holder = holdLock(::geteuid());
  // With the identifier removed, a check that went ahead without the lock would create one, and
  // the expectation below would find it.
  store("deviceId", std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(check(), std::vector<std::string>{"DeviceIdError:NoSemaphoreLock"});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(stored("deviceId"));
  end(holder);
}

TEST_F(DeviceIdTest, AFolderOthersMayWriteGivesNoLockAndNoCheck) {
  fs::create_directories(SemaphoreWrapper::folder());
  ::chmod(SemaphoreWrapper::folder().c_str(), 0777);
  ::chown(SemaphoreWrapper::folder().c_str(), kNobody, kNobody);
  // initialize() sets the mode back to 0755 itself, so it is the owner kNobody that makes it
  // refuse the folder. The store is empty, so a check that ran would have reported DeviceIdNew.
  EXPECT_EQ(check(), std::vector<std::string>{"DeviceIdError:NoValidSemaphore"});
  EXPECT_FALSE(stored("deviceId"));
}

}  // namespace
}  // namespace kiv::deviceid
