// Running processes and the tools we start: process ids, executable paths and short records
// read from /proc, and a tool runner that collects the tool's output without a shell.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::platform::process {

// Every process id of the machine, in ascending order.
std::vector<pid_t> listPids();

// The full path of the process's executable; std::nullopt when it cannot be read (gone, or
// not ours to read).
std::optional<std::string> pathOf(pid_t pid);

// Whether the process runs on this machine: the stand-ins keep a machine below its platform root
// (sysPath), and one host may run several machines side by side (each test has its own), so a
// process belongs to the machine whose root it was started with ($KIV_PLATFORM_ROOT in the
// environment it was started with, the default root without one). False when its environment
// cannot be read (gone, or another user's process).
bool isOfThisMachine(pid_t pid);

// The short record of a process: its ids, state and command name (at most 15 bytes, as the
// kernel keeps it).
struct ShortInfo {
  pid_t pid = 0;
  pid_t parentPid = 0;
  pid_t groupId = 0;
  char state = '?';
  std::string command;
  uid_t uid = 0;
  gid_t gid = 0;
};

// std::nullopt when the process is gone or its record cannot be read.
std::optional<ShortInfo> shortInfo(pid_t pid);

struct ToolResult {
  // False when the tool could not be started; `error` then says why and `status` is
  // kNotStarted.
  bool started = false;
  // The exit status, or the signal number when a signal ended the tool.
  std::int32_t status = 0;
  // Standard output and standard error as written, interleaved through one pipe.
  std::string output;
  // True when the time-out ended the tool (it and its process group were killed and reaped).
  bool timedOut = false;
  std::string error;
};

inline constexpr std::int32_t kNotStarted = 2147483647;

// Runs the executable at `path` (relocated by sysPath when a stand-in exists there) with
// `args`, without a shell, and waits for it to end and close its output. With silenceOutput
// the tool's output is discarded and `output` stays empty. A zero time-out waits for ever;
// otherwise the tool's process group is killed when the time-out passes.
ToolResult runTool(const std::string& path, const std::vector<std::string>& args, bool silenceOutput,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());

struct ToolOptions {
  bool silenceOutput = false;
  std::chrono::milliseconds timeout = std::chrono::milliseconds::zero();
  // Where the tool runs; the caller's working directory when empty.
  std::optional<std::filesystem::path> workingDirectory;
  // Only standard output is collected; the tool's standard error is the caller's.
  bool standardOutputOnly = false;
};
ToolResult runTool(const std::string& path, const std::vector<std::string>& args, const ToolOptions& options);

// Makes the calling process undumpable, the counterpart of a hardened runtime: it leaves no core
// file, and no process of its user may attach a debugger to it or read its memory (root still
// may; so may a tracer attached before, which the privileged service refuses). A program that the
// privileged service admits calls it first in main(), before it connects anywhere. One side
// effect: processes of the same user can no longer read its executable's path in /proc.
void hardenRuntime();

// The user logged in at the console: the first line of sysPath("/var/run/kiv-console-user");
// nullopt when the file is missing or empty, or names no single user (a "/" or over 255 bytes).
std::optional<std::string> consoleUser();

// A running program of an application bundle: a process whose executable is the bundle's own
// (Contents/MacOS/<CFBundleExecutable>, or the bundle's name when the key is missing).
struct RunningApplication {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string executablePath;
  std::string bundlePath;
};

// The running programs of the bundles whose CFBundleIdentifier is `bundleId`, in ascending pid
// order.
std::vector<RunningApplication> runningApplications(const std::string& bundleId);

// The user id of a user name; nullopt when the system knows no such user.
std::optional<uid_t> userId(const std::string& name);

enum class SignalOutcome {
  signalled,  // sent (and, when asked, the process has ended)
  gone,       // no process with that id any more
  refused,    // the process runs another executable or belongs to another user
  failed,     // it could not be signalled
};

// Sends `signo` to `pid` only while it runs `executablePath` as `uid`, checked on a process
// descriptor just before the signal, so that a reused id is never hit. With a wait, waits up to
// that long for the process to end after the signal.
SignalOutcome signalProgram(pid_t pid, const std::string& executablePath, uid_t uid, int signo,
                            std::chrono::milliseconds waitForExit = std::chrono::milliseconds::zero());

}  // namespace kiv::platform::process

namespace kp = kiv::platform;
