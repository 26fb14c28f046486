// Distributed notifications: a process posts a named notification with an optional dictionary,
// and every process of the same user (of every user, when asked and allowed) that observes the
// name receives it. There is no broker: each observing process listens on a socket of its own in
// one shared folder, and a post writes one message to each of them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/foundation/plist.h"

namespace kiv::platform::distnotify {

struct Notification {
  std::string name;
  // None when the poster gave no dictionary (an empty one is kept apart from none).
  std::optional<Dict> userInfo;
  // Who posted it, as the kernel reported the connection (never what the message claims).
  uid_t senderUid = 0;
  pid_t senderPid = 0;
};

// Posting options. Delivery is always immediate; the bit is accepted for the callers that pass it.
inline constexpr unsigned kDeliverImmediately = 1;
// Also to observers of other users. Only a poster that may open other users' sockets (root)
// reaches them; observers take messages of their own user and of root only.
inline constexpr unsigned kPostToAllSessions = 2;

// A message larger than this (name and dictionary, encoded) is neither sent nor read.
inline constexpr std::uint32_t kMaxMessageBytes = 4u << 20;
// Longest notification name.
inline constexpr std::size_t kMaxNameBytes = 1024;

// Thread-safe. Posting is asynchronous and best-effort: post() returns at once, and each
// observer's socket is written in the background, in post order; sockets whose process is gone
// are skipped and removed. Observers are called on the queue they name, or on the center's own
// receiving thread without one: the posts of one process in the order it made them, whatever
// order their connections' messages are read in. A center reads a bounded
// number of connections at once, of each user and of all; the connections of one user never take
// the room of another user's, so a user who holds connections open delays only its own posts.
//
// The center runs one thread of its own with a run loop while anything is observed: receiving
// must go on whatever the program's main thread does, and an extension module has no main loop
// of its own to use.
class Center {
 public:
  using Token = std::uint64_t;
  using Observer = std::function<void(const Notification&)>;

  // The process's center on defaultFolder(); it lives until the process exits.
  static Center& defaultCenter();
  // sysPath("/var/run/kiv-distnotify"), made (mode 1777) when missing.
  static std::filesystem::path defaultFolder();

  // A center on `folder`; tests make several in one process.
  explicit Center(std::filesystem::path folder);
  // Stops receiving and removes this center's socket; posts not yet written are dropped.
  ~Center();
  Center(const Center&) = delete;
  Center& operator=(const Center&) = delete;

  // Calls `observer` for each notification named `name` that arrives from now on. `queue`, when
  // given, must outlive the registration. The first registration opens the center's socket;
  // throws std::system_error when it cannot. Only posts of our own user and of root arrive,
  // unless `fromOtherUsers`: then this observer also gets every other user's posts of the name
  // (each with its sender's uid, for the observer to judge), and the center's socket is open to
  // every user from then on (a root daemon hearing the answers of the user's programs).
  Token addObserver(std::string name, dispatch::Queue* queue, Observer observer, bool fromOtherUsers = false);
  // Once it returns, the observer is not called for later messages (a call already handed to its
  // queue may still run).
  void removeObserver(Token token);

  // Throws std::invalid_argument for an empty or over-long name or a message above
  // kMaxMessageBytes; everything after that is best-effort.
  void post(const std::string& name, std::optional<Dict> userInfo = std::nullopt,
            unsigned options = kDeliverImmediately);
  // Waits until every post made before the call has been written or given up.
  void flush();

  // The path of this center's socket, once it observes something.
  std::optional<std::filesystem::path> socketPath() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kiv::platform::distnotify

namespace kp = kiv::platform;
