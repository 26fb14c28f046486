// The installer helper: its version rule and log tail in process, then KivDriveInstaller as the
// package's scripts run it, as root under a temporary platform root with the launchd stand-ins,
// the per-user helper in the console user's session and the installed application as a stub.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>

#include "installer/mac/Installer/context.h"
#include "installer/mac/Installer/exportinstallerlog.h"
#include "platform/distnotify/distnotify.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/process/systemalert.h"
#include "shared/mac/installerconstants.h"
#include "submodules/kiv-device-trust/DeviceId/mac/deviceidmanager.h"
#include "testing/support/usersession.h"

namespace kiv::installer {
namespace {

namespace fs = std::filesystem;
using test::UserSession;
using Order = Context::Order;

TEST(InstallerVersions, CompareNumberByNumber) {
  const struct {
    const char* left;
    const char* right;
    Order order;
  } cases[] = {
      {"1.2", "1.2.0.0", Order::same},       {"1.10", "1.9", Order::descending},
      {"1.0.0-beta", "1.0", Order::same},    {"", "0", Order::same},
      {"2.9.0", "2.10.1", Order::ascending}, {"2.9.0", "2.9.0", Order::same},
      {"+3..1", "3.1", Order::same},         {"-1", "0", Order::ascending},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Context::compareVersions(c.left, c.right), c.order) << c.left << " vs " << c.right;
  }
}

// Two product lines surround one of another product. The result must start at the second product
// line, which also shows that the upper-case ".PKG" matches.
TEST(InstallerLogExport, TakesTheLastInstallationsTail) {
  const std::string first =
      "Mar  7 14:00:00 installer[1]: Product archive /Users/a/Downloads/Kiv-2.9.pkg trust\n";
  const std::string other = "Mar  7 14:01:00 installer[2]: Product archive /tmp/Other.pkg\n";
  const std::string second = "Mar  7 14:05:00 installer[3]: Product archive /private/tmp/kiv_update.PKG ok\n";
  const std::string tail = "Mar  7 14:05:09 installer[3]: Install succeeded\n";
  EXPECT_EQ(ExportInstallerLog::extract_log(first + other + second + tail), second + tail);
  EXPECT_EQ(ExportInstallerLog::extract_log("x\n" + first), first);
  // One of the fixed archive names that lack the product's name; the line also shows that no date
  // is needed in front.
  EXPECT_EQ(ExportInstallerLog::extract_log("Product archive /a/100.100.100.pkg\nz"),
            "Product archive /a/100.100.100.pkg\nz");
  EXPECT_EQ(ExportInstallerLog::extract_log(other + "no archive here\n"), std::nullopt);
  EXPECT_TRUE(std::regex_match(ExportInstallerLog::dated_log_name("install_log"),
                               std::regex(R"(install_log_\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.log)")));
}

// KivDriveInstaller in a bundle of its own that names the package's version, as the package's
// scripts carry it.
class InstallerProcess : public ::testing::Test {
 protected:
  // Sets up the program, its version and a log with two installations. A correct export starts at
  // the 14:05:00 line and leaves the 14:00:00 one out.
  InstallerProcess() {
    ::chmod(bundle_.path().c_str(), 0755);
    fs::create_directories(program_.parent_path());
    UserSession::placeProgram(test::builtProgram("KivDriveInstaller"), program_);
    packageVersion("3.0.0");
    fs::create_directories(kp::sysPath("/var/log"));
    std::ofstream(kp::sysPath("/var/log/install.log"))
        << "Mar  7 14:00:00 installer[1]: Product archive /old/Kiv-1.0.pkg\nold lines\n"
        << "Mar  7 14:05:00 installer[9]: Product archive /Users/a/Kiv_3.0.0.pkg trustLevel=350\n"
        << "Mar  7 14:05:01 installer[9]: run preinstall script for Kiv_3.0.0.pkg\n";
  }

