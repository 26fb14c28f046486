#include "platform/xpc/ioloop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kiv::platform::xpc::detail {

struct IoLoop::Entries {
  struct Entry {
    std::shared_ptr<void> owner;
    std::function<void()> readable;
  };
  std::mutex mutex;  // guards byFd
  std::map<int, Entry> byFd;
};

IoLoop& IoLoop::instance() {
  // Never destroyed: sockets may be handed to the loop until the process ends.
  static IoLoop* loop = new IoLoop;
  return *loop;
}

IoLoop::IoLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), entries_(std::make_unique<Entries>()) {
  if (epoll_ < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create the xpc epoll set");
  }
  std::thread([this] { run(); }).detach();
}

void IoLoop::add(int fd, std::shared_ptr<void> owner, std::function<void()> readable) {
  std::lock_guard<std::mutex> lock(entries_->mutex);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.fd = fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot watch an xpc socket");
  }
  entries_->byFd[fd] = Entries::Entry{std::move(owner), std::move(readable)};
}

void IoLoop::remove(int fd, const void* owner) {
  Entries::Entry removed;  // released after the lock
  std::lock_guard<std::mutex> lock(entries_->mutex);
  const auto it = entries_->byFd.find(fd);
  if (it == entries_->byFd.end() || it->second.owner.get() != owner) {
    return;
  }
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  removed = std::move(it->second);
  entries_->byFd.erase(it);
}

void IoLoop::run() {
  ::pthread_setname_np(::pthread_self(), "kiv-xpc-io");
  epoll_event events[32];
  for (;;) {
    const int n = ::epoll_wait(epoll_, events, 32, -1);
    if (n < 0) {
      continue;  // EINTR; nothing else can fail on a valid set
    }
    for (int i = 0; i < n; ++i) {
      Entries::Entry entry;
      {
        std::lock_guard<std::mutex> lock(entries_->mutex);
        const auto it = entries_->byFd.find(events[i].data.fd);
        if (it == entries_->byFd.end()) {
          continue;  // removed since epoll reported it
        }
        entry = it->second;
      }
      // An event reported before its fd was removed and reused reaches the new entry: handlers
      // read without waiting, so a spurious call finds nothing.
      entry.readable();
    }
  }
}

}  // namespace kiv::platform::xpc::detail
