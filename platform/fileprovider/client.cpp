#include "platform/fileprovider/client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/socket.h"

namespace kiv::platform::fileprovider::client {

namespace {

using Clock = std::chrono::steady_clock;

// A listener whose queue is full refuses at once; it is tried again this often, this many times.
constexpr auto kConnectRetryInterval = std::chrono::milliseconds(10);
constexpr int kConnectAttempts = 500;
// Idle completion threads beyond the first end after this long.
constexpr auto kIdleThreadLifetime = std::chrono::seconds(10);

Error invalid(const std::string& why) {
  return wire::makeError(kCocoaErrorDomain, code::kConnectionInvalid,
                         "The connection to the File Provider daemon is invalid: " + why);
}

Error interrupted(const std::string& why) {
  return wire::makeError(kCocoaErrorDomain, code::kConnectionInterrupted,
                         "The connection to the File Provider daemon was interrupted: " + why);
}

Reply replyFrom(const wire::Json& message) {
  Reply reply;
  if (!message.is_object()) {
    reply.error = interrupted("the answer is not a message");
  } else if (auto e = message.find("error"); e != message.end() && e->is_object()) {
    reply.error = wire::errorFromJson(*e);
  } else if (auto r = message.find("result"); r != message.end()) {
    reply.result = *r;
  }
  return reply;
}

// The operation of a request, for the account of completions dropped at the end.
std::string operationOf(const wire::Json& request) {
  const auto op = request.find("op");
  return op != request.end() && op->is_string() ? op->get<std::string>() : std::string("?");
}

// Runs completions. FIFO hand-out; each task on whichever pool thread is free, so tasks may run
// concurrently. A task posted while every thread is busy gets a new thread. Once stopped, the
// pool runs nothing more: queued and later tasks are kept unrun (their captures are never
// destroyed, so no caller's object is torn down on a thread of ours while the process exits).
class CompletionPool {
 public:
  static CompletionPool& instance() {
    static CompletionPool* pool = new CompletionPool;  // never destroyed: its threads outlive main
    return *pool;
  }

  void post(std::string operation, std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
      dropped_.push_back(std::move(task));
      return;
    }
    reapEnded();
    tasks_.push_back(Task{std::move(operation), std::move(task)});
    if (tasks_.size() > idle_) {
      const auto worker = workers_.emplace(workers_.end());
      worker->thread = std::thread([this, worker] { work(worker); });
    } else {
      wake_.notify_one();
    }
  }

  // Stops the pool and returns the operations of the tasks it will never run; idle threads end.
  std::vector<std::string> close() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> operations;
    if (stopped_) {
      return operations;
    }
    stopped_ = true;
    for (Task& task : tasks_) {
      operations.push_back(std::move(task.operation));
      dropped_.push_back(std::move(task.run));
    }
    tasks_.clear();
    wake_.notify_all();
    return operations;
  }

  // After close(): waits until every thread has ended, its running task done. A thread of the
  // pool that calls this (a completion ending the process) is left to end by itself.
  void join() {
    std::list<Worker> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers.swap(workers_);
    }
    for (Worker& worker : workers) {
      if (worker.thread.get_id() == std::this_thread::get_id()) {
        worker.thread.detach();
      } else if (worker.thread.joinable()) {
        worker.thread.join();
      }
    }
  }

 private:
  struct Task {
    std::string operation;
    std::function<void()> run;
  };
  struct Worker {
    std::thread thread;
    bool ended = false;  // its loop is over; only the join is left
  };

  CompletionPool() {
    // The end of the process stops the pool before the static objects made before it (logging,
    // say) are destroyed, in case the program has not stopped it itself; a forked child leaves
    // its parent's pool alone.
    static const pid_t owner = ::getpid();
    std::atexit([] {
      if (::getpid() == owner) {
        stopCompletions();
      }
    });
  }

  void work(std::list<Worker>::iterator self) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      const bool got =
          wake_.wait_for(lock, kIdleThreadLifetime, [this] { return stopped_ || !tasks_.empty(); });
      --idle_;
      if (stopped_) {
        self->ended = true;
        return;
      }
      if (!got) {
        if (workers_.size() - ended() > 1) {
          self->ended = true;
          return;
        }
        continue;
      }
      std::function<void()> task = std::move(tasks_.front().run);
      tasks_.pop_front();
      lock.unlock();
      run(task);
      task = nullptr;  // its captures go before the pool may count the thread as done
      lock.lock();
    }
  }

  // The mutex is held.
  std::size_t ended() const {
    std::size_t n = 0;
    for (const Worker& worker : workers_) {
      n += worker.ended ? 1 : 0;
    }
    return n;
  }

  // Joins the threads that ended for idleness. The mutex is held; such a thread no longer
  // needs it.
  void reapEnded() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->ended) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  static void run(const std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kp_fileprovider: a completion handler threw: %s\n", e.what());
      std::abort();
    } catch (...) {
      std::fprintf(stderr, "kp_fileprovider: a completion handler threw a non-standard exception\n");
      std::abort();
    }
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::list<Worker> workers_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
  std::vector<std::function<void()>> dropped_;  // never run, never destroyed
};

