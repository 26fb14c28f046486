/*
 * Decides whether the machine is online, from an override word or else from the kernel's routing
 * table, and reports changes of that answer. The monitor's thread uses netlink and inotify events
 * purely as wake-up calls: it discards their content, asks Reachability again and queues an update
 * if the answer differs from the last. PathMonitor and that thread share a State, whose wake
 * descriptor and flags let cancel() end the thread and silence updates still waiting on the queue.
 */
#include "platform/net/reachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/foundation/paths.h"

namespace kiv::platform::net {

namespace {

// Folder and name are kept apart because the monitor watches the folder, which also catches a file
// that is created, renamed into place or deleted.
constexpr const char* kOverrideFolder = "/etc/kiv";
constexpr const char* kOverrideName = "network";

}  // namespace

std::optional<bool> reachabilityOverride() {
  std::ifstream in(sysPath(kOverrideFolder) / kOverrideName);
  std::string word;
  // Extraction skips leading white space and stops at the next, so "  online  " reads as "online".
  // A missing or blank file has no word, and the comparison is case-sensitive.
  if (!(in >> word)) {
    return std::nullopt;
  }
  if (word == "online") {
    return true;
  }
  if (word == "offline") {
    return false;
  }
  return std::nullopt;
}

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One dump of the routing table: whether a default unicast route of the main table is in it.
bool hasDefaultRoute() {
  Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.get() < 0) {
    return false;
  }
  struct {
    nlmsghdr header;
    rtmsg message;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  // The dump flag asks for the whole table, and AF_UNSPEC below covers IPv4 and IPv6 in one
  // request.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.message.rtm_family = AF_UNSPEC;
  if (::send(sock.get(), &request, request.header.nlmsg_len, 0) < 0) {
    return false;
  }
  // The buffer is read through nlmsghdr pointers, hence the alignment.
  alignas(nlmsghdr) char buffer[16384];
  bool found = false;
  for (;;) {
    const ssize_t length = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (length < 0 && errno == EINTR) {
      continue;
    }
    if (length <= 0) {
      return found;
    }
    auto remaining = static_cast<unsigned int>(length);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      // The answer may span several reads, so it is this end marker, not the end of a buffer, that
      // finishes the dump.
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
        return found;
      }
      if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        continue;
      }
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
      // A destination prefix of length 0 matches every address, while a local network such as a
      // /24 has length 24 and is passed over. The type test leaves out default routes that reject
      // or drop traffic.
      if (route->rtm_dst_len == 0 && route->rtm_type == RTN_UNICAST && route->rtm_table == RT_TABLE_MAIN) {
        found = true;
      }
    }
  }
}

}  // namespace

std::shared_ptr<Reachability> Reachability::forInternetConnection() {
  return std::make_shared<Reachability>();
}

bool Reachability::isReachable() const {
  if (const auto word = reachabilityOverride()) {
    return *word;
  }
  return hasDefaultRoute();
}

// The thread holds its own reference to this, so it stays valid even if the PathMonitor is
// destroyed while the thread is finishing.
struct PathMonitor::State {
  std::mutex mutex;  // guards handler, queue, started and thread
  UpdateHandler handler;
  std::shared_ptr<dispatch::Queue> queue;
  bool started = false;
  std::thread thread;
  std::atomic<bool> cancelled{false};
  Fd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};

  void deliver(bool satisfied) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!handler || !queue) {
      return;
    }
    // The update carries copies of the handler and the flag, so it needs nothing from State when
    // it runs. The flag is tested on the queue, just before the call.
    queue->async([handler = handler, satisfied, alive = alive()] {
      if (alive->load()) {
        handler(satisfied);
      }
    });
  }

  // Shared with the queued updates, so that cancel() stops those that have not run yet.
  std::shared_ptr<std::atomic<bool>> alive() {
    if (!aliveFlag) {
      aliveFlag = std::make_shared<std::atomic<bool>>(true);
    }
    return aliveFlag;
  }
  std::shared_ptr<std::atomic<bool>> aliveFlag;

  // `last` starts as the state that start() already delivered, so the first wake-up doesn't report
  // it twice.
  void run(int netlinkFd, int inotifyFd, bool last) {
    ::pthread_setname_np(::pthread_self(), "kp.net.monitor");
    const Reachability reachability;
    while (!cancelled.load()) {
      pollfd fds[3] = {{wake.get(), POLLIN, 0}, {netlinkFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
      // Without an inotify descriptor just the first two entries are polled, and the third keeps
      // its zero revents.
      if (::poll(fds, inotifyFd >= 0 ? 3 : 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (cancelled.load()) {
        return;
      }
      char buffer[8192];
      for (int i = 1; i < 3; ++i) {
        if (fds[i].fd >= 0 && fds[i].revents != 0) {
          // Both descriptors are non-blocking, so this reads until they are empty. Data left
          // behind would make the next poll() return at once, again and again.
          while (::read(fds[i].fd, buffer, sizeof buffer) > 0) {
          }
        }
      }
      const bool now = reachability.isReachable();
      // Events are merged: a route that disappears and returns before this check produces no
      // update.
      if (now != last) {
        last = now;
        deliver(now);
      }
    }
  }
};

PathMonitor::PathMonitor() : state_(std::make_shared<State>()) {}

PathMonitor::~PathMonitor() {
  cancel();
}

void PathMonitor::onUpdate(UpdateHandler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->handler = std::move(handler);
}

bool PathMonitor::start(std::shared_ptr<dispatch::Queue> queue) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->started) {
      return true;
    }
    state_->started = true;
    state_->queue = std::move(queue);
    state_->alive();
  }
  // The sockets live as long as the thread that reads them.
  auto netlink =
      std::make_shared<Fd>(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  auto inotify = std::make_shared<Fd>(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // Netlink and the wake descriptor are required; inotify isn't, and without it changes to the
  // override file wake nothing.
  bool watching = netlink->get() >= 0 && state_->wake.get() >= 0;
  if (watching) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    watching = ::bind(netlink->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  if (inotify->get() >= 0) {
    ::inotify_add_watch(inotify->get(), sysPath(kOverrideFolder).c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE);
  }
  // Read after the subscriptions are in place, so that a change from here on leaves an event
  // waiting for the thread.
  const bool initial = Reachability().isReachable();
  state_->deliver(initial);
  if (!watching) {
    return false;
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->thread = std::thread(
      [state = state_, netlink, inotify, initial] { state->run(netlink->get(), inotify->get(), initial); });
  return true;
}

void PathMonitor::cancel() {
  // The thread is moved out under the lock but joined after it is released, because deliver()
  // needs the same mutex. A second cancel() finds no thread and returns.
  std::thread stopping;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Set before the wake-up is written, so the woken thread sees it and leaves its loop.
    state_->cancelled.store(true);
    if (state_->aliveFlag) {
      state_->aliveFlag->store(false);
    }
    stopping = std::move(state_->thread);
  }
  if (!stopping.joinable()) {
    return;
  }
  const std::uint64_t one = 1;
  if (::write(state_->wake.get(), &one, sizeof one) < 0) {
    // The counter is full, which already wakes the thread.
  }
  // A thread can't join itself; detached, it still owns its State and descriptors until run()
  // returns.
  if (stopping.get_id() == std::this_thread::get_id()) {
    stopping.detach();
  } else {
    stopping.join();
  }
}

}  // namespace kiv::platform::net
