// The cloud stand-in's task queue.
#include "testing/syncpeer/taskqueue.h"

#include <exception>
#include <utility>

namespace kiv::peers::cloud {

TaskQueue::TaskQueue(std::function<void(const std::string&)> onFailure) : onFailure_(std::move(onFailure)) {
  // Started in the body, once the members run() uses are constructed.
  thread_ = std::thread([this] { run(); });
}

TaskQueue::~TaskQueue() {
  stop();
}

void TaskQueue::post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stopped_) {
    tasks_.push_back(std::move(task));
    changed_.notify_one();
  }
}

void TaskQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_one();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  // Done without the lock: the thread has been joined, and post() leaves tasks_ alone once
  // stopped_ is set.
  tasks_.clear();
}

void TaskQueue::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
      // Tested before the queue is looked at, so tasks still waiting at a stop are not run.
      if (stopped_) {
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      // Runs with the mutex released, so a task may itself call post().
      task();
    } catch (const std::exception& e) {
      onFailure_(e.what());
    } catch (...) {
      onFailure_("unknown exception");
    }
  }
}

}  // namespace kiv::peers::cloud