// The operations of the calls sent and not yet answered, so that the end can say which answers
// it will not wait for.
class InFlight {
 public:
  static InFlight& instance() {
    static InFlight* calls = new InFlight;  // never destroyed, like the pool
    return *calls;
  }

  std::mutex mutex;  // guards operations
  std::multiset<std::string> operations;
};

struct PendingCall {
  std::string operation;
  std::string path;   // the daemon's socket, as the caller's environment names it
  std::string frame;  // what to send
  std::function<void(Reply)> done;
  int fd = -1;
  std::size_t written = 0;
  std::string received;
  int attempts = 0;
  Clock::time_point retryAt{};
};

// The one thread that connects, writes and reads every asynchronous call.
class IoLoop {
 public:
  static IoLoop& instance() {
    static IoLoop* loop = new IoLoop;  // never destroyed: its thread outlives main
    return *loop;
  }

  void submit(std::unique_ptr<PendingCall> call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      incoming_.push_back(std::move(call));
    }
    const std::uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  IoLoop() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
      std::fprintf(stderr, "kp_fileprovider: cannot make an eventfd: %s\n", std::strerror(errno));
      std::abort();
    }
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::list<std::unique_ptr<PendingCall>> calls;
    std::vector<pollfd> fds;
    std::vector<PendingCall*> polled;
    for (;;) {
      std::vector<std::unique_ptr<PendingCall>> fresh;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        fresh.swap(incoming_);
      }
      for (auto& call : fresh) {
        calls.push_back(std::move(call));
      }

      const auto now = Clock::now();
      int timeoutMs = -1;
      fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
      polled.assign(1, nullptr);
      for (auto it = calls.begin(); it != calls.end();) {
        PendingCall& call = **it;
        if (call.fd < 0 && call.retryAt <= now && !connect(call)) {
          it = calls.erase(it);
          continue;
        }
        if (call.fd < 0) {
          const auto wait = std::chrono::ceil<std::chrono::milliseconds>(call.retryAt - now).count();
          timeoutMs = timeoutMs < 0 ? static_cast<int>(wait) : std::min(timeoutMs, static_cast<int>(wait));
        } else {
          const short events = call.written < call.frame.size() ? POLLOUT : POLLIN;
          fds.push_back(pollfd{call.fd, events, 0});
          polled.push_back(&call);
        }
        ++it;
      }

      if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
        std::fprintf(stderr, "kp_fileprovider: poll failed: %s\n", std::strerror(errno));
        std::abort();
      }
      if (fds[0].revents != 0) {
        std::uint64_t count;
        while (::read(wakeFd_, &count, sizeof count) > 0) {
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) {
          step(*polled[i]);
        }
      }
      calls.remove_if([](const std::unique_ptr<PendingCall>& call) { return !call->done; });
    }
  }

  // False when the call is over (its completion posted).
  bool connect(PendingCall& call) {
    const std::string& path = call.path;
    try {
      checkSocketPath(path);
    } catch (const std::exception& e) {
      finish(call, Reply{nullptr, invalid(e.what())});
      return false;
    }
    call.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (call.fd < 0) {
      finish(call, Reply{nullptr, invalid(std::strerror(errno))});
      return false;
    }
    const sockaddr_un address = unixAddress(path);
    if (::connect(call.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(call.fd);
      call.fd = -1;
      if (error == EAGAIN && ++call.attempts < kConnectAttempts) {
        call.retryAt = Clock::now() + kConnectRetryInterval;
        return true;
      }
      finish(call, Reply{nullptr, invalid("no daemon at " + path + ": " + std::strerror(error))});
      return false;
    }
    try {
      requireSameUid(call.fd);
    } catch (const std::exception& e) {
      finish(call, Reply{nullptr, invalid(e.what())});
      return false;
    }
    return true;
  }

  void step(PendingCall& call) {
    if (call.written < call.frame.size()) {
      const ssize_t n = ::send(call.fd, call.frame.data() + call.written, call.frame.size() - call.written,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
      }
      if (n <= 0) {
        finish(call, Reply{nullptr, interrupted(std::strerror(errno))});
        return;
      }
      call.written += static_cast<std::size_t>(n);
      return;
    }
    char buffer[16384];
    const ssize_t n = ::recv(call.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;
    }
    if (n <= 0) {
      finish(call, Reply{nullptr, interrupted(n == 0 ? "the daemon closed the connection before it answered"
                                                     : std::strerror(errno))});
      return;
    }
    call.received.append(buffer, static_cast<std::size_t>(n));
    if (call.received.size() < 4) {
      return;
    }
    const auto* header = reinterpret_cast<const unsigned char*>(call.received.data());
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length > wire::kMaxFrameBytes) {
      finish(call, Reply{nullptr, interrupted("the answer exceeds the size limit")});
      return;
    }
    if (call.received.size() < 4 + std::size_t{length}) {
      return;
    }
    const auto message = wire::parseMessage(std::string_view(call.received).substr(4, length));
    finish(call, message ? replyFrom(*message) : Reply{nullptr, interrupted("the answer is not JSON")});
  }

  static void finish(PendingCall& call, Reply reply) {
    if (call.fd >= 0) {
      ::close(call.fd);
      call.fd = -1;
    }
    // Handed over under the calls' mutex: stopCompletions() sees the call either in flight or
    // queued, never in neither.
    InFlight& inFlight = InFlight::instance();
    std::lock_guard<std::mutex> lock(inFlight.mutex);
    if (const auto it = inFlight.operations.find(call.operation); it != inFlight.operations.end()) {
      inFlight.operations.erase(it);
    }
    CompletionPool::instance().post(
        call.operation,
        [done = std::move(call.done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
    call.done = nullptr;
  }

  int wakeFd_ = -1;
  std::mutex mutex_;  // guards incoming_
  std::vector<std::unique_ptr<PendingCall>> incoming_;
};

}  // namespace

void callAsync(wire::Json request, std::function<void(Reply)> done) {
  auto call = std::make_unique<PendingCall>();
  call->operation = operationOf(request);
  call->path = wire::socketPath().string();
  call->done = std::move(done);
  try {
    call->frame = wire::encodeFrame(request);
  } catch (const std::exception& e) {
    CompletionPool::instance().post(
        call->operation, [done = std::move(call->done), why = std::string(e.what())] {
          done(Reply{nullptr, wire::makeError(kCocoaErrorDomain, code::kConnectionInvalid, why)});
        });
    return;
  }
  {
    InFlight& inFlight = InFlight::instance();
    std::lock_guard<std::mutex> lock(inFlight.mutex);
    inFlight.operations.insert(call->operation);
  }
  IoLoop::instance().submit(std::move(call));
}

std::vector<std::string> stopCompletions() {
  CompletionPool& pool = CompletionPool::instance();
  std::vector<std::string> dropped;
  {
    // Under the calls' mutex, so that a call answered meanwhile is counted once: either still in
    // flight here or among the pool's queued tasks.
    InFlight& inFlight = InFlight::instance();
    std::lock_guard<std::mutex> lock(inFlight.mutex);
    dropped = pool.close();
    dropped.insert(dropped.end(), inFlight.operations.begin(), inFlight.operations.end());
  }
  pool.join();
  return dropped;
}

Reply call(const wire::Json& request) {
  if (!wire::isUtf8Throughout(request)) {
    // Sent as it is, each such byte would reach the daemon as U+FFFD: another name, other bytes.
    return Reply{nullptr, wire::makeError(kCocoaErrorDomain, code::kFileWriteInvalidFileName,
                                          "The request holds a name or text that is not valid UTF-8")};
  }
  const std::string path = wire::socketPath().string();
  try {
    checkSocketPath(path);
  } catch (const std::exception& e) {
    return Reply{nullptr, invalid(e.what())};
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Reply{nullptr, invalid(std::strerror(errno))};
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const sockaddr_un address = unixAddress(path);
  int attempts = 0;
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR || (errno == EAGAIN && ++attempts < kConnectAttempts)) {
      std::this_thread::sleep_for(kConnectRetryInterval);
      continue;
    }
    return Reply{nullptr, invalid("no daemon at " + path + ": " + std::strerror(errno))};
  }
  try {
    requireSameUid(fd);
  } catch (const std::exception& e) {
    return Reply{nullptr, invalid(e.what())};
  }
  try {
    if (!wire::writeFrame(fd, request)) {
      return Reply{nullptr, interrupted(std::strerror(errno))};
    }
  } catch (const std::exception& e) {
    return Reply{nullptr, invalid(e.what())};
  }
  const auto message = wire::readFrame(fd);
  if (!message) {
    return Reply{nullptr, interrupted("the daemon closed the connection before it answered")};
  }
  return replyFrom(*message);
}

}  // namespace kiv::platform::fileprovider::client
