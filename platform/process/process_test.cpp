/*
 * Exercises the process look-ups, the tool runner and signalling on real processes. Two helper
 * classes each own one child: one runs a copy of sleep from a temporary bundle, the other runs
 * sleep with a chosen environment. Their constructors wait until the new program can be seen, so
 * that tests do not look at the fork before its exec, and their destructors end and reap the
 * child. Bundle identifiers contain this program's pid, because the look-ups cover the whole
 * machine.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "testing/support/testsupport.h"

namespace process = kp::process;
using namespace std::chrono_literals;

TEST(Process, ListsItselfWithPathAndRecord) {
  const auto pids = process::listPids();
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());

  auto path = process::pathOf(::getpid());
  ASSERT_TRUE(path);
  EXPECT_EQ(std::filesystem::path(*path), std::filesystem::canonical("/proc/self/exe"));

  auto info = process::shortInfo(::getpid());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, ::getpid());
  EXPECT_EQ(info->parentPid, ::getppid());
  EXPECT_EQ(info->uid, ::getuid());
  // The kernel keeps at most 15 bytes of the command, so the expected name is cut the same way; a
  // shorter name passes unchanged.
  EXPECT_EQ(info->command, std::filesystem::path(*path).filename().string().substr(0, 15));
}

TEST(Process, UnknownPidsGiveNothing) {
  // Two ids that are not positive, and one far above those Linux gives out.
  for (pid_t pid : {0, -1, 2147483646}) {
    EXPECT_FALSE(process::pathOf(pid)) << pid;
    EXPECT_FALSE(process::shortInfo(pid)) << pid;
  }
}

TEST(Process, RunTool) {
  // Each row holds the arguments of one call and then the expected result. In the echo row
  // "$HOME;" and "*" come back as written, which shows that no shell expands them. Status 9 in the
  // timed-out rows is the number of SIGKILL.
  const struct {
    std::string path;
    std::vector<std::string> args;
    bool silence;
    std::chrono::milliseconds timeout;
    bool started;
    int status;
    std::string output;
    bool timedOut;
  } cases[] = {
      {"/bin/true", {}, false, 0ms, true, 0, "", false},
      {"/bin/false", {}, false, 0ms, true, 1, "", false},
      {"/bin/echo", {"a b", "$HOME;", "*"}, false, 0ms, true, 0, "a b $HOME; *\n", false},
      {"/bin/echo", {"quiet"}, true, 0ms, true, 0, "", false},
      // Both streams arrive in one output, in the order written.
      {"/bin/sh",
       {"-c", "echo out; echo err >&2; echo out2; exit 3"},
       false,
       5000ms,
       true,
       3,
       "out\nerr\nout2\n",
       false},
      {"/bin/sleep", {"30"}, false, 200ms, true, 9, "", true},
      // The tool's children go with it, even when they hold its output open.
      {"/bin/sh", {"-c", "echo started; sleep 30 & wait"}, false, 300ms, true, 9, "started\n", true},
      {"/no/such/tool", {}, false, 0ms, false, process::kNotStarted, "", false},
  };
  for (const auto& c : cases) {
    const auto begin = std::chrono::steady_clock::now();
    auto r = process::runTool(c.path, c.args, c.silence, c.timeout);
    const auto took = std::chrono::steady_clock::now() - begin;
    SCOPED_TRACE(c.path + " " + (c.args.empty() ? "" : c.args.front()));
    EXPECT_EQ(r.started, c.started);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.timedOut, c.timedOut);
    // The error text is set exactly in the row whose tool does not start; a time-out leaves it
    // empty.
    EXPECT_EQ(r.error.empty(), c.started) << r.error;
    // Well below the 30 seconds of the sleeps, so a time-out that failed to end them, or a child
    // of theirs, would show here.
    EXPECT_LT(took, 10s);
  }
}

// A program that leaves its children to the system still gets an answer, not a wait without end.
TEST(Process, RunToolWhoseChildIsReapedElsewhereEnds) {
  // With SIGCHLD ignored the kernel discards ended children itself, and waitpid then fails with
  // ECHILD, the case in which runTool loses the status.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  // The result is judged only after the old handling is back: the setting holds for the whole
  // process, and other tests wait for children of their own.
  const auto result = process::runTool("/bin/true", {}, false, 0ms);
  ::sigaction(SIGCHLD, &before, nullptr);
  // The tool did run; only its status is lost, so started is true although the status is
  // kNotStarted.
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.status, process::kNotStarted);
  EXPECT_FALSE(result.error.empty());
}

// A bundle identifier of this test program's own: the look-ups see every process of the machine,
// also those of another run of these tests beside this one.
static std::string testIdentifier(const std::string& name) {
  return "com.kiv.test." + name + "." + std::to_string(::getpid());
}

// A copy of a waiting program as the executable of a bundle, started as our child.
class BundleProgram {
 public:
  // The program file is named Kiv whatever name is declared. Passing "Kiv" gives a matching
  // bundle; another name gives one whose running process is not the declared program.
  BundleProgram(const std::string& identifier, const std::string& executable) {
    namespace fs = std::filesystem;
    const auto bundle = dir_ / "Kiv.app";
    fs::create_directories(bundle / "Contents/MacOS");
    kp::writePlistAtomic(bundle / "Contents/Info.plist", {{"CFBundleIdentifier", kp::Value(identifier)},
                                                          {"CFBundleExecutable", kp::Value(executable)}});
    path_ = (bundle / "Contents/MacOS/Kiv").string();
    fs::copy_file(fs::canonical("/bin/sleep"), path_);
    fs::permissions(path_, fs::perms(0755));
    pid_ = ::fork();
    // If the exec fails, the child leaves through _exit, so that it does not go on running tests
    // or the parent's clean-up.
    if (pid_ == 0) {
      ::execl(path_.c_str(), path_.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until its exec the child still shows this test program's path, and a look-up made then would
    // miss the bundle.
    kiv::test::waitUntil([&] { return process::pathOf(pid_) == path_; });
  }
  ~BundleProgram() {
    // 0 means that the child still runs. If a test has reaped it already, the call gives -1 and no
    // signal is sent, since the id may belong to another process by then.
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  const std::string& path() const { return path_; }

 private:
  // Members are destroyed after the destructor's body, so the program has ended before its
  // directory object goes.
  kiv::test::TempDir dir_;
  std::string path_;
  pid_t pid_ = -1;
};

TEST(Process, RunningApplicationsAreTheBundlesOwnExecutables) {
  BundleProgram program(testIdentifier("app"), "Kiv");
  const auto found = process::runningApplications(testIdentifier("app"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, program.pid());
  EXPECT_EQ(found[0].uid, ::geteuid());
  EXPECT_EQ(found[0].executablePath, program.path());
  EXPECT_EQ(std::filesystem::path(found[0].bundlePath).filename(), "Kiv.app");
  EXPECT_TRUE(process::runningApplications(testIdentifier("other")).empty());
  // Another executable than the one the bundle names is not the application.
  BundleProgram helper(testIdentifier("helper"), "Helper");
  // The process runs Contents/MacOS/Kiv while the information file declares Helper, so the names
  // differ and the process is left out.
  EXPECT_TRUE(process::runningApplications(testIdentifier("helper")).empty());
  // An information file that is a pipe is never opened: the look-up does not stall on it.
  BundleProgram piped(testIdentifier("piped"), "Kiv");
  // From Contents/MacOS/Kiv, two parents up is Contents, where the information file lies.
  const auto plist = std::filesystem::path(piped.path()).parent_path().parent_path() / "Info.plist";
  std::filesystem::remove(plist);
  ASSERT_EQ(::mkfifo(plist.c_str(), 0644), 0);
  EXPECT_TRUE(process::runningApplications(testIdentifier("piped")).empty());

  // Nor when the owner puts the pipe in its place while it is looked at.
  BundleProgram swapped(testIdentifier("swapped"), "Kiv");
  const auto info = std::filesystem::path(swapped.path()).parent_path().parent_path() / "Info.plist";
  const auto file = info.string() + ".file";
  const auto pipe = info.string() + ".pipe";
  std::filesystem::rename(info, file);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  std::atomic<bool> stop{false};
  // Each turn puts the regular file in place, takes it away, puts the pipe in place and takes that
  // away, so a look-up can meet the file, the pipe or nothing, and a change between its check and
  // its open.
  std::thread swapper([&] {
    while (!stop) {
      ::rename(file.c_str(), info.c_str());
      ::rename(info.c_str(), file.c_str());
      ::rename(pipe.c_str(), info.c_str());
      ::rename(info.c_str(), pipe.c_str());
    }
  });
  std::atomic<int> looked{0};
  // Runs in a thread of its own so that the test can watch its progress; the identifier is
  // captured by value and the counter is shared.
  auto lookups = std::async(std::launch::async, [&looked, identifier = testIdentifier("swapped")] {
    std::size_t found = 0;
    for (int i = 0; i < 1500; ++i) {
      found += process::runningApplications(identifier).size();
      ++looked;
    }
    return found;
  });
  // A stalled look-up makes no progress for a minute; a busy machine only makes them all slower.
  bool ended = false;
  // Each turn waits up to a minute and compares the counter with its value a turn earlier. Only a
  // whole minute without one finished look-up counts as a stall, however long all 1500 take.
  for (int seen = -1; !ended; seen = looked) {
    ended = lookups.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended && looked == seen) {
      break;
    }
  }
  // The swapper must be joined on every path from here, since destroying a running std::thread
  // ends the program. It finishes its turn first, so the pipe is back under its own name.
  stop = true;
  swapper.join();
  EXPECT_TRUE(ended) << "a look-up stalled on what was put in the file's place";
  if (!ended) {
    // Without a writer the blocked look-up would never return, and the get() below would wait for
    // ever. O_NONBLOCK makes this open fail instead of blocking when no reader is there.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);  // lets a stalled open go
    ::close(writer);
  }
  // At least one look-up must have read the regular file; otherwise the test would pass without
  // having met the application at all.
  EXPECT_GT(lookups.get(), 0u);
}

// The order matters: the two refused calls carry SIGKILL, so a wrong refusal would already end the
// program and make the later steps fail.
TEST(Process, AProgramIsSignalledOnlyWhileItRunsTheExpectedExecutableAsTheExpectedUser) {
  BundleProgram program(testIdentifier("app"), "Kiv");
  const uid_t self = ::geteuid();
  // The running file is a copy of this one, but the path is compared and not the content.
  EXPECT_EQ(process::signalProgram(program.pid(), "/bin/sleep", self, SIGKILL),
            process::SignalOutcome::refused);
  EXPECT_EQ(process::signalProgram(program.pid(), program.path(), self + 1, SIGKILL),
            process::SignalOutcome::refused);
  EXPECT_EQ(process::signalProgram(program.pid(), program.path(), self, SIGKILL, 5s),
            process::SignalOutcome::signalled);
  int status = 0;
  // With WNOHANG the pid comes back only if the child has already ended. This also reaps it, so
  // the next signal finds no such process.
  ASSERT_EQ(::waitpid(program.pid(), &status, WNOHANG), program.pid()) << "ended within the wait";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(process::signalProgram(program.pid(), program.path(), self, SIGKILL),
            process::SignalOutcome::gone);
  EXPECT_EQ(process::userId("root"), 0u);
  EXPECT_FALSE(process::userId("no such user here"));
}

// A program started with the given environment, ended and reaped with the object.
class SleeperWith {
 public:
  // The pointers in envp lead into the strings of the member, not of the moved-from parameter, and
  // have to be valid until the child's exec.
  explicit SleeperWith(std::vector<std::string> environment) : environment_(std::move(environment)) {
    std::vector<char*> envp;
    for (auto& entry : environment_) {
      envp.push_back(entry.data());
    }
    // execve finds the end of the environment by this null; with an empty list it is the only
    // entry.
    envp.push_back(nullptr);
    char sleep[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleep, seconds, nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execve(sleep, argv, envp.data());
      ::_exit(127);
    }
    // Until the program sleeps: its exec, environment included, is complete.
    kiv::test::waitUntil([&] {
      const auto path = process::pathOf(pid_);
      const auto info = process::shortInfo(pid_);
      // The path alone is not enough, as it can already name the new program while the exec is
      // still being completed. State S shows that the program has got as far as its sleep.
      return path && std::filesystem::path(*path).filename() == "sleep" && info && info->state == 'S';
    });
  }
  // Kills and reaps without a check, so a test must not reap this child itself: the id could then
  // be another process's.
  ~SleeperWith() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  std::vector<std::string> environment_;
  pid_t pid_ = -1;
};

TEST(Process, AProgramBelongsToTheMachineWhoseRootItWasStartedWith) {
  {
    kiv::test::ScopedEnv ours("KIV_PLATFORM_ROOT", "/tmp/machine-a");
    // The first two rows differ from our root only in spelling, a closing slash and a "./", and
    // still match. With two entries the first decides, so machine-b followed by machine-a is not
    // ours. Without a root, or with an empty one, the program belongs to the default machine,
    // which is not machine-a.
    const struct {
      std::vector<std::string> environment;
      bool ofThisMachine;
    } cases[] = {
        {{"KIV_PLATFORM_ROOT=/tmp/machine-a/"}, true},
        {{"PATH=/bin", "KIV_PLATFORM_ROOT=/tmp/./machine-a"}, true},
        {{"KIV_PLATFORM_ROOT=/tmp/machine-b"}, false},
        {{"KIV_PLATFORM_ROOT=/tmp/machine-b", "KIV_PLATFORM_ROOT=/tmp/machine-a"}, false},
        {{}, false},
        {{"KIV_PLATFORM_ROOT="}, false},
    };
    for (const auto& c : cases) {
      SleeperWith program(c.environment);
      EXPECT_EQ(process::isOfThisMachine(program.pid()), c.ofThisMachine)
          << ::testing::PrintToString(c.environment);
    }
  }
  {
    // Without a root of our own we are the default machine, as are programs started without one.
    kiv::test::ScopedEnv none("KIV_PLATFORM_ROOT", "");
    // Three ways to mean the default root: no entry, an empty entry, and the default written out.
    for (const auto& environment : std::vector<std::vector<std::string>>{
             {}, {"KIV_PLATFORM_ROOT="}, {std::string("KIV_PLATFORM_ROOT=") + kp::kDefaultPlatformRoot}}) {
      SleeperWith program(environment);
      EXPECT_TRUE(process::isOfThisMachine(program.pid())) << ::testing::PrintToString(environment);
    }
    SleeperWith elsewhere({"KIV_PLATFORM_ROOT=/tmp/machine-b"});
    EXPECT_FALSE(process::isOfThisMachine(elsewhere.pid()));
  }
  // A process that does not exist has no environment to read, which gives false and not the
  // default machine.
  EXPECT_FALSE(process::isOfThisMachine(2147483646));
}
