/*
 * Carries calls and their answers as length-prefixed frames over a Unix socket, for the side that
 * connects and the side that was accepted. resume opens the connection; send then writes calls,
 * while the loop's thread runs readable, which cuts the incoming bytes into messages and passes
 * them to received. Exported objects and handlers run on the connection's serial queue, never
 * under the state mutex. That mutex guards the phase, the current socket and the waiting calls,
 * and writeMutex keeps frames whole on the wire. invalidate ends a connection for good, whereas
 * lost leaves a client that had been admitted able to reconnect on its next send.
 */
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/foundation/uniquefd.h"
#include "platform/xpc/connectionstate.h"
#include "platform/xpc/ioloop.h"
#include "platform/xpc/message.h"
#include "platform/xpc/xpc.h"

namespace kiv::platform::xpc {

using detail::IoLoop;
using detail::Message;

namespace {

Error connectionError(std::int64_t code, std::string reason) {
  return Error{kCocoaErrorDomain, code, {{"NSDebugDescription", std::move(reason)}}};
}

// A socket connected to `path`, or none.
std::shared_ptr<UniqueFd> connectSocket(const std::string& path) {
  auto fd = std::make_shared<UniqueFd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd->get() < 0) {
    return nullptr;
  }
  const sockaddr_un address = unixAddress(path);
  int rc;
  do {
    rc = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? fd : nullptr;
}

// A connected socket to the endpoint whose peer runs as our user, or none.
std::shared_ptr<UniqueFd> connectTo(const std::string& path, std::optional<PeerInfo>& peer) {
  // The folder must be ours alone, or another user could have put the socket there.
  if (!detail::isPrivateFolder(std::filesystem::path(path).parent_path().string())) {
    return nullptr;
  }
  auto fd = connectSocket(path);
  if (!fd) {
    return nullptr;
  }
  try {
    // The right side is evaluated first, so a refusal throws before peer is filled. Only the
    // credentials part of the new PeerInfo is assigned; its other fields keep their defaults.
    static_cast<PeerCredentials&>(peer.emplace()) = requireSameUid(fd->get());
  } catch (const PeerRefusedError&) {
    // On a reconnect, peer may still describe the earlier listener, which must not stand for the
    // one just refused.
    peer.reset();
    return nullptr;
  }
  return fd;
}

// A connected socket to a privileged service, or none: the socket and its folder must be root's
// and the listener must run as root, whoever we are.
std::shared_ptr<UniqueFd> connectToPrivileged(const std::string& path, std::optional<PeerInfo>& peer) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link fails the socket test even when it points
  // to a root-owned socket.
  if (!detail::isRootOnlyFolder(std::filesystem::path(path).parent_path().string()) ||
      ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != 0) {
    return nullptr;
  }
  auto fd = connectSocket(path);
  if (!fd) {
    return nullptr;
  }
  try {
    // The file's owner says who made the socket, not who answers on it, so the connected process
    // is checked as well.
    const PeerCredentials listener = peerCredentials(fd->get());
    if (listener.uid != 0) {
      return nullptr;
    }
    static_cast<PeerCredentials&>(peer.emplace()) = listener;
  } catch (const std::system_error&) {
    return nullptr;
  }
  return fd;
}

}  // namespace

// Only records where to connect. The socket is opened by resume, and opened again by send after a
// loss, which is why the path is kept in the state.
std::shared_ptr<Connection> Connection::toEndpoint(const Endpoint& endpoint) {
  auto state = std::make_shared<State>();
  state->client = true;
  state->path = endpoint.text();
  return std::shared_ptr<Connection>(
      new Connection(std::move(state), dispatch::Queue::serial("kiv.xpc.connection")));
}

std::shared_ptr<Connection> Connection::toMachService(const std::string& name, bool privileged) {
  if (!privileged) {
    throw std::invalid_argument("xpc: only privileged services have names: " + name);
  }
  auto state = std::make_shared<State>();
  state->client = true;
  state->privileged = true;
  state->path = detail::privilegedServicePath(name);
  return std::shared_ptr<Connection>(
      new Connection(std::move(state), dispatch::Queue::serial("kiv.xpc.connection." + name)));
}