  // Rewrites the bundle's whole property list, so a test can call it again between two runs to
  // present another package version to the same program.
  void packageVersion(const std::string& version) {
    kp::writePlistAtomic(bundle_.path() / "KivDriveInstaller.app/Contents/Info.plist",
                         {{"CFBundleIdentifier", kp::Value(std::string("com.kiv.desktop.installer"))},
                          {"CFBundleExecutable", kp::Value(std::string("KivDriveInstaller"))},
                          {"LUMPackageVersion", kp::Value(version)}});
  }

  // The action's exit status. It runs from a shell, as the package's scripts run it, so that the log
  // export waits for that shell, not for the test's.
  int install(const std::vector<std::string>& args) {
    // Bash takes the word after the script as $0, here the program, and the rest as "$@", which
    // keeps arguments with spaces whole. The closing exit matters: with a single command bash may
    // replace itself by the program, and then no bash ancestor would be left for the log export to
    // find.
    std::vector<std::string> command{"-c", "\"$0\" \"$@\"; exit $?", program_.string()};
    command.insert(command.end(), args.begin(), args.end());
    const auto ran = kp::process::runTool("/bin/bash", command, false, std::chrono::minutes(4));
    EXPECT_TRUE(ran.started) << ran.error;
    return ran.status;
  }
  int action(const std::string& name) { return install({"-InstallerAction", name}); }

  // Runs the action as the console user instead of root.
  int asUser(const std::string& name) {
    // A fork is needed because dropping root cannot be undone, and the test process must stay
    // root.
    const pid_t child = ::fork();
    if (child == 0) {
      // The group goes first: once the user is no longer root, the process may not change its
      // group. A failure ends in status 127, which cannot pass for the refusal status 1 that the
      // tests expect.
      if (::setgid(UserSession::kUid) == 0 && ::setuid(UserSession::kUid) == 0) {
        ::execl(program_.c_str(), program_.c_str(), "-InstallerAction", name.c_str(),
                static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // -1 stands for a child that a signal ended, which no exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::string listing() { return kp::process::runTool("/bin/launchctl", {"list"}, false).output; }
  static bool listed(const std::string& label) {
    // The tab before and the line end after the label make this a whole-label match, so a longer
    // label that merely contains it does not count.
    return listing().find("\t" + label + "\n") != std::string::npos;
  }
  // Whether the job of the label has a running process in the listing.
  static bool runs(const std::string& label) {
    std::istringstream lines(listing());
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > label.size() && line.substr(line.size() - label.size()) == label) {
        // The first column of launchctl's list is the pid, or "-" for a job that is loaded without
        // a process. A job can therefore be listed and still not run.
        return line.front() != '-';
      }
    }
    return false;
  }
  static std::vector<fs::path> exportedLogs() {
    std::vector<fs::path> found;
    std::error_code ec;
    // The error code makes a folder that does not exist yet an empty result instead of an
    // exception, so callers can poll before the first export.
    for (fs::directory_iterator it(kp::sysPath("/Library/Logs/Kiv/Kiv"), ec), end; !ec && it != end;
         it.increment(ec)) {
      // The helper's own log lies in the same folder, so only the names that dated_log_name makes
      // for an export are taken. The order of the result is whatever the folder gives.
      if (it->path().filename().string().rfind("install_log_", 0) == 0) {
        found.push_back(it->path());
      }
    }
    return found;
  }
  // Waits for the text because other processes write the log, some of them after the action has
  // returned. The count is a minimum, not an exact number.
  static bool logged(const std::string& text, std::size_t count = 1) {
    return test::waitUntil(
        [&] { return UserSession::occurrences(UserSession::installerLog(), text) >= count; });
  }
  static std::vector<nlohmann::json> alerts() { return kp::process::recordedAlerts(UserSession::kUid); }

  // The order of these members matters: program_ is built from bundle_'s path, so bundle_ must be
  // declared before it.
  UserSession session_;
  test::TempDir bundle_;
  fs::path program_ = bundle_.path() / "KivDriveInstaller.app/Contents/MacOS/KivDriveInstaller";
};

TEST_F(InstallerProcess, RefusesUnknownActionsAndAnotherUser) {
  // Without arguments the program must fail and say so in its log, not fall back to some default
  // action.
  EXPECT_EQ(install({}), 1);
  EXPECT_TRUE(logged("Missing action argument"));
  // Action names are case-sensitive: the capital letter alone makes this one unknown.
  EXPECT_EQ(action("Preinstall"), 1);
  EXPECT_TRUE(logged("Unknown arg \"Preinstall\""));
  for (const char* name : {"preinstall", "postinstall"}) {
    // Context::make gives no context to a process that is not root, so both actions end with 1
    // before they touch launchd or show an alert.
    EXPECT_EQ(asUser(name), 1) << name;
  }
  // Nothing was done on the user's behalf.
  EXPECT_TRUE(alerts().empty());
  // The record of a loaded helper job would lie here.
  EXPECT_FALSE(fs::exists(kp::sysPath("/var/db/kiv-launchd/jobs/com.kiv.desktop.helper.json")));
}

// Covers both reasons to refuse, one after the other, on the same installation: first an older
// package, then a running application.
TEST_F(InstallerProcess, RefusesADowngradeOrARunningProductAndStartsTheOldJobsAgain) {
  session_.installApplication("2.10.1");
  session_.placeAutoupdater(false);
  session_.placeHelper();
  // Number by number 9 is below 10, so this is a downgrade from 2.10.1. Compared as text, "2.9.0"
  // would look newer and the test would catch it.
  packageVersion("2.9.0");
  EXPECT_EQ(action("preinstall"), 1);
  // An assertion, since the lines below index the first alert.
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0]["header"], "Warning");
  EXPECT_EQ(
      alerts()[0]["message"],
      "You are attempting to install a version of Kiv Drive that is older than your current version. Please "
      "install the latest version of Kiv Drive.");
  EXPECT_EQ(alerts()[0]["level"], kp::process::kAlertStopLevel);
  // In seconds: 4 hours.
  EXPECT_EQ(alerts()[0]["timeout"], 14400.0);
  // The installed version's jobs run again and the installer's log is kept.
  EXPECT_TRUE(runs("com.kiv.desktop.autoupdater"));
  EXPECT_TRUE(session_.helperSays("Kiv Helper finished launching."));
  // The export runs in a process of its own that waits for the script's shell to end, so the file
  // may appear only after the action has returned.
  ASSERT_TRUE(test::waitUntil([] { return !exportedLogs().empty(); })) << UserSession::installerLog();
  // rfind with position 0 looks only at the start of the text: the file has to begin with the
  // newer installation's line.
  EXPECT_EQ(test::readFile(exportedLogs().front()).rfind("Mar  7 14:05:00 installer[9]: Product archive", 0),
            0u);

