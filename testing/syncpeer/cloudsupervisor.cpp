// The stand-in and the programs it starts, each in a process of its own, reaped here.
#include "testing/syncpeer/cloudsupervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/syncpeer/cloudserver.h"

extern char** environ;

namespace kiv::peers::cloud {

using nlohmann::json;

namespace {

// Follows the shell's convention, which keeps a death by signal apart from ordinary low exit
// codes: a process ended by SIGTERM (15) gives 128 + 15 = 143.
int exitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    return WEXITSTATUS(waitStatus);
  }
  return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : 1;
}

void emitLine(const json& line) {
  std::cout << line.dump() << std::endl;
}

}  // namespace

int superviseEngine(const CloudOptions& options) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    std::cerr << "kiv-syncpeer: pipe: " << std::strerror(errno) << "\n";
    return 1;
  }
  // Blocked before the fork, these signals stay pending until sigwaitinfo takes them, so a child
  // that ends early is not missed.
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGCHLD);
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &watched, &previous);

  // Text still buffered here would be copied by the fork and printed by both processes.
  std::cout.flush();
  // Taken before the fork: a supervisor that dies before the child's prctl sends no death signal,
  // but then getppid no longer matches.
  const pid_t supervisor = ::getpid();
  const pid_t peer = ::fork();
  if (peer < 0) {
    std::cerr << "kiv-syncpeer: fork: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (peer == 0) {
    // The stand-in serves only while its supervisor lives: a supervisor killed outright (as a
    // test's peers are when the test ends) must not leave it, and the programs that follow it,
    // running. SIGTERM stops it in order.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != supervisor) {
      ::_exit(1);
    }
    ::close(ready[0]);
    const int status = serveCloud(options, ready[1]);
    // _exit skips the flushing that a normal exit does.
    std::cout.flush();
    std::cerr.flush();
    ::_exit(status);
  }
  ::close(ready[1]);
  char byte = 0;
  ssize_t n;
  while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  int waitStatus = 0;
  if (n != 1) {
    ::waitpid(peer, &waitStatus, 0);
    return exitStatusOf(waitStatus);
  }

  emitLine({{"event", "peer"}, {"pid", peer}});

  struct Child {
    const char* name;
    pid_t pid = -1;
    std::optional<int> status;
  };
  std::vector<Child> children;
  // Takes args by value because argv points into these strings, which must be writable and outlive
  // the spawn call.
  auto start = [&](const char* name, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The signal mask is inherited across exec, so without this the programs would start with
    // SIGINT and SIGTERM blocked.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // The error comes back as the return value, not through errno.
    const int spawned = ::posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
      emitLine({{"event", "error"}, {"error", "cannot start " + args[0] + ": " + std::strerror(spawned)}});
      return false;
    }
    emitLine({{"event", name}, {"pid", pid}, {"program", args[0]}});
    children.push_back({name, pid, std::nullopt});
    return true;
  };
  bool started = true;
  if (!options.engine.empty()) {
    std::vector<std::string> args{options.engine.string()};
    args.insert(args.end(), options.engineArgs.begin(), options.engineArgs.end());
    started = start("engine", std::move(args));
  }
  if (started && !options.ui.empty()) {
    started = start("ui", {options.ui.string(), "-product-name", options.product});
  }
  // A failed start still goes through the loop below, so that whatever runs is reaped before 1 is
  // returned.
  if (!started) {
    ::kill(peer, SIGTERM);  // what did start follows the stand-in
  }

  bool peerDone = false;
  auto allDone = [&] {
    for (const auto& c : children) {
      if (!c.status) {
        return false;
      }
    }
    return peerDone;
  };
  while (!allDone()) {
    siginfo_t info;
    if (::sigwaitinfo(&watched, &info) < 0) {
      continue;
    }
    if (info.si_signo == SIGINT || info.si_signo == SIGTERM) {
      if (!peerDone) {
        ::kill(peer, SIGTERM);  // the others follow the stand-in
      }
      continue;
    }
    pid_t child;
    while ((child = ::waitpid(-1, &waitStatus, WNOHANG)) > 0) {
      if (child == peer) {
        peerDone = true;
        continue;
      }
      for (auto& c : children) {
        if (c.pid == child) {
          c.status = exitStatusOf(waitStatus);
          // The engine's end ends the stand-in, and is told once the stand-in has ended too; the
          // menu-bar application's is told at once, and the stand-in serves on.
          if (std::string_view(c.name) == "engine") {
            if (!peerDone) {
              ::kill(peer, SIGTERM);
            }
          } else {
            emitLine({{"event", "ui-exit"}, {"pid", c.pid}, {"status", *c.status}});
          }
        }
      }
    }
  }
  for (const auto& c : children) {
    if (std::string_view(c.name) == "engine") {
      emitLine({{"event", "engine-exit"}, {"pid", c.pid}, {"status", *c.status}});
    }
  }
  if (!started || children.empty()) {
    return 1;
  }
  // The engine is started first, so it is at the front when there is one; the loop has ended, so
  // the status is set.
  return *children.front().status;
}

}  // namespace kiv::peers::cloud