// Takes over an already connected socket. Nothing is read from it until resume, so the interfaces,
// object and handlers can be set first. The peer's pid is copied to sender before peer is moved
// away; readable compares writers with it.
std::shared_ptr<Connection> Connection::accepted(UniqueFd fd, PeerInfo peer, bool privileged) {
  auto state = std::make_shared<State>();
  state->client = false;
  state->privileged = privileged;
  state->sender = peer.pid;
  state->socket = std::make_shared<UniqueFd>(std::move(fd));
  state->peer = std::move(peer);
  return std::shared_ptr<Connection>(
      new Connection(std::move(state), dispatch::Queue::serial("kiv.xpc.connection.accepted")));
}

Connection::Connection(std::shared_ptr<State> state, std::shared_ptr<dispatch::Queue> queue)
    : state_(std::move(state)), queue_(std::move(queue)) {}

Connection::~Connection() {
  // Only reached once the loop let go: the socket is closed with the state.
}

// While this is set, send fails any selector outside it without writing anything; while it is
// unset, every selector goes out.
void Connection::setRemoteObjectInterface(Interface interface) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->remote = std::move(interface);
}

// Left unset, it filters nothing and every selector reaches the exported object.
void Connection::setExportedInterface(Interface interface) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->exported = std::move(interface);
}

// The connection shares ownership of the object until finishInvalidation lets it go, so an object
// that in turn holds the connection keeps both alive until then.
void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->object = std::move(object);
}

void Connection::setInvalidationHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->invalidation = std::move(handler);
}

void Connection::setInterruptionHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->interruption = std::move(handler);
}

std::optional<PeerInfo> Connection::peer() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->peer;
}

std::string Connection::refusal() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->refusal;
}

// Keeps the first reason given and then ends the connection as lost does. readable also comes here
// for an ordinary close, with an empty reason, which leaves room for a later one.
void Connection::refuse(const std::shared_ptr<UniqueFd>& socket, std::string reason) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->refusal.empty()) {
      state_->refusal = std::move(reason);
    }
  }
  lost(socket);
}

// Call with the state mutex held. A client connects anew and drops whatever belonged to the
// previous socket, such as half a frame in inbox, which would otherwise be read as the start of
// the new stream. An accepted connection already has its socket, so false is returned for clients
// only.
bool Connection::openLocked() {
  State& s = *state_;
  if (s.client) {
    s.helloSeen = false;
    s.inbox.clear();
    s.held.clear();
    s.socket = s.privileged ? connectToPrivileged(s.path, s.peer) : connectTo(s.path, s.peer);
    if (!s.socket) {
      s.phase = State::Phase::invalid;
      return false;
    }
  }
  s.phase = State::Phase::open;
  const std::shared_ptr<UniqueFd> socket = s.socket;
  // The callback holds a bare this, so the loop is handed an owning pointer beside it. It also
  // captures the socket it was made for, by which lost can tell a late event on an old socket from
  // one on the current socket.
  IoLoop::instance().add(socket->get(), shared_from_this(), [this, socket] { readable(socket); });
  return true;
}

void Connection::resume() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // A second resume, or one after invalidate, does nothing.
  if (state_->phase != State::Phase::created) {
    return;
  }
  if (!state_->client && state_->privileged) {
    // Written before the delegate's decision, so perhaps by the program the process ran before
    // the one that was checked: its client waits for the hello.
    int waiting = 0;
    if (::ioctl(state_->socket->get(), FIONREAD, &waiting) != 0 || waiting > 0) {
      const std::shared_ptr<UniqueFd> socket = state_->socket;
      state_->phase = State::Phase::open;
      // refuse and lost lock this mutex themselves, and a std::mutex must not be locked twice by
      // one thread.
      lock.unlock();
      refuse(socket, "the peer wrote before it was admitted");
      return;
    }
  }
  if (!state_->client) {
    // The hello goes out before the socket is read: a first call the object drops at once, or an
    // end of the connection right after it, must reach the client behind the hello that admitted
    // it, not as a refusal.
    write(state_->socket, Message{detail::kHello, 0, {}, {}, {}});
  }
  if (!openLocked()) {
    lock.unlock();
    // resume reports nothing to its caller: a failed connect shows up as the invalidation handler
    // running on the queue.
    queue_->async([self = shared_from_this()] { self->finishInvalidation(); });
  }
}

