#include "platform/distnotify/distnotify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/dispatch/runloop.h"
#include "platform/distnotify/message.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/socket.h"
#include "platform/foundation/uniquefd.h"

namespace fs = std::filesystem;

namespace kiv::platform::distnotify {

namespace {

// Connections that have not delivered a whole message by then are dropped.
constexpr auto kReadDeadline = std::chrono::seconds(2);
// Connections read at once, of one user and of all; more wait in the listen backlog. One user's
// connections never take the room of another's: a connection is read as it is accepted, so only
// connections still waiting for their message count, and a user at its own limit has a new
// connection dropped. A full table makes room by dropping the oldest connection of the user that
// holds the most, when that user holds more than the newcomer's.
constexpr std::size_t kMaxOpenConnectionsPerUser = 8;
constexpr std::size_t kMaxOpenConnections = 64;
// A full backlog is tried again this many times, a moment apart, before a post to it is given up.
constexpr int kConnectAttempts = 5;
constexpr auto kConnectRetryDelay = std::chrono::milliseconds(20);
// How long a post waits on one observer that does not read.
constexpr int kWriteTimeoutSeconds = 1;

std::system_error systemError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

void setTimeout(int fd, int option, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes one frame to the observer socket at `path`; removes the socket when nobody listens on
// it any more. A socket of another user than `expectedUid`'s name says is left alone.
void deliver(const fs::path& path, uid_t expectedUid, const std::string& frame) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    return;
  }
  sockaddr_un address{};
  try {
    address = unixAddress(path.string());
  } catch (const std::exception&) {
    return;
  }
  int connected = -1;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (connected == 0 || errno != EAGAIN) {
      break;
    }
    // The observer is swamped, perhaps by another user's connections that it is dropping.
    std::this_thread::sleep_for(kConnectRetryDelay);
  }
  if (connected != 0) {
    if (errno == ECONNREFUSED) {
      // The observer's process is gone: the sticky folder lets only its owner (or root) remove it.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
          (st.st_uid == ::geteuid() || ::geteuid() == 0)) {
        ::unlink(path.c_str());
      }
    }
    return;  // EAGAIN: a full backlog, the observer is swamped; EACCES: another user's socket
  }
  try {
    if (peerCredentials(fd.get()).uid != expectedUid) {
      return;  // a socket that does not belong to whom its name says
    }
  } catch (const std::system_error&) {
    return;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  setTimeout(fd.get(), SO_SNDTIMEO, kWriteTimeoutSeconds);
  writeAll(fd.get(), frame);
}

void postToFolder(const fs::path& folder, const std::string& frame, unsigned options) {
  const uid_t self = ::geteuid();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string fileName = it->path().filename().string();
    const auto owner = wire::socketOwner(fileName);
    if (!owner || (*owner != self && !(options & kPostToAllSessions))) {
      continue;
    }
    // Only a socket file its owner made: never a link another user left to point a post elsewhere
    // (the sticky folder keeps anyone but the owner from swapping the file afterwards).
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != *owner) {
      continue;
    }
    deliver(it->path(), *owner, frame);
  }
}

}  // namespace

struct Center::State {
  struct Registration {
    std::string name;
    dispatch::Queue* queue;
    Observer observer;
    bool fromOtherUsers;
  };
  // A poster's connection, from its acceptance until its message is delivered. A message read
  // whole waits here (its socket closed) until the earlier connections of the same process are
  // done: a poster writes its posts one connection after the other, and the kernel hands them
  // over in that order, but the later may be complete before the earlier is read.
  struct Connection {
    UniqueFd fd;
    std::string buffer;
    PeerCredentials peer;
    std::optional<wire::Message> message;  // read whole, waiting for its turn
    dispatch::RunLoop::SourceId reader = 0;
    dispatch::RunLoop::SourceId deadline = 0;
  };

  fs::path folder;
  std::shared_ptr<dispatch::Queue> postQueue;

  mutable std::mutex mutex;  // guards the fields below up to the loop's own
  std::map<Token, std::shared_ptr<const Registration>> observers;
  Token nextToken = 1;
  UniqueFd listener;
  std::optional<fs::path> socketPath;
  // The socket takes other users' connections (some observer wants their posts).
  bool openToOtherUsers = false;
  std::shared_ptr<dispatch::RunLoop> loop;
  std::thread thread;

  // Touched on the loop's thread only. Keyed by the order of acceptance.
  std::map<std::uint64_t, Connection> connections;
  std::map<uid_t, std::size_t> connectionsOfUser;
  std::uint64_t accepted = 0;

