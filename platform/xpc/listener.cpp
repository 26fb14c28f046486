#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/foundation/uniquefd.h"
#include "platform/xpc/ioloop.h"
#include "platform/xpc/message.h"
#include "platform/xpc/xpc.h"

namespace kiv::platform::xpc {

struct Listener::State {
  std::mutex mutex;  // guards the fields below
  std::shared_ptr<UniqueFd> socket;
  Delegate delegate;
  bool resumed = false;
  std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::serial("kiv.xpc.listener");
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

std::shared_ptr<Listener> Listener::anonymous() {
  const std::string path = detail::endpointFolder() + "/" + randomName();
  const sockaddr_un address = unixAddress(path);  // throws for a path too long
  auto socket = std::make_shared<UniqueFd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket->get() < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make a listener socket");
  }
  if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot bind " + path);
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(socket->get(), 64) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), "cannot listen on " + path);
  }
  auto state = std::make_shared<State>();
  state->socket = std::move(socket);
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
        peer = requireSameUid(fd.get());
      } catch (const PeerRefusedError&) {
        continue;  // another user's connection never reaches the delegate
      }
      ConnectionPtr connection = Connection::accepted(std::move(fd), peer);
      state_->queue->async([self = shared_from_this(), connection] {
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
      });
    }
  });
}

void Listener::invalidate() {
  std::shared_ptr<UniqueFd> socket;
  Delegate delegate;  // released out of the lock
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    socket = std::exchange(state_->socket, nullptr);
    delegate = std::move(state_->delegate);
    state_->delegate = nullptr;
  }
  if (socket) {
    ::unlink(endpoint_.text().c_str());
    detail::IoLoop::instance().remove(socket->get(), this);
  }
}

}  // namespace kiv::platform::xpc