void Connection::invalidate() {
  std::shared_ptr<UniqueFd> socket;
  std::map<std::uint64_t, State::Pending> pending;
  std::vector<std::pair<std::string, ErrorHandler>> held;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->invalidateCalled) {
      return;
    }
    state_->invalidateCalled = true;
    state_->phase = State::Phase::invalid;
    // Clearing the socket under the lock makes a lost or deliver that comes later turn back.
    // Swapping out the waiting calls means each error handler is taken by one side only, here or
    // in lost.
    socket = std::exchange(state_->socket, nullptr);
    pending.swap(state_->pending);
    held.swap(state_->held);
  }
  if (socket) {
    // Wakes the peer (and our reader) at once; the descriptor closes when the last user lets go.
    ::shutdown(socket->get(), SHUT_RDWR);
    IoLoop::instance().remove(socket->get(), this);
  }
  queue_->async([self = shared_from_this(), pending = std::move(pending), held = std::move(held)] {
    for (const auto& [id, call] : pending) {
      if (call.onError) {
        call.onError(connectionError(kConnectionInvalid, "the connection was invalidated"));
      }
    }
    for (const auto& [frame, onError] : held) {
      if (onError) {
        onError(connectionError(kConnectionInvalid, "the connection was invalidated"));
      }
    }
    self->finishInvalidation();
  });
}

// Runs on the queue, from each path that ends the connection. Several of them can meet, for
// example invalidate after a failed reconnect, so invalidationRan lets the handler run once.
void Connection::finishInvalidation() {
  Handler handler;
  Handler interruption;  // released here with the object, out of the lock
  std::shared_ptr<ExportedObject> object;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->invalidationRan) {
      return;
    }
    state_->invalidationRan = true;
    // Moved out and cleared so that whatever the handlers captured is released. Destroying them or
    // the object may call back into the connection, which would block if the mutex were still
    // held.
    handler = std::move(state_->invalidation);
    interruption = std::move(state_->interruption);
    object = std::move(state_->object);
    state_->invalidation = nullptr;
    state_->interruption = nullptr;
  }
  if (handler) {
    handler();
  }
}

// Errors go to onError on the queue; only a send before resume throws. The mutex is held from the
// phase check until the call is registered, so the connection cannot be invalidated or lost in
// between.
void Connection::send(const std::string& selector, Arguments args, Reply reply, ErrorHandler onError) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->phase == State::Phase::created) {
    throw std::logic_error("xpc: a message sent on a connection that was never resumed");
  }
  // Releases the lock and moves onError away, so every use is followed by a return with no further
  // access to the state.
  auto fail = [&](Error error) {
    lock.unlock();
    if (onError) {
      queue_->async([onError = std::move(onError), error = std::move(error)] { onError(error); });
    }
  };
  if (state_->remote && !state_->remote->selectors.contains(selector)) {
    fail(connectionError(kCoderReadCorrupt,
                         selector + " is not a message of " + state_->remote->protocolName));
    return;
  }
  if (state_->phase == State::Phase::lost) {
    if (!openLocked()) {
      fail(connectionError(kConnectionInvalid, "the endpoint cannot be reached"));
      // Queued after the call's own error, so on the serial queue the caller hears of the failed
      // call before the invalidation.
      queue_->async([self = shared_from_this()] { self->finishInvalidation(); });
      return;
    }
  }
  if (state_->phase == State::Phase::invalid) {
    fail(connectionError(kConnectionInvalid, "the connection is invalid"));
    return;
  }
  // Taken before reply is moved from. A call without a reply carries id 0, which tells the other
  // side's deliver not to answer.
  const bool wantsReply = static_cast<bool>(reply);
  std::string frame;
  try {
    // Encoded before anything is registered, so arguments that cannot be encoded leave no waiting
    // call and use up no id. With nextId at 7, the frame carries 7, pending[7] gets the handlers
    // and the next call gets 8.
    frame = detail::encodeFrame(
        Message{detail::kCall, wantsReply ? state_->nextId : 0, selector, std::move(args), {}});
  } catch (const std::exception& e) {
    fail(connectionError(kCoderReadCorrupt, e.what()));
    return;
  }
  if (wantsReply) {
    // Must come before the write: the answer can arrive on the loop's thread before sendFrame
    // returns, and received drops an answer whose id is not here.
    state_->pending[state_->nextId++] = State::Pending{std::move(reply), onError};
  }
  // A privileged client sends nothing until the hello shows that it was admitted. After the hello,
  // new calls still line up behind the held ones until sendHeld has taken those, or they would
  // overtake them.
  if (state_->client && state_->privileged && (!state_->helloSeen || !state_->held.empty())) {
    // A call with a reply already has its error handler in pending; storing it here too would run
    // it twice when the connection ends.
    state_->held.emplace_back(std::move(frame), wantsReply ? nullptr : std::move(onError));
    return;
  }
  const std::shared_ptr<UniqueFd> socket = state_->socket;
  // A write can block while the peer is slow to read, so the state mutex is released first and the
  // loop's thread can still handle answers.
  lock.unlock();
  std::lock_guard<std::mutex> writing(state_->writeMutex);
  if (!detail::sendFrame(socket->get(), frame) && !wantsReply && onError) {
    // A call with a reply fails when the reader sees the peer gone; this one has no other word.
    queue_->async([onError] { onError(connectionError(kConnectionInterrupted, "the peer went away")); });
  }
}

