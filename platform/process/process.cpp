/*
 * Reads the kernel's process records, and starts, watches and signals programs. The look-ups build
 * on each other: the search for a bundle's programs goes through the pid list, executable paths
 * and short records, and signalling checks path and record before it sends. The tool runner spawns
 * a program in a process group of its own, gathers its output through a pipe and reaps it. A
 * process can end between two reads, so the look-ups treat a vanished one as an ordinary result:
 * nullopt, false, or an entry left out.
 */
#include "platform/process/process.h"

#include "platform/foundation/executable.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#ifndef SYS_pidfd_send_signal
// Used only when the system headers do not define the call's number.
#define SYS_pidfd_send_signal 424
#endif

// Handed to posix_spawn, so a tool inherits the caller's environment.
extern char** environ;

namespace kiv::platform::process {
namespace {

// Accepts only text that is a positive decimal number from end to end. Names in /proc such as
// "self", a partial match such as "12ab", "0", and numbers too large for pid_t all give nullopt.
std::optional<pid_t> parsePid(std::string_view text) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

std::string procFile(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  // -1 means that nothing is held. The struct must not be copied, since both copies would close
  // the same number.
  int fd = -1;
  ~Fd() { reset(); }
  // Setting the field back to -1 lets an early reset and the destructor follow each other: a
  // second close could hit an unrelated file that was given the same number in the meantime.
  void reset() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
};

// Exit codes and signal numbers share one range: a tool that exits with 9 and one killed by
// SIGKILL both give 9.
int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    return WEXITSTATUS(waitStatus);
  }
  if (WIFSIGNALED(waitStatus)) {
    return WTERMSIG(waitStatus);
  }
  return waitStatus;
}

// Relocates absolute paths only, and only when a regular file exists at the relocated place;
// otherwise the path is used as given. The error code overload makes a failed check count as "no
// such file" instead of throwing.
std::string resolvedPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') {
    std::error_code ec;
    auto standIn = sysPath(path);
    if (std::filesystem::is_regular_file(standIn, ec)) {
      return standIn.string();
    }
  }
  return path;
}

}  // namespace

std::vector<pid_t> listPids() {
  std::vector<pid_t> pids;
  // If /proc cannot be opened, the iteration is empty and so is the list.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    if (auto pid = parsePid(entry.path().filename().string())) {
      pids.push_back(*pid);
    }
  }
  // The directory's own order is not guaranteed, and callers are promised ascending ids.
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::string> pathOf(pid_t pid) {
  // An executable replaced since the start still names its old path.
  const auto path = executablePathOf(pid);
  return path ? std::optional<std::string>(path->string()) : std::nullopt;
}

// Compares two roots as text: the one in the process's starting environment, or the default
// without one, and our own. Symbolic links are not resolved, so two names of one directory count
// as different machines.
bool isOfThisMachine(pid_t pid) {
  if (pid <= 0) {
    return false;
  }
  // The environment a program was started with; a bounded read, as any user may start one.
  const auto started = startingEnvironment(pid, 1 << 20);
  if (!started) {
    return false;
  }
  const std::string& environment = *started;
  // Its root, read as getenv and sysPath read ours: the first entry, an empty value as none.
  std::optional<std::string> root;
  constexpr std::string_view kRootVariable = "KIV_PLATFORM_ROOT=";
  // The environment is a run of entries separated by NUL bytes. When the last entry has no NUL,
  // find gives npos, which is cut to the size; start then passes the end and the loop stops.
  for (std::size_t start = 0; start < environment.size();) {
    const std::size_t end = std::min(environment.find('\0', start), environment.size());
    const std::string_view entry(environment.data() + start, end - start);
    if (entry.starts_with(kRootVariable)) {
      if (entry.size() > kRootVariable.size()) {
        root = std::string(entry.substr(kRootVariable.size()));
      }
      break;
    }
    start = end + 1;
  }
  const auto normal = [](const std::filesystem::path& path) {
    auto text = path.lexically_normal().string();
    // lexically_normal resolves "." and ".." but keeps a closing slash, so "/tmp/a/" and "/tmp/a"
    // would differ without this. The length check leaves the root "/" whole.
    while (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    }
    return text;
  };
  return normal(root ? std::filesystem::path(*root) : std::filesystem::path(kDefaultPlatformRoot)) ==
         normal(sysPath("/"));
}

