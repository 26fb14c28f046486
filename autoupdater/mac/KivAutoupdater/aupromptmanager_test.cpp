#include "autoupdater/mac/KivAutoupdater/aupromptmanager.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>

#include "autoupdater/mac/KivAutoupdater/auprompttestsupport.h"
#include "autoupdater/mac/KivAutoupdater/autestsupport.h"
#include "autoupdater/mac/KivAutoupdater/kivupgrademanager.h"
#include "platform/countwell/countwell.h"
#include "platform/foundation/socket.h"
#include "platform/process/process.h"
#include "shared/mac/kqaupreferences.h"

namespace kiv::au {
namespace {

using namespace std::chrono_literals;
using test::KivPrograms;
using test::SessionObserver;

// Reports the same version for the whole test, whatever has been installed. An installation that
// runs to its end is therefore still recorded as UpdateInstallFailed, and the tests use that
// metric as the sign that an installation took place.
class RunningVersion : public KQBundle {
 public:
  explicit RunningVersion(std::string version) : version_(std::move(version)) {}
  std::optional<std::string> version() const override { return version_; }
  std::optional<std::string> shortVersion() const override { return version_; }

 private:
  std::string version_;
};

std::size_t countOf(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// The updater running 2.9.0 with the package of 2.10.0 on disk, its notifications on a center of
// its own and the user's session on another center of the same folder.
class PromptTest : public ::testing::Test {
 protected:
  // The upgrade manager has already built its prompt manager by now, so the test's notification
  // manager and short waits are put in afterwards. Both must be in place before the first offer.
  PromptTest() {
    manager_->promptManager().setNotificationManager(&notifications_);
    manager_->promptManager().setTiming(timing_);
  }
  // The manager goes first, so that retries which end during the following loop run find no prompt
  // manager to act on and cannot start an installation or a launch request while the test is being
  // taken down.
  ~PromptTest() override {
    manager_.reset();
    // Retries still posting use this test's centers: let them end first.
    runUntil([&] { return notifications_.activeCount() == 0; });
    // Comes after the last retry has ended and while world_ still exists, since members are
    // destroyed only after this body.
    kp::countwell::ShutdownCountwell();
  }

  AUPromptManager& prompts() { return manager_->promptManager(); }
  std::shared_ptr<KIVUpgradeInfo> update(const std::string& version = "2.10.0") {
    return std::make_shared<KIVUpgradeInfo>(version, "https://d/" + version + ".pkg");
  }
  void setTiming(const AUPromptTiming& timing) { prompts().setTiming(timing); }
  // Runs the loop until `done` or the time is up.
  bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    // Turns loop_ on the calling thread while it waits. The retries and the quit chain advance
    // only while the loop runs, so a plain sleep here would hold up the very thing being waited
    // for.
    return test::runUntil(*loop_, done, limit);
  }
  // Keeps the loop turning for the whole time, which gives an unwanted extra post, installation or
  // callback the chance to happen before a test asserts that there was none.
  void runFor(std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    runUntil([until] { return std::chrono::steady_clock::now() >= until; });
  }
  static std::vector<std::string> metrics() { return test::AutoupdaterWorld::storedMetrics(); }
  static bool recorded(const std::string& name) {
    // Polls without running loop_, so it fits only metrics whose recording no longer depends on
    // the loop.
    return kiv::test::waitUntil([&] { return countOf(metrics(), name) > 0; });
  }
  // Waits until the updater sees the programs that were started.
  static void waitVisible(pid_t ui, pid_t main, pid_t engine) {
    // A program just spawned may not be found at once, and an offer made too early would take it
    // for not running. Pass -1 for a program that should be absent. Note the pairing:
    // getKivEnginePid finds the main application and getKivTarnelPid finds the engine program.
    ASSERT_TRUE(kiv::test::waitUntil([&] {
      return AUPromptManager::getKivUIPid() == ui && AUPromptManager::getKivEnginePid() == main &&
             AUPromptManager::getKivTarnelPid() == engine;
    }));
  }
  // The launch request has been posted every time and given up.
  bool relaunchRequested() const {
    // Both halves are needed: the fifth post brings the count to 5 while the retry is still
    // waiting for an answer, and only the metric tells that it has given up. The count is compared
    // for equality, so a sixth post would make this false.
    return launches_.count() == timing_.launchPosts && countOf(metrics(), "NotifTimedOut") > 0;
  }

  // Declared first, so it is set up before the folder, centers, defaults and manager below and is
  // destroyed after them. The order of these members matters: each is initialized from ones above
  // it.
  test::AutoupdaterWorld world_;
  std::shared_ptr<kp::dispatch::RunLoop> loop_ = kp::dispatch::RunLoop::current();
  // The system's notification folder of this root, which other users' processes reach too.
  std::filesystem::path notificationFolder_ = [] {
    ::chmod(kp::sysPath("/").c_str(), 0755);
    // The mode is widened before the folder is used: under a root folder closed to others, the
    // process that postAs runs as another user could not reach the centers.
    return kp::distnotify::Center::defaultFolder();
  }();
  kp::distnotify::Center updater_{notificationFolder_};
  kp::distnotify::Center session_{notificationFolder_};
  // As the updater makes its own: answers of the console user's programs count.
  kiv::ipc::KQNotificationRetryManager notifications_{
      {&updater_, loop_, [](uid_t uid) { return AUPromptManager::isConsoleUser(uid); }}};
  // An unanswered offer posts at about 0, 0.25, 0.5 and 0.75 s, and a launch request five times
  // 0.1 s apart, so both fit well within the 20 s limit of runUntil. The quit wait is long on
  // purpose: the tests that end the programs themselves must not run into it, and the time-out
  // test sets its own.
  AUPromptTiming timing_{.updateAvailableWaitSeconds = 0.25,
                         .updateAvailablePosts = 4,
                         .launchWaitSeconds = 0.1,
                         .launchPosts = 5,
                         .quitWaitTimeout = 20};
  std::shared_ptr<kp::UserDefaults> defaults_ = kp::UserDefaults::rootSuite(kAutoupdaterBundleId);
  std::unique_ptr<KIVUpgradeManager> manager_ =
      std::make_unique<KIVUpgradeManager>(defaults_, std::make_shared<RunningVersion>("2.9.0"), loop_);
  // Observes from before the test body starts, so no launch request is missed. The count is never
  // reset; a test with several cases has to compare with the count it began with.
  SessionObserver launches_{session_, AUPromptLaunchKivNotification};
};

// Follows the forced path from end to end: four offers without an answer, all three programs
// killed, the package installed, and then the launch request.
TEST_F(PromptTest, UnansweredOfferStopsTheProgramsInstallsAndAsksForARelaunch) {
  KivPrograms programs;
  const pid_t ui = programs.startUI();
  const pid_t main = programs.startMain();
  const pid_t engine = programs.startEngine();
  test::placeUpdatePackage("2.10.0");
  SessionObserver offers(session_, AUPromptUpdateAvailableNotification);
  waitVisible(ui, main, engine);

  // The menu-bar application runs, so the update is offered to it.
  manager_->promptKivUIForUpdateIfUIRunning(update());
  ASSERT_TRUE(runUntil([&] { return relaunchRequested(); }));

  ASSERT_EQ(offers.count(), 4u);
  for (const auto& post : offers.posts()) {
    EXPECT_EQ(post.userInfo, (kp::Dict{{"version", kp::Value("2.10.0")}, {"isCritical", kp::Value(false)}}));
  }
  // Gaps are seen at delivery, so one late delivery shortens the next gap: the spread as a whole
  // shows the wait between posts.
  double spread = 0;
  // The bounds on a single gap are loose, 0.1 to 2 s for a wait of 0.25 s. The exact demand is on
  // the sum: three gaps of 0.25 s less a tenth, so at least 0.675 s.
  for (double gap : offers.gaps()) {
    EXPECT_GE(gap, 0.1);
    EXPECT_LT(gap, 2.0);
    spread += gap;
  }
  EXPECT_GE(spread, 3 * 0.25 * 0.9);
  // Asks for SIGKILL in particular: a program that ended in some other way would not show the
  // forced stop.
  for (pid_t pid : {ui, main, engine}) {
    EXPECT_TRUE(KivPrograms::endedBy(pid, SIGKILL)) << pid;
  }
  EXPECT_TRUE(test::installed("2.10.0"));
  // The stand-in's package does not change the running version: not installed, offered again.
  const auto names = metrics();
  // Gives a name's first position in the order of recording. A missing name gets the position past
  // the end, so the comparisons fail if the prompt or the time-out was not recorded.
  const auto at = [&](const char* name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_LT(at("UpdatePromptBegin"), at("UpdateWhenKivUIUpdateResponseTimedOut"));
  EXPECT_LT(at("UpdateWhenKivUIUpdateResponseTimedOut"), at("UpdateInstallFailed"));
  EXPECT_EQ(countOf(names, "UpdateInstallSuccess"), 0u);
  // The offer's version and location survive the installation because the running version is still
  // 2.9.0, and the menu-bar application is remembered as having run before its stop.
  EXPECT_EQ(AUPreferencesHelper::getUpdateVersion(), "2.10.0");
  EXPECT_EQ(defaults_->string("cachedLoc"), "https://d/2.10.0.pkg");
  EXPECT_TRUE(AUPreferencesHelper::wasKivUIRunningBeforeUpdate());

  ASSERT_EQ(launches_.count(), 5u);
  EXPECT_EQ(launches_.posts().front().userInfo, std::nullopt);
  // As with the offers, the spread shows the waits: a late delivery shortens the gap after it.
  double launchSpread = 0;
  for (double gap : launches_.gaps()) {
    EXPECT_LT(gap, 1.5);
    launchSpread += gap;
  }
  EXPECT_GE(launchSpread, 4 * 0.1 * 0.9);
}

TEST_F(PromptTest, AnAnswerToTheThirdOfferStopsNothing) {
  KivPrograms programs;
  const pid_t ui = programs.startUI();
  const pid_t main = programs.startMain();
  test::placeUpdatePackage("2.10.0");
  SessionObserver offers(session_, AUPromptUpdateAvailableNotification, 3,
                         AUPromptUpdateAvailableReceivedNotification);
  prompts().promptForUpdate(update());
  // Three offers alone are not enough: the count reaches 3 before the answer has travelled back.
  // Only when no retry is active has the answer been taken.
  ASSERT_TRUE(runUntil([&] { return offers.count() >= 3 && notifications_.activeCount() == 0; }));
  runFor(600ms);  // past the time a fourth offer would have gone out

  EXPECT_EQ(offers.count(), 3u);
  EXPECT_TRUE(KivPrograms::running(ui));
  EXPECT_TRUE(KivPrograms::running(main));
  EXPECT_FALSE(test::installed("2.10.0"));
  EXPECT_EQ(launches_.count(), 0u);
  const auto names = metrics();
  EXPECT_EQ(countOf(names, "UpdateWhenKivUIUpdateResponseTimedOut"), 0u);
  EXPECT_EQ(countOf(names, "NotifTimedOut"), 0u);
}

// Posts `name` to all sessions as another user, as the user's programs answer the updater.
int postAs(uid_t uid, const std::string& name) {
  const std::string program = kiv::test::builtProgram("kiv-distnotify").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
      ::_exit(126);
    }
    ::execl(program.c_str(), program.c_str(), "post", name.c_str(), "--all-sessions",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same answer from the same user is sent twice, and only the console user differs. With nobody
// at the console it ends the offer before the fourth post; with root there it is ignored, and all
// four posts go out and time out.
TEST_F(PromptTest, TheConsoleUsersAnswerCountsAndNoOtherUsers) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to answer as another user";
  }
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* consoleUser;
    bool answered;
  };
  auto timing = timing_;
  // Three times the usual wait, so that starting another program to answer still fits between the
  // first and the last offer.
  timing.updateAvailableWaitSeconds = 0.75;
  setTiming(timing);
  for (const Case& c : {Case{"nobody", true}, Case{"root", false}}) {
    SCOPED_TRACE(c.consoleUser);
    KivPrograms::setConsoleUser(c.consoleUser);
    SessionObserver offers(session_, AUPromptUpdateAvailableNotification);
    // Metrics accumulate over both cases, so each case looks for an increase and not for a total.
    const auto timeoutsBefore = countOf(metrics(), "UpdateWhenKivUIUpdateResponseTimedOut");
    prompts().promptForUpdate(update());
    // The answer is sent only after an offer has been seen, when the retry is certain to be
    // listening for it.
    ASSERT_TRUE(runUntil([&] { return offers.count() >= 1; }));
    const int status = postAs(kNobody, AUPromptUpdateAvailableReceivedNotification);
    ASSERT_NE(status, 126) << "cannot run as another user here";
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(runUntil([&] { return notifications_.activeCount() == 0; }));
    EXPECT_EQ(offers.count() < 4, c.answered);
    const auto timedOut = [&] {
      return countOf(metrics(), "UpdateWhenKivUIUpdateResponseTimedOut") > timeoutsBefore;
    };
    // When a time-out is expected, its metric may be stored a little after the retry ends, so it
    // is waited for. When none is expected, one look is enough; waiting would only use up the
    // whole limit.
    EXPECT_EQ(c.answered ? timedOut() : kiv::test::waitUntil(timedOut), !c.answered);
  }
}

// Holds `count` connections to the socket at `path` as `uid` (no account needed) until it is
// killed, opening a new one for each that the other side drops; writes a byte to `ready` once it
// has opened them all.
pid_t holdConnections(const std::string& path, uid_t uid, int count, int ready) {
  // Built before the fork. The child keeps to plain system calls and fixed arrays, since after a
  // fork from a process with several threads, memory allocation could block on a lock that nobody
  // will release. The caller has to kill and reap the child.
  const sockaddr_un address = kp::unixAddress(path);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      ::_exit(126);
    }
    constexpr int kMost = 128;
    int fds[kMost];
    pollfd polled[kMost];
    count = std::min(count, kMost);
    const auto open = [&](int i) {
      fds[i] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fds[i], reinterpret_cast<const sockaddr*>(&address), sizeof address);
    };
    for (int i = 0; i < count; ++i) {
      open(i);
    }
    (void)!::write(ready, "1", 1);
    for (;;) {
      for (int i = 0; i < count; ++i) {
        polled[i] = {fds[i], POLLIN, 0};
      }
      ::poll(polled, static_cast<nfds_t>(count), 100);
      // A slot that became ready is read once: zero or an error means the other side has dropped
      // it, and the same slot is opened again. The number of connections therefore stays at its
      // level for as long as the child lives.
      for (int i = 0; i < count; ++i) {
        char byte = 0;
        if (polled[i].revents != 0 && ::recv(fds[i], &byte, 1, MSG_DONTWAIT) <= 0) {
          ::close(fds[i]);
          open(i);
        }
      }
    }
  }
  return pid;
}