bool Connection::write(const std::shared_ptr<UniqueFd>& socket, const Message& message) {
  std::string frame;
  try {
    frame = detail::encodeFrame(message);
  } catch (const std::exception&) {
    // A reply too large to send: the caller learns that it failed.
    Message failure{
        detail::kFailure, message.id, {}, {}, connectionError(kCoderReadCorrupt, "the reply is too large")};
    frame = detail::encodeFrame(failure);
  }
  // All frames share one byte stream, so two threads writing at once could mix their bytes and
  // break every length that follows.
  std::lock_guard<std::mutex> writing(state_->writeMutex);
  return detail::sendFrame(socket->get(), frame);
}

namespace {

// Reads what one process wrote, and which process that was (0 when the kernel did not say);
// descriptors passed along are closed.
ssize_t receiveNamed(int fd, char* buffer, std::size_t size, pid_t& writer) {
  iovec iov{buffer, size};
  // The macros below treat this buffer as cmsghdr records, hence the alignment. It has room for
  // one set of credentials and 16 descriptors.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Close-on-exec is set as the descriptors arrive, so a program started by another thread before
  // they are closed does not inherit them.
  const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  writer = 0;
  if (n < 0) {
    return n;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) {
      continue;
    }
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      // Copied out because the payload's alignment for ucred is not something to rely on.
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      writer = credentials.pid;
    } else if (c->cmsg_type == SCM_RIGHTS) {
      // What remains after the record's header is an array of ints: 8 bytes of payload mean 2
      // descriptors.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
        ::close(passed);
      }
    }
  }
  return n;
}

}  // namespace

