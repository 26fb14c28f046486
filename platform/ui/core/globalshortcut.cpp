#include "platform/ui/core/globalshortcut.h"

namespace kiv::platform::ui {

GlobalShortcut& GlobalShortcut::shared() {
  static GlobalShortcut* shortcuts = new GlobalShortcut;
  return *shortcuts;
}

void GlobalShortcut::registerShortcut(const std::string& keys, std::function<void()> handler) {
  handlers_[keys] = std::move(handler);
}

void GlobalShortcut::unregisterShortcut(const std::string& keys) {
  handlers_.erase(keys);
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
  const auto handler = it->second;
  handler();
  return true;
}

}  // namespace kiv::platform::ui