// Combines two files: stat gives the command, state, parent and group, and status gives the user
// and group ids. If the process ends between the two reads, the ids are missing and the whole
// record is dropped rather than returned half filled.
std::optional<ShortInfo> shortInfo(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  std::ifstream stat(procFile(pid, "stat"));
  std::string line;
  if (!std::getline(stat, line)) {
    return std::nullopt;
  }
  // "pid (comm) state ppid pgrp ...": the command may itself hold spaces and parentheses.
  auto open = line.find('(');
  // The search runs from the end because the command may contain ")": "7 (a) b) S 1 7" gives the
  // command "a) b", and the fields are read from " S 1 7".
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return std::nullopt;
  }
  ShortInfo info;
  info.pid = pid;
  info.command = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  if (!(rest >> info.state >> info.parentPid >> info.groupId)) {
    return std::nullopt;
  }
  std::ifstream status(procFile(pid, "status"));
  bool haveUid = false, haveGid = false;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Uid:") {
      // The first number on the line is the real id; the effective and saved ones after it are
      // ignored.
      haveUid = static_cast<bool>(fields >> info.uid);
    } else if (key == "Gid:") {
      haveGid = static_cast<bool>(fields >> info.gid);
    }
  }
  if (!haveUid || !haveGid) {
    return std::nullopt;
  }
  return info;
}

ToolResult runTool(const std::string& path, const std::vector<std::string>& args, bool silenceOutput,
                   std::chrono::milliseconds timeout) {
  ToolOptions options;
  options.silenceOutput = silenceOutput;
  options.timeout = timeout;
  return runTool(path, args, options);
}

