/*
 * Keeps one handler per key combination and tells an observer when a combination is added or
 * removed, but not when its handler is replaced.
 */
#include "platform/ui/core/globalshortcut.h"

namespace kiv::platform::ui {

GlobalShortcut& GlobalShortcut::shared() {
  static GlobalShortcut* shortcuts = new GlobalShortcut;
  return *shortcuts;
}

void GlobalShortcut::registerShortcut(const std::string& keys, std::function<void()> handler) {
  // Read first, because operator[] below inserts the key.
  const bool added = handlers_.count(keys) == 0;
  handlers_[keys] = std::move(handler);
  if (added && observer_) {
    observer_(keys, true);
  }
}

void GlobalShortcut::unregisterShortcut(const std::string& keys) {
  if (handlers_.erase(keys) != 0 && observer_) {
    observer_(keys, false);
  }
}

std::vector<std::string> GlobalShortcut::registered() const {
  std::vector<std::string> keys;
  for (const auto& entry : handlers_) {
    keys.push_back(entry.first);
  }
  return keys;
}

bool GlobalShortcut::press(const std::string& keys) {
  auto it = handlers_.find(keys);
  if (it == handlers_.end()) {
    return false;
  }
  // A copy, so a handler that unregisters or replaces itself does not destroy the function being
  // run.
  const auto handler = it->second;
  handler();
  return true;
}

}  // namespace kiv::platform::ui