// Another user who holds as many connections to the updater's socket as it can open, and opens
// new ones as they are dropped, delays neither the console user's answer nor the updater.
TEST_F(PromptTest, AnotherUserHoldingTheUpdatersSocketDelaysNoAnswerOfTheConsoleUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to connect and answer as other users";
  }
  constexpr uid_t kNobody = 65534;
  // Differs from the user who answers, so the held connections and the answer come from two
  // separate users.
  constexpr uid_t kStranger = 64000;
  auto timing = timing_;
  timing.updateAvailableWaitSeconds = 0.75;
  setTiming(timing);
  KivPrograms::setConsoleUser("nobody");
  SessionObserver offers(session_, AUPromptUpdateAvailableNotification);
  prompts().promptForUpdate(update());
  ASSERT_TRUE(runUntil([&] { return offers.count() >= 1; }));
  const auto socket = updater_.socketPath();
  ASSERT_TRUE(socket);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = holdConnections(socket->string(), kStranger, 64, ready[1]);
  char byte = 0;
  // Blocks until the child has opened all 64 connections, so the answer below is sent while they
  // are held.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);

  const int status = postAs(kNobody, AUPromptUpdateAvailableReceivedNotification);
  ASSERT_NE(status, 126) << "cannot run as another user here";
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(runUntil([&] { return notifications_.activeCount() == 0; }));
  EXPECT_LT(offers.count(), 4u) << "the console user's answer was lost";
  EXPECT_EQ(countOf(metrics(), "UpdateWhenKivUIUpdateResponseTimedOut"), 0u);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// The chain waits for the menu-bar application, the main application and the engine in that order.