  void openSocket();
  void acceptOne();
  // Whether a connection of `uid` may be read now; may drop another user's to make room.
  bool makeRoomFor(uid_t uid);
  // Reads what has arrived on every connection still waiting for its message. The loop serves
  // one ready source at a time, the listener first: under a stream of posts a connection's own
  // reader may wait long after its message is there.
  void readWaiting();
  void readFrom(std::uint64_t id);
  // Drops a connection that will not deliver, and delivers what was waiting behind it.
  void discard(std::uint64_t id);
  void drop(std::uint64_t id);
  // Delivers, in order of acceptance, the messages of `peer`'s process that no earlier
  // connection of that process holds back. `peer` is a copy: the connection it came from goes.
  void deliverInOrder(PeerCredentials peer);
  void dispatchMessage(const wire::Message& message, const PeerCredentials& peer);
};

void Center::State::openSocket() {
  std::random_device random;
  const std::uint64_t r = (std::uint64_t{random()} << 32) | random();
  const fs::path path = folder / wire::socketName(::geteuid(), ::getpid(), r);
  // Bound under a name posters skip and renamed into place once it listens: a poster that met the
  // socket between bind and listen would take it for a dead observer's and remove it.
  const fs::path binding = folder / ("." + path.filename().string());
  const sockaddr_un address = unixAddress(binding.string());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    throw systemError("cannot make a notification socket");
  }
  // Owner-only from the start: the socket never exists with wider rights.
  const mode_t oldMask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindErrno = errno;
  ::umask(oldMask);
  if (bound != 0) {
    errno = bindErrno;
    throw systemError("cannot bind the notification socket " + path.string());
  }
  if (::listen(fd.get(), 64) != 0) {
    const auto error = systemError("cannot listen on the notification socket " + path.string());
    ::unlink(binding.c_str());
    throw error;
  }
  if (::rename(binding.c_str(), path.c_str()) != 0) {
    const auto error = systemError("cannot place the notification socket " + path.string());
    ::unlink(binding.c_str());
    throw error;
  }
  listener = std::move(fd);
  socketPath = path;

  std::promise<std::shared_ptr<dispatch::RunLoop>> made;
  auto ready = made.get_future();
  thread = std::thread([&made] {
    auto current = dispatch::RunLoop::current();
    made.set_value(current);
    current->run();
  });
  loop = ready.get();
  const int listenFd = listener.get();
  loop->addReader(listenFd, [this] { acceptOne(); });
}

void Center::State::acceptOne() {
  UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (fd.get() < 0) {
    return;
  }
  PeerCredentials peer;
  try {
    peer = peerCredentials(fd.get());
  } catch (const std::system_error&) {
    return;
  }
  // Our own user's posts, and root's, which may reach every user; others' only when asked for.
  if (peer.uid != ::geteuid() && peer.uid != 0) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!openToOtherUsers) {
      return;
    }
  }
  readWaiting();
  if (!makeRoomFor(peer.uid)) {
    return;
  }
  const int raw = fd.get();
  const std::uint64_t id = ++accepted;
  Connection& connection = connections[id];
  connection.fd = std::move(fd);
  connection.peer = peer;
  ++connectionsOfUser[peer.uid];
  connection.reader = loop->addReader(raw, [this, id] { readFrom(id); });
  connection.deadline = loop->addTimer(kReadDeadline, false, [this, id] {
    if (auto it = connections.find(id); it != connections.end()) {
      it->second.deadline = 0;  // a one-shot timer is gone once it has fired
      readFrom(id);             // its message may be there, its reader not served yet
      if (auto still = connections.find(id); still != connections.end() && !still->second.message) {
        discard(id);
      }
    }
  });
  // A poster writes its message as soon as it connects: read what is there at once, so that a
  // burst of one user's posts is delivered as it is accepted and never fills that user's room.
  readFrom(id);
}

void Center::State::readWaiting() {
  std::vector<std::uint64_t> waiting;
  for (const auto& [id, connection] : connections) {
    if (!connection.message) {
      waiting.push_back(id);
    }
  }
  for (const std::uint64_t id : waiting) {
    readFrom(id);
  }
}

bool Center::State::makeRoomFor(uid_t uid) {
  const std::size_t mine = connectionsOfUser.count(uid) ? connectionsOfUser.at(uid) : 0;
  if (mine >= kMaxOpenConnectionsPerUser) {
    return false;
  }
  if (connections.size() < kMaxOpenConnections) {
    return true;
  }
  const auto busiest = std::max_element(connectionsOfUser.begin(), connectionsOfUser.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
  if (busiest == connectionsOfUser.end() || busiest->second <= mine + 1) {
    return false;
  }
  for (const auto& [id, connection] : connections) {
    if (connection.peer.uid == busiest->first) {
      discard(id);  // the oldest of that user's
      break;
    }
  }
  return true;
}

void Center::State::readFrom(std::uint64_t id) {
  auto it = connections.find(id);
  if (it == connections.end() || it->second.message) {
    return;
  }
  Connection& connection = it->second;
  const int fd = connection.fd.get();
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;  // more later
    }
    if (n <= 0) {
      discard(id);  // closed before a whole frame, or failed
      return;
    }
    connection.buffer.append(chunk, static_cast<std::size_t>(n));
    if (connection.buffer.size() < 4) {
      continue;
    }
    const std::uint32_t length = wire::frameLength(connection.buffer);
    if (length > kMaxMessageBytes || connection.buffer.size() > 4 + std::size_t{length}) {
      discard(id);  // too long, or more than one frame: not a poster of ours
      return;
    }
    if (connection.buffer.size() == 4 + std::size_t{length}) {
      auto message = wire::decodeBody(std::string_view(connection.buffer).substr(4));
      if (!message) {
        discard(id);
        return;
      }
      connection.message = std::move(message);
      connection.buffer = std::string();
      loop->removeSource(connection.reader);
      connection.reader = 0;
      if (connection.deadline) {
        loop->removeSource(connection.deadline);
        connection.deadline = 0;
      }
      connection.fd.reset();
      deliverInOrder(connection.peer);
      return;
    }
  }
}

