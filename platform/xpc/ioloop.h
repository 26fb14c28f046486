// The one thread of this layer that waits on its sockets: it accepts on listeners and reads
// connections, and hands what it finds to their serial queues.
#pragma once

#include <functional>
#include <memory>

namespace kiv::platform::xpc::detail {

// Thread-safe. A blocking read of a peer that stalls must not hold a thread of the shared
// dispatch pool, so the sockets are watched here, with epoll, on one thread of our own that lives
// as long as the process (as the pool's threads do). Handlers run on that thread, one at a time,
// and must not block: they read without waiting and pass the work on.
class IoLoop {
 public:
  static IoLoop& instance();

  // Calls `readable` whenever `fd` has something to read (or has ended) until remove(); `owner`
  // is kept alive as long as the entry stays. Throws std::system_error when epoll refuses it.
  void add(int fd, std::shared_ptr<void> owner, std::function<void()> readable);
  // Removes the entry of `fd` that `owner` added, if it is still there. A handler that runs now
  // finishes with its owner alive.
  void remove(int fd, const void* owner);

 private:
  IoLoop();
  void run();
  struct Entries;
  int epoll_;
  std::unique_ptr<Entries> entries_;
};

}  // namespace kiv::platform::xpc::detail
