// A person's hand on the test's X server: the pointer and the keyboard through the XTest extension
// (xdotool), a window manager that decorates and focuses the windows (openbox), and what the window
// manager makes of a window (xprop). Never the test driver's own calls: these events reach Kiv_UI
// as a person's do.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/support/testsupport.h"

extern char** environ;

namespace kiv::peers {

// Runs a tool of the desktop (found on PATH) with the test's environment; its exit status and
// what it wrote.
struct ToolRun {
  int status = -1;
  std::string output;
};

inline ToolRun runDesktopTool(const std::vector<std::string>& args) {
  ToolRun run;
  int out[2];
  if (::pipe(out) != 0) {
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (started != 0) {
    ::close(out[0]);
    return run;
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The window manager on the display of $DISPLAY, for the life of the object.
class WindowManager {
 public:
  WindowManager() {
    // Started again when it ends before it has claimed the screen: a display that has just
    // announced itself can still refuse a first client on a busy machine.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      if (attempt > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
      }
      start();
    }
  }
  ~WindowManager() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  bool ready() const { return ready_; }

 private:
  void start() {
    std::vector<std::string> args{"openbox", "--sm-disable"};
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    // Running once it has claimed the screen as the window manager; on a busy machine that can
    // take a while, but not once it has ended.
    bool ended = false;
    ready_ = kiv::test::waitUntil(
        [&] {
          int status = 0;
          ended = ended || ::waitpid(pid_, &status, WNOHANG) == pid_;
          return ended ||
                 runDesktopTool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).output.find("window id") !=
                     std::string::npos;
        },
        std::chrono::seconds(90));
    if (ended) {
      pid_ = -1;
      ready_ = false;
    }
  }

  pid_t pid_ = -1;
  bool ready_ = false;
};

// The pointer and the keyboard, as XTest events.
struct Hand {
  static bool xdo(const std::vector<std::string>& args) {
    std::vector<std::string> all{"xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    return runDesktopTool(all).status == 0;
  }
  // The middle of a widget of the widget tree ({"x", "y", "width", "height"}).
  static std::pair<int, int> middle(const nlohmann::json& widget) {
    return {widget.value("x", 0) + widget.value("width", 0) / 2,
            widget.value("y", 0) + widget.value("height", 0) / 2};
  }
  // Waits until the pointer is there (xdotool's --sync would wait for ever for a move to where it
  // is already).
  static bool moveTo(int x, int y) {
    const ToolRun at = runDesktopTool({"xdotool", "getmouselocation"});
    if (at.output.rfind("x:" + std::to_string(x) + " y:" + std::to_string(y) + " ", 0) == 0) {
      return true;
    }
    return xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
  }
  static bool click(int x, int y, int button = 1) {
    return moveTo(x, y) && xdo({"click", std::to_string(button)});
  }
  static bool click(const nlohmann::json& widget, int button = 1) {
    const auto [x, y] = middle(widget);
    return !widget.is_null() && widget.contains("x") && click(x, y, button);
  }
  static bool doubleClick(const nlohmann::json& widget) {
    const auto [x, y] = middle(widget);
    return !widget.is_null() && moveTo(x, y) && xdo({"click", "--repeat", "2", "--delay", "80", "1"});
  }
  // Keys as xdotool names them: "Return", "Escape", "ctrl+o", "Down".
  static bool key(const std::string& keys) { return xdo({"key", "--clearmodifiers", keys}); }
  static bool type(const std::string& text) { return xdo({"type", "--delay", "30", text}); }
  // Wheel clicks over the point: down (button 5) or up (button 4).
  static bool scroll(int x, int y, bool down, int clicks) {
    return moveTo(x, y) &&
           xdo({"click", "--repeat", std::to_string(clicks), "--delay", "30", down ? "5" : "4"});
  }
  // Presses the first button at one point and lets it go at another, moving in steps.
  static bool drag(int x1, int y1, int x2, int y2) {
    if (!moveTo(x1, y1) || !xdo({"mousedown", "1"})) {
      return false;
    }
    for (int step = 1; step <= 5; ++step) {
      moveTo(x1 + (x2 - x1) * step / 5, y1 + (y2 - y1) * step / 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return xdo({"mouseup", "1"});
  }
};

// What the window manager tells of a window: an X property as xprop prints it ("" for none).
inline std::string windowProperty(unsigned long xid, const std::string& property) {
  const ToolRun run = runDesktopTool({"xprop", "-id", std::to_string(xid), property});
  return run.status == 0 ? run.output : std::string();
}

}  // namespace kiv::peers
