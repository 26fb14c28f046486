// Dispatch queues: serial queues that run their tasks one at a time in order, and the global
// queue that runs tasks side by side, all on one shared pool of threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kiv::platform::dispatch {

// Serial queues cost no thread of their own: each is a strand over the shared pool, so a
// program may keep one per manager. The pool starts a thread when a task finds every thread busy,
// up to kMaxPoolThreads, so that tasks blocked in sync() on other queues do not starve the rest.
// sync() onto a serial queue runs its task on the caller's thread when the queue's turn comes, so
// callers waiting in sync() never need a pool thread to be let through.
// Tasks that throw end the process with a report: no one would see the failure otherwise.
// Tasks queued when the process exits are not run.
class Queue {
 public:
  using Task = std::function<void()>;
  static constexpr int kMaxPoolThreads = 64;

  // A new serial queue: FIFO, one task at a time, each task seeing the effects of the one before.
  static std::shared_ptr<Queue> serial(std::string label);
  // The process's concurrent queue (default quality of service): no order among its tasks.
  static Queue& global();

  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const { return label_; }

  // Runs the task later, never inside the call.
  virtual void async(Task task) = 0;
  // Runs the task on the queue and waits for it; an exception it throws reaches the caller. On the
  // serial queue the caller is running on, this would wait for itself: the process ends with a
  // report that names the queue.
  void sync(const Task& task);
  template <class F>
  auto syncValue(F&& f) -> decltype(f()) {
    std::optional<decltype(f())> result;
    sync([&] { result.emplace(f()); });
    return std::move(*result);
  }
  // Queues the task once the delay has passed on clock() (clock.h).
  void asyncAfter(std::chrono::steady_clock::duration delay, Task task);
  // Whether the calling thread is running a task of this queue (always false for the global queue).
  virtual bool isCurrent() const = 0;

 protected:
  explicit Queue(std::string label) : label_(std::move(label)) {}
  // Runs a sync() task on the calling thread as the queue's turn when the queue allows it, waiting
  // for that turn; false when the task must go through the queue.
  virtual bool runAsOwnTurn(const Task&) { return false; }

 private:
  const std::string label_;
};

// Counts work in flight: enter() before, leave() after; wait() blocks until the count is zero.
class Group {
 public:
  Group();
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void enter();
  void leave();
  // Runs the task on the queue inside the group.
  void async(Queue& queue, Queue::Task task);
  void wait();
  // False when the time passed first.
  bool waitFor(std::chrono::steady_clock::duration timeout);
  // Queues the task on `queue` once the count is zero (at once when it is zero now).
  void notify(Queue& queue, Queue::Task task);

 private:
  struct State;
  static void leave(State& state);
  std::shared_ptr<State> state_;
};

}  // namespace kiv::platform::dispatch

namespace kp = kiv::platform;
