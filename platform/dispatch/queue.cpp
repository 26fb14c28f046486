#include "platform/dispatch/queue.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/clock.h"

namespace kiv::platform::dispatch {

namespace {

[[noreturn]] void reportAndAbort(const std::string& label, const std::string& what) {
  std::fprintf(stderr, "ERROR: dispatch queue \"%s\": %s\n", label.c_str(), what.c_str());
  std::fflush(stderr);
  std::abort();
}

void runTask(const std::string& label, const Queue::Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    reportAndAbort(label, std::string("a task failed: ") + e.what());
  } catch (...) {
    reportAndAbort(label, "a task failed with an unknown exception");
  }
}

// The threads every queue runs on. They live as long as the process (a queue may be handed
// work from anywhere until the end), so they are detached and the pool is never destroyed.
class Pool {
 public:
  static Pool& instance() {
    static Pool* pool = new Pool;
    return *pool;
  }

  void submit(Queue::Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() > static_cast<std::size_t>(idle_) && threads_ < Queue::kMaxPoolThreads) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    }
    changed_.notify_one();
  }

 private:
  void work() {
    ::pthread_setname_np(::pthread_self(), "kiv-dispatch");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      changed_.wait(lock, [this] { return !tasks_.empty(); });
      --idle_;
      Queue::Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<Queue::Task> tasks_;
  int threads_ = 0;
  int idle_ = 0;
};

// Hands delayed tasks to their queues when their time comes; one thread for the process.
class Timers {
 public:
  static Timers& instance() {
    static Timers* timers = [] {
      auto* made = new Timers;
      // A manual clock that moves may have made a task due. The listener is added here, not
      // under mutex_: a clock that moves holds the listeners' lock while its listener takes mutex_.
      addClockListener([made] {
        std::lock_guard<std::mutex> lock(made->mutex_);
        made->changed_.notify_one();
      });
      std::thread([made] { made->run(); }).detach();
      return made;
    }();
    return *timers;
  }

  void schedule(std::chrono::steady_clock::time_point when, Queue::Task post) {
    std::lock_guard<std::mutex> lock(mutex_);
    due_.emplace(when, std::move(post));
    changed_.notify_one();
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "kiv-dispatch-t");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      const Clock& time = clock();
      if (first->first > time.now()) {
        if (time.isManual()) {
          changed_.wait(lock);
        } else {
          changed_.wait_until(lock, first->first);
        }
        continue;
      }
      Queue::Task post = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      post();
      lock.lock();
    }
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, Queue::Task> due_;
};

thread_local const Queue* tCurrentQueue = nullptr;

class SerialQueue final : public Queue, public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(std::string label) : Queue(std::move(label)) {}

  void async(Task task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(Item{std::move(task), nullptr});
    if (!active_) {
      submitDrainLocked();
    }
  }

  bool isCurrent() const override { return tCurrentQueue == this; }

  // A sync() task runs on the caller's thread, as the queue's own turn: at once when the queue is
  // idle, else once the work before it is done. Work that comes meanwhile waits behind it, and the
  // queue's order and one-at-a-time hold. A caller that waits for its turn while nobody runs the
  // queue (its drain still waits for a pool thread) runs the work before it itself: so callers
  // blocked in sync() on every pool thread at once still get through, where they would otherwise
  // wait for a thread that only their return could free. An idle queue saves the two thread
  // hand-overs per call that every call through a chain of managers would pay.
  bool runAsOwnTurn(const Task& task) override {
    Turn turn;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (active_ || !tasks_.empty()) {
        tasks_.push_back(Item{nullptr, &turn});
        while (!turn.given) {
          if (!active_) {
            active_ = true;
            runUntilTurnLocked(lock, turn);
          } else {
            changed_.wait(lock);
          }
        }
      } else {
        active_ = true;
      }
    }
    std::exception_ptr failure;
    runAsCurrent([&] {
      try {
        task();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      passOnLocked();
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
    return true;
  }

  void later(std::chrono::steady_clock::time_point when, Task task) {
    Timers::instance().schedule(when, [self = shared_from_this(), task = std::move(task)]() mutable {
      self->async(std::move(task));
    });
  }

 private:
  // A sync() caller waiting for the queue to reach it.
  struct Turn {
    bool given = false;
  };
  // A task of async(), or the place of a waiting sync() caller.
  struct Item {
    Task task;
    Turn* turn;
  };

  template <class F>
  void runAsCurrent(F&& f) {
    const Queue* outer = tCurrentQueue;
    tCurrentQueue = this;
    f();
    tCurrentQueue = outer;
  }

  // With the queue active: runs the tasks at its front until a turn comes up, and gives that turn.
  // `own` is the caller's turn when the caller waits in sync(), so that it returns on its own turn.
  void runUntilTurnLocked(std::unique_lock<std::mutex>& lock, Turn& own) {
    while (!tasks_.empty() && !tasks_.front().turn) {
      Task task = std::move(tasks_.front().task);
      tasks_.pop_front();
      lock.unlock();
      runAsCurrent([&] { runTask(label(), task); });
      lock.lock();
    }
    if (!tasks_.empty() && tasks_.front().turn == &own) {
      tasks_.pop_front();
      own.given = true;
      return;
    }
    passOnLocked();
  }

  // Runs a batch of tasks, then gives the thread back so that a busy queue does not keep it.
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    drainSubmitted_ = false;
    if (active_) {
      return;  // a sync() caller runs the queue
    }
    active_ = true;
    for (int n = 0; n < kBatch && !tasks_.empty() && !tasks_.front().turn; ++n) {
      Task task = std::move(tasks_.front().task);
      tasks_.pop_front();
      lock.unlock();
      runAsCurrent([&] { runTask(label(), task); });
      lock.lock();
    }
    passOnLocked();
  }

  // After a turn: the queue goes idle, hands its turn to the sync() caller next in line, or has a
  // drain (or a waiting caller) run what follows.
  void passOnLocked() {
    if (!tasks_.empty() && tasks_.front().turn) {
      tasks_.front().turn->given = true;
      tasks_.pop_front();
      changed_.notify_all();
      return;
    }
    active_ = false;
    if (!tasks_.empty()) {
      submitDrainLocked();
      changed_.notify_all();
    }
  }

  void submitDrainLocked() {
    if (!drainSubmitted_) {
      drainSubmitted_ = true;
      Pool::instance().submit([self = shared_from_this()] { self->drain(); });
    }
  }

  static constexpr int kBatch = 32;
  std::mutex mutex_;                 // guards everything below and the turns
  std::condition_variable changed_;  // a turn was given, or the queue has work and nobody runs it
  std::deque<Item> tasks_;
  bool active_ = false;          // a drain or a sync() caller runs the queue
  bool drainSubmitted_ = false;  // a drain waits in the pool
};