void Center::State::discard(std::uint64_t id) {
  auto it = connections.find(id);
  if (it == connections.end()) {
    return;
  }
  const PeerCredentials peer = it->second.peer;
  drop(id);
  deliverInOrder(peer);
}

void Center::State::drop(std::uint64_t id) {
  auto it = connections.find(id);
  if (it == connections.end()) {
    return;
  }
  if (it->second.reader) {
    loop->removeSource(it->second.reader);
  }
  if (it->second.deadline) {
    loop->removeSource(it->second.deadline);
  }
  if (auto user = connectionsOfUser.find(it->second.peer.uid);
      user != connectionsOfUser.end() && --user->second == 0) {
    connectionsOfUser.erase(user);
  }
  connections.erase(it);
}

void Center::State::deliverInOrder(PeerCredentials peer) {
  for (;;) {
    // The map runs in order of acceptance: the first of the process's decides.
    auto first = std::find_if(connections.begin(), connections.end(), [&](const auto& entry) {
      return entry.second.peer.uid == peer.uid && entry.second.peer.pid == peer.pid;
    });
    if (first == connections.end() || !first->second.message) {
      return;
    }
    const wire::Message message = std::move(*first->second.message);
    drop(first->first);
    dispatchMessage(message, peer);
  }
}

void Center::State::dispatchMessage(const wire::Message& message, const PeerCredentials& peer) {
  std::vector<std::shared_ptr<const Registration>> matching;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [token, registration] : observers) {
      if (registration->name == message.name &&
          (registration->fromOtherUsers || peer.uid == ::geteuid() || peer.uid == 0)) {
        matching.push_back(registration);
      }
    }
  }
  auto notification =
      std::make_shared<const Notification>(Notification{message.name, message.userInfo, peer.uid, peer.pid});
  for (const auto& registration : matching) {
    if (registration->queue) {
      registration->queue->async([registration, notification] { registration->observer(*notification); });
    } else {
      registration->observer(*notification);
    }
  }
}

Center& Center::defaultCenter() {
  // Never destroyed: observers may be called until the process exits.
  static Center* center = new Center(defaultFolder());
  return *center;
}

fs::path Center::defaultFolder() {
  const fs::path folder = sysPath("/var/run/kiv-distnotify");
  std::error_code ec;
  if (fs::create_directories(folder, ec)) {
    ::chmod(folder.c_str(), 01777);
  }
  return folder;
}

Center::Center(fs::path folder) : state_(std::make_shared<State>()) {
  state_->folder = std::move(folder);
  state_->postQueue = dispatch::Queue::serial("com.kiv.distnotify.post");
}

Center::~Center() {
  std::shared_ptr<dispatch::RunLoop> loop;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    loop = state_->loop;
  }
  if (loop) {
    loop->stop();
    state_->thread.join();
    state_->connections.clear();
    ::unlink(state_->socketPath->c_str());
  }
}

Center::Token Center::addObserver(std::string name, dispatch::Queue* queue, Observer observer,
                                  bool fromOtherUsers) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->listener.get() < 0) {
    state_->openSocket();
  }
  if (fromOtherUsers && !state_->openToOtherUsers) {
    // The socket is ours in a sticky folder: nobody else can have replaced it since it was bound.
    if (::chmod(state_->socketPath->c_str(), 0666) != 0) {
      throw systemError("cannot open the notification socket to other users");
    }
    state_->openToOtherUsers = true;
  }
  const Token token = state_->nextToken++;
  state_->observers.emplace(token, std::make_shared<const State::Registration>(State::Registration{
                                       std::move(name), queue, std::move(observer), fromOtherUsers}));
  return token;
}

void Center::removeObserver(Token token) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->observers.erase(token);
}

void Center::post(const std::string& name, std::optional<Dict> userInfo, unsigned options) {
  std::string frame = wire::encodeFrame(wire::Message{name, std::move(userInfo)});
  state_->postQueue->async(
      [folder = state_->folder, frame = std::move(frame), options] { postToFolder(folder, frame, options); });
}

void Center::flush() {
  state_->postQueue->sync([] {});
}

std::optional<fs::path> Center::socketPath() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->socketPath;
}

}  // namespace kiv::platform::distnotify
