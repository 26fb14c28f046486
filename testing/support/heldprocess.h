// For tests of process watching: a real process that stays until the test gives it an exit code.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace kiv::test {

// The test owns the pipe that holds the process; closing it (the destructor) ends the process with
// status 0. A process that is our child is left for the test (or the watcher under test) to reap.
class HeldProcess {
 public:
  // Our child, or the child of a short-lived child of ours (then not ours, as a peer that another
  // program started).
  explicit HeldProcess(bool ourChild) {
    int hold[2];
    int report[2];
    if (::pipe(hold) != 0 || ::pipe(report) != 0) {
      throw std::runtime_error("pipe");
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(hold[1]);
      ::close(report[0]);
      if (!ourChild && ::fork() != 0) {
        ::_exit(0);
      }
      const pid_t self = ::getpid();
      if (::write(report[1], &self, sizeof self) != sizeof self) {
        ::_exit(1);
      }
      int code = 0;
      // Reads the exit code, or waits to be killed.
      ::_exit(::read(hold[0], &code, sizeof code) == sizeof code ? code : 0);
    }
    ::close(hold[0]);
    ::close(report[1]);
    if (::read(report[0], &pid_, sizeof pid_) != sizeof pid_) {
      throw std::runtime_error("no pid");
    }
    ::close(report[0]);
    hold_ = hold[1];
    if (!ourChild) {
      ::waitpid(child, nullptr, 0);
    }
  }
  ~HeldProcess() {
    if (hold_ >= 0) {
      ::close(hold_);
    }
  }
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  pid_t pid() const { return pid_; }
  void exitWith(int code) {
    if (::write(hold_, &code, sizeof code) != sizeof code) {
      throw std::runtime_error("write");
    }
  }

 private:
  pid_t pid_ = 0;
  int hold_ = -1;
};

}  // namespace kiv::test
