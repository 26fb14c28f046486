// For the notification manager's tests and benchmark: a main queue and clock the test drives, the
// routes recorded, and a manager over a real notification spool in the test's platform root.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/runloop.h"
#include "platform/usernotify/usernotify.h"
#include "testing/support/testsupport.h"
#include "ui/Notifications/notificationmanager.h"

namespace kiv::ui::test {

// The test's thread plays the main thread: drain() runs the queued tasks, advance() moves the clock
// and fires the timers that fall due, in time order.
class ManualScheduler : public NotificationScheduler {
 public:
  // The clock stands still between calls: it moves only inside advance(), so a test decides
  // exactly what time the manager sees.
  double now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  // Nothing runs here. The task waits for the next drain(), and then runs on the thread that calls
  // drain(), whichever thread posted it.
  void performOnMain(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Stores an absolute due time: 5 seconds asked for at clock 1000 falls due at 1005. Ids start at
  // 1 because the counter is raised before use.
  std::uint64_t scheduleOnMain(double seconds, std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_[++lastId_] = {now_ + seconds, std::move(task)};
    return lastId_;
  }
  // An unknown id is ignored, and so is that of a timer already fired, since advance() erases the
  // entry before it runs the task.
  void cancel(std::uint64_t timer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.erase(timer);
  }

  // Runs tasks in the order they were posted, including those posted by the tasks themselves, and
  // returns once the queue is found empty.
  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.empty()) {
          return;
        }
        // The task is taken out under the lock but called after it is released. std::mutex is not
        // recursive, so a task that posts or schedules more work would otherwise lock it twice.
        task = std::move(tasks_.front());
        tasks_.erase(tasks_.begin());
      }
      task();
    }
  }

  // With timers due at 1002 and 1005 and the clock at 1000, advance(3) fires only the first and
  // leaves the clock at 1003. Queued tasks run first, so timers they schedule count from the old
  // time and can still fire in this call.
  void advance(double seconds) {
    drain();
    const double end = now() + seconds;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto next = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
          // A timer due exactly at the end still fires. The strict comparison between timers lets
          // the lower id win a tie, so equal due times fire in scheduling order.
          if (it->second.first <= end && (next == timers_.end() || it->second.first < next->second.first)) {
            next = it;
          }
        }
        if (next == timers_.end()) {
          // The clock lands on the full target even when no timer was due.
          now_ = end;
          return;
        }
        // Set before the task runs, so that now() inside it reads the due time. A timer it
        // schedules for 0.5 seconds at 1002 falls due at 1002.5, not half a second after the end
        // of the advance.
        now_ = next->second.first;
        task = std::move(next->second.second);
        timers_.erase(next);
      }
      task();
      // Work posted by this timer finishes at its due time, before a later timer moves the clock
      // on.
      drain();
    }
  }

  // Counts timers neither fired nor cancelled; tasks waiting for drain() are not included.
  std::size_t pendingTimers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timers_.size();
  }

 private:
  std::mutex mutex_;
  double now_ = 1000.0;
  std::vector<std::function<void()>> tasks_;
  // Keyed by timer id, which gives scheduling order; the double is the absolute due time in
  // seconds.
  std::map<std::uint64_t, std::pair<double, std::function<void()>>> timers_;
  std::uint64_t lastId_ = 0;
};

// Records what notifications asked of the application; any thread.
class RecordedRoutes : public NotificationRoutes {
 public:
  void showProblemItems() override { record("showProblemItems"); }
  void bringToFront() override { record("bringToFront"); }
  void showHideUnhideSettings() override { record("showHideUnhideSettings"); }
  void showFTUX() override { record("showFTUX"); }
  void activateIgnoringOtherApps() override { record("activate"); }
  // Keeps the type and the size of the data, not its contents: type 46 with two entries is
  // recorded as "queuePopover 46 2".
  void queuePopover(std::int32_t type, const NotificationData& data) override {
    record("queuePopover " + std::to_string(type) + " " + std::to_string(data.size()));
  }
  void sendHideUnhidePreferencesOpenedMetric() override { record("metric hideUnhidePreferencesOpened"); }
  // The value getters leave no trace in calls(), so a test compares only the actions that were
  // requested.
  std::optional<std::string> currentVersion() override { return version; }
  std::optional<std::string> availableUpdateVersion() override { return std::nullopt; }
  std::optional<std::string> externalDriveVolumeName() override { return volume; }
  void resetDisplayUpdateSuccess() override { record("resetDisplayUpdateSuccess"); }
  bool markFeatureReminderShown() override {
    record("markFeatureReminderShown");
    return true;
  }

