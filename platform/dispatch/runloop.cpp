#include "platform/dispatch/runloop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/dispatch/clock.h"

namespace kiv::platform::dispatch {

namespace {

using Steady = std::chrono::steady_clock;  // its durations; the time itself is clock()'s

[[noreturn]] void reportAndAbort(const std::string& what) {
  std::fprintf(stderr, "ERROR: run loop: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void runCallback(const RunLoop::Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    reportAndAbort(std::string("a callback failed: ") + e.what());
  } catch (...) {
    reportAndAbort("a callback failed with an unknown exception");
  }
}

}  // namespace

struct RunLoop::State {
  struct Reader {
    int fd;
    short events;  // what poll() watches besides a hang-up or failure
    std::shared_ptr<Task> onEvent;
  };
  struct Timer {
    Steady::time_point due;
    Steady::duration interval;
    bool repeating;
    std::shared_ptr<Task> task;
  };

  int wakefd = -1;
  ClockListenerId clockListener = 0;
  std::thread::id owner;
  mutable std::mutex mutex;  // guards everything below
  std::condition_variable callbackDone;
  std::deque<Task> blocks;
  std::map<SourceId, Reader> readers;
  std::map<SourceId, Timer> timers;
  SourceId nextId = 1;
  SourceId running = 0;     // the source whose callback runs now, or 0
  SourceId lastReader = 0;  // the reader served last: the next turn starts after it
  bool stopRequested = false;
  Poller poller;  // owner thread only

  void wake() const {
    const std::uint64_t one = 1;
    if (::write(wakefd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
      // The counter is full only when wake-ups are pending already.
    }
  }
  void drainWake() const {
    std::uint64_t count;
    while (::read(wakefd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
    }
  }
};

std::shared_ptr<RunLoop> RunLoop::current() {
  thread_local std::shared_ptr<RunLoop> loop;
  if (!loop) {
    loop.reset(new RunLoop);
  }
  return loop;
}

RunLoop::RunLoop() : state_(std::make_unique<State>()) {
  state_->owner = std::this_thread::get_id();
  state_->wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wakefd < 0) {
    throw std::system_error(errno, std::system_category(), "eventfd for a run loop");
  }
  // A manual clock that moves may have made a timer due.
  state_->clockListener = addClockListener([state = state_.get()] { state->wake(); });
}

RunLoop::~RunLoop() {
  removeClockListener(state_->clockListener);
  ::close(state_->wakefd);
}

bool RunLoop::isCurrent() const {
  return std::this_thread::get_id() == state_->owner;
}

void RunLoop::setPoller(Poller poller) {
  if (!isCurrent()) {
    reportAndAbort("setPoller() called off the loop's own thread");
  }
  state_->poller = std::move(poller);
}

void RunLoop::stop() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stopRequested = true;
  state_->wake();
}

void RunLoop::perform(Task block) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->blocks.push_back(std::move(block));
  state_->wake();
}

void RunLoop::performAndWait(const Task& block) {
  if (isCurrent()) {
    runCallback(block);
    return;
  }
  struct Done {
    bool flag = false;
    std::mutex mutex;
    std::condition_variable changed;
  } done;
  perform([&] {
    block();
    std::lock_guard<std::mutex> lock(done.mutex);
    done.flag = true;
    done.changed.notify_one();
  });
  std::unique_lock<std::mutex> lock(done.mutex);
  done.changed.wait(lock, [&] { return done.flag; });
}

RunLoop::SourceId RunLoop::addReader(int fd, Task onEvent) {
  return addWatch(fd, POLLIN, std::move(onEvent));
}

RunLoop::SourceId RunLoop::addHangUpWatch(int fd, Task onEvent) {
  return addWatch(fd, POLLRDHUP, std::move(onEvent));
}

RunLoop::SourceId RunLoop::addWatch(int fd, short events, Task onEvent) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const SourceId id = state_->nextId++;
  state_->readers.emplace(id, State::Reader{fd, events, std::make_shared<Task>(std::move(onEvent))});
  state_->wake();
  return id;
}

