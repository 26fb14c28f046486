// For the menu-bar application's process tests: Kiv_UI run as a child with a test driver socket, in
// the test's temporary HOME.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/testsupport.h"

extern char** environ;

namespace kiv::ui::test {

// Starts `program` (Kiv_UI unless said) with the arguments and this process's environment; the
// driver socket is $KIV_UI_DRIVER, which the test sets. Killed and reaped when still running at
// the end.
class UiProcess {
 public:
  explicit UiProcess(const std::vector<std::string>& args,
                     std::filesystem::path program = kiv::test::builtProgram("Kiv_UI")) {
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + program.string());
    }
  }
  ~UiProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  UiProcess(const UiProcess&) = delete;
  UiProcess& operator=(const UiProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status, or 128 + the signal that ended it; nullopt while it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = kiv::test::kWaitTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

 private:
  pid_t pid_ = 0;
  std::optional<int> status_;
};

}  // namespace kiv::ui::test
