#include "platform/dispatch/processexitsource.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace kiv::platform::dispatch {

namespace {

// waitid's id type for a pidfd; older C library headers do not name it.
constexpr idtype_t kIdTypePidfd = static_cast<idtype_t>(3);

int openPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The status word waitpid would have given for the reaped child.
int rawWaitStatus(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return 0;
  }
}

}  // namespace

struct ProcessExitSource::State {
  pid_t pid = 0;
  int pidfd = -1;     // -1 when the process was already gone
  int cancelfd = -1;  // an eventfd that ends the wait
  Handler handler;
  std::mutex mutex;  // guards everything below
  std::condition_variable finishedChanged;
  bool cancelled = false;
  bool finished = false;  // the handler has returned or will never run
  std::thread thread;
  std::thread::id runner;

  ~State() {
    if (pidfd >= 0) {
      ::close(pidfd);
    }
    if (cancelfd >= 0) {
      ::close(cancelfd);
    }
  }

  // True when the process exited, false when the wait was cancelled.
  bool waitForExit() const {
    if (pidfd < 0) {
      return true;
    }
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {cancelfd, POLLIN, 0}};
    for (;;) {
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready < 0) {
        reportAndAbort("poll failed: " + std::system_category().message(errno));
      }
      if (fds[1].revents != 0) {
        return false;
      }
      if (fds[0].revents != 0) {
        return true;
      }
    }
  }

  int reap() const {
    if (pidfd < 0) {
      return 0;
    }
    siginfo_t info{};
    // Only a child of ours can be reaped; anyone else's process gives ECHILD and status 0.
    if (::waitid(kIdTypePidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) {
      return 0;
    }
    return rawWaitStatus(info);
  }

  [[noreturn]] void reportAndAbort(const std::string& what) const {
    std::fprintf(stderr, "ERROR: process exit watch of pid %d: %s\n", static_cast<int>(pid), what.c_str());
    std::fflush(stderr);
    std::abort();
  }

  void markFinished() {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    finishedChanged.notify_all();
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "kiv-procexit");
    if (!waitForExit()) {
      markFinished();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (cancelled) {
        finished = true;
        finishedChanged.notify_all();
        return;
      }
    }
    const int status = reap();
    // The owner's handler is its own business; one that throws leaves no one to hand the
    // failure to, so it ends the process with a report instead of silently.
    try {
      handler(status);
    } catch (const std::exception& e) {
      reportAndAbort(std::string("handler failed: ") + e.what());
    } catch (...) {
      reportAndAbort("handler failed with an unknown exception");
    }
    markFinished();
  }
};

ProcessExitSource::ProcessExitSource(pid_t pid, Handler handler)
    : pid_(pid), state_(std::make_shared<State>()) {
  if (pid < 1) {
    throw std::invalid_argument("cannot watch process id " + std::to_string(pid));
  }
  if (!handler) {
    throw std::invalid_argument("process exit handler is empty");
  }
  state_->pid = pid;
  state_->handler = std::move(handler);
  state_->pidfd = openPidfd(pid);
  if (state_->pidfd < 0 && errno != ESRCH) {
    throw std::system_error(errno, std::system_category(), "pidfd_open of process " + std::to_string(pid));
  }
  state_->cancelfd = ::eventfd(0, EFD_CLOEXEC);
  if (state_->cancelfd < 0) {
    throw std::system_error(errno, std::system_category(), "eventfd");
  }
  // The thread's first look at the state takes the mutex, so it sees both members set.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->thread = std::thread([state = state_] { state->run(); });
  state_->runner = state_->thread.get_id();
}

ProcessExitSource::~ProcessExitSource() {
  cancel();
}

void ProcessExitSource::cancel() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->cancelled = true;
    if (state_->runner == std::this_thread::get_id()) {
      // Called by the handler: the thread keeps its own share of the state and ends after it.
      if (state_->thread.joinable()) {
        state_->thread.detach();
      }
      return;
    }
    thread = std::move(state_->thread);
  }
  const std::uint64_t one = 1;
  if (::write(state_->cancelfd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    // Fails only when the counter would overflow, which a pending wake-up already covers.
  }
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->finishedChanged.wait(lock, [this] { return state_->finished; });
  }
  if (thread.joinable()) {
    thread.join();
  }
}

}  // namespace kiv::platform::dispatch
