#include "platform/process/openapplication.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/executable.h"
#include "platform/foundation/uniquefd.h"

extern char** environ;

namespace kiv::platform::process {

namespace {

template <class T>
bool writeValue(int fd, const T& value) {
  return writeAll(fd, std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
}

// Whether the kernel has set process `pid` up as the program it executes: its arguments and
// environment in place. The close-on-exec pipe ends while the exec still runs, and until then a
// look-up of the program (its /proc/<pid>/environ, read to tell whose machine it belongs to) finds
// no environment. True as well when that cannot be told: the process has ended, or the caller may
// not see its memory (the kernel then shows 1 for the start of its code).
bool execSetUp(pid_t pid) {
  const auto stat = readProcessFile(pid, "stat", 4096);
  const auto close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) {
    return true;
  }
  // The fields after the command, the state (field 3) first.
  std::vector<std::string_view> fields;
  const std::string_view rest = std::string_view(*stat).substr(close + 1);
  for (std::size_t at = rest.find_first_not_of(' '); at != std::string_view::npos;) {
    const std::size_t end = std::min(rest.find_first_of(" \n", at), rest.size());
    fields.push_back(rest.substr(at, end - at));
    at = rest.find_first_not_of(" \n", end);
  }
  const auto field = [&](std::size_t number) -> std::optional<unsigned long long> {
    unsigned long long value = 0;
    if (number - 3 >= fields.size()) {
      return std::nullopt;
    }
    const std::string_view text = fields[number - 3];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? std::optional(value) : std::nullopt;
  };
  if (fields.empty() || fields[0] == "Z" || fields[0] == "X") {
    return true;
  }
  const auto startCode = field(26);
  const auto environmentEnd = field(51);
  return !startCode || !environmentEnd || *startCode == 1 || *environmentEnd != 0;
}

// Returns once the program is set up (execSetUp), a moment after the exec is known to have
// succeeded; the kernel tells of it by no event, so it is looked at until then, for a few seconds
// at most.
void awaitExecSetUp(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!execSetUp(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

OpenedApplication spawnDetached(const DetachedSpawn& spawn) {
  OpenedApplication opened;
  if (spawn.argv.empty()) {
    opened.error = "no program to start";
    return opened;
  }
  opened.executablePath = spawn.argv.front();
  std::vector<std::string> words = spawn.argv;
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> variables = spawn.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  char** const environment = spawn.environment ? envp.data() : environ;
  const std::string output = spawn.outputPath.value_or("/dev/null");

  // The pid of the program comes back on one pipe; the errno of a failed start on another, which
  // a successful exec closes.
  int pidPipe[2], errorPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
    opened.error = std::string("pipe: ") + std::strerror(errno);
    return opened;
  }
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
    opened.error = std::string("pipe: ") + std::strerror(errno);
    ::close(pidPipe[0]);
    ::close(pidPipe[1]);
    return opened;
  }
  const pid_t middle = ::fork();
  if (middle == 0) {
    // Only async-signal-safe calls from here on.
    ::close(pidPipe[0]);
    ::close(errorPipe[0]);
    ::setsid();
    const pid_t program = ::fork();
    if (program == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int signo = 1; signo < NSIG; ++signo) {
        ::signal(signo, SIG_DFL);
      }
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
      bool ready = in >= 0 && out >= 0 && ::dup2(in, STDIN_FILENO) >= 0 && ::dup2(out, STDOUT_FILENO) >= 0 &&
                   ::dup2(out, STDERR_FILENO) >= 0;
      if (ready && spawn.gid) {
        ready = ::setgroups(0, nullptr) == 0 && ::setgid(*spawn.gid) == 0;
      }
      if (ready && spawn.uid) {
        ready = ::setuid(*spawn.uid) == 0;
      }
      if (ready && ::chdir(spawn.workingDirectory.c_str()) == 0) {
        ::execve(argv[0], argv.data(), environment);
      }
      const int error = errno;
      writeValue(errorPipe[1], error);
      ::_exit(127);
    }
    writeValue(pidPipe[1], program);
    ::_exit(program > 0 ? 0 : 1);
  }
  ::close(pidPipe[1]);
  ::close(errorPipe[1]);
  pid_t program = -1;
  const bool gotPid = middle > 0 && readAll(pidPipe[0], &program, sizeof program) && program > 0;
  int error = 0;
  const bool failed = gotPid && readAll(errorPipe[0], &error, sizeof error);
  ::close(pidPipe[0]);
  ::close(errorPipe[0]);
  if (middle > 0) {
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!gotPid) {
    opened.error = "the program could not be started";
  } else if (failed) {
    opened.error = "the program could not be started: " + std::string(std::strerror(error));
  } else {
    awaitExecSetUp(program);
    opened.pid = program;
  }
  return opened;
}

OpenedApplication openApplication(const std::string& bundlePath, const std::vector<std::string>& args) {
  OpenedApplication opened;
  const auto bundle = Bundle::at(bundlePath);
  if (!bundle) {
    opened.error = "no application at " + bundlePath;
    return opened;
  }
  const auto declared = bundle->info("CFBundleExecutable");
  const std::string* name = declared ? declared->get<std::string>() : nullptr;
  const std::filesystem::path executable =
      bundle->path() / "Contents/MacOS" / (name != nullptr ? *name : bundle->path().stem().string());
  opened.executablePath = executable.string();
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(executable.c_str(), X_OK) != 0) {
    opened.error = "the application's executable " + executable.string() + " cannot be run";
    return opened;
  }
  DetachedSpawn spawn;
  spawn.argv = {executable.string()};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  return spawnDetached(spawn);
}

}  // namespace kiv::platform::process