  // The same version with the application running: the other alert.
  UserSession::stopJobs();
  // An equal version is no downgrade, so the action gets as far as the check for a running
  // product.
  packageVersion("2.10.1");
  const auto app = kp::process::openApplication(kp::sysPath("/Applications/Kiv.app").string());
  ASSERT_GT(app.pid, 0) << app.error;
  EXPECT_EQ(action("preinstall"), 1);
  ::kill(app.pid, SIGKILL);
  // The session keeps its alerts, so the one from the downgrade is still the first and the new one
  // is at index 1.
  ASSERT_EQ(alerts().size(), 2u);
  EXPECT_EQ(alerts()[1]["message"],
            "Install failed because Kiv Drive is still running. Quit Kiv Drive and retry the install again.");
  EXPECT_EQ(alerts()[1]["level"], kp::process::kAlertCautionLevel);
  EXPECT_TRUE(logged("drive is running"));
}

// A version with white space around it is no version: compared piece by piece, " 2.9.0" would
// read as 9.0 and pass for newer than 2.10.1. Such a package is refused; such an installed version
// cannot be a reason to refuse.
TEST_F(InstallerProcess, AVersionWithWhiteSpaceAroundItIsMalformed) {
  session_.placeAutoupdater(false);
  session_.placeHelper();
  const struct {
    const char* installed;
    const char* package;
    int status;
    const char* logged;
  } cases[] = {
      {"2.10.1", " 2.9.0", 1, "Package version \" 2.9.0\" is malformed, refusing the installation"},
      {" 2.9.0", "2.10.1", 0, "Installed version \" 2.9.0\" is malformed, skipping downgrade check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    session_.installApplication(c.installed);
    packageVersion(c.package);
    EXPECT_EQ(action("preinstall"), c.status);
    EXPECT_TRUE(logged(c.logged));
    UserSession::stopJobs();
  }
  // Neither case may reach the comparison's verdict, and neither shows an alert: the refusal is
  // only in the log.
  EXPECT_FALSE(logged("Downgrade detected"));
  EXPECT_TRUE(alerts().empty());
}

// A copy of the product counts wherever it runs on this machine; the same program of another
// machine (another platform root on this host) does not.
TEST_F(InstallerProcess, AnyCopyOfTheProductOnThisMachineStopsTheInstall) {
  session_.installApplication("2.10.1");
  session_.placeAutoupdater(false);
  session_.placeHelper();
  packageVersion("2.10.1");
  // The copy lies outside /Applications, so a check that looked only at the installed path would
  // miss it.
  const auto elsewhere =
      UserSession::stubBundle(kp::sysPath("/Users/a/Downloads/Kiv.app"), "com.kiv.desktop", "Kiv");
  kiv::test::TempDir otherMachine;
  // Another platform root in the environment is all that makes this process belong to another
  // machine; the executable is the same one that is started again below.
  std::vector<std::string> otherEnvironment{"KIV_PLATFORM_ROOT=" + otherMachine.path().string(), "PATH=/bin"};
  const auto other =
      kp::process::spawnDetached({.argv = {elsewhere.string()}, .environment = otherEnvironment});
  ASSERT_GT(other.pid, 0) << other.error;
  EXPECT_EQ(action("preinstall"), 0) << UserSession::installerLog();
  ::kill(other.pid, SIGKILL);
  UserSession::stopJobs();

  // Without the other root in its environment, the same program now counts as running here and the
  // action is refused.
  const auto here = kp::process::spawnDetached({.argv = {elsewhere.string()}});
  ASSERT_GT(here.pid, 0) << here.error;
  EXPECT_EQ(action("preinstall"), 1);
  ::kill(here.pid, SIGKILL);
  EXPECT_TRUE(logged("drive is running"));
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0]["message"],
            "Install failed because Kiv Drive is still running. Quit Kiv Drive and retry the install again.");
}

