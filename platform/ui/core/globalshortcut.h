// A system-wide keyboard shortcut. The headless layer records what is registered; a test presses
// it by name.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kiv::platform::ui {

// Main thread only.
class GlobalShortcut {
 public:
  static GlobalShortcut& shared();

  // Registers (or replaces) the handler of a key combination such as "cmd+shift+space".
  void registerShortcut(const std::string& keys, std::function<void()> handler);
  void unregisterShortcut(const std::string& keys);
  bool isRegistered(const std::string& keys) const { return handlers_.count(keys) != 0; }
  std::vector<std::string> registered() const;
  // Runs the handler of the combination; false when none is registered.
  bool press(const std::string& keys);

  // A drawing backend's observer of (un)registrations, to bind the keys with the system; told
  // after each change, with whether the combination is registered now.
  void onChange(std::function<void(const std::string& keys, bool registered)> observer) {
    observer_ = std::move(observer);
  }

 private:
  std::map<std::string, std::function<void()>> handlers_;
  std::function<void(const std::string&, bool)> observer_;
};

}  // namespace kiv::platform::ui
