/*
 * Starts another program and blocks the calling thread until it has ended. Both entry points hand
 * an argument list to spawnAndWait, which starts the child with posix_spawnp and collects it with
 * waitpid. Only an exit with status 0 returns normally; other outcomes leave through fail as a
 * ProcessException.
 */
#include "tarnel/runtime/processutils.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kiv::processutils {

namespace {

// An error of 0 means that there is no errno value to attach, as when the program ran but did not
// succeed.
[[noreturn]] void fail(std::int32_t exitStatus, const std::string& what, int error = 0) {
  ProcessException e;
  e.exitStatus = exitStatus;
  e << exceptionExceptionMessage(what);
  if (error != 0) {
    e << errinfo_errno(error);
  }
  KIV_THROW(e);
}

void spawnAndWait(const std::vector<std::string>& args, bool silenceOutput, const std::string& description) {
  if (args.empty() || args.front().empty()) {
    fail(-1, "No program to run");
  }
  // The pointers refer to the strings in args, which must stay unchanged until the spawn call has
  // returned.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (silenceOutput) {
    // File actions run in the order they were added: standard output must already be /dev/null
    // when it is duplicated onto standard error.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // A child must not keep the engine's own signal mask (worker threads may block signals).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    fail(-1, "Failed to start " + description + ": " + std::strerror(error), error);
  }

  int status = 0;
  // A signal handled by this thread can interrupt the wait while the child still runs, so EINTR
  // means wait again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      // Saved first, because building the message may change errno.
      const int waitError = errno;
      fail(-1, "Failed to wait for " + description, waitError);
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return;
  }
  if (WIFSIGNALED(status)) {
    fail(0, description + " ended by signal " + std::to_string(WTERMSIG(status)));
  }
  // The exit status is the second byte: a program that exits with 3 gives the wait status 0x300,
  // and 0x300 >> 8 is 3.
  const std::int32_t exitStatus = (status >> 8) & 0xFF;
  fail(exitStatus, description + " exited with status " + std::to_string(exitStatus));
}

}  // namespace

void system(const std::string& command) {
  spawnAndWait({"/bin/sh", "-c", command}, false, "command");
}

void run(const std::vector<std::string>& argv, bool silenceOutput) {
  // The description is built before spawnAndWait can reject an empty list, so front() must not be
  // reached for one.
  spawnAndWait(argv, silenceOutput, argv.empty() ? std::string("program") : argv.front());
}

}  // namespace kiv::processutils
