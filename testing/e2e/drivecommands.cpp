/*
 * Runs programs as child processes and turns what they print into values. run finds the program,
 * waits and collects both outputs; must adds the check of the status, and the listings and
 * finderStat parse what it returns. mountedAt and extensionHostOf start no program: they ask the
 * kernel through stat and /proc.
 */
#include "testing/e2e/drivecommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/e2e/childprocess.h"
#include "testing/e2e/road.h"

namespace kiv::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path onPath(const std::string& name) {
  // A slash means a path, as in a shell, so kivfinder's full path skips the search.
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  fail(name + " is not on the PATH");
}

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& arg : args) {
    // Keeps failure messages short: an argument over 60 bytes becomes its first 57 and three dots.
    line += " " + (arg.size() > 60 ? arg.substr(0, 57) + "..." : arg);
  }
  return line;
}

}  // namespace

// Compares device numbers, so a bind mount from the parent's own file system counts as not
// mounted, and so does a path that cannot be read. Pass no trailing slash: the parent of "/a/b/"
// is "/a/b" itself, which gives false.
bool mountedAt(const fs::path& path) {
  struct stat st {};
  struct stat parent {};
  return ::stat(path.c_str(), &st) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
         st.st_dev != parent.st_dev;
}

pid_t extensionHostOf(pid_t daemon, const std::string& bundle) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code gone;
    // A process may end during the scan; its link then reads as an empty path, which does not
    // match.
    if (fs::read_symlink(entry.path() / "exe", gone).filename() != "kivfpext") {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the command may hold spaces, so read after its ')'.
    const auto close = line.rfind(')');
    // The last ')' counts, as the command may hold one too: "12 (a) b) S 7" leaves " S 7", state S
    // and parent 7. Without any, the empty stream fails the read below and the process is passed
    // over.
    std::istringstream rest(close == std::string::npos ? std::string() : line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent) || parent != daemon) {
      continue;
    }
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The arguments are separated by NUL bytes, which the string keeps, so the search covers all
    // of them.
    if (cmdline.find(bundle) != std::string::npos) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

DriveCommands::DriveCommands(fs::path buildDir, fs::path drive, fs::path logs)
    : buildDir_(std::move(buildDir)), drive_(std::move(drive)), logs_(std::move(logs)) {}

DriveCommands::Ran DriveCommands::run(const std::string& program, const std::vector<std::string>& args,
                                      std::optional<std::chrono::milliseconds> timeout) const {
  const fs::path path = onPath(program);
  // The counter keeps a repeated program's logs apart: command-1-ls, then command-2-ls. It is a
  // plain int changed in a const method, so threads must not share one object without a lock.
  ChildProcess child(path, args,
                     logs_ / ("command-" + std::to_string(++runs_) + "-" + path.filename().string()), false);
  const auto status = child.wait(timeout.value_or(kStepTimeout));
  if (!status) {
    fail(commandLine(program, args) + " did not end in time");
  }
  return Ran{*status, readIfThere(child.outputPath()).value_or(""),
             readIfThere(child.errorPath()).value_or("")};
}

std::string DriveCommands::must(const std::string& program, const std::vector<std::string>& args,
                                std::optional<std::chrono::milliseconds> timeout) const {
  Ran ran = run(program, args, timeout);
  if (ran.status != 0) {
    fail(commandLine(program, args) + " ended with status " + std::to_string(ran.status) + ": " + ran.err);
  }
  // A member is not moved implicitly on return, so this saves copying a long listing.
  return std::move(ran.out);
}

std::string DriveCommands::finder(const std::vector<std::string>& args) const {
  return must(kivfinder().string(), args);
}

DriveCommands::Ran DriveCommands::finderRun(const std::vector<std::string>& args) const {
  return run(kivfinder().string(), args);
}

std::string DriveCommands::onDrive(const std::string& path) const {
  // Joining an empty path would add a trailing slash. An absolute `path` would replace the drive's
  // folder, so pass relative ones.
  return (path.empty() ? drive_ : drive_ / path).string();
}

std::map<std::string, std::uint64_t> DriveCommands::longListing(const std::string& folder) const {
  // -n: numbers for owners, so that every line has the same columns.
  std::istringstream lines(must("ls", {"-l", "-n", "--time-style=+%s", onDrive(folder)}));
  std::map<std::string, std::uint64_t> entries;
  for (std::string line; std::getline(lines, line);) {
    // mode links owner group size time name
    std::istringstream fields(line);
    std::string mode, links, owner, group, time;
    std::uint64_t size = 0;
    // A line ending in "5 1700000000 a b.txt" gives size 5 and leaves "a b.txt" to getline, which
    // keeps inner spaces. A symbolic link's key includes its " -> target".
    if (!(fields >> mode >> links >> owner >> group >> size >> time)) {
      continue;  // "total N"
    }
    std::string name;
    std::getline(fields >> std::ws, name);
    entries[name] = size;
  }
  return entries;
}

std::vector<std::string> DriveCommands::finderListing(const std::string& folder) const {
  std::istringstream lines(finder({"ls", folder}));
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    // "d name<TAB>identifier" or "- name<TAB>identifier"; the pages' lines come first.
    if (line.size() > 2 && (line[0] == 'd' || line[0] == '-') && line[1] == ' ') {
      // In "d Photos<TAB>42" the tab is at 8, so 6 characters from position 2 give "Photos".
      // Searching from the end keeps a tab inside a name.
      names.push_back(line.substr(2, line.rfind('\t') - 2));
    }
  }
  return names;
}

json DriveCommands::finderStat(const std::string& path) const {
  // With exceptions off, malformed output parses to a discarded value, which is no object, so the
  // check below catches it too.
  const json state = json::parse(finder({"stat", path}), nullptr, false);
  if (!state.is_object()) {
    fail("kivfinder stat " + path + " printed no item state");
  }
  return state;
}

}  // namespace kiv::e2e