// Works in two steps: it drains the socket into inbox without blocking, then cuts off as many
// whole frames as are there. The frames already received are handled even when the socket has
// ended, so answers sent just before a close are queued ahead of the errors that lost queues.
void Connection::readable(const std::shared_ptr<UniqueFd>& socket) {
  bool ended = false;
  std::string refusal;
  // An accepted connection of a privileged service takes bytes of its peer's process only.
  const bool namedWriters = !state_->client && state_->privileged;
  char buffer[64 * 1024];
  for (;;) {
    pid_t writer = 0;
    const ssize_t n = namedWriters ? receiveNamed(socket->get(), buffer, sizeof buffer, writer)
                                   : ::recv(socket->get(), buffer, sizeof buffer, MSG_DONTWAIT);
    // Compared before the append, so bytes from another process never enter inbox. The frames its
    // peer completed earlier are still handled below.
    if (n > 0 && namedWriters && writer != state_->sender) {
      refusal = writer == 0 ? "bytes arrived whose writer the kernel did not name"
                            : "pid " + std::to_string(writer) + " wrote on the connection of pid " +
                                  std::to_string(state_->sender);
      ended = true;
      break;
    }
    if (n > 0) {
      state_->inbox.append(buffer, static_cast<std::size_t>(n));
      // Past this size the first frame is either complete or has a length that is rejected below,
      // so stopping here cannot leave the parser waiting for bytes it did not read.
      if (state_->inbox.size() > kMaxMessageBytes + 4 + sizeof buffer) {
        break;  // a full message is waiting; read the rest after handing it on
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero bytes mean the peer closed its side. EAGAIN only means that nothing more has arrived
    // yet, so the connection stays.
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  std::string& inbox = state_->inbox;
  std::size_t used = 0;
  while (inbox.size() - used >= 4) {
    const auto* head = reinterpret_cast<const unsigned char*>(inbox.data() + used);
    // The length is big-endian and does not count its own 4 bytes: 00 00 01 02 announces 258
    // bytes, so the frame takes 262 in all. Widening to unsigned first keeps the top byte's shift
    // out of the sign bit.
    const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                 (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    if (length == 0 || length > kMaxMessageBytes) {
      refusal = "a frame of " + std::to_string(length) + " bytes";
      ended = true;
      break;
    }
    // The loop condition guarantees at least 4 bytes here, so the subtraction cannot wrap. An
    // incomplete frame stays in inbox for the next call.
    if (inbox.size() - used - 4 < length) {
      break;
    }
    std::optional<Message> message = detail::decodeMessage(inbox.substr(used + 4, length));
    used += 4 + length;
    if (!message) {
      refusal = "a message that cannot be read";
      ended = true;
      break;
    }
    if (!received(std::move(*message))) {
      refusal = "a hello from a client";
      ended = true;
      break;
    }
  }
  // Erased once for all frames, since erasing after each would move the remaining bytes again and
  // again.
  inbox.erase(0, used);
  if (ended) {
    refuse(socket, std::move(refusal));
  }
}

// Runs on the loop's thread, so it only sorts the message and leaves handlers and objects to the
// queue, which keeps them in order of arrival. It returns false just for a hello sent to an
// accepted connection, which readable treats as a refusal.
bool Connection::received(Message message) {
  State& s = *state_;
  if (message.type == detail::kHello) {
    bool flush = false;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (!s.client) {
        return false;
      }
      // lost reads this too: without it, a closed socket counts as a refusal and the client does
      // not reconnect.
      s.helloSeen = true;
      flush = !s.held.empty();
    }
    if (flush) {
      // On the queue: a write may block, and this thread serves every connection.
      queue_->async([self = shared_from_this()] { self->sendHeld(); });
    }
    return true;
  }
  if (message.type == detail::kCall) {
    queue_->async([self = shared_from_this(), message = std::move(message)]() mutable {
      self->deliver(std::move(message));
    });
    return true;
  }
  if (message.type == detail::kReply || message.type == detail::kFailure) {
    // Whoever removes the entry under the lock, be it an answer, lost or invalidate, is the one
    // that runs its handlers, so a call ends once.
    std::optional<State::Pending> call;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      const auto it = s.pending.find(message.id);
      if (it != s.pending.end()) {
        call = std::move(it->second);
        s.pending.erase(it);
      }
    }
    if (call) {  // a second answer to one call finds nothing waiting and is dropped
      queue_->async([call = std::move(*call), message = std::move(message)]() mutable {
        if (message.error) {
          if (call.onError) {
            call.onError(*message.error);
          }
        } else {
          call.reply(std::move(message.args));
        }
      });
    }
    return true;
  }
  return true;  // a kind of message this side does not know
}

namespace {

// The reply handed to an exported object: sends at most one answer, and answers 4097 when it is
// dropped unused.
class ReplyOnce {
 public:
  ReplyOnce(std::shared_ptr<Connection> connection, std::function<void(const Message&)> write,
            std::uint64_t id)
      : connection_(std::move(connection)), write_(std::move(write)), id_(id) {}
  ~ReplyOnce() {
    // exchange returns the previous value, so of two threads replying at the same moment only one
    // sees false and writes.
    if (!sent_.exchange(true)) {
      write_(Message{
          detail::kFailure, id_, {}, {}, connectionError(kConnectionInterrupted, "no reply was sent")});
    }
  }
  void operator()(Arguments values) {
    if (!sent_.exchange(true)) {
      write_(Message{detail::kReply, id_, {}, std::move(values), {}});
    }
  }

 private:
  std::shared_ptr<Connection> connection_;  // keeps the socket's owner while a reply is due
  std::function<void(const Message&)> write_;
  std::uint64_t id_;
  std::atomic<bool> sent_{false};
};

}  // namespace

// Runs on the queue with copies taken under the lock. The object is then invoked without the lock
// and may itself send on or invalidate this connection.
void Connection::deliver(Message message) {
  std::shared_ptr<ExportedObject> object;
  std::optional<Interface> exported;
  std::shared_ptr<UniqueFd> socket;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    object = state_->object;
    exported = state_->exported;
    socket = state_->socket;
  }
  if (!socket) {
    return;  // closed meanwhile: the caller hears of it from the closing
  }
  // The answer is tied to the socket in use now. A late one after a reconnect therefore does not
  // reach the new stream, where its id could mean nothing.
  auto writeAnswer = [self = shared_from_this(), socket](const Message& answer) {
    self->write(socket, answer);
  };
  if (!object || (exported && !exported->selectors.contains(message.selector))) {
    if (message.id != 0) {
      writeAnswer(
          Message{detail::kFailure,
                  message.id,
                  {},
                  {},
                  connectionError(kCoderReadCorrupt, "no exported object answers " + message.selector)});
    }
    return;
  }
  Reply reply;
  if (message.id != 0) {
    // Shared because a std::function must be copyable and ReplyOnce, with its atomic, is not. When
    // the last copy of reply goes away unused, the destructor sends the failure.
    auto once = std::make_shared<ReplyOnce>(shared_from_this(), writeAnswer, message.id);
    reply = [once](Arguments values) { (*once)(std::move(values)); };
  }
  // For a call with id 0 reply is empty, and invoking an empty std::function throws, so the object
  // has to test it first.
  object->invoke(message.selector, message.args, std::move(reply));
}

// Holds writeMutex from before the swap until held is found empty: a send that sees held empty
// meanwhile waits for the mutex and lands behind these frames. The state mutex is taken inside it,
// while resume nests the two the other way round, but only for accepted connections, which never
// hold frames.
void Connection::sendHeld() {
  std::lock_guard<std::mutex> writing(state_->writeMutex);
  for (;;) {
    std::vector<std::pair<std::string, ErrorHandler>> held;
    std::shared_ptr<UniqueFd> socket;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      held.swap(state_->held);
      socket = state_->socket;
      if (held.empty() || !socket) {
        return;  // a connection closed meanwhile failed what it held
      }
    }
    for (auto& [frame, onError] : held) {
      if (!detail::sendFrame(socket->get(), frame) && onError) {
        // Called directly because sendHeld already runs on the queue.
        onError(connectionError(kConnectionInterrupted, "the peer went away"));
      }
    }
  }
}

