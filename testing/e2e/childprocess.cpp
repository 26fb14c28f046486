/*
 * Runs a program with its output and error streams going to log files, and lets a caller wait for
 * JSON lines in that output. The child writes straight into the file and a second descriptor reads
 * it, so a slow reader never blocks the child. readMore() turns new bytes into entries of lines_,
 * with a matching flag in returned_ and their indexes in linesOfKind_; the waits search these and
 * hand each line out at most once. running() reaps the child and records its end in status_, by
 * which signal(), wait() and the destructor tell whether the pid may still be used.
 */
#include "testing/e2e/childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "testing/thriftjson/peerprocess.h"

extern char** environ;

namespace kiv::e2e {

namespace {

// How often a wait looks at the output file and the child again; a write to the file wakes it
// sooner.
constexpr std::chrono::milliseconds kOutputPollInterval{5};

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Closes the descriptors it holds unless released.
struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (const int fd : fds) {
      // A failed open is held as -1 and skipped here.
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
};

// The kinds a line is filed under: its event alone, its event with its method, and its event with
// its op (the stand-ins' records).
std::vector<std::string> kindsOf(const nlohmann::json& line) {
  std::vector<std::string> kinds;
  const auto event = line.is_object() ? line.find("event") : line.end();
  if (event == line.end() || !event->is_string()) {
    return kinds;
  }
  const auto& name = event->get_ref<const std::string&>();
  // A line with event "call" and method "open" is filed under "event\ncall" and
  // "method\ncall\nopen". The leading field name keeps a method and an op of the same name apart.
  kinds.push_back("event\n" + name);
  for (const char* field : {"method", "op"}) {
    const auto value = line.find(field);
    if (value != line.end() && value->is_string()) {
      kinds.push_back(std::string(field) + "\n" + name + "\n" + value->get_ref<const std::string&>());
    }
  }
  return kinds;
}

// The narrowest kind that every line a pattern matches is filed under, when the pattern names one.
std::optional<std::string> kindOf(const nlohmann::json& pattern) {
  const auto event = pattern.is_object() ? pattern.find("event") : pattern.end();
  if (event == pattern.end() || !event->is_string()) {
    return std::nullopt;
  }
  const auto& name = event->get_ref<const std::string&>();
  // A pattern with both fields goes by its method; the kind merely narrows the search, and
  // hasFields() still checks the op. The keys must be spelled exactly as in kindsOf(), or lines
  // would not be found.
  for (const char* field : {"method", "op"}) {
    const auto value = pattern.find(field);
    if (value != pattern.end() && value->is_string()) {
      return std::string(field) + "\n" + name + "\n" + value->get_ref<const std::string&>();
    }
  }
  return "event\n" + name;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& logStem, bool withInput)
    : logStem_(logStem) {
  // Closes this process's copies of the child's ends on return and on throw. If the pipe's read
  // end stayed open here, writing to a dead child would fill the pipe instead of failing.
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
    // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
    // open and never see its end.
    if (::pipe2(in, O_CLOEXEC) != 0) {
      throw systemError("pipe");
    }
    // Only the read end is held. The write end becomes stdin_, so the failure paths below close it
    // themselves.
    held.fds.push_back(in[0]);
  } else {
    in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    held.fds.push_back(in[0]);
  }
  // A separate open gives the reader its own file offset; a duplicate of outFd would share the one
  // that the child's writes move.
  output_ = ::open(outputPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (output_ < 0) {
    if (in[1] >= 0) {
      ::close(in[1]);
    }
    throw systemError("cannot read " + outputPath().string());
  }
  stdin_ = in[1];
  // Without a watch a wait only polls.
  outputWritten_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (outputWritten_ >= 0 && ::inotify_add_watch(outputWritten_, outputPath().c_str(), IN_MODIFY) < 0) {
    ::close(outputWritten_);
    outputWritten_ = -1;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so these three survive the exec while the descriptors
  // opened above do not.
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
  // The signal set has no effect without this flag.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvText{program.string()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  // The pointers are taken once argvText is complete, because its growth could move the strings.
  // It must also outlive the posix_spawn call.
  std::vector<char*> argv;
  for (auto& a : argvText) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // A destructor does not run for an object whose constructor throws, so the descriptors already
  // stored in members are closed here.
  if (rc != 0) {
    if (stdin_ >= 0) {
      ::close(stdin_);
    }
    ::close(output_);
    if (outputWritten_ >= 0) {
      ::close(outputWritten_);
    }
    // posix_spawn returns its error instead of setting errno, from which systemError() takes the
    // reason.
    errno = rc;
    throw systemError("cannot start " + program.string());
  }
}

ChildProcess::~ChildProcess() {
  if (stdin_ >= 0) {
    ::close(stdin_);
  }
  // Once status_ is set the pid has been given up and may belong to another process, so it is
  // neither killed nor waited for.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(output_);
  if (outputWritten_ >= 0) {
    ::close(outputWritten_);
  }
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
    // The pipe may take just part of the text, hence the loop. With SIGPIPE ignored, a child that
    // has gone shows up as a failed write and so as an exception.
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

// Reads up to the present end of the file and files each finished line; an unfinished one stays in
// pending_ for the next call. The result says whether a line was added, not whether bytes arrived.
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
  // passOver() may have stopped inside a line. The rest of that line is dropped, and while its
  // newline has not come, everything read is dropped and the flag stays up.
  if (midLine_) {
    const auto end = pending_.find('\n');
    pending_.erase(0, end == std::string::npos ? std::string::npos : end + 1);
    midLine_ = end == std::string::npos;
  }
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = pending_.substr(start, end - start);
    // Parsing without exceptions marks bad input as discarded, so plain output such as hello is
    // kept as {"text": "hello"}.
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    lines_.push_back(parsed.is_discarded() ? nlohmann::json{{"text", line}} : std::move(parsed));
    returned_.push_back(false);
    for (auto& kind : kindsOf(lines_.back())) {
      // Indexes are appended in ascending order, which waitForAnyFields() relies on to stop early.
      linesOfKind_[std::move(kind)].push_back(lines_.size() - 1);
    }
  }
  pending_.erase(0, start);
  return lines_.size() > before;
}

void ChildProcess::awaitOutput(std::chrono::milliseconds most) {
  if (outputWritten_ < 0) {
    std::this_thread::sleep_for(most);
    return;
  }
  pollfd watch{outputWritten_, POLLIN, 0};
  if (::poll(&watch, 1, static_cast<int>(most.count())) > 0) {
    // The events only say that something was written; readMore() finds out what.
    char events[4096];
    // The descriptor is non-blocking, so this ends when the queue is empty. Events left unread
    // would make the next poll() return at once and turn the wait into a busy loop.
    while (::read(outputWritten_, events, sizeof events) > 0) {
    }
  }
}

std::optional<nlohmann::json> ChildProcess::awaitLine(const std::function<std::optional<std::size_t>()>& find,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searching comes before reading and before the deadline, so a line already read is found even
    // with a timeout of zero.
    if (const auto found = find()) {
      // The entry is emptied but not removed, since returned_ and linesOfKind_ refer to lines by
      // index.
      returned_[*found] = true;
      // The caller keeps its copy; the line is never looked at again.
      return std::exchange(lines_[*found], nlohmann::json());
    }
    if (readMore()) {
      continue;
    }
    // Once the child has ended, what it wrote is all there will be.
    if (!running()) {
      // The child may have written between the read above and its end, so one more read is needed
      // after it is seen to be gone.
      if (readMore()) {
        continue;
      }
      return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::nullopt;
    }
    // Rounded up, because a remainder of 0.4 ms cut to 0 would make the loop spin until the
    // deadline.
    awaitOutput(std::min(kOutputPollInterval, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
  }
}

std::optional<nlohmann::json> ChildProcess::waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                                    std::chrono::milliseconds timeout) {
  // Lines before the first one not yet returned need no look: a long run returns most lines.
  while (firstUnreturned_ < lines_.size() && returned_[firstUnreturned_]) {
    ++firstUnreturned_;
  }
  // Kept across calls of the lambda, so match sees a line once per wait however often awaitLine()
  // searches.
  std::size_t checked = firstUnreturned_;
  return awaitLine(
      [&]() -> std::optional<std::size_t> {
        for (; checked < lines_.size(); ++checked) {
          if (!returned_[checked] && match(lines_[checked])) {
            return checked;
          }
        }
        return std::nullopt;
      },
      timeout);
}

std::optional<nlohmann::json> ChildProcess::waitForFields(const nlohmann::json& pattern,
                                                          std::chrono::milliseconds timeout) {
  return waitForAnyFields({pattern}, timeout);
}

std::optional<nlohmann::json> ChildProcess::waitForAnyFields(const std::vector<nlohmann::json>& patterns,
                                                             std::chrono::milliseconds timeout) {
  std::vector<std::string> kinds;
  for (const auto& pattern : patterns) {
    auto kind = kindOf(pattern);
    // A pattern without an event could fit a line of any kind, even one filed under none, so the
    // whole call falls back to scanning every unreturned line.
    if (!kind) {
      return waitFor(
          [&](const nlohmann::json& line) {
            return std::any_of(patterns.begin(), patterns.end(),
                               [&](const nlohmann::json& p) { return thriftjson::hasFields(line, p); });
          },
          timeout);
    }
    kinds.push_back(std::move(*kind));
  }
  return awaitLine(
      [&]() -> std::optional<std::size_t> {
        std::optional<std::size_t> first;
        for (std::size_t i = 0; i < patterns.size(); ++i) {
          const auto found = linesOfKind_.find(kinds[i]);
          if (found == linesOfKind_.end()) {
            continue;
          }
          auto& lines = found->second;
          // Trims returned lines from the front, so repeated waits for one kind stay short; those
          // further in are skipped below.
          while (!lines.empty() && returned_[lines.front()]) {
            lines.pop_front();
          }
          for (const std::size_t line : lines) {
            if (first && line > *first) {
              break;
            }
            if (!returned_[line] && thriftjson::hasFields(lines_[line], patterns[i])) {
              first = line;
              break;
            }
          }
        }
        return first;
      },
      timeout);
}

// Skips everything written so far, whether already read or not, without parsing it. Later waits
// see only lines that begin after this point.
void ChildProcess::passOver() {
  struct stat written {};
  // The size is taken once and used for both the last byte and the seek, so output that arrives in
  // the meantime is still read later.
  if (::fstat(output_, &written) != 0) {
    throw systemError("cannot look at " + outputPath().string());
  }
  char last = '\n';
  if (written.st_size > 0 && ::pread(output_, &last, 1, written.st_size - 1) != 1) {
    throw systemError("cannot read " + outputPath().string());
  }
  if (::lseek(output_, written.st_size, SEEK_SET) < 0) {
    throw systemError("cannot seek in " + outputPath().string());
  }
  pending_.clear();
  // If the file ends in {"event": "a, the skip lands inside a line and readMore() must drop the
  // remainder. An empty file counts as a line end.
  midLine_ = last != '\n';
  for (std::size_t i = firstUnreturned_; i < lines_.size(); ++i) {
    returned_[i] = true;
    lines_[i] = nlohmann::json();
  }
  firstUnreturned_ = lines_.size();
  // Old indexes go, but lines_ keeps its length, so lines read later continue the numbering.
  linesOfKind_.clear();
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
    // An exit code of 3 gives 3, while death by SIGKILL, signal 9, gives 128 + 9 = 137.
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

// Empty when the child still runs at the deadline. It is checked at least once, even with a
// timeout of zero.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(kOutputPollInterval);
  }
  return status_;
}

bool stoppedWhole(pid_t pid) {
  std::error_code ec;
  bool any = false;
  const std::filesystem::path tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    // A thread may end between the listing and this read; it is passed over.
    if (!std::getline(in, line)) {
      continue;
    }
    // The name in parentheses may itself hold spaces and parentheses, so the state is read after
    // the last one: "12 (a) b) T" gives T.
    const auto close = line.rfind(')');
    char state = 0;
    if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c", &state) != 1 ||
        (state != 'T' && state != 't')) {
      return false;
    }
    any = true;
  }
  // A listing that failed or yielded no readable thread, as for a process that has gone, does not
  // count as stopped.
  return !ec && any;
}

}  // namespace kiv::e2e