class GlobalQueue final : public Queue {
 public:
  GlobalQueue() : Queue("com.kiv.global.default") {}
  void async(Task task) override {
    Pool::instance().submit([this, task = std::move(task)] { runTask(label(), task); });
  }
  bool isCurrent() const override { return false; }
};

}  // namespace

std::shared_ptr<Queue> Queue::serial(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

Queue& Queue::global() {
  static GlobalQueue* queue = new GlobalQueue;
  return *queue;
}

void Queue::sync(const Task& task) {
  if (isCurrent()) {
    reportAndAbort(label_, "sync() onto the queue the caller runs on would wait for itself");
  }
  if (runAsOwnTurn(task)) {
    return;
  }
  std::mutex mutex;
  std::condition_variable doneChanged;
  bool done = false;
  std::exception_ptr failure;
  async([&] {
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    doneChanged.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  doneChanged.wait(lock, [&] { return done; });
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void Queue::asyncAfter(std::chrono::steady_clock::duration delay, Task task) {
  const auto when = clock().now() + delay;
  if (auto* serialQueue = dynamic_cast<SerialQueue*>(this)) {
    serialQueue->later(when, std::move(task));
    return;
  }
  Timers::instance().schedule(when, [this, task = std::move(task)]() mutable { async(std::move(task)); });
}

struct Group::State {
  std::mutex mutex;  // guards everything below
  std::condition_variable idle;
  long count = 0;
  std::vector<std::pair<Queue*, Queue::Task>> notifications;
};

Group::Group() : state_(std::make_shared<State>()) {}
Group::~Group() = default;

void Group::enter() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->count;
}

void Group::leave() {
  leave(*state_);
}

void Group::leave(State& state) {
  std::vector<std::pair<Queue*, Queue::Task>> due;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.count <= 0) {
      reportAndAbort("group", "leave() without a matching enter()");
    }
    if (--state.count > 0) {
      return;
    }
    state.idle.notify_all();
    due.swap(state.notifications);
  }
  for (auto& [queue, task] : due) {
    queue->async(std::move(task));
  }
}

void Group::async(Queue& queue, Queue::Task task) {
  enter();
  // The task holds the group's state, so the group object may go before its work does.
  queue.async([state = state_, task = std::move(task)] {
    task();
    leave(*state);
  });
}

void Group::wait() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->idle.wait(lock, [this] { return state_->count == 0; });
}

bool Group::waitFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->idle.wait_for(lock, timeout, [this] { return state_->count == 0; });
}

void Group::notify(Queue& queue, Queue::Task task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->count > 0) {
      state_->notifications.emplace_back(&queue, std::move(task));
      return;
    }
  }
  queue.async(std::move(task));
}

}  // namespace kiv::platform::dispatch