// Ends one particular socket. It first stops the loop watching it, then settles the state under
// the lock and leaves the handlers to the queue.
void Connection::lost(const std::shared_ptr<UniqueFd>& socket) {
  IoLoop::instance().remove(socket->get(), this);
  std::map<std::uint64_t, State::Pending> pending;
  std::vector<std::pair<std::string, ErrorHandler>> held;
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->socket != socket || state_->phase == State::Phase::invalid) {
      return;  // invalidated or reconnected meanwhile
    }
    state_->socket = nullptr;
    // A client that had its hello goes to phase lost, and its next send reconnects. An accepted
    // connection, or a client closed before the hello, becomes invalid for good.
    refused = !state_->client || !state_->helloSeen;
    state_->phase = refused ? State::Phase::invalid : State::Phase::lost;
    pending.swap(state_->pending);
    held.swap(state_->held);
  }
  queue_->async([self = shared_from_this(), pending = std::move(pending), held = std::move(held), refused] {
    // A client whose listener closed without a hello was refused; an accepted connection's peer
    // cannot come back, so it ends as invalid after failing what waits.
    const std::int64_t code = self->state_->client && refused ? kConnectionInvalid : kConnectionInterrupted;
    for (const auto& [id, call] : pending) {
      if (call.onError) {
        call.onError(connectionError(code, code == kConnectionInvalid
                                               ? "the peer refused the connection"
                                               : "the peer went away before it answered"));
      }
    }
    for (const auto& [frame, onError] : held) {
      if (onError) {
        onError(connectionError(code, "the peer refused the connection"));
      }
    }
    if (refused) {
      self->finishInvalidation();
      return;
    }
    Handler interruption;
    {
      std::lock_guard<std::mutex> lock(self->state_->mutex);
      // Copied, not moved: a client can reconnect and be interrupted again, and the handler must
      // still be there.
      interruption = self->state_->interruption;
    }
    if (interruption) {
      interruption();
    }
  });
}

}  // namespace kiv::platform::xpc
