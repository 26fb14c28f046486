// Kiv_Helper as launchctl runs it in the console user's session, beside the real auto-updater as
// root, answering the requests that root posts and ignoring those of anyone else.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

#include "platform/distnotify/distnotify.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plisttestsupport.h"
#include "platform/process/process.h"
#include "platform/security/codesigntestsupport.h"
#include "platform/security/trust.h"
#include "shared/mac/installerconstants.h"
#include "shared/mac/kqaupreferences.h"
#include "testing/support/usersession.h"

namespace kiv::helper {
namespace {

namespace fs = std::filesystem;
namespace dn = kp::distnotify;
using test::UserSession;

// The notifications of one name that reach root's session from any user.
class Answers {
 public:
  Answers(dn::Center& center, const std::string& name) : center_(center) {
    token_ = center_.addObserver(
        name, nullptr,
        [this](const dn::Notification& n) {
          std::lock_guard lock(mutex_);
          received_.push_back(n);
        },
        true);
  }
  ~Answers() { center_.removeObserver(token_); }
  std::vector<dn::Notification> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool reach(std::size_t count) const {
    return test::waitUntil([&] { return received().size() >= count; });
  }

 private:
  dn::Center& center_;
  dn::Center::Token token_ = 0;
  mutable std::mutex mutex_;
  std::vector<dn::Notification> received_;
};

class HelperProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto chain = test::makeCodeSigningChain();
    test::installAnchors(chain, kp::sysPath(kp::security::kAnchorsFolder));
    session_.installApplication("2.10.1");
    session_.placeAutoupdater(true);
    session_.placeHelper();
    // The helper's bundle in two languages: it names them in its log.
    const auto resources =
        kp::sysPath(UserSession::kHelperExecutable).parent_path().parent_path() / "Resources";
    fs::create_directories(resources / "en.lproj");
    fs::create_directories(resources / "de.lproj");
    test::signProgram(kp::sysPath(UserSession::kHelperExecutable), "com.kiv.desktop.helper", chain);
    ASSERT_EQ(kp::process::runTool("/bin/launchctl", {"load", UserSession::kAutoupdaterList}, false).status,
              0);
    ASSERT_TRUE(test::waitUntil([] {
      return autoupdaterLog().find("AUXPCListener - listening on com.kiv.desktop.autoupdater.xpc") !=
             std::string::npos;
    })) << autoupdaterLog();
    ASSERT_TRUE(session_.startHelper()) << session_.helperLog();
  }

  static std::string autoupdaterLog() {
    return test::readFile(kp::sysPath("/Library/Logs/Kiv/Kiv/Kiv_Autoupdater.log"));
  }
  static std::vector<kp::process::RunningApplication> mainApplications() {
    return UserSession::applicationsBelowRoot("com.kiv.desktop");
  }
  static void endMainApplications() {
    for (const auto& app : mainApplications()) {
      ::kill(app.pid, SIGKILL);
    }
    ASSERT_TRUE(test::waitUntil([] { return mainApplications().empty(); }));
  }
  // The requests the helper has taken in order so far have all been handled: a request from
  // another user, logged when its turn comes, follows them.
  void drain(std::size_t ignoredSoFar) {
    ASSERT_TRUE(UserSession::postAsUser(kLaunch));
    ASSERT_TRUE(
        session_.helperSays("ignoring a request to launch Kiv Drive from uid 65534", ignoredSoFar + 1));
  }

  // The helper's log once it tells the outcome of `launches` starts of the application, whatever
  // each was: a start that failed says so at once instead of leaving the wait to run out.
  std::string afterLaunches(std::size_t launches) const {
    std::string log;
    EXPECT_TRUE(test::waitUntil(
        [&] {
          log = session_.helperLog();
          std::size_t told = 0;
          for (const char* outcome : {kLaunched, "Kiv app launch failed!", "Kiv app failed to launch"}) {
            told += UserSession::occurrences(log, outcome);
          }
          return told >= launches;
        },
        std::chrono::seconds(120)))
        << log;
    return log;
  }

  void postAsRoot(const std::string& name, std::optional<kp::Dict> userInfo = std::nullopt) {
    center_.post(name, std::move(userInfo), dn::kDeliverImmediately | dn::kPostToAllSessions);
  }

  static constexpr const char* kLaunch = "com.kiv.drive.au.launchkiv";
  static constexpr const char* kLaunched = "Kiv app is running successfully!";
  UserSession session_;
  // Of this test's platform root (the process's default centre keeps the first test's).
  dn::Center center_{dn::Center::defaultFolder()};
};

