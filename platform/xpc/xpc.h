// Connections between processes of one user: anonymous listeners whose endpoints are handed
// around, connections that export an object and send messages to the other side's object, and
// the interfaces that name the messages each side may send.
//
// An endpoint is a socket of an unguessable name in the user's owner-only folder
// ($XDG_RUNTIME_DIR/kiv-xpc, or /tmp/kiv-<uid>/kiv-xpc); never a well-known path. Both ends check
// that the peer runs as the same user (SO_PEERCRED): a listener closes a connection of another
// user before its delegate sees it, and a connection refuses a listener of another user.
//
// A message is a selector and its arguments (property-list values); a call with a reply gets
// exactly one answer: the reply, or an error. Calls to the exported object, replies and the
// handlers all run on the connection's serial queue, never inside the call that caused them.
// Losing the peer before a reply fails the call with Cocoa 4097 and runs the interruption
// handler (the next message connects again); a peer that refuses the connection, or cannot be
// reached, fails calls with Cocoa 4099 and runs the invalidation handler, once.
//
// Privileged services (the auto-updater's) are the one kind of named service: a root listener's
// socket at sysPath("/var/run/kiv-xpc/<name>"), open to every user (0666) in a folder only root may
// change. A listener of a privileged service lets every user's connections reach its delegate,
// which admits them by the peer's code identity (security/code.h), never by the user it runs as.
// A client connects only to such a socket that root owns and whose listener runs as root: a path
// can be squatted where a service name cannot, so any other socket counts as unreachable.
// The process a delegate checks must be the one that speaks: a process may connect and then run
// another program, or share the socket with one that did. So a client of a privileged service
// sends nothing before the listener's hello, which follows the delegate's decision; the listener
// closes a connection on which bytes arrived before it, or bytes that a process other than the
// peer it recorded at accept wrote (the kernel names the writer of each).
//
// Resumed listeners and connections are kept by this layer while their sockets are open: until
// invalidate(), and for an accepted connection until its peer goes away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/socket.h"

namespace kiv::platform {
class UniqueFd;
}

namespace kiv::platform::xpc {

namespace detail {
struct Message;
}

inline constexpr char kPrivilegedServiceFolder[] = "/var/run/kiv-xpc";

inline constexpr char kCocoaErrorDomain[] = "NSCocoaErrorDomain";
inline constexpr std::int64_t kConnectionInterrupted = 4097;
inline constexpr std::int64_t kConnectionInvalid = 4099;
// The peer sent a message whose arguments do not fit its selector, or one its interface lacks.
inline constexpr std::int64_t kCoderReadCorrupt = 4864;

// Neither side reads a message longer than this; a longer one ends the connection as lost.
inline constexpr std::uint32_t kMaxMessageBytes = 16u << 20;

// An error as it crosses a connection: the peer's domain, code and user-info texts.
struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::map<std::string, std::string> userInfo;
  bool operator==(const Error&) const = default;
};
Value toValue(const Error& error);
// None when the value is not an error's form.
std::optional<Error> errorFromValue(const Value& value);

// A message's arguments or a reply's values, by position. std::monostate stands for an absent
// value (nil), at this level only: inside arrays and dictionaries every value is present.
using Arguments = Array;

// The messages an exported object answers, or that a remote object is sent.
struct Interface {
  std::string protocolName;
  std::set<std::string> selectors;
};

// Where a listener is reached; its text may travel through other channels.
class Endpoint {
 public:
  // None when the text does not name an endpoint of this layer: an absolute path of an anonymous
  // socket name that fits a socket address.
  static std::optional<Endpoint> fromText(std::string_view text);
  const std::string& text() const { return path_; }
  bool operator==(const Endpoint&) const = default;

 private:
  explicit Endpoint(std::string path) : path_(std::move(path)) {}
  friend class Listener;
  std::string path_;
};

// Called with a reply's values; the layer sends at most one reply per call. A reply dropped
// without being called answers the caller with Cocoa 4097.
using Reply = std::function<void(Arguments)>;

class ExportedObject {
 public:
  virtual ~ExportedObject() = default;
  // Runs on the connection's queue for each message of the exported interface. `reply` is null
  // for a message that wants none; otherwise it may be called later, from any thread.
  virtual void invoke(const std::string& selector, const Arguments& args, Reply reply) = 0;
};

