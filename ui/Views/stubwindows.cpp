/*
 * Keeps one plain window per identifier, and a log of the requests, in a state shared by the
 * static methods. show() creates the window on first use and reuses it later, even after close(),
 * which leaves both the window and the log in place.
 */
#include "ui/Views/stubwindows.h"

#include <map>

#include "platform/ui/core/node.h"
#include "platform/ui/core/window.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

struct State {
  std::map<std::string, std::shared_ptr<kpui::Window>> windows;
  std::vector<std::string> requests;
};

State& state() {
  // Never deleted, so the state stays usable while other static objects are destroyed at exit.
  static State* s = new State;
  return *s;
}

}  // namespace

std::shared_ptr<kpui::Window> StubWindows::show(const std::string& identifier, const std::string& title) {
  State& s = state();
  s.requests.push_back(identifier);
  // A new identifier gets an empty entry here, filled below; the title counts only then.
  auto& window = s.windows[identifier];
  if (!window) {
    window = kpui::Window::create(identifier);
    window->setTitle(title);
    window->setContent([identifier] { return kpui::Node(kpui::kind::kVStack, identifier + ".content"); });
  }
  window->show();
  return window;
}

void StubWindows::close(const std::string& identifier) {
  auto it = state().windows.find(identifier);
  if (it != state().windows.end()) {
    it->second->close();
  }
}

bool StubWindows::isVisible(const std::string& identifier) {
  auto it = state().windows.find(identifier);
  return it != state().windows.end() && it->second->isVisible();
}

std::vector<std::string> StubWindows::requests() {
  return state().requests;
}

void StubWindows::clearRequests() {
  state().requests.clear();
}

}  // namespace kiv::ui
