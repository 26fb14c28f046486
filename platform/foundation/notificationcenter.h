// In-process notifications: a named message with a dictionary, posted to the observers of that
// name within one program.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/foundation/plist.h"

namespace kiv::platform {

struct Notification {
  std::string name;
  Dict userInfo;
};

// Any thread. Observers run on the posting thread, in the order added, outside the center's lock,
// so an observer may add or remove observers or post.
class NotificationCenter {
 public:
  using Token = std::uint64_t;
  using Observer = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  Token addObserver(std::string name, Observer observer);
  // An observer removed while a post runs is not called by that post once it is removed.
  void removeObserver(Token token);
  void post(const std::string& name, Dict userInfo = {});

 private:
  struct Entry {
    std::string name;
    Observer observer;
  };
  std::mutex mutex_;
  std::map<Token, Entry> observers_;
  Token next_ = 1;
};

}  // namespace kiv::platform