// Each program is ended by the test, so an installation seen too early would mean that a step was
// skipped.
TEST_F(PromptTest, AQuitRequestWaitsForEachProgramInTurnAndASecondRequestJoinsIt) {
  KivPrograms programs;
  const pid_t ui = programs.startUI();
  const pid_t main = programs.startMain();
  const pid_t engine = programs.startEngine();
  test::placeUpdatePackage("2.10.0");
  prompts().savePromptState(*update());
  // Stored as not running, so the true expected after the request cannot be a copy of this value.
  AUPreferencesHelper::setIsKivUIRunning(false);
  waitVisible(ui, main, engine);

  prompts().handleUpdateOnQuitRequest();
  EXPECT_TRUE(AUPreferencesHelper::wasKivUIRunningBeforeUpdate());
  EXPECT_TRUE(prompts().isWaitingForQuit());
  // Each program quits on its own; until the last one has, nothing is installed.
  for (pid_t pid : {ui, main}) {
    runFor(300ms);
    EXPECT_FALSE(test::installed("2.10.0"));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // Repeats the request while the chain is under way, once after each of the first two programs
    // is told to quit. A second chain started here would show below as a second installation.
    prompts().handleUpdateOnQuitRequest();
  }
  runFor(300ms);
  EXPECT_FALSE(test::installed("2.10.0"));
  EXPECT_TRUE(prompts().isWaitingForQuit());
  // The test does not reap the programs it ends here, so they remain as zombies until KivPrograms
  // is destroyed; the chain has to count such a process as gone.
  ASSERT_EQ(::kill(engine, SIGTERM), 0);
  ASSERT_TRUE(runUntil([&] { return relaunchRequested(); }));
  // Leaves time for a second installation to show itself before the counts are taken.
  runFor(300ms);

  EXPECT_TRUE(test::installed("2.10.0"));
  EXPECT_FALSE(prompts().isWaitingForQuit());
  const auto names = metrics();
  EXPECT_EQ(countOf(names, "UpdateInstallFailed"), 1u) << "installed once";
  EXPECT_EQ(countOf(names, "UpdateAppShutdownTimeout"), 0u);
  const auto log = kiv::test::readFile(kp::sysPath("/var/log/install.log"));
  std::size_t runs = 0;
  // Counts the installer's runs in its own log, independently of the updater's metrics. The search
  // resumes one character after each hit, so it ends once no further entry follows.
  for (auto at = log.find("Product archive"); at != std::string::npos;
       at = log.find("Product archive", at + 1)) {
    ++runs;
  }
  EXPECT_EQ(runs, 1u);
}

