// For tests of File Provider callers: a kivfpd process of the test's own, serving a private runtime
// folder, with the test's HOME and KIV_PLATFORM_ROOT (make a kiv::test::ScopedHome first).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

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

}  // namespace kiv::test
