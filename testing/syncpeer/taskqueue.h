// The cloud stand-in's task queue: one thread that runs the tasks that call the engine, one at a
// time, first in, first out.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kiv::peers::cloud {

// Not the engine's TaskExecutor: the stand-ins build on the shared layer only, apart from the
// engine they stand in for, and a failing task here is reported and the next one runs, where
// the engine's executor ends the process.
//
// Guarantees: tasks run on the queue's one thread, never concurrently, in the order they were
// posted. A task's failure is reported through `onFailure` and the next task runs. stop() lets
// the running task finish; tasks still queued then, or posted later, are destroyed without
// running.
class TaskQueue {
 public:
  // Starts the thread.
  explicit TaskQueue(std::function<void(const std::string&)> onFailure);
  // stop().
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Any thread; never waits for the running task.
  void post(std::function<void()> task);

  // Joins the thread; must not run on it.
  void stop();

 private:
  void run();

  std::function<void(const std::string&)> onFailure_;
  std::mutex mutex_;  // guards tasks_ and stopped_
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace kiv::peers::cloud