// With no menu-bar application the first step passes at once; the main application then outlasts
// its 0.3 s and the chain stops. The launch request still goes out and the saved offer stays for a
// later attempt.
TEST_F(PromptTest, AProgramThatDoesNotQuitInTimeEndsTheChainWithoutInstalling) {
  KivPrograms programs;
  const pid_t main = programs.startMain();
  const pid_t engine = programs.startEngine();
  waitVisible(-1, main, engine);
  test::placeUpdatePackage("2.10.0");
  prompts().savePromptState(*update());
  auto timing = timing_;
  timing.quitWaitTimeout = 0.3;
  setTiming(timing);

  // The menu-bar application has already quit; the main application stays.
  prompts().handleUpdateOnQuitRequest();
  ASSERT_TRUE(runUntil([&] { return countOf(metrics(), "UpdateAppShutdownTimeout") > 0; }));
  ASSERT_TRUE(runUntil([&] { return relaunchRequested(); }));
  // Longer than another wait of 0.3 s, so a chain that went on to the engine would have recorded a
  // second time-out by now.
  runFor(500ms);

  EXPECT_EQ(countOf(metrics(), "UpdateAppShutdownTimeout"), 1u) << "the engine is not waited for";
  EXPECT_FALSE(prompts().isWaitingForQuit());
  EXPECT_FALSE(test::installed("2.10.0"));
  EXPECT_TRUE(KivPrograms::running(main));
  EXPECT_EQ(AUPreferencesHelper::getUpdateVersion(), "2.10.0");
}