// The kernel's record of the peer, with a descriptor of its process taken at accept.
using PeerInfo = kiv::platform::PeerInfo;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Handler = std::function<void()>;
  using ErrorHandler = std::function<void(const Error&)>;

  // A connection to a listener's endpoint; it connects at resume().
  static std::shared_ptr<Connection> toEndpoint(const Endpoint& endpoint);
  // A connection to the privileged service `name`; it connects at resume(). Only privileged
  // services exist: false throws std::invalid_argument, as does a name that is not one plain path
  // component.
  static std::shared_ptr<Connection> toMachService(const std::string& name, bool privileged);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Set these before resume().
  void setRemoteObjectInterface(Interface interface);
  void setExportedInterface(Interface interface);
  void setExportedObject(std::shared_ptr<ExportedObject> object);
  void setInvalidationHandler(Handler handler);
  void setInterruptionHandler(Handler handler);

  void resume();
  // Closes the connection: calls waiting for a reply fail with 4099, the invalidation handler
  // runs once, and every handler and the exported object are released. Any thread.
  void invalidate();

  // The peer's credentials as the kernel recorded them; none before the connection is made. An
  // accepted connection's carries the peer's process descriptor.
  std::optional<PeerInfo> peer() const;
  // Why this side ended the connection over what came from the peer (a frame it cannot read, or
  // the privileged service's rules above), for the logs; empty while it lasts and when the peer
  // went away or invalidate() closed it.
  std::string refusal() const;
  dispatch::Queue& queue() const { return *queue_; }

  // Sends a message to the remote object. With a reply handler, exactly one of `reply` and
  // `onError` runs, on the connection's queue; without, the message wants no reply and `onError`
  // runs only when it could not be sent. A selector outside the remote interface fails with
  // kCoderReadCorrupt. Throws std::logic_error before resume().
  void send(const std::string& selector, Arguments args, Reply reply, ErrorHandler onError);

  struct State;

 private:
  friend class Listener;
  Connection(std::shared_ptr<State> state, std::shared_ptr<dispatch::Queue> queue);
  // `privileged`: accepted by a privileged service's listener.
  static std::shared_ptr<Connection> accepted(UniqueFd fd, PeerInfo peer, bool privileged);
  // Ends the connection over what the peer did, with the reason for refusal().
  void refuse(const std::shared_ptr<UniqueFd>& socket, std::string reason);
  // On the queue: writes a privileged client's frames held until the hello.
  void sendHeld();
  // With the state's lock held: connects a client (none: invalid) and watches the socket.
  bool openLocked();
  void finishInvalidation();
  bool write(const std::shared_ptr<UniqueFd>& socket, const detail::Message& message);
  // On the socket thread.
  void readable(const std::shared_ptr<UniqueFd>& socket);
  bool received(detail::Message message);
  void lost(const std::shared_ptr<UniqueFd>& socket);
  // On the queue.
  void deliver(detail::Message message);

  std::shared_ptr<State> state_;
  std::shared_ptr<dispatch::Queue> queue_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Decides on each connection (of the same user, or of any user for a privileged service): true
  // accepts it (the delegate sets its exported object and resumes it; an accepted connection not
  // resumed is resumed), false closes it. An anonymous listener asks on its one serial queue. A
  // privileged service's listener asks on a serial queue of the peer's user, so that the
  // connections of different users are judged side by side and those of one user one at a time,
  // in order; beyond kMaxWaitingPerUser of one user waiting, a connection is closed unjudged.
  using Delegate = std::function<bool(const ConnectionPtr&)>;
  // Told of a connection closed unjudged and why; on the listener's socket thread.
  using RefusalHandler = std::function<void(const PeerInfo& peer, const std::string& why)>;
  static constexpr std::size_t kMaxWaitingPerUser = 16;

  // A listener on a new endpoint. Throws std::system_error when the folder or the socket cannot
  // be made.
  static std::shared_ptr<Listener> anonymous();
  // The listener of the privileged service `name`, for a process running as root: it makes the
  // folder when missing (root's, 0755), removes a stale socket and listens at 0666. Throws
  // std::invalid_argument for a name that is not one plain path component, and std::system_error
  // when the folder is not root's alone or the socket cannot be made.
  static std::shared_ptr<Listener> machService(const std::string& name);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const Endpoint& endpoint() const { return endpoint_; }
  void setDelegate(Delegate delegate);
  void setRefusalHandler(RefusalHandler handler);
  // Starts accepting. Until then, connections wait in the backlog.
  void resume();
  // Stops accepting and removes the endpoint; connections made through it stay. Any thread.
  void invalidate();

  struct State;

 private:
  Listener(std::shared_ptr<State> state, Endpoint endpoint);
  std::shared_ptr<State> state_;
  Endpoint endpoint_;
};

}  // namespace kiv::platform::xpc

namespace kp = kiv::platform;
