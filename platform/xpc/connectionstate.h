// What a connection of this layer keeps between its callers, its queue and the socket reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/uniquefd.h"
#include "platform/xpc/xpc.h"

namespace kiv::platform::xpc {

struct Connection::State {
  enum class Phase { created, open, lost, invalid };
  struct Pending {
    Reply reply;
    ErrorHandler onError;
  };

  bool client = false;
  // A client of a privileged service, or a connection its listener accepted.
  bool privileged = false;
  std::string path;  // the endpoint or service socket a client connects to
  // An accepted privileged connection's peer: the only process whose bytes are read.
  pid_t sender = 0;

  std::mutex mutex;  // guards the fields below, but not the socket's I/O
  Phase phase = Phase::created;
  bool helloSeen = false;  // the listener accepted this client
  bool invalidateCalled = false;
  bool invalidationRan = false;
  // Shared with the reader and the writers, so that the descriptor is closed only when none of
  // them uses it any more (never reused under them).
  std::shared_ptr<UniqueFd> socket;
  std::optional<PeerInfo> peer;
  std::optional<Interface> remote;
  std::optional<Interface> exported;
  std::shared_ptr<ExportedObject> object;
  Connection::Handler invalidation;
  Connection::Handler interruption;
  std::map<std::uint64_t, Pending> pending;
  std::uint64_t nextId = 1;
  // A privileged client's frames until the listener's hello, each with the error handler of a
  // message that wants no reply (its one word when the frame is never sent).
  std::vector<std::pair<std::string, Connection::ErrorHandler>> held;
  std::string refusal;

  std::mutex writeMutex;  // one frame at a time on the socket
  std::string inbox;      // bytes read and not yet taken; the reader's alone
};

}  // namespace kiv::platform::xpc