TEST_F(HelperProcess, RootsLaunchRequestRelaunchesTheApplicationOnlyWhenItHadBeenRunning) {
  EXPECT_TRUE(session_.helperSays("localizations: (de, en)")) << session_.helperLog();
  Answers acks(center_, "com.kiv.drive.au.launchkiv.ack");
  // Never written: a first installation, treated as running.
  postAsRoot(kLaunch);
  ASSERT_TRUE(acks.reach(1));
  ASSERT_TRUE(test::waitUntil([] { return !mainApplications().empty(); }));
  EXPECT_EQ(mainApplications().front().uid, UserSession::kUid);
  EXPECT_TRUE(test::waitUntil([] {
    return autoupdaterLog().find(
               "[AUPromptManager handleClearIsKivUIRunningRequest] - clearing IsKivUIRunning") !=
           std::string::npos;
  })) << autoupdaterLog()
      << session_.helperLog();
  {
    const std::string log = afterLaunches(1);
    EXPECT_EQ(UserSession::occurrences(log, kLaunched), 1u) << log;
  }

  // Running already: nothing is started and the flag is left.
  AUPreferencesHelper::setIsKivUIRunning(true);
  postAsRoot(kLaunch);
  ASSERT_TRUE(acks.reach(2));
  EXPECT_TRUE(session_.helperSays("tried to launch Kiv.app but it's already running!"));
  drain(0);
  EXPECT_TRUE(AUPreferencesHelper::wasKivUIRunningBeforeUpdate());
  EXPECT_EQ(mainApplications().size(), 1u);

  // Not running before the update: only the answer.
  endMainApplications();
  AUPreferencesHelper::setIsKivUIRunning(false);
  postAsRoot(kLaunch);
  ASSERT_TRUE(acks.reach(3));
  drain(1);
  EXPECT_TRUE(mainApplications().empty());
  EXPECT_EQ(UserSession::occurrences(session_.helperLog(), "KivHelperIPCHandler - launching Kiv app"), 2u);

  // Another process of the user asks: no answer, nothing started, whatever the flag says.
  AUPreferencesHelper::setIsKivUIRunning(true);
  drain(2);
  EXPECT_EQ(acks.received().size(), 3u);
  EXPECT_TRUE(mainApplications().empty());
  for (const auto& ack : acks.received()) {
    EXPECT_EQ(ack.senderUid, UserSession::kUid);
  }

  // Root asks with the flag set and the application not running: started, and the flag cleared.
  postAsRoot(kLaunch);
  ASSERT_TRUE(acks.reach(4));
  ASSERT_TRUE(test::waitUntil([] { return mainApplications().size() == 1; }));
  {
    const std::string log = afterLaunches(2);
    EXPECT_EQ(UserSession::occurrences(log, kLaunched), 2u) << log;
  }
  EXPECT_TRUE(test::waitUntil([] {
    return UserSession::occurrences(
               autoupdaterLog(),
               "[AUPromptManager handleClearIsKivUIRunningRequest] - clearing IsKivUIRunning") == 2;
  })) << autoupdaterLog();
}

TEST_F(HelperProcess, TheInstallersRequestsAreAnsweredAndThePostInstallDoneOnce) {
  Answers postInstall(center_, InstallerConstants::userPostInstallResponse);
  Answers disable(center_, InstallerConstants::disableFinderExtensionResponse);
  const kp::Dict first{
      {InstallerConstants::installIdKey, kp::Value(std::string("5C3A3A8E-1D33-4B68-9B3F-3C9E2A1B0C11"))}};
  for (int i = 0; i < 3; ++i) {
    postAsRoot(InstallerConstants::userPostInstall, first);
  }
  ASSERT_TRUE(postInstall.reach(3)) << session_.helperLog();
  EXPECT_TRUE(session_.helperSays("Install ID already found, ignoring", 2));
  EXPECT_TRUE(session_.helperSays("Exit with User install finished"));
  EXPECT_EQ(UserSession::occurrences(session_.helperLog(), "Install ID not found, adding to set"), 1u);
  // No Finder extension is registered here: five attempts, then the log line.
  EXPECT_TRUE(session_.helperSays("attemptNumber: 5"));
  EXPECT_TRUE(session_.helperSays("Unable to enable finder extension"));

  // Answered, but nothing done without a text identifier.
  postAsRoot(InstallerConstants::userPostInstall);
  postAsRoot(InstallerConstants::userPostInstall,
             kp::Dict{{InstallerConstants::installIdKey, kp::Value(std::int64_t{7})}});
  ASSERT_TRUE(postInstall.reach(5));
  EXPECT_TRUE(
      session_.helperSays("Notification com.kiv.desktop.installer.userpostinstall missing user info"));
  EXPECT_TRUE(
      session_.helperSays("Notification com.kiv.desktop.installer.userpostinstall has invalid user info"));

  // The switch's outcome travels back: pluginkit knows no such plug-in, then cannot be run.
  postAsRoot(InstallerConstants::disableFinderExtension, kp::Dict{});
  ASSERT_TRUE(disable.reach(1));
  const auto info = *disable.received().at(0).userInfo;
  EXPECT_EQ(*info.at(InstallerConstants::pluginkitStatusKey).get<std::string>(), "1");
  fs::remove(kp::sysPath("/usr/bin/pluginkit"));
  postAsRoot(InstallerConstants::disableFinderExtension, kp::Dict{});
  ASSERT_TRUE(disable.reach(2));
  EXPECT_EQ(*disable.received().at(1).userInfo->at(InstallerConstants::pluginkitStatusKey).get<std::string>(),
            "9999");

  // Another process of the user asks: no answer.
  ASSERT_TRUE(UserSession::postAsUser(InstallerConstants::disableFinderExtension, nlohmann::json::object()));
  ASSERT_TRUE(
      session_.helperSays("Ignoring com.kiv.desktop.installer.disablefinderextension from uid 65534"));
  EXPECT_EQ(disable.received().size(), 2u);
}