RunLoop::SourceId RunLoop::addTimer(Steady::duration delay, bool repeating, Task task) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const SourceId id = state_->nextId++;
  state_->timers.emplace(
      id, State::Timer{clock().now() + delay, delay, repeating, std::make_shared<Task>(std::move(task))});
  state_->wake();
  return id;
}

void RunLoop::removeSource(SourceId id) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->readers.erase(id);
  state_->timers.erase(id);
  if (!isCurrent()) {
    state_->callbackDone.wait(lock, [&] { return state_->running != id; });
  }
}

void RunLoop::run() {
  if (!isCurrent()) {
    reportAndAbort("run() called off the loop's own thread");
  }
  State& s = *state_;
  std::vector<pollfd> fds;
  std::vector<SourceId> ids;
  for (;;) {
    // Blocks first, in order; then the sources that are ready.
    std::unique_lock<std::mutex> lock(s.mutex);
    while (!s.blocks.empty()) {
      Task block = std::move(s.blocks.front());
      s.blocks.pop_front();
      lock.unlock();
      runCallback(block);
      lock.lock();
    }
    if (s.stopRequested) {
      s.stopRequested = false;
      return;
    }
    // One due timer per turn, the longest due first, so a timer that is always due again does
    // not keep the others (or the readers below) from their turn.
    int timeoutMs = -1;
    const Clock& time = clock();
    const auto now = time.now();
    auto due = s.timers.end();
    for (auto it = s.timers.begin(); it != s.timers.end(); ++it) {
      if (it->second.due <= now) {
        if (due == s.timers.end() || it->second.due < due->second.due) {
          due = it;
        }
      } else if (!time.isManual()) {  // a manual clock's listener wakes the loop when it moves
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(it->second.due - now).count();
        if (timeoutMs < 0 || wait < timeoutMs) {
          timeoutMs = static_cast<int>(wait);
        }
      }
    }
    if (due != s.timers.end()) {
      const SourceId id = due->first;
      auto task = due->second.task;
      if (due->second.repeating) {
        due->second.due = now + due->second.interval;
      } else {
        s.timers.erase(due);
      }
      s.running = id;
      lock.unlock();
      runCallback(*task);
      lock.lock();
      s.running = 0;
      s.callbackDone.notify_all();
      if (!s.blocks.empty() || s.stopRequested) {
        continue;
      }
      timeoutMs = 0;  // the readers' turn, without waiting: the callback may have changed the timers
    } else if (!s.blocks.empty() || s.stopRequested) {
      continue;
    }
    fds.assign(1, pollfd{s.wakefd, POLLIN, 0});
    ids.assign(1, 0);
    for (const auto& [id, reader] : s.readers) {
      fds.push_back(pollfd{reader.fd, reader.events, 0});
      ids.push_back(id);
    }
    lock.unlock();
    const int ready =
        s.poller ? s.poller(fds.data(), fds.size(), timeoutMs) : ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0 && errno != EINTR) {
      reportAndAbort("poll failed: " + std::system_category().message(errno));
    }
    if (fds[0].revents != 0) {
      s.drainWake();
    }
    // One ready reader per turn, in turns after the one served last, so a reader that stays
    // ready does not keep the others from theirs.
    std::size_t first = 1;
    while (first < ids.size() && ids[first] <= s.lastReader) {
      ++first;
    }
    for (std::size_t k = 0; ready > 0 && k + 1 < fds.size(); ++k) {
      const std::size_t i = 1 + (first - 1 + k) % (fds.size() - 1);
      if (fds[i].revents == 0) {
        continue;
      }
      lock.lock();
      auto it = s.readers.find(ids[i]);
      if (it == s.readers.end()) {
        lock.unlock();
        continue;  // removed meanwhile
      }
      auto onEvent = it->second.onEvent;
      s.running = ids[i];
      s.lastReader = ids[i];
      lock.unlock();
      runCallback(*onEvent);
      lock.lock();
      s.running = 0;
      s.callbackDone.notify_all();
      lock.unlock();
      // A callback may have performed blocks or asked to stop: take those first.
      break;
    }
  }
}

}  // namespace kiv::platform::dispatch
