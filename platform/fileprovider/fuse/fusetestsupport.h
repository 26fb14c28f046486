// For tests of the mount: whether this machine can mount at all, and ordinary programs (cat, ls)
// run on the mount from an argument vector, as a user's shell would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fileprovider/fuse/mount.h"
#include "testing/support/testsupport.h"

extern char** environ;

namespace kiv::test::fuse {

// Why the tests that mount are skipped here; empty when they can run.
inline std::string whyNoFuse() {
  std::string why;
  return platform::fileprovider::fuse::fuseUsable(why) ? std::string() : why;
}

// A program started from an argument vector, its standard output collected by finish().
class Program {
 public:
  explicit Program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    out_ = out[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) {
      ::close(out_);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  struct Result {
    int status = -1;  // the exit status; -1 when killed by a signal or not ended in time
    int signal = 0;
    std::string out;
  };
  // Waits for the end (killing the program after kWaitTimeout).
  Result finish() {
    Result result;
    const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
    char buffer[65536];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        ::kill(pid_, SIGKILL);
        break;
      }
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      result.out.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    if (WIFEXITED(status)) {
      result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
    }
    return result;
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
};

inline Program::Result run(const std::vector<std::string>& argv) {
  return Program(argv).finish();
}

}  // namespace kiv::test::fuse