// Spawns the tool, then loops until its output is at its end and the child is reaped, or the
// deadline passes. A pipe or spawn failure returns early with started false and the status still
// kNotStarted.
ToolResult runTool(const std::string& path, const std::vector<std::string>& args,
                   const ToolOptions& options) {
  const bool silenceOutput = options.silenceOutput;
  const std::chrono::milliseconds timeout = options.timeout;
  ToolResult result;
  result.status = kNotStarted;
  const std::string executable = resolvedPath(path);

  int pipeFds[2];
  // Close-on-exec keeps these descriptors out of every program started meanwhile; a stray copy of
  // the write end would hold back the end of file. The dup2 copies made for the tool do not carry
  // the flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  Fd readEnd{pipeFds[0]}, writeEnd{pipeFds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A tool that reads its input meets end of file at once instead of waiting on the caller's.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (silenceOutput) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they were added, so standard error copies the output already
    // turned to /dev/null.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
    if (!options.standardOutputOnly) {
      posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDERR_FILENO);
    }
  }
  // The change of directory happens in the child; the caller's own, shared by all its threads,
  // stays as it is.
  if (options.workingDirectory) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
  }
  // Its own process group, so that a time-out also ends what the tool started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's pid, which is why a kill of -child reaches
  // the whole group.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec. Clearing the mask and restoring default handling
  // keeps the caller's settings from reaching the tool.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);

  // The entries point into executable and args, which must stay unchanged until the spawn returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  pid_t child = -1;
  // posix_spawn returns the error number itself, so rc is reported below and not errno.
  int rc = ::posix_spawn(&child, executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent's write end has to go before the loop: while it is open, the pipe never reports its
  // end.
  writeEnd.reset();
  if (rc != 0) {
    result.error = "launch path not accessible: " + path + ": " + std::strerror(rc);
    return result;
  }
  result.started = true;
  // Nothing is written to the pipe in this mode, so the loop only waits for the exit.
  if (silenceOutput) {
    readEnd.reset();
  }

  using Clock = std::chrono::steady_clock;
  const bool bounded = timeout > std::chrono::milliseconds::zero();
  const auto deadline = Clock::now() + timeout;
  // This descriptor becomes readable when the child ends, so one poll can watch both the output
  // and the exit. If the call fails, it holds -1 and the loop looks every 20 ms instead.
  Fd exitFd{static_cast<int>(::syscall(SYS_pidfd_open, child, 0))};
  bool exited = false;
  bool lost = false;
  int waitStatus = 0;

  // Takes the child's status if there is one. With WNOHANG a child still running gives 0 and
  // leaves both flags alone; with 0 the call blocks until the end.
  auto reap = [&](int flags) {
    pid_t r;
    do {
      r = ::waitpid(child, &waitStatus, flags);
    } while (r < 0 && errno == EINTR);
    if (r == child) {
      exited = true;
    } else if (r < 0 && errno == ECHILD) {
      // Reaped elsewhere (SIGCHLD ignored, another waiter): its status is lost.
      exited = true;
      lost = true;
    }
  };

  // Neither condition implies the other: a background process can hold the pipe open after the
  // tool has exited, and a tool can close its output and run on.
  while (readEnd.fd >= 0 || !exited) {
    if (!exited) {
      reap(WNOHANG);
      if (exited) {
        continue;
      }
    }
    int waitMs = -1;
    if (bounded) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // The group outlives a reaped leader only while members remain, so its id is not reused.
        ::kill(-child, SIGKILL);
        if (!exited) {
          ::kill(child, SIGKILL);
          reap(0);
        }
        // The output so far is kept. The status is the tool's own: if it exited with 0 and only a
        // background process held the pipe, the result is timed out with status 0.
        result.timedOut = true;
        break;
      }
      // poll takes an int, so a long remainder is cut to a minute; the next turn works out the
      // rest.
      waitMs = static_cast<int>(std::min<long long>(left, 60'000));
    }
    // Without a process descriptor the child's end is only seen by looking again.
    if (!exited && exitFd.fd < 0) {
      waitMs = waitMs < 0 ? 20 : std::min(waitMs, 20);
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (readEnd.fd >= 0) {
      // The pipe goes in first, so that fds[0] below refers to it whenever it is open.
      fds[count++] = {readEnd.fd, POLLIN, 0};
    }
    if (!exited && exitFd.fd >= 0) {
      fds[count++] = {exitFd.fd, POLLIN, 0};
    }
    // With neither descriptor in the set, this is just the pause of at most 20 ms before the next
    // look at the child.
    int ready = ::poll(fds, count, waitMs);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    // At most one read per turn, so a tool that writes without pause cannot keep the deadline from
    // being checked.
    if (ready > 0 && readEnd.fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[16384];
      ssize_t n = ::read(readEnd.fd, buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        readEnd.reset();
      }
    }
  }
  // Reached with a child not yet reaped only when poll itself failed; the kill keeps the blocking
  // wait short.
  if (!exited) {
    ::kill(-child, SIGKILL);
    reap(0);
  }
  result.status = statusOf(waitStatus);
  // No status was ever filled in here, and the initial 0 would read as success.
  if (lost) {
    result.status = kNotStarted;
    result.error = "the tool's exit status was taken by another waiter";
  }
  return result;
}

void hardenRuntime() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

std::optional<std::string> consoleUser() {
  std::ifstream in(sysPath("/var/run/kiv-console-user"));
  std::string line;
  if (!in || !std::getline(in, line)) {
    return std::nullopt;
  }
  // getline has removed the newline already; this takes off trailing spaces and a carriage return.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  // A name with a slash, or "." or "..", would lead to another directory if it became part of a
  // path.
  if (line.empty() || line.size() > 255 || line.find('/') != std::string::npos || line == "." ||
      line == "..") {
    return std::nullopt;
  }
  return line;
}

// Checks each process in steps: first the shape of its path, then the bundle's information file,
// and last the process record.
std::vector<RunningApplication> runningApplications(const std::string& bundleId) {
  std::vector<RunningApplication> found;
  // Whether a bundle has the identifier, and its executable's name; each bundle read once.
  std::map<std::filesystem::path, std::optional<std::string>> executables;
  for (pid_t pid : listPids()) {
    const auto path = pathOf(pid);
    if (!path) {
      continue;
    }
    const std::filesystem::path executable(*path);
    const auto macOS = executable.parent_path();
    // For /x/Kiv.app/Contents/MacOS/Kiv the two parents are MacOS and Contents, and the bundle is
    // /x/Kiv.app. Programs elsewhere in a bundle are passed over.
    if (macOS.filename() != "MacOS" || macOS.parent_path().filename() != "Contents") {
      continue;
    }
    const auto bundlePath = macOS.parent_path().parent_path();
    auto known = executables.find(bundlePath);
    if (known == executables.end()) {
      std::optional<std::string> name;
      // Any user may start a program from a bundle of theirs: only a plain information file of
      // modest size is read (never a pipe or a device, which could stall the caller), once.
      const auto info = readPlistOfOthers(bundlePath / "Contents/Info.plist", 1 << 20);
      // The pointer leads into info and is good only within this block, so the name is copied out.
      // It is null when the file was not read or the key is absent.
      const auto text = [&](const char* key) -> const std::string* {
        const auto it = info ? info->find(key) : Dict::const_iterator{};
        return info && it != info->end() ? it->second.get<std::string>() : nullptr;
      };
      if (const std::string* identifier = text("CFBundleIdentifier"); identifier && *identifier == bundleId) {
        const std::string* declared = text("CFBundleExecutable");
        name = declared != nullptr ? *declared : bundlePath.stem().string();
      }
      // A bundle that does not match is stored too, as nullopt, so that its further processes
      // cause no second read.
      known = executables.emplace(bundlePath, std::move(name)).first;
    }
    if (!known->second || *known->second != executable.filename().string()) {
      continue;
    }
    const auto info = shortInfo(pid);
    // A zombie has ended and only waits to be reaped, so it does not count as running.
    if (!info || info->state == 'Z') {
      continue;
    }
    found.push_back({pid, info->uid, *path, bundlePath.string()});
  }
  return found;
}

std::optional<uid_t> userId(const std::string& name) {
  if (name.empty()) {
    return std::nullopt;
  }
  // Holds the strings that entry points to. An entry too large for it makes the call fail, which
  // gives nullopt like an unknown name.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  // An unknown name is no error to getpwnam_r: it returns 0 and leaves result null, so both are
  // checked.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  return result->pw_uid;
}

// Opens the process descriptor first, then checks path and user, then signals through the
// descriptor. Checking before opening would leave a gap in which the id could pass to another
// process.
SignalOutcome signalProgram(pid_t pid, const std::string& executablePath, uid_t uid, int signo,
                            std::chrono::milliseconds waitForExit) {
  if (pid <= 0) {
    return SignalOutcome::gone;
  }
  Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  if (pidfd.fd < 0) {
    return errno == ESRCH ? SignalOutcome::gone : SignalOutcome::failed;
  }
  // The descriptor stays with the process it was opened on: if that one ends and its id is
  // reused, the checks below may read the newcomer, but the signal goes nowhere.
  const auto alive = [&] { return ::syscall(SYS_pidfd_send_signal, pidfd.fd, 0, nullptr, 0) == 0; };
  const auto info = shortInfo(pid);
  const auto path = pathOf(pid);
  if (!info || info->state == 'Z' || !path) {
    // A live process whose record is readable but whose path is not cannot be confirmed as the
    // expected program, so it is refused; a zombie or a missing record counts as gone.
    return alive() && info && info->state != 'Z' ? SignalOutcome::refused : SignalOutcome::gone;
  }
  if (*path != executablePath || info->uid != uid) {
    return SignalOutcome::refused;
  }
  if (::syscall(SYS_pidfd_send_signal, pidfd.fd, signo, nullptr, 0) != 0) {
    return errno == ESRCH ? SignalOutcome::gone : SignalOutcome::failed;
  }
  if (waitForExit > std::chrono::milliseconds::zero()) {
    // The descriptor becomes readable when the process ends, even before its parent reaps it, so
    // the wait also works for processes that are not our children.
    pollfd ready{pidfd.fd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + waitForExit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 0) {
        break;
      }
    }
  }
  return SignalOutcome::signalled;
}

}  // namespace kiv::platform::process
