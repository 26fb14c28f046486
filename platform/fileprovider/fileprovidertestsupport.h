// For tests of File Provider callers: a kivfpd process of the test's own, serving a private runtime
// folder, with the test's HOME and KIV_PLATFORM_ROOT (make a kiv::test::ScopedHome first).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fileprovider/control.h"
#include "testing/support/testsupport.h"

extern char** environ;

namespace kiv::test {

// Starts kivfpd with XDG_RUNTIME_DIR set to a fresh folder for the object's life, and returns once
// it answers; throws std::runtime_error when it ends or stays silent instead. The destructor stops
// it with SIGTERM and reaps it.
class FileProviderDaemon {
 public:
  FileProviderDaemon() : runtimeEnv_("XDG_RUNTIME_DIR", runtime_.path().string()) { start(); }
  ~FileProviderDaemon() { stop(); }
  FileProviderDaemon(const FileProviderDaemon&) = delete;
  FileProviderDaemon& operator=(const FileProviderDaemon&) = delete;

  // Sends the signal and reaps the process; returns its raw wait status (-1 when none ran).
  int stop(int signal = SIGTERM) {
    if (pid_ <= 0) {
      return -1;
    }
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return status;
  }

  // Starts it again after stop(), on the same runtime folder.
  void start() {
    if (pid_ > 0) {
      return;
    }
    const std::string program = builtProgram("kivfpd").string();
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      pid_ = 0;
      throw std::runtime_error("cannot start " + program);
    }
    const bool answers = waitUntil([this] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return true;
      }
      return platform::fileprovider::control::daemonAnswers();
    });
    if (pid_ == 0 || !answers) {
      stop(SIGKILL);
      throw std::runtime_error("kivfpd did not start");
    }
  }

  pid_t pid() const { return pid_; }
  const std::filesystem::path& runtimeFolder() const { return runtime_.path(); }

 private:
  TempDir runtime_;
  ScopedEnv runtimeEnv_;
  pid_t pid_ = 0;
};

struct ProgramRun {
  int status = -1;  // exit status; -1 when it did not end by itself within kWaitTimeout
  std::string out;
  std::string err;
};

// Runs a program of the build tree with the arguments and the test's environment, `input` on its
// standard input, collecting what it writes.
inline ProgramRun runBuiltProgram(const std::string& name, const std::vector<std::string>& args,
                                  const std::string& input = {}) {
  const std::string program = builtProgram(name).string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun ran;
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + program);
  }
  // Small inputs only: written before anything is read.
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
    ran.err = "cannot write the input";
  }
  ::close(in[1]);
  const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&ran.out, &ran.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) {
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
  }
  for (const auto& p : fds) {
    if (p.fd >= 0) {
      ::close(p.fd);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

}  // namespace kiv::test