// Writes each frame to every notification socket of the user's processes, as a process of that
// user may: the sockets are the user's own, whatever the frame holds.
void sendAsUser(const std::vector<std::string>& frames) {
  std::vector<std::string> sockets;
  for (const auto& entry : fs::directory_iterator(dn::Center::defaultFolder())) {
    if (entry.path().filename().string().rfind(std::to_string(UserSession::kUid) + ".", 0) == 0) {
      sockets.push_back(entry.path().string());
    }
  }
  ASSERT_FALSE(sockets.empty());
  const pid_t child = ::fork();
  if (child == 0) {
    // A reader that stops reading ends the writes, not the test.
    ::signal(SIGPIPE, SIG_IGN);
    ::alarm(30);
    if (::setgroups(0, nullptr) != 0 || ::setgid(UserSession::kUid) != 0 ||
        ::setuid(UserSession::kUid) != 0) {
      ::_exit(2);
    }
    for (const auto& path : sockets) {
      for (const auto& frame : frames) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
          for (std::size_t sent = 0; sent < frame.size();) {
            const ssize_t n = ::write(fd, frame.data() + sent, frame.size() - sent);
            if (n <= 0) {
              break;
            }
            sent += static_cast<std::size_t>(n);
          }
        }
        ::close(fd);
      }
    }
    ::_exit(0);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::string framed(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

TEST_F(HelperProcess, AUsersHostileNotificationsLeaveItServing) {
  Answers acks(center_, "com.kiv.drive.au.launchkiv.ack");
  const auto helperPid = [] {
    // The helper's line of the listing up to its label: its pid and status.
    const auto listing = kp::process::runTool("/bin/launchctl", {"list"}, false).output;
    const auto at = listing.find("\tcom.kiv.desktop.helper");
    if (at == std::string::npos) {
      return std::string();
    }
    const auto start = listing.rfind('\n', at);
    return listing.substr(start == std::string::npos ? 0 : start + 1,
                          at - (start == std::string::npos ? 0 : start + 1));
  };
  const std::string before = helperPid();
  // Arrays nested 60,000 deep, and arrays that each hold the one below twice (2^40 values
  // unfolded): the property-list library would run out of stack or memory reading either.
  auto deep = test::topDictionary({"name", "userInfo"});
  deep.push_back(test::asciiOf("x"));
  for (std::uint16_t next = static_cast<std::uint16_t>(deep.size() + 1); next < 60000; ++next) {
    deep.push_back(test::arrayOf({next}));
  }
  deep.push_back(test::arrayOf({}));
  auto doubling = test::topDictionary({"name", "userInfo"});
  doubling.push_back(test::asciiOf("x"));
  test::appendSharedArrays(doubling, 40);
  sendAsUser({framed(test::binaryList(deep)), framed(test::binaryList(doubling))});
  AUPreferencesHelper::setIsKivUIRunning(false);
  postAsRoot(kLaunch);
  ASSERT_TRUE(acks.reach(1)) << session_.helperLog();
  EXPECT_EQ(helperPid(), before);
}

}  // namespace
}  // namespace kiv::helper