TEST_F(InstallerProcess, PreinstallHasTheHelperSwitchTheFinderExtensionOffAndStopsTheJobs) {
  session_.installApplication("2.10.1");
  session_.placeAutoupdater(false);
  session_.placeHelper();
  // Both jobs are started first, since otherwise their absence at the end would prove nothing.
  ASSERT_EQ(kp::process::runTool("/bin/launchctl", {"load", UserSession::kAutoupdaterList}, false).status, 0);
  ASSERT_TRUE(session_.startHelper());
  // A leftover agent list that has the updater's file name but another label. Preinstall has to
  // delete the file, which is checked below.
  UserSession::writeJobList("/Library/LaunchAgents/com.kiv.desktop.autoupdater.plist",
                            "com.kiv.desktop.legacy", "/bin/true");

  EXPECT_EQ(action("preinstall"), 0);
  // The helper's log shows that the request arrived, and the installer's log shows that the answer
  // came back, so the two checks cover both directions.
  EXPECT_TRUE(session_.helperSays("receiveDisableFinderExtension(_:) - start"));
  EXPECT_TRUE(logged("com.kiv.desktop.installer.disablefinderextension response received"));
  // No Finder extension is registered here: the helper's pluginkit says so.
  EXPECT_TRUE(
      logged("User info: {pluginkit_output = pluginkit: no plug-in matches com.kiv.desktop.findersyncext, "
             "pluginkit_status = 1}"));
  // Not listed is stricter than not running: the jobs must be unloaded, not merely stopped.
  EXPECT_FALSE(listed("com.kiv.desktop.autoupdater"));
  EXPECT_FALSE(listed("com.kiv.desktop.helper"));
  EXPECT_FALSE(fs::exists(kp::sysPath("/Library/LaunchAgents/com.kiv.desktop.autoupdater.plist")));
  EXPECT_TRUE(alerts().empty());
}

