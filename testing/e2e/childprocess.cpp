#include "testing/e2e/childprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "testing/thriftjson/peerprocess.h"

extern char** environ;

namespace kiv::e2e {

namespace {

// How often a wait looks at the output file and the child again.
constexpr std::chrono::milliseconds kPollInterval{5};

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Closes the descriptors it holds unless released.
struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (const int fd : fds) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
};

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& logStem, bool withInput)
    : logStem_(logStem) {
  Descriptors held;
  const int outFd = ::open(outputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  held.fds.push_back(outFd);
  const int errFd = ::open(errorPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  held.fds.push_back(errFd);
  if (outFd < 0 || errFd < 0) {
    throw systemError("cannot create the logs of " + program.filename().string() + " at " + logStem.string());
  }
  int in[2] = {-1, -1};
  if (withInput) {
    if (::pipe2(in, O_CLOEXEC) != 0) {
      throw systemError("pipe");
    }
    held.fds.push_back(in[0]);
  } else {
    in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    held.fds.push_back(in[0]);
  }
  output_ = ::open(outputPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (output_ < 0) {
    if (in[1] >= 0) {
      ::close(in[1]);
    }
    throw systemError("cannot read " + outputPath().string());
  }
  stdin_ = in[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  // The job ignores SIGPIPE for itself; its children get the default back.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvText{program.string()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    if (stdin_ >= 0) {
      ::close(stdin_);
    }
    ::close(output_);
    errno = rc;
    throw systemError("cannot start " + program.string());
  }
}

ChildProcess::~ChildProcess() {
  if (stdin_ >= 0) {
    ::close(stdin_);
  }
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(output_);
}

std::filesystem::path ChildProcess::outputPath() const {
  return logStem_.string() + ".out";
}

std::filesystem::path ChildProcess::errorPath() const {
  return logStem_.string() + ".err";
}

void ChildProcess::writeLine(const std::string& line) {
  if (stdin_ < 0) {
    throw std::runtime_error("the child was started without an input");
  }
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw systemError("cannot write to the input of process " + std::to_string(pid_));
    }
    done += static_cast<std::size_t>(n);
  }
}

bool ChildProcess::readMore() {
  const std::size_t before = lines_.size();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = pending_.substr(start, end - start);
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    lines_.push_back(parsed.is_discarded() ? nlohmann::json{{"text", line}} : std::move(parsed));
    returned_.push_back(false);
  }
  pending_.erase(0, start);
  return lines_.size() > before;
}

std::optional<nlohmann::json> ChildProcess::waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Lines before the first one not yet returned need no look: a long run returns most lines.
  while (firstUnreturned_ < lines_.size() && returned_[firstUnreturned_]) {
    ++firstUnreturned_;
  }
  std::size_t checked = firstUnreturned_;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (!returned_[checked] && match(lines_[checked])) {
        returned_[checked] = true;
        // The caller keeps its copy; the line is never looked at again.
        return std::exchange(lines_[checked], nlohmann::json());
      }
    }
    if (readMore()) {
      continue;
    }
    // Once the child has ended, what it wrote is all there will be.
    if (!running()) {
      if (readMore()) {
        continue;
      }
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::optional<nlohmann::json> ChildProcess::waitForFields(const nlohmann::json& pattern,
                                                          std::chrono::milliseconds timeout) {
  return waitFor([&](const nlohmann::json& line) { return thriftjson::hasFields(line, pattern); }, timeout);
}

void ChildProcess::signal(int signo) {
  if (!status_) {
    ::kill(pid_, signo);
  }
}

bool ChildProcess::running() {
  if (status_) {
    return false;
  }
  int raw = 0;
  const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done == pid_) {
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
  }
  if (done < 0 && errno != EINTR) {
    // Reaped elsewhere or never ours: nothing more will come of it.
    status_ = -1;
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return status_;
}

}  // namespace kiv::e2e