TEST_F(PromptTest, OnlyTheConsoleUsersInstalledProgramsAreKilled) {
  struct Case {
    const char* name;
    bool otherConsoleUser;  // else the main application runs from a copy outside the installation
    bool installs;
  };
  // The case that installs comes last, because its marker file stays in the application folder and
  // would make the other case look installed.
  for (const Case& c : {Case{"another console user", true, false}, Case{"a copy elsewhere", false, true}}) {
    SCOPED_TRACE(c.name);
    // Without an embedded menu-bar application, the installed main application is also the one
    // found by getKivUIPid, so a single process is enough here.
    KivPrograms programs(false);
    kiv::test::TempDir elsewhere;
    const pid_t main =
        c.otherConsoleUser
            ? programs.startMain()
            : programs.start(KivPrograms::bundle(elsewhere / "Kiv.app", kKivMainBundleIdentifier, "Kiv"));
    // Waits until the child shows its own executable path, as the lookups that follow depend on
    // it.
    ASSERT_TRUE(kiv::test::waitUntil(
        [&] { return kp::process::pathOf(main).value_or("").ends_with("/Contents/MacOS/Kiv"); }));
    if (c.otherConsoleUser) {
      KivPrograms::setConsoleUser("nobody");
      EXPECT_EQ(AUPromptManager::getKivUIPid(), main) << "seen, but not the console user's";
    } else {
      EXPECT_EQ(AUPromptManager::getKivUIPid(), -1) << "not the installed application";
    }
    test::placeUpdatePackage("2.10.0");
    prompts().savePromptState(*update());
    const auto launchesBefore = launches_.count();

    prompts().stopKivProcesses();
    // A launch request follows in both cases, even where the stop was refused and nothing was
    // installed.
    ASSERT_TRUE(runUntil([&] { return launches_.count() == launchesBefore + timing_.launchPosts; }));
    EXPECT_TRUE(KivPrograms::running(main));
    EXPECT_EQ(test::installed("2.10.0"), c.installs);
  }
}

