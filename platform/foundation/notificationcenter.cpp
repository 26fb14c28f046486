/*
 * Keeps observers in one map ordered by token; tokens are handed out in rising order, so walking
 * the map gives the order of adding. Posting first collects the matching tokens under the lock,
 * then looks each one up again and calls its observer unlocked.
 */
#include "platform/foundation/notificationcenter.h"

#include <vector>

namespace kiv::platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter;  // never destroyed: threads may post late
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Observer observer) {
  std::lock_guard lock(mutex_);
  const Token token = next_++;
  observers_.emplace(token, Entry{std::move(name), std::move(observer)});
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard lock(mutex_);
  observers_.erase(token);
}

void NotificationCenter::post(const std::string& name, Dict userInfo) {
  std::vector<Token> tokens;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, entry] : observers_) {
      if (entry.name == name) {
        tokens.push_back(token);
      }
    }
  }
  const Notification notification{name, std::move(userInfo)};
  for (Token token : tokens) {
    Observer observer;
    {
      std::lock_guard lock(mutex_);
      auto it = observers_.find(token);
      // Removed since the tokens were collected, perhaps by an earlier observer of this same post.
      if (it == observers_.end()) {
        continue;
      }
      // A copy, so an observer can remove itself while it runs.
      observer = it->second.observer;
    }
    observer(notification);
  }
}

}  // namespace kiv::platform
