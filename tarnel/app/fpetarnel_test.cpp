// The engine entry run as a real process in a temporary HOME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/support/testsupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kiv::test::ScopedHome;

// A status of -1 means that the engine never started. A normal exit gives its exit code, and death
// by a signal gives 128 plus the signal number.
struct EngineRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts the built engine with its two output streams on pipes, collects both until they close,
// then reaps the process. It inherits this process's environment, so a ScopedHome must exist
// before the call.
EngineRun runEngine(const std::vector<std::string>& args) {
  const std::string program = kiv::test::builtProgram("fpetarnel").string();
  // The pointers borrow from `program` and `args`, which both outlive the spawn. posix_spawn wants
  // non-const pointers and a null at the end.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec leaves the engine only the copies made as its stdout and stderr. With the
  // parent's write ends closed after the spawn as well, the pipes report their end once the engine
  // is gone.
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
  // Both pipes are polled together: reading one to its end first could block for good while the
  // engine waits for room in the other. The 30 seconds start again at each poll, so they limit
  // silence and not the whole run.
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
      // A closed pipe may report only POLLHUP, so that leads to a read as well; the read returns 0
      // and the stream is counted as finished.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<size_t>(n));
        } else {
          ::close(fds[i].fd);
          // poll skips negative descriptors, and the clean-up below does too, so a finished stream
          // is neither read nor closed twice.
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
  // An engine killed after the time-out gives 128 + 9 = 137, which no test here takes for success.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace

TEST(FpetarnelProgram, HelpPrintsUsageWithoutALog) {
  ScopedHome home;
  const EngineRun run = runEngine({"--help", "--product-name", "Foo"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("Allowed Options:\n")) << run.out;
  // The usage shows the built-in default "Kiv" although the command line gives "Foo": help
  // describes the options, not the values of this run.
  for (const char* option : {"--help", "--standalone", "--product-name arg (=Kiv)", "--log-level arg (=info)",
                             "--default-refetch-timeout-seconds arg (=9223372036854775807)"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(run.err, "");
  // The log and support folders lie under Library, so its absence shows that help ends before any
  // of them is made.
  EXPECT_FALSE(fs::exists(home.home() / "Library"));
}

TEST(FpetarnelProgram, BadCommandLinesFailWithOneLineAndTheUsageHint) {
  ScopedHome home;
  const std::string hint = "Try 'fpetarnel --help'.\n";
  // `diagnostic` need only occur in the first line of stderr. `usageHint` is false for the one
  // case whose command line is well formed but asks for something this build does not offer.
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
      {{"--remove-fpe-domain", "d"}, "Removing a File Provider domain is not available in this build", false},
  };
  for (const auto& c : cases) {
    // Some arguments are hundreds of bytes long, so the trace shows just the first 20.
    SCOPED_TRACE(c.args.back().substr(0, 20));
    const EngineRun run = runEngine(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // One line naming the program and the mistake, no throw site or library dump.
    ASSERT_TRUE(run.err.starts_with("fpetarnel: ")) << run.err;
    // The line is cut at the first newline, so a newline inside an argument has to be printed as
    // \x0a; printed raw, it would split the message and fail the case.
    const std::size_t lineEnd = run.err.find('\n');
    ASSERT_NE(lineEnd, std::string::npos) << run.err;
    EXPECT_NE(run.err.substr(0, lineEnd).find(c.diagnostic), std::string::npos) << run.err;
    // The rest must equal the hint, or be empty, so one extra line of output fails the case.
    EXPECT_EQ(run.err.substr(lineEnd + 1), c.usageHint ? hint : "") << run.err;
    // Nothing reached the disk: no folder, no log.
    std::vector<std::string> created;
    // The cases share one home, so anything an engine creates is found right after its own run.
    for (const auto& entry : fs::recursive_directory_iterator(home.home())) {
      created.push_back(entry.path().string());
    }
    EXPECT_EQ(created, std::vector<std::string>{});
  }
}

TEST(FpetarnelProgram, ProductNameDerivesTheFoldersInTheLog) {
  ScopedHome home;
  const EngineRun run = runEngine({"--product-name", "Foo", "--log-level", "debug"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The product name is a folder below "Kiv" for logs and support files, whereas the mount path
  // expected below stays "Kiv" whatever the product is called.
  const fs::path logs = home.home() / "Library/Logs/Kiv/Foo";
  ASSERT_TRUE(fs::is_directory(logs));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(logs)) {
    files.push_back(entry.path());
  }
  // Stops the test unless there is exactly one log, since files[0] is used from here on.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("Foo_Tarnel_")) << files[0];
  const std::string log = kiv::test::readFile(files[0]);
  const std::string support = (home.home() / "Library/Application Support/Kiv/Foo").string();
  // Each text may stand anywhere in the log, so their order is not tested. The full paths come
  // from the temporary home, which shows that the engine derived them from HOME and the product
  // name.
  for (const std::string& line : {
           std::string("This build has FPE functionality"),
           "Options: \nDirty Data Cache Path: \"" + support + "/unsyncedFiles\"\n",
           "Database Path: \"" + support + "/data\"\n",
           "Logs Path: \"" + logs.string() + "\"\n",
           "Mount Path: \"" + (home.home() / "Kiv").string() + "\"\n",
           std::string("Product Name: Foo\n"),
           std::string("Log Level: debug\n"),
           std::string("Can't find configuration value for key: MaximumCacheSize"),
           std::string("] done\n"),
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n---\n" << log;
  }
}
