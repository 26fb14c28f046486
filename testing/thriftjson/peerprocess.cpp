/*
 * Starts a child with pipes on its standard input and output, and turns what it prints into JSON
 * values that tests can wait for. The constructor returns only after the child's exec has
 * succeeded, and then starts a reader thread that runs drain. That thread appends lines under the
 * mutex and signals the condition variable; waitFor, on the caller's thread, scans the lines and
 * sleeps when it runs out of them. The reader is stopped through a pipe of its own, and the exit
 * status is kept once collected.
 */
#include "testing/thriftjson/peerprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kiv::thriftjson {

namespace {

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Never negative, because poll takes a negative timeout as waiting without end. Part of a
// millisecond is cut off, so 0.9 ms left gives 0.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

bool hasFields(const nlohmann::json& value, const nlohmann::json& pattern) {
  // Only objects are matched loosely: {"a":{"b":1}} fits {"a":{"b":1,"c":2},"d":3}, while an array
  // must be equal as a whole. An empty object fits any object.
  if (!pattern.is_object()) {
    return value == pattern;
  }
  if (!value.is_object()) {
    return false;
  }
  for (const auto& [key, expected] : pattern.items()) {
    if (!value.contains(key) || !hasFields(value.at(key), expected)) {
      return false;
    }
  }
  return true;
}

PeerProcess::PeerProcess(const std::filesystem::path& program, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (::pipe2(stopRead_, O_CLOEXEC) != 0) {
    throw systemError("pipe");
  }
  if (::pipe2(in, O_CLOEXEC) != 0) {
    throw systemError("pipe");
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw systemError("pipe");
  }
  // All strings are in place before pointers to them are taken, since a growing vector may move
  // them. This happens before vfork, as the child must not allocate.
  std::vector<std::string> argvText{program.string()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  // The child reports a failed start through a pipe that its exec closes.
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    throw systemError("pipe");
  }
  const pid_t parent = ::getpid();
  // vfork: the child borrows the test's memory until its exec instead of copying its page tables.
  // A sanitizer-built test maps a great deal, and copying that on fork, then tearing it down on
  // exec, took a tenth of the processor time of the tests that start peers. The child only makes
  // system calls before it execs or exits.
  pid_ = ::vfork();
  if (pid_ == 0) {
    // The peer ends with the test that started it: a test that dies (an abort, a sanitizer's
    // report) leaves no peer behind holding the test runner's output open.
    int error = 0;
    // The parent may have died before prctl took effect, and then no signal would come; the
    // getppid check catches that. dup2 leaves the copies without close-on-exec, so they survive
    // the exec.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent || ::dup2(in[0], STDIN_FILENO) < 0 ||
        ::dup2(out[1], STDOUT_FILENO) < 0) {
      error = errno != 0 ? errno : ESRCH;
    } else {
      ::execve(argv[0], argv.data(), environ);
      error = errno;
    }
    (void)!::write(started[1], &error, sizeof error);
    ::_exit(127);
  }
  // Kept now, since the close below may change errno. That close has to come before the read,
  // which would otherwise never see the end of the pipe.
  const int forkError = errno;
  ::close(started[1]);
  int rc = pid_ < 0 ? forkError : 0;
  if (pid_ > 0) {
    int error = 0;
    ssize_t n;
    while ((n = ::read(started[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    // A successful exec closes the child's end, so the read gives 0 bytes; a whole int is the
    // child's errno, and the child is then reaped here.
    if (n == sizeof error) {
      rc = error;
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ::close(started[0]);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    // systemError reads errno, which the closes above may have changed.
    errno = rc;
    throw systemError("cannot start " + program.string());
  }
  stdin_ = in[1];
  stdout_ = out[0];
  reader_ = std::thread([this] { drain(); });
}

PeerProcess::~PeerProcess() {
  if (stdin_ >= 0) {
    ::close(stdin_);
  }
  // Once status_ is set the child has been reaped, and its pid may belong to another process.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A child of the peer may still hold the output open: the reader is told to stop rather than
  // waited for until the output ends.
  if (reader_.joinable()) {
    const char stop = 0;
    while (::write(stopRead_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  ::close(stopRead_[0]);
  ::close(stopRead_[1]);
  ::close(stdout_);
}

void PeerProcess::writeLine(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw systemError("cannot write to the peer's standard input");
    }
    done += static_cast<size_t>(n);
  }
}

void PeerProcess::closeStdin() {
  if (stdin_ >= 0) {
    ::close(stdin_);
    stdin_ = -1;
  }
}

void PeerProcess::drain() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stopRead_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // The stop is checked before the output, so a child that keeps writing cannot delay the
    // destructor.
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) {
      break;
    }
    const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    pending.append(buffer, static_cast<size_t>(n));
    std::vector<nlohmann::json> parsed;
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = pending.substr(start, end - start);
      try {
        parsed.push_back(nlohmann::json::parse(line));
      } catch (const nlohmann::json::exception&) {
        parsed.push_back({{"text", line}});
      }
    }
    // Keeps an unfinished line for the next read: "a\nb\nc" yields a and b, start is then 4, and c
    // stays.
    pending.erase(0, start);
    if (!parsed.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& line : parsed) {
        lines_.push_back(std::move(line));
        returned_.push_back(false);
      }
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<nlohmann::json> PeerProcess::waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  // Lines are only ever appended, so i stays right while the wait releases the lock. match runs
  // with mutex_ held and must not call waitFor or transcript on the same object.
  for (size_t i = 0;; ++i) {
    while (i == lines_.size()) {
      if (ended_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        // A line that arrived just as time ran out is still looked at.
        if (i == lines_.size()) {
          return std::nullopt;
        }
      }
    }
    if (!returned_[i] && match(lines_[i])) {
      returned_[i] = true;
      return lines_[i];
    }
  }
}

std::optional<nlohmann::json> PeerProcess::waitForFields(const nlohmann::json& pattern,
                                                         std::chrono::milliseconds timeout) {
  return waitFor([&](const nlohmann::json& line) { return hasFields(line, pattern); }, timeout);
}

std::string PeerProcess::transcript() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const auto& line : lines_) {
    text += line.dump() + "\n";
  }
  return text;
}

void PeerProcess::signal(int signo) {
  if (!status_) {
    ::kill(pid_, signo);
  }
}

std::optional<int> PeerProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) {
    return status_;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A pidfd turns the wait into one poll with a deadline.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // Exit code 3 gives 3; SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (done < 0 && errno != EINTR) {
      break;
    }
    // The child is checked before the deadline, so a zero timeout still collects one that has
    // ended.
    const int left = remainingMs(deadline);
    if (left == 0) {
      break;
    }
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      ::poll(&fd, 1, left);
    } else {
      // Without a pidfd the child is checked again after short sleeps of 10 ms or less.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    }
  }
  if (pidfd >= 0) {
    ::close(pidfd);
  }
  return status_;
}

}  // namespace kiv::thriftjson
