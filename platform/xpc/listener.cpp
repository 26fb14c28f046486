#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "platform/foundation/uniquefd.h"
#include "platform/xpc/ioloop.h"
#include "platform/xpc/message.h"
#include "platform/xpc/xpc.h"

namespace kiv::platform::xpc {

struct Listener::State {
  // A privileged service's connections of one user: judged on a queue of their own, one at a time.
  struct UserQueue {
    std::shared_ptr<dispatch::Queue> queue;
    std::size_t waiting = 0;  // accepted, not judged yet
  };

  std::mutex mutex;  // guards the fields below
  std::shared_ptr<UniqueFd> socket;
  Delegate delegate;
  RefusalHandler refusalHandler;
  bool resumed = false;
  // A privileged service's listener lets every user's connections reach the delegate.
  bool anyUser = false;
  std::map<uid_t, UserQueue> users;
  std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::serial("kiv.xpc.listener");

  // The delegate's decision on the connection, on the queue it was given to.
  static void judge(const std::shared_ptr<Listener>& self, const ConnectionPtr& connection) {
    Delegate delegate;
    {
      std::lock_guard<std::mutex> lock(self->state_->mutex);
      if (self->state_->socket) {
        delegate = self->state_->delegate;
      }
    }
    if (delegate && delegate(connection)) {
      connection->resume();
    } else {
      connection->invalidate();
    }
  }
};

namespace {

// 128 random bits as hex: the part of an endpoint's name no one can guess.
std::string randomName() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot draw an endpoint name");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "anon.";
  for (unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 0xf];
  }
  return name;
}

}  // namespace

namespace {

// A listening socket bound at `path` with the permission bits `mode`. With `namedWriters` every
// byte that reaches its connections carries its writer's credentials (accepted sockets take the
// option from the listener; bytes written before the accept carry them anyway).
std::shared_ptr<UniqueFd> listenAt(const std::string& path, mode_t mode, bool namedWriters) {
  const sockaddr_un address = unixAddress(path);  // throws for a path too long
  auto socket = std::make_shared<UniqueFd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket->get() < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make a listener socket");
  }
  const int on = 1;
  if (namedWriters && ::setsockopt(socket->get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot have the writers of " + path + " named");
  }
  if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot bind " + path);
  }
  if (::chmod(path.c_str(), mode) != 0 || ::listen(socket->get(), 64) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), "cannot listen on " + path);
  }
  return socket;
}

}  // namespace

std::shared_ptr<Listener> Listener::anonymous() {
  const std::string path = detail::endpointFolder() + "/" + randomName();
  auto state = std::make_shared<State>();
  state->socket = listenAt(path, 0600, false);
  return std::shared_ptr<Listener>(new Listener(std::move(state), Endpoint(path)));
}

std::shared_ptr<Listener> Listener::machService(const std::string& name) {
  const std::string path = detail::privilegedServicePath(name);
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot make the folder " + folder.string());
  }
  if (!detail::isRootOnlyFolder(folder.string())) {
    throw std::system_error(EPERM, std::generic_category(), folder.string() + " is not root's alone");
  }
  // What a listener of an earlier run left; only root could have put anything here.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || ::unlink(path.c_str()) != 0) {
      throw std::system_error(EEXIST, std::generic_category(), "cannot replace " + path);
    }
  }
  auto state = std::make_shared<State>();
  state->anyUser = true;
  state->socket = listenAt(path, 0666, true);
  return std::shared_ptr<Listener>(new Listener(std::move(state), Endpoint(path)));
}

Listener::Listener(std::shared_ptr<State> state, Endpoint endpoint)
    : state_(std::move(state)), endpoint_(std::move(endpoint)) {}

Listener::~Listener() {
  // Reached once the loop let go, after invalidate(), or for a listener never resumed.
  if (state_->socket) {
    ::unlink(endpoint_.text().c_str());
  }
}

void Listener::setDelegate(Delegate delegate) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->delegate = std::move(delegate);
}

void Listener::resume() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->resumed || !state_->socket) {
    return;
  }
  state_->resumed = true;
  const std::shared_ptr<UniqueFd> socket = state_->socket;
  detail::IoLoop::instance().add(socket->get(), shared_from_this(), [this, socket] {
    for (;;) {
      UniqueFd fd(::accept4(socket->get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd.get() < 0) {
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        return;  // EAGAIN: all taken; anything else: tried again at the next wake-up
      }
      PeerInfo peer;
      try {
        if (!state_->anyUser) {
          requireSameUid(fd.get());  // another user's connection never reaches the delegate
        }
        peer = peerInfo(fd.get());
      } catch (const std::exception&) {
        continue;  // a peer refused, or one the kernel cannot name
      }
      const PeerInfo who = peer;
      ConnectionPtr connection = Connection::accepted(std::move(fd), std::move(peer), state_->anyUser);
      if (!state_->anyUser) {
        state_->queue->async([self = shared_from_this(), connection] { State::judge(self, connection); });
        continue;
      }
      // Every user's connections wait on that user's queue: a flood of one user's callers, each
      // costly to check, holds up no other user's.
      std::shared_ptr<dispatch::Queue> queue;
      RefusalHandler refused;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        State::UserQueue& user = state_->users[who.uid];
        if (user.waiting >= kMaxWaitingPerUser) {
          refused = state_->refusalHandler;
        } else {
          if (!user.queue) {
            user.queue = dispatch::Queue::serial("kiv.xpc.listener.uid" + std::to_string(who.uid));
          }
          ++user.waiting;
          queue = user.queue;
        }
      }
      if (!queue) {
        connection->invalidate();
        if (refused) {
          refused(who, std::to_string(kMaxWaitingPerUser) + " connections of uid " + std::to_string(who.uid) +
                           " wait for their check already");
        }
        continue;
      }
      queue->async([self = shared_from_this(), connection, uid = who.uid] {
        State::judge(self, connection);
        std::lock_guard<std::mutex> lock(self->state_->mutex);
        const auto user = self->state_->users.find(uid);
        if (user != self->state_->users.end() && --user->second.waiting == 0) {
          self->state_->users.erase(user);
        }
      });
    }
  });
}

void Listener::setRefusalHandler(RefusalHandler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->refusalHandler = std::move(handler);
}

void Listener::invalidate() {
  std::shared_ptr<UniqueFd> socket;
  Delegate delegate;  // released out of the lock
  RefusalHandler refusalHandler;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    socket = std::exchange(state_->socket, nullptr);
    delegate = std::move(state_->delegate);
    state_->delegate = nullptr;
    refusalHandler = std::move(state_->refusalHandler);
    state_->refusalHandler = nullptr;
  }
  if (socket) {
    ::unlink(endpoint_.text().c_str());
    detail::IoLoop::instance().remove(socket->get(), this);
  }
}

}  // namespace kiv::platform::xpc