  // Returns a copy taken under the lock, which later recording cannot change.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  // Tests may change this and the volume to steer the answers, but mutex_ does not cover them; set
  // them while no other thread is asking.
  std::optional<std::string> version = "2.1.0";
  std::optional<std::string> volume = "Backup";

 private:
  void record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A run loop on a thread of its own, for the center's completions and clicks.
class LoopThread {
 public:
  // The loop is obtained on the new thread and handed back through the promise. Waiting for the
  // future means loop_ is set before the constructor returns.
  LoopThread() {
    std::promise<std::shared_ptr<kiv::platform::dispatch::RunLoop>> made;
    thread_ = std::thread([&made] {
      made.set_value(kiv::platform::dispatch::RunLoop::current());
      kiv::platform::dispatch::RunLoop::current()->run();
    });
    loop_ = made.get_future().get();
  }
  // Stop comes before join, because the thread ends only when run() returns. The join is required:
  // destroying a std::thread that is still joinable terminates the program.
  ~LoopThread() {
    loop_->stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  const std::shared_ptr<kiv::platform::dispatch::RunLoop>& loop() const { return loop_; }

 private:
  std::thread thread_;
  std::shared_ptr<kiv::platform::dispatch::RunLoop> loop_;
};

inline constexpr const char* kTestBundle = "com.kiv.desktop.ui.test";

// A manager in a private HOME, platform root and temporary folder.
struct NotificationHarness {
  // Members are initialised in declaration order, whatever the order of this list. The environment
  // and the loop therefore exist before the center, and the manager comes last because it takes
  // the center, scheduler and routes.
  NotificationHarness()
      : tmpEnv("TMPDIR", temp.path().string()),
        center(std::make_shared<kiv::platform::usernotify::Center>(kTestBundle, loop.loop())),
        scheduler(std::make_shared<ManualScheduler>()),
        routes(std::make_shared<RecordedRoutes>()),
        manager(NotificationManager::create({center, scheduler, routes, NotificationNames{}, {}})) {}

  // A request of the sync application, handled on the test's "main thread".
  void show(std::int32_t type, const NotificationData& data) {
    // Draining straight afterwards means that tasks the call queued have run when show() returns.
    // The clock does not move, so timers stay pending until a test calls scheduler->advance().
    manager->showNotification(type, data);
    scheduler->drain();
  }
  std::vector<kiv::platform::usernotify::Request> delivered() { return center->deliveredNotifications(); }
  void clear() {
    // delivered() returns its own vector, which lives for the whole loop, so removing
    // notifications does not disturb the iteration. Queued tasks and pending timers are left
    // alone.
    for (const auto& request : delivered()) {
      center->removeDeliveredNotifications({request.identifier});
    }
    routes->clear();
  }

  // Keep the order of these members. Destruction runs in reverse, so the harness releases its
  // manager and center before the loop thread is stopped, and TMPDIR is handled before the folder
  // it names.
  kiv::test::ScopedHome home;
  kiv::test::TempDir temp;
  kiv::test::ScopedEnv tmpEnv;
  LoopThread loop;
  std::shared_ptr<kiv::platform::usernotify::Center> center;
  std::shared_ptr<ManualScheduler> scheduler;
  std::shared_ptr<RecordedRoutes> routes;
  std::shared_ptr<NotificationManager> manager;
};

}  // namespace kiv::ui::test
