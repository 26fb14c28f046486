// Descriptors a peer's main loop polls: a wake-up other threads raise, and the stop signals.
#pragma once

#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kiv::thriftjson {

// A wake-up descriptor that other threads can raise and poll() can wait on.
class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) {
      throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
  }
  ~EventFd() { ::close(fd_); }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  void raise() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Blocks SIGINT and SIGTERM for this thread and every thread it starts later, ignores SIGPIPE,
// and returns a descriptor that reads the stop signals; -1 with errno when it cannot be made.
inline int openStopSignalFd() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
}

}  // namespace kiv::thriftjson
