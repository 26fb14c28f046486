// The engine entry run as a real process in a temporary HOME, beside a File Provider daemon of
// the test's own where the run gets as far as the domain.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/thread/future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "platform/foundation/plist.h"
#include "tarnel/database/databasetestsupport.h"
#include "tarnel/fpe/domain/fpecommon.h"
#include "tarnel/fpe/domain/fpedomain.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "testing/support/testsupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace fpctl = kiv::platform::fileprovider::control;
using kiv::test::ScopedHome;
using namespace std::chrono_literals;

struct EngineRun {
  int status = -1;
  std::string out;
  std::string err;
};

EngineRun runEngine(const std::vector<std::string>& args) {
  const std::string program = kiv::test::builtProgram("fpetarnel").string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  int outPipe[2];
  int errPipe[2];
  EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  EngineRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return run;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  for (int open = 2; open > 0;) {
    // A hung engine fails the test through the test's own time-out instead of blocking CI.
    if (::poll(fds, 2, 30000) <= 0) {
      ADD_FAILURE() << "engine did not finish";
      ::kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) {
      ::close(fd.fd);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Every log file of a product's logs folder, concatenated.
std::string logOf(const fs::path& home, const std::string& product = "Kiv") {
  std::string text;
  const fs::path logs = home / "Library/Logs/Kiv" / product;
  if (fs::is_directory(logs)) {
    for (const auto& entry : fs::directory_iterator(logs)) {
      text += kiv::test::readFile(entry.path());
    }
  }
  return text;
}

// The records at error severity: lines whose 23-character time stamp is followed by " error ".
std::vector<std::string> errorRecords(const std::string& log) {
  std::vector<std::string> records;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    end = end == std::string::npos ? log.size() : end;
    const std::string line = log.substr(start, end - start);
    if (line.size() > 30 && line.compare(23, 7, " error ") == 0) {
      records.push_back(line);
    }
    start = end + 1;
  }
  return records;
}

// A temporary HOME with a File Provider daemon that knows the engine's extension. The test and
// the engine share one application identity (their main bundle), so domains the test adds are the
// engine's.
class EngineEnvironment : public ::testing::Test {
 protected:
  EngineEnvironment() {
    fs::create_directories(bundle_.path() / "Contents");
    kiv::platform::writePlistAtomic(bundle_.path() / "Contents/Info.plist",
                                    {{"CFBundleIdentifier", kiv::platform::Value("com.kiv.test.engine")}});
    fpctl::registerProvider(fpctl::callerApplication());
  }

  fs::path databaseFile() const {
    return home_.home() / "Library/Application Support/Kiv/Kiv/data/tarnelfs.db";
  }

  // A domain of the engine's application, as an earlier run would have left it.
  void addDomain(const std::string& identifier, const std::string& name) {
    kiv::platform::fileprovider::Domain domain;
    domain.identifier = identifier;
    domain.displayName = name;
    auto done = std::make_shared<std::promise<std::optional<kiv::platform::fileprovider::Error>>>();
    kiv::platform::fileprovider::Manager::addDomain(
        domain,
        [done](const std::optional<kiv::platform::fileprovider::Error>& error) { done->set_value(error); });
    auto future = done->get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    ASSERT_FALSE(future.get());
  }

  bool daemonHoldsDomain(const std::string& identifier) const {
    for (const auto& state : fpctl::domains()) {
      if (state.domain.identifier == identifier) {
        return true;
      }
    }
    return false;
  }

  ScopedHome home_;
  kiv::test::TempDir bundle_;
  kiv::test::ScopedEnv bundleEnv_{"KIV_MAIN_BUNDLE", bundle_.path().string()};
  kiv::test::FileProviderDaemon daemon_;
};

}  // namespace

TEST(FpetarnelProgram, HelpPrintsUsageWithoutALog) {
  ScopedHome home;
  const EngineRun run = runEngine({"--help", "--product-name", "Foo"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("Allowed Options:\n")) << run.out;
  for (const char* option : {"--help", "--standalone", "--product-name arg (=Kiv)", "--log-level arg (=info)",
                             "--default-refetch-timeout-seconds arg (=9223372036854775807)"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(home.home() / "Library"));
}

TEST(FpetarnelProgram, BadCommandLinesSayWhatFailedFirstThenTheDiagnostics) {
  ScopedHome home;
  const std::string hint = "Try 'fpetarnel --help'.\n";
  const struct {
    std::vector<std::string> args;
    std::string diagnostic;
    bool usageHint;
  } cases[] = {
      {{"foo"}, "unexpected argument 'foo'", true},
      {{"--standalone", "yes"}, "unexpected argument 'yes'", true},
      {{"--product-name", "Foo", "--", "bar"}, "unexpected argument 'bar'", true},
      {{"--prod", "Foo"}, "unrecognised option '--prod'", true},
      // Abbreviations are refused alike in both option sets.
      {{"--remove-fpe-domain-and", "x"}, "unrecognised option '--remove-fpe-domain-and'", true},
      {{"--delete-domain", "V1"}, "unrecognised option '--delete-domain'", true},
      {{"--product-name", "a", "--product-name", "b"}, "'--product-name'", true},
      {{"--log-level", "verbose"}, "verbose", true},
      {{"--remove-fpe-domain"}, "remove-fpe-domain", true},
      {{"--delete-domain-on-volume", "V1"}, "unrecognised option '--delete-domain-on-volume'", true},
      {{"--product-name", "../elsewhere"}, "product-name", true},
      {{"--product-name", "a\nb"}, "('a\\x0ab')", true},
      {{"--product-name", "tab\there"}, "control characters", true},
      {{"--product-name", "del\x7f"}, "control characters", true},
      {{"--product-name", std::string(100, 'n')}, "100 bytes long", true},
      {{"--product-name", std::string(300, 'n')}, "300 bytes long", true},
      {{"--folder-prefetch-depth", "-1"}, "folder-prefetch-depth", true},
      // A volume that is no UUID would follow no volume, or every one.
      {{"--volume-uuid", "ABC"}, "'--volume-uuid' is invalid", true},
      // In install mode too; no File Provider daemon is asked.
      {{"--remove-fpe-domain", "d", "--delete-domain-on-volume", "V1"}, "Invalid volume UUID: V1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back().substr(0, 20));
    const EngineRun run = runEngine(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // A first line naming the program and the mistake, the usage hint for a command-line
    // mistake, then the library's diagnostic information for whoever reads the launcher's log.
    ASSERT_TRUE(run.err.starts_with("fpetarnel: ")) << run.err;
    const std::size_t lineEnd = run.err.find('\n');
    ASSERT_NE(lineEnd, std::string::npos) << run.err;
    EXPECT_NE(run.err.substr(0, lineEnd).find(c.diagnostic), std::string::npos) << run.err;
    const std::string rest = run.err.substr(lineEnd + 1);
    EXPECT_EQ(rest.starts_with(hint), c.usageHint) << run.err;
    EXPECT_NE(rest.find("Dynamic exception type: "), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
    // Control characters of the command line never reach the terminal raw.
    for (const char ch : run.err) {
      EXPECT_TRUE(ch == '\n' || (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f)) << run.err;
    }
    // Nothing reached the disk: no folder, no log.
    std::vector<std::string> created;
    for (const auto& entry : fs::recursive_directory_iterator(home.home())) {
      created.push_back(entry.path().string());
    }
    EXPECT_EQ(created, std::vector<std::string>{});
  }
}

TEST(FpetarnelProgram, LogThatCannotBeOpenedEndsWithOneLineAndStatus1) {
  ScopedHome home;
  // A file where the logs folder belongs.
  fs::create_directories(home.home() / "Library");
  std::ofstream(home.home() / "Library/Logs") << "in the way";
  const EngineRun run = runEngine({});
  EXPECT_EQ(run.status, 1);
  ASSERT_TRUE(run.err.starts_with("fpetarnel: ")) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_FALSE(fs::exists(home.home() / "Library/Application Support"));
}

TEST_F(EngineEnvironment, DatabaseFailuresEndWithTheirStatus) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> args;
    int status;
    std::string logged;
  } cases[] = {
      {"newer schema",
       [](const fs::path& file) {
         kiv::dbtest::createAtVersion(file.string(), 74);
         kiv::io::sqlite::db(file.string(), SQLITE_OPEN_READWRITE).exec("UPDATE version SET version = 75");
       },
       {},
       4,
       "NewVersionFoundMigrationException"},
      {"not a database",
       [](const fs::path& file) { std::ofstream(file) << std::string(8192, 'x'); },
       {},
       6,
       "DatabaseCorruptException"},
      {"other database id",
       [](const fs::path& file) {
         kiv::dbtest::createAtVersion(file.string(), 74);
         kiv::io::sqlite::db(file.string(), SQLITE_OPEN_READWRITE)
             .exec("INSERT OR REPLACE INTO preferences (key, value) VALUES ('databaseId', 'X1')");
       },
       {"--database-id", "Y2"},
       15,
       "DatabaseInconsistencyException"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.home() / "Library");
    fs::create_directories(databaseFile().parent_path());
    c.make(databaseFile());
    const EngineRun run = runEngine(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    // The failure's error record with its diagnostic information; nothing on standard error.
    const std::string log = logOf(home_.home());
    const std::vector<std::string> errors = errorRecords(log);
    ASSERT_FALSE(errors.empty()) << log;
    EXPECT_NE(errors.back().find("[exitstatus:"), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged, log.rfind("[exitstatus:")), std::string::npos) << log;
    EXPECT_EQ(log.find("] done\n"), std::string::npos) << log;
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(EngineEnvironment, ExternalVolumeThatNeverMountsEndsWithStatus29) {
  const EngineRun run = runEngine({"--volume-uuid", "5A0C9E2B-7D41-4F6A-9B3E-1C2D3E4F5A6B"});
  EXPECT_EQ(run.status, 29) << run.err;
  const std::string log = logOf(home_.home());
  EXPECT_NE(log.find("ExternalDriveNotMountedException"), std::string::npos) << log;
  // Nothing was built after the registration: no cache folder chosen, no application.
  EXPECT_EQ(log.find("] Cache Path: "), std::string::npos) << log;
  EXPECT_EQ(log.find("App initializing"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(databaseFile()));
}

TEST_F(EngineEnvironment, InstallModeRemovesTheDomainAndExitsWithTheResult) {
  addDomain("com.kiv.test.domain", "Kiv");
  // Application options on the same command line are never read, not even a wrong one.
  EngineRun run = runEngine({"--remove-fpe-domain", "Kiv", "--log-level", "verbose"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(daemonHoldsDomain("com.kiv.test.domain"));
  EXPECT_FALSE(fs::exists(home_.home() / "Library/Logs"));

  // Nothing left to remove is a removal that succeeded.
  run = runEngine({"--remove-fpe-domain-and-preserve-unsynced-content", "Kiv"});
  EXPECT_EQ(run.status, 0) << run.err;

  // A refused removal: status 1 through the start-up handler, the reason first.
  addDomain("com.kiv.test.domain", "Kiv");
  fpctl::Injection refusal;
  refusal.operation = "removeDomain";
  refusal.error =
      kiv::platform::fileprovider::Error{kiv::platform::fileprovider::kCocoaErrorDomain, 512, "busy"};
  refusal.times = 1;
  fpctl::inject(refusal);
  run = runEngine({"--remove-fpe-domain", "Kiv"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("fpetarnel: busy\n")) << run.err;
  EXPECT_NE(run.err.find("FailedToRemoveFpeDomainException"), std::string::npos) << run.err;
  EXPECT_TRUE(daemonHoldsDomain("com.kiv.test.domain"));
  EXPECT_FALSE(fs::exists(home_.home() / "Library/Logs"));
}

TEST_F(EngineEnvironment, ProductNameDerivesTheFoldersAndAnUnmappedFailureEndsWith1) {
  const ScopedHome& home = home_;
  const EngineRun run = runEngine({"--product-name", "Foo", "--log-level", "debug"});
  // No sync application answers: the run fails on its first call there, a failure of no row
  // of the table, which still ends with a non-zero status after its record and report.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(
      run.err.starts_with("ERROR: {\"info\":\"Dynamic exception type: apache::thrift::transport::"
                          "TTransportException"))
      << run.err;
  const fs::path logs = home.home() / "Library/Logs/Kiv/Foo";
  ASSERT_TRUE(fs::is_directory(logs));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(logs)) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("Foo_Tarnel_")) << files[0];
  const std::string log = kiv::test::readFile(files[0]);
  const std::string support = (home.home() / "Library/Application Support/Kiv/Foo").string();
  for (const std::string& line : {
           std::string("This build has FPE functionality"),
           "Options: \nDirty Data Cache Path: \"" + support + "/unsyncedFiles\"\n",
           "Database Path: \"" + support + "/data\"\n",
           "Logs Path: \"" + logs.string() + "\"\n",
           "Mount Path: \"" + (home.home() / "Kiv").string() + "\"\n",
           std::string("Product Name: Foo\n"),
           std::string("Log Level: debug\n"),
           std::string("Can't find configuration value for key: MaximumCacheSize"),
           "Cache Path: \"" + support + "/cache\"\n",
           std::string("App initializing, wiring up all components\n"),
           std::string("[exitstatus:"),
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n---\n" << log;
  }
  EXPECT_EQ(log.find("] done\n"), std::string::npos);
}