TEST_F(InstallerProcess, PreinstallGivesUpOnAHelperThatNeverAnswers) {
  // A program of the helper's name in the installation that does not listen.
  UserSession::stubBundle(
      kp::sysPath(
          fs::path(UserSession::kHelperExecutable).parent_path().parent_path().parent_path().string()),
      "com.kiv.desktop.helper", "Kiv Helper");
  // The program runs under the helper's name, so the installer finds a helper to ask, but nothing
  // answers the request.
  const auto mute =
      kp::process::spawnDetached({.argv = {kp::sysPath(UserSession::kHelperExecutable).string()}});
  ASSERT_GT(mute.pid, 0) << mute.error;
  // Atomic, so that the count holds whichever thread the centre calls the observer on.
  std::atomic<int> posts{0};
  // Of this test's platform root (the process's default centre keeps the first test's).
  kp::distnotify::Center center(kp::distnotify::Center::defaultFolder());
  const auto token = center.addObserver(InstallerConstants::disableFinderExtension, nullptr,
                                        [&](const kp::distnotify::Notification&) { ++posts; });
  // Shortens the wait between posts to 0.05 s, within the accepted range of above 0 up to 1.
  // Fifteen waits then take about 0.75 s.
  test::ScopedEnv fast("KIV_INSTALLER_NOTIFICATION_WAIT", "0.05");
  // A helper that does not answer must not block the installation: the action still succeeds.
  EXPECT_EQ(action("preinstall"), 0);
  // Removed before the count is read, because the observer holds a reference to this local
  // variable.
  center.removeObserver(token);
  ::kill(mute.pid, SIGKILL);
  EXPECT_TRUE(logged("com.kiv.desktop.installer.disablefinderextension response timed out"));
  // post_notification gives up after 5 × retryFactor posts, so 15 means a factor of 3.
  EXPECT_EQ(posts.load(), 15);
}

// The package's staged lists, the updater's application and the helper, as the payload leaves them.
class PostinstallProcess : public InstallerProcess {
 protected:
  // The base constructor has already set up the program and the log. Here the job lists go into
  // the staging folder, not into launchd's folders, because moving them there is the work of
  // postinstall.
  PostinstallProcess() {
    session_.placeAutoupdater(
        false, std::string(UserSession::kSupport) + "/Autoupdater/com.kiv.desktop.autoupdater.plist");
    session_.placeHelper(std::string(UserSession::kSupport) + "/Autoupdater/com.kiv.desktop.helper.plist");
    staged_ = kp::sysPath(std::string(UserSession::kSupport) + "/Autoupdater");
  }
  fs::path staged_;
};

