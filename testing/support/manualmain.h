// For tests of code that hands work to the main thread through an injected function: the work is
// kept until the test runs it on its own thread.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace kiv::test {

class ManualMain {
 public:
  using Task = std::function<void()>;

  // From any thread.
  void post(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // A function that posts here, for an environment's main-thread hook. `this` must outlive it.
  std::function<void(Task)> poster() {
    return [this](Task task) { post(std::move(task)); };
  }
  // Runs the posted work, and the work it posts, until none is left; in the order posted.
  void drain() {
    for (;;) {
      std::vector<Task> now;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        now.swap(tasks_);
      }
      if (now.empty()) {
        return;
      }
      for (auto& task : now) {
        task();
      }
    }
  }
  bool empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.empty();
  }

 private:
  std::mutex mutex_;
  std::vector<Task> tasks_;
};

}  // namespace kiv::test