// An engine running without the menu-bar application holds the update back: it is saved and a
// metric recorded, but nothing is killed or installed. Once the engine has quit, the same call
// installs.
TEST_F(PromptTest, WithoutTheMenuBarApplicationOnlyAQuietSessionIsUpdated) {
  KivPrograms programs;
  const pid_t engine = programs.startEngine();
  test::placeUpdatePackage("2.10.0");
  waitVisible(-1, -1, engine);
  manager_->promptKivUIForUpdateIfUIRunning(update());
  EXPECT_FALSE(AUPreferencesHelper::wasKivUIRunningBeforeUpdate());
  EXPECT_TRUE(recorded("KivProcessRunningDuringUpdateWithoutPrompt"));
  EXPECT_FALSE(test::installed("2.10.0"));
  EXPECT_TRUE(KivPrograms::running(engine));
  EXPECT_EQ(prompts().cachedUpgradeInfo()->versionString(), "2.10.0");

  ASSERT_EQ(::kill(engine, SIGTERM), 0);
  // Also reaps the engine, so that no trace of the process is left for the second attempt to find.
  ASSERT_TRUE(KivPrograms::endedBy(engine, SIGTERM));
  manager_->promptKivUIForUpdateIfUIRunning(update());
  // Checked without running the loop in between: with no program to wait for, the installation is
  // complete when the call returns.
  EXPECT_TRUE(test::installed("2.10.0"));
}

TEST_F(PromptTest, TheMenuBarApplicationIsTheMainOneWhenTheInstallationHasNoneOfItsOwn) {
  KivPrograms programs(false);
  const pid_t main = programs.startMain();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return AUPromptManager::getKivEnginePid() == main; }));
  EXPECT_EQ(AUPromptManager::getKivUIPid(), main);
  EXPECT_EQ(AUPromptManager::getKivTarnelPid(), -1);

  const auto ui = KivPrograms::bundle(kp::sysPath(kKivInstalledApplicationPath) / kKivUIEmbeddedBundlePath,
                                      kKivUIBundleIdentifier, "Kiv_UI");
  // The embedded bundle's presence on disk alone changes the answer: the main application still
  // runs, but it no longer stands for the menu-bar application, which has not been started yet.
  EXPECT_EQ(AUPromptManager::getKivUIPid(), -1);
  const pid_t uiPid = programs.start(ui);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return AUPromptManager::getKivUIPid() == uiPid; }));
}

TEST_F(PromptTest, TheWaitForAProcessEndsOnceWithItsOutcome) {
  KivPrograms programs;
  struct Case {
    const char* name;
    bool start;
    bool quit;
    double timeout;
    bool ended;
  };
  // A pid of -1 counts as already ended and reports true. A program that quits within its 20 s
  // also reports true; one that stays reports false after 0.2 s.
  for (const Case& c : {Case{"nothing to wait for", false, false, 20, true},
                        Case{"it quits", true, true, 20, true}, Case{"it stays", true, false, 0.2, false}}) {
    SCOPED_TRACE(c.name);
    const pid_t pid = c.start ? programs.startMain() : -1;
    std::vector<bool> outcomes;
    auto waiter = AUWaitForProcess::make(
        loop_, pid, [&](bool ended) { outcomes.push_back(ended); }, c.timeout);
    waiter->wait();
    if (c.quit) {
      ::kill(pid, SIGTERM);
    }
    ASSERT_TRUE(runUntil([&] { return !outcomes.empty(); }));
    runFor(300ms);
    // Comparing the whole list checks the outcome and that it came exactly once; the 300 ms before
    // it would have let a second call in.
    EXPECT_EQ(outcomes, std::vector<bool>{c.ended});
  }
  // A dropped waiter never completes.
  bool called = false;
  auto waiter = AUWaitForProcess::make(
      loop_, programs.startMain(), [&](bool) { called = true; }, 0.1);
  waiter->wait();
  // Dropped before its 0.1 s are over. The loop then runs for 300 ms, past the time-out, so a
  // timer that still reached the callback would be noticed.
  waiter.reset();
  runFor(300ms);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kiv::au