TEST_F(PostinstallProcess, InstallsTheJobsAndHandsTheRestToTheHelper) {
  // An earlier installation's list is replaced.
  UserSession::writeJobList(UserSession::kAutoupdaterList, "com.kiv.desktop.autoupdater", "/bin/false");
  EXPECT_EQ(action("postinstall"), 0);
  // The staged lists are moved, not copied, so neither may be left behind.
  EXPECT_FALSE(fs::exists(staged_ / "com.kiv.desktop.autoupdater.plist"));
  EXPECT_FALSE(fs::exists(staged_ / "com.kiv.desktop.helper.plist"));
  const auto daemon = kp::readPlist(kp::sysPath(UserSession::kAutoupdaterList));
  ASSERT_TRUE(daemon);
  // The installed list must name the real updater, not the /bin/false of the list that was there
  // before.
  EXPECT_EQ(*daemon->at("ProgramArguments").get<kp::Array>()->at(0).get<std::string>(),
            UserSession::kAutoupdaterExecutable);
  EXPECT_TRUE(runs("com.kiv.desktop.autoupdater"));
  // The helper's agent is loaded before the updater's daemon.
  const std::string log = UserSession::installerLog();
  // The helper is loaded into the console user's own launchd domain, "gui/" with the user's id,
  // while the updater is loaded as a system daemon.
  const auto agentAt = log.find(R"("/bin/launchctl", "bootstrap", "gui/65534", ")");
  const auto daemonAt =
      log.find(R"("/bin/launchctl", "load", "/Library/LaunchDaemons/com.kiv.desktop.autoupdater.plist")");
  // Both positions are checked first: npos is the largest value, so a missing daemon line would
  // otherwise pass the order check.
  ASSERT_NE(agentAt, std::string::npos) << log;
  ASSERT_NE(daemonAt, std::string::npos) << log;
  EXPECT_LT(agentAt, daemonAt);
  // The helper runs as the console user and did the user's part once, for this installation.
  EXPECT_TRUE(session_.helperSays("receiveUserPostinstall(_:) - start"));
  EXPECT_TRUE(session_.helperSays("install_id: "));
  // The identifier is a UUID in upper-case hexadecimal, in groups of 8, 4, 4, 4 and 12 digits.
  EXPECT_TRUE(std::regex_search(
      session_.helperLog(),
      std::regex("install_id: [0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_TRUE(logged("com.kiv.desktop.installer.userpostinstall response received"));
  EXPECT_TRUE(deviceid::DeviceIdManager::getDeviceIdFromGlobalProperties().has_value());
  ASSERT_TRUE(test::waitUntil([] { return !exportedLogs().empty(); }));
  // The exported file holds exactly the lines of the newer installation, from its archive line to
  // the end of the log.
  EXPECT_EQ(test::readFile(exportedLogs().front()),
            "Mar  7 14:05:00 installer[9]: Product archive /Users/a/Kiv_3.0.0.pkg trustLevel=350\n"
            "Mar  7 14:05:01 installer[9]: run preinstall script for Kiv_3.0.0.pkg\n");
}

TEST_F(PostinstallProcess, AMissingStagedListLeavesTheInstalledOneAndLoadsNothing) {
  fs::remove(staged_ / "com.kiv.desktop.helper.plist");
  // The made-up program path marks this list, so the byte comparison below would show any
  // replacement.
  UserSession::writeJobList(UserSession::kHelperAgentList, "com.kiv.desktop.helper", "/installed/helper");
  const std::string installed = test::readFile(kp::sysPath(UserSession::kHelperAgentList));
  EXPECT_EQ(action("postinstall"), 1);
  EXPECT_TRUE(
      logged("Failed to move /Library/Application Support/Kiv/Kiv/Autoupdater/com.kiv.desktop.helper.plist"));
  EXPECT_EQ(test::readFile(kp::sysPath(UserSession::kHelperAgentList)), installed);
  // The updater's list was still moved into place: one failed move does not keep the other from
  // being done, but it does keep the daemon from being loaded.
  EXPECT_TRUE(fs::exists(kp::sysPath(UserSession::kAutoupdaterList)));
  EXPECT_FALSE(listed("com.kiv.desktop.autoupdater"));
  EXPECT_TRUE(logged("postinstall failed"));
  // The device identifier is made although the action as a whole failed.
  EXPECT_TRUE(deviceid::DeviceIdManager::getDeviceIdFromGlobalProperties().has_value());
}

TEST_F(PostinstallProcess, AnUpdaterThatLaunchdDoesNotListFailsTheValidation) {
  // The staged list loads, under another label than the one looked for.
  UserSession::writeJobList(
      std::string(UserSession::kSupport) + "/Autoupdater/com.kiv.desktop.autoupdater.plist",
      "com.kiv.desktop.other", UserSession::kAutoupdaterExecutable);
  EXPECT_EQ(action("postinstall"), 1);
  // The load itself worked, so the failure comes from the later look-up of the expected label in
  // launchd's list.
  EXPECT_TRUE(listed("com.kiv.desktop.other"));
  EXPECT_TRUE(logged("launchctl autoupdater not running, output: ")) << UserSession::installerLog();
  EXPECT_TRUE(logged("postinstall failed"));
  // No user-session request went out; the device identifier is made all the same.
  EXPECT_EQ(UserSession::occurrences(session_.helperLog(), "receiveUserPostinstall(_:) - start"), 0u);
  EXPECT_TRUE(deviceid::DeviceIdManager::getDeviceIdFromGlobalProperties().has_value());
}

TEST_F(PostinstallProcess, EnablesADisabledDaemonAndSkipsTheSessionWithoutAUser) {
  // "root" as the console user stands for nobody being logged in.
  UserSession::setConsoleUser("root");
  // Disabled in advance, so that the first load is refused and the action has to enable the
  // service and load it again.
  ASSERT_EQ(
      kp::process::runTool("/bin/launchctl", {"disable", "system/com.kiv.desktop.autoupdater"}, false).status,
      0);
  EXPECT_EQ(action("postinstall"), 0);
  EXPECT_TRUE(logged("Service disabled, re-enabling"));
  EXPECT_TRUE(runs("com.kiv.desktop.autoupdater"));
  // Without a user session there is no domain to load the helper's agent into, yet the action
  // counts as successful.
  EXPECT_FALSE(listed("com.kiv.desktop.helper"));
  EXPECT_TRUE(logged("Exit with true, gui user unavailable")) << UserSession::installerLog();
}

// First a run without a pid, then one with a process that is still alive, to show that the export
// waits only when it has something to wait for.
TEST_F(InstallerProcess, ExportlogWaitsForTheScriptsShell) {
  // No pid: at once.
  EXPECT_EQ(action("exportlog"), 0);
  EXPECT_TRUE(logged("Invalid pid"));
  // No polling is needed: exportlog does the export itself, before the action returns.
  ASSERT_EQ(exportedLogs().size(), 1u);
  EXPECT_TRUE(std::regex_match(exportedLogs().front().filename().string(),
                               std::regex(R"(install_log_\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.log)")));

  // Without a product-archive line the whole log is copied.
  std::ofstream(kp::sysPath("/var/log/install.log")) << "nothing of ours\n";
  // A short-lived process plays the part of the script's shell.
  const auto shell = kp::process::spawnDetached({.argv = {"/bin/sleep", "1"}});
  ASSERT_GT(shell.pid, 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(install({"-InstallerAction", "exportlog", "-InstallerPID", std::to_string(shell.pid)}), 0);
  // The bound is below the full second because the sleep starts a little before the clock is read.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
  EXPECT_TRUE(logged("event handler called"));
  EXPECT_TRUE(logged(
      "Couldn't find (or didn't look for) relevant tail, instead copying all of /var/log/install.log"));
  // The second export within the same second finds its name taken and says so.
  const auto exported = exportedLogs();
  // Names carry whole seconds. Either both exports got a name of their own, or the plain copy met
  // an existing file, which it does not overwrite, and logged that once.
  EXPECT_TRUE(exported.size() == 2u ||
              UserSession::occurrences(UserSession::installerLog(), "Failed to copy log to ") == 1u);
}

// A package replaces the helper's file while the helper runs: its log keeps the program's name.
TEST_F(InstallerProcess, ItsLogKeepsItsNameOnceItsFileWasReplaced) {
  // The file is opened before it is unlinked: the descriptor keeps its content alive, so the
  // program can still be run after its name is gone.
  const int file = ::open(program_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::unlink(program_.c_str()), 0);
  // The strings own the writable buffers that argv points to, so they must stay alive until the
  // child has started the program.
  std::string path = program_.string();
  std::string action = "-InstallerAction";
  std::string name = "exportlog";
  char* argv[] = {path.data(), action.data(), name.data(), nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    ::fexecve(file, argv, environ);
    ::_exit(127);
  }
  ::close(file);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> logs;
  for (const auto& entry : fs::directory_iterator(kp::sysPath("/Library/Logs/Kiv/Kiv"))) {
    logs.push_back(entry.path().filename().string());
  }
  // The log must be named after the program as it was called, although no file of that path exists
  // any more.
  EXPECT_NE(std::find(logs.begin(), logs.end(), "KivDriveInstaller.log"), logs.end());
  for (const auto& log : logs) {
    // Linux adds " (deleted)" to the path it reports for a running program whose file was removed.
    // A log name taken from that path unchanged would carry the suffix.
    EXPECT_EQ(log.find("(deleted)"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace kiv::installer
