// Whether the internet can be reached: the system's reachability query and its path monitor. The
// machine counts as online when its routing table holds a default route (IPv4 or IPv6); the file
// sysPath("/etc/kiv/network") overrides that when it holds the word "online" or "offline", so
// tests choose the answer by writing it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/queue.h"

namespace kiv::platform::net {

// The override file's word: true for "online", false for "offline", none for anything else.
std::optional<bool> reachabilityOverride();

// The reachability of the internet connection, read afresh on every question (the override file,
// then one routing-table dump over netlink); cheap enough to ask before every call that needs the
// network. Thread-safe.
class Reachability {
 public:
  virtual ~Reachability() = default;
  // The monitor of the default route, what the system offers for "the internet".
  static std::shared_ptr<Reachability> forInternetConnection();
  virtual bool isReachable() const;
};

// Reports each change of reachability on a queue. It watches netlink's link, address and route
// groups and the override file's folder (when that folder exists at start()) from a thread of its
// own: our dispatch layer has no file-descriptor sources, and one blocking poll per monitor is the
// smallest way to see both.
class PathMonitor {
 public:
  using UpdateHandler = std::function<void(bool satisfied)>;

  PathMonitor();
  // cancel().
  ~PathMonitor();
  PathMonitor(const PathMonitor&) = delete;
  PathMonitor& operator=(const PathMonitor&) = delete;

  // Set before start(); called on the queue with the state at start and then at every change.
  void onUpdate(UpdateHandler handler);
  // Starts watching; a second start is ignored. False when netlink cannot be watched (the handler
  // still gets the state at start).
  bool start(std::shared_ptr<dispatch::Queue> queue);
  // Once it returns no further update is queued; one already queued may still run.
  void cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kiv::platform::net

namespace kp = kiv::platform;
