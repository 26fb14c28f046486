// A desktop session of its own for tests and the main job: an X server in memory (Xvfb) and a
// session message bus (what dbus-run-session starts), each a process that says on a pipe when it
// serves, ended with its owner; and the look-up of a drawn widget by name.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kiv::desktop {

// A server started from `args` (found in PATH), where the argument "{fd}" becomes the number of a
// pipe on which the server writes one line once it serves; the line is kept.
class AnnouncingServer {
 public:
  explicit AnnouncingServer(std::vector<std::string> args) {
    int ready[2];
    if (::pipe(ready) != 0) {
      return;
    }
    for (auto& arg : args) {
      if (const auto at = arg.find("{fd}"); at != std::string::npos) {
        arg.replace(at, 4, std::to_string(ready[1]));
      }
    }
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    const int started = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (started != 0) {
      pid_ = -1;
      ::close(ready[0]);
      return;
    }
    std::string text;
    pollfd p{ready[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 200) <= 0) {
        continue;
      }
      char c[256];
      const ssize_t n = ::read(ready[0], c, sizeof c);
      if (n <= 0) {
        break;
      }
      text.append(c, static_cast<std::size_t>(n));
    }
    ::close(ready[0]);
    if (text.find('\n') != std::string::npos) {
      line_ = text.substr(0, text.find('\n'));
    }
  }
  ~AnnouncingServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  AnnouncingServer(const AnnouncingServer&) = delete;
  AnnouncingServer& operator=(const AnnouncingServer&) = delete;

  // The line it wrote, empty when it did not start or said nothing in time.
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

// An X server of its own in memory, on the first free display.
class Xvfb {
 public:
  Xvfb() : server_({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}) {}
  // ":<n>", or empty when the server could not start.
  std::string display() const { return server_.line().empty() ? "" : ":" + server_.line(); }

 private:
  AnnouncingServer server_;
};

// A session message bus of its own.
class SessionBusDaemon {
 public:
  SessionBusDaemon()
      : server_({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"}) {}
  // DBUS_SESSION_BUS_ADDRESS of the bus, or empty when it could not start.
  const std::string& address() const { return server_.line(); }

 private:
  AnnouncingServer server_;
};

// The first widget named `name` in the gtk widget trees a driver's "widgets" request answers, or
// null.
inline nlohmann::json findWidget(const nlohmann::json& widgets, const std::string& name) {
  for (const auto& widget : widgets) {
    if (widget.value("name", "") == name) {
      return widget;
    }
    if (widget.contains("children")) {
      if (nlohmann::json found = findWidget(widget["children"], name); !found.is_null()) {
        return found;
      }
    }
  }
  return nlohmann::json();
}

}  // namespace kiv::desktop
